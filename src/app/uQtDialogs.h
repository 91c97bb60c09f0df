#pragma once
// The production dialogs: Qt message boxes, file, text, colour dialogs, the
// receive export's options dialog and the command edit dialog.
//
// A message or error box stays until the user answers it: hidden by anything
// else it comes back. One for a window that is still coming up (created but
// never shown, or shown but not yet on the screen) waits until the window is
// on the screen; the call then returns at once.
#include "uDialogs.h"

#include <QStringList>
#include <memory>

class QDialog;

class TQtDialogs : public TDialogs {
public:
    void ShowMessage(QWidget *parent, const QString &text, const QString &title = {}) override;
    void ShowError(QWidget *parent, const QString &text, const QString &title = {}) override;
    bool Confirm(QWidget *parent, const QString &text, const QString &title = {}) override;
    int Choose(QWidget *parent, const QString &text, const QString &first, const QString &second,
               const QString &title = {}) override;
    bool InputQuery(QWidget *parent, const QString &title, const QString &prompt, QString &value) override;
    bool PickColor(QWidget *parent, QColor &colour) override;
    bool ExportOptions(QWidget *parent, TExportOptions &opts) override;
    bool EditCommand(QWidget *parent, const QString &title, TSerialCommand &cmd) override;

    // "Text files (*.txt)|*.txt|Curves (*.csv;*.txt)|*.csv;*.txt" as Qt name
    // filters: {"Text files (*.txt)", "Curves (*.csv *.txt)"}. A group
    // of patterns already ending the description is replaced by the real patterns
    // (Qt reads the patterns from the last parentheses); a description
    // without patterns matches everything.
    static QStringList ConvertFilter(const QString &filter);
    // fileName with ".ext" appended when its last path component has no
    // extension; ext may be given with or without the dot; empty ext or
    // empty name: unchanged.
    static QString ApplyDefaultExt(const QString &fileName, const QString &ext);

    // The export options dialog, not yet shown: 280 x 180, check boxes
    // chkExportTimestamp, chkExportHex, chkExportRaw (which disables the
    // others while checked), chkExportAsShown, buttons btnExportOK and
    // btnExportCancel.
    // ReadExportOptions gives the boxes' states.
    static std::unique_ptr<QDialog> CreateExportOptionsDialog(QWidget *parent, const TExportOptions &opts);
    static TExportOptions ReadExportOptions(const QDialog &dlg);

    // The window is shown, mapped and exposed.
    static bool IsOnScreen(const QWidget *window);

protected:
    bool OpenFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName) override;
    bool SaveFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName) override;

private:
    // ShowMessage and ShowError: shown at once, or, for a window still
    // coming up, once it is on the screen (then the call returns at once);
    // either way the box stays until answered.
    static void ShowBox(int icon, QWidget *parent, const QString &text, const QString &title);
};
