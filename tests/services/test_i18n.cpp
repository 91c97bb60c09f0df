// String table, lookups, formatting, listeners and the settings file.
#include "uAppPaths.h"
#include "uConfigFile.h"
#include "uI18nManager.h"

#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Lives as long as the object: the constructor makes the folder and the destructor removes it with
// everything in it, so a test that stops early at a failed ASSERT still leaves nothing behind.
class TempFolder {
public:
    TempFolder()
    {
        std::random_device rd;
        // The clock is mixed into the seed because a standard library may implement random_device
        // as a fixed sequence, which alone would give the same folder name on every run.
        std::mt19937_64 rng(rd() ^ static_cast<unsigned long long>(
                                        std::chrono::steady_clock::now().time_since_epoch().count()));
        FPath = fs::temp_directory_path() / ("tarvi_i18n_" + std::to_string(rng()));
        fs::create_directories(FPath);
    }
    ~TempFolder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor; the
        // error is ignored.
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    const fs::path &Path() const { return FPath; }

private:
    fs::path FPath;
};

std::string ReadAll(const fs::path &p)
{
    // Binary mode, so line breaks arrive as stored and byte-for-byte comparisons hold on every
    // platform. A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path &p, const std::string &text)
{
    // Lets tests write below folders that do not exist yet; existing folders are left as they are.
    fs::create_directories(p.parent_path());
    // The stream closes when the function returns, so the content is in the file before a caller
    // hands the path to a manager.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// folder.
class I18nFileTest : public ::testing::Test {
protected:
    TempFolder FDir;
    // Builds the path only. The "config" folder stays absent until a test or the manager creates
    // it, which the first-switch test depends on.
    fs::path Settings() const { return FDir.Path() / "config" / "settings.json"; }
};

} // namespace

// ---- the built-in table against the reference copy -----------------------

TEST(I18nTable, EveryRowMatchesTheReferenceCopy)
{
    std::ifstream in(fs::path(TARVI_TEST_DATA) / "i18n" / "strings.json", std::ios::binary);
    ASSERT_TRUE(in) << "reference strings.json missing";
    nlohmann::json ref = nlohmann::json::parse(in);
    ASSERT_TRUE(ref.is_array());

    // Main rows first, then curve rows: the comparison below goes by index, so the reference copy
    // must list them in this same order. Rows of TranslationsExtra are not part of the reference.
    std::vector<const TTranslationItem *> rows;
    for (const auto &r : TranslationsMain)
        rows.push_back(&r);
    for (const auto &r : TranslationsCurve)
        rows.push_back(&r);
    // Stops here on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), ref.size());

    std::size_t mainRows = 0;
    // The comparison yields 0 or 1, so this counts the reference rows marked as table 1.
    for (const auto &r : ref)
        mainRows += r.at("table").get<int>() == 1;
    EXPECT_EQ(mainRows, std::size(TranslationsMain));

    // No settings file exists at this path. The lookups below name their language, so the
    // manager's current one has no influence on them.
    TI18nManager m(fs::path("/nonexistent/settings.json"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto &r = ref[i];
        SCOPED_TRACE(r.at("key").get<std::string>());
        EXPECT_EQ(rows[i]->Key, r.at("key").get<std::string>());
        EXPECT_EQ(rows[i]->Zh, r.at("zh").get<std::string>());
        EXPECT_EQ(rows[i]->En, r.at("en").get<std::string>());
        // and the lookup finds each text through the index
        EXPECT_EQ(m.Lookup(r.at("key").get<std::string>(), lgChinese), r.at("zh").get<std::string>());
        EXPECT_EQ(m.Lookup(r.at("key").get<std::string>(), lgEnglish), r.at("en").get<std::string>());
    }
}

TEST(I18nTable, KeysAreUniqueIgnoringCaseAndNoTextIsEmpty)
{
    std::set<std::string> seen;
    auto check = [&](const TTranslationItem &r) {
        std::string k = r.Key;
        for (char &c : k)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(k).second) << "duplicate key " << r.Key;
        EXPECT_STRNE(r.Zh, "") << r.Key;
        EXPECT_STRNE(r.En, "") << r.Key;
    };
    for (const auto &r : TranslationsMain)
        check(r);
    for (const auto &r : TranslationsCurve)
        check(r);
    for (const auto &r : TranslationsExtra)
        check(r);
    for (const auto &r : TranslationsModbus)
        check(r);
    for (const auto &r : TranslationsScript)
        check(r);
    for (const auto &r : TranslationsResponses)
        check(r);
    for (const auto &r : TranslationsBinary)
        check(r);
    for (const auto &r : TranslationsViews)
        check(r);
    for (const auto &r : TranslationsFraming)
        check(r);
    for (const auto &r : TranslationsMonitor)
        check(r);
    for (const auto &r : TranslationsTabs)
        check(r);
}

// ---- lookups ---------------------------------------------------------------

TEST(I18nTranslate, KeysIgnoreLetterCaseAndUnknownKeysComeBackUnchanged)
{
    TI18nManager m(fs::path("/nonexistent/settings.json"));
    ASSERT_EQ(m.Language(), lgChinese);
    EXPECT_EQ(m.Translate("MAINFORM_TITLE"), "Tarvi 串口调试工具 v1.0.0");
    EXPECT_EQ(m.Translate("mainform_title"), m.Translate("MAINFORM_TITLE"));
    EXPECT_EQ(m.Translate("MainForm_Title"), m.Translate("MAINFORM_TITLE"));
    // The fallback returns the key exactly as passed, with its letter case kept. Lookup has no
    // such fallback and gives an empty string instead.
    EXPECT_EQ(m.Translate("NO_SUCH_KEY"), "NO_SUCH_KEY");
    EXPECT_EQ(m.Translate("no_such_key"), "no_such_key");
    EXPECT_EQ(m.Translate(""), "");
    EXPECT_EQ(m.Lookup("NO_SUCH_KEY", lgEnglish), "");
    // a key is only a key: a prefix or an extended key does not match
    EXPECT_EQ(m.Translate("MAINFORM_TITLE_"), "MAINFORM_TITLE_");
    EXPECT_EQ(m.Translate(std::string(300, 'A')), std::string(300, 'A'));

    // With false as the second argument the switch is not saved, so nothing is attempted at the
    // nonexistent path.
    m.SetLanguage(lgEnglish, false);
    EXPECT_EQ(m.Translate("mainform_title"), "Tarvi Serial Debug Tool v1.0.0");
    // The text holds a backslash followed by a letter, not real control characters; the literal
    // doubles each backslash for that reason.
    EXPECT_EQ(m.Translate("CURVE_CONFIG_HINT"),
              "Hint: Frame end supports \\r\\n, \\n, \\t; empty frame start means no restriction.");
}

// The title carries the version of the build (project() in CMake), in both
// languages, so a new version needs no second edit.
TEST(I18nTranslate, TheTitleCarriesTheProjectVersion)
{
    TI18nManager m(fs::path("/nonexistent/settings.json"));
    EXPECT_EQ(m.Lookup("MAINFORM_TITLE", lgChinese), std::string("Tarvi 串口调试工具 v") + TARVI_PROJECT_VERSION);
    EXPECT_EQ(m.Lookup("MAINFORM_TITLE", lgEnglish), std::string("Tarvi Serial Debug Tool v") + TARVI_PROJECT_VERSION);
}

// ---- formatting ------------------------------------------------------------

TEST(I18nFormat, PlaceholdersAreFilledSafely)
{
    struct Case {
        const char *fmt;
        std::vector<TFmtArg> args;
        // A std::string rather than a char pointer, because one expected text contains a NUL byte:
        // "a", NUL, "b" and "|" must compare over all 4 bytes.
        std::string expected;
    };
    // Arguments are used from left to right, one for each %s or %d, and %% becomes a single
    // percent sign without using one. In "100%% %s" the first argument, "done", therefore goes to
    // %s and gives "100% done".
    const std::vector<Case> cases = {
        {"RX: %s bytes", {"1,234"}, "RX: 1,234 bytes"},
        {"Batch: Running (%d/%d)", {3, 7}, "Batch: Running (3/7)"},
        {"Link retry", {3}, "Link retry"},                          // surplus ignored
        {"Failed to open port %s: %s", {"COM1"}, "Failed to open port COM1: %s"}, // missing stays
        {"%d/%d", {}, "%d/%d"},
        {"CH%d", {-12}, "CH-12"},
        {"%d", {std::uint64_t(18446744073709551615ULL)}, "18446744073709551615"},
        {"%s", {42}, "42"},                // integer shown as text
        {"%d rows", {"x"}, "x rows"},      // text for %d inserted as it is
        {"100%% %s", {"done"}, "100% done"},
        {"%x %5d %n %", {1}, "%x %5d %n %"}, // other sequences untouched, arg unused
        {"%s", {"%s%d%n%%"}, "%s%d%n%%"},  // arguments are never re-read as format
        {"%s|%s", {std::string("a\0b", 3), ""}, std::string("a\0b|", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(TI18nManager::FormatText(c.fmt, c.args), c.expected);
    }
}

TEST(I18nFormat, TranslateFmtUsesTheCurrentLanguage)
{
    TI18nManager m(fs::path("/nonexistent/settings.json"));
    EXPECT_EQ(m.TranslateFmt("MSG_OPEN_FAIL", "/dev/ttyUSB0", "busy"), "打开串口 /dev/ttyUSB0 失败: busy");
    // The lower-case key shows that formatted lookups ignore letter case too.
    EXPECT_EQ(m.TranslateFmt("batch_status_running", 2, 5), "批量状态: 执行中（第 2/5 条）");
    m.SetLanguage(lgEnglish, false);
    EXPECT_EQ(m.TranslateFmt("MSG_OPEN_FAIL", std::string("COM3"), std::string_view("denied")),
              "Failed to open port COM3: denied");
    // The English text has no placeholder, so the count 4 is dropped without a trace.
    EXPECT_EQ(m.TranslateFmt("STATUS_RECONNECTING", 4), "Link retry");
    EXPECT_EQ(m.TranslateFmt("CURVE_MSG_EXPORT_DONE", 10u, "/tmp/a.csv"), "Exported 10 rows to: /tmp/a.csv");
    // An unknown key falls back to itself and is then formatted like any other text, so the %s
    // inside the key is filled.
    EXPECT_EQ(m.TranslateFmt("UNKNOWN_%s", "x"), "UNKNOWN_x");
}

TEST(I18nFormat, LineErrorStatusTakesFourCountsInBothLanguages)
{
    TI18nManager m(fs::path("/nonexistent/settings.json"));
    // Cut to 32 bits, this count would print as 705032704.
    const uint64_t framing = 5000000000ull; // past 32 bits
    EXPECT_EQ(m.TranslateFmt("STATUS_LINE_ERRORS", framing, 2u, 0u, 1u),
              "线路错误: 帧 5000000000, 校验 2, 溢出 0, 缓冲区满 1");
    m.SetLanguage(lgEnglish, false);
    EXPECT_EQ(m.TranslateFmt("STATUS_LINE_ERRORS", framing, 2u, 0u, 1u),
              "Line errors: framing 5000000000, parity 2, overrun 0, overflow 1");
    // Translate returns the key itself when no row exists, so a different result proves that the
    // row is there.
    EXPECT_NE(m.Translate("HINT_LINE_ERRORS"), "HINT_LINE_ERRORS");
}

// ---- reading the settings file -------------------------------------------

TEST_F(I18nFileTest, LanguageReadAtStart)
{
    struct Case {
        const char *name;
        std::string content; // empty name: no file at all
        TLanguage expected;
    };
    // English needs a file that parses completely, an object at the top and a "language" string
    // equal to en-US once outer blanks are trimmed, letter case is ignored and "_" counts as "-".
    // "  en_us" followed by a blank and a tab passes; "en" and "english" do not. Everything else
    // gives Chinese without an exception, including 100000 open brackets, which could exhaust the
    // stack of a parser that recurses per level.
    const std::vector<Case> cases = {
        {"en-US", R"({"language":"en-US"})", lgEnglish},
        {"en_us with blanks", "{\"language\":\"  en_us \\t\"}", lgEnglish},
        {"capitals", R"({"language":"EN-US"})", lgEnglish},
        {"other members", R"({"theme":"dark","language":"en_US","x":[1,2]})", lgEnglish},
        {"byte order mark", "\xEF\xBB\xBF{\"language\":\"en-US\"}", lgEnglish},
        {"zh-CN", R"({"language":"zh-CN"})", lgChinese},
        {"word english", R"({"language":"english"})", lgChinese},
        {"en", R"({"language":"en"})", lgChinese},
        {"number", R"({"language":1})", lgChinese},
        {"array value", R"({"language":["en-US"]})", lgChinese},
        {"null value", R"({"language":null})", lgChinese},
        {"missing member", R"({"lang":"en-US"})", lgChinese},
        {"array document", R"(["en-US"])", lgChinese},
        {"string document", R"("en-US")", lgChinese},
        {"malformed", R"({"language":"en-US")", lgChinese},
        {"trailing garbage", R"({"language":"en-US"} x)", lgChinese},
        {"empty file", "", lgChinese},
        {"binary", std::string("\x00\xFF\xFE{\x01", 5), lgChinese},
        {"invalid utf-8 in text", "{\"language\":\"en-US\xC3\"}", lgChinese},
        {"deep nesting", std::string(100000, '['), lgChinese},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the previous case's file. The case with empty content still leaves a file, of
        // zero bytes.
        WriteAll(Settings(), c.content);
        TI18nManager m(Settings());
        EXPECT_EQ(m.Language(), c.expected);
        // The static reader must agree with what the constructor picked up from the same file.
        EXPECT_EQ(TI18nManager::ReadLanguageFile(Settings()), c.expected);
    }
}

TEST_F(I18nFileTest, NoFileOrAFolderInItsPlaceGivesChinese)
{
    EXPECT_EQ(TI18nManager(Settings()).Language(), lgChinese);
    // Now a directory has the settings file's own name, so the path exists but cannot be read as a
    // file.
    fs::create_directories(Settings());
    EXPECT_EQ(TI18nManager(Settings()).Language(), lgChinese);
}

// ---- writing the settings file -------------------------------------------

TEST_F(I18nFileTest, FirstSwitchCreatesFolderAndFileWithOnlyTheLanguage)
{
    // Precondition for the test: the save itself has to create the folder.
    ASSERT_FALSE(fs::exists(Settings().parent_path()));
    TI18nManager m(Settings());
    // Saving is the default when the second argument is left out.
    m.SetLanguage(lgEnglish);
    EXPECT_EQ(m.Language(), lgEnglish);
    ASSERT_TRUE(fs::is_regular_file(Settings()));
    std::string text = ReadAll(Settings());
    // Compares the whole document, so an extra member would fail the test too.
    EXPECT_EQ(ojson::parse(text), ojson({{"language", "en-US"}}));
    EXPECT_NE(text.back(), '\n') << "no trailing line break";
    EXPECT_NE(text.find("\n  \"language\""), std::string::npos) << "indented layout";
    EXPECT_FALSE(fs::exists(Settings().string() + ".tmp"));
    // A new manager reads from disk, which proves that the choice was saved and not only held in
    // memory.
    EXPECT_EQ(TI18nManager(Settings()).Language(), lgEnglish);

    m.SetLanguage(lgChinese);
    EXPECT_EQ(ojson::parse(ReadAll(Settings())), ojson({{"language", "zh-CN"}}));
    EXPECT_EQ(TI18nManager(Settings()).Language(), lgChinese);
}

TEST_F(I18nFileTest, OtherMembersKeepTheirOrderAndLanguageMovesLast)
{
    WriteAll(Settings(), R"({"zeta":1,"language":"en-US","alpha":{"b":[1,"two",null],"a":true},"mid":"x"})");
    TI18nManager m(Settings());
    ASSERT_EQ(m.Language(), lgEnglish);
    m.SetLanguage(lgChinese);
    // Needs ordered_json: the plain json type sorts members by key, and the order in the file
    // would be lost.
    ojson doc = ojson::parse(ReadAll(Settings()));
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        keys.push_back(it.key());
    // From zeta, language, alpha, mid the old "language" is taken out and the new one appended,
    // while the others keep their places.
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "language"}));
    EXPECT_EQ(doc["language"], "zh-CN");
    EXPECT_EQ(doc["zeta"], 1);
    // dump() without arguments gives the compact form, so the check covers values and inner order
    // but not the file's indentation.
    EXPECT_EQ(doc["alpha"].dump(), R"({"b":[1,"two",null],"a":true})");
    EXPECT_EQ(doc["mid"], "x");
}

TEST_F(I18nFileTest, MalformedOrNonObjectFileIsSetAsideThenReplacedByANewObject)
{
    // The last entry is balanced, well-formed JSON with an object at the top, yet nested 100000
    // levels deep; it must be treated like the malformed ones.
    for (const std::string &bad : {std::string("{not json"), std::string("[1,2,3]"), std::string("\"text\""),
                                  std::string("\xEF\xBB\xBF"), std::string(100000, '{'),
                                  "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
        // Shortened because some of these texts are over 100000 characters long.
        SCOPED_TRACE(bad.substr(0, 20));
        // Removes the files of the previous round, including the one set aside, so each text
        // starts in a fresh folder.
        fs::remove_all(Settings().parent_path());
        WriteAll(Settings(), bad);
        std::vector<fs::path> told;
        // The callback holds references to locals of this round, so it has to be cleared before
        // they go out of scope.
        ConfigFile::SetNotice([&](const fs::path &f, const fs::path &aside) {
            EXPECT_EQ(f, Settings());
            told.push_back(aside);
        });
        TI18nManager m(Settings());
        ASSERT_EQ(m.Language(), lgChinese);
        m.SetLanguage(lgEnglish);
        // The first switch has already replaced the bad file with a valid object, so this one must
        // find nothing to set aside and give no second notice.
        m.SetLanguage(lgChinese);
        ConfigFile::SetNotice({});
        EXPECT_EQ(ojson::parse(ReadAll(Settings())), ojson({{"language", "zh-CN"}}));
        ASSERT_EQ(told.size(), 1u) << "told once";
        EXPECT_EQ(told[0].parent_path(), Settings().parent_path());
        // rfind with start position 0 can match only at the beginning, so this tests the prefix;
        // the rest of the name is left open.
        EXPECT_EQ(told[0].filename().string().rfind("settings.json.bad-", 0), 0u);
        EXPECT_EQ(ReadAll(told[0]), bad);
    }
}

TEST_F(I18nFileTest, OtherMembersAreKeptByteForByte)
{
    // Thirty digits do not fit a 64-bit integer, and a double would round them. Likewise 1.10
    // would lose its last zero if it went through a number type, so the original spelling has to
    // be carried over.
    const std::string big = "123456789012345678901234567890";
    WriteAll(Settings(), "{\"big\": " + big + ", \"f\": 1.10, \"language\": \"zh-CN\", \"e\": 1E-7}");
    ASSERT_TRUE(TI18nManager::WriteLanguageFile(Settings(), lgEnglish));
    const std::string text = ReadAll(Settings());
    EXPECT_NE(text.find("\"big\": " + big + ","), std::string::npos) << text;
    EXPECT_NE(text.find("\"f\": 1.10,"), std::string::npos) << text;
    // "e" was the last member in the input and had no comma. It gets one here because "language"
    // now follows it.
    EXPECT_NE(text.find("\"e\": 1E-7,"), std::string::npos) << text;
    EXPECT_EQ(TI18nManager::ReadLanguageFile(Settings()), lgEnglish);
}

TEST_F(I18nFileTest, ManyMembersAreReadAndRewritten)
{
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"language\":\"en-US\"}";
    WriteAll(Settings(), text);
    TI18nManager m(Settings());
    ASSERT_EQ(m.Language(), lgEnglish);
    m.SetLanguage(lgChinese);
    // Plain json on purpose: ordered_json searches its members one after another, on insertion as
    // well, which is very slow with this many.
    const nlohmann::json doc = nlohmann::json::parse(ReadAll(Settings()));
    // The 100000 numbered members plus "language", which is replaced and not added a second time.
    EXPECT_EQ(doc.size(), 100001u);
    EXPECT_EQ(doc["k99999"], 99999);
    EXPECT_EQ(doc["language"], "zh-CN");
}

TEST_F(I18nFileTest, SameLanguageNeitherWritesNorNotifies)
{
    TI18nManager m(Settings());
    int calls = 0;
    // A listener is identified by an object pointer together with a number, here this and 1.
    m.AddListener(this, 1, [&] { ++calls; });
    m.SetLanguage(lgChinese);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(Settings()));

    // The blank after the comma and a member after "language" make any rewrite visible, since
    // saving changes both layout and order.
    WriteAll(Settings(), R"({"language":"en-US", "keep":"as is"})");
    const std::string before = ReadAll(Settings());
    TI18nManager en(Settings());
    en.AddListener(this, 1, [&] { ++calls; });
    en.SetLanguage(lgEnglish);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ReadAll(Settings()), before) << "file must be untouched byte for byte";
}

TEST_F(I18nFileTest, SwitchWithoutSavingLeavesTheFileAlone)
{
    WriteAll(Settings(), R"({"language":"zh-CN"})");
    const std::string before = ReadAll(Settings());
    TI18nManager m(Settings());
    int calls = 0;
    m.AddListener(this, 7, [&] { ++calls; });
    // The flag affects the file only: the language still changes and listeners are still called.
    m.SetLanguage(lgEnglish, false);
    EXPECT_EQ(m.Language(), lgEnglish);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadAll(Settings()), before);
    EXPECT_EQ(TI18nManager(Settings()).Language(), lgChinese);
}

TEST_F(I18nFileTest, UnwritableSettingsKeepTheSwitchAndTheOldFile)
{
    WriteAll(Settings(), R"({"language":"zh-CN","other":1})");
    const std::string before = ReadAll(Settings());
#ifndef _WIN32
    {
        // A disk that fills up: nothing beyond a few bytes can be written.
        TFileSizeLimit limit(8);
        // Without a working limit the save would succeed and the checks below would mean nothing.
        ASSERT_TRUE(limit.Active());
        TI18nManager m(Settings());
        int calls = 0;
        m.AddListener(this, 1, [&] { ++calls; });
        m.SetLanguage(lgEnglish);
        // Lifted before the checks so that they run without the limit.
        limit.Release();
        // A failed save does not undo the switch, and listeners hear of it as usual.
        EXPECT_EQ(m.Language(), lgEnglish);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ReadAll(Settings()), before);
        // Counts the entries in the folder: the settings file must be the only one.
        EXPECT_EQ(std::distance(fs::directory_iterator(Settings().parent_path()), fs::directory_iterator()), 1)
            << "no temporary file left";
    }
#endif

    // The config folder is a plain file: the folder cannot be created.
    TempFolder other;
    // Takes the name "config" for a plain file, so creating a folder of that name has to fail.
    WriteAll(other.Path() / "config", "I am a file");
    TI18nManager n(other.Path() / "config" / "settings.json");
    n.SetLanguage(lgEnglish);
    EXPECT_EQ(n.Language(), lgEnglish);
    EXPECT_EQ(ReadAll(other.Path() / "config"), "I am a file");
    // The static writer reports the failure as false and does not throw.
    EXPECT_FALSE(TI18nManager::WriteLanguageFile(other.Path() / "config" / "settings.json", lgEnglish));
}

#ifndef _WIN32
// Creating links needs extra rights on Windows.
TEST_F(I18nFileTest, LinksAtTemporaryNamesAreNeverFollowed)
{
    // Whatever an earlier crash or another user left beside the settings
    // file must neither end up in it nor be written through.
    const fs::path dir = Settings().parent_path();
    const fs::path victim = FDir.Path() / "victim.txt";
    WriteAll(Settings(), R"({"keep":1,"language":"zh-CN"})");
    WriteAll(victim, "do not touch");
    std::vector<fs::path> links{Settings().string() + ".tmp"};
    // Occupies 20 names built from the process id and a counter. The list has to follow the
    // writer's naming scheme; if that changes, these links no longer stand in its way.
    for (int n = 0; n < 20; ++n)
        links.push_back(dir / (".settings.json.tmp" + std::to_string(::getpid()) + "_" + std::to_string(n)));
    for (const fs::path &l : links)
        fs::create_symlink(victim, l);
    // Taken names must not make the save fail either.
    EXPECT_TRUE(TI18nManager::WriteLanguageFile(Settings(), lgEnglish));
    EXPECT_EQ(ojson::parse(ReadAll(Settings())), ojson({{"keep", 1}, {"language", "en-US"}}));
    // Guards against one of the planted links being moved into the place of the settings file.
    EXPECT_FALSE(fs::is_symlink(Settings()));
    EXPECT_EQ(ReadAll(victim), "do not touch");
}
#endif

TEST_F(I18nFileTest, SettingsKeptThroughALinkAreWrittenWhereTheyLive)
{
#ifdef _WIN32
    GTEST_SKIP() << "creating symbolic links needs extra rights on Windows";
#endif
    const fs::path real = FDir.Path() / "synced" / "settings.json";
    WriteAll(real, R"({"language":"zh-CN"})");
    fs::create_directories(Settings().parent_path());
    fs::create_symlink(real, Settings());
    // Replacing the path itself would turn the link into a plain file and leave the target with
    // the old language, so the writer has to resolve the link first.
    EXPECT_TRUE(TI18nManager::WriteLanguageFile(Settings(), lgEnglish));
    EXPECT_TRUE(fs::is_symlink(Settings()));
    EXPECT_EQ(TI18nManager::ReadLanguageFile(real), lgEnglish);
}

// ---- listeners -------------------------------------------------------------

namespace {
// Stands in for a form with two possible callbacks. The log belongs to the test and must outlive
// every call; sharing one log between windows is what makes the call order visible.
struct Window {
    std::vector<std::string> *log;
    std::string name;
    void ApplyLanguage() { log->push_back(name + ".apply"); }
    void Other() { log->push_back(name + ".other"); }
};
} // namespace

TEST(I18nListeners, CalledOncePerSwitchInOrderUntilRemoved)
{
    TI18nManager m(fs::path("/nonexistent/dir/settings.json"));
    std::vector<std::string> log;
    Window a{&log, "a"}, b{&log, "b"};
    m.AddListener(&a, &Window::ApplyLanguage);
    m.AddListener(&b, &Window::ApplyLanguage);
    m.AddListener(&a, &Window::ApplyLanguage); // same object and method: once
    m.AddListener(&a, &Window::Other);         // same object, other method: separate
    // Four additions give three entries, because the repeated pair of a and ApplyLanguage is not
    // stored again.
    EXPECT_EQ(m.ListenerCount(), 3u);

    m.SetLanguage(lgEnglish, false);
    // Calls follow the order of first addition; adding a.apply again neither moves nor repeats it.
    EXPECT_EQ(log, (std::vector<std::string>{"a.apply", "b.apply", "a.other"}));

    log.clear();
    m.RemoveListener(&a, &Window::ApplyLanguage);
    // b is registered, but with another method, so its ApplyLanguage entry must survive.
    m.RemoveListener(&b, &Window::Other); // never added: no effect
    m.SetLanguage(lgChinese, false);
    EXPECT_EQ(log, (std::vector<std::string>{"b.apply", "a.other"}));
}

TEST(I18nListeners, ChangesDuringNotificationAreSafe)
{
    TI18nManager m(fs::path("/nonexistent/dir/settings.json"));
    std::vector<std::string> log;
    int late = 0;
    // first removes itself and the third; adds a new one
    m.AddListener(&log, 1, [&] {
        log.push_back("first");
        // The callback removes its own entry while it is still running and uses its captures
        // afterwards, so the manager must keep the callable alive until it returns.
        m.RemoveListener(&log, 1);
        m.RemoveListener(&log, 3);
        m.AddListener(&log, 4, [&] { ++late; });
    });
    m.AddListener(&log, 2, [&] { log.push_back("second"); });
    m.AddListener(&log, 3, [&] { log.push_back("third"); });

    m.SetLanguage(lgEnglish, false);
    // The third was registered when the switch began but removed before its turn, so it is
    // skipped.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(late, 0) << "added during the notification: not called in it";

    log.clear();
    m.SetLanguage(lgChinese, false);
    EXPECT_EQ(log, (std::vector<std::string>{"second"}));
    // The new listener takes part from the next switch on. It counts 1, since the first callback
    // is gone and does not add it again.
    EXPECT_EQ(late, 1);
}

TEST(I18nListeners, RemovedObjectIsNeverCalledEvenWhenDestroyedMidNotification)
{
    TI18nManager m(fs::path("/nonexistent/dir/settings.json"));
    std::vector<std::string> log;
    // On the heap, so that it can be destroyed in the middle of a notification.
    auto b = std::make_unique<Window>(Window{&log, "b"});
    m.AddListener(&log, 1, [&] {
        // Removal has to come before reset(): afterwards b.get() is null and would no longer match
        // the registered entry.
        m.RemoveListener(b.get(), &Window::ApplyLanguage);
        b.reset();
    });
    m.AddListener(b.get(), &Window::ApplyLanguage);
    m.SetLanguage(lgEnglish, false);
    // A call to the removed window would have used freed memory or logged "b.apply"; an empty log
    // shows that its turn was skipped.
    EXPECT_TRUE(log.empty());
}

// ---- the program's instance ------------------------------------------------

TEST(I18nGlobal, OneInstanceReadingTheProgramsConfigFolder)
{
    TempFolder home;
    // The folder and the file have to be in place before the first I18n() call in this process,
    // because the checks expect the shared instance to start in English from this file.
    TAppPaths::SetProgramDir(home.Path());
    WriteAll(TAppPaths::ConfigDir() / "settings.json", R"({"language":"en-US"})");
    TI18nManager &a = I18n();
    EXPECT_EQ(&a, &I18n());
    EXPECT_EQ(a.SettingsFile(), TAppPaths::ConfigDir() / "settings.json");
    EXPECT_EQ(a.Language(), lgEnglish);
    // The free functions go through the same shared instance, so they follow its current language,
    // including the switch made further down.
    EXPECT_EQ(Translate("CONNECT_OPEN"), "Open");
    EXPECT_EQ(TranslateFmt("RX_COUNT", "1,024"), "RX: 1,024 bytes");
    a.SetLanguage(lgChinese, false);
    EXPECT_EQ(Translate("connect_open"), "打开");
    // The program folder is process-wide state and the temporary folder disappears when this test
    // ends, so later tests must not keep pointing at it.
    TAppPaths::Reset();
}
