// Recently used network addresses in the settings file: older files load
// without the member, the language and other members survive a rewrite,
// the list is most-recent-first, unique and capped, and the language
// writer keeps the list.
#include "uI18nManager.h"
#include "uRecentPorts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Each test works in a folder of its own, named after the steady clock, and settings.json does not
// exist there until Write or Remember creates it.
class RecentPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_recent_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        FFile = FDir / "settings.json";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    void Write(const std::string &text)
    {
        // The unnamed stream closes at the end of this statement, so the text is in the file
        // before the reader opens it.
        std::ofstream(FFile, std::ios::binary | std::ios::trunc) << text;
    }
    nlohmann::json Json()
    {
        std::ifstream in(FFile, std::ios::binary);
        return nlohmann::json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }

    fs::path FDir;
    fs::path FFile;
};

TEST_F(RecentPorts, OlderFilesAndMissingFilesGiveAnEmptyList)
{
    EXPECT_TRUE(TRecentPorts::Read(FFile).empty());
    Write(R"({"language": "en-US"})");
    EXPECT_TRUE(TRecentPorts::Read(FFile).empty());
    // A plain string where the list should be counts as no list; it is not taken as a single
    // entry.
    Write(R"({"language": "en-US", "recentNetworkPorts": "tcp://a:1"})");
    EXPECT_TRUE(TRecentPorts::Read(FFile).empty());
    Write("not json");
    EXPECT_TRUE(TRecentPorts::Read(FFile).empty());
}

TEST_F(RecentPorts, RememberPutsFirstOnceAndKeepsTheOtherMembers)
{
    Write(R"({"language": "en-US", "other": 5})");
    ASSERT_TRUE(TRecentPorts::Remember(FFile, "tcp://a:1"));
    ASSERT_TRUE(TRecentPorts::Remember(FFile, "rfc2217://b:2"));
    // Remembering a known address moves it to the front: b, a becomes a, b, and not a, b, a.
    ASSERT_TRUE(TRecentPorts::Remember(FFile, "tcp://a:1"));
    EXPECT_EQ(TRecentPorts::Read(FFile), (std::vector<std::string>{"tcp://a:1", "rfc2217://b:2"}));
    EXPECT_EQ(Json()["language"], "en-US");
    EXPECT_EQ(Json()["other"], 5);
    EXPECT_EQ(TI18nManager::ReadLanguageFile(FFile), lgEnglish);
}

TEST_F(RecentPorts, ListIsCappedAndSkipsEntriesThatAreNoText)
{
    Write(R"({"recentNetworkPorts": [1, "tcp://x:1", null, "tcp://x:1", ""]})");
    EXPECT_EQ(TRecentPorts::Read(FFile), std::vector<std::string>{"tcp://x:1"});
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(TRecentPorts::Remember(FFile, "tcp://h:" + std::to_string(i + 1)));
    const auto list = TRecentPorts::Read(FFile);
    ASSERT_EQ(list.size(), TRecentPorts::MaxCount);
    EXPECT_EQ(list.front(), "tcp://h:20");
    // Twenty addresses were added and the oldest fell off the end: h:20 down to h:13 is eight
    // entries, so this line must change together with MaxCount.
    EXPECT_EQ(list.back(), "tcp://h:13");
}

TEST_F(RecentPorts, UnreadableSettingsFileIsNotReplaced)
{
    Write("{broken");
    EXPECT_FALSE(TRecentPorts::Remember(FFile, "tcp://a:1"));
    std::ifstream in(FFile);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{broken");
}

TEST_F(RecentPorts, LanguageWriterKeepsTheList)
{
    ASSERT_TRUE(TRecentPorts::Remember(FFile, "tcp://a:1"));
    // The language writer runs on a file that has only the list, so it must add its member without
    // dropping what it finds.
    ASSERT_TRUE(TI18nManager::WriteLanguageFile(FFile, lgEnglish));
    EXPECT_EQ(TRecentPorts::Read(FFile), std::vector<std::string>{"tcp://a:1"});
}

} // namespace
