#pragma once
// TScriptedDialogs: the TDialogs test double. Nothing is ever shown; every
// call is logged and answered from a queue that the test fills beforehand.
//
//   auto dialogs = std::make_unique<TScriptedDialogs>();
//   TScriptedDialogs &d = *dialogs;              // keep a reference
//   TMainForm form(std::move(dialogs));
//   d.QueueConfirm(true);                        // next Confirm says Yes
//   d.QueueSaveFile("/tmp/out.txt");             // next SaveFile picks this
//   d.QueueCancel(TDialogKind::OpenFile);        // next OpenFile is cancelled
//   ... drive the window ...
//   EXPECT_EQ(d.Count(TDialogKind::Error), 0);
//   EXPECT_EQ(d.Last(TDialogKind::Message)->Text, "Exported to: /tmp/out.txt");
//
// One queue per kind, used first in, first out. An empty queue answers No /
// cancel and the log entry is marked Unscripted, so a test can tell that
// the code asked something it did not expect (UnscriptedCount()).
//
// Answers:
//   Confirm        QueueConfirm(yes)
//   Choose         QueueChoice(0 or 1) / QueueCancel(Choose) (answers -1)
//   OpenFile       QueueOpenFile(path)   / QueueCancel(OpenFile)
//   SaveFile       QueueSaveFile(path)   / QueueCancel(SaveFile); the default
//                  extension of the request is added as the real dialog does
//   InputQuery     QueueInput(text)      / QueueCancel(InputQuery) (value kept)
//   PickColor      QueueColor(colour)    / QueueCancel(PickColor)
//   ExportOptions  QueueExportOptions(o) / QueueCancel(ExportOptions)
//   EditCommand    QueueEditCommand(typed) / QueueCancel(EditCommand): `typed`
//                  is what the user types into the real command dialog, which
//                  is built off-screen, filled and accepted, so its rules
//                  (trimming, HEX/new line, batch flag, blank name) apply.
//
// Log entries (Shown()): Kind, Title, Text, Detail, Unscripted:
//   Message/Error/Confirm: Title, Text = message
//   Choose:                Title, Text = message, Detail = "first|second"
//   OpenFile/SaveFile:     Title, Text = filter, Detail = proposed name;
//                          the whole request is in FileRequests(), its
//                          InitialDir the folder the dialog starts in
//   InputQuery:            Title, Text = prompt, Detail = preset value
//   PickColor:             Detail = preset colour name "#rrggbb"
//   ExportOptions:         Detail = "ts=0|1 hex=0|1" (initial state),
//                          followed by " raw=1" when raw was preset
//   EditCommand:           Title, Text = incoming command name
#include "uCommandManager.h"
#include "uDialogs.h"

#include <QColor>
#include <QString>

#include <deque>
#include <optional>
#include <vector>

enum class TDialogKind { Message, Error, Confirm, Choose, OpenFile, SaveFile, InputQuery, PickColor, ExportOptions, EditCommand };

struct TShownDialog {
    TDialogKind Kind;
    QString Title;
    QString Text;
    QString Detail;
    bool Unscripted = false;
};

class TScriptedDialogs : public TDialogs {
public:
    // ---- scripting
    void QueueConfirm(bool yes);
    void QueueChoice(int answer);
    void QueueOpenFile(const QString &path);
    void QueueSaveFile(const QString &path);
    void QueueInput(const QString &text);
    void QueueColor(const QColor &colour);
    void QueueExportOptions(const TExportOptions &opts);
    void QueueEditCommand(const TSerialCommand &typed);
    // The next dialog of this kind is cancelled (Confirm: answered No).
    void QueueCancel(TDialogKind kind);

    // ---- what was shown
    const std::vector<TShownDialog> &Shown() const { return FShown; }
    const std::vector<TFileDialogRequest> &FileRequests() const { return FFileRequests; }
    int Count(TDialogKind kind) const;
    // Most recent entry of that kind, or nullptr.
    const TShownDialog *Last(TDialogKind kind) const;
    int UnscriptedCount() const;
    // Answers queued but not used yet, over all kinds.
    int PendingAnswers() const;
    // Forget the log and every queued answer.
    void Clear();

    // ---- TDialogs
    void ShowMessage(QWidget *parent, const QString &text, const QString &title = {}) override;
    void ShowError(QWidget *parent, const QString &text, const QString &title = {}) override;
    bool Confirm(QWidget *parent, const QString &text, const QString &title = {}) override;
    int Choose(QWidget *parent, const QString &text, const QString &first, const QString &second,
               const QString &title = {}) override;
    bool InputQuery(QWidget *parent, const QString &title, const QString &prompt, QString &value) override;
    bool PickColor(QWidget *parent, QColor &colour) override;
    bool ExportOptions(QWidget *parent, TExportOptions &opts) override;
    bool EditCommand(QWidget *parent, const QString &title, TSerialCommand &cmd) override;

protected:
    bool OpenFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName) override;
    bool SaveFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName) override;

private:
    template <class T>
    using TQueue = std::deque<std::optional<T>>; // nullopt = cancel

    // Pops the next answer; false when the queue was empty (logged as unscripted).
    template <class T>
    bool Next(TQueue<T> &q, std::optional<T> &answer);
    TShownDialog &Log(TDialogKind kind, const QString &title, const QString &text, const QString &detail = {});

    std::deque<bool> FConfirms;
    std::deque<int> FChoices;
    TQueue<QString> FOpenFiles, FSaveFiles, FInputs;
    TQueue<QColor> FColours;
    TQueue<TExportOptions> FExportOptions;
    TQueue<TSerialCommand> FCommands;
    std::vector<TShownDialog> FShown;
    std::vector<TFileDialogRequest> FFileRequests;
};
