#include "uMonitorTab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMetaObject>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "uAppPaths.h"
#include "uDemoDevicePty.h"
#include "uDialogs.h"
#include "uFlowLayout.h"
#include "uHardwareDiscovery.h"
#include "uI18nManager.h"
#include "uLinkMonitor.h"
#include "uLogPanel.h"
#include "uReceiveArea.h"
#include "uStatusLamp.h"
#include "uToolkit.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(I18n().Translate(key));
}

const char *const kParityItems[] = {"None", "Odd", "Even", "Mark", "Space"};
const char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};

const QColor kLampOff(Qt::red);
const QColor kLampOn(0, 170, 0);
const QColor kLampBusy(230, 170, 0);

// The last part of a device path: what a tab title has room for.
QString ShortName(const QString &port)
{
    const int slash = port.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? port.mid(slash + 1) : port;
}

} // namespace

TMonitorTab::TMonitorTab(TDialogs &dialogs, QWidget *parent)
    : TTabPage(parent), FDialogs(dialogs), FMonitor(std::make_unique<TLinkMonitor>(TAppPaths::StoreDirs()))
{
    setObjectName(QStringLiteral("TMonitorTab"));
    WireMonitor();
    Build();
    ApplyLanguage();
    RefreshPorts();
    SetState(TState::Idle);
}

TMonitorTab::~TMonitorTab()
{
    ClosePage();
    // The areas read the monitor: they go first.
    FLogPanel.reset();
    FReceive.reset();
}

void TMonitorTab::WireMonitor()
{
    // Every event of the sessions reaches this thread as a queued call; one
    // that comes after the page is gone is dropped by Qt.
    FMonitor->SetPoster([this](std::function<void()> fn) {
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
    });
    TLinkMonitor::TEvents &e = FMonitor->Events();
    e.OnOpened = [this] {
        SetState(TState::On);
        if (FReceive)
            FReceive->ResumeRefresh();
    };
    e.OnOpenFailed = [this](int side, const std::string &error) {
        SetState(TState::Idle);
        const QString port = PortText(side == TLinkMonitor::SideA ? cmbPortA : cmbPortB);
        FDialogs.ShowError(this, QString::fromStdString(I18n().TranslateFmt(
                                     "MONITOR_OPEN_FAIL", side == TLinkMonitor::SideA ? "A" : "B",
                                     port.toStdString(), error)));
    };
    e.OnLost = [this](int side, bool) {
        FLostSide = side;
        SetState(TState::Lost);
    };
    e.OnReconnected = [this](int) {
        if (FMonitor->IsOpen())
            SetState(TState::On);
    };
    e.OnRecordGrew = [this] {
        if (FReceive)
            FReceive->ResumeRefresh();
    };
}

void TMonitorTab::Build()
{
    auto *top = new QVBoxLayout(this);
    top->setContentsMargins(4, 4, 4, 4);
    top->setSpacing(4);

    pnlConnection = new QWidget(this);
    pnlConnection->setObjectName(QStringLiteral("pnlConnection"));
    auto *bar = new TFlowLayout(pnlConnection, 8, 4);
    auto label = [this, bar](QLabel *&l, const char *name) {
        l = new QLabel(pnlConnection);
        l->setObjectName(QString::fromLatin1(name));
        bar->addWidget(l);
    };
    auto combo = [this, bar](QComboBox *&c, const char *name, int width, const QStringList &items, int selected,
                             bool editable) {
        c = new QComboBox(pnlConnection);
        c->setObjectName(QString::fromLatin1(name));
        c->setEditable(editable);
        c->setInsertPolicy(QComboBox::NoInsert);
        c->setFixedSize(width, 25);
        c->addItems(items);
        c->setCurrentIndex(selected);
        bar->addWidget(c);
    };
    label(lblPortA, "lblPortA");
    combo(cmbPortA, "cmbPortA", 150, {}, -1, true);
    label(lblPortB, "lblPortB");
    combo(cmbPortB, "cmbPortB", 150, {}, -1, true);
    btnRefresh = new QPushButton(pnlConnection);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    bar->addWidget(btnRefresh);
    connect(btnRefresh, &QPushButton::clicked, this, [this] { RefreshPorts(); });
    label(lblBaud, "lblBaud");
    combo(cmbBaud, "cmbBaud", 78, {"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"}, 4,
          true);
    label(lblDataBits, "lblDataBits");
    combo(cmbDataBits, "cmbDataBits", 40, {"5", "6", "7", "8"}, 3, false);
    label(lblParity, "lblParity");
    QStringList parity;
    for (const char *p : kParityItems)
        parity << QLatin1String(p);
    combo(cmbParity, "cmbParity", 64, parity, 0, false);
    label(lblStopBits, "lblStopBits");
    combo(cmbStopBits, "cmbStopBits", 48, {"1", "1.5", "2"}, 0, false);
    btnConnect = new QPushButton(pnlConnection);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    bar->addWidget(btnConnect);
    connect(btnConnect, &QPushButton::clicked, this, &TMonitorTab::btnConnectClick);
    shpStatus = new TStatusLamp(pnlConnection);
    shpStatus->setObjectName(QStringLiteral("shpStatus"));
    bar->addWidget(shpStatus);
    label(lblStatus, "lblStatus");
    top->addWidget(pnlConnection);

    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("splMonitor"));
    pnlReceive = new QWidget(split);
    pnlReceive->setObjectName(QStringLiteral("pnlReceive"));
    pnlLog = new QWidget(split);
    pnlLog->setObjectName(QStringLiteral("pnlLog"));
    // The log panel's own controls are fixed in size: the view takes the rest.
    pnlLog->setMaximumWidth(320);
    split->addWidget(pnlReceive);
    split->addWidget(pnlLog);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    top->addWidget(split, 1);

    lblCounts = new QLabel(this);
    lblCounts->setObjectName(QStringLiteral("lblCounts"));
    top->addWidget(lblCounts);
    FCounterHost = new QWidget(this);
    FCounterHost->setObjectName(QStringLiteral("pnlCounterHost"));
    FCounterHost->hide();

    FReceive = std::make_unique<TReceiveArea>(*FMonitor, FDialogs, this);
    FReceive->Build(pnlReceive, FCounterHost);
    FLogPanel = std::make_unique<TLogPanel>(FMonitor->LogManager(), FDialogs, this, [this] {
        return PortText(cmbPortA) + QStringLiteral("+") + PortText(cmbPortB);
    });
    FLogPanel->Build(pnlLog);

    tmrSupervise = new QTimer(this);
    tmrSupervise->setObjectName(QStringLiteral("tmrSupervise"));
    tmrSupervise->setInterval(1000);
    connect(tmrSupervise, &QTimer::timeout, this, [this] {
        // A monitor left running should come back by itself when an
        // adapter is re-plugged.
        FMonitor->MonitorTick(true);
        UpdateCounts();
    });
}

QString TMonitorTab::PortText(const QComboBox *box) const
{
    return box ? box->currentText().trimmed() : QString();
}

TSerialConfig TMonitorTab::ConfigFor(const QComboBox *box) const
{
    TSerialConfig c;
    c.PortName = PortText(box).toStdString();
    bool ok = false;
    const int baud = cmbBaud->currentText().trimmed().toInt(&ok);
    if (ok && baud > 0)
        c.BaudRate = baud;
    c.DataBits = cmbDataBits->currentText().toInt();
    const int p = cmbParity->currentIndex();
    c.Parity = p >= 0 && p < 5 ? kParityLetters[p] : 'N';
    const QString stop = cmbStopBits->currentText();
    c.StopBits = stop == QStringLiteral("2") ? 2 : stop == QStringLiteral("1.5") ? 1 : 0;
    c.Encoding = FReceive ? FReceive->EncodingNameStd() : std::string("ASCII");
    return c;
}

void TMonitorTab::RefreshPorts()
{
    const TSerialPortList ports = THardwareDiscovery::EnumeratePorts();
    for (QComboBox *box : {cmbPortA, cmbPortB}) {
        const QString keep = PortText(box);
        box->clear();
        for (const TSerialPortInfo &p : ports) {
            box->addItem(QString::fromStdString(p.PortName));
            if (!p.FriendlyName.empty())
                box->setItemData(box->count() - 1, QString::fromStdString(p.FriendlyName), Qt::ToolTipRole);
        }
        // What was typed (a pseudo-terminal, a port gone for now) stays.
        box->setCurrentIndex(-1);
        box->setEditText(keep);
    }
    if (cmbPortA->currentText().isEmpty() && cmbPortA->count() > 0)
        cmbPortA->setCurrentIndex(0);
    if (cmbPortB->currentText().isEmpty() && cmbPortB->count() > 1)
        cmbPortB->setCurrentIndex(1);
}

void TMonitorTab::btnConnectClick()
{
    if (FState != TState::Idle) {
        FMonitor->Close();
        SetState(TState::Idle);
        return;
    }
    const QString a = PortText(cmbPortA), b = PortText(cmbPortB);
    if (a.isEmpty() || b.isEmpty()) {
        FDialogs.ShowMessage(this, Tr("MONITOR_NO_PORT"));
        return;
    }
    if (a == b) {
        FDialogs.ShowMessage(this, Tr("MONITOR_SAME_PORT"));
        return;
    }
    FLostSide = -1;
    // Without waiting here: the outcome comes as OnOpened or OnOpenFailed.
    if (FMonitor->BeginOpen(ConfigFor(cmbPortA), ConfigFor(cmbPortB)) && FMonitor->Opening())
        SetState(TState::Opening);
}

void TMonitorTab::SetState(TState state, const QString &status)
{
    FState = state;
    const bool idle = FState == TState::Idle;
    for (QWidget *w : {static_cast<QWidget *>(cmbPortA), static_cast<QWidget *>(cmbPortB),
                       static_cast<QWidget *>(btnRefresh), static_cast<QWidget *>(cmbBaud),
                       static_cast<QWidget *>(cmbDataBits), static_cast<QWidget *>(cmbParity),
                       static_cast<QWidget *>(cmbStopBits)})
        if (w)
            w->setEnabled(idle);
    if (btnConnect)
        btnConnect->setText(Tr(idle ? "MONITOR_START" : "MONITOR_STOP"));
    if (!status.isEmpty()) {
        FStatusText = status;
    } else {
        switch (FState) {
        case TState::Idle:
            FStatusText = Tr("MONITOR_STATUS_IDLE");
            break;
        case TState::Opening:
            FStatusText = Tr("MONITOR_STATUS_OPENING");
            break;
        case TState::On:
            FStatusText = QString::fromStdString(I18n().TranslateFmt(
                "MONITOR_STATUS_ON", PortText(cmbPortA).toStdString(), PortText(cmbPortB).toStdString()));
            break;
        case TState::Lost: {
            const bool a = FLostSide == TLinkMonitor::SideA;
            FStatusText = QString::fromStdString(I18n().TranslateFmt(
                "MONITOR_STATUS_LOST", a ? "A" : "B", PortText(a ? cmbPortA : cmbPortB).toStdString()));
            break;
        }
        }
    }
    if (lblStatus)
        lblStatus->setText(FStatusText);
    if (shpStatus)
        shpStatus->SetBrushColor(TabColour());
    if (tmrSupervise) {
        if (idle)
            tmrSupervise->stop();
        else if (!tmrSupervise->isActive())
            tmrSupervise->start();
    }
    UpdateCounts();
    emit TitleChanged();
}

void TMonitorTab::UpdateCounts()
{
    if (!lblCounts)
        return;
    const QLocale c = QLocale::c();
    QString text = QString::fromStdString(I18n().TranslateFmt(
        "MONITOR_COUNTS", c.toString(qlonglong(FMonitor->TxBytes())).toStdString(),
        c.toString(qlonglong(FMonitor->RxBytes())).toStdString()));
    if (FMonitor->LateChunks() > 0)
        text += QStringLiteral(" · ") +
                QString::fromStdString(I18n().TranslateFmt("MONITOR_LATE", FMonitor->LateChunks()));
    lblCounts->setText(text);
}

QString TMonitorTab::TabTitle() const
{
    const QString a = PortText(cmbPortA), b = PortText(cmbPortB);
    if (a.isEmpty() && b.isEmpty())
        return Tr("MONITOR_TAB_NEW");
    return QString::fromStdString(
        I18n().TranslateFmt("MONITOR_TAB_TITLE", ShortName(a).toStdString(), ShortName(b).toStdString()));
}

QColor TMonitorTab::TabColour() const
{
    switch (FState) {
    case TState::On:
        return kLampOn;
    case TState::Opening:
    case TState::Lost:
        return kLampBusy;
    default:
        return kLampOff;
    }
}

bool TMonitorTab::MayClose()
{
    // Nothing is sent, so nothing half-done is lost but an export under way.
    return !FReceive || !FReceive->Exporting();
}

void TMonitorTab::ClosePage()
{
    if (tmrSupervise)
        tmrSupervise->stop();
    if (FReceive && FReceive->tmrUIRefresh)
        FReceive->tmrUIRefresh->stop();
    if (FMonitor) {
        FMonitor->Close();
        FMonitor->StopLog();
    }
    FState = TState::Idle;
}

nlohmann::json TMonitorTab::SaveState() const
{
    nlohmann::json j;
    j["kind"] = Kind();
    j["portA"] = PortText(cmbPortA).toStdString();
    j["portB"] = PortText(cmbPortB).toStdString();
    j["baud"] = cmbBaud->currentText().trimmed().toStdString();
    j["dataBits"] = cmbDataBits->currentText().toStdString();
    j["parity"] = cmbParity->currentText().toStdString();
    j["stopBits"] = cmbStopBits->currentText().toStdString();
    j["recvHex"] = FReceive->chkHexRecv->isChecked();
    j["timestamps"] = FReceive->chkTimestamp->isChecked();
    j["encoding"] = FReceive->EncodingNameStd();
    j["framing"] = FReceive->Framing().ToString();
    j["modbusDecode"] = FReceive->ModbusDecode();
    j["frameDelta"] = FReceive->FrameDelta();
    j["hexRowBytes"] = FReceive->HexRowBytesChoice();
    j["exportAsShown"] = FReceive->ExportAsShown();
    return j;
}

void TMonitorTab::RestoreState(const nlohmann::json &state)
{
    if (!state.is_object())
        return;
    // Each member on its own: one of the wrong type (a hand-edited file)
    // leaves that setting as it was and the others still apply.
    auto text = [&state](const char *key, QString &out) {
        const auto it = state.find(key);
        if (it == state.end() || !it->is_string())
            return false;
        out = QString::fromStdString(it->get<std::string>());
        return true;
    };
    auto flag = [&state](const char *key, bool &out) {
        const auto it = state.find(key);
        if (it == state.end() || !it->is_boolean())
            return false;
        out = it->get<bool>();
        return true;
    };
    auto pick = [](QComboBox *box, const QString &value) {
        const int i = box->findText(value, Qt::MatchExactly);
        if (i >= 0)
            box->setCurrentIndex(i);
        else if (box->isEditable())
            box->setEditText(value);
    };
    QString s;
    if (text("portA", s))
        pick(cmbPortA, s);
    if (text("portB", s))
        pick(cmbPortB, s);
    if (text("baud", s) && s.toInt() > 0)
        pick(cmbBaud, s);
    if (text("dataBits", s) && cmbDataBits->findText(s) >= 0)
        pick(cmbDataBits, s);
    if (text("parity", s) && cmbParity->findText(s) >= 0)
        pick(cmbParity, s);
    if (text("stopBits", s) && cmbStopBits->findText(s) >= 0)
        pick(cmbStopBits, s);
    bool b = false;
    if (flag("recvHex", b))
        FReceive->chkHexRecv->setChecked(b);
    if (flag("timestamps", b))
        FReceive->chkTimestamp->setChecked(b);
    if (text("encoding", s) && FReceive->cmbEncoding->findText(s) >= 0)
        FReceive->cmbEncoding->setCurrentText(s);
    if (text("framing", s)) {
        TFramingRule rule;
        std::string why;
        if (TFramingRule::Parse(s.toStdString(), rule, why))
            FReceive->SetFraming(rule);
    }
    if (flag("modbusDecode", b))
        FReceive->SetModbusDecode(b);
    if (flag("frameDelta", b))
        FReceive->SetFrameDelta(b);
    if (flag("exportAsShown", b))
        FReceive->SetExportAsShown(b);
    if (const auto it = state.find("hexRowBytes"); it != state.end() && it->is_number_integer())
        FReceive->SetHexRowBytes(it->get<int32_t>());
    emit TitleChanged();
}

void TMonitorTab::ApplyLanguage()
{
    lblPortA->setText(Tr("MONITOR_PORT_A"));
    lblPortB->setText(Tr("MONITOR_PORT_B"));
    cmbPortA->setToolTip(Tr("MONITOR_HINT_A"));
    cmbPortB->setToolTip(Tr("MONITOR_HINT_B"));
    lblPortA->setToolTip(Tr("MONITOR_HINT_A"));
    lblPortB->setToolTip(Tr("MONITOR_HINT_B"));
    btnRefresh->setText(Tr("REFRESH"));
    lblBaud->setText(Tr("BAUD_LABEL"));
    lblDataBits->setText(Tr("DATABITS_LABEL"));
    lblParity->setText(Tr("PARITY_LABEL"));
    lblStopBits->setText(Tr("STOPBITS_LABEL"));
    FReceive->ApplyTexts();
    FLogPanel->ApplyTexts();
    SetState(FState);
}

bool TMonitorTab::RenderSample(TDialogs &dialogs, const QString &pngFile)
{
    const std::u8string tmp = TAppPaths::TempDir().u8string();
    const std::string linkDir(tmp.begin(), tmp.end());
    DemoPty::TPair pairs[2];
    std::string error;
    for (DemoPty::TPair &p : pairs)
        if (!DemoPty::Open(p, linkDir, error)) {
            std::fprintf(stderr, "tarvi: the sample's pseudo-terminals: %s\n", error.c_str());
            DemoPty::Close(pairs[0]);
            return false;
        }
    auto pump = [](const std::function<bool()> &done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    };
    bool ok = false;
    {
        TMonitorTab tab(dialogs);
        tab.resize(1280, 720);
        tab.cmbPortA->setEditText(QString::fromStdString(pairs[0].NearPath));
        tab.cmbPortB->setEditText(QString::fromStdString(pairs[1].NearPath));
        tab.cmbBaud->setEditText(QStringLiteral("19200"));
        TFramingRule rule;
        std::string why;
        TFramingRule::Parse("gap:3.5c", rule, why);
        tab.Receive().SetFraming(rule);
        tab.Receive().SetModbusDecode(true);
        tab.Receive().SetFrameDelta(true);
        tab.Receive().chkTimestamp->setChecked(true);
        tab.Receive().chkHexRecv->setChecked(true);
        tab.Receive().SetHexRowBytes(16);
        tab.show();
        tab.btnConnectClick();
        if (pump([&] { return tab.Monitor().IsOpen(); }, 5000)) {
            auto frame = [](const char *hex) {
                TBytes b = TToolkit::HexToBytes(hex);
                const uint16_t crc = TToolkit::ModbusCRC16(b);
                b.push_back(uint8_t(crc & 0xFF));
                b.push_back(uint8_t(crc >> 8));
                return b;
            };
            // Request on A, its answer on B a few milliseconds later: reads,
            // a write, an exception, and a request nobody answers.
            const std::vector<std::pair<const char *, const char *>> exchange = {
                {"01 03 00 00 00 04", "01 03 08 00 15 01 2C 00 00 03 E8"},
                {"01 06 00 02 00 2A", "01 06 00 02 00 2A"},
                {"01 03 00 02 00 01", "01 03 02 00 2A"},
                {"01 03 00 14 00 02", "01 83 02"},
                {"02 04 00 00 00 02", nullptr},
                {"01 03 00 00 00 02", "01 03 04 00 15 01 2C"},
            };
            for (size_t i = 0; i < exchange.size(); ++i) {
                const TBytes q = frame(exchange[i].first);
                DemoPty::Write(pairs[0], q.data(), q.size());
                pump([] { return false; }, 8 + int(i) * 3);
                if (exchange[i].second) {
                    const TBytes r = frame(exchange[i].second);
                    DemoPty::Write(pairs[1], r.data(), r.size());
                }
                pump([] { return false; }, 150);
            }
            // The last frames close by silence and leave the hold.
            pump([] { return false; }, 1200);
            tab.UpdateCounts();
            QDir().mkpath(QFileInfo(pngFile).absolutePath());
            ok = tab.grab().save(pngFile, "PNG");
            if (!ok)
                std::fprintf(stderr, "tarvi: could not write %s\n", qPrintable(pngFile));
        } else {
            std::fprintf(stderr, "tarvi: the sample's ports did not open\n");
        }
        tab.ClosePage();
    }
    for (DemoPty::TPair &p : pairs)
        DemoPty::Close(p);
    return ok;
}
