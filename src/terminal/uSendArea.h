#pragma once
// The send area at the bottom of the main window: the text box, the HEX and
// new-line options, auto send with its timer and counter, the CRC button and
// the one routine every sender goes through, SendCommand.
//
// The send button, Ctrl+Enter and the auto-send timer go through the
// session's SendCommand, as the batch does, after its rule of who may send;
// the write runs on the session's sender thread and this area reports its
// failures when it ends.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QWidget;

class TDialogs;
class TTerminalSession;
struct TSessionSettings;
struct TSerialCommand;
enum class TSender;

class TSendArea : public QObject {
    Q_OBJECT

public:
    // autoSendChanged: called whenever auto send is switched or counts.
    TSendArea(TTerminalSession &session, TDialogs &dialogs, QWidget *window,
              std::function<void()> autoSendChanged = {});
    ~TSendArea() override;

    // Creates lblSend and memoSend in pnlBottom (the window places memoSend)
    // and the send options in pnlSendOptions (btnSend is placed by the window).
    void Build(QWidget *pnlBottom, QWidget *pnlSendOptions);
    void ApplyTexts();

    // The command the send box and its options describe.
    TSerialCommand CurrentCommand() const;
    // Shows cmd in the send box with its options.
    void LoadCommand(const TSerialCommand &cmd);

    // The new-line choice as kept in the settings: "CRLF", "LF" or "CR";
    // anything else sets CR LF.
    QString NewLineMode() const;
    void SetNewLineMode(const QString &mode);

    // The send options remembered between runs: into s, and back from what
    // s holds (members it lacks stay as they are).
    void SaveSettings(TSessionSettings &s) const;
    void RestoreSettings(const TSessionSettings &s);

    // HEX send clears and disables the new-line option.
    void UpdateSendOptions();
    void UpdateAutoSendLabel();
    // Switches auto send off (timer stopped, box unchecked, count reset).
    void StopAutoSend();
    // Auto send counts as on while its box is checked or its timer runs.
    bool AutoSendActive() const;
    int64_t AutoSendCount() const { return FAutoSendCount; }

    // The send text with CR LF line breaks, as it goes on the line. Text
    // set by SetSendText and not edited since comes back exactly as given.
    QString SendText() const;
    // Sets the send text; CR LF, lone CR and lone LF all show as line breaks.
    void SetSendText(const QString &text);

    // Controls (object names as given).
    QLabel *lblSend = nullptr;
    QPlainTextEdit *memoSend = nullptr;
    // The wrapping options (all of the bar's controls but btnSend).
    QWidget *pnlSendFlow = nullptr;
    QCheckBox *chkHexSend = nullptr;
    QCheckBox *chkSendNewLine = nullptr;
    // What the new line is: CR LF (default), LF or CR.
    QComboBox *cmbNewLine = nullptr;
    QCheckBox *chkAutoSend = nullptr;
    QLineEdit *edtInterval = nullptr;
    QLabel *lblMs = nullptr;
    QLabel *lblAutoSendCount = nullptr;
    QPushButton *btnCalcCRC = nullptr;
    QPushButton *btnSend = nullptr;
    QTimer *tmrAutoSend = nullptr;

public slots:
    void btnSendClick();
    void chkHexSendChange();
    void chkAutoSendChange();
    void tmrAutoSendTimer();
    void btnCalcCRCClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void LayoutOptions();
    // Sends the send box's command as who; a failure (now or when the write
    // ends) switches auto send off and is shown.
    void Send(TSender who);
    void SendFailed(const std::string &error);
    std::string NewLineText() const;

    TTerminalSession &FSession;
    TDialogs &FDialogs;
    QWidget *FWindow;
    std::function<void()> FAutoSendChanged;
    QWidget *FOptions = nullptr;
    int64_t FAutoSendCount = 0;
    // The last text given to SetSendText and how the box showed it: a lone
    // CR or LF of a library command must not turn into CR LF on the line.
    QString FLoadedText;
    QString FLoadedShown;
    bool FHasLoadedText = false;
};
