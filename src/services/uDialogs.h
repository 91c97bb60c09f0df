#pragma once
// Every modal interaction of the program goes through TDialogs, so that tests
// can script the answers and read what was shown. Production code uses
// TQtDialogs; tests use TScriptedDialogs (tests/qtmain).
//
// File filters are given in the "Description|*.ext|Description|*.a;*.b" form
// of the string table; implementations convert them for the toolkit.

#include "uDialogFolders.h"

#include <QColor>
#include <QString>

class QWidget;
struct TSerialCommand;

enum class TMsgIcon { Information, Warning, Error };

struct TExportOptions {
    bool IncludeTimestamps = false;
    bool Hex = false;
    // Exactly the received bytes in order, nothing added (the other
    // options do not apply then).
    bool Raw = false;
    // One entry per frame as the receive view cuts and shows it (its
    // framing, decode and encoding), instead of one per record.
    bool AsShown = false;
};

struct TFileDialogRequest {
    QString Title;           // may be empty: the toolkit's default title
    QString Filter;          // "Text files (*.txt)|*.txt"
    QString DefaultExt;      // "txt" or ".txt"; added when the name has none
    // The kind's own start folder until one is remembered; empty: the
    // user's documents folder. OpenFileIn and SaveFileIn get the folder
    // the dialog starts in.
    QString InitialDir;
    QString ProposedName;    // save dialogs: file name offered to the user
    bool ConfirmOverwrite = true; // save dialogs: ask before replacing a file
    // The kind of file ("commands", "export", ...): a kind's dialog starts
    // where its last file was picked. Empty: nothing is remembered.
    QString Kind;
};

class TDialogs {
public:
    virtual ~TDialogs() = default;

    // Plain message box (information icon, OK). Empty title: "Tarvi".
    virtual void ShowMessage(QWidget *parent, const QString &text, const QString &title = {}) = 0;
    // Error box (error icon, OK). Empty title: "Tarvi".
    virtual void ShowError(QWidget *parent, const QString &text, const QString &title = {}) = 0;
    // Yes/No confirmation; true only for Yes.
    virtual bool Confirm(QWidget *parent, const QString &text, const QString &title = {}) = 0;
    // A question with two answers and Cancel: 0 for first, 1 for second,
    // -1 for Cancel (also Escape and the window's close button).
    virtual int Choose(QWidget *parent, const QString &text, const QString &first, const QString &second,
                       const QString &title = {}) = 0;

    // Return false when cancelled; on true, fileName holds the chosen full
    // path. The dialog starts in the request kind's folder (Folders()), and
    // the folder of the file picked becomes that kind's.
    bool OpenFile(QWidget *parent, const TFileDialogRequest &req, QString &fileName);
    bool SaveFile(QWidget *parent, const TFileDialogRequest &req, QString &fileName);
    TDialogFolders &Folders() { return FFolders; }

    // Text prompt. value is the preset on entry; on cancel the preset comes
    // back unchanged and the result is false.
    virtual bool InputQuery(QWidget *parent, const QString &title, const QString &prompt, QString &value) = 0;

    // Colour dialog preset to colour; true when the user confirmed.
    virtual bool PickColor(QWidget *parent, QColor &colour) = 0;

    // The receive export's options dialog; opts holds the initial state.
    virtual bool ExportOptions(QWidget *parent, TExportOptions &opts) = 0;

    // The command add/edit dialog; true when OK was pressed with a non-blank name.
    virtual bool EditCommand(QWidget *parent, const QString &title, TSerialCommand &cmd) = 0;

protected:
    // The dialogs themselves; req.InitialDir is the folder to start in.
    virtual bool OpenFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName) = 0;
    virtual bool SaveFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName) = 0;

private:
    bool RunFileDialog(QWidget *parent, const TFileDialogRequest &req, QString &fileName, bool save);

    TDialogFolders FFolders;
};
