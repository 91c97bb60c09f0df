/*
 * Lets the user edit one serial command in a modal dialog and hands it back only when confirmed.
 * The constructor fills the controls from the command, ReadCommand gathers them into a new one,
 * and TakeResult passes that on unless the dialog was cancelled or the name is empty. Content left
 * unchanged is returned exactly as it came in, because a trip through the editor would alter its
 * line endings. The batch flag has no control here and is simply carried along.
 */
#include "uCmdEditDlg.h"

#include "uI18nManager.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <limits>

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(I18n().Translate(key));
}

// The memo edits text with plain line feeds; commands keep CR LF.
QString ToEditorText(const std::string &content)
{
    QString s = QString::fromStdString(content);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}

std::string FromEditor(const QPlainTextEdit *memo)
{
    // Raw text keeps non-breaking spaces that the plain-text export would
    // turn into blanks; block and soft line breaks become CR LF.
    QString s = memo->document()->toRawText();
    // The document separates its blocks with this character, so the lines AT and OK leave as
    // "AT\r\nOK". A command that came with bare line feeds therefore gets CR LF once it is edited.
    s.replace(QChar(QChar::ParagraphSeparator), QStringLiteral("\r\n"));
    s.replace(QChar(QChar::LineSeparator), QStringLiteral("\r\n"));
    return s.toStdString();
}

} // namespace

// Strips bytes 0 to 32 from both ends and leaves inner ones alone; text made only of such bytes
// becomes empty. The unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would be
// negative there and be cut off as blanks.
std::string TrimControlAndBlanks(const std::string &s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

TCmdEditDlg::TCmdEditDlg(QWidget *owner, const QString &title, const TSerialCommand &cmd)
    : QDialog(owner), FBatchEnabled(cmd.batchEnabled)
{
    setObjectName(QStringLiteral("TCmdEditDlg"));
    setWindowTitle(title);
    setFixedSize(400, 300);
    setWindowFlags((windowFlags() | Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) &
                   ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                     Qt::WindowContextHelpButtonHint));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Inner panel above the buttons, 8 px margin; controls placed absolutely.
    auto *outer = new QWidget(this);
    auto *outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(8, 8, 8, 8);
    auto *pnl = new QWidget(outer);
    pnl->setObjectName(QStringLiteral("pnlClient"));
    outerLayout->addWidget(pnl);
    layout->addWidget(outer, 1);

    // A width or height of -1 takes the widget's own size hint.
    auto place = [](QWidget *w, int left, int top, int width = -1, int height = -1) {
        QSize hint = w->sizeHint();
        w->setGeometry(left, top, width > 0 ? width : hint.width(), height > 0 ? height : hint.height());
    };

    // This text and those of the other labels and check boxes are replaced by ApplyTexts before
    // the constructor ends.
    lblName = new QLabel(QStringLiteral("命令名称:"), pnl);
    lblName->setObjectName(QStringLiteral("lblName"));
    place(lblName, 8, 10);

    edtName = new QLineEdit(pnl);
    edtName->setObjectName(QStringLiteral("edtName"));
    // A line edit cuts its text at 32767 characters by default; a name or
    // remark from the library is kept whole.
    edtName->setMaxLength(std::numeric_limits<int>::max());
    edtName->setText(QString::fromStdString(cmd.name));
    place(edtName, 8, 28, 360);

    lblContent = new QLabel(QStringLiteral("命令内容:"), pnl);
    lblContent->setObjectName(QStringLiteral("lblContent"));
    place(lblContent, 8, 60);

    memoContent = new QPlainTextEdit(pnl);
    memoContent->setObjectName(QStringLiteral("memoContent"));
    memoContent->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memoContent->setTabChangesFocus(true); // Tab moves on, as in the one-line edits
    memoContent->setPlainText(ToEditorText(cmd.content));
    FOriginalContent = cmd.content;
    // Taken from the document after loading, not from cmd.content, since the editor has its own
    // line separators. Comparing against the original string would make every command of several
    // lines look edited.
    FShownContent = memoContent->document()->toRawText();
    place(memoContent, 8, 78, 360, 80);

    lblRemark = new QLabel(QStringLiteral("备注:"), pnl);
    lblRemark->setObjectName(QStringLiteral("lblRemark"));
    place(lblRemark, 8, 166);

    edtRemark = new QLineEdit(pnl);
    edtRemark->setObjectName(QStringLiteral("edtRemark"));
    edtRemark->setMaxLength(std::numeric_limits<int>::max());
    edtRemark->setText(QString::fromStdString(cmd.remark));
    place(edtRemark, 8, 184, 360);

    chkHex = new QCheckBox(QStringLiteral("HEX 格式"), pnl);
    chkHex->setObjectName(QStringLiteral("chkHex"));
    chkHex->setChecked(cmd.isHex);
    place(chkHex, 8, 216);

    chkNewLine = new QCheckBox(QStringLiteral("发送新行"), pnl);
    chkNewLine->setObjectName(QStringLiteral("chkNewLine"));
    chkNewLine->setChecked(cmd.sendNewLine);
    place(chkNewLine, 120, 216);

    // Attached only now, so the initial state above does not run the rule early.
    connect(chkHex, &QCheckBox::toggled, this, &TCmdEditDlg::UpdateNewLineState);

    pnlButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    pnlButtons->setObjectName(QStringLiteral("pnlButtons"));
    pnlButtons->setContentsMargins(8, 0, 8, 8);
    connect(pnlButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(pnlButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(pnlButtons);

    ApplyTexts();
    // Run once by hand, as the signal was not connected when chkHex was set. A command that
    // arrives with both hex and new line set thus shows the new line box cleared and disabled.
    UpdateNewLineState();
    edtName->setFocus();
}

// The controls have fixed positions and no layout to adjust them, so each label and check box is
// resized to its new text; otherwise a longer translation would be cut off.
void TCmdEditDlg::ApplyTexts()
{
    lblName->setText(Tr("CMD_DLG_NAME"));
    lblContent->setText(Tr("CMD_DLG_CONTENT"));
    lblRemark->setText(Tr("CMD_DLG_REMARK"));
    chkHex->setText(Tr("CMD_DLG_HEX"));
    chkNewLine->setText(Tr("CMD_DLG_SEND_NEWLINE"));
    for (QWidget *w : {static_cast<QWidget *>(lblName), static_cast<QWidget *>(lblContent),
                       static_cast<QWidget *>(lblRemark), static_cast<QWidget *>(chkHex),
                       static_cast<QWidget *>(chkNewLine)})
        w->resize(w->sizeHint());
    if (QPushButton *ok = pnlButtons->button(QDialogButtonBox::Ok))
        ok->setText(Tr("OK"));
    if (QPushButton *cancel = pnlButtons->button(QDialogButtonBox::Cancel))
        cancel->setText(Tr("CANCEL"));
}

// Hex turns the new line option off and locks it. Unticking hex unlocks the box but does not bring
// back its earlier tick.
void TCmdEditDlg::UpdateNewLineState()
{
    if (chkHex->isChecked())
        chkNewLine->setChecked(false);
    chkNewLine->setEnabled(!chkHex->isChecked());
}

TSerialCommand TCmdEditDlg::ReadCommand() const
{
    TSerialCommand c;
    // A name of blanks alone becomes empty here, which TakeResult then refuses.
    c.name = TrimControlAndBlanks(edtName->text().toStdString());
    // Only the text is compared, so typing something and undoing it still returns the original
    // bytes.
    c.content = memoContent->document()->toRawText() == FShownContent ? FOriginalContent : FromEditor(memoContent);
    c.remark = TrimControlAndBlanks(edtRemark->text().toStdString());
    c.isHex = chkHex->isChecked();
    c.sendNewLine = chkNewLine->isChecked() && !chkHex->isChecked();
    c.batchEnabled = FBatchEnabled;
    return c;
}

// cmd is assigned only after both checks pass, so on false the caller's command is as it was.
bool TCmdEditDlg::TakeResult(TSerialCommand &cmd) const
{
    if (result() != QDialog::Accepted)
        return false;
    TSerialCommand edited = ReadCommand();
    if (edited.name.empty())
        return false;
    cmd = std::move(edited);
    return true;
}

// Blocks until the dialog closes. Closing only hides it, and as it lives on this stack frame its
// controls can still be read by TakeResult.
bool EditCommand(QWidget *owner, const QString &title, TSerialCommand &cmd)
{
    TCmdEditDlg dlg(owner, title, cmd);
    dlg.exec();
    return dlg.TakeResult(cmd);
}
