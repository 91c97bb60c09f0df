#include "uMainForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "uAppPaths.h"
#include "uConfigFile.h"
#include "uCommThread.h"
#include "uCommandManager.h"
#include "uCommandPanel.h"
#include "uCurveForm.h"
#include "uFileStore.h"
#include "uHardwareDiscovery.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uLogPanel.h"
#include "uMessageQueue.h"
#include "uNetworkBinding.h"
#include "uProtocolParser.h"
#include "uQtDialogs.h"
#include "uReceiveArea.h"
#include "uRecentPorts.h"
#include "uSendArea.h"
#include "uSerialEngine.h"
#include "uStatusLamp.h"
#include "uTerminalSession.h"
#include "uTarviApplication.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(I18n().Translate(key));
}

template <class T>
T *FindNamed(QObject *root, const char *name)
{
    return root ? root->findChild<T *>(QString::fromLatin1(name)) : nullptr;
}

// Lamp colours of the connection states.
const QColor kLampRed(0xFF, 0x00, 0x00);
const QColor kLampLime(0x00, 0xFF, 0x00);
const QColor kLampYellow(0xFF, 0xFF, 0x00);

constexpr int kMonitorIntervalMs = 1000;
constexpr int kRxCountMaxWidth = 130;

struct TWatchdogSetting {
    std::mutex Lock;
    int DelayMs = 5000;
    std::function<void(int)> ExitFn;
};

std::function<std::vector<TSerialPortInfo>()> &PortEnumerator()
{
    static std::function<std::vector<TSerialPortInfo>()> enumerate;
    return enumerate;
}

TMainForm::TCommThreadFactory &CommThreadFactory()
{
    static TMainForm::TCommThreadFactory factory;
    return factory;
}

TWatchdogSetting &WatchdogSetting()
{
    static TWatchdogSetting setting;
    return setting;
}

// Decimal integer as the user typed it, or fallback.
int ParseIntOr(const QString &text, int fallback)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : fallback;
}

QString PortItemText(const TSerialPortInfo &p)
{
    QString s = QString::fromStdString(p.PortName);
    if (!p.FriendlyName.empty())
        s += QStringLiteral(" - ") + QString::fromStdString(p.FriendlyName);
    return s;
}

// Sizes w to its text; a text wider than maxWidth is set in a narrower and,
// if need be, smaller font, so that the fixed connection bar stays readable
// in both languages.
void FitToWidth(QWidget *w, int maxWidth)
{
    QFont f = w->parentWidget() ? w->parentWidget()->font() : w->font();
    w->setFont(f);
    w->adjustSize();
    if (w->width() > maxWidth) {
        f.setStretch(QFont::Condensed);
        w->setFont(f);
        w->adjustSize();
    }
    for (int pt = f.pointSize() - 1; w->width() > maxWidth && pt >= 7; --pt) {
        f.setPointSize(pt);
        w->setFont(f);
        w->adjustSize();
    }
    if (w->width() > maxWidth)
        w->resize(maxWidth, w->height());
}

} // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

TMainForm::TMainForm(std::unique_ptr<TDialogs> dialogs, QWidget *parent)
    : QWidget(parent), FDialogs(std::move(dialogs))
{
    if (!FDialogs)
        FDialogs = std::make_unique<TQtDialogs>();
    setObjectName(QStringLiteral("MainForm"));
    BuildFrame();
    FormCreate();
}

TMainForm::~TMainForm()
{
    FormDestroy();
}

void TMainForm::BuildFrame()
{
    // The design's font: small enough for the fixed connection bar.
    QFont f = font();
    f.setPointSize(9);
    setFont(f);
    resize(1100, 720);
    move(200, 150);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    pnlTop = new QWidget(this);
    pnlTop->setObjectName(QStringLiteral("pnlTop"));
    pnlTop->setFixedHeight(60);
    root->addWidget(pnlTop);
    BuildConnectionBar();

    pnlMain = new QWidget(this);
    pnlMain->setObjectName(QStringLiteral("pnlMain"));
    root->addWidget(pnlMain, 1);
    auto *mainLayout = new QHBoxLayout(pnlMain);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);

    splitter = new QSplitter(Qt::Horizontal, pnlMain);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setHandleWidth(6);
    splitter->setChildrenCollapsible(false);
    mainLayout->addWidget(splitter);

    pnlReceive = new QWidget(splitter);
    pnlReceive->setObjectName(QStringLiteral("pnlReceive"));
    pnlRight = new QWidget(splitter);
    pnlRight->setObjectName(QStringLiteral("pnlRight"));
    splitter->addWidget(pnlReceive);
    splitter->addWidget(pnlRight);
    // The receive area takes every change of the window's width; the right
    // panel keeps its width unless the user drags the splitter.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes({1100 - 314 - 6, 314});
    pnlReceive->setMinimumWidth(200);
    pnlRight->setMinimumWidth(200);

    auto *rightLayout = new QVBoxLayout(pnlRight);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    pgcRight = new QTabWidget(pnlRight);
    pgcRight->setObjectName(QStringLiteral("pgcRight"));
    rightLayout->addWidget(pgcRight);
    tabCommands = new QWidget;
    tabCommands->setObjectName(QStringLiteral("tabCommands"));
    tabLog = new QWidget;
    tabLog->setObjectName(QStringLiteral("tabLog"));
    pgcRight->addTab(tabCommands, QString());
    pgcRight->addTab(tabLog, QString());
    pgcRight->setCurrentWidget(tabCommands);

    // Qt sizes the panels when the window is first laid out, after
    // creation: the bottom bar follows the right panel's real width.
    pnlRight->installEventFilter(this);
    connect(splitter, &QSplitter::splitterMoved, this, [this](int, int) {
        int newSize = pnlRight->width();
        if (splitterCanResize(newSize))
            splitterMoved();
    });

    pnlBottom = new QWidget(this);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    pnlBottom->setFixedHeight(140);
    root->addWidget(pnlBottom);

    pnlSendOptions = new QWidget(pnlBottom);
    pnlSendOptions->setObjectName(QStringLiteral("pnlSendOptions"));
    pnlExtraFunc = new QWidget(pnlBottom);
    pnlExtraFunc->setObjectName(QStringLiteral("pnlExtraFunc"));
    pnlExtraFunc->resize(320, 110);

    lblExtraFunc = new QLabel(pnlExtraFunc);
    lblExtraFunc->setObjectName(QStringLiteral("lblExtraFunc"));
    QFont bold = lblExtraFunc->font();
    bold.setBold(true);
    lblExtraFunc->setFont(bold);
    lblExtraFunc->move(8, 6);
    btnOpenCurve = new QPushButton(pnlExtraFunc);
    btnOpenCurve->setObjectName(QStringLiteral("btnOpenCurve"));
    btnOpenCurve->setGeometry(8, 32, 140, 30);
    connect(btnOpenCurve, &QPushButton::clicked, this, &TMainForm::btnOpenCurveClick);

    tmrConnectionMonitor = new QTimer(this);
    tmrConnectionMonitor->setObjectName(QStringLiteral("tmrConnectionMonitor"));
    connect(tmrConnectionMonitor, &QTimer::timeout, this, &TMainForm::tmrConnectionMonitorTimer);
}

void TMainForm::BuildConnectionBar()
{
    auto label = [this](QLabel *&lbl, const char *name, int x, int y) {
        lbl = new QLabel(pnlTop);
        lbl->setObjectName(QString::fromLatin1(name));
        lbl->move(x, y);
    };
    auto combo = [this](QComboBox *&cmb, const char *name, QRect r, const QStringList &items,
                        int selected) {
        cmb = new QComboBox(pnlTop);
        cmb->setObjectName(QString::fromLatin1(name));
        cmb->setEditable(true);
        cmb->setInsertPolicy(QComboBox::NoInsert);
        cmb->setGeometry(r);
        cmb->addItems(items);
        cmb->setCurrentIndex(selected);
    };

    label(lblPort, "lblPort", 12, 20);
    combo(cmbPort, "cmbPort", QRect(54, 17, 200, 25), {}, -1);
    btnRefresh = new QPushButton(pnlTop);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    btnRefresh->setGeometry(256, 17, 60, 26);
    connect(btnRefresh, &QPushButton::clicked, this, &TMainForm::btnRefreshClick);

    label(lblBaud, "lblBaud", 320, 20);
    combo(cmbBaud, "cmbBaud", QRect(368, 17, 78, 25),
          {"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"}, 4);
    label(lblDataBits, "lblDataBits", 456, 20);
    combo(cmbDataBits, "cmbDataBits", QRect(504, 16, 40, 25), {"5", "6", "7", "8"}, 3);
    label(lblStopBits, "lblStopBits", 552, 20);
    combo(cmbStopBits, "cmbStopBits", QRect(600, 17, 40, 25), {"1", "2"}, 0);
    label(lblParity, "lblParity", 648, 20);
    combo(cmbParity, "cmbParity", QRect(696, 17, 56, 25), {"None", "Odd", "Even", "Mark", "Space"}, 0);

    chkAutoReconnect = new QCheckBox(pnlTop);
    chkAutoReconnect->setObjectName(QStringLiteral("chkAutoReconnect"));
    chkAutoReconnect->move(760, 20);

    btnConnect = new QPushButton(pnlTop);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    btnConnect->setGeometry(840, 15, 72, 30);
    connect(btnConnect, &QPushButton::clicked, this, &TMainForm::btnConnectClick);

    shpStatus = new TStatusLamp(pnlTop);
    shpStatus->setObjectName(QStringLiteral("shpStatus"));
    shpStatus->setGeometry(916, 20, 20, 20);
    shpStatus->SetBrushColor(kLampRed);

    label(lblStatus, "lblStatus", 940, 22);

    btnLanguage = new QPushButton(pnlTop);
    btnLanguage->setObjectName(QStringLiteral("btnLanguage"));
    btnLanguage->setGeometry(992, 16, 64, 30);
    connect(btnLanguage, &QPushButton::clicked, this, &TMainForm::btnLanguageClick);
    btnAbout = new QPushButton(pnlTop);
    btnAbout->setObjectName(QStringLiteral("btnAbout"));
    btnAbout->setGeometry(1064, 16, 30, 30);
    connect(btnAbout, &QPushButton::clicked, this, &TMainForm::btnAboutClick);
}

void TMainForm::FormCreate()
{
    // Qt paints a window's widgets together already (the composited style
    // of the design is the toolkit's default here).
    FCurveForm.reset();

    FSession = std::make_unique<TTerminalSession>(TAppPaths::TempDir());

    // A settings file that could not be read is kept under another name
    // before its first save; the user learns once where it went.
    ConfigFile::SetNotice([this](const std::filesystem::path &file, const std::filesystem::path &aside) {
        auto text = [](const std::filesystem::path &p) {
            const std::u8string u = p.u8string();
            return std::string(u.begin(), u.end());
        };
        FDialogs->ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_CONFIG_SET_ASIDE", text(file),
                                                                                  text(aside))));
    });

    const std::filesystem::path cmdFile = TAppPaths::ConfigDir() / "commands.json";
    FCmdManager = std::make_unique<TCommandManager>(cmdFile.string());
    std::error_code ec;
    if (!FCmdManager->Load() && std::filesystem::exists(cmdFile, ec))
        FDialogs->ShowMessage(this, Tr("MSG_IMPORT_CMD_FAIL"));

    FParser = std::make_unique<TProtocolParser>();
    FSession->AddConsumer(&FParser->InputQueue());
    WireSession();

    // The areas are built once the services they use exist.
    FReceiveArea = std::make_unique<TReceiveArea>(*FSession, *FDialogs, this);
    // The pause button's caption is refreshed whenever auto send changes.
    FSendArea = std::make_unique<TSendArea>(*FSession, *FDialogs, this, [this] {
        if (FReceiveArea)
            FReceiveArea->UpdatePauseButton();
    });
    TCommandPanelLinks links;
    links.CommandFromSendArea = [this] { return FSendArea->CurrentCommand(); };
    links.LoadIntoSendArea = [this](const TSerialCommand &cmd) { FSendArea->LoadCommand(cmd); };
    links.AutoSendActive = [this] { return FSendArea && FSendArea->AutoSendActive(); };
    FCommandPanel = std::make_unique<TCommandPanel>(*FSession, *FDialogs, this, FCmdManager.get(), std::move(links));
    FLogPanel = std::make_unique<TLogPanel>(FSession->LogManager(), *FDialogs, this, [this] { return CurrentPortName(); });
    FReceiveArea->Build(pnlReceive, pnlSendOptions);
    FSendArea->Build(pnlBottom, pnlSendOptions);
    FCommandPanel->Build(tabCommands);
    FLogPanel->Build(tabLog);

    FCommandPanel->RefreshCommandList();

    UpdateConnectionUI(false);
    FReceiveArea->UpdateCounters();
    FSendArea->UpdateAutoSendLabel();
    FCommandPanel->UpdateBatchStatus();
    FLogPanel->UpdateLogLabel();

    if (FSendArea->chkSendNewLine)
        FSendArea->chkSendNewLine->setChecked(false);
    FSendArea->UpdateSendOptions();

    splitterMoved();

    if (QTimer *t = FReceiveArea->tmrUIRefresh) {
        t->setInterval(50);
        t->start();
    }
    tmrConnectionMonitor->setInterval(kMonitorIntervalMs);
    tmrConnectionMonitor->stop();

    FLogPanel->UpdateOpenLogDirEnabled();

    if (auto *app = qobject_cast<TTarviApplication *>(QCoreApplication::instance()))
        app->SetExceptionHandler([this](const QString &type, const QString &msg) { AppExceptionText(type, msg); });

    RefreshPortList();

    I18n().AddListener(this, &TMainForm::ApplyLanguage);
    ApplyLanguage();
}

void TMainForm::FormDestroy()
{
    if (FDestroyed)
        return;
    FDestroyed = true;

    I18n().RemoveListener(this, &TMainForm::ApplyLanguage);
    if (auto *app = qobject_cast<TTarviApplication *>(QCoreApplication::instance()))
        app->SetExceptionHandler({});

    for (QTimer *t : {FReceiveArea->tmrUIRefresh, FSendArea->tmrAutoSend, FCommandPanel->tmrBatchSend})
        if (t)
            t->stop();
    tmrConnectionMonitor->stop();

    StartExitWatchdog();

    FParser->InputQueue().Shutdown();
    FSession->Shutdown();

    if (FCurveForm) {
        FCurveForm->close();
        FCurveForm.reset();
    }

    FSession->LogManager().Stop();

    // The areas go while the services they may still reach exist.
    FLogPanel.reset();
    FCommandPanel.reset();
    FSendArea.reset();
    FReceiveArea.reset();

    FParser.reset();
    FCmdManager.reset();
    ConfigFile::SetNotice({});
    // Closes the session store and deletes its file.
    FSession.reset();
}

void TMainForm::SetExitWatchdog(int delayMs, std::function<void(int)> exitFn)
{
    auto &s = WatchdogSetting();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.DelayMs = delayMs;
    s.ExitFn = std::move(exitFn);
}

void TMainForm::StartExitWatchdog()
{
    int delay;
    std::function<void(int)> exitFn;
    {
        auto &s = WatchdogSetting();
        std::lock_guard<std::mutex> lock(s.Lock);
        delay = s.DelayMs;
        exitFn = s.ExitFn;
    }
    if (!exitFn)
        return;
    // Touches nothing but the process's exit: a shutdown that hangs is ended.
    std::thread([delay, exitFn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        exitFn(1);
    }).detach();
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    // The curve window is a window of its own; it goes with the main window.
    if (FCurveForm)
        FCurveForm->close();
    QWidget::closeEvent(event);
}

// ---------------------------------------------------------------------------
// Language, about, errors

void TMainForm::ApplyLanguage()
{
    FApplyingLanguage = true;
    struct TClear {
        bool &Flag;
        ~TClear() { Flag = false; }
    } clear{FApplyingLanguage};

    setWindowTitle(Tr("MAINFORM_TITLE"));
    lblPort->setText(Tr("PORT_LABEL"));
    lblBaud->setText(Tr("BAUD_LABEL"));
    lblDataBits->setText(Tr("DATABITS_LABEL"));
    lblStopBits->setText(Tr("STOPBITS_LABEL"));
    lblParity->setText(Tr("PARITY_LABEL"));
    for (QLabel *l : {lblPort, lblBaud, lblDataBits, lblStopBits, lblParity})
        l->adjustSize();
    btnRefresh->setText(Tr("REFRESH"));
    chkAutoReconnect->setText(Tr("AUTO_RECONNECT"));
    FitToWidth(chkAutoReconnect, btnConnect->x() - chkAutoReconnect->x() - 2);
    btnOpenCurve->setText(Tr("OPEN_CURVE"));
    lblExtraFunc->setText(Tr("EXTRA_FUNC"));
    lblExtraFunc->adjustSize();
    pgcRight->setTabText(pgcRight->indexOf(tabCommands), Tr("TAB_COMMANDS"));
    pgcRight->setTabText(pgcRight->indexOf(tabLog), Tr("TAB_LOG"));
    pgcRight->update();
    btnAbout->setText(Tr("ABOUT"));
    btnLanguage->setText(I18n().Language() == lgEnglish ? Tr("LANG_CHINESE") : Tr("LANG_ENGLISH"));

    FReceiveArea->ApplyTexts();
    FSendArea->ApplyTexts();
    FCommandPanel->ApplyTexts();
    FLogPanel->ApplyTexts();

    UpdateConnectionUI(IsPortOpen());
    FReceiveArea->UpdateCounters();
    FSendArea->UpdateAutoSendLabel();
    FCommandPanel->UpdateBatchStatus();
    FLogPanel->UpdateLogLabel();
    FSendArea->UpdateSendOptions();
}

void TMainForm::btnLanguageClick()
{
    if (FApplyingLanguage)
        return;
    I18n().SetLanguage(I18n().Language() == lgEnglish ? lgChinese : lgEnglish);
}

void TMainForm::btnAboutClick()
{
    static const char *const kAboutEn =
        "Tarvi Serial Debug Tool v1.0.0\r\n\r\n"
        "A lightweight serial port debugging tool.\r\n\r\n"
        "Features:\r\n"
        "  \u00B7 ASCII / HEX send & receive\r\n"
        "  \u00B7 Command library & batch send\r\n"
        "  \u00B7 Real-time waveform display\r\n"
        "  \u00B7 Log recording & export";
    static const char *const kAboutZh =
        "Tarvi 串口调试工具 v1.0.0\r\n\r\n"
        "轻量级串口调试工具\r\n\r\n"
        "功能特性：\r\n"
        "  \u00B7 ASCII / HEX 数据收发\r\n"
        "  \u00B7 命令库管理与批量发送\r\n"
        "  \u00B7 实时波形曲线显示\r\n"
        "  \u00B7 日志记录与导出";
    const char *text = I18n().Language() == lgEnglish ? kAboutEn : kAboutZh;
    FDialogs->ShowMessage(this, QString::fromUtf8(text), Tr("ABOUT_TITLE"));
}

QString TMainForm::DescribeException(const std::exception &e)
{
    return TTarviApplication::TypeName(e);
}

void TMainForm::AppException(const std::exception &e)
{
    AppExceptionText(DescribeException(e), QString::fromUtf8(e.what()));
}

void TMainForm::AppExceptionText(const QString &typeName, const QString &message)
{
    // Titled with the application's title, which the program sets to "Tarvi".
    FDialogs->ShowError(this, typeName + QStringLiteral(": ") + message, QStringLiteral("Tarvi"));
}

// ---------------------------------------------------------------------------
// Layout

void TMainForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    FormResize();
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == pnlRight && event->type() == QEvent::Resize && pnlExtraFunc)
        splitterMoved();
    return QWidget::eventFilter(watched, event);
}

void TMainForm::FormResize()
{
    if (!pnlTop)
        return;
    // The language and about buttons stay at the bar's right end.
    btnAbout->move(pnlTop->width() - 36, 16);
    btnLanguage->move(pnlTop->width() - 108, 16);
    LayoutSendBar();
}

void TMainForm::LayoutBottomPanel()
{
    const int w = pnlBottom->width();
    const int h = pnlBottom->height();
    pnlSendOptions->setGeometry(0, h - 30, w, 30);
    pnlExtraFunc->setGeometry(w - pnlExtraFunc->width(), 0, pnlExtraFunc->width(), h - 30);
    if (auto *memo = FindNamed<QWidget>(pnlBottom, "memoSend")) {
        if (memo->parentWidget() == pnlBottom) {
            const int top = 26;
            memo->setGeometry(8, top, qMax(40, w - pnlExtraFunc->width() - 8), qMax(20, h - 30 - top - 2));
        }
    }
}

void TMainForm::LayoutSendBar()
{
    if (!pnlBottom)
        return;
    LayoutBottomPanel();
    auto *send = FindNamed<QWidget>(pnlSendOptions, "btnSend");
    if (!send)
        return;
    const int y = send->y();
    send->move(pnlBottom->width() - pnlExtraFunc->width() - send->width(), y);
    int left = send->x() + send->width() + 8;
    if (auto *rx = FindNamed<QWidget>(pnlSendOptions, "lblRxCount")) {
        rx->move(left, rx->y());
        left = rx->x() + kRxCountMaxWidth + 8;
        if (auto *tx = FindNamed<QWidget>(pnlSendOptions, "lblTxCount"))
            tx->move(left, tx->y());
    }
}

bool TMainForm::splitterCanResize(int &newSize)
{
    pnlExtraFunc->resize(newSize + splitter->handleWidth(), pnlExtraFunc->height());
    LayoutSendBar();
    return true;
}

void TMainForm::splitterMoved()
{
    // The bottom bar's right part stays as wide as the command panel and the
    // splitter above it.
    pnlExtraFunc->resize(pnlRight->width() + splitter->handleWidth(), pnlExtraFunc->height());
    LayoutSendBar();
}

void TMainForm::btnOpenCurveClick()
{
    if (!FCurveForm)
        FCurveForm = std::make_unique<TCurveForm>(this, FParser.get(), [this] { return StopSerialForImport(); },
                                                  *FDialogs);
    FCurveForm->show();
    FCurveForm->raise();
    FCurveForm->activateWindow();
}

// ---------------------------------------------------------------------------
// Connection control

QString TMainForm::CurrentPortName() const
{
    const int i = SelectedPortIndex();
    if (i >= 0)
        return QString::fromStdString(FPorts[static_cast<size_t>(i)].PortName);
    const QString typed = cmbPort->currentText().trimmed();
    if (typed.startsWith(QLatin1Char('/')) || TNetworkBinding::IsNetworkAddress(typed.toStdString()))
        return typed;
    return QStringLiteral("COM");
}

bool TMainForm::IsPortOpen() const
{
    return FSession && FSession->IsOpen();
}

bool TMainForm::HasCommThread() const
{
    return FSession && FSession->HasCommThread();
}

TSerialEngine *TMainForm::Engine()
{
    return FSession ? &FSession->Engine() : nullptr;
}

TMessageDispatcher *TMainForm::Dispatcher()
{
    return FSession ? &FSession->Dispatcher() : nullptr;
}

TMessageQueue *TMainForm::RecvQueue()
{
    return FSession ? &FSession->RecvQueue() : nullptr;
}

TFileStore *TMainForm::Store()
{
    return FSession ? &FSession->Store() : nullptr;
}

TLogManager *TMainForm::LogManager()
{
    return FSession ? &FSession->LogManager() : nullptr;
}

int TMainForm::SelectedPortIndex() const
{
    // The item the box shows: the current one, or another whose text was
    // typed in full; text typed by hand that names no item selects none.
    int i = cmbPort->currentIndex();
    if (i < 0 || cmbPort->currentText() != cmbPort->itemText(i))
        i = cmbPort->findText(cmbPort->currentText(), Qt::MatchExactly);
    if (i < 0 || static_cast<size_t>(i) >= FPorts.size())
        return -1;
    return i;
}

void TMainForm::SetExtraPorts(const std::vector<TSerialPortInfo> &ports)
{
    FExtraPorts = ports;
}

void TMainForm::SetPortEnumerator(std::function<std::vector<TSerialPortInfo>()> enumerate)
{
    PortEnumerator() = std::move(enumerate);
}

void TMainForm::SetCommThreadFactory(TCommThreadFactory factory)
{
    CommThreadFactory() = std::move(factory);
}

void TMainForm::btnRefreshClick()
{
    RefreshPortList();
}

void TMainForm::RefreshPortList()
{
    cmbPort->clear();
    FPorts = FExtraPorts;
    auto &enumerate = PortEnumerator();
    for (auto &p : enumerate ? enumerate() : THardwareDiscovery::EnumeratePorts()) {
        bool dup = false;
        for (const auto &x : FExtraPorts)
            dup = dup || x.PortName == p.PortName;
        if (!dup)
            FPorts.push_back(std::move(p));
    }
    // Network ports opened recently, after the local ones.
    for (const std::string &address : TRecentPorts::Read(I18n().SettingsFile())) {
        TSerialPortInfo net;
        net.PortName = address;
        FPorts.push_back(std::move(net));
    }
    for (const auto &p : FPorts)
        cmbPort->addItem(PortItemText(p));
    if (cmbPort->count() == 0) {
        cmbPort->addItem(Tr("NO_PORT_FOUND"));
        cmbPort->setCurrentIndex(-1);
    } else {
        cmbPort->setCurrentIndex(0);
        cmbPort->lineEdit()->setCursorPosition(0);
        cmbPortChange();
    }
}

void TMainForm::cmbPortChange()
{
    const int i = cmbPort->currentIndex();
    if (i < 0 || static_cast<size_t>(i) >= FPorts.size())
        return;
    const auto &p = FPorts[static_cast<size_t>(i)];
    QString hint;
    if (!p.Manufacturer.empty())
        hint += Tr("MANUFACTURER") + QString::fromStdString(p.Manufacturer) + QStringLiteral("\r\n");
    if (!p.HardwareId.empty())
        hint += Tr("HARDWARE_ID") + QString::fromStdString(p.HardwareId) + QStringLiteral("\r\n");
    if (!p.Driver.empty())
        hint += Tr("DRIVER") + QString::fromStdString(p.Driver);
    // Qt shows a tool tip exactly when its text is not empty.
    cmbPort->setToolTip(hint.trimmed());
}

void TMainForm::SelectPort(const QString &name)
{
    for (size_t i = 0; i < FPorts.size(); ++i) {
        if (QString::fromStdString(FPorts[i].PortName) == name) {
            cmbPort->setCurrentIndex(static_cast<int>(i));
            cmbPort->lineEdit()->setCursorPosition(0);
            return;
        }
    }
    cmbPort->setCurrentIndex(-1);
    cmbPort->setEditText(name);
}

TSerialConfig TMainForm::BuildSerialConfig() const
{
    TSerialConfig c;
    const int i = SelectedPortIndex();
    c.PortName = i >= 0 ? FPorts[static_cast<size_t>(i)].PortName : cmbPort->currentText().trimmed().toStdString();
    c.BaudRate = ParseIntOr(cmbBaud->currentText(), 115200);
    c.DataBits = ParseIntOr(cmbDataBits->currentText(), 8);
    c.StopBits = ParseIntOr(cmbStopBits->currentText(), 1) == 2 ? 2 : 0;
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    const int pi = cmbParity->currentIndex();
    c.Parity = (pi >= 0 && pi < 5 && cmbParity->currentText() == cmbParity->itemText(pi)) ? kParity[pi] : 'N';
    c.Encoding = FSession ? FSession->Encoding() : std::string("ASCII");
    return c;
}

void TMainForm::SwitchAutoSendOff()
{
    if (FSendArea)
        FSendArea->StopAutoSend();
}

void TMainForm::btnConnectClick()
{
    // A device that vanished leaves the engine closed while its receive
    // thread still runs until the monitor's next tick; the button says
    // Close then, and Close is what the user gets.
    if (FSession->IsOpen() || FSession->HasCommThread()) {
        FSession->Close();
        SwitchAutoSendOff();
        tmrConnectionMonitor->stop();
        return;
    }

    // A device path typed by hand (a virtual or symlinked device that
    // discovery cannot list) is opened as it is.
    const QString typed = cmbPort->currentText().trimmed();
    const bool typedPath = SelectedPortIndex() < 0 &&
                           (typed.startsWith(QLatin1Char('/')) || TNetworkBinding::IsNetworkAddress(typed.toStdString()));
    if (!typedPath && (SelectedPortIndex() < 0 || FPorts.empty())) {
        FDialogs->ShowMessage(this, Tr("MSG_SELECT_PORT"));
        return;
    }
    const TSerialConfig config = BuildSerialConfig();
    std::string error;
    if (!FSession->Open(config, error)) {
        FDialogs->ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_OPEN_FAIL", config.PortName, error)));
        return;
    }
    if (TNetworkBinding::IsNetworkAddress(config.PortName))
        TRecentPorts::Remember(I18n().SettingsFile(), config.PortName);
    tmrConnectionMonitor->start(kMonitorIntervalMs);
}

void TMainForm::WireSession()
{
    // The receive thread's end reaches this thread as a queued call; one
    // that arrives after the window is gone is dropped by Qt.
    FSession->SetPoster([this](std::function<void()> fn) {
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
    });
    // Read at every start, so a factory installed after the window was
    // created is used too.
    FSession->SetCommThreadFactory([](TSerialEngine *engine, TMessageDispatcher *dispatcher) {
        auto &factory = CommThreadFactory();
        return factory ? factory(engine, dispatcher) : std::make_unique<TCommThread>(engine, dispatcher);
    });

    TSessionEvents &ev = FSession->Events();
    ev.OnOpened = [this] { UpdateConnectionUI(true); };
    ev.OnClosed = [this] { UpdateConnectionUI(false); };
    ev.OnReceiveEnded = [this](const std::string &failure) { CommThreadTerminated(failure); };
    ev.OnLost = [this](bool reconnecting) {
        UpdateConnectionUI(false);
        ShowStatus(Tr("STATUS_CONNECTION_LOST"));
        shpStatus->SetBrushColor(kLampYellow);
        if (!reconnecting)
            tmrConnectionMonitor->stop();
    };
    ev.OnReconnecting = [this](int32_t attempt) {
        ShowStatus(QString::fromStdString(I18n().TranslateFmt("STATUS_RECONNECTING", attempt)));
    };
    ev.OnReconnected = [this](int32_t attempt) {
        ShowStatus(QString::fromStdString(I18n().TranslateFmt("STATUS_RECONNECTED", attempt)));
    };
    ev.OnReconnectFailed = [this] {
        tmrConnectionMonitor->stop();
        ShowStatus(Tr("STATUS_RECONNECT_FAILED"));
        shpStatus->SetBrushColor(kLampRed);
    };
    // A sent chunk shows at once, unless the view is paused.
    ev.OnSent = [this](int32_t) {
        if (!FReceiveArea)
            return;
        FReceiveArea->UpdateCounters();
        if (!FReceiveArea->Paused())
            FReceiveArea->RenderNewRecords();
    };
    ev.OnReceiveStopped = [this] {
        if (FReceiveArea)
            FReceiveArea->ResetPendingBytes();
    };
    // Told once per session; the status line keeps saying it from then on.
    ev.OnStoreFailed = [this](const std::string &error) {
        ShowStatus(lblStatus->text());
        FDialogs->ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_STORE_FAILED", error)));
    };
}

void TMainForm::ShowStatus(const QString &text)
{
    const QString stopped = Tr("STATUS_STORE_STOPPED") + QStringLiteral(" | ");
    QString shown = text;
    if (shown.startsWith(stopped))
        shown.remove(0, stopped.size());
    if (FSession && !FSession->StoreError().empty())
        shown.prepend(stopped);
    lblStatus->setText(shown);
    FitToWidth(lblStatus, btnLanguage->x() - lblStatus->x() - 2);
}

void TMainForm::UpdateConnectionUI(bool connected)
{
    if (connected) {
        btnConnect->setText(Tr("CONNECT_CLOSE"));
        shpStatus->SetBrushColor(kLampLime);
        ShowStatus(Tr("STATUS_CONNECTED"));
        if (FReceiveArea && FReceiveArea->tmrUIRefresh && !FReceiveArea->tmrUIRefresh->isActive())
            FReceiveArea->tmrUIRefresh->start();
    } else {
        btnConnect->setText(Tr("CONNECT_OPEN"));
        shpStatus->SetBrushColor(kLampRed);
        ShowStatus(Tr("STATUS_DISCONNECTED"));
    }
    for (QWidget *w : std::initializer_list<QWidget *>{cmbPort, cmbBaud, cmbDataBits, cmbStopBits, cmbParity, btnRefresh})
        w->setEnabled(!connected);
    if (!FCommandPanel)
        return;
    if (!connected)
        FCommandPanel->StopBatch();
    FCommandPanel->UpdateBatchStatus();
}

void TMainForm::StartCommThread()
{
    FSession->StartReceiving();
}

void TMainForm::StopCommThread()
{
    FSession->StopReceiving();
}

void TMainForm::CommThreadTerminated(const std::string &failure)
{
    SwitchAutoSendOff();
    tmrConnectionMonitor->stop();
    UpdateConnectionUI(false);

    if (!failure.empty())
        FDialogs->ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("STATUS_COMM_ERROR", failure)));
    else
        FDialogs->ShowMessage(this, Tr("STATUS_CONNECTION_LOST"));
}

void TMainForm::tmrConnectionMonitorTimer()
{
    FSession->MonitorTick(chkAutoReconnect->isChecked(), BuildSerialConfig());
}

bool TMainForm::StopSerialForImport()
{
    if (!FSession || !FSession->IsOpen())
        return true;
    if (!FDialogs->Confirm(this, Tr("CURVE_MSG_IMPORT_STOP_SERIAL"), Tr("CURVE_IMPORT_FILE")))
        return false;
    // The connection stays kept: the monitor takes it up again.
    FSession->Suspend();
    SwitchAutoSendOff();
    UpdateConnectionUI(false);
    return true;
}
