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
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWindow>

#include <functional>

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

bool ShowFileDialog(QWidget *parent, const TFileDialogRequest &req, QString &fileName, bool save)
{
    QFileDialog dlg(parent, req.Title, req.InitialDir);
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QStringList filters = TQtDialogs::ConvertFilter(req.Filter);
    if (!filters.isEmpty())
        dlg.setNameFilters(filters);
    QString ext = req.DefaultExt;
    while (ext.startsWith(QLatin1Char('.')))
        ext.remove(0, 1);
    if (!ext.isEmpty())
        dlg.setDefaultSuffix(ext);
    if (!req.ProposedName.isEmpty())
        dlg.selectFile(req.ProposedName);
    if (save && !req.ConfirmOverwrite)
        dlg.setOption(QFileDialog::DontConfirmOverwrite);
    if (dlg.exec() != QDialog::Accepted)
        return false;
    const QStringList chosen = dlg.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return false;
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

bool TQtDialogs::IsOnScreen(const QWidget *window)
{
    const QWindow *handle = window ? window->windowHandle() : nullptr;
    return window && window->isVisible() && handle && handle->isExposed();
}

namespace {

// Runs a function once a window that is being shown is on the screen
// (mapped and exposed); goes with the window if that never happens.
class TWhenOnScreen : public QObject {
public:
    TWhenOnScreen(QWidget *top, std::function<void()> fn) : QObject(top), FTop(top), FFn(std::move(fn))
    {
        top->installEventFilter(this);
        Watch();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == FTop && event->type() == QEvent::Show)
            Watch();
        else if (watched == FWindow && event->type() == QEvent::Expose)
            // After the window has taken the expose in, not inside it.
            QTimer::singleShot(0, this, [this] { Fire(); });
        return false;
    }

private:
    void Watch()
    {
        QWindow *w = FTop->windowHandle();
        if (w && w != FWindow) {
            FWindow = w;
            w->installEventFilter(this);
        }
        QTimer::singleShot(0, this, [this] { Fire(); });
    }
    void Fire()
    {
        if (!FFn || !TQtDialogs::IsOnScreen(FTop))
            return;
        std::function<void()> fn = std::move(FFn);
        FFn = nullptr;
        FTop->removeEventFilter(this);
        if (FWindow)
            FWindow->removeEventFilter(this);
        deleteLater();
        fn(); // may run a nested event loop; this object is not touched after
    }

    QWidget *FTop;
    QPointer<QWindow> FWindow;
    std::function<void()> FFn;
};

// A message box that stays until the user answers it (OK, Escape or the
// close button). Hidden by anything else (a timer, a focus change), it is
// shown again; when the program is told to end, exec returns with the box
// still up and it goes.
void RunMessageBox(QMessageBox::Icon icon, QWidget *parent, const QString &text, const QString &title)
{
    const QPointer<QWidget> guard(parent);
    QMessageBox box(icon, BoxTitle(title), text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("dlgMessage"));
    for (;;) {
        box.exec();
        if (box.clickedButton() || box.isVisible() || (parent && !guard))
            return;
    }
}

} // namespace

void TQtDialogs::ShowBox(int icon, QWidget *parent, const QString &text, const QString &title)
{
    const auto kind = static_cast<QMessageBox::Icon>(icon);
    // A window that is still coming up (never shown yet, or shown but not
    // yet mapped) gets its box once it is on the screen: a box opened before
    // its window can be lost in the window's own mapping.
    QWidget *top = parent ? parent->window() : nullptr;
    const bool comingUp = top && !IsOnScreen(top) && (top->isVisible() || !top->windowHandle());
    if (!comingUp) {
        RunMessageBox(kind, parent, text, title);
        return;
    }
    const QPointer<QWidget> p(parent);
    new TWhenOnScreen(top, [kind, p, text, title] {
        if (p)
            RunMessageBox(kind, p, text, title);
    });
}

void TQtDialogs::ShowMessage(QWidget *parent, const QString &text, const QString &title)
{
    ShowBox(QMessageBox::Information, parent, text, title);
}

void TQtDialogs::ShowError(QWidget *parent, const QString &text, const QString &title)
{
    ShowBox(QMessageBox::Critical, parent, text, title);
}

bool TQtDialogs::Confirm(QWidget *parent, const QString &text, const QString &title)
{
    QMessageBox box(QMessageBox::Question, BoxTitle(title), text, QMessageBox::Yes | QMessageBox::No, parent);
    // Escape and closing the box count as No, so the result is true only for an explicit Yes.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

int TQtDialogs::Choose(QWidget *parent, const QString &text, const QString &first, const QString &second,
                       const QString &title)
{
    QMessageBox box(QMessageBox::Question, BoxTitle(title), text, QMessageBox::NoButton, parent);
    QPushButton *one = box.addButton(first, QMessageBox::AcceptRole);
    QPushButton *two = box.addButton(second, QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(Tr("CANCEL"), QMessageBox::RejectRole);
    one->setObjectName(QStringLiteral("btnChoiceFirst"));
    two->setObjectName(QStringLiteral("btnChoiceSecond"));
    cancel->setObjectName(QStringLiteral("btnChoiceCancel"));
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == one)
        return 0;
    if (box.clickedButton() == two)
        return 1;
    return -1;
}

bool TQtDialogs::OpenFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName)
{
    return ShowFileDialog(parent, req, fileName, false);
}

bool TQtDialogs::SaveFileIn(QWidget *parent, const TFileDialogRequest &req, QString &fileName)
{
    return ShowFileDialog(parent, req, fileName, true);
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

std::unique_ptr<QDialog> TQtDialogs::CreateExportOptionsDialog(QWidget *parent, const TExportOptions &opts)
{
    auto dlg = std::make_unique<QDialog>(parent);
    dlg->setObjectName(QStringLiteral("dlgExportOptions"));
    dlg->setWindowTitle(Tr("EXPORT_RECV_TITLE"));
    dlg->setFixedSize(280, 180);
    dlg->setWindowFlags((dlg->windowFlags() | Qt::MSWindowsFixedSizeDialogHint) &
                        ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowContextHelpButtonHint));

    auto *chkTs = new QCheckBox(Tr("EXPORT_OPT_TIMESTAMP"), dlg.get());
    chkTs->setObjectName(QStringLiteral("chkExportTimestamp"));
    chkTs->setGeometry(20, 20, 240, chkTs->sizeHint().height());
    chkTs->setChecked(opts.IncludeTimestamps);

    auto *chkHex = new QCheckBox(Tr("EXPORT_OPT_HEX"), dlg.get());
    chkHex->setObjectName(QStringLiteral("chkExportHex"));
    chkHex->setGeometry(20, 50, 240, chkHex->sizeHint().height());
    chkHex->setChecked(opts.Hex);

    // The received bytes as they came: no stamps, no text conversion.
    auto *chkRaw = new QCheckBox(Tr("EXPORT_OPT_RAW"), dlg.get());
    chkRaw->setObjectName(QStringLiteral("chkExportRaw"));
    chkRaw->setGeometry(20, 80, 240, chkRaw->sizeHint().height());
    chkRaw->setChecked(opts.Raw);
    // One entry per frame, as the view shows them, rather than per record.
    auto *chkShown = new QCheckBox(Tr("EXPORT_OPT_AS_SHOWN"), dlg.get());
    chkShown->setObjectName(QStringLiteral("chkExportAsShown"));
    chkShown->setGeometry(20, 110, 240, chkShown->sizeHint().height());
    chkShown->setChecked(opts.AsShown);
    auto rawRules = [chkTs, chkHex, chkShown](bool raw) {
        chkTs->setEnabled(!raw);
        chkHex->setEnabled(!raw);
        chkShown->setEnabled(!raw);
    };
    rawRules(opts.Raw);
    QObject::connect(chkRaw, &QCheckBox::toggled, dlg.get(), rawRules);

    auto *ok = new QPushButton(Tr("OK"), dlg.get());
    ok->setObjectName(QStringLiteral("btnExportOK"));
    ok->setGeometry(60, 142, 75, ok->sizeHint().height());
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, dlg.get(), &QDialog::accept);

    // Escape rejects a QDialog, so Cancel is also the escape button.
    auto *cancel = new QPushButton(Tr("CANCEL"), dlg.get());
    cancel->setObjectName(QStringLiteral("btnExportCancel"));
    cancel->setGeometry(145, 142, 75, cancel->sizeHint().height());
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, dlg.get(), &QDialog::reject);
    return dlg;
}

TExportOptions TQtDialogs::ReadExportOptions(const QDialog &dlg)
{
    TExportOptions o;
    if (auto *c = dlg.findChild<QCheckBox *>(QStringLiteral("chkExportTimestamp")))
        o.IncludeTimestamps = c->isChecked();
    if (auto *c = dlg.findChild<QCheckBox *>(QStringLiteral("chkExportHex")))
        o.Hex = c->isChecked();
    if (auto *c = dlg.findChild<QCheckBox *>(QStringLiteral("chkExportRaw")))
        o.Raw = c->isChecked();
    if (auto *c = dlg.findChild<QCheckBox *>(QStringLiteral("chkExportAsShown")))
        o.AsShown = c->isChecked();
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
