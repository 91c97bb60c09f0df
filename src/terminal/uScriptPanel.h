#pragma once
// The script tab: an editor for a Lua script, opened from and saved to a
// file, Run and Stop, and the script's output. The script runs on the
// engine's own thread; its calls on the session and its output reach this
// (the UI) thread as queued calls, so the window never waits for it.
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

#include "uScriptEngine.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QWidget;

class TDialogs;
class TTerminalSession;

class TScriptPanel : public QObject {
    Q_OBJECT

public:
    // Lines of output the pane keeps; older ones scroll away.
    static constexpr int MaxOutputLines = 5000;
    // Lines of output held between two refreshes of the pane; a script that
    // prints faster loses the rest (and is told how many).
    static constexpr int MaxPendingLines = 2000;

    TScriptPanel(TTerminalSession &session, TDialogs &dialogs, QWidget *window);
    // Stops a running script (Shutdown).
    ~TScriptPanel() override;

    void Build(QWidget *tabScript);
    void ApplyTexts();
    // Stops a running script and waits for its thread (milliseconds): the
    // window's close, before the session goes.
    void Shutdown();

    bool Running() const;
    TScriptEngine &Engine() { return *FEngine; }
    // The file the editor was last opened from or saved to.
    const QString &FileName() const { return FFileName; }

    QPlainTextEdit *edtScript = nullptr;
    QPlainTextEdit *memScriptOutput = nullptr;
    QPushButton *btnScriptOpen = nullptr;
    QPushButton *btnScriptSave = nullptr;
    QPushButton *btnScriptRun = nullptr;
    QPushButton *btnScriptStop = nullptr;
    QLabel *lblScriptStatus = nullptr;
    QTimer *tmrScriptOutput = nullptr;

public slots:
    void btnScriptOpenClick();
    void btnScriptSaveClick();
    void btnScriptRunClick();
    void btnScriptStopClick();

private:
    void Finished(const TScriptResult &result, int run);
    void FlushOutput();
    void UpdateButtons();
    void ShowLine(int line);
    QString OutcomeText() const;
    QString ChunkName() const;

    TTerminalSession &FSession;
    TDialogs &FDialogs;
    QWidget *FWindow;
    std::unique_ptr<TScriptEngine> FEngine;
    QString FFileName;
    TScriptResult FLastResult;
    bool FHaveOutcome = false; // a run has ended since the panel was built
    // A run was started and its end has not been taken yet: a script that
    // ends before the buttons are set still counts as running until then.
    bool FAwaitingEnd = false;
    QString FRunningName;
    // Numbers the runs, so that the end of an earlier one is told to it alone.
    std::atomic<int> FRun{0};

    // Output from the script's thread, taken by tmrScriptOutput.
    std::mutex FOutputLock;
    QStringList FPending;
    int FDroppedLines = 0;
};
