/*
 * Shows and drives a port's control lines, passing the user's choices to the session and reading
 * the modem status back. Two flags steer it: FOpen follows PortOpened and PortClosed, while
 * FSupported also drops when a poll fails. UpdateEnabled derives the enabled controls and, through
 * ApplyTexts, their captions and tooltips from these flags and the break timer, so it must run
 * after they change. One timer repeats PollLines, and a single-shot timer ends a break.
 */
#include "uLineControlBar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "uI18nManager.h"
#include "uSerialBinding.h"
#include "uStatusLamp.h"
#include "uTerminalSession.h"
#include "uToolSettings.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(I18n().Translate(key));
}

const QColor kLineOn(0x00, 0xD0, 0x00);
// Off is a dark green, so a line known to be off differs from the grey of an unknown one.
const QColor kLineOff(0x20, 0x40, 0x20);
const QColor kLineUnknown(0xB0, 0xB0, 0xB0);

} // namespace

TLineControlBar::TLineControlBar(TTerminalSession &session, std::filesystem::path settingsFile, QWidget *parent)
    : QWidget(parent), FSession(session), FSettingsFile(std::move(settingsFile))
{
    setObjectName(QStringLiteral("pnlLines"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(6);

    auto check = [this, row](QCheckBox *&box, const char *name) {
        box = new QCheckBox(this);
        box->setObjectName(QString::fromLatin1(name));
        row->addWidget(box);
    };
    check(chkDTR, "chkDTR");
    check(chkRTS, "chkRTS");
    row->addSpacing(8);
    auto lamp = [this, row](TStatusLamp *&shp, QLabel *&lbl, const char *shpName, const char *lblName) {
        shp = new TStatusLamp(this);
        shp->setObjectName(QString::fromLatin1(shpName));
        shp->setFixedSize(14, 14);
        shp->SetBrushColor(kLineUnknown);
        lbl = new QLabel(this);
        lbl->setObjectName(QString::fromLatin1(lblName));
        row->addWidget(shp);
        row->addWidget(lbl);
    };
    lamp(shpCTS, lblCTS, "shpCTS", "lblCTS");
    lamp(shpDSR, lblDSR, "shpDSR", "lblDSR");
    lamp(shpDCD, lblDCD, "shpDCD", "lblDCD");
    lamp(shpRI, lblRI, "shpRI", "lblRI");
    row->addSpacing(8);
    btnBreak = new QPushButton(this);
    btnBreak->setObjectName(QStringLiteral("btnBreak"));
    row->addWidget(btnBreak);
    row->addStretch(1);

    // Saved values go in before the toggled signals are connected; otherwise setChecked would run
    // SaveLines while the bar is still being built.
    const TToolSettingsValues saved = TToolSettings::Read(FSettingsFile);
    FSession.SetDtr(saved.Dtr);
    FSession.SetRts(saved.Rts);
    FSession.SetBreakMs(saved.BreakMs);
    chkDTR->setChecked(saved.Dtr);
    chkRTS->setChecked(saved.Rts);

    connect(chkDTR, &QCheckBox::toggled, this, [this](bool on) {
        FSession.SetDtr(on);
        SaveLines();
    });
    connect(chkRTS, &QCheckBox::toggled, this, [this](bool on) {
        FSession.SetRts(on);
        SaveLines();
    });
    connect(btnBreak, &QPushButton::clicked, this, &TLineControlBar::btnBreakClick);

    tmrModemLines = new QTimer(this);
    tmrModemLines->setObjectName(QStringLiteral("tmrModemLines"));
    tmrModemLines->setInterval(PollIntervalMs);
    connect(tmrModemLines, &QTimer::timeout, this, &TLineControlBar::PollLines);
    tmrBreak = new QTimer(this);
    tmrBreak->setObjectName(QStringLiteral("tmrBreak"));
    tmrBreak->setSingleShot(true);
    connect(tmrBreak, &QTimer::timeout, this, &TLineControlBar::BreakEnded);

    UpdateEnabled();
}

// Can run again on a port already open, since a language change reaches it through
// UpdateConnectionUI. That restarts the polling interval but leaves a running break alone.
void TLineControlBar::PortOpened()
{
    FOpen = true;
    FSupported = FSession.ControlLinesSupported();
    UpdateEnabled();
    PollLines();
    // Tested after the first poll, because PollLines may just have cleared FSupported.
    if (FSupported)
        tmrModemLines->start();
}

void TLineControlBar::PortClosed()
{
    FOpen = false;
    FSupported = false;
    tmrModemLines->stop();
    // A stopped timer never fires, so the break is ended by hand here. Without an active break,
    // EndBreak is not called.
    if (tmrBreak->isActive()) {
        tmrBreak->stop();
        BreakEnded();
    }
    UpdateEnabled();
}

void TLineControlBar::PollLines()
{
    uint32_t bits = 0;
    // While closed, the short circuit keeps the session from being asked at all.
    const bool known = FOpen && FSession.PollModemStatus(bits);
    SetLamps(known, bits);
    if (FOpen && !known && FSupported) {
        // The device stopped answering (a port that is going away): grey,
        // and the loss itself is the connection monitor's to report.
        FSupported = false;
        tmrModemLines->stop();
        UpdateEnabled();
    }
}

// With known true and bits equal to msCts | msDcd, CTS and DCD turn bright green, DSR and RI dark
// green. With known false all four are grey, whatever bits holds.
void TLineControlBar::SetLamps(bool known, uint32_t bits)
{
    const std::pair<TStatusLamp *, uint32_t> lamps[] = {
        {shpCTS, msCts}, {shpDSR, msDsr}, {shpDCD, msDcd}, {shpRI, msRi}};
    for (const auto &[shp, bit] : lamps)
        shp->SetBrushColor(!known ? kLineUnknown : (bits & bit) ? kLineOn : kLineOff);
}

void TLineControlBar::UpdateEnabled()
{
    // Closed: the choice of DTR and RTS is still the user's to make (it
    // applies at the next open); only an open device without lines refuses.
    const bool refuse = FOpen && !FSupported;
    chkDTR->setEnabled(!refuse);
    chkRTS->setEnabled(!refuse);
    btnBreak->setEnabled(FOpen && FSupported && !tmrBreak->isActive());
    // On a supported open port the lamps are left alone, so they keep the colours of the last
    // poll.
    if (!FOpen || !FSupported)
        SetLamps(false, 0);
    ApplyTexts();
}

void TLineControlBar::ApplyTexts()
{
    chkDTR->setText(Tr("LINE_DTR"));
    chkRTS->setText(Tr("LINE_RTS"));
    lblCTS->setText(Tr("LINE_CTS"));
    lblDSR->setText(Tr("LINE_DSR"));
    lblDCD->setText(Tr("LINE_DCD"));
    lblRI->setText(Tr("LINE_RI"));
    btnBreak->setText(Tr("LINE_BREAK"));
    const bool refuse = FOpen && !FSupported;
    const QString unsupported = Tr("HINT_LINES_UNSUPPORTED");
    chkDTR->setToolTip(refuse ? unsupported : Tr("HINT_LINE_DTR"));
    chkRTS->setToolTip(refuse ? unsupported : Tr("HINT_LINE_RTS"));
    btnBreak->setToolTip(refuse ? unsupported
                                : QString::fromStdString(I18n().TranslateFmt("HINT_LINE_BREAK", FSession.BreakMs())));
    // The list type is spelled out because lamps and labels are different pointer types, from
    // which none could be deduced.
    for (QWidget *w : std::initializer_list<QWidget *>{shpCTS, shpDSR, shpDCD, shpRI, lblCTS, lblDSR, lblDCD, lblRI})
        w->setToolTip(refuse ? unsupported : Tr("HINT_LINE_LAMPS"));
}

void TLineControlBar::SaveLines()
{
    // Reads before writing, so whatever the three assignments don't touch goes back as it was
    // read.
    TToolSettingsValues v = TToolSettings::Read(FSettingsFile);
    v.Dtr = chkDTR->isChecked();
    v.Rts = chkRTS->isChecked();
    v.BreakMs = FSession.BreakMs();
    TToolSettings::Write(FSettingsFile, v);
}

void TLineControlBar::btnBreakClick()
{
    if (!FOpen || !FSupported || tmrBreak->isActive())
        return;
    if (!FSession.StartBreak())
        return;
    // Must start before UpdateEnabled, which disables the button by seeing this timer active. With
    // BreakMs at 250, the button stays disabled for about 250 ms.
    tmrBreak->start(FSession.BreakMs());
    UpdateEnabled();
}

// Reached from the timer or from PortClosed. In both cases tmrBreak is already inactive, so
// UpdateEnabled can enable the button again if the port is still open and supported.
void TLineControlBar::BreakEnded()
{
    FSession.EndBreak();
    UpdateEnabled();
}
