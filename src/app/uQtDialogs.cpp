/*
 * Runs modal Qt dialogs and turns what the user did into plain return values. The file, text,
 * colour and export dialogs write their by-reference result only after the user accepts, so a
 * cancelled dialog leaves the caller's value as it was. Open and save share one routine, which
 * turns the request's filter string into Qt name filters and, for a save, completes the chosen
 * name with the default extension. The export dialog is built and read back by separate methods
 * that find its check boxes by object name.
 */
#include "uQtDialogs.h"

#include "uCmdEditDlg.h"
#include "uI18nManager.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

namespace {

// The table's text is taken as UTF-8, which is how fromStdString decodes it.
QString Tr(const char *key)
{
    return QString::fromStdString(I18n().Translate(key));
}

QString BoxTitle(const QString &title)
{
    return title.isEmpty() ? QStringLiteral("Tarvi") : title;
}

// Qt wants "Desc (*.a *.b)"; the table writes "Desc (*.a;*.b)|*.a;*.b".
QString QtFilter(QString desc, const QString &patterns)
{
    // Patterns are trimmed and blank ones dropped, so "*.csv; ;*.txt" gives "*.csv *.txt". With
    // none left, "*" stands in and the entry matches every file.
    QStringList list;
    for (const QString &p : patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        QString t = p.trimmed();
        if (!t.isEmpty())
            list << t;
    }
    if (list.isEmpty())
        list << QStringLiteral("*");
    // Only a group of patterns is replaced: "Data (v2)" keeps its words.
    static const QRegularExpression trailingGroup(QStringLiteral("\\s*\\([^()]*\\*[^()]*\\)\\s*$"));
    // The old group has to go before the new one is appended: "Curves (*.csv;*.txt)" shrinks to
    // "Curves" and ends as "Curves (*.csv *.txt)". If nothing but the group was there, the bare
    // patterns become the filter.
    desc.remove(trailingGroup);
    desc = desc.trimmed();
    QString joined = list.join(QLatin1Char(' '));
    return desc.isEmpty() ? joined : desc + QStringLiteral(" (") + joined + QLatin1Char(')');
}

// Returns false and leaves fileName untouched when the user cancels or no usable name comes back.
bool RunFileDialog(QWidget *parent, const TFileDialogRequest &req, QString &fileName, bool save)
{
    QFileDialog dlg(parent, req.Title, req.InitialDir);
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile lets a save name a file that does not exist yet; ExistingFile makes an open insist
    // on one that does.
    dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QStringList filters = TQtDialogs::ConvertFilter(req.Filter);
    if (!filters.isEmpty())
        dlg.setNameFilters(filters);
    // Leading dots are stripped so that "txt" and ".txt" in the request mean the same suffix here
    // and in ApplyDefaultExt below.
    QString ext = req.DefaultExt;
    while (ext.startsWith(QLatin1Char('.')))
        ext.remove(0, 1);
    if (!ext.isEmpty())
        dlg.setDefaultSuffix(ext);
    if (!req.ProposedName.isEmpty())
        dlg.selectFile(req.ProposedName);
    // Qt asks before overwriting by default, so the option is needed only to turn the question
    // off.
    if (save && !req.ConfirmOverwrite)
        dlg.setOption(QFileDialog::DontConfirmOverwrite);
    if (dlg.exec() != QDialog::Accepted)
        return false;
    const QStringList chosen = dlg.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return false;
    // A name that already got its suffix from the dialog passes through ApplyDefaultExt unchanged,
    // so the extension is not doubled. An opened file must keep its exact name and skips this
    // step.
    fileName = save ? TQtDialogs::ApplyDefaultExt(chosen.first(), ext) : chosen.first();
    return true;
}

} // namespace

QStringList TQtDialogs::ConvertFilter(const QString &filter)
{
    // The parts alternate between description and patterns, hence the step of two. Empty parts are
    // kept by the split, because dropping them would shift the later pairs.
    QStringList out;
    const QStringList parts = filter.split(QLatin1Char('|'));
    if (filter.trimmed().isEmpty())
        return out;
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        const QString desc = parts[i].trimmed();
        const QString patterns = i + 1 < parts.size() ? parts[i + 1] : QString();
        // A trailing bar, as in "Text|*.txt|", leaves one empty part at the end; it is skipped
        // instead of becoming a filter without a name.
        if (desc.isEmpty() && patterns.trimmed().isEmpty())
            continue;
        out << QtFilter(desc, patterns);
    }
    return out;
}

QString TQtDialogs::ApplyDefaultExt(const QString &fileName, const QString &ext)
{
    QString e = ext;
    while (e.startsWith(QLatin1Char('.')))
        e.remove(0, 1);
    if (e.isEmpty() || fileName.isEmpty())
        return fileName;
    // Both separators count, whatever the platform. Without any, slash is -1 and the base is the
    // whole name. Looking only at the base keeps a dot in a folder from passing as an extension:
    // "run.1/log" with "txt" becomes "run.1/log.txt".
    const qsizetype slash = std::max(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
    const QString base = fileName.mid(slash + 1);
    if (base.isEmpty())
        return fileName; // a folder, not a file name
    // The dot must have characters on both sides to mark an extension. With "txt", "log.csv" stays
    // as it is, while ".log" has its dot at 0 and becomes ".log.txt".
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && dot < base.size() - 1)
        return fileName; // has an extension already
    if (dot == base.size() - 1 && dot > 0)
        return fileName + e; // "name." -> "name.ext"
    return fileName + QLatin1Char('.') + e;
}

void TQtDialogs::ShowMessage(QWidget *parent, const QString &text, const QString &title)
{
    QMessageBox box(QMessageBox::Information, BoxTitle(title), text, QMessageBox::Ok, parent);
    box.exec();
}

void TQtDialogs::ShowError(QWidget *parent, const QString &text, const QString &title)
{
    QMessageBox box(QMessageBox::Critical, BoxTitle(title), text, QMessageBox::Ok, parent);
    box.exec();
}

bool TQtDialogs::Confirm(QWidget *parent, const QString &text, const QString &title)
{
    QMessageBox box(QMessageBox::Question, BoxTitle(title), text, QMessageBox::Yes | QMessageBox::No, parent);
    // Escape and closing the box count as No, so the result is true only for an explicit Yes.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

// Returns 0 for first, 1 for second and -1 for Cancel, Escape or closing the box.
int TQtDialogs::Choose(QWidget *parent, const QString &text, const QString &first, const QString &second,
                       const QString &title)
{
    QMessageBox box(QMessageBox::Question, BoxTitle(title), text, QMessageBox::NoButton, parent);
    QPushButton *a = box.addButton(first, QMessageBox::AcceptRole);
    QPushButton *b = box.addButton(second, QMessageBox::DestructiveRole);
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(a);
    box.setEscapeButton(cancel);
    // The result of exec is ignored because custom buttons have no standard button code; the
    // clicked button is compared by pointer instead. The box owns the buttons, so this must happen
    // while it is alive.
    box.exec();
    if (box.clickedButton() == a)
        return 0;
    if (box.clickedButton() == b)
        return 1;
    return -1;
}

bool TQtDialogs::OpenFile(QWidget *parent, const TFileDialogRequest &req, QString &fileName)
{
    return RunFileDialog(parent, req, fileName, false);
}

bool TQtDialogs::SaveFile(QWidget *parent, const TFileDialogRequest &req, QString &fileName)
{
    return RunFileDialog(parent, req, fileName, true);
}

// On entry value fills the edit line, and on acceptance it receives the edited text, which may be
// empty.
bool TQtDialogs::InputQuery(QWidget *parent, const QString &title, const QString &prompt, QString &value)
{
    QInputDialog dlg(parent);
    dlg.setInputMode(QInputDialog::TextInput);
    dlg.setWindowTitle(BoxTitle(title));
    dlg.setLabelText(prompt);
    dlg.setTextValue(value);
    dlg.setOkButtonText(Tr("OK"));
    dlg.setCancelButtonText(Tr("CANCEL"));
    if (dlg.exec() != QDialog::Accepted)
        return false;
    value = dlg.textValue();
    return true;
}

bool TQtDialogs::PickColor(QWidget *parent, QColor &colour)
{
    // The colour passed in is preselected. Cancelling yields an invalid colour, which is how it is
    // told apart from a choice.
    QColor chosen = QColorDialog::getColor(colour, parent);
    if (!chosen.isValid())
        return false;
    colour = chosen;
    return true;
}

// The caller owns the dialog through the returned pointer, but parent, when given, is also its
// QObject parent and deletes its children. The pointer must therefore be released before parent is
// destroyed.
std::unique_ptr<QDialog> TQtDialogs::CreateExportOptionsDialog(QWidget *parent, const TExportOptions &opts)
{
    auto dlg = std::make_unique<QDialog>(parent);
    dlg->setObjectName(QStringLiteral("dlgExportOptions"));
    dlg->setWindowTitle(Tr("EXPORT_RECV_TITLE"));
    dlg->setFixedSize(280, 150);
    // The flags are changed before the dialog is shown, since setWindowFlags hides a visible
    // window.
    dlg->setWindowFlags((dlg->windowFlags() | Qt::MSWindowsFixedSizeDialogHint) &
                        ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowContextHelpButtonHint));

    // The controls are children of the dialog and are deleted with it. Positions and widths are
    // fixed, while heights come from sizeHint and so follow the style and font.
    auto *chkTs = new QCheckBox(Tr("EXPORT_OPT_TIMESTAMP"), dlg.get());
    chkTs->setObjectName(QStringLiteral("chkExportTimestamp"));
    chkTs->setGeometry(20, 20, 240, chkTs->sizeHint().height());
    chkTs->setChecked(opts.IncludeTimestamps);

    auto *chkHex = new QCheckBox(Tr("EXPORT_OPT_HEX"), dlg.get());
    chkHex->setObjectName(QStringLiteral("chkExportHex"));
    chkHex->setGeometry(20, 50, 240, chkHex->sizeHint().height());
    chkHex->setChecked(opts.Hex);

    auto *ok = new QPushButton(Tr("OK"), dlg.get());
    ok->setObjectName(QStringLiteral("btnExportOK"));
    // OK spans 60 to 135 and Cancel 145 to 220, which leaves 60 pixels on either side of the 280
    // wide dialog.
    ok->setGeometry(60, 90, 75, ok->sizeHint().height());
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, dlg.get(), &QDialog::accept);

    // Escape rejects a QDialog, so Cancel is also the escape button.
    auto *cancel = new QPushButton(Tr("CANCEL"), dlg.get());
    cancel->setObjectName(QStringLiteral("btnExportCancel"));
    cancel->setGeometry(145, 90, 75, cancel->sizeHint().height());
    // Without this, Cancel would become the default button when focused; now Enter stays with OK.
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, dlg.get(), &QDialog::reject);
    return dlg;
}

TExportOptions TQtDialogs::ReadExportOptions(const QDialog &dlg)
{
    // The names must match those set in CreateExportOptionsDialog. If a box is not found, its
    // option keeps the default of TExportOptions.
    TExportOptions o;
    if (auto *c = dlg.findChild<QCheckBox *>(QStringLiteral("chkExportTimestamp")))
        o.IncludeTimestamps = c->isChecked();
    if (auto *c = dlg.findChild<QCheckBox *>(QStringLiteral("chkExportHex")))
        o.Hex = c->isChecked();
    return o;
}

bool TQtDialogs::ExportOptions(QWidget *parent, TExportOptions &opts)
{
    std::unique_ptr<QDialog> dlg = CreateExportOptionsDialog(parent, opts);
    if (dlg->exec() != QDialog::Accepted)
        return false;
    opts = ReadExportOptions(*dlg);
    return true;
}

bool TQtDialogs::EditCommand(QWidget *parent, const QString &title, TSerialCommand &cmd)
{
    // The leading :: selects the free function; without it the method would call itself endlessly.
    return ::EditCommand(parent, title, cmd);
}
