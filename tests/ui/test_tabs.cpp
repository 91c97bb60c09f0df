// Several ports at once as tabs of one window: each tab keeps exactly its
// own port's bytes, tabs close (asking only when something would be lost)
// and open again, the window remembers its tabs, and the table of page
// kinds builds and restores pages of other kinds.
#include "test_main_form_fixture.h"

#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <fstream>
#include <sstream>

#include "PtyPair.h"
#include "uCommandManager.h"
#include "uCommandPanel.h"
#include <QTreeWidget>
#include "uFileStore.h"
#include "uReceiveArea.h"
#include "uRecvView.h"
#include "uResponsePanel.h"
#include "uResponseRules.h"
#include "uCmdLineOptions.h"
#include "uSendArea.h"
#include "uStartOptions.h"
#include "uMonitorTab.h"
#include "uTabPage.h"
#include "uTerminalSession.h"

namespace fs = std::filesystem;
using namespace mftest;

namespace {

using Bytes = std::vector<uint8_t>;

// Every received byte in the tab's store, in order.
Bytes StoredRx(TSessionTab &tab)
{
    Bytes out;
    TFileStore *store = tab.Store();
    for (int32_t i = 0; i < store->Count(); ++i) {
        TStoreRecord rec;
        if (store->GetRecord(i, rec) && rec.Direction == ddRX)
            out.insert(out.end(), rec.Data.begin(), rec.Data.end());
    }
    return out;
}

nlohmann::json ReadSettings()
{
    std::ifstream in(I18n().SettingsFile(), std::ios::binary);
    return nlohmann::json::parse(in, nullptr, false);
}

void WriteSettings(const nlohmann::json &doc)
{
    fs::create_directories(I18n().SettingsFile().parent_path());
    std::ofstream(I18n().SettingsFile(), std::ios::binary | std::ios::trunc) << doc.dump(2);
}

// The colour of the dot a tab shows.
QColor DotColour(const QTabWidget *tabs, int i)
{
    const QImage img = tabs->tabIcon(i).pixmap(12, 12).toImage();
    return img.pixelColor(6, 6);
}

// A page of another kind, for the table of kinds: it remembers one number.
class TProbePage : public TTabPage {
public:
    using TTabPage::TTabPage;
    QString TabTitle() const override { return QStringLiteral("probe %1").arg(Value); }
    QColor TabColour() const override { return Qt::blue; }
    bool MayClose() override { return true; }
    void ClosePage() override { ++Closed; }
    std::string Kind() const override { return "probe"; }
    nlohmann::json SaveState() const override { return {{"value", Value}}; }
    void RestoreState(const nlohmann::json &state) override
    {
        Restored = state;
        if (state.contains("value") && state["value"].is_number_integer())
            Value = state["value"].get<int>();
    }
    void ApplyLanguage() override {}

    int Value = 0;
    nlohmann::json Restored;
    static inline int Closed = 0;
};

class TabsTest : public MainFormTest {
protected:
    void TearDown() override
    {
        MainFormTest::TearDown();
        TMainForm::SetRememberSession(false);
    }

    TSessionTab &Open(TSessionTab &tab, PtyPair &pty)
    {
        tab.SelectPort(QString::fromStdString(pty.SlavePath()));
        EXPECT_TRUE(ClickConnect(tab));
        EXPECT_TRUE(tab.IsPortOpen()) << pty.SlavePath();
        return tab;
    }

    // Remembering on for this test, and a settings file without tabs.
    void Remember()
    {
        TMainForm::SetRememberSession(true);
        nlohmann::json doc = ReadSettings();
        if (!doc.is_object())
            doc = nlohmann::json::object();
        doc.erase("tabs");
        doc.erase("session");
        WriteSettings(doc);
    }
};

} // namespace

TEST_F(TabsTest, TwoPortsFloodingAtOnceEachTabKeepsExactlyItsOwnBytes)
{
    PtyPair a, b;
    CreateForm();
    TSessionTab &first = Open(Form(), a);
    TSessionTab *second = Window().NewTerminalTab();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(Window().TabCount(), 2);
    Open(*second, b);
    EXPECT_NE(first.Store()->FileName(), second->Store()->FileName());

    // Distinct patterns on each line, written in turns so both are busy at once.
    Bytes sentA, sentB;
    for (int i = 0; i < 200000; ++i) {
        sentA.push_back(uint8_t('a' + i % 26));
        sentB.push_back(uint8_t('0' + i % 10));
    }
    const size_t block = 4096;
    for (size_t at = 0; at < sentA.size(); at += block) {
        const size_t n = std::min(block, sentA.size() - at);
        ASSERT_TRUE(a.WriteMaster(sentA.data() + at, n));
        ASSERT_TRUE(b.WriteMaster(sentB.data() + at, n));
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(PumpUntil(
        [&] {
            first.Session().DrainReceived();
            second->Session().DrainReceived();
            return StoredRx(first).size() >= sentA.size() && StoredRx(*second).size() >= sentB.size();
        },
        20000));
    EXPECT_EQ(StoredRx(first), sentA);
    EXPECT_EQ(StoredRx(*second), sentB);

    // The views show their own line only.
    a.WriteMaster(std::string("\r\nonly-on-A\r\n"));
    b.WriteMaster(std::string("\r\nonly-on-B\r\n"));
    ASSERT_TRUE(PumpUntil(
        [&] {
            first.ReceiveArea().RenderNewRecords();
            second->ReceiveArea().RenderNewRecords();
            return first.ReceiveArea().memoRecv->Text().contains(QStringLiteral("only-on-A")) &&
                   second->ReceiveArea().memoRecv->Text().contains(QStringLiteral("only-on-B"));
        },
        5000));
    EXPECT_FALSE(first.ReceiveArea().memoRecv->Text().contains(QStringLiteral("only-on-B")));
    EXPECT_FALSE(second->ReceiveArea().memoRecv->Text().contains(QStringLiteral("only-on-A")));
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}

TEST_F(TabsTest, ATabIsTitledWithItsPortAndShowsItsLamp)
{
    PtyPair pty;
    CreateForm();
    QTabWidget *tabs = Window().pgcSessions;
    EXPECT_EQ(tabs->objectName(), QStringLiteral("pgcSessions"));
    Form().SelectPort(QString::fromStdString(pty.SlavePath()));
    EXPECT_EQ(tabs->tabText(0), QString::fromStdString(pty.SlavePath()));
    EXPECT_EQ(DotColour(tabs, 0), kRed);
    ASSERT_TRUE(ClickConnect(Form()));
    EXPECT_EQ(DotColour(tabs, 0), kLime);
    ASSERT_TRUE(ClickConnect(Form()));
    EXPECT_EQ(DotColour(tabs, 0), kRed);
    // A tab without any port says so.
    TSessionTab *fresh = Window().NewTerminalTab();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("(no port)"));
    EXPECT_EQ(Window().CurrentIndex(), 1) << "a new tab comes to the front";
}

TEST_F(TabsTest, ClosingATabClosesItsPortWhichAnotherTabThenOpens)
{
    PtyPair pty;
    CreateForm();
    TSessionTab *second = Window().NewTerminalTab();
    ASSERT_NE(second, nullptr);
    Open(*second, pty);
    const fs::path store = second->Store()->FileName();
    ASSERT_TRUE(fs::exists(store));

    // An open port alone loses nothing: no question.
    ASSERT_TRUE(Window().CloseTab(1));
    EXPECT_EQ(Window().TabCount(), 1);
    EXPECT_EQ(Dialogs().Count(TDialogKind::Confirm), 0);
    EXPECT_FALSE(fs::exists(store)) << "the tab's store goes with it";

    // The port is free again: a new tab opens it and receives on it.
    TSessionTab *again = Window().NewTerminalTab();
    ASSERT_NE(again, nullptr);
    Open(*again, pty);
    pty.WriteMaster(std::string("back"));
    ASSERT_TRUE(PumpUntil(
        [&] {
            again->Session().DrainReceived();
            return StoredRx(*again) == Bytes{'b', 'a', 'c', 'k'};
        },
        5000));
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}

TEST_F(TabsTest, ClosingATabThatRunsABatchAsksAndNoKeepsIt)
{
    PtyPair pty;
    CreateForm();
    Open(Form(), pty);
    TSerialCommand cmd;
    cmd.name = "ping";
    cmd.content = "PING";
    cmd.batchEnabled = true;
    Form().CmdManager()->Add(cmd);
    Form().CommandPanel().RefreshCommandList();
    Form().CommandPanel().chkBatchLoop->setChecked(true);
    Form().CommandPanel().btnBatchStartClick();
    ASSERT_TRUE(Form().CommandPanel().BatchRunning());

    Dialogs().QueueConfirm(false);
    EXPECT_FALSE(Window().CloseTab(0));
    ASSERT_EQ(Dialogs().Count(TDialogKind::Confirm), 1);
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Confirm)->Text.contains(QStringLiteral("a batch run is under way")))
        << Dialogs().Last(TDialogKind::Confirm)->Text.toStdString();
    EXPECT_EQ(Window().TabCount(), 1);
    EXPECT_TRUE(Form().CommandPanel().BatchRunning()) << "kept as it was";

    // The window's close asks the same and stays.
    Dialogs().QueueConfirm(false);
    EXPECT_FALSE(Window().close());
    EXPECT_EQ(Dialogs().Count(TDialogKind::Confirm), 2);
    EXPECT_TRUE(Form().IsPortOpen());

    // Yes: the last tab goes, a fresh one takes its place.
    TSessionTab *old = &Form();
    Dialogs().QueueConfirm(true);
    EXPECT_TRUE(Window().CloseTab(0));
    ASSERT_EQ(Window().TabCount(), 1);
    EXPECT_NE(Window().Tab(0), old);
    EXPECT_FALSE(Form().IsPortOpen());
    // The port was let go: the fresh tab opens it.
    Open(Form(), pty);
}

TEST_F(TabsTest, KeysOpenCloseAndCycleTabs)
{
    CreateForm();
    auto key = [&](const char *name) {
        auto *s = Window().findChild<QShortcut *>(QString::fromLatin1(name));
        EXPECT_NE(s, nullptr) << name;
        return s;
    };
    EXPECT_EQ(key("keyNewTab")->key(), QKeySequence(QStringLiteral("Ctrl+T")));
    EXPECT_EQ(key("keyCloseTab")->key(), QKeySequence(QStringLiteral("Ctrl+W")));
    EXPECT_EQ(key("keyNextTab")->key(), QKeySequence(Qt::CTRL | Qt::Key_Tab));
    EXPECT_EQ(key("keyPrevTab")->key(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab));

    emit key("keyNewTab")->activated();
    emit key("keyNewTab")->activated();
    ASSERT_EQ(Window().TabCount(), 3);
    EXPECT_EQ(Window().CurrentIndex(), 2);
    emit key("keyNextTab")->activated();
    EXPECT_EQ(Window().CurrentIndex(), 0) << "after the last comes the first";
    emit key("keyPrevTab")->activated();
    EXPECT_EQ(Window().CurrentIndex(), 2);
    emit key("keyPrevTab")->activated();
    EXPECT_EQ(Window().CurrentIndex(), 1);
    TTabPage *closing = Window().Page(1);
    emit key("keyCloseTab")->activated();
    ASSERT_EQ(Window().TabCount(), 2);
    EXPECT_NE(Window().Page(0), closing);
    EXPECT_NE(Window().Page(1), closing);

    // "+" opens a terminal tab too; its menu lists the kinds.
    Window().btnNewTab->click();
    EXPECT_EQ(Window().TabCount(), 3);
    ASSERT_FALSE(Window().mnuNewTab->actions().isEmpty());
    EXPECT_EQ(Window().mnuNewTab->actions().front()->text(), QStringLiteral("New terminal tab"));
}

TEST_F(TabsTest, TheTabsAreRememberedWithTheActiveOneAndSessionStaysForOlderVersions)
{
    Remember();
    FPorts = {Port("/dev/ttyUSB0"), Port("/dev/ttyUSB1"), Port("/dev/ttyUSB2")};
    CreateForm();
    Form().SelectPort(QStringLiteral("/dev/ttyUSB1"));
    Form().cmbBaud->setEditText(QStringLiteral("9600"));
    TSessionTab *b = Window().NewTerminalTab();
    ASSERT_NE(b, nullptr);
    b->SelectPort(QStringLiteral("/dev/ttyUSB2"));
    b->ReceiveArea().chkHexRecv->setChecked(true);
    b->SendArea().edtInterval->setText(QStringLiteral("333"));
    TSessionTab *c = Window().NewTerminalTab();
    ASSERT_NE(c, nullptr);
    c->SelectPort(QStringLiteral("/dev/ttyUSB0"));
    Window().SetCurrentIndex(1);
    FForm.reset();

    const nlohmann::json doc = ReadSettings();
    ASSERT_TRUE(doc.is_object());
    ASSERT_TRUE(doc.contains("tabs"));
    EXPECT_EQ(doc["tabs"]["active"], 1);
    ASSERT_EQ(doc["tabs"]["pages"].size(), 3u);
    EXPECT_EQ(doc["tabs"]["pages"][0]["kind"], "terminal");
    EXPECT_EQ(doc["tabs"]["pages"][1]["port"], "/dev/ttyUSB2");
    // "session" is the first tab, as an older version reads it.
    EXPECT_EQ(doc["session"]["port"], "/dev/ttyUSB1");
    EXPECT_EQ(doc["session"]["baud"], "9600");
    EXPECT_TRUE(doc["session"].contains("windowWidth"));

    CreateForm();
    ASSERT_EQ(Window().TabCount(), 3);
    EXPECT_EQ(Window().CurrentIndex(), 1);
    EXPECT_EQ(Window().Tab(0)->BuildSerialConfig().PortName, "/dev/ttyUSB1");
    EXPECT_EQ(Window().Tab(0)->cmbBaud->currentText(), QStringLiteral("9600"));
    EXPECT_EQ(Window().Tab(1)->BuildSerialConfig().PortName, "/dev/ttyUSB2");
    EXPECT_TRUE(Window().Tab(1)->ReceiveArea().chkHexRecv->isChecked());
    EXPECT_FALSE(Window().Tab(0)->ReceiveArea().chkHexRecv->isChecked()) << "each tab its own options";
    EXPECT_EQ(Window().Tab(1)->SendArea().edtInterval->text(), QStringLiteral("333"));
    EXPECT_EQ(Window().Tab(2)->BuildSerialConfig().PortName, "/dev/ttyUSB0");
    EXPECT_EQ(Window().pgcSessions->tabText(2), QStringLiteral("/dev/ttyUSB0"));
}

TEST_F(TabsTest, AnOlderFileWithOnlySessionOpensAsOneTabAndUnknownMembersAreIgnored)
{
    Remember();
    FPorts = {Port("/dev/ttyUSB0"), Port("/dev/ttyUSB1")};
    nlohmann::json doc = ReadSettings();
    doc["session"] = {{"port", "/dev/ttyUSB1"}, {"baud", "57600"}, {"recvHex", true}};
    WriteSettings(doc);
    CreateForm();
    ASSERT_EQ(Window().TabCount(), 1);
    EXPECT_EQ(Form().BuildSerialConfig().PortName, "/dev/ttyUSB1");
    EXPECT_EQ(Form().cmbBaud->currentText(), QStringLiteral("57600"));
    EXPECT_TRUE(Form().ReceiveArea().chkHexRecv->isChecked());
    FForm.reset();

    // A list of a newer version: a kind this one does not know is left
    // out, members a tab does not know are ignored, an active index out of
    // range shows the first.
    doc = ReadSettings();
    doc["tabs"] = {{"active", 7},
                   {"pages",
                    {{{"kind", "terminal"}, {"port", "/dev/ttyUSB0"}, {"futureOption", {1, 2}}},
                     {{"kind", "plotter"}, {"port", "/dev/ttyUSB1"}},
                     "not an object",
                     {{"kind", "terminal"}, {"port", "/dev/ttyUSB1"}, {"baud", 12}}}},
                   {"futureMember", true}};
    WriteSettings(doc);
    CreateForm();
    ASSERT_EQ(Window().TabCount(), 2);
    EXPECT_EQ(Window().CurrentIndex(), 0);
    EXPECT_EQ(Window().Tab(0)->BuildSerialConfig().PortName, "/dev/ttyUSB0");
    EXPECT_EQ(Window().Tab(1)->BuildSerialConfig().PortName, "/dev/ttyUSB1");
    EXPECT_EQ(Window().Tab(1)->cmbBaud->currentText(), QStringLiteral("115200")) << "a baud of the wrong type";
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}

TEST_F(TabsTest, APageKindRegisteredInTheTableIsOfferedBuiltAndRestored)
{
    TMainForm::RegisterPageKind(
        "probe", [](TDialogs &, QWidget *parent) { return new TProbePage(parent); }, "NEW_TERMINAL_TAB");
    ASSERT_TRUE(TMainForm::KnowsPageKind("probe"));
    EXPECT_TRUE(TMainForm::KnowsPageKind("terminal"));
    EXPECT_FALSE(TMainForm::KnowsPageKind("plotter"));

    Remember();
    nlohmann::json doc = ReadSettings();
    doc["tabs"] = {{"active", 1}, {"pages", {{{"kind", "terminal"}}, {{"kind", "probe"}, {"value", 42}}}}};
    WriteSettings(doc);
    CreateForm();
    ASSERT_EQ(Window().TabCount(), 2);
    auto *probe = dynamic_cast<TProbePage *>(Window().Page(1));
    ASSERT_NE(probe, nullptr) << "restored through the table";
    EXPECT_EQ(probe->Value, 42);
    EXPECT_EQ(Window().Tab(1), nullptr) << "not a terminal page";
    EXPECT_EQ(Window().ActiveTerminal(), Window().Tab(0)) << "the first terminal when another kind is in front";
    EXPECT_EQ(Window().pgcSessions->tabText(1), QStringLiteral("probe 42"));

    // The menu offers it; choosing it opens one more.
    QAction *offered = nullptr;
    for (QAction *a : Window().mnuNewTab->actions())
        if (a->objectName() == QStringLiteral("actNewTab_probe"))
            offered = a;
    ASSERT_NE(offered, nullptr);
    offered->trigger();
    ASSERT_EQ(Window().TabCount(), 3);
    ASSERT_NE(dynamic_cast<TProbePage *>(Window().Page(2)), nullptr);
    dynamic_cast<TProbePage *>(Window().Page(2))->Value = 7;

    const int closedBefore = TProbePage::Closed;
    FForm.reset();
    EXPECT_EQ(TProbePage::Closed, closedBefore + 2) << "every page is closed before it goes";
    doc = ReadSettings();
    ASSERT_EQ(doc["tabs"]["pages"].size(), 3u);
    EXPECT_EQ(doc["tabs"]["pages"][2]["kind"], "probe");
    EXPECT_EQ(doc["tabs"]["pages"][2]["value"], 7);
}

// The link monitor is one of the window's own kinds: offered by the menu,
// titled by both ports, and back as a monitor in the next run.
TEST_F(TabsTest, TheMenuOpensALinkMonitorThatIsRememberedAsOne)
{
    Remember();
    CreateForm();
    QAction *offered = nullptr;
    for (QAction *a : Window().mnuNewTab->actions())
        if (a->objectName() == QStringLiteral("actNewTab_monitor"))
            offered = a;
    ASSERT_NE(offered, nullptr);
    offered->trigger();
    ASSERT_EQ(Window().TabCount(), 2);
    auto *monitor = dynamic_cast<TMonitorTab *>(Window().Page(1));
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(Window().Tab(1), nullptr) << "not a terminal page";
    monitor->cmbPortA->setEditText(QStringLiteral("/dev/ttyTapA"));
    monitor->cmbPortB->setEditText(QStringLiteral("/dev/ttyTapB"));
    FForm.reset();

    const nlohmann::json doc = ReadSettings();
    ASSERT_EQ(doc["tabs"]["pages"].size(), 2u);
    EXPECT_EQ(doc["tabs"]["pages"][1]["kind"], "monitor");
    CreateForm();
    ASSERT_EQ(Window().TabCount(), 2);
    monitor = dynamic_cast<TMonitorTab *>(Window().Page(1));
    ASSERT_NE(monitor, nullptr) << "restored as a monitor";
    EXPECT_EQ(monitor->cmbPortA->currentText(), QStringLiteral("/dev/ttyTapA"));
    EXPECT_EQ(monitor->cmbPortB->currentText(), QStringLiteral("/dev/ttyTapB"));
    EXPECT_TRUE(Window().pgcSessions->tabText(1).contains(QStringLiteral("ttyTapA")))
        << Window().pgcSessions->tabText(1).toStdString();
}

// Two windows on one settings folder stand for two instances: each keeps
// its own copy of the command library, and neither's save drops the
// other's commands.
TEST_F(TabsTest, TwoInstancesAddingCommandsKeepBothAndAStaleRowIsNotEdited)
{
    std::error_code ec;
    fs::remove(TAppPaths::ConfigDir() / "commands.json", ec);
    CreateForm();
    auto otherDialogs = std::make_unique<TScriptedDialogs>();
    TScriptedDialogs &od = *otherDialogs;
    TMainForm other(std::move(otherDialogs));
    TSessionTab &b = *other.Tab(0);
    auto typed = [](const char *name) {
        TSerialCommand c;
        c.name = name;
        c.content = name;
        return c;
    };

    Dialogs().QueueEditCommand(typed("from-first"));
    Form().CommandPanel().btnAddCmdClick();
    od.QueueEditCommand(typed("from-second"));
    b.CommandPanel().btnAddCmdClick();
    TCommandManager onDisk((TAppPaths::ConfigDir() / "commands.json").string());
    ASSERT_TRUE(onDisk.Load());
    ASSERT_EQ(onDisk.Count(), 2) << "the second save kept the first one's command";
    EXPECT_EQ(onDisk.GetCommand(0).name, "from-first");
    EXPECT_EQ(onDisk.GetCommand(1).name, "from-second");
    EXPECT_EQ(b.CommandPanel().lvCommands->topLevelItemCount(), 2);

    // The first edits a row the second has deleted meanwhile: the list is
    // read again and nothing is edited.
    b.CommandPanel().SelectCommandIndex(0);
    od.QueueConfirm(true);
    b.CommandPanel().btnDelCmdClick();
    Form().CommandPanel().SelectCommandIndex(0);
    Dialogs().QueueEditCommand(typed("edited"));
    Form().CommandPanel().btnEditCmdClick();
    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Message)->Text.contains(QStringLiteral("changed by another Tarvi")));
    ASSERT_TRUE(onDisk.Load());
    ASSERT_EQ(onDisk.Count(), 1);
    EXPECT_EQ(onDisk.GetCommand(0).name, "from-second") << "not overwritten by the stale row";
    EXPECT_EQ(Form().CmdManager()->Count(), 1);
    EXPECT_EQ(Form().CommandPanel().lvCommands->topLevelItemCount(), 1);

    // Coming back to a tab shows what the other saved.
    od.QueueEditCommand(typed("later"));
    b.CommandPanel().btnAddCmdClick();
    Form().PageShown();
    EXPECT_EQ(Form().CommandPanel().lvCommands->topLevelItemCount(), 2);
}

TEST_F(TabsTest, TwoInstancesAddingResponseRulesKeepBoth)
{
    std::error_code ec;
    fs::remove(TAppPaths::ConfigDir() / "responses.json", ec);
    CreateForm();
    TMainForm other(std::make_unique<TScriptedDialogs>());
    TSessionTab &b = *other.Tab(0);
    auto add = [](TSessionTab &tab, const char *name) {
        TResponseRule rule;
        rule.name = name;
        rule.match = name;
        rule.reply = "OK";
        tab.ResponsePanel().LoadIntoEditor(rule);
        tab.ResponsePanel().btnRspAddClick();
    };
    add(Form(), "from-first");
    add(b, "from-second");
    TResponseRules onDisk((TAppPaths::ConfigDir() / "responses.json").string());
    ASSERT_TRUE(onDisk.Load());
    ASSERT_EQ(onDisk.Count(), 2) << "the second save kept the first one's rule";
    EXPECT_EQ(onDisk.Get(0).name, "from-first");
    EXPECT_EQ(onDisk.Get(1).name, "from-second");
    // Coming back to the first tab shows the second one's rule.
    Form().PageShown();
    EXPECT_EQ(Form().ResponseRules().Count(), 2);
    EXPECT_EQ(Form().ResponsePanel().lvResponses->topLevelItemCount(), 2);
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}

TEST_F(TabsTest, CommandLineOptionsGoToTheActiveTab)
{
    Remember();
    FPorts = {Port("/dev/ttyUSB0"), Port("/dev/ttyUSB1")};
    nlohmann::json doc = ReadSettings();
    doc["tabs"] = {{"active", 1},
                   {"pages", {{{"kind", "terminal"}, {"port", "/dev/ttyUSB0"}}, {{"kind", "terminal"}, {"port", "/dev/ttyUSB0"}}}}};
    WriteSettings(doc);
    CreateForm();
    ASSERT_EQ(Window().TabCount(), 2);
    const TCmdLineOptions opts =
        TCmdLineOptions::Parse(QStringList{"tarvi", "--port", "/dev/ttyUSB1", "--baud", "57600"});
    ASSERT_TRUE(opts.Ok);
    TStartOptions::Apply(Window(), opts);
    EXPECT_EQ(Window().Tab(1)->BuildSerialConfig().PortName, "/dev/ttyUSB1");
    EXPECT_EQ(Window().Tab(1)->cmbBaud->currentText(), QStringLiteral("57600"));
    EXPECT_EQ(Window().Tab(0)->BuildSerialConfig().PortName, "/dev/ttyUSB0") << "the other tab is left as it was";
    EXPECT_EQ(Window().Tab(0)->cmbBaud->currentText(), QStringLiteral("115200"));
}
