// The script tab in the window: a script sends through the window's session
// and reads what the device answers, prints to the output pane, shows an
// error's line in the editor, and stops at once while the window goes on;
// scripts are saved and opened through the dialog interface.
#include "test_send_fixture.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>

#include "uPathText.h"
#include "uScriptPanel.h"

namespace {

class ScriptPanelTest : public SendFormTest {
protected:
    TScriptPanel &Script() { return FForm->ScriptPanel(); }
    QStringList OutputLines() { return Script().memScriptOutput->toPlainText().split(QLatin1Char('\n')); }
    void RunScript(const QString &source)
    {
        Script().edtScript->setPlainText(source);
        Script().btnScriptRun->click();
    }
    bool WaitEnd() { return PumpUntil([&] { return !Script().Running() && Script().btnScriptRun->isEnabled(); }, 20000); }
};

} // namespace

TEST_F(ScriptPanelTest, TabAndControlsAreNamedAndTranslated)
{
    auto *tabs = FForm->findChild<QTabWidget *>(QStringLiteral("pgcRight"));
    ASSERT_NE(tabs, nullptr);
    QWidget *tab = FForm->findChild<QWidget *>(QStringLiteral("tabScript"));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tabs->tabText(tabs->indexOf(tab)), QStringLiteral("Script"));
    for (const char *name : {"edtScript", "memScriptOutput", "btnScriptOpen", "btnScriptSave", "btnScriptRun",
                             "btnScriptStop"})
        EXPECT_NE(tab->findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(Script().btnScriptRun->text(), QStringLiteral("Run"));
    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(tabs->tabText(tabs->indexOf(tab)), QStringLiteral("脚本"));
    EXPECT_EQ(Script().btnScriptRun->text(), QStringLiteral("运行"));
    I18n().SetLanguage(lgEnglish, false);
}

TEST_F(ScriptPanelTest, ScriptTalksToTheDeviceThroughTheWindowsSession)
{
    OpenPort();
    RunScript(QStringLiteral("framing('line')\nsend('ping\\n')\nprint('got', expect('^(%a+)', 20000))\n"));
    // The script's send is made on this thread: the loop runs meanwhile.
    Bytes got;
    EXPECT_TRUE(PumpUntil([&] {
        const Bytes b = FPty->ReadMaster(5 - got.size(), 1);
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 5;
    }, 10000));
    EXPECT_EQ(got, BytesOf("ping\n"));
    ASSERT_TRUE(FPty->WriteMaster(std::string("pong\r\n")));
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(OutputLines(), QStringList{QStringLiteral("got\tpong")});
    EXPECT_EQ(Script().lblScriptStatus->text(), QStringLiteral("The script finished"));
    // The send went the window's one way: recorded and counted.
    EXPECT_EQ(StoredTx(), std::vector<Bytes>{BytesOf("ping\n")});
    EXPECT_EQ(FForm->Session().TxBytes(), 5);
}

TEST_F(ScriptPanelTest, AnErrorShowsItsLine)
{
    RunScript(QStringLiteral("print('one')\nlocal x = nil\nprint(x.y)\nprint('never')\n"));
    ASSERT_TRUE(WaitEnd());
    const QStringList lines = OutputLines();
    ASSERT_EQ(lines.size(), 2) << Script().memScriptOutput->toPlainText().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("one"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("script:3: attempt to index"))) << lines[1].toStdString();
    EXPECT_TRUE(Script().lblScriptStatus->text().startsWith(QStringLiteral("Error at line 3:")))
        << Script().lblScriptStatus->text().toStdString();
    EXPECT_EQ(Script().edtScript->textCursor().blockNumber(), 2);
    ASSERT_EQ(Script().edtScript->extraSelections().size(), 1);
    EXPECT_EQ(Script().edtScript->extraSelections()[0].cursor.blockNumber(), 2);
}

TEST_F(ScriptPanelTest, StopEndsARunawayScriptWhileTheWindowGoesOn)
{
    RunScript(QStringLiteral("print('loop') while true do end"));
    ASSERT_TRUE(PumpUntil([&] { return OutputLines() == QStringList{QStringLiteral("loop")}; }, 20000));
    EXPECT_TRUE(Script().Running());
    EXPECT_FALSE(Script().btnScriptRun->isEnabled());
    EXPECT_TRUE(Script().btnScriptStop->isEnabled());
    EXPECT_TRUE(Script().edtScript->isReadOnly());
    Script().btnScriptStop->click();
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(Script().lblScriptStatus->text(), QStringLiteral("The script was stopped"));
    EXPECT_FALSE(Script().btnScriptStop->isEnabled());
    EXPECT_FALSE(Script().edtScript->isReadOnly());
}

TEST_F(ScriptPanelTest, ClosingTheWindowEndsARunningScript)
{
    OpenPort();
    RunScript(QStringLiteral("print('up') while true do send('x') sleep(1) end"));
    ASSERT_TRUE(PumpUntil([&] { return !OutputLines().isEmpty() && OutputLines()[0] == QStringLiteral("up"); },
                          20000));
    FForm.reset(); // must neither hang nor crash
    SUCCEED();
}

TEST_F(ScriptPanelTest, SavedScriptOpensAgain)
{
    const QString file = FDir.filePath(QStringLiteral("poll.lua"));
    const QString text = QStringLiteral("-- 读取\nprint(1)\n");
    Script().edtScript->setPlainText(text);
    FDialogs->QueueSaveFile(file);
    Script().btnScriptSave->click();
    EXPECT_EQ(QString::fromStdString(ReadWholeFile(TPathText::ToPath(file))), text);
    Script().edtScript->clear();
    FDialogs->QueueOpenFile(file);
    Script().btnScriptOpen->click();
    EXPECT_EQ(Script().edtScript->toPlainText(), text);
    EXPECT_EQ(Script().FileName(), file);
    // Errors now name the file.
    Script().edtScript->setPlainText(QStringLiteral("\nerror('x')"));
    Script().btnScriptRun->click();
    ASSERT_TRUE(WaitEnd());
    EXPECT_TRUE(OutputLines().last().startsWith(QStringLiteral("poll.lua:2: x"))) << OutputLines().last().toStdString();
    // A folder is not a script: told, and the editor keeps what it has.
    FDialogs->QueueOpenFile(FDir.path());
    Script().btnScriptOpen->click();
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 1);
    EXPECT_EQ(Script().edtScript->toPlainText(), QStringLiteral("\nerror('x')"));
}
