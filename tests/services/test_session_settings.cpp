// The window's remembered settings in settings.json: a round trip, files
// from before the member existed, members of the wrong type, and the other
// members of the file kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "uConfigFile.h"
#include "uI18nManager.h"
#include "uRecentPorts.h"
#include "uSessionSettings.h"
#include "uToolSettings.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

class SessionSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_sessset_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder name is built from the seed and the test name, so it can repeat from run to
        // run; leftovers of an aborted run are cleared before the test starts.
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = FDir / "settings.json";
    }
    void TearDown() override { fs::remove_all(FDir); }
    // Opening without append mode empties the file first, so a test can call this repeatedly and
    // each text stands alone.
    void WriteText(const std::string &text) { std::ofstream(FFile, std::ios::binary) << text; }
    std::string ReadText() const
    {
        std::ifstream in(FFile, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path FDir;
    fs::path FFile;
};

} // namespace

TEST_F(SessionSettingsTest, EverySettingComesBackAndTheLanguageStays)
{
    WriteText(R"({"language": "en", "recentNetworkPorts": ["tcp://h:1"]})");
    TSessionSettings s;
    s.Port = "/dev/ttyUSB7";
    s.Baud = "250000";
    s.DataBits = 7;
    s.Parity = "Even";
    s.StopBits = 2;
    s.StopBitsText = "1.5";
    s.FlowControl = "XON/XOFF";
    s.Reconnect = true;
    s.RecvHex = true;
    s.Timestamps = false;
    s.Encoding = "GBK";
    s.SendHex = false;
    s.SendNewLine = true;
    s.NewLine = "LF";
    s.AutoSendInterval = "250";
    s.WindowX = -20;
    s.WindowY = 40;
    s.WindowWidth = 1280;
    s.WindowHeight = 800;
    s.RightPanelWidth = 400;
    s.Framing = "gap:3.5c";
    s.ModbusDecode = true;
    s.FrameDelta = false;
    s.FrameLog = true;
    s.RawLog = false;
    s.ExportAsShown = true;
    ASSERT_TRUE(s.Write(FFile));

    const TSessionSettings r = TSessionSettings::Read(FFile);
    EXPECT_EQ(r.Port, s.Port);
    EXPECT_EQ(r.Baud, s.Baud);
    EXPECT_EQ(r.DataBits, s.DataBits);
    EXPECT_EQ(r.Parity, s.Parity);
    EXPECT_EQ(r.StopBits, s.StopBits);
    EXPECT_EQ(r.StopBitsText, s.StopBitsText);
    EXPECT_EQ(r.FlowControl, s.FlowControl);
    EXPECT_EQ(r.Reconnect, s.Reconnect);
    EXPECT_EQ(r.RecvHex, s.RecvHex);
    EXPECT_EQ(r.Timestamps, s.Timestamps);
    EXPECT_EQ(r.Encoding, s.Encoding);
    EXPECT_EQ(r.SendHex, s.SendHex);
    EXPECT_EQ(r.SendNewLine, s.SendNewLine);
    EXPECT_EQ(r.NewLine, s.NewLine);
    EXPECT_EQ(r.AutoSendInterval, s.AutoSendInterval);
    EXPECT_EQ(r.WindowX, s.WindowX);
    EXPECT_EQ(r.WindowY, s.WindowY);
    EXPECT_EQ(r.WindowWidth, s.WindowWidth);
    EXPECT_EQ(r.WindowHeight, s.WindowHeight);
    EXPECT_EQ(r.RightPanelWidth, s.RightPanelWidth);
    EXPECT_EQ(r.Framing, s.Framing);
    EXPECT_EQ(r.ModbusDecode, s.ModbusDecode);
    EXPECT_EQ(r.FrameDelta, s.FrameDelta);
    EXPECT_EQ(r.FrameLog, s.FrameLog);
    EXPECT_EQ(r.RawLog, s.RawLog);
    EXPECT_EQ(r.ExportAsShown, s.ExportAsShown);

    const auto doc = nlohmann::json::parse(ReadText());
    EXPECT_EQ(doc["language"], "en");
    EXPECT_EQ(doc["recentNetworkPorts"][0], "tcp://h:1");
}

TEST_F(SessionSettingsTest, OlderFilesAndWrongTypesLoadWithoutThem)
{
    for (const char *text : {"", "not json", R"({"language": "zh"})", R"({"session": 5})", R"([1, 2])"}) {
        WriteText(text);
        const TSessionSettings r = TSessionSettings::Read(FFile);
        EXPECT_FALSE(r.Port || r.Baud || r.DataBits || r.WindowWidth || r.NewLine || r.StopBitsText || r.FlowControl ||
                     r.Framing || r.FrameLog)
            << text;
    }
    WriteText(R"({"session": {"port": 3, "baud": "9600", "dataBits": "8", "reconnect": 1,
                  "windowWidth": 99999999999, "newLine": "CR", "unknown": true, "stopBits": 2,
                  "flowControl": 1, "framing": 7, "modbusDecode": true, "rawLog": "yes"}})");
    const TSessionSettings r = TSessionSettings::Read(FFile);
    // A file from before 1.5 stop bits and flow control: the number stays.
    EXPECT_EQ(r.StopBits, 2);
    EXPECT_FALSE(r.StopBitsText);
    EXPECT_FALSE(r.FlowControl);
    EXPECT_FALSE(r.Port);
    EXPECT_EQ(r.Baud, "9600");
    EXPECT_FALSE(r.DataBits);
    EXPECT_FALSE(r.Reconnect);
    EXPECT_FALSE(r.WindowWidth);
    EXPECT_EQ(r.NewLine, "CR");
    EXPECT_FALSE(r.Framing);
    EXPECT_EQ(r.ModbusDecode, true);
    EXPECT_FALSE(r.RawLog);
    EXPECT_FALSE(TSessionSettings::Read(FDir / "missing.json").Port);
}

TEST_F(SessionSettingsTest, AnUnreadableFileIsNotReplaced)
{
    WriteText("{broken");
    TSessionSettings s;
    s.Port = "/dev/ttyS0";
    EXPECT_FALSE(s.Write(FFile));
    EXPECT_EQ(ReadText(), "{broken");
    // A missing file is not the same as an unreadable one: with nothing to lose, the same settings
    // object may now be written.
    fs::remove(FFile);
    EXPECT_TRUE(s.Write(FFile)) << "no file yet: written";
    EXPECT_EQ(TSessionSettings::Read(FFile).Port, "/dev/ttyS0");
}

#ifndef _WIN32
TEST_F(SessionSettingsTest, OnlyABoundedRegularFileIsRead)
{
    // A file far above the settings bound (sparse, so nothing is written)
    // is neither read into memory nor replaced.
    WriteText(R"({"session": {"port": "/dev/ttyS9"}})");
    // The bound is 16 << 20 = 16777216 bytes, and the file is made one byte longer. Its start
    // still holds a port, which must not come through.
    fs::resize_file(FFile, (16u << 20) + 1);
    EXPECT_FALSE(TSessionSettings::Read(FFile).Port);
    TSessionSettings s;
    s.Port = "/dev/ttyS0";
    EXPECT_FALSE(s.Write(FFile));
    // The unchanged size shows that the refused Write did not truncate the file either.
    EXPECT_EQ(fs::file_size(FFile), (16u << 20) + 1);
    // A FIFO or endless zeros behind a link: refused at once, never waited on.
    const fs::path fifo = FDir / "fifo.json";
    // Opening a FIFO for reading normally blocks until some writer opens it, and there is none
    // here, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(TSessionSettings::Read(fifo).Port);
    const fs::path zero = FDir / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    EXPECT_FALSE(TSessionSettings::Read(zero).Port);
    // Write must refuse such a path as well, not only Read.
    EXPECT_FALSE(s.Write(zero));
}
#endif

// ---- every save of a member of settings.json ------------------------------

namespace {

struct TSaverCase {
    const char *Name;
    std::function<bool(const fs::path &)> Save;
    const char *Member; // what the save owns
};

void PrintTo(const TSaverCase &c, std::ostream *os)
{
    *os << c.Name;
}

const TSaverCase kSavers[] = {
    {"Session",
     [](const fs::path &f) {
         TSessionSettings s;
         s.Port = "/dev/ttyUSB1";
         s.WindowWidth = 800;
         return s.Write(f);
     },
     "session"},
    {"LineAndFileSend",
     [](const fs::path &f) {
         TToolSettingsValues v;
         v.BreakMs = 300;
         return TToolSettings::Write(f, v);
     },
     "breakMs"},
    {"RecentPorts", [](const fs::path &f) { return TRecentPorts::Remember(f, "tcp://10.0.0.5:4001"); },
     "recentNetworkPorts"},
    {"Language", [](const fs::path &f) { return TI18nManager::WriteLanguageFile(f, lgChinese); }, "language"},
};

class SettingsSaverTest : public SessionSettingsTest, public ::testing::WithParamInterface<TSaverCase> {
protected:
    void TearDown() override
    {
        ConfigFile::SetFailureNotice({});
        SessionSettingsTest::TearDown();
    }
};

} // namespace

TEST_P(SettingsSaverTest, KeepsEveryMemberItDoesNotOwnByteForByte)
{
    // Numbers no double holds, a duplicate key, odd spacing inside values:
    // a save of one member changes none of them.
    const std::vector<std::string> kept = {
        R"("big": 123456789012345678901234567890)",
        R"("tenth": 0.1000000000000000055511151231257827)",
        R"("dup": 1)",
        R"("dup": 2)",
        R"("nested": {"a" :[1,  2.50, "x\u0041"], "e": -0.0e-0})",
        R"("keep": "text with \"quotes\"")",
    };
    std::string text = "{";
    for (size_t i = 0; i < kept.size(); ++i)
        text += (i ? ",\n  " : "\n  ") + kept[i];
    text += ",\n  \"language\": \"en-US\"\n}";
    WriteText(text);
    ASSERT_TRUE(GetParam().Save(FFile));
    const std::string now = ReadText();
    for (const std::string &member : kept)
        EXPECT_NE(now.find(member), std::string::npos) << member << "\nin\n" << now;
    if (std::string(GetParam().Member) != "language")
        EXPECT_NE(now.find(R"("language": "en-US")"), std::string::npos) << now;
    const auto doc = nlohmann::json::parse(now, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << now;
    EXPECT_TRUE(doc.contains(GetParam().Member)) << now;
    // A second save replaces the member instead of adding another.
    ASSERT_TRUE(GetParam().Save(FFile));
    const std::string again = ReadText();
    const std::string key = std::string("\"") + GetParam().Member + "\"";
    EXPECT_EQ(again.find(key), again.rfind(key)) << again;
}

TEST_P(SettingsSaverTest, AFailedSaveIsToldOnceUntilASaveSucceeds)
{
    struct Told {
        fs::path File;
        ConfigFile::TSaveFailure Why;
    };
    std::vector<Told> told;
    ConfigFile::SetFailureNotice(
        [&](const fs::path &f, ConfigFile::TSaveFailure why, int) { told.push_back({f, why}); });
    // The settings file's folder is a plain file: nothing can be saved.
    const fs::path blocker = FDir / "config";
    const fs::path file = blocker / "settings.json";
    std::ofstream(blocker) << "a file, not a folder";
    EXPECT_FALSE(GetParam().Save(file));
    EXPECT_FALSE(GetParam().Save(file));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].File, file);
    EXPECT_EQ(told[0].Why, ConfigFile::TSaveFailure::sfSystem);
    // Once saved again, the next failure is news.
    fs::remove(blocker);
    EXPECT_TRUE(GetParam().Save(file));
    fs::remove_all(blocker);
    std::ofstream(blocker) << "a file again";
    EXPECT_FALSE(GetParam().Save(file));
    EXPECT_EQ(told.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Savers, SettingsSaverTest, ::testing::ValuesIn(kSavers),
                         [](const ::testing::TestParamInfo<TSaverCase> &i) { return std::string(i.param.Name); });
