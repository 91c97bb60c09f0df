#pragma once
// One terminal page of the main window's tabs: one port with its connection
// bar (line settings, supervision of a kept connection), the areas, the
// services the session needs and its own curve window.
//
// The areas inside the page are separate objects built into the containers
// this page provides:
//   TReceiveArea  -> pnlReceive, pnlSendOptions (counters)
//   TSendArea     -> pnlBottom (lblSend, memoSend), pnlSendOptions
//   TCommandPanel -> tabCommands
//   TLogPanel     -> tabLog
//   TScriptPanel  -> tabScript
//   TResponsePanel -> tabResponses
// The page owns one TTerminalSession (engine, receive thread, queues,
// store, log writer, counters, send path); each area is handed the session,
// the dialog interface and the few callbacks it needs, and knows nothing of
// this page or of the other areas. Each area keeps and restores its own
// remembered options (SaveSettings / RestoreSettings).
//
// Geometry: pnlBottom has no layout manager. The page places pnlSendOptions
// (bottom, full width, 30 high), pnlExtraFunc (right, above pnlSendOptions)
// and, when present, "memoSend" (left of pnlExtraFunc, below lblSend) on
// every resize; pnlSendOptions' own children are placed by their owners,
// except btnSend, lblRxCount and lblTxCount, which LayoutSendBar places.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uDialogs.h"
#include "uTabPage.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTimer;
class QCloseEvent;
class QResizeEvent;

class TSerialEngine;
struct TSessionSettings;
class TMessageDispatcher;
class TMessageQueue;
class TFileStore;
class TCommandManager;
class TLogManager;
class TProtocolParser;
class TCurveForm;
class TCommThread;
class TReceiveArea;
class TSendArea;
class TFileSendPanel;
class TCommandPanel;
class TLogPanel;
class TScriptPanel;
class TResponsePanel;
class TResponseRules;
class TResponder;
class TBatchWaiter;
class TStatusLamp;
class TLineControlBar;
class TFlowLayout;
class TTerminalSession;
struct TSerialConfig;
struct TSerialPortInfo;

class TSessionTab : public TTabPage {
    Q_OBJECT

public:
    // dialogs, library and rules: the window's, shared by its pages (one
    // command library and one set of response rules per program). The
    // constructor runs FormCreate.
    TSessionTab(TDialogs &dialogs, TCommandManager &library, TResponseRules &rules, QWidget *parent = nullptr);
    // Runs FormDestroy.
    ~TSessionTab() override;

    static constexpr const char *KindName = "terminal";

    // ---- the page ----
    // The port's name ("..." when none is chosen) and the lamp's colour.
    QString TabTitle() const override;
    QColor TabColour() const override;
    // Asks when a file is being sent, a batch or a script runs.
    bool MayClose() override;
    // Closes the port and stops every thread of the page (FormDestroy).
    void ClosePage() override;
    std::string Kind() const override { return KindName; }
    // The line settings and every area's options (TSessionSettings' members)
    // and "kind".
    nlohmann::json SaveState() const override;
    void RestoreState(const nlohmann::json &state) override;
    // The page was brought to the front: what the other pages may have
    // changed meanwhile (the shared library and rules) is shown afresh.
    void PageShown();
    // The window is closing: an opening under way is called off and the
    // curve window closed; the port closes with ClosePage.
    void WindowClosing();

    // ---- the session and the services owned by the window ----
    TTerminalSession &Session() { return *FSession; }
    TSerialEngine *Engine();
    TMessageDispatcher *Dispatcher();
    TMessageQueue *RecvQueue();
    TFileStore *Store();
    TLogManager *LogManager();
    TCommandManager *CmdManager() { return &FCmdManager; }
    TProtocolParser *Parser() { return FParser.get(); }
    TDialogs &Dialogs() { return FDialogs; }

    // ---- the areas ----
    TReceiveArea &ReceiveArea() { return *FReceiveArea; }
    TSendArea &SendArea() { return *FSendArea; }
    TFileSendPanel &FileSendPanel() { return *FFileSendPanel; }
    TCommandPanel &CommandPanel() { return *FCommandPanel; }
    TLogPanel &LogPanel() { return *FLogPanel; }
    TScriptPanel &ScriptPanel() { return *FScriptPanel; }
    TResponsePanel &ResponsePanel() { return *FResponsePanel; }
    TResponseRules &ResponseRules() { return FResponseRules; }
    TResponder &Responder() { return *FResponder; }
    TCurveForm *CurveForm() { return FCurveForm.get(); }

    // Port name of the current or last session's settings: what the log
    // panel names its files after (the port part of BuildSerialConfig).
    QString CurrentPortName() const;
    bool IsPortOpen() const;
    // Receive thread running (between StartCommThread and its release).
    bool HasCommThread() const;

    // ---- connection control ----
    void UpdateConnectionUI(bool connected);
    void RefreshPortList();
    TSerialConfig BuildSerialConfig() const;
    // One character's time on the line as the line settings stand, in microseconds.
    double CharTimeUs() const;
    void StartCommThread();
    void StopCommThread();
    // Before a curve-file import: asks when the port is open or being
    // opened, then stops it and holds supervision and reconnection back;
    // false when the user declines.
    bool StopSerialForImport();
    // After the import: supervision goes on (a kept connection is taken up
    // again by the monitor's next tick).
    void ResumeAfterImport();
    // Selects the discovered port called name, or types name into cmbPort.
    void SelectPort(const QString &name);
    // Ports listed before the discovered ones at every refresh (the demo
    // device's near end, say). A discovered port of the same name is dropped.
    // With select, the next refresh selects the first of them.
    void SetExtraPorts(const std::vector<TSerialPortInfo> &ports, bool select = true);
    // Where RefreshPortList discovers ports; empty: the system's discovery.
    // Tests hand in a fixed list.
    static void SetPortEnumerator(std::function<std::vector<TSerialPortInfo>()> enumerate);
    // How the session of a page created afterwards makes its receive
    // threads; empty: a TCommThread. Tests hand in a thread whose loop fails.
    using TCommThreadFactory = std::function<std::unique_ptr<TCommThread>(TSerialEngine *, TMessageDispatcher *)>;
    static void SetCommThreadFactory(TCommThreadFactory factory);
    // How the session of a page created afterwards makes its engines
    // (the first, and one after an opening is called off while it still
    // waits for the driver); empty: an engine on the system's ports. Tests
    // hand in engines on a scripted binding.
    using TEngineFactory = std::function<std::unique_ptr<TSerialEngine>()>;
    static void SetEngineFactory(TEngineFactory factory);
    // Index of FPorts that cmbPort shows, or -1 when its text was edited
    // away from the selected item or nothing is selected.
    int SelectedPortIndex() const;

    // ---- frame ----
    void ApplyLanguage() override;
    void LayoutSendBar();
    // Reports an error no handler caught: "Tarvi" error box with the error's
    // type name, ": " and its message. The program goes on.
    void AppException(const std::exception &e);
    void AppExceptionText(const QString &typeName, const QString &message);
    static QString DescribeException(const std::exception &e);

    // ---- connection bar ----
    QWidget *pnlTop = nullptr;
    // The wrapping part of the connection bar.
    QWidget *pnlConnection = nullptr;
    // Spot in the connection bar for the control lines (hidden while empty).
    QWidget *pnlControlLines = nullptr;
    QLabel *lblPort = nullptr;
    QComboBox *cmbPort = nullptr;
    QPushButton *btnRefresh = nullptr;
    QLabel *lblBaud = nullptr;
    QComboBox *cmbBaud = nullptr;
    QLabel *lblDataBits = nullptr;
    QComboBox *cmbDataBits = nullptr;
    QLabel *lblStopBits = nullptr;
    QComboBox *cmbStopBits = nullptr;
    QLabel *lblParity = nullptr;
    QComboBox *cmbParity = nullptr;
    QLabel *lblFlow = nullptr;
    QComboBox *cmbFlow = nullptr;
    QCheckBox *chkAutoReconnect = nullptr;
    QPushButton *btnConnect = nullptr;
    TStatusLamp *shpStatus = nullptr;
    QLabel *lblStatus = nullptr;
    // DTR, RTS, the modem status lamps and Break (pnlLines).
    TLineControlBar *pnlLines = nullptr;

    // ---- containers ----
    QWidget *pnlBottom = nullptr;
    QWidget *pnlSendOptions = nullptr;
    QWidget *pnlExtraFunc = nullptr;
    QLabel *lblExtraFunc = nullptr;
    QPushButton *btnOpenCurve = nullptr;
    QWidget *pnlMain = nullptr;
    QWidget *pnlReceive = nullptr;
    QSplitter *splitter = nullptr;
    QWidget *pnlRight = nullptr;
    QTabWidget *pgcRight = nullptr;
    QWidget *tabCommands = nullptr;
    QWidget *tabLog = nullptr;
    QWidget *tabScript = nullptr;
    QWidget *tabResponses = nullptr;

    QTimer *tmrConnectionMonitor = nullptr;
    // Width of the status label for the connection states of the language.
    int FStatusWidth = 0;

    // The status line: the whole text, never shortened. It takes the width
    // of the longest connection state at least, more for a longer text, and
    // wraps onto further lines a text wider than the bar.
    void ShowStatus(const QString &text);

public slots:
    void FormResize();
    bool splitterCanResize(int &newSize);
    void splitterMoved();
    void btnOpenCurveClick();

    void btnRefreshClick();
    void cmbPortChange();
    void btnConnectClick();
    void tmrConnectionMonitorTimer();
    // A line setting chosen (or a baud rate typed) while the port is open:
    // applied at once; a setting the device refuses or substitutes is
    // reported and the boxes go back to what the port holds.
    void LineSettingsChange();
    // The receive thread ended on its own (the session has closed the port).
    void CommThreadTerminated(const std::string &failure);
    // The user's opening failed (config as asked; the port layer's text and code).
    void OpenFailed(const TSerialConfig &config, const std::string &error, int32_t code);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void FormDestroy();
    void BuildFrame();
    void BuildConnectionBar();
    TLineControlBar *BuildLineControls();
    void PlaceLineControls(QWidget *row);
    void FitConnectionBar();
    void LayoutBottomPanel();
    void SwitchAutoSendOff();
    // Sizes the status label for its text at the bar's present width.
    void FitStatusLabel(int flowWidth);
    // Adds a network address just opened to the port list (once), chosen.
    void ListNetworkPort(const std::string &address);
    // Puts c's baud rate, data, stop and parity bits and flow into the boxes.
    void ShowLineSettings(const TSerialConfig &c);
    // A marker line in the receive view: the time, the text of key and the port.
    void MarkLink(const char *key);
    void WireSession();
    // The lamp shows colour; the tab follows it.
    void SetLamp(const QColor &colour);

    TDialogs &FDialogs;
    TCommandManager &FCmdManager;
    TResponseRules &FResponseRules;

    // Owned services, in the order the page creates them.
    std::unique_ptr<TTerminalSession> FSession;
    std::unique_ptr<TProtocolParser> FParser;
    std::unique_ptr<TCurveForm> FCurveForm;
    std::unique_ptr<TResponder> FResponder;
    std::unique_ptr<TBatchWaiter> FBatchWaiter;
    bool FApplyingLanguage = false;

    // Ports of the list.
    std::vector<TSerialPortInfo> FPorts;
    std::vector<TSerialPortInfo> FExtraPorts;
    bool FSelectExtraPort = false;

    // The areas.
    std::unique_ptr<TReceiveArea> FReceiveArea;
    std::unique_ptr<TSendArea> FSendArea;
    std::unique_ptr<TFileSendPanel> FFileSendPanel;
    std::unique_ptr<TCommandPanel> FCommandPanel;
    std::unique_ptr<TLogPanel> FLogPanel;
    std::unique_ptr<TScriptPanel> FScriptPanel;
    std::unique_ptr<TResponsePanel> FResponsePanel;

    TFlowLayout *FConnectionFlow = nullptr;
    bool FDestroyed = false;
    // The user's opening is under way (its success starts the monitor), and
    // the lamp and status it found, for a failure to put back.
    bool FUserOpen = false;
    QColor FBeforeOpenLamp;
    QString FBeforeOpenStatus;
    QString FShownTitle;
};
