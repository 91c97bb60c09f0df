#include "uSendArea.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <string>

#include "uCommandManager.h"
#include "uDialogs.h"
#include "uFlowLayout.h"
#include "uI18nManager.h"
#include "uSendGrammar.h"
#include "uSessionSettings.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

namespace {

// Bridges the std::string translations to the QString that Qt widgets take.
QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

// The box's text as typed: its lines joined by LF. Unlike toPlainText, a
// no-break space stays U+00A0 and a line separator (U+2028) stays in its
// line instead of becoming a line break.
QString RawText(const QPlainTextEdit *memo)
{
    QString out;
    const QTextDocument *doc = memo->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        // The LF goes before each block but the first, so none trails the text and empty lines
        // survive: blocks "a", "", "b" give "a\n\nb".
        if (b != doc->begin())
            out += QLatin1Char('\n');
        out += b.text();
    }
    return out;
}

} // namespace

// Only stores its arguments. The session and dialogs are held by reference and must outlive this
// object; the control pointers stay null until Build.
TSendArea::TSendArea(TTerminalSession &session, TDialogs &dialogs, QWidget *window,
                     std::function<void()> autoSendChanged)
    : FSession(session), FDialogs(dialogs), FWindow(window), FAutoSendChanged(std::move(autoSendChanged))
{
}

TSendArea::~TSendArea() = default;

void TSendArea::Build(QWidget *pnlBottom, QWidget *pnlSendOptions)
{
    FOptions = pnlSendOptions;

    lblSend = new QLabel(pnlBottom);
    lblSend->setObjectName(QStringLiteral("lblSend"));
    lblSend->move(12, 6);

    memoSend = new QPlainTextEdit(pnlBottom);
    memoSend->setObjectName(QStringLiteral("memoSend"));
    memoSend->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    // The options wrap onto further rows when the window is narrow; the
    // window places this panel and sizes the bar to its rows.
    pnlSendFlow = new QWidget(pnlSendOptions);
    pnlSendFlow->setObjectName(QStringLiteral("pnlSendFlow"));
    auto *flow = new TFlowLayout(pnlSendFlow, 6, 3);
    // Wraps controls that belong together in one widget, so the flow layout moves them to the next
    // row as a unit, for example the interval box with its check box and unit label.
    auto group = [&](const char *name) {
        auto *g = new QWidget(pnlSendFlow);
        g->setObjectName(QString::fromLatin1(name));
        auto *l = new QHBoxLayout(g);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(4);
        flow->addWidget(g);
        return g;
    };
    chkHexSend = new QCheckBox(pnlSendFlow);
    chkHexSend->setObjectName(QStringLiteral("chkHexSend"));
    flow->addWidget(chkHexSend);
    QWidget *gNewLine = group("pnlNewLineGroup");
    chkSendNewLine = new QCheckBox(gNewLine);
    chkSendNewLine->setObjectName(QStringLiteral("chkSendNewLine"));
    gNewLine->layout()->addWidget(chkSendNewLine);
    cmbNewLine = new QComboBox(gNewLine);
    cmbNewLine->setObjectName(QStringLiteral("cmbNewLine"));
    cmbNewLine->addItems({QStringLiteral("CR LF"), QStringLiteral("LF"), QStringLiteral("CR")});
    cmbNewLine->setCurrentIndex(0);
    cmbNewLine->setFixedHeight(24);
    gNewLine->layout()->addWidget(cmbNewLine);
    QWidget *gAuto = group("pnlAutoSendGroup");
    chkAutoSend = new QCheckBox(gAuto);
    chkAutoSend->setObjectName(QStringLiteral("chkAutoSend"));
    // Kept as plain text and parsed only when auto send is switched on.
    edtInterval = new QLineEdit(QStringLiteral("1000"), gAuto);
    edtInterval->setObjectName(QStringLiteral("edtInterval"));
    edtInterval->setFixedSize(60, 24);
    lblMs = new QLabel(gAuto);
    lblMs->setObjectName(QStringLiteral("lblMs"));
    for (QWidget *w : std::initializer_list<QWidget *>{chkAutoSend, edtInterval, lblMs})
        gAuto->layout()->addWidget(w);
    btnCalcCRC = new QPushButton(pnlSendFlow);
    btnCalcCRC->setObjectName(QStringLiteral("btnCalcCRC"));
    btnCalcCRC->setFixedHeight(24);
    flow->addWidget(btnCalcCRC);
    lblAutoSendCount = new QLabel(pnlSendFlow);
    lblAutoSendCount->setObjectName(QStringLiteral("lblAutoSendCount"));
    lblAutoSendCount->setFixedSize(130, 24);
    flow->addWidget(lblAutoSendCount);
    btnSend = new QPushButton(pnlSendOptions);
    btnSend->setObjectName(QStringLiteral("btnSend"));

    tmrAutoSend = new QTimer(this);
    tmrAutoSend->setObjectName(QStringLiteral("tmrAutoSend"));
    // Intervals down to 1 ms are allowed; a coarse timer would stretch them.
    tmrAutoSend->setTimerType(Qt::PreciseTimer);

    connect(btnSend, &QPushButton::clicked, this, &TSendArea::btnSendClick);
    // Ctrl+Enter sends; Enter alone keeps adding a line break.
    memoSend->installEventFilter(this);
    connect(chkHexSend, &QCheckBox::toggled, this, &TSendArea::chkHexSendChange);
    // Connected after the box was filled and set to its first entry, so neither of those steps
    // calls the session; later changes of the index do.
    connect(cmbNewLine, &QComboBox::currentIndexChanged, this, [this] { FSession.SetNewLine(NewLineText()); });
    connect(chkAutoSend, &QCheckBox::toggled, this, &TSendArea::chkAutoSendChange);
    connect(tmrAutoSend, &QTimer::timeout, this, &TSendArea::tmrAutoSendTimer);
    connect(btnCalcCRC, &QPushButton::clicked, this, &TSendArea::btnCalcCRCClick);

    ApplyTexts();
}

void TSendArea::ApplyTexts()
{
    // Allows a call before Build, when no control exists yet to take a caption.
    if (!lblSend)
        return;
    lblSend->setText(Tr("SEND_CONTENT"));
    chkHexSend->setText(Tr("HEX_SEND"));
    chkSendNewLine->setText(Tr("NEW_LINE"));
    chkAutoSend->setText(Tr("AUTO_SEND"));
    lblMs->setText(Tr("UNIT_MS"));
    btnCalcCRC->setText(Tr("MODBUS_CRC"));
    btnSend->setText(Tr("SEND"));
    btnSend->setToolTip(Tr("SEND") + QStringLiteral(" (Ctrl+Enter)"));
    LayoutOptions();
}

void TSendArea::LayoutOptions()
{
    if (!FOptions)
        return;
    // The options follow the captions of the language through their layout.
    lblSend->adjustSize();
    // The width follows the caption but never drops below 80 pixels: a hint of 64 gives 80, a hint
    // of 110 gives 110. The move below sets only the height position and keeps the x the window
    // chose.
    btnSend->resize(qMax(80, btnSend->sizeHint().width()), 24);
    btnSend->move(btnSend->x(), 3);
    // Drops cached size information, so the options are measured again with their new captions.
    pnlSendFlow->layout()->invalidate();
}

TSerialCommand TSendArea::CurrentCommand() const
{
    TSerialCommand cmd;
    cmd.content = SendText().toStdString();
    cmd.isHex = chkHexSend->isChecked();
    // HEX wins over the new-line option, even if both boxes were somehow checked.
    cmd.sendNewLine = chkSendNewLine->isChecked() && !cmd.isHex;
    cmd.batchEnabled = false;
    return cmd;
}

// Sets the text first, then the options. toggled fires only when a box really changes, so
// UpdateSendOptions is called outright to enforce the HEX rule; a command with both isHex and
// sendNewLine set ends with the new-line box cleared.
void TSendArea::LoadCommand(const TSerialCommand &cmd)
{
    SetSendText(QString::fromStdString(cmd.content));
    chkHexSend->setChecked(cmd.isHex);
    chkSendNewLine->setChecked(cmd.sendNewLine);
    UpdateSendOptions();
}

QString TSendArea::NewLineMode() const
{
    static const char *const kModes[] = {"CRLF", "LF", "CR"};
    const int i = cmbNewLine ? cmbNewLine->currentIndex() : 0;
    // A combo box with no selection reports -1; that and any other index outside 0 to 2 fall back
    // to CRLF.
    return QString::fromLatin1(kModes[i >= 0 && i < 3 ? i : 0]);
}

void TSendArea::SetNewLineMode(const QString &mode)
{
    const int i = mode == QLatin1String("LF") ? 1 : mode == QLatin1String("CR") ? 2 : 0;
    cmbNewLine->setCurrentIndex(i);
    // setCurrentIndex signals only a change of index, so the session is told here as well;
    // otherwise choosing the mode already shown would never reach it.
    FSession.SetNewLine(NewLineText());
}

std::string TSendArea::NewLineText() const
{
    const QString mode = NewLineMode();
    return mode == QLatin1String("LF") ? "\n" : mode == QLatin1String("CR") ? "\r" : "\r\n";
}

void TSendArea::UpdateSendOptions()
{
    if (!chkHexSend)
        return;
    // The tick is not remembered: switching HEX off again enables the new-line box but leaves it
    // unchecked.
    if (chkHexSend->isChecked())
        chkSendNewLine->setChecked(false);
    chkSendNewLine->setEnabled(!chkHexSend->isChecked());
    cmbNewLine->setEnabled(!chkHexSend->isChecked());
}

void TSendArea::UpdateAutoSendLabel()
{
    if (!lblAutoSendCount)
        return;
    if (AutoSendActive())
        lblAutoSendCount->setText(QString::fromStdString(TranslateFmt("AUTO_SEND_COUNT", FAutoSendCount)));
    else
        lblAutoSendCount->clear();
    // Every switch comes through here: the session's sender rule hears it.
    FSession.SetAutoSending(AutoSendActive());
    if (FAutoSendChanged)
        FAutoSendChanged();
}

void TSendArea::StopAutoSend()
{
    if (!tmrAutoSend)
        return;
    tmrAutoSend->stop();
    // Unchecking emits toggled, and chkAutoSendChange then enables the interval box, resets the
    // count and updates the label. With the box already unchecked no signal would come, so the
    // lines below do the same directly.
    if (chkAutoSend->isChecked()) {
        chkAutoSend->setChecked(false); // the change handler resets the rest
        return;
    }
    edtInterval->setEnabled(true);
    FAutoSendCount = 0;
    UpdateAutoSendLabel();
}

bool TSendArea::AutoSendActive() const
{
    return chkAutoSend && (chkAutoSend->isChecked() || tmrAutoSend->isActive());
}

QString TSendArea::SendText() const
{
    QString text = RawText(memoSend);
    // Compares content, not an edit flag, so typing something and undoing it still counts as
    // unedited. Loaded "A\rB" shows as "A\nB" and is returned as "A\rB"; after adding a C it no
    // longer matches and becomes "A\r\nBC".
    if (FHasLoadedText && text == FLoadedShown)
        return FLoadedText;
    // The box keeps bare LF; on the line a line break is CR LF.
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

void TSendArea::SetSendText(const QString &text)
{
    QString t = text;
    // CR LF must be replaced before lone CR, or each pair would turn into two line breaks.
    // "a\r\nb\rc" becomes "a\nb\nc".
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    memoSend->setPlainText(t);
    FLoadedText = text;
    // Read back from the box rather than copied from t, because SendText compares against what the
    // document holds and the document may store some characters differently.
    FLoadedShown = RawText(memoSend);
    FHasLoadedText = true;
}

void TSendArea::btnSendClick()
{
    Send(TSender::Manual);
}

void TSendArea::Send(TSender who)
{
    // The session's rule says who may send (not beside a file, say).
    std::string refused;
    if (!FSession.MaySend(who, refused)) {
        SendFailed(refused);
        return;
    }
    // A press while the last command is still going out is told so, and
    // leaves auto send as it is.
    if (FSession.SendPending()) {
        FDialogs.ShowMessage(FWindow, Tr("MSG_SEND_PENDING"));
        return;
    }
    QPointer<TSendArea> self(this);
    const TSendResult sent = FSession.SendCommand(CurrentCommand(), who, [self](const TSendResult &r) {
        if (self && !r.Ok)
            self->SendFailed(r.Error);
    });
    if (!sent.Ok)
        SendFailed(sent.Error);
}

void TSendArea::SendFailed(const std::string &error)
{
    // Auto send is off before the message shows, so no further tick
    // piles up another box behind it.
    if (tmrAutoSend->isActive()) {
        tmrAutoSend->stop();
        chkAutoSend->setChecked(false);
    }
    FDialogs.ShowMessage(FWindow, QString::fromStdString(error));
}

bool TSendArea::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == memoSend && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Key_Return is the main key and Key_Enter the keypad one. Control is tested as a bit, so
        // Ctrl+Shift+Enter sends too.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & Qt::ControlModifier)) {
            btnSendClick();
            // Swallows the key, so the box does not act on it as well.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void TSendArea::chkHexSendChange()
{
    UpdateSendOptions();
}

void TSendArea::chkAutoSendChange()
{
    if (!chkAutoSend->isChecked()) {
        tmrAutoSend->stop();
        edtInterval->setEnabled(true);
        FAutoSendCount = 0;
        UpdateAutoSendLabel();
        return;
    }
    std::string refused;
    if (!FSession.MaySend(TSender::AutoSend, refused)) {
        chkAutoSend->setChecked(false);
        FDialogs.ShowMessage(FWindow, QString::fromStdString(refused));
        return;
    }
    bool showOne = false;
    const int32_t interval = TSendGrammar::AutoSendInterval(edtInterval->text().toStdString(), showOne);
    if (showOne)
        edtInterval->setText(QStringLiteral("1"));
    FAutoSendCount = 0;
    tmrAutoSend->setInterval(interval);
    // The first send comes one interval from now, not at once.
    tmrAutoSend->start();
    edtInterval->setEnabled(false);
    UpdateAutoSendLabel();
}

void TSendArea::tmrAutoSendTimer()
{
    if (FSession.IsOpen()) {
        // The text and options are read afresh on every tick; a tick that
        // finds the last one still going out on a slow line sends nothing.
        if (!FSession.SendPending())
            Send(TSender::AutoSend);
        ++FAutoSendCount;
    } else {
        tmrAutoSend->stop();
        chkAutoSend->setChecked(false);
        edtInterval->setEnabled(true);
        FAutoSendCount = 0;
    }
    UpdateAutoSendLabel();
}

void TSendArea::btnCalcCRCClick()
{
    const std::string whole = SendText().toStdString();
    const std::string text(TSendGrammar::TrimControls(whole));
    if (text.empty())
        return;
    // Letters that are not hex digits would be dropped silently and the
    // result would not be what was typed: refuse, changing nothing.
    const std::string bad = TSendGrammar::FirstNonHexToken(text);
    if (!bad.empty()) {
        FDialogs.ShowError(FWindow, QString::fromStdString(TranslateFmt("MSG_INVALID_HEX", bad)));
        return;
    }
    if (!chkHexSend->isChecked()) {
        if (!FDialogs.Confirm(FWindow, Tr("MSG_CRC_SWITCH_TO_HEX")))
            return;
        chkHexSend->setChecked(true);
    }
    try {
        const TBytes bytes = TToolkit::HexToBytes(text);
        if (bytes.empty()) {
            FDialogs.ShowError(FWindow, Tr("MSG_INVALID_HEX_INPUT"));
            return;
        }
        // A frame followed by its own CRC checks to zero: a second press
        // would append 00 00.
        if (bytes.size() > 2 && TToolkit::ModbusCRC16(bytes) == 0) {
            const TBytes tail(bytes.end() - 2, bytes.end());
            FDialogs.ShowMessage(FWindow, QString::fromStdString(
                                              TranslateFmt("MSG_CRC_ALREADY_PRESENT", TToolkit::BytesToHex(tail))));
            return;
        }
        const uint16_t crc = TToolkit::ModbusCRC16(bytes);
        // Modbus puts the CRC on the line low byte first.
        const TBytes crcBytes{static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
        const std::string result = TToolkit::BytesToHex(bytes) + " " + TToolkit::BytesToHex(crcBytes);
        SetSendText(QString::fromStdString(result));
    } catch (const std::exception &e) {
        FDialogs.ShowError(FWindow, QString::fromStdString(TranslateFmt("MSG_CALC_ERROR", e.what())));
    }
}

void TSendArea::SaveSettings(TSessionSettings &s) const
{
    s.SendHex = chkHexSend->isChecked();
    s.SendNewLine = chkSendNewLine->isChecked();
    s.NewLine = NewLineMode().toStdString();
    s.AutoSendInterval = edtInterval->text().toStdString();
}

void TSendArea::RestoreSettings(const TSessionSettings &s)
{
    if (s.SendHex)
        chkHexSend->setChecked(*s.SendHex);
    if (s.SendNewLine)
        chkSendNewLine->setChecked(*s.SendNewLine);
    if (s.NewLine)
        SetNewLineMode(QString::fromStdString(*s.NewLine));
    UpdateSendOptions();
    if (s.AutoSendInterval)
        edtInterval->setText(QString::fromStdString(*s.AutoSendInterval));
}
