#pragma once
// The command tab: the command library as a checkable list, its editing
// buttons (every change is saved at once), loading a command into the send
// area, and batch sending of the checked commands on a timer.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

class TBatchWaiter;
class TCommandManager;
class TDialogs;
class TTerminalSession;
struct TSerialCommand;

// What the panel needs of the send area; the window wires it.
struct TCommandPanelLinks {
    std::function<TSerialCommand()> CommandFromSendArea;
    std::function<void(const TSerialCommand &)> LoadIntoSendArea;
    // What a run that waits for replies listens with (null: runs keep to
    // the interval), the framing its frames are cut by and one character's
    // time on the line.
    TBatchWaiter *Waiter = nullptr;
    std::function<std::string()> Framing;
    std::function<double()> CharTimeUs;
};

struct TSessionSettings;

class TCommandPanel : public QObject {
    Q_OBJECT

public:
    // library: the window's command library (may be null).
    TCommandPanel(TTerminalSession &session, TDialogs &dialogs, QWidget *window, TCommandManager *library,
                  TCommandPanelLinks links);
    ~TCommandPanel() override;

    void Build(QWidget *tabCommands);
    void ApplyTexts();

    // The batch run's options remembered between runs: into s, and back
    // from what s holds (members it lacks stay as they are).
    void SaveSettings(TSessionSettings &s) const;
    void RestoreSettings(const TSessionSettings &s);

    // Rebuilds every row from the library; the selection is lost.
    void RefreshCommandList();
    // Enabled states and the two batch labels.
    void UpdateBatchStatus();
    int CountBatchCommands() const;
    // Selected row, -1 when none.
    int SelectedCommandIndex() const;
    // Selects the row (clears the selection for an index out of range).
    void SelectCommandIndex(int index);
    void LoadCommandIntoSendArea(const TSerialCommand &cmd);
    // Sends the next command of a running batch.
    void BatchStep();
    // Ends a run; the rounds count stays.
    void StopBatch();

    // The run's state, kept by the session.
    bool BatchRunning() const;
    int32_t BatchPos() const;
    int32_t BatchRounds() const;
    const std::vector<int32_t> &BatchIndexes() const;

    // Controls (object names as given).
    QWidget *pnlCmdTop = nullptr;
    QWidget *pnlCmdButtons = nullptr;
    QPushButton *btnAddCmd = nullptr;
    QPushButton *btnEditCmd = nullptr;
    QPushButton *btnDelCmd = nullptr;
    QPushButton *btnCmdMoveUp = nullptr;
    QPushButton *btnCmdMoveDown = nullptr;
    QPushButton *btnImportCmds = nullptr;
    QPushButton *btnExportCmds = nullptr;
    QTreeWidget *lvCommands = nullptr;
    QWidget *pnlBatchCtrl = nullptr;
    QLabel *lblBatchInterval = nullptr;
    QLineEdit *edtBatchInterval = nullptr;
    QLabel *lblBatchMs = nullptr;
    QCheckBox *chkBatchLoop = nullptr;
    QPushButton *btnBatchStart = nullptr;
    QPushButton *btnBatchStop = nullptr;
    QLabel *lblBatchStatus = nullptr;
    QLabel *lblBatchRounds = nullptr;
    // A run can wait for each command's reply instead of the interval.
    QLabel *lblBatchWait = nullptr;
    QComboBox *cmbBatchWait = nullptr;  // interval, next frame, matching frame
    QLabel *lblBatchExpect = nullptr;
    QLineEdit *edtBatchExpect = nullptr; // regular expression over the frame's text
    QLabel *lblBatchTimeout = nullptr;
    QSpinBox *spnBatchTimeout = nullptr; // ms a step waits for its reply
    QCheckBox *chkBatchStopOnTimeout = nullptr;
    QLabel *lblBatchRoundsLimit = nullptr;
    QSpinBox *spnBatchRounds = nullptr; // rounds of a looping run, 0 endless
    QLabel *lblBatchTimeouts = nullptr;
    QTimer *tmrBatchSend = nullptr;

public slots:
    void btnAddCmdClick();
    void btnEditCmdClick();
    void btnDelCmdClick();
    void btnCmdMoveUpClick();
    void btnCmdMoveDownClick();
    void btnImportCmdsClick();
    void btnExportCmdsClick();
    void lvCommandsDblClick();
    // A row's check box changed to the item's current state.
    void lvCommandsItemChecked(QTreeWidgetItem *item);
    void lvCommandsSelectItem();
    void btnBatchStartClick();
    void btnBatchStopClick();
    void tmrBatchSendTimer();

private:
    // The wait chosen for a run's steps.
    int WaitMode() const;
    // A waiting run's step heard its reply (token from the waiter's Arm).
    void BatchReply(unsigned token);
    // A waiting run's step had no reply in time.
    void BatchTimedOut();
    void StartStepTimer();
    unsigned FWaitToken = 0;
    // Widens the name column to its longest name, within limits.
    void FitNameColumn();
    void ItemChanged(QTreeWidgetItem *item, int column);
    void MoveSelected(bool up);
    TSerialCommand CommandFromSendArea() const;
    // The command dialog until it holds a command that can be sent (or is
    // cancelled): invalid HEX and empty content are refused, naming why.
    bool EditValidCommand(const QString &title, TSerialCommand &cmd);
    TCommandManager *Library() const { return FLibrary; }
    // Saves the library; false (after an error box) when it could not be written.
    bool SaveLibrary();
    // Reads the library again when another instance saved it meanwhile;
    // false (and told) when it did and the edit at hand is of a selected row.
    bool SyncLibrary(bool selectionMatters);
    QString LibraryFolder() const;

    TTerminalSession &FSession;
    TDialogs &FDialogs;
    QWidget *FWindow;
    TCommandManager *FLibrary;
    TCommandPanelLinks FLinks;
    bool FUpdatingCommandList = false;
};
