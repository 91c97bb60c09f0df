// Where the session's record store goes: the first folder that can take it,
// the next one when a folder cannot (no such folder can be made, its disk is
// full, every name is taken), and a message naming every folder tried when
// none can. The store folders themselves come from TAppPaths.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "uAppPaths.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uTerminalSession.h"

namespace fs = std::filesystem;

namespace {

class StoreFoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_store_folders_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        // A regular file where a folder's parent should be: no folder can be
        // made below it, for root as for anyone.
        std::ofstream(FDir / "blocker") << "x";
        I18n().SetLanguage(lgEnglish, false);
    }
    void TearDown() override
    {
        TAppPaths::Reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    fs::path Unusable() const { return FDir / "blocker" / "tmp"; }

    static int StoresIn(const fs::path &dir)
    {
        int n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".logstore")
                ++n;
        return n;
    }
    fs::path FDir;
};

TEST_F(StoreFoldersTest, AnUnusableFolderIsPassedOverForTheNext)
{
    const fs::path next = FDir / "runtime";
    TTerminalSession session(std::vector<fs::path>{Unusable(), next});
    EXPECT_EQ(fs::u8path(session.StoreFileName()).parent_path(), next);
    EXPECT_EQ(session.Store().Count(), 0) << "the trial write leaves no record";
    EXPECT_EQ(fs::file_size(fs::u8path(session.StoreFileName())), 0u);
    const uint8_t b[3] = {1, 2, 3};
    session.Store().Append(1, ddRX, b, 3);
    TStoreRecord rec;
    ASSERT_TRUE(session.Store().GetRecord(0, rec));
    EXPECT_EQ(rec.Data.size(), 3u);
}

TEST_F(StoreFoldersTest, AFolderWhoseNamesAreAllTakenIsPassedOver)
{
    const fs::path crowded = FDir / "crowded", next = FDir / "next";
    fs::create_directories(crowded);
    // Every name the store could pick during the next few seconds.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 3; ++t) {
        const fs::path first = fs::u8path(TFileStore::TimeStampedName(crowded.string(), "tarvi_session_", t));
        std::ofstream(first).put('x');
        for (int n = 2; n <= 1000; ++n)
            std::ofstream(crowded / (first.stem().string() + "_" + std::to_string(n) + ".logstore")).put('x');
    }
    // Where making 3000 files takes seconds (under Wine) the names no
    // longer cover the moment the store is made.
    if (std::time(nullptr) >= now + 2)
        GTEST_SKIP() << "taking the names took too long to cover the store's moment";
    TTerminalSession session(std::vector<fs::path>{crowded, next});
    EXPECT_EQ(fs::u8path(session.StoreFileName()).parent_path(), next);
}

TEST_F(StoreFoldersTest, AMissingFolderIsMade)
{
    const fs::path config = FDir / "prog" / "config";
    TTerminalSession session(std::vector<fs::path>{config});
    EXPECT_EQ(fs::u8path(session.StoreFileName()).parent_path(), config);
}

TEST_F(StoreFoldersTest, WhenNoFolderCanTakeTheStoreTheMessageNamesEach)
{
    const fs::path second = FDir / "blocker" / "runtime";
    try {
        TTerminalSession session(std::vector<fs::path>{Unusable(), second});
        FAIL() << "a session without a store";
    } catch (const EStoreUnavailable &e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("The session record could not be created. Folders tried:"), std::string::npos) << text;
        EXPECT_NE(text.find(Unusable().string()), std::string::npos) << text;
        EXPECT_NE(text.find(second.string()), std::string::npos) << text;
    }
}

#ifndef _WIN32
// A full disk still lets an empty file be made; only a write shows it.
TEST_F(StoreFoldersTest, AFolderOnAFullDiskIsPassedOverAndNothingIsLeftThere)
{
    const fs::path a = FDir / "a", b = FDir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    std::string text;
    bool made = false;
    try {
        TTerminalSession session(std::vector<fs::path>{a, b});
        made = true;
    } catch (const EStoreUnavailable &e) {
        text = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(made) << "a store that cannot take a single record";
    EXPECT_NE(text.find(a.string()), std::string::npos) << text;
    EXPECT_NE(text.find(b.string()), std::string::npos) << text;
    EXPECT_EQ(StoresIn(a), 0);
    EXPECT_EQ(StoresIn(b), 0);
}
#endif

TEST_F(StoreFoldersTest, TheStoreFoldersAreTempThenRuntimeThenConfig)
{
    TAppPaths::SetProgramDir(FDir / "prog");
    TAppPaths::SetTempDir(FDir / "tmp");
    // A test's temp folder brings no runtime folder of the real user.
    EXPECT_EQ(TAppPaths::StoreDirs(), (std::vector<fs::path>{FDir / "tmp", FDir / "prog" / "config"}));
    TAppPaths::SetRuntimeDir(FDir / "run");
    EXPECT_EQ(TAppPaths::StoreDirs(),
              (std::vector<fs::path>{FDir / "tmp", FDir / "run", FDir / "prog" / "config"}));
}

} // namespace
