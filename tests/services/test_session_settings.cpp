// The window's remembered settings in settings.json: a round trip, files
// from before the member existed, members of the wrong type, and the other
// members of the file kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "uSessionSettings.h"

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
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = FDir / "settings.json";
    }
    void TearDown() override { fs::remove_all(FDir); }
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
        EXPECT_FALSE(r.Port || r.Baud || r.DataBits || r.WindowWidth || r.NewLine || r.Framing || r.FrameLog) << text;
    }
    WriteText(R"({"session": {"port": 3, "baud": "9600", "dataBits": "8", "reconnect": 1,
                  "windowWidth": 99999999999, "newLine": "CR", "unknown": true,
                  "framing": 7, "modbusDecode": true, "rawLog": "yes"}})");
    const TSessionSettings r = TSessionSettings::Read(FFile);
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
    fs::resize_file(FFile, (16u << 20) + 1);
    EXPECT_FALSE(TSessionSettings::Read(FFile).Port);
    TSessionSettings s;
    s.Port = "/dev/ttyS0";
    EXPECT_FALSE(s.Write(FFile));
    EXPECT_EQ(fs::file_size(FFile), (16u << 20) + 1);
    // A FIFO or endless zeros behind a link: refused at once, never waited on.
    const fs::path fifo = FDir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(TSessionSettings::Read(fifo).Port);
    const fs::path zero = FDir / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    EXPECT_FALSE(TSessionSettings::Read(zero).Port);
    EXPECT_FALSE(s.Write(zero));
}
#endif
