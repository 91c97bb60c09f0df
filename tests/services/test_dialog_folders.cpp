// Where file dialogs start: the user's documents folder found as the
// desktop does, then the folder each kind's last file was picked in, kept in
// the settings file beside everything else in it.
#include "uAppPaths.h"
#include "uDialogFolders.h"
#include "uI18nManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
// Sets an environment variable for one scope and puts the old value back.
class TEnv {
public:
    TEnv(const char *name, const std::optional<std::string> &value) : FName(name)
    {
        if (const char *v = std::getenv(name))
            FOld = v;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~TEnv()
    {
        if (FOld)
            setenv(FName, FOld->c_str(), 1);
        else
            unsetenv(FName);
    }

private:
    const char *FName;
    std::optional<std::string> FOld;
};
#endif

class DialogFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_dlgdirs_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        FFile = FDir / "config" / "settings.json";
        TAppPaths::Reset();
    }
    void TearDown() override
    {
        TAppPaths::Reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    void Write(const std::string &text)
    {
        fs::create_directories(FFile.parent_path());
        std::ofstream(FFile, std::ios::binary | std::ios::trunc) << text;
    }
    std::string Text()
    {
        std::ifstream in(FFile, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path Folder(const fs::path &name)
    {
        fs::create_directories(FDir / name);
        return FDir / name;
    }

    fs::path FDir;
    fs::path FFile;
};

} // namespace

#ifndef _WIN32
TEST_F(DialogFolders, TheDocumentsFolderIsFoundAsTheDesktopFindsIt)
{
    const fs::path home = Folder("home");
    const TEnv noOverride("TARVI_DOCUMENTS", std::nullopt);
    const TEnv homeEnv("HOME", home.string());
    const TEnv configEnv("XDG_CONFIG_HOME", std::nullopt);
    const struct {
        const char *Name;
        std::string UserDirs;  // ~/.config/user-dirs.dirs; empty: none
        const char *Make;      // folder made under home; empty: none
        fs::path Expected;
    } cases[] = {
        {"NeitherFileNorFolder", "", "", home},
        {"DocumentsFolder", "", "Documents", home / "Documents"},
        {"UserDirsUnderHome", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         "Dokumente", home / "Dokumente"},
        {"UserDirsAbsolute", "XDG_DOCUMENTS_DIR=\"" + (FDir / "elsewhere").string() + "\"\n", "", FDir / "elsewhere"},
        {"UserDirsFolderMissingFallsBack", "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n", "Documents", home / "Documents"},
        {"UserDirsRelativeIsIgnored", "XDG_DOCUMENTS_DIR=\"Docs\"\n", "", home},
    };
    fs::create_directories(FDir / "elsewhere");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::error_code ec;
        fs::remove_all(home, ec);
        fs::create_directories(home / ".config");
        if (!c.UserDirs.empty())
            std::ofstream(home / ".config" / "user-dirs.dirs") << c.UserDirs;
        if (*c.Make)
            fs::create_directories(home / c.Make);
        EXPECT_EQ(TAppPaths::DocumentsDir(), c.Expected);
    }
    {
        const TEnv override("TARVI_DOCUMENTS", (FDir / "forced").string());
        EXPECT_EQ(TAppPaths::DocumentsDir(), FDir / "forced");
    }
    TAppPaths::SetDocumentsDir(FDir / "set");
    EXPECT_EQ(TAppPaths::DocumentsDir(), FDir / "set");
}
#endif

TEST_F(DialogFolders, AKindStartsInItsDefaultThenWhereItsLastFileWasPicked)
{
    const fs::path docs = Folder("docs"), lib = Folder("lib"), a = Folder("a"), b = Folder("b");
    TAppPaths::SetDocumentsDir(docs);
    TDialogFolders f;
    EXPECT_EQ(f.StartFolder("export"), docs);
    EXPECT_EQ(f.StartFolder("commands", lib), lib);
    EXPECT_EQ(f.StartFolder("commands", FDir / "no such folder"), docs);

    EXPECT_TRUE(f.Remember("export", a / "x.txt"));
    EXPECT_TRUE(f.Remember("commands", b / "c.json"));
    EXPECT_EQ(f.StartFolder("export"), a);
    EXPECT_EQ(f.StartFolder("commands", lib), b);
    EXPECT_EQ(f.StartFolder("curvePng"), docs) << "another kind is not moved";
    // Nothing is learnt from a bare name or an empty kind.
    EXPECT_TRUE(f.Remember("export", "relative.txt"));
    EXPECT_TRUE(f.Remember("", b / "y.txt"));
    EXPECT_EQ(f.StartFolder("export"), a);
    EXPECT_EQ(f.StartFolder(""), docs);

    fs::remove_all(a);
    EXPECT_EQ(f.StartFolder("export"), docs) << "a folder that is gone";
}

TEST_F(DialogFolders, TheFoldersAreKeptInTheSettingsFileWithItsOtherMembersAsWritten)
{
    const fs::path a = Folder("a"), cn = Folder(fs::path(u8"\u6587\u4EF6 folder"));
    const std::string others = R"({"language": "en-US", "big": 123456789012345678901234567890,)"
                               R"( "session": {"baud": "9600"}})";
    Write(others);
    {
        TDialogFolders f;
        f.SetSettingsFile(FFile);
        EXPECT_TRUE(f.Folders().empty()) << "an older file has none";
        EXPECT_TRUE(f.Remember("export", a / "x.txt"));
        EXPECT_TRUE(f.Remember("fileSend", cn / "f.bin"));
    }
    const std::string text = Text();
    EXPECT_NE(text.find("123456789012345678901234567890"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("session": {"baud": "9600"})"), std::string::npos) << text;
    EXPECT_EQ(TI18nManager(FFile).Language(), lgEnglish);

    TDialogFolders next;
    next.SetSettingsFile(FFile);
    EXPECT_EQ(next.StartFolder("export"), a);
    EXPECT_EQ(next.StartFolder("fileSend"), cn);
    EXPECT_EQ(next.Folders().size(), 2u);
}

TEST_F(DialogFolders, BadMembersAndUnreadableFilesLoseNothing)
{
    const fs::path a = Folder("a");
    Write(R"({"language": "zh-CN", "dialogFolders": {"export": 5, "png": "relative/dir", "csv": ")" + a.generic_string() +
          R"("}})");
    EXPECT_EQ(TDialogFolders::Read(FFile), (std::map<std::string, fs::path>{{"csv", a}}));
    Write(R"({"language": "zh-CN", "dialogFolders": ["x"]})");
    EXPECT_TRUE(TDialogFolders::Read(FFile).empty());

    // A file that is not JSON is not replaced: the folder stays for the run.
    Write("{not json");
    TDialogFolders f;
    f.SetSettingsFile(FFile);
    EXPECT_FALSE(f.Remember("export", a / "x.txt"));
    EXPECT_EQ(Text(), "{not json");
    EXPECT_EQ(f.StartFolder("export"), a);
}
