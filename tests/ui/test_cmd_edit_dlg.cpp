// The command edit dialog: layout and captions, trimming, the HEX/new-line
// rule, the batch flag, and the OK/Cancel results of EditCommand.
#include "uCmdEditDlg.h"
#include "uI18nManager.h"
#include "uModalDriver.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// The three flags are positional, in the order hex, nl, batch, so a swapped pair still compiles.
// The strings are taken by value and moved into the command. Naming every field here lets the
// tests compare whole commands with ==.
TSerialCommand Cmd(std::string name, std::string content, std::string remark, bool hex, bool nl, bool batch)
{
    TSerialCommand c;
    c.name = std::move(name);
    c.content = std::move(content);
    c.remark = std::move(remark);
    c.isHex = hex;
    c.sendNewLine = nl;
    c.batchEnabled = batch;
    return c;
}

// The language is shared state reached through I18n(), so every test starts in English because the
// captions are compared as English text. TearDown sets Chinese even after a test that switched
// language itself, so no test's choice leaks into the next.
class CmdEditDlgTest : public ::testing::Test {
protected:
    void SetUp() override { I18n().SetLanguage(lgEnglish, false); }
    void TearDown() override { I18n().SetLanguage(lgChinese, false); }
};

} // namespace

TEST_F(CmdEditDlgTest, BuiltInCodeWithNamedControlsAndCurrentLanguageTexts)
{
    TCmdEditDlg dlg(nullptr, QStringLiteral("Add Command"), Cmd("Ping", "AT\r\n", "modem", false, true, false));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Add Command"));
    EXPECT_EQ(dlg.size(), QSize(400, 300));
    // Equal minimum and maximum sizes are what stop the user from resizing the dialog.
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize()) << "fixed size";

    // findChild looks controls up by object name, which is separate from the member pointers used
    // further down. Renaming an object breaks these checks even if the member keeps its name.
    for (const char *name : {"edtName", "edtRemark"})
        EXPECT_NE(dlg.findChild<QLineEdit *>(QLatin1String(name)), nullptr) << name;
    EXPECT_NE(dlg.findChild<QPlainTextEdit *>(QStringLiteral("memoContent")), nullptr);
    for (const char *name : {"chkHex", "chkNewLine"})
        EXPECT_NE(dlg.findChild<QCheckBox *>(QLatin1String(name)), nullptr) << name;
    for (const char *name : {"lblName", "lblContent", "lblRemark"})
        EXPECT_NE(dlg.findChild<QLabel *>(QLatin1String(name)), nullptr) << name;
    // ASSERT rather than EXPECT: without a button box the test ends here, before the button texts
    // are read.
    ASSERT_NE(dlg.findChild<QDialogButtonBox *>(QStringLiteral("pnlButtons")), nullptr);

    // The height is compared with itself, so only x, y and width are pinned; the edit's natural
    // height may vary with font and style.
    EXPECT_EQ(dlg.edtName->geometry(), QRect(8, 28, 360, dlg.edtName->height()));
    EXPECT_EQ(dlg.memoContent->geometry(), QRect(8, 78, 360, 80));
    EXPECT_EQ(dlg.edtRemark->geometry().topLeft(), QPoint(8, 184));
    EXPECT_EQ(dlg.chkHex->geometry().topLeft(), QPoint(8, 216));
    EXPECT_EQ(dlg.chkNewLine->geometry().topLeft(), QPoint(120, 216));
    EXPECT_EQ(dlg.lblName->geometry().topLeft(), QPoint(8, 10));

    EXPECT_EQ(dlg.lblName->text(), QStringLiteral("Command name:"));
    EXPECT_EQ(dlg.lblContent->text(), QStringLiteral("Command content:"));
    EXPECT_EQ(dlg.lblRemark->text(), QStringLiteral("Remark:"));
    EXPECT_EQ(dlg.chkHex->text(), QStringLiteral("HEX format"));
    EXPECT_EQ(dlg.chkNewLine->text(), QStringLiteral("Send new line"));
    EXPECT_EQ(dlg.pnlButtons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("OK"));
    EXPECT_EQ(dlg.pnlButtons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(dlg.pnlButtons->buttons().size(), 2);

    I18n().SetLanguage(lgChinese, false);
    // The dialog is already built at this point, so its captions are refreshed by an explicit call
    // after the language changes.
    dlg.ApplyTexts();
    EXPECT_EQ(dlg.lblName->text(), QStringLiteral("命令名称:"));
    EXPECT_EQ(dlg.chkNewLine->text(), QStringLiteral("发送新行"));
    EXPECT_EQ(dlg.pnlButtons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(dlg.pnlButtons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
}

TEST_F(CmdEditDlgTest, FieldsRoundTripUnchanged)
{
    // The remark holds a no-break space (UTF-8 C2 A0) between other characters. It must come back
    // as those two bytes, not as a plain blank.
    const TSerialCommand in = Cmd("Read holding", "01 03 00 00\r\n00 0A", "slave 1 ·\xC2\xA0nbsp", true, false, true);
    TCmdEditDlg dlg(nullptr, QStringLiteral("Edit"), in);
    EXPECT_EQ(dlg.edtName->text().toStdString(), in.name);
    // The editor holds one \n where the command has CR LF; ReadCommand has to give back the
    // two-character form.
    EXPECT_EQ(dlg.memoContent->toPlainText(), QStringLiteral("01 03 00 00\n00 0A"));
    // Comparing the whole command also covers the batch flag, which is not among the controls this
    // test sets.
    EXPECT_EQ(dlg.ReadCommand(), in);
}

TEST_F(CmdEditDlgTest, LongNameAndRemarkAreKeptWhole)
{
    // Both lengths exceed QLineEdit's default limit of 32767 characters, so a dialog that left
    // that limit in place would cut the texts and fail here.
    const std::string name(40000, 'n'), remark(70000, 'r');
    const TSerialCommand in = Cmd(name, "AT", remark, false, false, false);
    TCmdEditDlg dlg(nullptr, QStringLiteral("Edit"), in);
    EXPECT_EQ(dlg.ReadCommand(), in);
}

TEST_F(CmdEditDlgTest, UneditedContentKeepsItsLineEndsByteForByte)
{
    // Library files may hold a bare CR (a modem's "AT\r") or bare LF; the
    // editor shows both as line breaks, but an OK that did not touch the
    // content must not rewrite them as CR LF.
    for (const std::string content : {"AT\r", "AT\n", "A\rB\r\nC\n", "\r"}) {
        SCOPED_TRACE(content);
        TCmdEditDlg dlg(nullptr, QStringLiteral("Edit"), Cmd("m", content, "", false, false, false));
        // Changing another field shows that only an edit of the content itself may trigger the
        // line end conversion.
        dlg.edtName->setText(QStringLiteral("renamed"));
        TSerialCommand r = dlg.ReadCommand();
        EXPECT_EQ(r.content, content);
        EXPECT_EQ(r.name, "renamed");
    }
    // Once edited, the editor's line breaks are CR LF again.
    TCmdEditDlg dlg(nullptr, QStringLiteral("Edit"), Cmd("m", "AT\r", "", false, false, false));
    // The original bare CR does not carry over: the new text AT\nZ gets CR LF, whatever line end
    // the command was loaded with.
    dlg.memoContent->setPlainText(QStringLiteral("AT\nZ"));
    EXPECT_EQ(dlg.ReadCommand().content, "AT\r\nZ");
}

TEST_F(CmdEditDlgTest, NameAndRemarkTrimmedContentKept)
{
    struct Case {
        QString name, remark, content;
        std::string expName, expRemark, expContent;
    };
    // Blanks, tabs and the control characters 01 and 1F are trimmed at the ends, while 7F stays.
    // The literal is split after \x1F because the c of ctl would otherwise be read as another hex
    // digit. Inner blanks are kept, and each \n in the content becomes CR LF, so "\n\nx\n" yields
    // three pairs.
    const std::vector<Case> cases = {
        {"  Reset  ", "  note  ", "  AT+RST  ", "Reset", "note", "  AT+RST  "},
        {"\tTab\t", "\x01\x1F" "ctl\x7F", "a\nb", "Tab", "ctl\x7F", "a\r\nb"},
        {"inner  blanks", "", "\n\nx\n", "inner  blanks", "", "\r\n\r\nx\r\n"},
        {"名称 ", " 备注", " 内容 ", "名称", "备注", " 内容 "},
        {"   ", "   ", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TCmdEditDlg dlg(nullptr, QStringLiteral("Add"), TSerialCommand{});
        dlg.edtName->setText(c.name);
        dlg.edtRemark->setText(c.remark);
        dlg.memoContent->setPlainText(c.content);
        TSerialCommand r = dlg.ReadCommand();
        EXPECT_EQ(r.name, c.expName);
        EXPECT_EQ(r.remark, c.expRemark);
        EXPECT_EQ(r.content, c.expContent);
    }
}

TEST_F(CmdEditDlgTest, HexClearsAndDisablesNewLine)
{
    // Opened with both flags: new line shows cleared and disabled.
    TCmdEditDlg both(nullptr, QStringLiteral("Edit"), Cmd("x", "01", "", true, true, false));
    EXPECT_TRUE(both.chkHex->isChecked());
    EXPECT_FALSE(both.chkNewLine->isChecked());
    EXPECT_FALSE(both.chkNewLine->isEnabled());
    // The stored flag was true, so merely opening such a command and reading it back drops the new
    // line.
    EXPECT_FALSE(both.ReadCommand().sendNewLine);

    // Checking HEX clears new line; unchecking enables it but does not restore it.
    TCmdEditDlg dlg(nullptr, QStringLiteral("Edit"), Cmd("x", "AT", "", false, true, false));
    EXPECT_TRUE(dlg.chkNewLine->isChecked());
    EXPECT_TRUE(dlg.chkNewLine->isEnabled());
    // setChecked emits the toggle signal just as a click does, so the new-line box has already
    // changed when the next line runs.
    dlg.chkHex->setChecked(true);
    EXPECT_FALSE(dlg.chkNewLine->isChecked());
    EXPECT_FALSE(dlg.chkNewLine->isEnabled());
    dlg.chkHex->setChecked(false);
    EXPECT_TRUE(dlg.chkNewLine->isEnabled());
    EXPECT_FALSE(dlg.chkNewLine->isChecked());
    EXPECT_FALSE(dlg.ReadCommand().sendNewLine);

    // Even a box forced on while HEX is set reads back as no new line.
    dlg.chkHex->blockSignals(true);
    dlg.chkHex->setChecked(true);
    dlg.chkHex->blockSignals(false);
    dlg.chkNewLine->setEnabled(true);
    dlg.chkNewLine->setChecked(true);
    TSerialCommand r = dlg.ReadCommand();
    EXPECT_TRUE(r.isHex);
    EXPECT_FALSE(r.sendNewLine);
}

TEST_F(CmdEditDlgTest, ResultOnlyForOkWithANonBlankName)
{
    const TSerialCommand original = Cmd("Old", "old content", "old remark", false, false, true);
    struct Case {
        const char *what;
        bool ok;
        QString name;
        bool expected;
    };
    // The middle row is accepted, yet " \t " trims to an empty name, so acceptance alone is not
    // enough for a result.
    const std::vector<Case> cases = {
        {"ok", true, "  New  ", true},
        {"ok with blank name", true, " \t ", false},
        {"cancel", false, "New", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row works on a fresh copy, so a result written by one row cannot affect the next.
        TSerialCommand cmd = original;
        TCmdEditDlg dlg(nullptr, QStringLiteral("Edit"), cmd);
        dlg.edtName->setText(c.name);
        dlg.memoContent->setPlainText(QStringLiteral("new content"));
        dlg.chkHex->setChecked(true);
        // Calling accept or reject directly sets the dialog's outcome without exec(), so no modal
        // loop is needed here.
        c.ok ? dlg.accept() : dlg.reject();
        EXPECT_EQ(dlg.TakeResult(cmd), c.expected);
        if (c.expected) {
            // The name arrives trimmed, the untouched remark is carried over, and the batch flag
            // stays true.
            EXPECT_EQ(cmd, Cmd("New", "new content", "old remark", true, false, true)) << "batch flag kept";
        } else {
            // A false return must leave the caller's command wholly unchanged, although the edits
            // are still in the controls.
            EXPECT_EQ(cmd, original);
        }
    }
}

TEST_F(CmdEditDlgTest, EditCommandRunsTheModalDialog)
{
    TSerialCommand cmd = Cmd("Ping", "AT", "", false, true, true);
    bool found = false;
    // This must be set up before EditCommand, which does not return until the dialog closes; the
    // lambda edits and closes it from inside that call. The found flag proves that the lambda
    // really ran.
    WhenModalShown<TCmdEditDlg>(
        [](TCmdEditDlg *d) {
            d->edtName->setText(QStringLiteral("  Ping 2 "));
            // Clicking the real button also tests that the button box is wired to accept the
            // dialog.
            d->pnlButtons->button(QDialogButtonBox::Ok)->click();
        },
        &found);
    EXPECT_TRUE(EditCommand(nullptr, QStringLiteral("Edit Command"), cmd));
    EXPECT_TRUE(found);
    EXPECT_EQ(cmd, Cmd("Ping 2", "AT", "", false, true, true));

    // Still true from the first run, so it must be cleared or the second check would prove
    // nothing.
    found = false;
    WhenModalShown<TCmdEditDlg>(
        [](TCmdEditDlg *d) {
            d->edtName->setText(QStringLiteral("changed"));
            d->pnlButtons->button(QDialogButtonBox::Cancel)->click();
        },
        &found);
    EXPECT_FALSE(EditCommand(nullptr, QStringLiteral("Edit Command"), cmd));
    EXPECT_TRUE(found);
    // The name from the first, accepted run survives; "changed" was dropped by Cancel.
    EXPECT_EQ(cmd.name, "Ping 2");
}
