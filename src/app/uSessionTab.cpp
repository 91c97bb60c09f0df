#include "uSessionTab.h"

#include <QIcon>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSplitter>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "uAppPaths.h"
#include "uCommThread.h"
#include "uCommandManager.h"
#include "uCommandPanel.h"
#include "uCurveForm.h"
#include "uFileStore.h"
#include "uFlowLayout.h"
#include "uHardwareDiscovery.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uLogPanel.h"
#include "uScriptPanel.h"
#include "uBatchWaiter.h"
#include "uFramer.h"
#include "uResponder.h"
#include "uResponsePanel.h"
#include "uResponseRules.h"
#include "uMessageQueue.h"
#include "uNetworkBinding.h"
#include "uProtocolParser.h"
#include "uReceiveArea.h"
#include "uRecentPorts.h"
#include "uSendArea.h"
#include "uFramer.h"
#include "uSessionSettings.h"
#include "uSerialEngine.h"
#include "uFileSendPanel.h"
#include "uLineControlBar.h"
#include "uPortAccess.h"
#include "uStatusLamp.h"
#include "uTerminalSession.h"
#include "uTarviApplication.h"
#include "uVersion.h"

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

// A port named by hand (one discovery cannot list, a virtual one say): a
// path or a network address; on Windows also COMn or a device-namespace
// name.
bool IsTypedPortName(const QString &typed)
{
    if (typed.startsWith(QLatin1Char('/')) || TNetworkBinding::IsNetworkAddress(typed.toStdString()))
        return true;
#ifdef _WIN32
    static const QString devicePrefix = QStringLiteral("\\\\.\\");
    if (typed.startsWith(devicePrefix))
        return true;
    static const QRegularExpression com(QStringLiteral("^COM[0-9]+$"), QRegularExpression::CaseInsensitiveOption);
    return com.match(typed).hasMatch();
#else
    return false;
#endif
}

constexpr int kRxCountMaxWidth = 130;
constexpr int kStatusMaxWidth = 170;
// The bottom panel: the send box's part and the options bar's single row.
constexpr int kSendBoxHeight = 110;
constexpr int kSendOptionsHeight = 30;
// Smallest window in which every control of the bars stays usable.
constexpr int kMinWindowWidth = 760;
constexpr int kMinWindowHeight = 520;
constexpr int kReceiveMinWidth = 440;

std::function<std::vector<TSerialPortInfo>()> &PortEnumerator()
{
    static std::function<std::vector<TSerialPortInfo>()> enumerate;
    return enumerate;
}

TSessionTab::TCommThreadFactory &CommThreadFactory()
{
    static TSessionTab::TCommThreadFactory factory;
    return factory;
}

TSessionTab::TEngineFactory &EngineFactory()
{
    static TSessionTab::TEngineFactory factory;
    return factory;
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

} // namespace

// ---------------------------------------------------------------------------
// Creation and destruction

TSessionTab::TSessionTab(TDialogs &dialogs, TCommandManager &library, TResponseRules &rules, QWidget *parent)
    : TTabPage(parent), FDialogs(dialogs), FCmdManager(library), FResponseRules(rules)
{
    setObjectName(QStringLiteral("SessionTab"));
    BuildFrame();
    FormCreate();
}

TSessionTab::~TSessionTab()
{
    FormDestroy();
}

void TSessionTab::BuildFrame()
{
    // The design's font: small enough for the fixed connection bar.
    QFont f = font();
    f.setPointSize(9);
    setFont(f);
    resize(1100, 720);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    pnlTop = new QWidget(this);
    pnlTop->setObjectName(QStringLiteral("pnlTop"));
    root->addWidget(pnlTop);
    BuildConnectionBar();
    // Smallest page in which every control of the bars stays usable; the
    // window adds its row of tabs to it.
    setMinimumSize(kMinWindowWidth, kMinWindowHeight);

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
    // Wide enough for the receive toolbar's widest group and for the send
    // options beneath it to fit in a few rows.
    pnlReceive->setMinimumWidth(kReceiveMinWidth);
    // Wide enough for the byte counters beneath it.
    pnlRight->setMinimumWidth(2 * kRxCountMaxWidth + 24);

    auto *rightLayout = new QVBoxLayout(pnlRight);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    pgcRight = new QTabWidget(pnlRight);
    pgcRight->setObjectName(QStringLiteral("pgcRight"));
    rightLayout->addWidget(pgcRight);
    tabCommands = new QWidget;
    tabCommands->setObjectName(QStringLiteral("tabCommands"));
    tabLog = new QWidget;
    tabLog->setObjectName(QStringLiteral("tabLog"));
    tabScript = new QWidget;
    tabScript->setObjectName(QStringLiteral("tabScript"));
    pgcRight->addTab(tabCommands, QString());
    pgcRight->addTab(tabLog, QString());
    tabResponses = new QWidget;
    tabResponses->setObjectName(QStringLiteral("tabResponses"));
    pgcRight->addTab(tabResponses, QString());
    pgcRight->addTab(tabScript, QString());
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
    pnlBottom->setFixedHeight(kSendBoxHeight + kSendOptionsHeight);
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
    connect(btnOpenCurve, &QPushButton::clicked, this, &TSessionTab::btnOpenCurveClick);

    tmrConnectionMonitor = new QTimer(this);
    tmrConnectionMonitor->setObjectName(QStringLiteral("tmrConnectionMonitor"));
    connect(tmrConnectionMonitor, &QTimer::timeout, this, &TSessionTab::tmrConnectionMonitorTimer);
}

void TSessionTab::BuildConnectionBar()
{
    // The settings wrap onto further rows when the page is narrow.
    auto *top = new QHBoxLayout(pnlTop);
    top->setContentsMargins(6, 15, 6, 15);
    top->setSpacing(8);
    pnlConnection = new QWidget(pnlTop);
    pnlConnection->setObjectName(QStringLiteral("pnlConnection"));
    // Groups 6 pixels apart: at the design width the whole English bar,
    // with room for its longest status, stays one row.
    FConnectionFlow = new TFlowLayout(pnlConnection, 6, 6);
    top->addWidget(pnlConnection, 1, Qt::AlignTop);

    // A group keeps a label with its box on one row.
    auto group = [this](const char *name) {
        auto *g = new QWidget(pnlConnection);
        g->setObjectName(QString::fromLatin1(name));
        auto *l = new QHBoxLayout(g);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(4);
        FConnectionFlow->addWidget(g);
        return g;
    };
    auto label = [](QLabel *&lbl, const char *name, QWidget *g) {
        lbl = new QLabel(g);
        lbl->setObjectName(QString::fromLatin1(name));
        g->layout()->addWidget(lbl);
    };
    // The port and the baud rate take any text; the other settings are
    // lists, so a typed letter never becomes a setting of its own.
    auto combo = [](QComboBox *&cmb, const char *name, QWidget *g, int width, const QStringList &items,
                    int selected, bool editable = false) {
        cmb = new QComboBox(g);
        cmb->setObjectName(QString::fromLatin1(name));
        cmb->setEditable(editable);
        cmb->setInsertPolicy(QComboBox::NoInsert);
        cmb->setFixedSize(width, 25);
        cmb->addItems(items);
        cmb->setCurrentIndex(selected);
        g->layout()->addWidget(cmb);
    };

    QWidget *g = group("pnlPortGroup");
    label(lblPort, "lblPort", g);
    // Long names are shortened in the box (the whole name is in the list);
    // the width leaves room for one and a half stop bits and the retry count.
    combo(cmbPort, "cmbPort", g, 176, {}, -1, true);
    btnRefresh = new QPushButton(g);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    btnRefresh->setFixedHeight(26);
    g->layout()->addWidget(btnRefresh);
    connect(btnRefresh, &QPushButton::clicked, this, &TSessionTab::btnRefreshClick);

    g = group("pnlBaudGroup");
    label(lblBaud, "lblBaud", g);
    combo(cmbBaud, "cmbBaud", g, 78, {"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"}, 4,
          true);
    g = group("pnlDataBitsGroup");
    label(lblDataBits, "lblDataBits", g);
    combo(cmbDataBits, "cmbDataBits", g, 40, {"5", "6", "7", "8"}, 3);
    g = group("pnlStopBitsGroup");
    label(lblStopBits, "lblStopBits", g);
    combo(cmbStopBits, "cmbStopBits", g, 48, {"1", "1.5", "2"}, 0);
    g = group("pnlParityGroup");
    label(lblParity, "lblParity", g);
    combo(cmbParity, "cmbParity", g, 64, {"None", "Odd", "Even", "Mark", "Space"}, 0);
    // Flow control goes with the control lines it governs, in their row
    // under the bar (PlaceLineControls), which keeps the bar one row wide.
    g = new QWidget(this);
    g->setObjectName(QStringLiteral("pnlFlowGroup"));
    auto *flowLayout = new QHBoxLayout(g);
    flowLayout->setContentsMargins(8, 0, 0, 0);
    flowLayout->setSpacing(4);
    label(lblFlow, "lblFlow", g);
    combo(cmbFlow, "cmbFlow", g, 84, {"None", "RTS/CTS", "XON/XOFF"}, 0);
    // A choice made while the port is open applies at once; a baud rate
    // typed in applies when the box is left or Enter is pressed.
    for (QComboBox *box : {cmbDataBits, cmbStopBits, cmbParity, cmbFlow, cmbBaud})
        connect(box, &QComboBox::activated, this, [this] { LineSettingsChange(); });
    connect(cmbBaud->lineEdit(), &QLineEdit::editingFinished, this, [this] { LineSettingsChange(); });

    chkAutoReconnect = new QCheckBox(pnlConnection);
    chkAutoReconnect->setObjectName(QStringLiteral("chkAutoReconnect"));
    FConnectionFlow->addWidget(chkAutoReconnect);

    g = group("pnlConnectGroup");
    btnConnect = new QPushButton(g);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    btnConnect->setFixedHeight(30);
    g->layout()->addWidget(btnConnect);
    connect(btnConnect, &QPushButton::clicked, this, &TSessionTab::btnConnectClick);
    shpStatus = new TStatusLamp(g);
    shpStatus->setObjectName(QStringLiteral("shpStatus"));
    shpStatus->setFixedSize(20, 20);
    shpStatus->SetBrushColor(kLampRed);
    g->layout()->addWidget(shpStatus);
    label(lblStatus, "lblStatus", g);

    // The control lines' boxes, lamps and break button go here; the spot
    // takes no room while it holds nothing visible.
    pnlControlLines = new QWidget(pnlConnection);
    pnlControlLines->setObjectName(QStringLiteral("pnlControlLines"));
    auto *lines = new QHBoxLayout(pnlControlLines);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    pnlControlLines->hide();
    FConnectionFlow->addWidget(pnlControlLines);

}

TLineControlBar *TSessionTab::BuildLineControls()
{
    pnlLines = new TLineControlBar(*FSession, I18n().SettingsFile(), this);
    return pnlLines;
}

void TSessionTab::PlaceLineControls(QWidget *row)
{
    // A row of its own directly under the connection bar: flow control,
    // then the control lines.
    auto *lineRow = new QWidget(this);
    lineRow->setObjectName(QStringLiteral("pnlLineRow"));
    auto *l = new QHBoxLayout(lineRow);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    QWidget *flow = cmbFlow->parentWidget();
    flow->setParent(lineRow);
    l->addWidget(flow);
    row->setParent(lineRow);
    l->addWidget(row, 1);
    if (auto *root = qobject_cast<QVBoxLayout *>(layout()))
        root->insertWidget(root->indexOf(pnlTop) + 1, lineRow);
}

void TSessionTab::FormCreate()
{
    // Qt paints a window's widgets together already (the composited style
    // of the design is the toolkit's default here).
    FCurveForm.reset();

    FSession = std::make_unique<TTerminalSession>(TAppPaths::StoreDirs(),
                                                  EngineFactory() ? EngineFactory()() : nullptr);

    FParser = std::make_unique<TProtocolParser>();
    // Shut until the curve window runs a parser thread: received chunks are
    // not held or counted as lost for a window nobody opened.
    FParser->InputQueue().Shutdown();
    FSession->AddConsumer(&FParser->InputQueue());
    WireSession();
    PlaceLineControls(BuildLineControls());
    // Replies and batch replies reach this thread as every session event does.
    auto poster = [this](std::function<void()> fn) { QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection); };
    FResponder = std::make_unique<TResponder>(*FSession, poster);
    FBatchWaiter = std::make_unique<TBatchWaiter>(*FSession, poster);

    // The areas are built once the services they use exist.
    FReceiveArea = std::make_unique<TReceiveArea>(*FSession, FDialogs, this);
    // The pause button's caption is refreshed whenever auto send changes.
    FSendArea = std::make_unique<TSendArea>(*FSession, FDialogs, this, [this] {
        if (FReceiveArea)
            FReceiveArea->UpdatePauseButton();
    });
    TCommandPanelLinks links;
    links.CommandFromSendArea = [this] { return FSendArea->CurrentCommand(); };
    links.LoadIntoSendArea = [this](const TSerialCommand &cmd) { FSendArea->LoadCommand(cmd); };
    links.Waiter = FBatchWaiter.get();
    // A batch step's reply is a frame as the receive view cuts them.
    links.Framing = [this] { return FReceiveArea->Framing().ToString(); };
    links.CharTimeUs = [this] { return CharTimeUs(); };
    FCommandPanel = std::make_unique<TCommandPanel>(*FSession, FDialogs, this, &FCmdManager, std::move(links));
    FLogPanel = std::make_unique<TLogPanel>(FSession->LogManager(), FDialogs, this, [this] { return CurrentPortName(); });
    TResponsePanelLinks rspLinks;
    rspLinks.CharTimeUs = [this] { return CharTimeUs(); };
    FResponsePanel = std::make_unique<TResponsePanel>(FResponseRules, *FResponder, &FCmdManager, FDialogs, this,
                                                      std::move(rspLinks));
    FReceiveArea->Build(pnlReceive, pnlSendOptions);
    FSendArea->Build(pnlBottom, pnlSendOptions);
    TFileSendLinks fileLinks;
    fileLinks.ShowStatus = [this](const QString &text) { ShowStatus(text); };
    FFileSendPanel = std::make_unique<TFileSendPanel>(*FSession, FDialogs, this, I18n().SettingsFile(),
                                                      std::move(fileLinks));
    FFileSendPanel->Build(pnlBottom);
    FScriptPanel = std::make_unique<TScriptPanel>(*FSession, FDialogs, this);
    FCommandPanel->Build(tabCommands);
    FLogPanel->Build(tabLog);
    FScriptPanel->Build(tabScript);
    FResponsePanel->Build(tabResponses);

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

    RefreshPortList();
    connect(cmbPort, &QComboBox::currentTextChanged, this, [this] { SetLamp(shpStatus->BrushColor()); });

    // The window tells its pages when the language changes.
    ApplyLanguage();
}

void TSessionTab::FormDestroy()
{
    if (FDestroyed)
        return;
    // The curve window is a window of its own, and an opening under way
    // ends with the page, not after it.
    WindowClosing();
    FDestroyed = true;

    for (QTimer *t : {FReceiveArea->tmrUIRefresh, FSendArea->tmrAutoSend, FCommandPanel->tmrBatchSend})
        if (t)
            t->stop();
    tmrConnectionMonitor->stop();

    // A running script ends first: its calls on the session come to an end.
    FScriptPanel->Shutdown();
    FParser->InputQueue().Shutdown();
    FResponder->Stop();
    FBatchWaiter->End();
    FSession->Shutdown();

    if (FCurveForm) {
        FCurveForm->close();
        FCurveForm.reset();
    }

    FSession->LogManager().Stop();

    // The areas go while the services they may still reach exist.
    FScriptPanel.reset();
    FResponsePanel.reset();
    FLogPanel.reset();
    FCommandPanel.reset();
    FFileSendPanel.reset();
    FSendArea.reset();
    delete pnlLines;
    pnlLines = nullptr;
    FReceiveArea.reset();

    FParser.reset();
    FResponder.reset();
    FBatchWaiter.reset();
    // Closes the session store and deletes its file.
    FSession.reset();
}

// ---------------------------------------------------------------------------
// The page

QString TSessionTab::TabTitle() const
{
    const QString port = QString::fromStdString(BuildSerialConfig().PortName);
    if (port.isEmpty() || (FPorts.empty() && port == Tr("NO_PORT_FOUND")))
        return Tr("TAB_NO_PORT");
    return port;
}

QColor TSessionTab::TabColour() const
{
    return shpStatus->BrushColor();
}

void TSessionTab::SetLamp(const QColor &colour)
{
    shpStatus->SetBrushColor(colour);
    const QString shown = TabTitle() + QLatin1Char('|') + colour.name();
    if (shown == FShownTitle)
        return;
    FShownTitle = shown;
    emit TitleChanged();
}

bool TSessionTab::MayClose()
{
    // Closing stops what runs; a port that is only open loses nothing.
    QString what;
    if (FFileSendPanel && FFileSendPanel->Sending())
        what = Tr("TAB_BUSY_FILE");
    else if (FCommandPanel && FCommandPanel->BatchRunning())
        what = Tr("TAB_BUSY_BATCH");
    else if (FScriptPanel && FScriptPanel->Running())
        what = Tr("TAB_BUSY_SCRIPT");
    if (what.isEmpty())
        return true;
    return FDialogs.Confirm(this, QString::fromStdString(I18n().TranslateFmt("MSG_TAB_CLOSE_BUSY",
                                                                             TabTitle().toStdString(),
                                                                             what.toStdString())),
                            Tr("TAB_CLOSE_TITLE"));
}

void TSessionTab::ClosePage()
{
    FormDestroy();
}

nlohmann::json TSessionTab::SaveState() const
{
    TSessionSettings s;
    const int i = SelectedPortIndex();
    s.Port = i >= 0 ? FPorts[static_cast<size_t>(i)].PortName : cmbPort->currentText().trimmed().toStdString();
    if (FPorts.empty() && cmbPort->currentText() == Tr("NO_PORT_FOUND"))
        s.Port.reset();
    s.Baud = cmbBaud->currentText().trimmed().toStdString();
    bool ok = false;
    if (const int v = cmbDataBits->currentText().toInt(&ok); ok)
        s.DataBits = v;
    if (const int v = cmbStopBits->currentText().toInt(&ok); ok)
        s.StopBits = v;
    s.StopBitsText = cmbStopBits->currentText().toStdString();
    s.Parity = cmbParity->currentText().toStdString();
    s.FlowControl = cmbFlow->currentText().toStdString();
    s.Reconnect = chkAutoReconnect->isChecked();
    s.RightPanelWidth = pnlRight->width();
    if (FReceiveArea)
        FReceiveArea->SaveSettings(s);
    if (FSendArea)
        FSendArea->SaveSettings(s);
    if (FCommandPanel)
        FCommandPanel->SaveSettings(s);
    if (FLogPanel)
        FLogPanel->SaveSettings(s);
    nlohmann::json state = s.ToJson();
    state["kind"] = KindName;
    return state;
}

void TSessionTab::RestoreState(const nlohmann::json &state)
{
    if (FDestroyed)
        return;
    const TSessionSettings s = TSessionSettings::FromJson(state);
    auto setText = [](QComboBox *box, const std::optional<std::string> &v) {
        if (!v)
            return;
        const QString text = QString::fromStdString(*v);
        const int i = box->findText(text, Qt::MatchExactly);
        if (i >= 0)
            box->setCurrentIndex(i);
        else if (box->isEditable())
            box->setEditText(text);
    };
    auto number = [](const std::optional<int32_t> &v) {
        return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
    };
    // A port that is gone shows as the typed text.
    if (s.Port && !s.Port->empty())
        SelectPort(QString::fromStdString(*s.Port));
    setText(cmbBaud, s.Baud);
    setText(cmbDataBits, number(s.DataBits));
    setText(cmbParity, s.Parity);
    setText(cmbStopBits, s.StopBitsText ? s.StopBitsText : number(s.StopBits));
    setText(cmbFlow, s.FlowControl);
    if (s.Reconnect)
        chkAutoReconnect->setChecked(*s.Reconnect);
    FReceiveArea->RestoreSettings(s);
    FSendArea->RestoreSettings(s);
    FCommandPanel->RestoreSettings(s);
    FLogPanel->RestoreSettings(s);
    if (s.RightPanelWidth && *s.RightPanelWidth > 0) {
        // The page takes the window's width once shown; until then the
        // window's is what it gets.
        const int pageWidth = std::max(width(), window() ? window()->width() : 0);
        const int total = pageWidth - splitter->handleWidth();
        const int right = qBound(pnlRight->minimumWidth(), int(*s.RightPanelWidth), qMax(pnlRight->minimumWidth(), total - pnlReceive->minimumWidth()));
        splitter->setSizes({total - right, right});
    }
    SetLamp(shpStatus->BrushColor());
}

void TSessionTab::WindowClosing()
{
    if (FCurveForm)
        FCurveForm->close();
    if (FSession && FSession->Opening()) {
        FUserOpen = false;
        FSession->CancelOpen();
        UpdateConnectionUI(false);
    }
}

void TSessionTab::PageShown()
{
    if (FDestroyed)
        return;
    // Another instance may have saved the library meanwhile.
    FCmdManager.ReloadIfChanged();
    FCommandPanel->RefreshCommandList();
    FCommandPanel->UpdateBatchStatus();
    FResponseRules.ReloadIfChanged();
    FResponsePanel->RefreshRuleList();
    FResponsePanel->UpdateStatus();
}

// ---------------------------------------------------------------------------
// Language, about, errors

void TSessionTab::ApplyLanguage()
{
    FApplyingLanguage = true;
    struct TClear {
        bool &Flag;
        ~TClear() { Flag = false; }
    } clear{FApplyingLanguage};

    lblPort->setText(Tr("PORT_LABEL"));
    lblBaud->setText(Tr("BAUD_LABEL"));
    lblDataBits->setText(Tr("DATABITS_LABEL"));
    lblStopBits->setText(Tr("STOPBITS_LABEL"));
    lblParity->setText(Tr("PARITY_LABEL"));
    lblFlow->setText(Tr("FLOW_LABEL"));
    for (QLabel *l : {lblPort, lblBaud, lblDataBits, lblStopBits, lblParity, lblFlow})
        l->adjustSize();
    btnRefresh->setText(Tr("REFRESH"));
    chkAutoReconnect->setText(Tr("AUTO_RECONNECT"));
    FitConnectionBar();
    btnOpenCurve->setText(Tr("OPEN_CURVE"));
    lblExtraFunc->setText(Tr("EXTRA_FUNC"));
    lblExtraFunc->adjustSize();
    pgcRight->setTabText(pgcRight->indexOf(tabCommands), Tr("TAB_COMMANDS"));
    pgcRight->setTabText(pgcRight->indexOf(tabLog), Tr("TAB_LOG"));
    pgcRight->setTabText(pgcRight->indexOf(tabScript), Tr("TAB_SCRIPT"));
    pgcRight->setTabText(pgcRight->indexOf(tabResponses), Tr("TAB_RESPONSES"));
    pgcRight->update();

    if (pnlLines)
        pnlLines->ApplyTexts();
    if (FFileSendPanel)
        FFileSendPanel->ApplyTexts();
    FReceiveArea->ApplyTexts();
    FSendArea->ApplyTexts();
    FCommandPanel->ApplyTexts();
    FLogPanel->ApplyTexts();
    FScriptPanel->ApplyTexts();
    FResponsePanel->ApplyTexts();

    UpdateConnectionUI(IsPortOpen());
    FReceiveArea->UpdateCounters();
    FSendArea->UpdateAutoSendLabel();
    FCommandPanel->UpdateBatchStatus();
    FLogPanel->UpdateLogLabel();
    FSendArea->UpdateSendOptions();
}

void TSessionTab::FitConnectionBar()
{
    // Buttons as wide as their captions need (not the style's generous
    // minimum), and a status label as wide as its longest text, so that the
    // bar does not move when the status changes.
    auto fit = [](QPushButton *b, std::initializer_list<const char *> keys, int least) {
        int w = 0;
        for (const char *k : keys)
            w = std::max(w, b->fontMetrics().horizontalAdvance(Tr(k)));
        b->setFixedWidth(std::max(least, w + 16));
    };
    fit(btnRefresh, {"REFRESH"}, 60);
    fit(btnConnect, {"CONNECT_OPEN", "CONNECT_CLOSE", "CONNECT_CANCEL"}, 72);
    int w = 0;
    for (const char *k : {"STATUS_DISCONNECTED", "STATUS_CONNECTED", "STATUS_CONNECTION_LOST", "STATUS_RECONNECTING",
                          "STATUS_RECONNECTED", "STATUS_RECONNECTING_LONG"})
        w = std::max(w, lblStatus->fontMetrics().horizontalAdvance(Tr(k)));
    FStatusWidth = std::min(kStatusMaxWidth, w + 2);
    lblStatus->setFixedWidth(FStatusWidth);
}

void TSessionTab::FitStatusLabel(int flowWidth)
{
    if (!lblStatus)
        return;
    const QFontMetrics fm = lblStatus->fontMetrics();
    int textW = 0;
    for (const QString &line : lblStatus->text().split(QLatin1Char('\n')))
        textW = std::max(textW, fm.horizontalAdvance(line));
    // The row the status shares with the open button and the lamp.
    const int spacing = lblStatus->parentWidget()->layout()->spacing();
    const int room = std::max(FStatusWidth, flowWidth - btnConnect->width() - shpStatus->width() - 2 * spacing);
    const bool wrap = textW + 2 > room;
    const int w = wrap ? room : std::max(FStatusWidth, textW + 2);
    lblStatus->setWordWrap(wrap);
    const QMargins m = lblStatus->contentsMargins();
    const int oneLine = fm.height() + m.top() + m.bottom() + 2 * lblStatus->margin();
    const int h = wrap ? std::max(oneLine, lblStatus->heightForWidth(w)) : oneLine;
    if (lblStatus->minimumSize() == QSize(w, h) && lblStatus->maximumSize() == QSize(w, h))
        return;
    lblStatus->setFixedSize(w, h);
}

QString TSessionTab::DescribeException(const std::exception &e)
{
    return TTarviApplication::TypeName(e);
}

void TSessionTab::AppException(const std::exception &e)
{
    AppExceptionText(DescribeException(e), QString::fromUtf8(e.what()));
}

void TSessionTab::AppExceptionText(const QString &typeName, const QString &message)
{
    // Titled with the application's title, which the program sets to "Tarvi".
    FDialogs.ShowError(this, typeName + QStringLiteral(": ") + message, QStringLiteral("Tarvi"));
}

// ---------------------------------------------------------------------------
// Layout

void TSessionTab::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    FormResize();
}

bool TSessionTab::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == pnlRight && event->type() == QEvent::Resize && pnlExtraFunc)
        splitterMoved();
    return QWidget::eventFilter(watched, event);
}

void TSessionTab::FormResize()
{
    if (!pnlTop)
        return;
    // The connection bar is as high as its rows at this width.
    const QMargins m = pnlTop->layout()->contentsMargins();
    const int flowWidth = width() - m.left() - m.right();
    FitStatusLabel(flowWidth);
    // The bar's layout keeps its groups' sizes from before their texts
    // changed until its next pass: measure them as they are now.
    for (int i = 0; i < FConnectionFlow->count(); ++i)
        if (QWidget *w = FConnectionFlow->itemAt(i)->widget())
            w->updateGeometry();
    pnlTop->setFixedHeight(FConnectionFlow->heightForWidth(flowWidth) + m.top() + m.bottom());
    LayoutSendBar();
}

void TSessionTab::LayoutBottomPanel()
{
    const int w = pnlBottom->width();
    // The send options take as many rows as they need left of the send
    // button; the text box above keeps its height.
    auto *send = FindNamed<QWidget>(pnlSendOptions, "btnSend");
    auto *flow = FindNamed<QWidget>(pnlSendOptions, "pnlSendFlow");
    int optionsHeight = kSendOptionsHeight;
    if (send && flow) {
        const int flowWidth = qMax(60, w - pnlExtraFunc->width() - send->width() - 16);
        const int flowHeight = flow->heightForWidth(flowWidth);
        flow->setGeometry(8, 3, flowWidth, flowHeight);
        optionsHeight = qMax(kSendOptionsHeight, flowHeight + 6);
    }
    const int h = kSendBoxHeight + optionsHeight;
    if (pnlBottom->height() != h)
        pnlBottom->setFixedHeight(h);
    pnlSendOptions->setGeometry(0, h - optionsHeight, w, optionsHeight);
    pnlExtraFunc->setGeometry(w - pnlExtraFunc->width(), 0, pnlExtraFunc->width(), h - optionsHeight);
    if (auto *memo = FindNamed<QWidget>(pnlBottom, "memoSend")) {
        if (memo->parentWidget() == pnlBottom) {
            const int top = 26;
            memo->setGeometry(8, top, qMax(40, w - pnlExtraFunc->width() - 8), qMax(20, h - optionsHeight - top - 2));
        }
    }
    // The file-send row shares the top line with lblSend.
    if (auto *row = FindNamed<QWidget>(pnlBottom, "pnlSendFile"))
        row->setGeometry(90, 1, qMax(40, w - pnlExtraFunc->width() - 90), 24);
}

void TSessionTab::LayoutSendBar()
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

bool TSessionTab::splitterCanResize(int &newSize)
{
    pnlExtraFunc->resize(newSize + splitter->handleWidth(), pnlExtraFunc->height());
    LayoutSendBar();
    return true;
}

void TSessionTab::splitterMoved()
{
    // The bottom bar's right part stays as wide as the command panel and the
    // splitter above it.
    pnlExtraFunc->resize(pnlRight->width() + splitter->handleWidth(), pnlExtraFunc->height());
    LayoutSendBar();
}

void TSessionTab::btnOpenCurveClick()
{
    if (!FCurveForm)
        FCurveForm = std::make_unique<TCurveForm>(this, FParser.get(), [this] { return StopSerialForImport(); },
                                                  FDialogs, [this] { ResumeAfterImport(); });
    FCurveForm->show();
    FCurveForm->raise();
    FCurveForm->activateWindow();
}

// ---------------------------------------------------------------------------
// Connection control

QString TSessionTab::CurrentPortName() const
{
    const int i = SelectedPortIndex();
    if (i >= 0)
        return QString::fromStdString(FPorts[static_cast<size_t>(i)].PortName);
    const QString typed = cmbPort->currentText().trimmed();
    if (IsTypedPortName(typed))
        return typed;
    return QStringLiteral("COM");
}

bool TSessionTab::IsPortOpen() const
{
    return FSession && FSession->IsOpen();
}

bool TSessionTab::HasCommThread() const
{
    return FSession && FSession->HasCommThread();
}

TSerialEngine *TSessionTab::Engine()
{
    return FSession ? &FSession->Engine() : nullptr;
}

TMessageDispatcher *TSessionTab::Dispatcher()
{
    return FSession ? &FSession->Dispatcher() : nullptr;
}

TMessageQueue *TSessionTab::RecvQueue()
{
    return FSession ? &FSession->RecvQueue() : nullptr;
}

TFileStore *TSessionTab::Store()
{
    return FSession ? &FSession->Store() : nullptr;
}

TLogManager *TSessionTab::LogManager()
{
    return FSession ? &FSession->LogManager() : nullptr;
}

int TSessionTab::SelectedPortIndex() const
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

void TSessionTab::SetExtraPorts(const std::vector<TSerialPortInfo> &ports, bool select)
{
    FExtraPorts = ports;
    FSelectExtraPort = select && !ports.empty();
}

void TSessionTab::SetPortEnumerator(std::function<std::vector<TSerialPortInfo>()> enumerate)
{
    PortEnumerator() = std::move(enumerate);
}

void TSessionTab::SetCommThreadFactory(TCommThreadFactory factory)
{
    CommThreadFactory() = std::move(factory);
}

void TSessionTab::SetEngineFactory(TEngineFactory factory)
{
    EngineFactory() = std::move(factory);
}

void TSessionTab::btnRefreshClick()
{
    RefreshPortList();
}

void TSessionTab::RefreshPortList()
{
    // The port in the box stays there, chosen from the list or typed (a
    // network address, a path discovery cannot list): Refresh then Open
    // opens what the box showed. Ports the program has just added (the demo
    // device) are what the user wants next.
    QString keep;
    if (FSelectExtraPort && !FExtraPorts.empty()) {
        keep = QString::fromStdString(FExtraPorts.front().PortName);
    } else if (cmbPort->count() > 0) {
        const int i = SelectedPortIndex();
        keep = i >= 0 ? QString::fromStdString(FPorts[static_cast<size_t>(i)].PortName) : cmbPort->currentText().trimmed();
        if (FPorts.empty() && keep == Tr("NO_PORT_FOUND"))
            keep.clear();
    }
    FSelectExtraPort = false;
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
        if (!keep.isEmpty())
            cmbPort->setEditText(keep);
        cmbPort->setToolTip(QString());
    } else if (!keep.isEmpty()) {
        SelectPort(keep);
        // A typed port has no details to show.
        if (SelectedPortIndex() >= 0)
            cmbPortChange();
        else
            cmbPort->setToolTip(QString());
    } else {
        cmbPort->setCurrentIndex(0);
        cmbPort->lineEdit()->setCursorPosition(0);
        cmbPortChange();
    }
}

void TSessionTab::ListNetworkPort(const std::string &address)
{
    for (const auto &p : FPorts)
        if (p.PortName == address)
            return;
    // The list may hold only the placeholder of an empty list.
    if (FPorts.empty())
        cmbPort->clear();
    TSerialPortInfo net;
    net.PortName = address;
    FPorts.push_back(net);
    cmbPort->addItem(PortItemText(net));
    cmbPort->setCurrentIndex(static_cast<int>(FPorts.size()) - 1);
    cmbPort->lineEdit()->setCursorPosition(0);
}

void TSessionTab::cmbPortChange()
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
        hint += Tr("DRIVER") + QString::fromStdString(p.Driver) + QStringLiteral("\r\n");
    if (!p.StableName.empty())
        hint += Tr("STABLE_NAME") + QString::fromStdString(p.StableName);
    // Qt shows a tool tip exactly when its text is not empty.
    cmbPort->setToolTip(hint.trimmed());
}

void TSessionTab::SelectPort(const QString &name)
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

double TSessionTab::CharTimeUs() const
{
    const TSerialConfig c = BuildSerialConfig();
    return TFramer::CharTimeUs(c.BaudRate, c.DataBits, c.Parity, c.StopBits);
}

TSerialConfig TSessionTab::BuildSerialConfig() const
{
    TSerialConfig c;
    const int i = SelectedPortIndex();
    c.PortName = i >= 0 ? FPorts[static_cast<size_t>(i)].PortName : cmbPort->currentText().trimmed().toStdString();
    c.BaudRate = ParseIntOr(cmbBaud->currentText(), 115200);
    c.DataBits = ParseIntOr(cmbDataBits->currentText(), 8);
    // Items 1, 1.5 and 2 are the port layer's codes 0, 1 and 2.
    const int si = cmbStopBits->currentIndex();
    c.StopBits = si >= 0 && si <= 2 ? si : 0;
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    const int pi = cmbParity->currentIndex();
    c.Parity = pi >= 0 && pi < 5 ? kParity[pi] : 'N';
    static const TFlowControl kFlow[] = {fcNone, fcRtsCts, fcXonXoff};
    const int fi = cmbFlow->currentIndex();
    c.Flow = fi >= 0 && fi < 3 ? kFlow[fi] : fcNone;
    c.Encoding = FSession ? FSession->Encoding() : std::string("ASCII");
    return c;
}

void TSessionTab::ShowLineSettings(const TSerialConfig &c)
{
    const QString baud = QString::number(c.BaudRate);
    const int bi = cmbBaud->findText(baud, Qt::MatchExactly);
    if (bi >= 0)
        cmbBaud->setCurrentIndex(bi);
    else
        cmbBaud->setEditText(baud);
    cmbDataBits->setCurrentIndex(cmbDataBits->findText(QString::number(c.DataBits), Qt::MatchExactly));
    cmbStopBits->setCurrentIndex(c.StopBits >= 0 && c.StopBits <= 2 ? c.StopBits : 0);
    static const char kParity[] = "NOEMS";
    const char *at = std::strchr(kParity, std::toupper(static_cast<unsigned char>(c.Parity)));
    cmbParity->setCurrentIndex(at && *at ? int(at - kParity) : 0);
    cmbFlow->setCurrentIndex(c.Flow == fcRtsCts ? 1 : c.Flow == fcXonXoff ? 2 : 0);
}

void TSessionTab::LineSettingsChange()
{
    // Closed, the boxes only say what the next opening uses.
    if (FApplyingLanguage || !FSession || !FSession->IsOpen())
        return;
    const TSerialConfig &held = FSession->Engine().Config();
    const TSerialConfig asked = BuildSerialConfig();
    if (asked.BaudRate == held.BaudRate && asked.DataBits == held.DataBits && asked.StopBits == held.StopBits &&
        asked.Parity == held.Parity && asked.Flow == held.Flow &&
        ParseIntOr(cmbBaud->currentText(), 0) == held.BaudRate)
        return;
    const QString baudText = cmbBaud->currentText().trimmed();
    if (ParseIntOr(baudText, 0) <= 0) {
        ShowLineSettings(held);
        FDialogs.ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_INVALID_BAUD", baudText.toStdString())));
        return;
    }
    std::string error;
    if (FSession->ApplyLineSettings(asked, error)) {
        ShowLineSettings(FSession->Engine().Config());
        return;
    }
    // The port goes on with what it had, and the boxes say so.
    ShowLineSettings(FSession->Engine().Config());
    if (!FSession->IsOpen())
        return;
    FDialogs.ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_SETTINGS_APPLY_FAIL", error)));
}

void TSessionTab::SwitchAutoSendOff()
{
    if (FSendArea)
        FSendArea->StopAutoSend();
}

void TSessionTab::btnConnectClick()
{
    // While the user's opening runs the button says Cancel: call it off.
    if (FSession->Opening() && !FSession->Reconnecting()) {
        FUserOpen = false;
        FSession->Close();
        SwitchAutoSendOff();
        tmrConnectionMonitor->stop();
        return;
    }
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
    const bool typedPath = SelectedPortIndex() < 0 && IsTypedPortName(typed);
    if (!typedPath && (SelectedPortIndex() < 0 || FPorts.empty())) {
        FDialogs.ShowMessage(this, Tr("MSG_SELECT_PORT"));
        return;
    }
    // A baud rate that is not a positive whole number would silently become
    // the default: say so instead, as the command line does.
    const QString baudText = cmbBaud->currentText().trimmed();
    if (ParseIntOr(baudText, 0) <= 0) {
        FDialogs.ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_INVALID_BAUD", baudText.toStdString())));
        return;
    }
    // The user's opening takes over from a reconnection attempt under way.
    FSession->CancelOpen();
    // The state before, for a failed opening to leave as it was.
    FBeforeOpenLamp = shpStatus->BrushColor();
    FBeforeOpenStatus = lblStatus->toolTip();
    FUserOpen = true;
    // The outcome comes later as OnOpened or OnOpenFailed: a network port
    // may take seconds to connect, and the window keeps working meanwhile.
    if (!FSession->BeginOpen(BuildSerialConfig())) {
        FUserOpen = false;
        return;
    }
    if (FSession->Opening())
        UpdateConnectionUI(false);
}

void TSessionTab::OpenFailed(const TSerialConfig &config, const std::string &error, int32_t code)
{
    FUserOpen = false;
    UpdateConnectionUI(false);
    SetLamp(FBeforeOpenLamp);
    ShowStatus(FBeforeOpenStatus);
    // A device the user may not open: say which group may, and how to join it.
    TPortAccessAdvice advice;
    if (TPortAccess::Advise(code, config.PortName, advice)) {
        FDialogs.ShowMessage(this, QString::fromStdString(I18n().TranslateFmt(
                                        "MSG_PORT_ACCESS_GROUP", advice.Device, advice.Group, advice.Group, advice.User)));
        return;
    }
    FDialogs.ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_OPEN_FAIL", config.PortName, error)));
}

void TSessionTab::WireSession()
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
    FSession->SetEngineFactory([] {
        auto &factory = EngineFactory();
        return factory ? factory() : std::make_unique<TSerialEngine>();
    });

    TSessionEvents &ev = FSession->Events();
    ev.OnOpened = [this] {
        UpdateConnectionUI(true);
        if (!FUserOpen)
            return;
        FUserOpen = false;
        MarkLink("MARK_LINK_OPENED");
        const std::string port = FSession->Engine().Config().PortName;
        if (TNetworkBinding::IsNetworkAddress(port)) {
            TRecentPorts::Remember(I18n().SettingsFile(), port);
            ListNetworkPort(port);
        }
        tmrConnectionMonitor->start(kMonitorIntervalMs);
    };
    ev.OnOpenFailed = [this](const TSerialConfig &config, const std::string &error, int32_t code) {
        OpenFailed(config, error, code);
    };
    ev.OnClosed = [this] { UpdateConnectionUI(false); };
    ev.OnReceiveEnded = [this](const std::string &failure) { CommThreadTerminated(failure); };
    ev.OnLost = [this](bool reconnecting) {
        MarkLink("MARK_LINK_LOST");
        UpdateConnectionUI(false);
        ShowStatus(Tr("STATUS_CONNECTION_LOST"));
        SetLamp(kLampYellow);
        if (!reconnecting)
            tmrConnectionMonitor->stop();
    };
    // Past the quick attempts the count tells the user it is still trying.
    ev.OnReconnecting = [this](int32_t attempt) {
        const char *key =
            attempt > TTerminalSession::QuickReconnectAttempts ? "STATUS_RECONNECTING_LONG" : "STATUS_RECONNECTING";
        ShowStatus(QString::fromStdString(I18n().TranslateFmt(key, attempt)));
    };
    ev.OnReconnected = [this](int32_t attempt) {
        ShowStatus(QString::fromStdString(I18n().TranslateFmt("STATUS_RECONNECTED", attempt)));
        MarkLink("MARK_LINK_BACK");
    };
    // A sent chunk shows at once, unless the view is paused.
    ev.OnSent = [this](int64_t) {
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
        FDialogs.ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("MSG_STORE_FAILED", error)));
    };
    // A clear after the failure: the status line stops saying it.
    ev.OnStoreResumed = [this] { ShowStatus(lblStatus->toolTip()); };
    ev.OnRecordGrew = [this] {
        if (!FDestroyed && FReceiveArea)
            FReceiveArea->ResumeRefresh();
    };
}

void TSessionTab::ShowStatus(const QString &text)
{
    const QString stopped = Tr("STATUS_STORE_STOPPED") + QStringLiteral(" | ");
    QString shown = text;
    if (shown.startsWith(stopped))
        shown.remove(0, stopped.size());
    if (FSession && !FSession->StoreError().empty())
        shown.prepend(stopped);
    lblStatus->setToolTip(shown);
    lblStatus->setText(shown);
    // The bar takes as many rows as the text's width needs.
    FormResize();
}

void TSessionTab::UpdateConnectionUI(bool connected)
{
    // The user's opening under way: settings stay as they were asked for,
    // and the button calls it off.
    const bool connecting = !connected && FSession && FSession->Opening() && !FSession->Reconnecting();
    if (connecting) {
        btnConnect->setText(Tr("CONNECT_CANCEL"));
        SetLamp(kLampRed);
        ShowStatus(Tr("STATUS_CONNECTING"));
    } else if (connected) {
        btnConnect->setText(Tr("CONNECT_CLOSE"));
        SetLamp(kLampLime);
        ShowStatus(Tr("STATUS_CONNECTED"));
        if (FReceiveArea && FReceiveArea->tmrUIRefresh && !FReceiveArea->tmrUIRefresh->isActive())
            FReceiveArea->tmrUIRefresh->start();
    } else {
        btnConnect->setText(Tr("CONNECT_OPEN"));
        SetLamp(kLampRed);
        ShowStatus(Tr("STATUS_DISCONNECTED"));
    }
    for (QWidget *w : std::initializer_list<QWidget *>{cmbPort, btnRefresh})
        w->setEnabled(!connected && !connecting);
    // The line settings change an open port at once.
    for (QWidget *w : std::initializer_list<QWidget *>{cmbBaud, cmbDataBits, cmbStopBits, cmbParity, cmbFlow})
        w->setEnabled(!connecting);
    if (pnlLines) {
        if (connected && IsPortOpen())
            pnlLines->PortOpened();
        else
            pnlLines->PortClosed();
    }
    if (!FCommandPanel)
        return;
    if (!connected)
        FCommandPanel->StopBatch();
    FCommandPanel->UpdateBatchStatus();
}

void TSessionTab::StartCommThread()
{
    FSession->StartReceiving();
}

void TSessionTab::StopCommThread()
{
    FSession->StopReceiving();
}

void TSessionTab::MarkLink(const char *key)
{
    if (!FReceiveArea || !FSession)
        return;
    const std::string time =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    FReceiveArea->AddMarker(
        QString::fromStdString(I18n().TranslateFmt(key, time, FSession->Engine().Config().PortName)));
}

void TSessionTab::CommThreadTerminated(const std::string &failure)
{
    MarkLink("MARK_LINK_LOST");
    SwitchAutoSendOff();
    tmrConnectionMonitor->stop();
    UpdateConnectionUI(false);

    if (!failure.empty())
        FDialogs.ShowMessage(this, QString::fromStdString(I18n().TranslateFmt("STATUS_COMM_ERROR", failure)));
    else
        FDialogs.ShowMessage(this, Tr("STATUS_CONNECTION_LOST"));
}

void TSessionTab::tmrConnectionMonitorTimer()
{
    FSession->MonitorTick(chkAutoReconnect->isChecked(), BuildSerialConfig());
}

bool TSessionTab::StopSerialForImport()
{
    if (!FSession)
        return true;
    // The user's opening under way counts as communication too.
    const bool live = FSession->IsOpen() || FSession->HasCommThread() ||
                      (FSession->Opening() && !FSession->Reconnecting());
    if (live && !FDialogs.Confirm(this, Tr("CURVE_MSG_IMPORT_STOP_SERIAL"), Tr("CURVE_IMPORT_FILE")))
        return false;
    // Also without an open port: a reconnection under way or due must not
    // open the port while the file is read, or live frames would join it.
    // The connection stays kept; the monitor takes it up after the import.
    FSession->Suspend();
    if (!live)
        return true;
    FUserOpen = false;
    SwitchAutoSendOff();
    UpdateConnectionUI(false);
    return true;
}

void TSessionTab::ResumeAfterImport()
{
    if (FSession)
        FSession->Resume();
}
