#include "uSendArea.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <string>

#include "uCommandManager.h"
#include "uDialogs.h"
#include "uI18nManager.h"
#include "uSendGrammar.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

namespace {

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
        if (b != doc->begin())
            out += QLatin1Char('\n');
        out += b.text();
    }
    return out;
}

} // namespace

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

    chkHexSend = new QCheckBox(pnlSendOptions);
    chkHexSend->setObjectName(QStringLiteral("chkHexSend"));
    chkSendNewLine = new QCheckBox(pnlSendOptions);
    chkSendNewLine->setObjectName(QStringLiteral("chkSendNewLine"));
    chkAutoSend = new QCheckBox(pnlSendOptions);
    chkAutoSend->setObjectName(QStringLiteral("chkAutoSend"));
    edtInterval = new QLineEdit(QStringLiteral("1000"), pnlSendOptions);
    edtInterval->setObjectName(QStringLiteral("edtInterval"));
    lblMs = new QLabel(pnlSendOptions);
    lblMs->setObjectName(QStringLiteral("lblMs"));
    lblAutoSendCount = new QLabel(pnlSendOptions);
    lblAutoSendCount->setObjectName(QStringLiteral("lblAutoSendCount"));
    btnCalcCRC = new QPushButton(pnlSendOptions);
    btnCalcCRC->setObjectName(QStringLiteral("btnCalcCRC"));
    btnSend = new QPushButton(pnlSendOptions);
    btnSend->setObjectName(QStringLiteral("btnSend"));

    tmrAutoSend = new QTimer(this);
    tmrAutoSend->setObjectName(QStringLiteral("tmrAutoSend"));
    // Intervals down to 1 ms are allowed; a coarse timer would stretch them.
    tmrAutoSend->setTimerType(Qt::PreciseTimer);

    connect(btnSend, &QPushButton::clicked, this, &TSendArea::btnSendClick);
    connect(chkHexSend, &QCheckBox::toggled, this, &TSendArea::chkHexSendChange);
    connect(chkAutoSend, &QCheckBox::toggled, this, &TSendArea::chkAutoSendChange);
    connect(tmrAutoSend, &QTimer::timeout, this, &TSendArea::tmrAutoSendTimer);
    connect(btnCalcCRC, &QPushButton::clicked, this, &TSendArea::btnCalcCRCClick);

    ApplyTexts();
}

void TSendArea::ApplyTexts()
{
    if (!lblSend)
        return;
    lblSend->setText(Tr("SEND_CONTENT"));
    chkHexSend->setText(Tr("HEX_SEND"));
    chkSendNewLine->setText(Tr("NEW_LINE"));
    chkAutoSend->setText(Tr("AUTO_SEND"));
    lblMs->setText(Tr("UNIT_MS"));
    btnCalcCRC->setText(Tr("MODBUS_CRC"));
    btnSend->setText(Tr("SEND"));
    LayoutOptions();
}

void TSendArea::LayoutOptions()
{
    if (!FOptions)
        return;
    // Left to right in one row; widths follow the captions of the language.
    int x = 8;
    const int h = 24;
    const int y = 3;
    auto place = [&](QWidget *w, int width) {
        w->setGeometry(x, y, width, h);
        x += width + 6;
    };
    lblSend->adjustSize();
    place(chkHexSend, chkHexSend->sizeHint().width());
    place(chkSendNewLine, chkSendNewLine->sizeHint().width());
    place(chkAutoSend, chkAutoSend->sizeHint().width());
    place(edtInterval, 60);
    place(lblMs, lblMs->sizeHint().width());
    place(btnCalcCRC, btnCalcCRC->sizeHint().width());
    place(lblAutoSendCount, 130);
    btnSend->resize(qMax(80, btnSend->sizeHint().width()), h);
}

TSerialCommand TSendArea::CurrentCommand() const
{
    TSerialCommand cmd;
    cmd.content = SendText().toStdString();
    cmd.isHex = chkHexSend->isChecked();
    cmd.sendNewLine = chkSendNewLine->isChecked() && !cmd.isHex;
    cmd.batchEnabled = false;
    return cmd;
}

void TSendArea::LoadCommand(const TSerialCommand &cmd)
{
    SetSendText(QString::fromStdString(cmd.content));
    chkHexSend->setChecked(cmd.isHex);
    chkSendNewLine->setChecked(cmd.sendNewLine);
    UpdateSendOptions();
}

void TSendArea::UpdateSendOptions()
{
    if (!chkHexSend)
        return;
    if (chkHexSend->isChecked())
        chkSendNewLine->setChecked(false);
    chkSendNewLine->setEnabled(!chkHexSend->isChecked());
}

void TSendArea::UpdateAutoSendLabel()
{
    if (!lblAutoSendCount)
        return;
    if (AutoSendActive())
        lblAutoSendCount->setText(QString::fromStdString(TranslateFmt("AUTO_SEND_COUNT", FAutoSendCount)));
    else
        lblAutoSendCount->clear();
    if (FAutoSendChanged)
        FAutoSendChanged();
}

void TSendArea::StopAutoSend()
{
    if (!tmrAutoSend)
        return;
    tmrAutoSend->stop();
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
    if (FHasLoadedText && text == FLoadedShown)
        return FLoadedText;
    // The box keeps bare LF; on the line a line break is CR LF.
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

void TSendArea::SetSendText(const QString &text)
{
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    memoSend->setPlainText(t);
    FLoadedText = text;
    FLoadedShown = RawText(memoSend);
    FHasLoadedText = true;
}

void TSendArea::btnSendClick()
{
    if (!FSession.IsOpen()) {
        FDialogs.ShowMessage(FWindow, Tr("MSG_PORT_NOT_OPEN"));
        return;
    }
    const TSendResult sent = FSession.SendCommand(CurrentCommand());
    if (!sent.Ok) {
        // Auto send is off before the message shows, so no further tick
        // piles up another box behind it.
        if (tmrAutoSend->isActive()) {
            tmrAutoSend->stop();
            chkAutoSend->setChecked(false);
        }
        FDialogs.ShowMessage(FWindow, QString::fromStdString(sent.Error));
    }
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
    if (FSession.BatchRunning()) {
        chkAutoSend->setChecked(false);
        FDialogs.ShowMessage(FWindow, Tr("MSG_BATCH_AUTOSEND_CONFLICT"));
        return;
    }
    if (FSession.FileSending()) {
        chkAutoSend->setChecked(false);
        FDialogs.ShowMessage(FWindow, Tr("MSG_FILE_SEND_RUNNING"));
        return;
    }
    if (!FSession.IsOpen()) {
        chkAutoSend->setChecked(false);
        FDialogs.ShowMessage(FWindow, Tr("MSG_PORT_NOT_OPEN"));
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
        // The text and options are read afresh on every tick.
        btnSendClick();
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
        const uint16_t crc = TToolkit::ModbusCRC16(bytes);
        // Modbus puts the CRC on the line low byte first.
        const TBytes crcBytes{static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
        const std::string result = TToolkit::BytesToHex(bytes) + " " + TToolkit::BytesToHex(crcBytes);
        SetSendText(QString::fromStdString(result));
    } catch (const std::exception &e) {
        FDialogs.ShowError(FWindow, QString::fromStdString(TranslateFmt("MSG_CALC_ERROR", e.what())));
    }
}
