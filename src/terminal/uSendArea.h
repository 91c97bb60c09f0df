#pragma once
// The send area at the bottom of the main window: the text box, the HEX and
// new-line options, auto send with its timer and counter, the CRC button and
// the one routine every sender goes through, SendCommand.
//
// Send area, auto-send timer and batch sender all call SendCommand, which
// turns a command into bytes, writes them and records what was written. It
// never shows a message itself; its callers decide how to report.
#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QWidget;

class TMainForm;
struct TSerialCommand;

class TSendArea : public QObject {
    Q_OBJECT

public:
    explicit TSendArea(TMainForm &form);
    ~TSendArea() override;

    // Creates lblSend and memoSend in pnlBottom (the window places memoSend)
    // and the send options in pnlSendOptions (btnSend is placed by the window).
    void Build(QWidget *pnlBottom, QWidget *pnlSendOptions);
    void ApplyTexts();

    // Writes the command's bytes. True: written, or nothing to write. False:
    // errorText says why; nothing was written or recorded.
    bool SendCommand(const TSerialCommand &cmd, QString &errorText);
    // Turns the command's content into the bytes SendCommand would write.
    // False with errorText on a bad hexadecimal token.
    bool BuildCommandBytes(const TSerialCommand &cmd, std::vector<uint8_t> &bytes, QString &errorText) const;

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
    QCheckBox *chkHexSend = nullptr;
    QCheckBox *chkSendNewLine = nullptr;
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

private:
    void LayoutOptions();

    TMainForm &FForm;
    QWidget *FOptions = nullptr;
    int64_t FAutoSendCount = 0;
    // The last text given to SetSendText and how the box showed it: a lone
    // CR or LF of a library command must not turn into CR LF on the line.
    QString FLoadedText;
    QString FLoadedShown;
    bool FHasLoadedText = false;
};
