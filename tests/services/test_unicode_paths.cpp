// Files in folders named with non-ASCII characters: a temporary folder and a
// program folder named in Chinese, as on a Windows machine whose user name is
// Chinese. The record store, the log writer, the settings files and the curve
// export keep such names intact, on Windows too, where a path made from a
// plain std::string is read in the ANSI code page.
#include "uAppPaths.h"
#include "uCommandManager.h"
#include "uCurveConfig.h"
#include "uCurveCsv.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uStoreFile.h"
#include "uTerminalSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace fs = std::filesystem;

namespace {

// Sets an environment variable (nullptr: removes it) for the life of the
// object and puts the old value back afterwards.
class TEnvVar {
public:
    TEnvVar(const char *name, const fs::path *value) : FName(name)
    {
#ifdef _WIN32
        const std::wstring wname(name, name + std::char_traits<char>::length(name));
        wchar_t buf[32768];
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 32768);
        if (n > 0 && n < 32768)
            FOld = std::wstring(buf, n);
        SetEnvironmentVariableW(wname.c_str(), value ? value->c_str() : nullptr);
#else
        if (const char *old = std::getenv(name))
            FOld = std::string(old);
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
#endif
    }
    ~TEnvVar()
    {
#ifdef _WIN32
        const std::wstring wname(FName.begin(), FName.end());
        SetEnvironmentVariableW(wname.c_str(), FOld ? FOld->c_str() : nullptr);
#else
        if (FOld)
            setenv(FName.c_str(), FOld->c_str(), 1);
        else
            unsetenv(FName.c_str());
#endif
    }
    TEnvVar(const TEnvVar &) = delete;
    TEnvVar &operator=(const TEnvVar &) = delete;

private:
    std::string FName;
#ifdef _WIN32
    std::optional<std::wstring> FOld;
#else
    std::optional<std::string> FOld;
#endif
};

std::string ReadAll(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> FilesIn(const fs::path &dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        out.push_back(e.path());
    return out;
}

// u8"" literals name the folders, so their characters do not depend on how
// the compiler or the system reads plain strings.
class UnicodePaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        FBase = fs::temp_directory_path() / ("tarvi_paths_" + std::to_string(stamp));
        FTemp = FBase / fs::path(u8"张三") / fs::path(u8"临时文件");
        FProgram = FBase / fs::path(u8"串口工具 Tarvi");
        fs::create_directories(FTemp);
        fs::create_directories(FProgram);
        TAppPaths::Reset();
        FTarviTemp.emplace("TARVI_TEMP", nullptr);
        FTempVar.emplace("TEMP", &FTemp);
        FTmpVar.emplace("TMP", &FTemp);
        FHome.emplace("TARVI_HOME", &FProgram);
    }
    void TearDown() override
    {
        FHome.reset();
        FTmpVar.reset();
        FTempVar.reset();
        FTarviTemp.reset();
        TAppPaths::Reset();
        std::error_code ec;
        fs::remove_all(FBase, ec);
    }

    fs::path FBase, FTemp, FProgram;
    std::optional<TEnvVar> FTarviTemp, FTempVar, FTmpVar, FHome;
};

TEST_F(UnicodePaths, FoldersComeFromTheEnvironmentIntact)
{
    EXPECT_EQ(TAppPaths::TempDir(), FTemp);
    EXPECT_EQ(TAppPaths::ProgramDir(), FProgram);
    EXPECT_EQ(TAppPaths::ConfigDir(), FProgram / "config");
    EXPECT_EQ(TAppPaths::LogsDir(), FProgram / "logs");
    EXPECT_TRUE(FilesIn(FProgram).empty()) << "finding out whether the folder is writable leaves nothing in it";
}

// An installed copy: the installer's mark beside the executable sends the
// settings and logs to the user's folder, although a per-user install
// could write its own folder. The user's folder is named in Chinese too.
TEST_F(UnicodePaths, AnInstalledCopyKeepsItsFilesInTheUsersFolder)
{
    std::ofstream(FProgram / TAppPaths::InstalledMark) << "installed\r\n";
    const fs::path user = FBase / fs::path(u8"用户") / "AppData";
#ifdef _WIN32
    TEnvVar appData("APPDATA", &user);
    const fs::path config = user / "Tarvi" / "config", logs = user / "Tarvi" / "logs";
#else
    const fs::path xdgConfig = user / "config", xdgData = user / "data";
    TEnvVar configHome("XDG_CONFIG_HOME", &xdgConfig), dataHome("XDG_DATA_HOME", &xdgData);
    const fs::path config = xdgConfig / "tarvi", logs = xdgData / "tarvi" / "logs";
#endif
    EXPECT_EQ(TAppPaths::ConfigDir(), config);
    EXPECT_EQ(TAppPaths::LogsDir(), logs);

    ASSERT_TRUE(TI18nManager::WriteLanguageFile(TAppPaths::ConfigDir() / "settings.json", lgEnglish));
    EXPECT_EQ(TI18nManager::ReadLanguageFile(config / "settings.json"), lgEnglish);
    TLogManager log;
    ASSERT_TRUE(log.Start(TAppPaths::LogsDir(), "COM3"));
    EXPECT_EQ(fs::u8path(log.BinFileName()).parent_path(), logs);
    log.Stop();
    EXPECT_EQ(FilesIn(FProgram).size(), 1u) << "only the mark: nothing was written beside the executable";

    // Without the mark the same folder is a portable copy's own again.
    fs::remove(FProgram / TAppPaths::InstalledMark);
    EXPECT_EQ(TAppPaths::ConfigDir(), FProgram / "config");
    EXPECT_EQ(TAppPaths::LogsDir(), FProgram / "logs");
}

#ifndef _WIN32
// A copy that cmake --install put into a prefix the user owns (~/.local):
// the program's folder can be written, but the tree around it says it is
// installed, and the settings go to the user's folders.
TEST_F(UnicodePaths, ACopyInAnInstalledTreeKeepsItsFilesInTheUsersFolders)
{
    const fs::path prefix = FBase / fs::path(u8"前缀");
    const fs::path program = prefix / "bin", xdgConfig = FBase / "config", xdgData = FBase / "data";
    fs::create_directories(program);
    fs::create_directories(prefix / "share" / "metainfo");
    TEnvVar tarviHome("TARVI_HOME", &program), configHome("XDG_CONFIG_HOME", &xdgConfig),
        dataHome("XDG_DATA_HOME", &xdgData);
    // A bin folder alone is no installed tree.
    EXPECT_EQ(TAppPaths::ConfigDir(), program / "config");
    std::ofstream(prefix / "share" / "metainfo" / TAppPaths::MetainfoName) << "<component/>";
    EXPECT_EQ(TAppPaths::ConfigDir(), xdgConfig / "tarvi");
    EXPECT_EQ(TAppPaths::LogsDir(), xdgData / "tarvi" / "logs");
}
#endif

// A copy whose folder cannot take files (its parent is a plain file, which
// not even an administrator can write into) uses the user's folder.
TEST_F(UnicodePaths, AReadOnlyCopyKeepsItsFilesInTheUsersFolder)
{
    std::ofstream(FBase / "plainfile") << "x";
    const fs::path program = FBase / "plainfile" / "prog";
    const fs::path user = FBase / fs::path(u8"用户");
    TEnvVar tarviHome("TARVI_HOME", &program);
#ifdef _WIN32
    TEnvVar appData("APPDATA", &user);
    EXPECT_EQ(TAppPaths::ConfigDir(), user / "Tarvi" / "config");
    EXPECT_EQ(TAppPaths::LogsDir(), user / "Tarvi" / "logs");
#else
    TEnvVar configHome("XDG_CONFIG_HOME", &user), dataHome("XDG_DATA_HOME", nullptr), home("HOME", &user);
    EXPECT_EQ(TAppPaths::ConfigDir(), user / "tarvi");
    EXPECT_EQ(TAppPaths::LogsDir(), user / ".local" / "share" / "tarvi" / "logs");
#endif
}

struct TFolderCase {
    const char *Name;
    bool WindowsRule;
    bool Installed;
    bool Writable;        // the program folder's config/ and logs/
    bool AppData, Xdg, Home;
    const char *Config, *Logs; // expected, relative to /base
    const char *Program = nullptr; // instead of /base/prog
};

void PrintTo(const TFolderCase &c, std::ostream *os)
{
    *os << c.Name;
}

class FolderRule : public ::testing::TestWithParam<TFolderCase> {};

// The rule for both systems, on any system: the inputs are given, not read.
TEST_P(FolderRule, PicksTheFolders)
{
    const TFolderCase &c = GetParam();
    const fs::path base = fs::path("/base");
    TAppPaths::TFolderInputs in;
    in.WindowsRule = c.WindowsRule;
    in.ProgramDir = c.Program ? fs::path(c.Program) : base / "prog";
    in.Installed = c.Installed;
    std::vector<fs::path> asked;
    in.Writable = [&](const fs::path &dir) {
        asked.push_back(dir);
        return c.Writable;
    };
    if (c.AppData)
        in.AppData = base / "roaming";
    if (c.Xdg) {
        in.XdgConfigHome = base / "xdgconfig";
        in.XdgDataHome = base / "xdgdata";
    }
    if (c.Home)
        in.Home = base / "home";
    const TAppPaths::TFolders f = TAppPaths::Folders(in);
    // An absolute expectation stands by itself.
    EXPECT_EQ(f.Config, base / fs::path(c.Config));
    EXPECT_EQ(f.Logs, base / fs::path(c.Logs));
    for (const fs::path &dir : asked)
        EXPECT_TRUE(dir == in.ProgramDir / "config" || dir == in.ProgramDir / "logs") << dir;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderRule,
    ::testing::Values(
        TFolderCase{"WindowsPortable", true, false, true, true, false, false, "prog/config", "prog/logs"},
        TFolderCase{"WindowsReadOnly", true, false, false, true, false, false, "roaming/Tarvi/config",
                    "roaming/Tarvi/logs"},
        TFolderCase{"WindowsInstalled", true, true, true, true, false, false, "roaming/Tarvi/config",
                    "roaming/Tarvi/logs"},
        // The XDG variables mean nothing to the Windows rule.
        TFolderCase{"WindowsReadOnlyWithXdg", true, false, false, true, true, true, "roaming/Tarvi/config",
                    "roaming/Tarvi/logs"},
        TFolderCase{"WindowsInstalledWithoutAppData", true, true, false, false, true, true, "prog/config",
                    "prog/logs"},
        TFolderCase{"PosixPortable", false, false, true, false, true, true, "prog/config", "prog/logs"},
        TFolderCase{"PosixReadOnly", false, false, false, false, true, true, "xdgconfig/tarvi",
                    "xdgdata/tarvi/logs"},
        TFolderCase{"PosixReadOnlyHomeOnly", false, false, false, false, false, true, "home/.config/tarvi",
                    "home/.local/share/tarvi/logs"},
        TFolderCase{"PosixInstalled", false, true, true, false, true, true, "xdgconfig/tarvi", "xdgdata/tarvi/logs"},
        // %APPDATA% means nothing to the other rule.
        TFolderCase{"PosixReadOnlyAppDataOnly", false, false, false, true, false, false, "prog/config",
                    "prog/logs"},
        TFolderCase{"PosixReadOnlyNoHome", false, false, false, false, false, false, "prog/config",
                    "prog/logs"},
        // A package's copy under /usr, run by root who could write there.
        TFolderCase{"PosixSystemCopy", false, false, true, false, true, true, "xdgconfig/tarvi",
                    "xdgdata/tarvi/logs", "/usr/bin"},
        TFolderCase{"PosixLocalSystemCopy", false, false, true, false, false, true, "home/.config/tarvi",
                    "home/.local/share/tarvi/logs", "/usr/local/bin/"},
        TFolderCase{"PosixUsrLookalike", false, false, true, false, true, true, "/usrlocal/config",
                    "/usrlocal/logs", "/usrlocal"},
        // The rule for /usr is the POSIX one's only.
        TFolderCase{"WindowsUnderUsr", true, false, true, true, false, false, "/usr/prog/config",
                    "/usr/prog/logs", "/usr/prog"}));

#ifndef _WIN32
TEST_F(UnicodePaths, WithoutAHomeNothingGoesToASharedFolder)
{
    // A program folder nothing can be written to (not even by root), and
    // no home or per-user folders in the environment.
    std::ofstream(FBase / "plainfile") << "x";
    const fs::path program = FBase / "plainfile" / "prog";
    TEnvVar home("HOME", nullptr), xdgConfig("XDG_CONFIG_HOME", nullptr), xdgData("XDG_DATA_HOME", nullptr),
        tarviHome("TARVI_HOME", &program);
    EXPECT_EQ(TAppPaths::ConfigDir(), program / "config");
    EXPECT_EQ(TAppPaths::LogsDir(), program / "logs");
    for (const fs::path &p : {TAppPaths::ConfigDir(), TAppPaths::LogsDir()})
        EXPECT_NE(p.string().rfind(TAppPaths::TempDir().string(), 0), 0u) << p;
}
#endif

// What the main window and the curve window do at start-up.
TEST_F(UnicodePaths, RecordStoreInTheTemporaryFolder)
{
    const std::string name =
        TFileStore::TimeStampedName(TAppPaths::TempDir().string(), "tarvi_session_", std::time(nullptr));
    std::unique_ptr<TFileStore> store, second;
    ASSERT_NO_THROW(store = TFileStore::CreateUnique(name));
    ASSERT_NO_THROW(second = TFileStore::CreateUnique(name)); // same second: "_2"
    EXPECT_EQ(fs::u8path(store->FileName()).parent_path(), FTemp);
    EXPECT_EQ(fs::u8path(second->FileName()).parent_path(), FTemp);
    EXPECT_NE(store->FileName(), second->FileName());
    EXPECT_EQ(FilesIn(FTemp).size(), 2u);

    const uint8_t bytes[] = {0xD6, 0xD0, 'x'};
    store->Append(1, ddRX, bytes, 3);
    TStoreRecord rec;
    ASSERT_TRUE(store->GetRecord(0, rec));
    EXPECT_EQ(rec.Data, TBytes(bytes, bytes + 3));

    const std::string file = store->FileName(), file2 = second->FileName();
    store.reset();
    second.reset();
    StoreFile::Remove(file);
    std::error_code ec;
    fs::remove(fs::u8path(file2), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(FilesIn(FTemp).empty());
}

TEST_F(UnicodePaths, SessionLogsInTheProgramFolder)
{
    TLogManager log;
    log.SetMaxFileSize(64); // the second chunk continues in a rotated pair
    ASSERT_TRUE(log.Start(TAppPaths::LogsDir(), "COM3"));
    EXPECT_EQ(fs::u8path(log.BinFileName()).parent_path(), FProgram / "logs");
    const std::string first = log.BinFileName();
    const std::string chunk(80, 'a');
    log.LogTX(chunk.data(), static_cast<int32_t>(chunk.size()));
    log.LogTX(chunk.data(), static_cast<int32_t>(chunk.size()));
    log.Stop();
    EXPECT_NE(ReadAll(fs::u8path(first)).find("61 61 61"), std::string::npos);
    // Both pairs, each in the program's logs folder.
    const auto files = FilesIn(FProgram / "logs");
    EXPECT_EQ(files.size(), 4u);
    for (const fs::path &f : files)
        EXPECT_GT(fs::file_size(f), 0u) << f.string();
}

TEST_F(UnicodePaths, SettingsFilesInTheProgramFolder)
{
    // Curve settings, with a label in Chinese.
    TCurveConfigValues v;
    v.Channels.push_back({"\xE6\xB8\xA9\xE5\xBA\xA6", 0x0000FF, true}); // 温度
    ASSERT_NO_THROW(TCurveConfig::Save(TCurveConfig::DefaultFile(), v));
    EXPECT_TRUE(fs::is_regular_file(FProgram / "config" / "curve_protocol.json"));
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Load(TCurveConfig::DefaultFile(), r));
    ASSERT_EQ(r.Channels.size(), 1u);
    EXPECT_EQ(r.Channels[0].Label, v.Channels[0].Label);

    // Language setting.
    const fs::path settings = TAppPaths::ConfigDir() / "settings.json";
    ASSERT_TRUE(TI18nManager::WriteLanguageFile(settings, lgEnglish));
    EXPECT_EQ(TI18nManager::ReadLanguageFile(settings), lgEnglish);

    // Command library, named the way the main window names it.
    const std::string commands = (TAppPaths::ConfigDir() / "commands.json").string();
    TCommandManager lib(commands);
    TSerialCommand c;
    c.name = "\xE8\xAF\xBB"; // 读
    c.content = "AT";
    lib.Add(c);
    ASSERT_TRUE(lib.Save());
    TCommandManager again(commands);
    ASSERT_TRUE(again.Load());
    EXPECT_TRUE(fs::is_regular_file(FProgram / "config" / "commands.json"));
}

TEST_F(UnicodePaths, CurveExportToAChineseFileName)
{
    const std::string storeName =
        TFileStore::TimeStampedName(TAppPaths::TempDir().string(), "tarvi_chart_", std::time(nullptr));
    auto store = TFileStore::CreateUnique(storeName);
    const double values[] = {1.5, -2};
    const auto rec = TCurveCsv::EncodeRecord(values, 2);
    store->Append(1, ddRX, rec.data(), static_cast<int32_t>(rec.size()));
    const fs::path target = FTemp / fs::path(u8"曲线.csv");
    EXPECT_EQ(TCurveCsv::Export(*store, store->Count(), target.string(), "CH1,CH2"), 1);
    EXPECT_EQ(ReadAll(target), "CH1,CH2\r\n1.5,-2\r\n");
    const std::string file = store->FileName();
    store.reset();
    StoreFile::Remove(file);
}

} // namespace
