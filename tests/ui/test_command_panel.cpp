// The command tab: library editing with its immediate saves, import and
// export with bad files, loading into the send area, check marks, and batch
// sending on a real pseudo-terminal (timer ticks are called directly).
#include "test_send_fixture.h"
#include "uPathText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Gives two views of the command library, one read back from the file and one copied from the
// form. Comparing them after an action proves that the change was saved at once, without a
// separate save step. Tests that need a known file before the action call SaveLibrary first.
class CommandPanelTest : public SendFormTest {
protected:
    // The library as the file on disk holds it now.
    std::vector<TSerialCommand> OnDisk()
    {
        // A new manager on the same path reads the file itself, so the form's own copy can't hide
        // a save that didn't happen.
        TCommandManager m(LibraryFile().string());
        // A failed load gives an empty list, the same as an empty library. Tests for which the
        // difference matters check whether the file exists.
        if (!m.Load())
            return {};
        std::vector<TSerialCommand> out;
        for (int i = 0; i < m.Count(); ++i)
            out.push_back(m.GetCommand(i));
        return out;
    }
    std::vector<TSerialCommand> InMemory()
    {
        // The commands are copied out, so a list taken earlier keeps its values when the library
        // changes later.
        std::vector<TSerialCommand> out;
        for (int i = 0; i < Library().Count(); ++i)
            out.push_back(Library().GetCommand(i));
        return out;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> out;
        for (const auto &c : InMemory())
            out.push_back(c.name);
        return out;
    }
    // The tree owns the item and returns null for a row that doesn't exist. Rows are looked up
    // anew at each use rather than kept while the list changes.
    QTreeWidgetItem *Row(int i) { return Panel().lvCommands->topLevelItem(i); }
    void SaveLibrary()
    {
        // ASSERT leaves this helper but not the test that called it; the failure is recorded and
        // the test goes on.
        ASSERT_TRUE(Library().Save());
    }
};

TEST_F(CommandPanelTest, RowsMirrorTheLibraryWithSixColumns)
{
    // The flags after name and content are HEX, new line and batch, in that order. Between them
    // the two rows show each flag column both marked and empty.
    SetLibrary({Cmd("read", "01 03", true, true, true, "modbus"), Cmd("at", "AT", false, true, false)});
    QTreeWidget *lv = Panel().lvCommands;
    ASSERT_EQ(lv->columnCount(), 6);
    const QStringList captions = {"Name", "Content", "Remark", "HEX", "New Line", "Batch"};
    for (int c = 0; c < 6; ++c)
        EXPECT_FALSE(lv->headerItem()->text(c).isEmpty()) << c;
    EXPECT_EQ(lv->headerItem()->text(0), QStringLiteral("Name"));
    ASSERT_EQ(lv->topLevelItemCount(), 2);
    // U+221A, the square root sign, serves as the mark in the three flag columns.
    const QString mark(QChar(0x221A));
    EXPECT_EQ(Row(0)->text(0), QStringLiteral("read"));
    EXPECT_EQ(Row(0)->text(1), QStringLiteral("01 03"));
    EXPECT_EQ(Row(0)->text(2), QStringLiteral("modbus"));
    EXPECT_EQ(Row(0)->text(3), mark);
    EXPECT_EQ(Row(0)->text(4), QString()) << "a hex command shows no new-line mark";
    EXPECT_EQ(Row(0)->text(5), mark);
    // The check box in the name column and the mark in column 5 show the same batch flag.
    EXPECT_EQ(Row(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(Row(1)->text(3), QString());
    EXPECT_EQ(Row(1)->text(4), mark);
    EXPECT_EQ(Row(1)->checkState(0), Qt::Unchecked);
    // "Selected" here counts commands with the batch flag, not the highlighted row: one of the two
    // has it, and no row has been highlighted.
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Idle (1 selected)"));
    EXPECT_EQ(Panel().lblBatchRounds->text(), QStringLiteral("Rounds: 0"));
}

// The name column grows with its longest name up to a limit; a longer name
// is shortened in the middle and whole in the tool tip.
TEST_F(CommandPanelTest, NameColumnFitsItsLongestNameUpToALimit)
{
    QTreeWidget *lv = Panel().lvCommands;
    EXPECT_EQ(lv->textElideMode(), Qt::ElideMiddle);
    SetLibrary({Cmd("a", "A"), Cmd("b", "B")});
    const int narrow = lv->columnWidth(0);
    EXPECT_EQ(narrow, 66) << "short names keep the design's width";

    const QString medium = QStringLiteral("reset gateway");
    SetLibrary({Cmd("a", "A"), Cmd(medium.toStdString(), "B")});
    const int fitted = lv->columnWidth(0);
    EXPECT_GT(fitted, narrow);
    // Text width depends on the font of the machine, so the fitted width is compared with the
    // font's own measure. Fixed numbers are used just for the smallest width, 66, and the limit,
    // 150.
    EXPECT_GE(fitted, lv->fontMetrics().horizontalAdvance(medium)) << "the whole name fits";

    const std::string longName = "read holding registers of the boiler controller in the basement";
    SetLibrary({Cmd(longName, "01 03"), Cmd("b", "B")});
    const int capped = lv->columnWidth(0);
    EXPECT_GE(capped, fitted);
    // The column has to stay narrower than this name, otherwise nothing would be shortened and the
    // limit would go untested.
    EXPECT_LT(capped, lv->fontMetrics().horizontalAdvance(QString::fromStdString(longName)));
    EXPECT_LE(capped, 150);
    EXPECT_EQ(Row(0)->toolTip(0), QString::fromStdString(longName));
    EXPECT_EQ(Row(1)->toolTip(0), QStringLiteral("b"));
}

// What a cell's tool tip shows: rich text as the reader sees it, plain as it is.
QString ShownText(const QString &tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText().replace(QChar::LineSeparator, QLatin1Char('\n'));
}

// Content and remark are cut by their columns: the tool tips hold them whole,
// markup-like text included, as it was typed.
TEST_F(CommandPanelTest, ToolTipsShowTheWholeNameContentAndRemark)
{
    const std::string longContent = "01 10 00 00 00 20 40 " + std::string(300, '7') + " 11 22 33 44 55 66 77 88 99 AA";
    const struct {
        TSerialCommand Command;
    } cases[] = {
        {Cmd("short", "AT", false, true, false, "ok")},
        {Cmd("long", longContent, true, false, false,
             "write all thirty-two holding registers of the boiler controller in the basement at once")},
        {Cmd("<b>bold</b> & co", "<i>AT+X</i>", false, true, false, "line one\nline two <br> & \"three\"")},
    };
    std::vector<TSerialCommand> cmds;
    for (const auto &c : cases)
        cmds.push_back(c.Command);
    SetLibrary(cmds);
    ASSERT_EQ(Panel().lvCommands->topLevelItemCount(), int(cmds.size()));
    EXPECT_LT(Panel().lvCommands->columnWidth(1),
              Panel().lvCommands->fontMetrics().horizontalAdvance(QString::fromStdString(longContent)))
        << "the content column cuts the long content";
    for (size_t i = 0; i < cmds.size(); ++i) {
        SCOPED_TRACE(cmds[i].name);
        EXPECT_EQ(ShownText(Row(int(i))->toolTip(0)), QString::fromStdString(cmds[i].name));
        EXPECT_EQ(ShownText(Row(int(i))->toolTip(1)), QString::fromStdString(cmds[i].content));
        EXPECT_EQ(ShownText(Row(int(i))->toolTip(2)), QString::fromStdString(cmds[i].remark));
    }
    // A long text goes as rich text, which the tip wraps.
    EXPECT_TRUE(Qt::mightBeRichText(Row(1)->toolTip(1)));
}

TEST_F(CommandPanelTest, AddTakesTheSendAreaThroughTheDialogAndSavesAtOnce)
{
    Send().memoSend->setPlainText(QStringLiteral("AT\nZ"));
    Send().chkSendNewLine->setChecked(true);
    TSerialCommand typed;
    // Answers are queued before the click, because the handler opens the dialog and needs its
    // answer before it returns.
    FDialogs->QueueCancel(TDialogKind::EditCommand);
    Panel().btnAddCmdClick();
    EXPECT_EQ(Library().Count(), 0);
    EXPECT_FALSE(std::filesystem::exists(LibraryFile())) << "a cancelled add writes nothing";

    // What the dialog was opened with: the send area, batch off.
    typed = Cmd("  first  ", "AT\r\nZ", false, true, true, " note ");
    FDialogs->QueueEditCommand(typed);
    Panel().btnAddCmdClick();
    // Two, because the cancelled dialog counts as well.
    ASSERT_EQ(FDialogs->Count(TDialogKind::EditCommand), 2);
    EXPECT_EQ(FDialogs->Last(TDialogKind::EditCommand)->Title, QStringLiteral("Add Command"));
    ASSERT_EQ(Library().Count(), 1);
    const TSerialCommand got = Library().GetCommand(0);
    // Name and remark lose the spaces around them, so "  first  " is stored as "first". The
    // content is kept exactly as typed, since its characters are what goes on the line.
    EXPECT_EQ(got.name, "first");
    EXPECT_EQ(got.remark, "note");
    EXPECT_EQ(got.content, "AT\r\nZ");
    EXPECT_TRUE(got.sendNewLine);
    EXPECT_EQ(OnDisk(), InMemory());
    EXPECT_EQ(Panel().lvCommands->topLevelItemCount(), 1);

    // A blank name adds nothing.
    FDialogs->QueueEditCommand(Cmd("   ", "x"));
    Panel().btnAddCmdClick();
    EXPECT_EQ(Library().Count(), 1);
}

TEST_F(CommandPanelTest, EditNeedsASelectionAndKeepsIt)
{
    // The first command has its batch flag on, so the edit below has something to lose.
    SetLibrary({Cmd("a", "A", false, false, true), Cmd("b", "B")});
    SaveLibrary();
    Panel().btnEditCmdClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QStringLiteral("Please select a command to edit first"));

    Panel().SelectCommandIndex(0);
    // The answer asks for HEX with a new line and with batch off. The stored result has the new
    // line off and batch still on, so the batch flag comes from the old command and not from the
    // dialog.
    FDialogs->QueueEditCommand(Cmd("a2", "0A", true, true, false));
    Panel().btnEditCmdClick();
    const TSerialCommand got = Library().GetCommand(0);
    EXPECT_EQ(got.name, "a2");
    EXPECT_TRUE(got.isHex);
    EXPECT_FALSE(got.sendNewLine) << "no new line in HEX mode";
    EXPECT_TRUE(got.batchEnabled) << "the batch flag survives an edit";
    // The row must still be highlighted after the list has been updated, so that a second edit or
    // a move acts on the same command.
    EXPECT_EQ(Panel().SelectedCommandIndex(), 0);
    EXPECT_EQ(OnDisk(), InMemory());
}

// A command that could never be sent is refused with the reason, and the
// dialog comes back with what was typed; a fix is then stored.
struct TRefusedCommand {
    // Becomes part of the test's name, so it may hold just letters and digits, and must differ
    // from the other rows' names.
    const char *Name;
    const char *Content;
    bool Hex;
    const char *Error;
};

// googletest finds this function through the namespace of its argument, so it has to stay beside
// the struct. Without it a failure would print the struct as raw bytes.
void PrintTo(const TRefusedCommand &c, std::ostream *os)
{
    *os << c.Name;
}

// The panel fixture already derives from googletest's Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in Test a second time.
class CommandRefusedTest : public CommandPanelTest, public ::testing::WithParamInterface<TRefusedCommand> {};

TEST_P(CommandRefusedTest, AddAndEditRefuseItNamingWhyAndKeepTheTypedText)
{
    const TRefusedCommand &c = GetParam();
    SetLibrary({Cmd("keep", "01", true)});
    SaveLibrary();
    const auto before = OnDisk();
    for (bool edit : {false, true}) {
        // Clears the record of the first pass, so the counts below apply to one pass at a time.
        FDialogs->Clear();
        FDialogs->QueueEditCommand(Cmd("bad", c.Content, c.Hex));
        // A refused command opens the dialog again, so a second answer is needed; cancelling ends
        // the exchange with nothing stored.
        FDialogs->QueueCancel(TDialogKind::EditCommand);
        if (edit) {
            Panel().SelectCommandIndex(0);
            Panel().btnEditCmdClick();
        } else {
            Panel().btnAddCmdClick();
        }
        ASSERT_EQ(FDialogs->Count(TDialogKind::Error), 1) << edit;
        EXPECT_EQ(FDialogs->Last(TDialogKind::Error)->Text, QString::fromUtf8(c.Error)) << edit;
        EXPECT_EQ(FDialogs->Count(TDialogKind::EditCommand), 2) << "the dialog comes back";
        // In the edit pass the stored command is called "keep", so finding "bad" shows that the
        // second dialog starts from the typed values and not from the library.
        EXPECT_EQ(FDialogs->Last(TDialogKind::EditCommand)->Text, QStringLiteral("bad")) << "with what was typed";
        ASSERT_EQ(Library().Count(), 1) << edit;
        EXPECT_EQ(Library().GetCommand(0).name, "keep");
        EXPECT_EQ(OnDisk(), before);
    }
    // Fixed in the dialog that came back: stored.
    FDialogs->Clear();
    // Again two answers for one click: the first is refused, the second is accepted and added
    // after "keep" as row 1.
    FDialogs->QueueEditCommand(Cmd("bad", c.Content, c.Hex));
    FDialogs->QueueEditCommand(Cmd("good", "01 03", true));
    Panel().btnAddCmdClick();
    ASSERT_EQ(Library().Count(), 2);
    EXPECT_EQ(Library().GetCommand(1).name, "good");
}

// The message names just the faulty piece, "0G" out of "01 0G 03". "1FF" has valid digits but
// doesn't fit in a byte. Content made of separators holds no byte at all, so it is reported as
// empty rather than as a bad byte; text made of blanks is treated the same way.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandRefusedTest,
    ::testing::Values(TRefusedCommand{"HexBadToken", "01 0G 03", true, "Invalid HEX byte: \"0G\""},
                      TRefusedCommand{"HexByteTooBig", "01 1FF", true, "Invalid HEX byte: \"1FF\""},
                      TRefusedCommand{"HexOnlySeparators", " , ,", true, "The command's content must not be empty."},
                      TRefusedCommand{"TextEmpty", "", false, "The command's content must not be empty."},
                      TRefusedCommand{"TextBlank", "  \t ", false, "The command's content must not be empty."}),
    [](const ::testing::TestParamInfo<TRefusedCommand> &i) { return std::string(i.param.Name); });

TEST_F(CommandPanelTest, DeleteAsksWithTheNameAndClearsTheSelection)
{
    SetLibrary({Cmd("a", "A"), Cmd("b", "B")});
    SaveLibrary();
    Panel().btnDelCmdClick();
    EXPECT_EQ(FDialogs->Shown().size(), 0u) << "no selection: nothing asked";

    Panel().SelectCommandIndex(1);
    // Answering no must leave both commands in place; the same click is then repeated with yes.
    FDialogs->QueueConfirm(false);
    Panel().btnDelCmdClick();
    EXPECT_EQ(FDialogs->Last(TDialogKind::Confirm)->Text, QStringLiteral("Delete command \"b\"?"));
    EXPECT_EQ(Library().Count(), 2);

    FDialogs->QueueConfirm(true);
    Panel().btnDelCmdClick();
    EXPECT_EQ(Names(), std::vector<std::string>{"a"});
    EXPECT_EQ(OnDisk(), InMemory());
    // The highlight doesn't move on to the remaining row, so a second click on Delete can't remove
    // a command the user didn't pick.
    EXPECT_EQ(Panel().SelectedCommandIndex(), -1);
    EXPECT_FALSE(Panel().btnEditCmd->isEnabled());
    EXPECT_FALSE(Panel().btnDelCmd->isEnabled());
}

struct TMoveCase {
    const char *Name;
    int Selected;
    bool Up;
    std::vector<std::string> After;
    // The highlight follows the command, not the position: moving "b" up from row 1 leaves row 0
    // highlighted.
    int SelectedAfter;
};

void PrintTo(const TMoveCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CommandMoveTest : public CommandPanelTest, public ::testing::WithParamInterface<TMoveCase> {};

// The click handlers are called directly, so a disabled button doesn't get in the way. That lets
// the two edge cases test that the handler itself leaves the list alone at either end.
TEST_P(CommandMoveTest, MovesSavesAndFollowsTheRow)
{
    const TMoveCase &c = GetParam();
    SetLibrary({Cmd("a", "A"), Cmd("b", "B"), Cmd("c", "C")});
    SaveLibrary();
    Panel().SelectCommandIndex(c.Selected);
    if (c.Up)
        Panel().btnCmdMoveUpClick();
    else
        Panel().btnCmdMoveDownClick();
    EXPECT_EQ(Names(), c.After);
    EXPECT_EQ(OnDisk(), InMemory());
    EXPECT_EQ(Panel().SelectedCommandIndex(), c.SelectedAfter);
    // The list has three rows, numbered 0 to 2, so Up needs a row above 0 and Down a row below 2.
    EXPECT_EQ(Panel().btnCmdMoveUp->isEnabled(), c.SelectedAfter > 0);
    EXPECT_EQ(Panel().btnCmdMoveDown->isEnabled(), c.SelectedAfter < 2);
}

INSTANTIATE_TEST_SUITE_P(
    Move, CommandMoveTest,
    ::testing::Values(TMoveCase{"UpFromMiddle", 1, true, {"b", "a", "c"}, 0},
                      TMoveCase{"DownFromMiddle", 1, false, {"a", "c", "b"}, 2},
                      TMoveCase{"UpOnFirstChangesNothing", 0, true, {"a", "b", "c"}, 0},
                      TMoveCase{"DownOnLastChangesNothing", 2, false, {"a", "b", "c"}, 2}),
    [](const ::testing::TestParamInfo<TMoveCase> &i) { return std::string(i.param.Name); });

TEST_F(CommandPanelTest, EdgeRowsDisableTheirMoveButton)
{
    SetLibrary({Cmd("a", "A"), Cmd("b", "B")});
    // With no row highlighted there is nothing to move, so both buttons start disabled.
    EXPECT_FALSE(Panel().btnCmdMoveUp->isEnabled());
    EXPECT_FALSE(Panel().btnCmdMoveDown->isEnabled());
    Panel().SelectCommandIndex(0);
    EXPECT_FALSE(Panel().btnCmdMoveUp->isEnabled());
    EXPECT_TRUE(Panel().btnCmdMoveDown->isEnabled());
    Panel().SelectCommandIndex(1);
    EXPECT_TRUE(Panel().btnCmdMoveUp->isEnabled());
    EXPECT_FALSE(Panel().btnCmdMoveDown->isEnabled());
}

// ---- import and export

struct TBadImport {
    const char *Name;
    // Written to the file for the Regular kind; the other kinds ignore it.
    const char *Content;
    // Not a file of that content: a FIFO, a link to /dev/zero or a folder,
    // refused at once (never waited on, never read without end).
    enum { Regular, Fifo, ZeroLink, Folder } Kind = Regular;
};

void PrintTo(const TBadImport &c, std::ostream *os)
{
    *os << c.Name;
}

class BadImportTest : public CommandPanelTest, public ::testing::WithParamInterface<TBadImport> {};

TEST_P(BadImportTest, ErrorBoxAndNothingChanges)
{
    SetLibrary({Cmd("keep", "K", false, false, true)});
    SaveLibrary();
    // The whole text of the file is kept, so even a rewrite that holds the same command in another
    // layout would be noticed.
    const std::string before = ReadWholeFile(LibraryFile());
    const auto bad = std::filesystem::path(FDir.path().toStdString()) / "bad.json";
    switch (GetParam().Kind) {
    case TBadImport::Regular:
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the import reads it. Binary mode keeps the bytes as given.
        std::ofstream(bad, std::ios::binary) << GetParam().Content;
        break;
#ifndef _WIN32
    case TBadImport::Fifo:
        // Opening a FIFO to read waits until someone opens it to write. Nobody does here, so an
        // import that simply opened the file would hang the test.
        ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0);
        break;
    case TBadImport::ZeroLink:
        std::filesystem::create_symlink("/dev/zero", bad);
        break;
#endif
    // Makes the folder case. On Windows the two kinds above have no branch, and the list of values
    // leaves them out too.
    default:
        std::filesystem::create_directories(bad);
        break;
    }
    // No answer is queued for the Replace or Append question, because a file that can't be used is
    // expected to fail before it is asked.
    FDialogs->QueueOpenFile(QString::fromStdString(bad.string()));
    Panel().btnImportCmdsClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Error), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Error)->Text,
              QStringLiteral("Failed to import command library. Please check the JSON file format."));
    EXPECT_EQ(Names(), std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadWholeFile(LibraryFile()), before);
    EXPECT_EQ(Panel().lvCommands->topLevelItemCount(), 1);
}

// The first and fourth are valid JSON, but a library has to be a list at the top level. A file of
// zero bytes is an error too and doesn't count as an empty library, which would otherwise wipe the
// user's commands on Replace.
INSTANTIATE_TEST_SUITE_P(Import, BadImportTest,
                         ::testing::Values(TBadImport{"TopLevelObject", R"({"name": "x", "content": "y"})"},
                                           TBadImport{"NotJson", "[{\"name\": "},
                                           TBadImport{"Empty", ""},
                                           TBadImport{"TopLevelString", "\"commands\""},
#ifndef _WIN32
                                           TBadImport{"Fifo", "", TBadImport::Fifo},
                                           TBadImport{"LinkToDevZero", "", TBadImport::ZeroLink},
#endif
                                           TBadImport{"Folder", "", TBadImport::Folder}),
                         [](const ::testing::TestParamInfo<TBadImport> &i) { return std::string(i.param.Name); });

TEST_F(CommandPanelTest, ImportReplacesTheLibraryAndItsFile)
{
    SetLibrary({Cmd("old", "O")});
    SaveLibrary();
    const auto src = std::filesystem::path(FDir.path().toStdString()) / "in.json";
    {
        // The second entry has a number where text belongs, so the import is tested on a list that
        // is partly wrong. The first carries the batch flag that the status line has to count
        // afterwards.
        std::ofstream(src, std::ios::binary)
            << R"([{"name":"n1","content":"01 02","isHex":true,"batchEnabled":true},{"name":"n2","content":7}])";
    }
    // Cancelling the file dialog comes first and must leave the old library as it is.
    FDialogs->QueueCancel(TDialogKind::OpenFile);
    Panel().btnImportCmdsClick();
    EXPECT_EQ(Names(), std::vector<std::string>{"old"});

    const std::string before = ReadWholeFile(LibraryFile());
    FDialogs->QueueOpenFile(QString::fromStdString(src.string()));
    // The answer is a position in "Replace|Append", so 0 stands for Replace.
    FDialogs->QueueChoice(0);
    Panel().btnImportCmdsClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Choose), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Choose)->Detail, QStringLiteral("Replace|Append"));
    EXPECT_EQ(ReadWholeFile(LibraryFile().string() + ".bak"), before) << "the replaced library is kept";
    // The cancelled file dialog was recorded as well, so the request of the real import is the
    // second, at position 1.
    ASSERT_EQ(FDialogs->FileRequests().size(), 2u);
    EXPECT_EQ(FDialogs->FileRequests()[1].DefaultExt, QStringLiteral("json"));
    EXPECT_EQ(FDialogs->FileRequests()[1].InitialDir.toStdString(), LibraryFile().parent_path().string());
    EXPECT_EQ(Names(), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(Library().GetCommand(1).content, "") << "a wrongly typed member reads as empty";
    EXPECT_EQ(OnDisk(), InMemory());
    // The count comes from the imported "n1", which shows that the status line is refreshed along
    // with the list.
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Idle (1 selected)"));
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
}

// What each answer to "Replace or Append?" does to the list, the library
// file and its backup.
struct TImportChoice {
    const char *Name;
    int Answer; // 0 Replace, 1 Append, -1 Cancel
    // The names expected in the list afterwards, in order.
    std::vector<std::string> Names;
    // True just for Replace: Append and Cancel drop no command, so they leave no backup behind.
    bool Backup;
};

void PrintTo(const TImportChoice &c, std::ostream *os)
{
    *os << c.Name;
}

class ImportChoiceTest : public CommandPanelTest, public ::testing::WithParamInterface<TImportChoice> {};

TEST_P(ImportChoiceTest, ListFileAndBackupFollowTheAnswer)
{
    const TImportChoice &c = GetParam();
    // "n1" is in the library and in the imported file. Append doesn't merge equal names, so the
    // result is old, n1, n1, n2 with the imported ones at the end.
    SetLibrary({Cmd("old", "O"), Cmd("n1", "same name, kept")});
    SaveLibrary();
    const std::string before = ReadWholeFile(LibraryFile());
    const std::string bak = LibraryFile().string() + ".bak";
    const auto src = std::filesystem::path(FDir.path().toStdString()) / "in.json";
    {
        std::ofstream(src, std::ios::binary) << R"([{"name":"n1","content":"A"},{"name":"n2","content":"B"}])";
    }
    FDialogs->QueueOpenFile(QString::fromStdString(src.string()));
    if (c.Answer < 0)
        FDialogs->QueueCancel(TDialogKind::Choose);
    else
        FDialogs->QueueChoice(c.Answer);
    Panel().btnImportCmdsClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Choose), 1);
    EXPECT_EQ(FDialogs->UnscriptedCount(), 0);
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
    EXPECT_EQ(Names(), c.Names);
    EXPECT_EQ(Panel().lvCommands->topLevelItemCount(), int(c.Names.size()));
    if (c.Answer < 0) {
        EXPECT_EQ(ReadWholeFile(LibraryFile()), before) << "Cancel leaves the file as it was";
    } else {
        // Both Replace and Append must reach the file at once, without a later save.
        EXPECT_EQ(OnDisk(), InMemory());
    }
    EXPECT_EQ(std::filesystem::exists(bak), c.Backup);
    if (c.Backup) {
        // The backup is the old file byte for byte, not the old commands written out again.
        EXPECT_EQ(ReadWholeFile(bak), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Import, ImportChoiceTest,
    ::testing::Values(TImportChoice{"Replace", 0, {"n1", "n2"}, true},
                      TImportChoice{"Append", 1, {"old", "n1", "n1", "n2"}, false},
                      TImportChoice{"Cancel", -1, {"old", "n1"}, false}),
    [](const ::testing::TestParamInfo<TImportChoice> &i) { return std::string(i.param.Name); });

// A backup that cannot be written stops the replacement: the old library is
// never lost without a copy.
TEST_F(CommandPanelTest, ImportReplaceWithoutAPlaceForTheBackupChangesNothing)
{
    SetLibrary({Cmd("old", "O")});
    SaveLibrary();
    const std::string before = ReadWholeFile(LibraryFile());
    const std::string bak = LibraryFile().string() + ".bak";
    // A folder can't be opened as a file for writing, so the backup fails whatever rights the user
    // running the test has.
    std::filesystem::create_directories(bak); // a folder where the backup would go
    const auto src = std::filesystem::path(FDir.path().toStdString()) / "in.json";
    {
        std::ofstream(src, std::ios::binary) << R"([{"name":"new","content":"N"}])";
    }
    FDialogs->QueueOpenFile(QString::fromStdString(src.string()));
    FDialogs->QueueChoice(0);
    Panel().btnImportCmdsClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Error), 1);
    // The message has to give the backup's path, so the user can see which place is blocked.
    EXPECT_TRUE(FDialogs->Last(TDialogKind::Error)->Text.contains(QString::fromStdString(bak)));
    // List and file both stay as they were, which means the backup has to succeed before either of
    // them is touched.
    EXPECT_EQ(Names(), std::vector<std::string>{"old"});
    EXPECT_EQ(ReadWholeFile(LibraryFile()), before);
}

// A library that never reached the disk has nothing to keep.
TEST_F(CommandPanelTest, ImportReplaceWithNoLibraryFileMakesNoBackup)
{
    // The test rests on this: had a file been there, a backup would be right and the last checks
    // would be wrong.
    ASSERT_FALSE(std::filesystem::exists(LibraryFile()));
    const auto src = std::filesystem::path(FDir.path().toStdString()) / "in.json";
    {
        std::ofstream(src, std::ios::binary) << R"([{"name":"new","content":"N"}])";
    }
    FDialogs->QueueOpenFile(QString::fromStdString(src.string()));
    FDialogs->QueueChoice(0);
    Panel().btnImportCmdsClick();
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"new"});
    EXPECT_FALSE(std::filesystem::exists(LibraryFile().string() + ".bak"));
    EXPECT_EQ(OnDisk(), InMemory());
}

TEST_F(CommandPanelTest, ExportOverwritesWithoutAskingAndReportsAnUnwritablePath)
{
    SetLibrary({Cmd("a", "A", true), Cmd("b", "B")});
    const auto out = std::filesystem::path(FDir.path().toStdString()) / "out.json";
    {
        // The target exists before the export, so this is the case in which a save would normally
        // ask first.
        std::ofstream(out) << "old content";
    }
    FDialogs->QueueSaveFile(QString::fromStdString(out.string()));
    Panel().btnExportCmdsClick();
    EXPECT_EQ(FDialogs->Count(TDialogKind::Confirm), 0);
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
    EXPECT_EQ(FDialogs->Last(TDialogKind::SaveFile)->Detail, QStringLiteral("commands.json"));
    // The real save dialog must not ask before replacing the file either.
    ASSERT_FALSE(FDialogs->FileRequests().empty());
    EXPECT_FALSE(FDialogs->FileRequests().back().ConfirmOverwrite);
    // Reading the export back with a new manager proves two things: the old text is gone, as it
    // isn't a JSON list, and an exported file can be loaded as a library again.
    TCommandManager back(out.string());
    ASSERT_TRUE(back.Load());
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.GetCommand(0), Library().GetCommand(0));

    // A folder that cannot exist: its parent is a plain file.
    const auto blocker = std::filesystem::path(FDir.path().toStdString()) / "plainfile";
    {
        std::ofstream(blocker) << "x";
    }
    const QString target = QString::fromStdString((blocker / "sub" / "cmds.json").string());
    FDialogs->QueueSaveFile(target);
    Panel().btnExportCmdsClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Error), 1);
    // The message ends with the full path the user chose.
    EXPECT_EQ(FDialogs->Last(TDialogKind::Error)->Text, QStringLiteral("Failed to export command library: ") + target);
}

TEST_F(CommandPanelTest, ExportAndImportInAFolderNamedInChinese)
{
    // As on a Windows machine whose user is called 张伟: the dialog hands
    // back the name as text, the file lands under exactly that name.
    const QString folder = FDir.path() + QStringLiteral("/Users/张伟/Desktop");
    const QString file = folder + QStringLiteral("/命令.json");
    const std::filesystem::path where = std::filesystem::u8path((folder + QStringLiteral("/命令.json")).toStdString());
    EXPECT_EQ(TPathText::ToPath(file), where);
    EXPECT_EQ(TPathText::ToText(where), file);
    EXPECT_EQ(TPathText::ToUtf8(where), file.toStdString());
    std::filesystem::create_directories(where.parent_path());

    SetLibrary({Cmd("一", "A"), Cmd("two", "B")});
    FDialogs->QueueSaveFile(file);
    Panel().btnExportCmdsClick();
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
    ASSERT_TRUE(std::filesystem::exists(where));

    SetLibrary({Cmd("old", "O")});
    FDialogs->QueueOpenFile(file);
    FDialogs->QueueChoice(0);
    Panel().btnImportCmdsClick();
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"一", "two"}));
}

TEST_F(CommandPanelTest, AnUnreadableLibraryIsSetAsideBeforeTheFirstSave)
{
    // A folder where the library file should be: it cannot be read, so it
    // is moved aside (not replaced) and the user is told where it went.
    std::filesystem::create_directories(LibraryFile() / "blocked");
    FDialogs->QueueEditCommand(Cmd("kept", "K"));
    Panel().btnAddCmdClick();
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
    ASSERT_GE(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_TRUE(FDialogs->Last(TDialogKind::Message)->Text.contains(QStringLiteral(".bad-")));
    EXPECT_EQ(Names(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(std::filesystem::is_regular_file(LibraryFile()));
    bool setAside = false;
    for (const auto &e : std::filesystem::directory_iterator(LibraryFile().parent_path()))
        setAside = setAside || (e.path().filename().string().rfind("commands.json.bad-", 0) == 0 &&
                                std::filesystem::is_directory(e.path() / "blocked"));
    EXPECT_TRUE(setAside);
}

#ifndef _WIN32
TEST_F(CommandPanelTest, ALibraryLinkedToNowhereIsLeftAloneAndTheUserToldWhy)
{
    const std::filesystem::path nowhere = std::filesystem::path(FDir.path().toStdString()) / "gone" / "lib.json";
    std::filesystem::create_directories(LibraryFile().parent_path());
    std::error_code ec;
    std::filesystem::remove(LibraryFile(), ec);
    std::filesystem::create_symlink(nowhere, LibraryFile());
    FDialogs->QueueEditCommand(Cmd("kept", "K"));
    Panel().btnAddCmdClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Error), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Error)->Text,
              QString::fromStdString(LibraryFile().string()) +
                  QStringLiteral(" was not saved: it is a link that does not lead to a regular file of the current "
                                 "user. The link was left as it is."));
    EXPECT_EQ(Names(), std::vector<std::string>{"kept"}) << "the change stays in the list";
    EXPECT_TRUE(std::filesystem::is_symlink(LibraryFile()));
    EXPECT_EQ(std::filesystem::read_symlink(LibraryFile()), nowhere);
    EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path()));
    std::filesystem::remove(LibraryFile());
}
#endif

// ---- loading and check marks

TEST_F(CommandPanelTest, DoubleClickLoadsAHexCommandWithoutSending)
{
    // The port is open so that a load that also sent the command would be noticed at the other
    // end.
    OpenPort();
    SetLibrary({Cmd("r", "01 03\r\n00", true, true)});
    // The box is checked beforehand so that loading has something to clear: a HEX command switches
    // New Line off and disables it.
    Send().chkSendNewLine->setChecked(true);
    Panel().lvCommandsDblClick();
    EXPECT_EQ(Send().memoSend->toPlainText(), QString()) << "no selection: nothing loaded";

    Panel().SelectCommandIndex(0);
    Panel().lvCommandsDblClick();
    // SendText still gives the stored CR LF, although the text box keeps line breaks in its own
    // form.
    EXPECT_EQ(Send().SendText(), QStringLiteral("01 03\r\n00"));
    EXPECT_TRUE(Send().chkHexSend->isChecked());
    EXPECT_FALSE(Send().chkSendNewLine->isChecked());
    EXPECT_FALSE(Send().chkSendNewLine->isEnabled());
    EXPECT_TRUE(PeerRead(1, 150).empty());
    EXPECT_EQ(Receive().TxBytes(), 0);
}

TEST_F(CommandPanelTest, ALoadedCommandGoesOnTheLineAsStoredUntilEdited)
{
    // A bare CR or LF in a stored command shows as a line break in the box
    // but is sent as it is stored, exactly as a batch would send it.
    OpenPort();
    SetLibrary({Cmd("cr", "AT\r"), Cmd("lf", "A\nB\r\n")});
    struct Case {
        int row;
        std::string onLine;
    };
    for (const Case &c : {Case{0, "AT\r"}, Case{1, "A\nB\r\n"}}) {
        SCOPED_TRACE(c.row);
        Panel().SelectCommandIndex(c.row);
        Panel().lvCommandsDblClick();
        Send().btnSendClick();
        EXPECT_EQ(PeerRead(c.onLine.size(), 2000), BytesOf(c.onLine));
        EXPECT_TRUE(PeerRead(1, 100).empty()) << "nothing more";
        ASSERT_TRUE(SendsDone());
    }
    // Typing in the box makes it the user's text: line breaks are CR LF.
    Send().memoSend->setPlainText(QStringLiteral("A\nC"));
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(4, 2000), BytesOf("A\r\nC"));
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(CommandPanelTest, CheckMarkTogglesTheBatchFlagAndSaves)
{
    SetLibrary({Cmd("a", "A"), Cmd("b", "B")});
    SaveLibrary();
    Row(1)->setCheckState(0, Qt::Checked); // as a click on the box does
    // The change may reach the library by way of the event loop, so the test keeps events running
    // until the flag is set, and fails after two seconds.
    ASSERT_TRUE(PumpUntil([&] { return Library().GetCommand(1).batchEnabled; }, 2000));
    EXPECT_EQ(OnDisk(), InMemory());
    // Clicking a check box highlights its row as well.
    EXPECT_EQ(Panel().SelectedCommandIndex(), 1);
    EXPECT_EQ(Row(1)->text(5), QString(QChar(0x221A)));
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Idle (1 selected)"));

    // Another row is highlighted first, to show that the flag changes on the row whose box was
    // clicked and not on the highlighted one.
    Panel().SelectCommandIndex(0);
    Row(1)->setCheckState(0, Qt::Unchecked);
    ASSERT_TRUE(PumpUntil([&] { return !Library().GetCommand(1).batchEnabled; }, 2000));
    EXPECT_EQ(OnDisk(), InMemory());
}

// ---- batch sending

class BatchTest : public CommandPanelTest {
protected:
    // The base has to run first, because it prepares the form whose port is opened here.
    // googletest doesn't call it on its own once SetUp is overridden.
    void SetUp() override
    {
        CommandPanelTest::SetUp();
        OpenPort();
    }
    void TearDown() override
    {
        // Some tests end with a looping run still going. It is stopped before the base cleans up,
        // so that no timer tick arrives in the middle of that.
        Panel().StopBatch();
        CommandPanelTest::TearDown();
    }
};

TEST_F(BatchTest, ThreeCommandsLoopOffSendOnceInOrderThenIdle)
{
    SetLibrary({Cmd("1", "AAA", false, false, true), Cmd("skip", "NO"), Cmd("2", "42 42", true, true, true),
                Cmd("3", "C", false, true, true)});
    Panel().edtBatchInterval->setText(QStringLiteral("300"));
    Panel().btnBatchStartClick();
    EXPECT_EQ(PeerRead(3, 1000), BytesOf("AAA")) << "the first command goes out at once";
    EXPECT_TRUE(Panel().BatchRunning());
    EXPECT_TRUE(Panel().tmrBatchSend->isActive());
    EXPECT_EQ(Panel().tmrBatchSend->interval(), 300);
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Running (2/3)"));
    EXPECT_EQ(Panel().BatchIndexes(), (std::vector<int32_t>{0, 2, 3}));

    // A tick comes once the last command has gone out, as the timer's do.
    ASSERT_TRUE(SendsDone());
    Panel().tmrBatchSendTimer();
    EXPECT_EQ(PeerRead(2, 1000), BytesOf("BB")) << "hex command: no new line";
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Running (3/3)"));
    ASSERT_TRUE(SendsDone());
    Panel().tmrBatchSendTimer();
    EXPECT_EQ(PeerRead(3, 1000), BytesOf("C\r\n"));
    EXPECT_FALSE(Panel().BatchRunning());
    EXPECT_FALSE(Panel().tmrBatchSend->isActive());
    EXPECT_EQ(Panel().BatchRounds(), 1);
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Idle (3 selected)"));
    EXPECT_EQ(Panel().lblBatchRounds->text(), QStringLiteral("Rounds: 1"));
    EXPECT_TRUE(PeerRead(1, 150).empty());
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(BatchTest, LoopStartsOverAndCountsRounds)
{
    SetLibrary({Cmd("1", "A", false, false, true), Cmd("2", "B", false, false, true), Cmd("3", "C", false, false, true)});
    Panel().chkBatchLoop->setChecked(true);
    Panel().btnBatchStartClick();
    // Each tick comes once the last command has gone out, as the timer's do.
    ASSERT_TRUE(SendsDone());
    Panel().tmrBatchSendTimer();
    ASSERT_TRUE(SendsDone());
    Panel().tmrBatchSendTimer();
    EXPECT_TRUE(Panel().BatchRunning());
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Running (1/3)"));
    EXPECT_EQ(Panel().lblBatchRounds->text(), QStringLiteral("Rounds: 1"));
    ASSERT_TRUE(SendsDone());
    Panel().tmrBatchSendTimer();
    EXPECT_EQ(PeerRead(4, 1000), BytesOf("ABCA"));

    // The snapshot holds: a command checked later is not part of this run.
    Panel().StopBatch();
    EXPECT_EQ(Panel().BatchRounds(), 1) << "rounds stay visible after the run";
    EXPECT_EQ(Panel().lblBatchRounds->text(), QStringLiteral("Rounds: 1"));
}

TEST_F(BatchTest, SingleCommandLoopCountsARoundPerSend)
{
    SetLibrary({Cmd("1", "P", false, false, true)});
    Panel().chkBatchLoop->setChecked(true);
    Panel().btnBatchStartClick();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SendsDone());
        Panel().tmrBatchSendTimer();
    }
    EXPECT_EQ(Panel().BatchRounds(), 4);
    EXPECT_EQ(PeerRead(4, 1000), BytesOf("PPPP"));
}

TEST_F(BatchTest, BadSecondCommandStopsTheRunAndNamesTheToken)
{
    SetLibrary({Cmd("1", "A", false, false, true), Cmd("2", "01 XY", true, false, true), Cmd("3", "C", false, false, true)});
    Panel().btnBatchStartClick();
    EXPECT_EQ(PeerRead(1, 1000), BytesOf("A"));
    ASSERT_TRUE(SendsDone());
    Panel().tmrBatchSendTimer();
    EXPECT_FALSE(Panel().BatchRunning());
    EXPECT_FALSE(Panel().tmrBatchSend->isActive());
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QStringLiteral("Invalid HEX byte: \"XY\""));
    EXPECT_EQ(Panel().lblBatchRounds->text(), QStringLiteral("Rounds: 0"));
    EXPECT_TRUE(PeerRead(1, 150).empty()) << "nothing of the bad command, nothing after it";
}

TEST_F(BatchTest, ClosingThePortStopsSilentlyAndDisablesStart)
{
    SetLibrary({Cmd("1", "A", false, false, true), Cmd("2", "B", false, false, true)});
    Panel().btnBatchStartClick();
    ASSERT_TRUE(Panel().BatchRunning());
    // The user closed the port on purpose, so the run ends without a message. The next test covers
    // a port found closed in the middle of a run.
    ClosePort();
    EXPECT_FALSE(Panel().BatchRunning());
    EXPECT_FALSE(Panel().tmrBatchSend->isActive());
    EXPECT_FALSE(Panel().btnBatchStart->isEnabled());
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(BatchTest, StepThatFindsThePortClosedStopsWithAMessage)
{
    SetLibrary({Cmd("1", "A", false, false, true), Cmd("2", "B", false, false, true)});
    Panel().btnBatchStartClick();
    // The engine is closed directly and not through ClosePort, so the tick itself has to find out.
    // The user didn't ask for this stop and therefore gets the reason.
    FForm->Engine()->Close();
    Panel().tmrBatchSendTimer();
    EXPECT_FALSE(Panel().BatchRunning());
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QStringLiteral("Serial port is not open"));
}

TEST_F(BatchTest, StartIsRefusedWithReasons)
{
    SetLibrary({Cmd("1", "A")});
    Panel().btnBatchStartClick();
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QStringLiteral("Please select at least one batch command"));

    // Each reason for refusal is removed before the next one is tried: first a command gets its
    // batch flag, then auto send is switched off, and last the port is closed.
    SetLibrary({Cmd("1", "A", false, false, true)});
    Send().chkAutoSend->setChecked(true);
    Panel().btnBatchStartClick();
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text,
              QStringLiteral("Please disable auto send before starting batch commands"));
    Send().chkAutoSend->setChecked(false);

    ClosePort();
    Panel().btnBatchStartClick();
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QStringLiteral("Serial port is not open"));
    // One message for each of the three tries, so a refusal doesn't report several reasons at
    // once.
    EXPECT_EQ(FDialogs->Count(TDialogKind::Message), 3);
    EXPECT_FALSE(Panel().BatchRunning());
    EXPECT_EQ(Receive().TxBytes(), 0);
}

struct TBatchInterval {
    const char *Typed;
    int Interval;
    // The text left in the box after Start, so the user sees the interval really in use.
    const char *Shown;
};

// The quotes make an empty or padded value visible in the test output.
void PrintTo(const TBatchInterval &c, std::ostream *os)
{
    *os << '"' << c.Typed << '"';
}

class BatchIntervalBoxTest : public BatchTest, public ::testing::WithParamInterface<TBatchInterval> {};

TEST_P(BatchIntervalBoxTest, ValueUsedIsWrittenBack)
{
    // Two commands keep the run going after Start; a single one would be finished with the first
    // send, as the loop is off.
    SetLibrary({Cmd("1", "A", false, false, true), Cmd("2", "B", false, false, true)});
    Panel().edtBatchInterval->setText(QString::fromLatin1(GetParam().Typed));
    Panel().btnBatchStartClick();
    EXPECT_EQ(Panel().tmrBatchSend->interval(), GetParam().Interval);
    EXPECT_EQ(Panel().edtBatchInterval->text(), QString::fromLatin1(GetParam().Shown));
}

// Numbers below 1 become 1, while empty or unreadable text falls back to 1000, and spaces around a
// number are ignored. No name function is given, so these cases are numbered; values such as "-3"
// couldn't serve as test names.
INSTANTIATE_TEST_SUITE_P(Interval, BatchIntervalBoxTest,
                         ::testing::Values(TBatchInterval{"0", 1, "1"}, TBatchInterval{"-3", 1, "1"},
                                           TBatchInterval{"", 1000, "1000"}, TBatchInterval{" 250 ", 250, "250"},
                                           TBatchInterval{"fast", 1000, "1000"}));

TEST_F(BatchTest, RunningLocksTheLibraryAndTheCheckMarkSpringsBack)
{
    SetLibrary({Cmd("1", "A", false, false, true), Cmd("2", "B"), Cmd("3", "C", false, false, true)});
    SaveLibrary();
    // Text and time are both kept, because saving the same library again would leave the text
    // equal and show up just in the time.
    const auto stamp = std::filesystem::last_write_time(LibraryFile());
    const std::string before = ReadWholeFile(LibraryFile());
    // The middle row is highlighted before Start. Edit, Delete and both Move buttons would then be
    // enabled, so finding them disabled below is due to the run and not to a missing selection.
    Panel().SelectCommandIndex(1);
    Panel().btnBatchStartClick();
    ASSERT_TRUE(Panel().BatchRunning());

    // The widgets have different types, so the list names their common base to hold them together.
    for (QWidget *w : std::initializer_list<QWidget *>{Panel().btnAddCmd, Panel().btnEditCmd, Panel().btnDelCmd,
                                                       Panel().btnImportCmds, Panel().btnExportCmds, Panel().btnCmdMoveUp,
                                                       Panel().btnCmdMoveDown, Panel().edtBatchInterval,
                                                       Panel().chkBatchLoop, Panel().btnBatchStart})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(Panel().btnBatchStop->isEnabled());

    // Count the change notifications: the undo must not bounce.
    int changes = 0;
    QObject::connect(Panel().lvCommands, &QTreeWidget::itemChanged, [&](QTreeWidgetItem *, int) { ++changes; });
    Row(1)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(Row(1)->checkState(0), Qt::Unchecked) << "the mark springs back at once";
    // Lets waiting events run, in case a delayed handler would set the mark again after it sprang
    // back.
    PumpEvents(50);
    EXPECT_EQ(Row(1)->checkState(0), Qt::Unchecked);
    // One notification for the click and one for the undo. More would mean that the undo is
    // handled as if it were another click.
    EXPECT_LE(changes, 2);
    EXPECT_FALSE(Library().GetCommand(1).batchEnabled);
    EXPECT_EQ(ReadWholeFile(LibraryFile()), before);
    EXPECT_EQ(std::filesystem::last_write_time(LibraryFile()), stamp) << "the library file is not written";

    // Double clicks are ignored during a run.
    Panel().lvCommandsDblClick();
    // Row 1 is still highlighted, so without the lock the text "B" would have been loaded here.
    EXPECT_EQ(Send().memoSend->toPlainText(), QString());

    Panel().btnBatchStopClick();
    EXPECT_FALSE(Panel().BatchRunning());
    // Stopping clears the run's state: -1 stands for no position, and the list of rows is emptied
    // so that the next Start builds a new one.
    EXPECT_EQ(Panel().BatchPos(), -1);
    EXPECT_TRUE(Panel().BatchIndexes().empty());
    EXPECT_TRUE(Panel().btnBatchStart->isEnabled());
    EXPECT_TRUE(Panel().edtBatchInterval->isEnabled());
    EXPECT_FALSE(Panel().btnBatchStop->isEnabled());
}

// ---- batch runs that wait for replies

class WaitingBatchTest : public BatchTest {
protected:
    // The step's own time-out is an hour: a time-out is the timer's tick,
    // called here when a step is known to have no reply.
    void SetUp() override
    {
        BatchTest::SetUp();
        Panel().spnBatchTimeout->setValue(3600 * 1000);
    }
    void Reply(const std::string &text) { ASSERT_TRUE(FPty->WriteMaster(text)); }
    bool PumpUntilSent(size_t records) { return PumpUntil([&] { return StoredTx().size() >= records; }, 10000); }
};

TEST_F(WaitingBatchTest, EachStepWaitsForAMatchingReplyAndASilentStepTimesOut)
{
    SetLibrary({Cmd("1", "ping A", false, true, true), Cmd("2", "ping B", false, true, true),
                Cmd("3", "ping C", false, true, true)});
    Panel().cmbBatchWait->setCurrentIndex(2);
    Panel().edtBatchExpect->setText(QStringLiteral("^ok"));
    Panel().btnBatchStartClick();
    EXPECT_EQ(PeerRead(8, 5000), BytesOf("ping A\r\n"));
    EXPECT_EQ(Panel().tmrBatchSend->interval(), 3600 * 1000) << "the time-out takes the interval's place";
    EXPECT_TRUE(Panel().tmrBatchSend->isActive());
    Reply("ok A\n");
    ASSERT_TRUE(PumpUntilSent(2)) << "the reply sends the next command at once";
    EXPECT_EQ(PeerRead(8, 5000), BytesOf("ping B\r\n"));
    // No reply to B: its time runs out, counted at once, and C goes out (as
    // soon as B's write has ended).
    Panel().tmrBatchSendTimer();
    EXPECT_EQ(Panel().lblBatchTimeouts->text(), QStringLiteral("Time-outs: 1"));
    ASSERT_TRUE(PumpUntilSent(3));
    EXPECT_EQ(PeerRead(8, 5000), BytesOf("ping C\r\n"));
    // The last command's reply is waited for too.
    EXPECT_TRUE(Panel().BatchRunning());
    EXPECT_FALSE(Panel().btnBatchStart->isEnabled());
    EXPECT_EQ(Panel().lblBatchStatus->text(), QStringLiteral("Batch: Running (3/3)"));
    Reply("ok C\n");
    ASSERT_TRUE(PumpUntil([&] { return !Panel().BatchRunning(); }, 10000));
    EXPECT_EQ(Panel().lblBatchRounds->text(), QStringLiteral("Rounds: 1"));
    EXPECT_EQ(Panel().lblBatchTimeouts->text(), QStringLiteral("Time-outs: 1"));
    EXPECT_FALSE(Panel().tmrBatchSend->isActive());
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(WaitingBatchTest, TheFirstTimeOutCanStopTheRunNamingTheCommand)
{
    SetLibrary({Cmd("first", "A", false, true, true), Cmd("silent", "B", false, true, true),
                Cmd("never", "C", false, true, true)});
    Panel().cmbBatchWait->setCurrentIndex(1); // any frame is the reply
    Panel().chkBatchStopOnTimeout->setChecked(true);
    Panel().btnBatchStartClick();
    EXPECT_EQ(PeerRead(3, 5000), BytesOf("A\r\n"));
    Reply("anything\n");
    ASSERT_TRUE(PumpUntilSent(2));
    EXPECT_EQ(PeerRead(3, 5000), BytesOf("B\r\n"));
    Panel().tmrBatchSendTimer();
    EXPECT_FALSE(Panel().BatchRunning());
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_EQ(FDialogs->Shown()[0].Text, QStringLiteral("Batch stopped: no reply to \"silent\" within 3600000 ms"));
    EXPECT_EQ(StoredTx(), (std::vector<Bytes>{BytesOf("A\r\n"), BytesOf("B\r\n")}));
    EXPECT_EQ(Panel().lblBatchTimeouts->text(), QStringLiteral("Time-outs: 1"));
    // A late reply to the stopped run sends nothing.
    Reply("late\n");
    EXPECT_TRUE(PumpUntil([&] { return Receive().RxBytes() >= 14; }, 10000));
    EXPECT_EQ(StoredTx().size(), 2u);
}

TEST_F(WaitingBatchTest, ALoopingRunEndsAfterItsRoundsWithOrWithoutWaiting)
{
    SetLibrary({Cmd("p", "P", false, true, true)});
    Panel().chkBatchLoop->setChecked(true);
    Panel().spnBatchRounds->setValue(3);
    Panel().cmbBatchWait->setCurrentIndex(1);
    Panel().btnBatchStartClick();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(PeerRead(3, 5000), BytesOf("P\r\n")) << round;
        Reply("x\n");
        if (round < 2)
            ASSERT_TRUE(PumpUntilSent(static_cast<size_t>(round) + 2)) << round;
    }
    ASSERT_TRUE(PumpUntil([&] { return !Panel().BatchRunning(); }, 10000));
    EXPECT_EQ(Panel().BatchRounds(), 3);
    EXPECT_EQ(StoredTx().size(), 3u);

    // The interval keeps the same count of rounds.
    Panel().cmbBatchWait->setCurrentIndex(0);
    Panel().spnBatchRounds->setValue(2);
    Panel().btnBatchStartClick();
    ASSERT_TRUE(PumpUntilSent(4));
    // The tick after the first write has ended sends the second round.
    ASSERT_TRUE(PumpUntil(
        [&] {
            Panel().tmrBatchSendTimer();
            return !Panel().BatchRunning();
        },
        10000));
    EXPECT_EQ(Panel().BatchRounds(), 2);
    ASSERT_TRUE(PumpUntilSent(5));
    EXPECT_EQ(StoredTx().size(), 5u);
}

} // namespace
