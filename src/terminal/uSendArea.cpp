#include "uSendArea.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <string>

#include "uCommandManager.h"
#include "uCommandPanel.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uMainForm.h"
#include "uMessageQueue.h"
#include "uReceiveArea.h"
#include "uSendGrammar.h"
#include "uSerialEngine.h"
#include "uToolkit.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

} // namespace

TSendArea::TSendArea(TMainForm &form) : FForm(form) {}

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

bool TSendArea::BuildCommandBytes(const TSerialCommand &cmd, std::vector<uint8_t> &bytes, QString &errorText) const
{
    bytes.clear();
    errorText.clear();
    std::string text = cmd.content;
    // The new-line flag means nothing for hexadecimal content.
    if (!cmd.isHex && cmd.sendNewLine)
        text += "\r\n";
    if (text.empty())
        return true;
    if (cmd.isHex) {
        std::string badToken;
        if (!TSendGrammar::ParseHexText(text, bytes, badToken)) {
            errorText = QString::fromStdString(TranslateFmt("MSG_INVALID_HEX", badToken));
            return false;
        }
        return true;
    }
    bytes = TToolkit::StringToBytes(text, FForm.ReceiveArea().EncodingNameStd());
    return true;
}

bool TSendArea::SendCommand(const TSerialCommand &cmd, QString &errorText)
{
    errorText.clear();
    TSerialEngine *engine = FForm.Engine();
    if (!engine || !engine->IsOpen()) {
        errorText = Tr("MSG_PORT_NOT_OPEN");
        return false;
    }
    std::vector<uint8_t> bytes;
    // A bad token is found before anything is written: all or nothing.
    if (!BuildCommandBytes(cmd, bytes, errorText))
        return false;
    if (bytes.empty())
        return true;

    const int32_t n = engine->Write(bytes);
    if (n < 1) {
        errorText = QString::fromStdString(TranslateFmt("MSG_SEND_FAIL", engine->LastErrorText()));
        return false;
    }

    TReceiveArea &receive = FForm.ReceiveArea();
    receive.AddTxBytes(n);
    if (TLogManager *log = FForm.LogManager())
        log->LogTX(bytes.data(), n);
    if (TFileStore *store = FForm.Store())
        store->Append(GetTickCount64Ms(), ddTX, bytes.data(), n);
    if (!receive.Paused())
        receive.RenderNewRecords();
    return true;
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
    // The pause button's caption is refreshed on the same occasions.
    FForm.ReceiveArea().UpdatePauseButton();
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
    QString text = memoSend->toPlainText();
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
    FLoadedShown = memoSend->toPlainText();
    FHasLoadedText = true;
}

void TSendArea::btnSendClick()
{
    if (!FForm.IsPortOpen()) {
        FForm.Dialogs().ShowMessage(&FForm, Tr("MSG_PORT_NOT_OPEN"));
        return;
    }
    TSerialCommand cmd;
    cmd.content = SendText().toStdString();
    cmd.isHex = chkHexSend->isChecked();
    cmd.sendNewLine = chkSendNewLine->isChecked() && !cmd.isHex;
    cmd.batchEnabled = false;

    QString errorText;
    if (!SendCommand(cmd, errorText)) {
        // Auto send is off before the message shows, so no further tick
        // piles up another box behind it.
        if (tmrAutoSend->isActive()) {
            tmrAutoSend->stop();
            chkAutoSend->setChecked(false);
        }
        FForm.Dialogs().ShowMessage(&FForm, errorText);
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
    if (FForm.CommandPanel().BatchRunning()) {
        chkAutoSend->setChecked(false);
        FForm.Dialogs().ShowMessage(&FForm, Tr("MSG_BATCH_AUTOSEND_CONFLICT"));
        return;
    }
    if (!FForm.IsPortOpen()) {
        chkAutoSend->setChecked(false);
        FForm.Dialogs().ShowMessage(&FForm, Tr("MSG_PORT_NOT_OPEN"));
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
    if (FForm.IsPortOpen()) {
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
        if (!FForm.Dialogs().Confirm(&FForm, Tr("MSG_CRC_SWITCH_TO_HEX")))
            return;
        chkHexSend->setChecked(true);
    }
    try {
        const TBytes bytes = TToolkit::HexToBytes(text);
        if (bytes.empty()) {
            FForm.Dialogs().ShowError(&FForm, Tr("MSG_INVALID_HEX_INPUT"));
            return;
        }
        const uint16_t crc = TToolkit::ModbusCRC16(bytes);
        // Modbus puts the CRC on the line low byte first.
        const TBytes crcBytes{static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
        const std::string result = TToolkit::BytesToHex(bytes) + " " + TToolkit::BytesToHex(crcBytes);
        SetSendText(QString::fromStdString(result));
    } catch (const std::exception &e) {
        FForm.Dialogs().ShowError(&FForm, QString::fromStdString(TranslateFmt("MSG_CALC_ERROR", e.what())));
    }
}
