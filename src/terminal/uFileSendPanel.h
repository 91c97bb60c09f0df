#pragma once
// Sending a file from the send area: "Send File…" picks a file and its raw
// bytes go out in chunks through the session's send path (store, TX
// counter, log, view), written by the session's own thread so the window
// never waits for the line, with a progress bar and Cancel. A delay between chunks (for
// devices without flow control) and the chunk size are the user's, kept in
// the settings file. Refused while a batch or auto send runs; they refuse
// it in turn while a file is being sent.
#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;
class QWidget;
class TDialogs;
class TTerminalSession;

struct TFileSendLinks {
    // A text for the status line (done, cancelled).
    std::function<void(const QString &)> ShowStatus;
};

class TFileSendPanel : public QObject {
    Q_OBJECT

public:
    // How often the chunks written are recorded and the progress shown.
    static constexpr int ProgressIntervalMs = 20;

    TFileSendPanel(TTerminalSession &session, TDialogs &dialogs, QWidget *window, std::filesystem::path settingsFile,
                   TFileSendLinks links = {});
    ~TFileSendPanel() override;

    // Creates the row pnlSendFile in parent; the window places it.
    QWidget *Build(QWidget *parent);
    void ApplyTexts();
    // Starts sending path as if picked in the dialog. False (with a message
    // shown) when refused.
    bool StartFile(const QString &path);
    void Cancel();
    bool Sending() const;

    QWidget *pnlSendFile = nullptr;
    QPushButton *btnSendFile = nullptr;
    QLabel *lblChunk = nullptr;
    QSpinBox *spnChunk = nullptr;
    QLabel *lblChunkDelay = nullptr;
    QSpinBox *spnChunkDelay = nullptr;
    QProgressBar *prgSendFile = nullptr;
    QPushButton *btnCancelSendFile = nullptr;
    QTimer *tmrSendFile = nullptr;

public slots:
    void btnSendFileClick();
    void tmrSendFileTimer();

private:
    void UpdateState();
    void SaveSettings();

    TTerminalSession &FSession;
    TDialogs &FDialogs;
    QWidget *FWindow;
    std::filesystem::path FSettingsFile;
    TFileSendLinks FLinks;
    int64_t FSize = 0;
    QString FName;
};
