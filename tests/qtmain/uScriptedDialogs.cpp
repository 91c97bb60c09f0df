#include "uScriptedDialogs.h"

#include "uCmdEditDlg.h"
#include "uQtDialogs.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <algorithm>

void TScriptedDialogs::QueueConfirm(bool yes) { FConfirms.push_back(yes); }
void TScriptedDialogs::QueueChoice(int answer) { FChoices.push_back(answer); }
void TScriptedDialogs::QueueOpenFile(const QString &path) { FOpenFiles.emplace_back(path); }
void TScriptedDialogs::QueueSaveFile(const QString &path) { FSaveFiles.emplace_back(path); }
void TScriptedDialogs::QueueInput(const QString &text) { FInputs.emplace_back(text); }
void TScriptedDialogs::QueueColor(const QColor &colour) { FColours.emplace_back(colour); }
void TScriptedDialogs::QueueExportOptions(const TExportOptions &opts) { FExportOptions.emplace_back(opts); }
void TScriptedDialogs::QueueEditCommand(const TSerialCommand &typed) { FCommands.emplace_back(typed); }

void TScriptedDialogs::QueueCancel(TDialogKind kind)
{
    switch (kind) {
    case TDialogKind::Confirm: FConfirms.push_back(false); break;
    case TDialogKind::Choose: FChoices.push_back(-1); break;
    case TDialogKind::OpenFile: FOpenFiles.emplace_back(std::nullopt); break;
    case TDialogKind::SaveFile: FSaveFiles.emplace_back(std::nullopt); break;
    case TDialogKind::InputQuery: FInputs.emplace_back(std::nullopt); break;
    case TDialogKind::PickColor: FColours.emplace_back(std::nullopt); break;
    case TDialogKind::ExportOptions: FExportOptions.emplace_back(std::nullopt); break;
    case TDialogKind::EditCommand: FCommands.emplace_back(std::nullopt); break;
    case TDialogKind::Message:
    case TDialogKind::Error: break; // nothing to answer
    }
}

int TScriptedDialogs::Count(TDialogKind kind) const
{
    return static_cast<int>(std::count_if(FShown.begin(), FShown.end(),
                                          [kind](const TShownDialog &s) { return s.Kind == kind; }));
}

// Searches from the newest entry back. The pointer leads into FShown, so it is good only until the
// next dialog is logged or Clear() runs.
const TShownDialog *TScriptedDialogs::Last(TDialogKind kind) const
{
    for (auto it = FShown.rbegin(); it != FShown.rend(); ++it)
        if (it->Kind == kind)
            return &*it;
    return nullptr;
}

int TScriptedDialogs::UnscriptedCount() const
{
    return static_cast<int>(
        std::count_if(FShown.begin(), FShown.end(), [](const TShownDialog &s) { return s.Unscripted; }));
}

int TScriptedDialogs::PendingAnswers() const
{
    // Queued cancels count too: one path and one cancel for OpenFile make 2.
    return static_cast<int>(FConfirms.size() + FChoices.size() + FOpenFiles.size() + FSaveFiles.size() + FInputs.size() +
                            FColours.size() + FExportOptions.size() + FCommands.size());
}

void TScriptedDialogs::Clear()
{
    FConfirms.clear();
    FChoices.clear();
    FOpenFiles.clear();
    FSaveFiles.clear();
    FInputs.clear();
    FColours.clear();
    FExportOptions.clear();
    FCommands.clear();
    FShown.clear();
    FFileRequests.clear();
}

// Leaves answer empty both for a queued cancel and for an empty queue; the return value is what
// separates them, true for the cancel and false for the empty queue. Callers turn it into
// Unscripted and then look only at answer.
template <class T>
bool TScriptedDialogs::Next(TQueue<T> &q, std::optional<T> &answer)
{
    if (q.empty()) {
        answer.reset();
        return false;
    }
    // Must come before pop_front(), which destroys the element.
    answer = std::move(q.front());
    q.pop_front();
    return true;
}

// The reference points into a vector that may reallocate, so the caller has to finish with it
// before another dialog is logged.
TShownDialog &TScriptedDialogs::Log(TDialogKind kind, const QString &title, const QString &text,
                                    const QString &detail)
{
    FShown.push_back({kind, title, text, detail, false});
    return FShown.back();
}

void TScriptedDialogs::ShowMessage(QWidget *, const QString &text, const QString &title)
{
    Log(TDialogKind::Message, title.isEmpty() ? QStringLiteral("Tarvi") : title, text);
}

void TScriptedDialogs::ShowError(QWidget *, const QString &text, const QString &title)
{
    Log(TDialogKind::Error, title.isEmpty() ? QStringLiteral("Tarvi") : title, text);
}

bool TScriptedDialogs::Confirm(QWidget *, const QString &text, const QString &title)
{
    TShownDialog &e = Log(TDialogKind::Confirm, title.isEmpty() ? QStringLiteral("Tarvi") : title, text);
    // This queue holds plain bools rather than optionals, so Next() does not fit; the test for
    // empty has to precede front(), which is undefined on an empty deque.
    if (FConfirms.empty()) {
        e.Unscripted = true;
        return false;
    }
    bool yes = FConfirms.front();
    FConfirms.pop_front();
    return yes;
}

int TScriptedDialogs::Choose(QWidget *, const QString &text, const QString &first, const QString &second,
                             const QString &title)
{
    TShownDialog &e = Log(TDialogKind::Choose, title.isEmpty() ? QStringLiteral("Tarvi") : title, text,
                          first + QLatin1Char('|') + second);
    if (FChoices.empty()) {
        e.Unscripted = true;
        return -1;
    }
    const int answer = FChoices.front();
    FChoices.pop_front();
    return answer;
}

bool TScriptedDialogs::OpenFileIn(QWidget *, const TFileDialogRequest &req, QString &fileName)
{
    TShownDialog &e = Log(TDialogKind::OpenFile, req.Title, req.Filter, req.ProposedName);
    FFileRequests.push_back(req);
    std::optional<QString> a;
    e.Unscripted = !Next(FOpenFiles, a);
    if (!a)
        return false;
    fileName = *a;
    return true;
}

bool TScriptedDialogs::SaveFileIn(QWidget *, const TFileDialogRequest &req, QString &fileName)
{
    TShownDialog &e = Log(TDialogKind::SaveFile, req.Title, req.Filter, req.ProposedName);
    FFileRequests.push_back(req);
    std::optional<QString> a;
    e.Unscripted = !Next(FSaveFiles, a);
    if (!a)
        return false;
    fileName = TQtDialogs::ApplyDefaultExt(*a, req.DefaultExt);
    return true;
}

bool TScriptedDialogs::InputQuery(QWidget *, const QString &title, const QString &prompt, QString &value)
{
    // Logged before value is overwritten, so Detail holds the preset and not the answer.
    TShownDialog &e = Log(TDialogKind::InputQuery, title, prompt, value);
    std::optional<QString> a;
    e.Unscripted = !Next(FInputs, a);
    if (!a)
        return false;
    value = *a;
    return true;
}

bool TScriptedDialogs::PickColor(QWidget *, QColor &colour)
{
    TShownDialog &e = Log(TDialogKind::PickColor, {}, {}, colour.name());
    std::optional<QColor> a;
    e.Unscripted = !Next(FColours, a);
    if (!a)
        return false;
    colour = *a;
    return true;
}

bool TScriptedDialogs::ExportOptions(QWidget *, TExportOptions &opts)
{
    TShownDialog &e = Log(TDialogKind::ExportOptions, {}, {},
                          QStringLiteral("ts=%1 hex=%2").arg(int(opts.IncludeTimestamps)).arg(int(opts.Hex)) +
                              (opts.Raw ? QStringLiteral(" raw=1") : QString()));
    std::optional<TExportOptions> a;
    e.Unscripted = !Next(FExportOptions, a);
    if (!a)
        return false;
    opts = *a;
    return true;
}

// A scripted answer does not by itself mean true: the dialog's TakeResult() has the last word. On
// a cancel no dialog is built and cmd stays as it was.
bool TScriptedDialogs::EditCommand(QWidget *parent, const QString &title, TSerialCommand &cmd)
{
    TShownDialog &e = Log(TDialogKind::EditCommand, title, QString::fromStdString(cmd.name));
    std::optional<TSerialCommand> a;
    e.Unscripted = !Next(FCommands, a);
    if (!a)
        return false;
    // Type the answer into the real dialog, never shown, and press OK.
    TCmdEditDlg dlg(parent, title, cmd);
    dlg.edtName->setText(QString::fromStdString(a->name));
    // CRLF becomes a bare line feed, so "a\r\nb" is entered as "a\nb".
    dlg.memoContent->setPlainText(QString::fromStdString(a->content).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    dlg.edtRemark->setText(QString::fromStdString(a->remark));
    dlg.chkHex->setChecked(a->isHex);
    // Asked only after chkHex is set, in case that changes whether the box is enabled.
    // setChecked() would work on a disabled box too, which a user could not tick.
    if (dlg.chkNewLine->isEnabled())
        dlg.chkNewLine->setChecked(a->sendNewLine);
    dlg.accept();
    return dlg.TakeResult(cmd);
}
