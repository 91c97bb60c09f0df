#pragma once
// The program's main window: the frame (panels, splitter, page control, the
// language and about buttons), the services it owns, and the connection bar
// with its supervision of a kept connection.
//
// The areas inside the frame are separate objects built into the containers
// this window provides:
//   TReceiveArea  -> pnlReceive, pnlSendOptions (counters)
//   TSendArea     -> pnlBottom (lblSend, memoSend), pnlSendOptions
//   TCommandPanel -> tabCommands
//   TLogPanel     -> tabLog
// The window owns one TTerminalSession (engine, receive thread, queues,
// store, log writer, counters, send path); each area is handed the session,
// the dialog interface and the few callbacks it needs, and knows nothing of
// this window or of the other areas.
//
// Geometry: pnlBottom has no layout manager. The window places pnlSendOptions
// (bottom, full width, 30 high), pnlExtraFunc (right, above pnlSendOptions)
// and, when present, "memoSend" (left of pnlExtraFunc, below lblSend) on
// every resize; pnlSendOptions' own children are placed by their owners,
// except btnSend, lblRxCount and lblTxCount, which LayoutSendBar places.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "uDialogs.h"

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
class TStoreRecovery;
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
class TStatusLamp;
class TLineControlBar;
class TFlowLayout;
class TTerminalSession;
struct TSerialConfig;
struct TSerialPortInfo;

class TMainForm : public QWidget {
    Q_OBJECT

public:
    // Null dialogs: the production Qt dialogs. The constructor runs FormCreate.
    explicit TMainForm(std::unique_ptr<TDialogs> dialogs = {}, QWidget *parent = nullptr);
    // Runs FormDestroy.
    ~TMainForm() override;

    // ---- the session and the services owned by the window ----
    TTerminalSession &Session() { return *FSession; }
    TSerialEngine *Engine();
    TMessageDispatcher *Dispatcher();
    TMessageQueue *RecvQueue();
    TFileStore *Store();
    TLogManager *LogManager();
    TCommandManager *CmdManager() { return FCmdManager.get(); }
    TProtocolParser *Parser() { return FParser.get(); }
    TDialogs &Dialogs() { return *FDialogs; }

    // ---- the areas ----
    TReceiveArea &ReceiveArea() { return *FReceiveArea; }
    TSendArea &SendArea() { return *FSendArea; }
    TFileSendPanel &FileSendPanel() { return *FFileSendPanel; }
    TCommandPanel &CommandPanel() { return *FCommandPanel; }
    TLogPanel &LogPanel() { return *FLogPanel; }
    TCurveForm *CurveForm() { return FCurveForm.get(); }

    // Port name of the current or last session's settings: what the log
    // panel names its files after (the port part of BuildSerialConfig).
    QString CurrentPortName() const;
    bool IsPortOpen() const;
    // Receive thread running (between StartCommThread and its release).
    bool HasCommThread() const;
    // The start-up recovery scan or its offer is still to come.
    bool RecoveryPending() const { return FRecoveryPending; }
    // Runs on the scan's worker before it scans (tests hold the scan there).
    std::function<void()> RecoveryScanHook;

    // ---- connection control ----
    void UpdateConnectionUI(bool connected);
    void RefreshPortList();
    TSerialConfig BuildSerialConfig() const;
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
    // The next refresh selects the first of them.
    void SetExtraPorts(const std::vector<TSerialPortInfo> &ports);
    // Where RefreshPortList discovers ports; empty: the system's discovery.
    // Tests hand in a fixed list.
    static void SetPortEnumerator(std::function<std::vector<TSerialPortInfo>()> enumerate);
    // How the session of a window created afterwards makes its receive
    // threads; empty: a TCommThread. Tests hand in a thread whose loop fails.
    using TCommThreadFactory = std::function<std::unique_ptr<TCommThread>(TSerialEngine *, TMessageDispatcher *)>;
    static void SetCommThreadFactory(TCommThreadFactory factory);
    // How the session of a window created afterwards makes its engines
    // (the first, and one after an opening is called off while it still
    // waits for the driver); empty: an engine on the system's ports. Tests
    // hand in engines on a scripted binding.
    using TEngineFactory = std::function<std::unique_ptr<TSerialEngine>()>;
    static void SetEngineFactory(TEngineFactory factory);
    // Index of FPorts that cmbPort shows, or -1 when its text was edited
    // away from the selected item or nothing is selected.
    int SelectedPortIndex() const;

    // ---- frame ----
    void ApplyLanguage();
    void LayoutSendBar();
    // Reports an error no handler caught: "Tarvi" error box with the error's
    // type name, ": " and its message. The program goes on.
    void AppException(const std::exception &e);
    void AppExceptionText(const QString &typeName, const QString &message);
    static QString DescribeException(const std::exception &e);
    bool ApplyingLanguage() const { return FApplyingLanguage; }

    // The exit watchdog started by FormDestroy: a detached thread that sleeps
    // delayMs and then calls exitFn(1). The program installs the real exit;
    // without an installed function no watchdog starts (test processes live
    // on after their windows).
    static void SetExitWatchdog(int delayMs, std::function<void(int)> exitFn);
    // Whether windows created afterwards restore the last run's settings and
    // keep theirs at the end (on unless switched off; test programs start
    // each window from the design's settings).
    static void SetRememberSession(bool remember);

    // ---- connection bar ----
    QWidget *pnlTop = nullptr;
    // The wrapping part of the connection bar (all but language and about).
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
    QPushButton *btnLanguage = nullptr;
    QPushButton *btnAbout = nullptr;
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
    void btnLanguageClick();
    void btnAboutClick();
    void btnOpenCurveClick();
    // Offers, once, what sessions that died left in the store folders:
    // export each (through the receive export) or discard it. Called at
    // start-up once the window is shown. The folders are scanned on a
    // worker (a long dead session takes a while to index) and the offer
    // comes when the scan has ended; the window goes on meanwhile.
    void OfferRecovery();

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
    void closeEvent(QCloseEvent *event) override;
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
    void StartExitWatchdog();
    // The line settings, options and window place of the last run
    // (settings.json, member "session"), and keeping them for the next.
    void RestoreSessionSettings();
    void RestoreFrameSettings(const TSessionSettings &s);
    void SaveSessionSettings();

    std::unique_ptr<TDialogs> FDialogs;

    // Owned services, in the order the window creates them.
    std::unique_ptr<TTerminalSession> FSession;
    std::unique_ptr<TCommandManager> FCmdManager;
    std::unique_ptr<TProtocolParser> FParser;
    std::unique_ptr<TCurveForm> FCurveForm;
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

    TFlowLayout *FConnectionFlow = nullptr;
    bool FDestroyed = false;
    // The user's opening is under way (its success starts the monitor), and
    // the lamp and status it found, for a failure to put back.
    bool FUserOpen = false;
    QColor FBeforeOpenLamp;
    QString FBeforeOpenStatus;
    bool FRecoveryOffered = false;
    // The start-up scan for dead sessions' stores and its cancel flag; the
    // offer is still to come while pending.
    std::thread FRecoveryScan;
    std::shared_ptr<std::atomic<bool>> FRecoveryCancel;
    bool FRecoveryPending = false;
    void OfferFound(TStoreRecovery &recovery);
};
