// A second Tarvi on the same settings folder, as a real second process: this
// test program started again with a role (SecondInstanceChild) and the same
// program and temporary folders. It must not undo what the first saves, and
// its start-up recovery must not take the first one's live stores for what
// a dead session left.
#include "../ui/test_main_form_fixture.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "PtyPair.h"
#include "uConfigFile.h"
#include "uDialogFolders.h"
#include "uFileStore.h"
#include "uRecentPorts.h"
#include "uTerminalSession.h"

namespace fs = std::filesystem;
using namespace mftest;

namespace {

constexpr int kSaves = 300;

std::string Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// The member's number in the settings file; -1 when it is not there.
int MemberValue(const fs::path &file, const std::string &member)
{
    std::string raw;
    if (!ConfigFile::ReadMember(file, member, raw))
        return -1;
    const nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
    return v.is_number_integer() ? v.get<int>() : -1;
}

struct TSaveRun {
    int Reverted = 0; // saves of this instance that another one undid
    std::string FirstRevert;
};

// What one instance saves, over and over: its own member, a folder of a
// file dialog and a network port. Before each save it checks that its own
// last save is still in the file: another instance's read-modify-write
// that began before it would put the older value back.
TSaveRun SaveRepeatedly(const fs::path &settings, const std::string &who)
{
    TSaveRun run;
    TDialogFolders folders;
    folders.SetSettingsFile(settings);
    const fs::path docs = settings.parent_path();
    for (int i = 0; i < kSaves; ++i) {
        const int seen = MemberValue(settings, who);
        if (i > 0 && seen != i - 1 && ++run.Reverted == 1)
            run.FirstRevert = "save " + std::to_string(i) + " found " + std::to_string(seen);
        ConfigFile::SaveMembers(settings, {{who, std::to_string(i)}}, ConfigFile::TUnusableFile::ufKeep);
        folders.Remember(who + std::to_string(i), docs / "x.txt");
        TRecentPorts::Remember(settings, who + ".example:" + std::to_string(1000 + i));
    }
    return run;
}

class SecondInstanceTest : public MainFormTest {
protected:
    // Starts this program as the second instance in role; it writes what
    // it found into OutFile().
    void StartChild(QProcess &p, const QString &role)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TARVI_SECOND_ROLE"), role);
        env.insert(QStringLiteral("TARVI_SECOND_DIR"), QString::fromStdString(ProcessDir().string()));
        env.insert(QStringLiteral("TARVI_SECOND_OUT"), QString::fromStdString(OutFile().string()));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        std::error_code ec;
        fs::remove(OutFile(), ec);
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SecondInstanceChild.*"), QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(p.waitForStarted(10000));
    }
    static fs::path OutFile() { return ProcessDir() / "second_instance.json"; }
    static nlohmann::json ChildResult()
    {
        std::ifstream in(OutFile(), std::ios::binary);
        return nlohmann::json::parse(in, nullptr, false);
    }
    // Waits for the child without blocking the event loop this process's
    // windows need.
    static bool Finished(QProcess &p, int timeoutMs)
    {
        return PumpUntil([&] { return p.state() == QProcess::NotRunning; }, timeoutMs) &&
               p.exitStatus() == QProcess::NormalExit;
    }
};

} // namespace

// The second instance's side of the tests below: disabled, run only by them.
TEST(SecondInstanceChild, DISABLED_RunsTheRoleItWasStartedFor)
{
    const std::string role = Env("TARVI_SECOND_ROLE");
    if (role.empty())
        GTEST_SKIP() << "runs only as the second instance of SecondInstanceTest";
    const fs::path dir = Env("TARVI_SECOND_DIR");
    TAppPaths::SetProgramDir(dir / "prog");
    TAppPaths::SetTempDir(dir / "tmp");
    I18n().SetLanguage(lgEnglish, false);
    nlohmann::json out = nlohmann::json::object();
    if (role == "saves") {
        const TSaveRun run = SaveRepeatedly(I18n().SettingsFile(), "second");
        out["reverted"] = run.Reverted;
        out["firstRevert"] = run.FirstRevert;
    } else if (role == "recovery") {
        TSessionTab::SetPortEnumerator([] { return std::vector<TSerialPortInfo>(); });
        auto dialogs = std::make_unique<TScriptedDialogs>();
        TScriptedDialogs &d = *dialogs;
        d.QueueChoice(1); // discard what a dead session left
        d.QueueChoice(1);
        d.QueueChoice(1);
        TMainForm window(std::move(dialogs));
        window.show();
        window.OfferRecovery();
        ASSERT_TRUE(PumpUntil([&] { return !window.RecoveryPending(); }, 20000));
        out["offers"] = d.Count(TDialogKind::Choose);
        nlohmann::json texts = nlohmann::json::array();
        for (const TShownDialog &s : d.Shown())
            texts.push_back(s.Text.toStdString());
        out["texts"] = texts;
        out["ownStore"] = window.Tab(0)->Store()->FileName();
    }
    std::ofstream(Env("TARVI_SECOND_OUT"), std::ios::binary | std::ios::trunc) << out.dump();
}

TEST_F(SecondInstanceTest, TwoInstancesSavingTheSameSettingsFileAtOnceUndoNeitherOnesSaves)
{
    const fs::path settings = I18n().SettingsFile();
    fs::create_directories(settings.parent_path());
    ASSERT_TRUE(ConfigFile::SaveMembers(settings, {{"language", "\"en-US\""}}, ConfigFile::TUnusableFile::ufKeep));
    QProcess child;
    StartChild(child, QStringLiteral("saves"));
    // Both save at the same time: the second one is well under way once it
    // has saved its first member.
    ASSERT_TRUE(PumpUntil([&] { return MemberValue(settings, "second") >= 0 || child.state() == QProcess::NotRunning; },
                          20000));
    const TSaveRun run = SaveRepeatedly(settings, "first");
    ASSERT_TRUE(Finished(child, 60000)) << child.readAll().toStdString();
    const nlohmann::json result = ChildResult();
    ASSERT_TRUE(result.is_object()) << child.readAll().toStdString();

    EXPECT_EQ(run.Reverted, 0) << run.FirstRevert;
    EXPECT_EQ(result["reverted"], 0) << result["firstRevert"];
    EXPECT_EQ(MemberValue(settings, "first"), kSaves - 1);
    EXPECT_EQ(MemberValue(settings, "second"), kSaves - 1);
    // Every folder either instance remembered is there.
    const auto folders = TDialogFolders::Read(settings);
    for (const char *who : {"first", "second"})
        for (int i = 0; i < kSaves; ++i)
            EXPECT_TRUE(folders.count(who + std::to_string(i))) << who << i;
    // The language the window keeps in the same file survived all of it.
    std::string raw;
    EXPECT_TRUE(ConfigFile::ReadMember(settings, "language", raw));
    EXPECT_EQ(raw, "\"en-US\"");
}

TEST_F(SecondInstanceTest, TheSecondInstancesRecoveryOffersWhatADeadSessionLeftButNotTheFirstsLiveStores)
{
    PtyPair a, b;
    CreateForm();
    Form().SelectPort(QString::fromStdString(a.SlavePath()));
    ASSERT_TRUE(ClickConnect(Form()));
    TSessionTab *second = Window().NewTerminalTab();
    ASSERT_NE(second, nullptr);
    second->SelectPort(QString::fromStdString(b.SlavePath()));
    ASSERT_TRUE(ClickConnect(*second));
    a.WriteMaster(std::string("first tab's bytes"));
    b.WriteMaster(std::string("second tab's bytes"));
    auto stored = [](TSessionTab &t) {
        t.Session().DrainReceived();
        return t.Store()->Count() > 0;
    };
    ASSERT_TRUE(PumpUntil([&] { return stored(Form()) && stored(*second); }, 5000));
    const fs::path liveA = Form().Store()->FileName(), liveB = second->Store()->FileName();

    // What a killed session left: records, the file, no lock.
    const fs::path dead = TAppPaths::TempDir() / "tarvi_session_19990101_000000_1.logstore";
    {
        TFileStore store(dead.string());
        const std::string rx = "left by a dead session";
        store.Append(1000, ddRX, reinterpret_cast<const uint8_t *>(rx.data()), int32_t(rx.size()));
    }

    QProcess child;
    StartChild(child, QStringLiteral("recovery"));
    // This window goes on receiving meanwhile.
    ASSERT_TRUE(Finished(child, 60000)) << child.readAll().toStdString();
    const nlohmann::json result = ChildResult();
    ASSERT_TRUE(result.is_object()) << child.readAll().toStdString();
    EXPECT_EQ(result["offers"], 1) << result.dump();
    ASSERT_FALSE(result["texts"].empty());
    EXPECT_NE(result["texts"][0].get<std::string>().find("22 bytes"), std::string::npos) << result.dump();
    EXPECT_FALSE(fs::exists(dead)) << "discarded by the second instance";
    EXPECT_NE(result["ownStore"].get<std::string>(), liveA.string());
    EXPECT_NE(result["ownStore"].get<std::string>(), liveB.string());

    // The first instance's stores are untouched and still take records.
    EXPECT_TRUE(fs::exists(liveA));
    EXPECT_TRUE(fs::exists(liveB));
    const int32_t before = Form().Store()->Count();
    a.WriteMaster(std::string("more"));
    ASSERT_TRUE(PumpUntil(
        [&] {
            Form().Session().DrainReceived();
            return Form().Store()->Count() > before;
        },
        5000));
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}
