#pragma once
// The small modal dialog in which the user creates or edits one library
// command. Built entirely in code; it only edits a TSerialCommand value,
// storing it is the caller's business. Control objectNames are the field
// names below, so tests can find them.
#include "uCommandManager.h"

#include <QDialog>
#include <QString>

#include <string>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QString;
class QWidget;

class TCmdEditDlg : public QDialog {
    Q_OBJECT
public:
    TCmdEditDlg(QWidget *owner, const QString &title, const TSerialCommand &cmd);

    // Captions from the string table in the current language.
    void ApplyTexts();
    // The controls as a command: name and remark trimmed of characters with
    // codes up to 32 at both ends, content untouched with CR LF line breaks,
    // no new line in HEX mode, the batch flag as the command came in.
    TSerialCommand ReadCommand() const;
    // After the dialog has closed: with OK and a non-blank name, cmd becomes
    // ReadCommand() and the result is true; otherwise cmd is left alone.
    bool TakeResult(TSerialCommand &cmd) const;

    QLineEdit *edtName;
    QPlainTextEdit *memoContent;
    QLineEdit *edtRemark;
    QCheckBox *chkHex;
    QCheckBox *chkNewLine;
    QLabel *lblName;
    QLabel *lblContent;
    QLabel *lblRemark;
    QDialogButtonBox *pnlButtons;

public slots:
    // HEX clears and disables the new-line box; without HEX it is enabled
    // (but not checked again).
    void UpdateNewLineState();

private:
    bool FBatchEnabled;
    // The content the dialog opened with and how the editor showed it: an
    // unedited content comes back byte for byte (a lone CR or LF included).
    std::string FOriginalContent;
    QString FShownContent;
};

// Removes leading and trailing characters with codes up to 32.
std::string TrimControlAndBlanks(const std::string &s);

// Shows the dialog modally for cmd. True when closed with OK and a
// non-blank name; cmd then holds the edited command. The dialog is gone
// when this returns.
bool EditCommand(QWidget *owner, const QString &title, TSerialCommand &cmd);
