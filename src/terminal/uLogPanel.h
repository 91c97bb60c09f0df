#pragma once
// The log tab: starts and stops a logging session of the log writer, shows
// the file names and opens the log folder in the file browser. Two check
// boxes add a frame log and a raw capture to the next session.
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;

class TDialogs;
class TLogManager;
struct TSessionSettings;

class TLogPanel : public QObject {
    Q_OBJECT

public:
    // portName: the port the log files are named after (the current one).
    TLogPanel(TLogManager &log, TDialogs &dialogs, QWidget *window, std::function<QString()> portName);
    ~TLogPanel() override;

    void Build(QWidget *tabLog);
    void ApplyTexts();

    // Which extra files the panel writes, remembered between runs: into s,
    // and back from what s holds.
    void SaveSettings(TSessionSettings &s) const;
    void RestoreSettings(const TSessionSettings &s);

    // Button caption and file label for the current state.
    void UpdateLogLabel();
    // Enables the open-folder button when the log folder exists.
    void UpdateOpenLogDirEnabled();
    bool Logging() const { return FLogging; }
    // Ends the panel's session when the writer stopped on a write error and
    // shows why in the file label (run by tmrLogWatch while logging).
    void CheckLogWriting();
    // Folder that btnOpenLogDirClick opens.
    QString LogFolder() const;
    // The same as the file URL handed to the desktop, built from the
    // folder's bytes: a name that is no valid UTF-8 stays intact.
    QUrl LogFolderUrl() const;

    // The port name as it appears in log file names: "COM" when empty,
    // every backslash and slash turned into "_".
    static QString LogPortName(const QString &portName);

    QPushButton *btnStartLog = nullptr;
    QCheckBox *chkFrameLog = nullptr;
    QCheckBox *chkRawLog = nullptr;
    QPushButton *btnOpenLogDir = nullptr;
    QLabel *lblLogFile = nullptr;
    QTimer *tmrLogWatch = nullptr;

public slots:
    void btnStartLogClick();
    void btnOpenLogDirClick();

private:
    TLogManager &FLog;
    TDialogs &FDialogs;
    QWidget *FWindow;
    std::function<QString()> FPortName;
    bool FLogging = false;
    QString FStopReason; // why the last session ended on its own, if it did
};
