#include "uSendArea.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "uI18nManager.h"
#include "uMainForm.h"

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

bool TSendArea::SendCommand(const TSerialCommand &, QString &errorText)
{
    errorText.clear();
    return true;
}

bool TSendArea::BuildCommandBytes(const TSerialCommand &, std::vector<uint8_t> &bytes, QString &errorText) const
{
    bytes.clear();
    errorText.clear();
    return true;
}

void TSendArea::UpdateSendOptions()
{
    if (chkHexSend->isChecked())
        chkSendNewLine->setChecked(false);
    chkSendNewLine->setEnabled(!chkHexSend->isChecked());
}

void TSendArea::UpdateAutoSendLabel()
{
    if (chkAutoSend->isChecked() || tmrAutoSend->isActive())
        lblAutoSendCount->setText(QString::fromStdString(TranslateFmt("AUTO_SEND_COUNT", FAutoSendCount)));
    else
        lblAutoSendCount->clear();
}

void TSendArea::StopAutoSend() {}

bool TSendArea::AutoSendActive() const
{
    return chkAutoSend->isChecked() || tmrAutoSend->isActive();
}

QString TSendArea::SendText() const
{
    QString text = memoSend->toPlainText();
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

void TSendArea::SetSendText(const QString &text)
{
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    memoSend->setPlainText(t);
}

void TSendArea::btnSendClick() {}
void TSendArea::chkHexSendChange() { UpdateSendOptions(); }
void TSendArea::chkAutoSendChange() {}
void TSendArea::tmrAutoSendTimer() {}
void TSendArea::btnCalcCRCClick() {}
