// The auto-response rules and their file: what a rule must hold to work,
// the file's round trip, files that are refused, a rules file that cannot
// be read kept aside before it is replaced, and import and export.
#include "uConfigFile.h"
#include "uResponseRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path &p, const std::string &data)
{
    std::ofstream out(p, std::ios::binary);
    out << data;
}

TResponseRule Rule(const std::string &name, TMatchKind mk, const std::string &match, TReplyKind rk,
                   const std::string &reply)
{
    TResponseRule r;
    r.name = name;
    r.matchKind = mk;
    r.match = match;
    r.replyKind = rk;
    r.reply = reply;
    return r;
}

TResponseRuleList Sample()
{
    TResponseRule a = Rule("ping", TMatchKind::Text, "ping", TReplyKind::Text, "pong");
    a.newLine = true;
    TResponseRule b = Rule("read 0", TMatchKind::Hex, "01 03 00 00 00 0A", TReplyKind::Hex, "01 03 02 00 2A");
    b.appendCrc = true;
    b.delayMs = 15;
    TResponseRule c = Rule("\xE4\xB8\xAD \"q\" \\", TMatchKind::Regex, "^AT\\+(\\w+)\\?", TReplyKind::Command, "ok");
    c.enabled = false;
    return {a, b, c};
}

class ResponseFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_rsp_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
    }
    void TearDown() override
    {
        ConfigFile::SetNotice({});
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    fs::path FDir;
};

} // namespace

TEST_F(ResponseFileTest, SaveAndLoadGiveBackEveryMemberAndTheFraming)
{
    const fs::path file = FDir / "config" / "responses.json";
    TResponseRules rules(file.string());
    rules.ReplaceAll(Sample());
    rules.SetFraming("gap:3.5c");
    ASSERT_TRUE(rules.Save());

    TResponseRules again(file.string());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.Rules(), Sample());
    EXPECT_EQ(again.Framing(), "gap:3.5c");
    // A format of the program's own, said so in the file.
    EXPECT_NE(ReadFile(file).find("\"format\": \"tarvi-responses\""), std::string::npos);
}

TEST_F(ResponseFileTest, MissingMembersTakeTheirDefaultsAndOddElementsKeepTheirPlaces)
{
    const fs::path file = FDir / "r.json";
    WriteFile(file, R"({"rules": [{"match": "x"}, 7, {"matchKind": "regex", "match": "y", "replyKind": "hex",
                       "delayMs": -5}, {"delayMs": 1e12}]})");
    TResponseRules rules(file.string());
    ASSERT_TRUE(rules.Load());
    ASSERT_EQ(rules.Count(), 4);
    EXPECT_EQ(rules.Framing(), TResponseRules::DefaultFraming);
    const TResponseRule first = rules.Get(0);
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(first.matchKind, TMatchKind::Text);
    EXPECT_EQ(first.replyKind, TReplyKind::Text);
    EXPECT_EQ(first.delayMs, 0);
    EXPECT_FALSE(rules.Get(1).enabled); // not an object: a disabled placeholder
    EXPECT_EQ(rules.Get(2).matchKind, TMatchKind::Regex);
    EXPECT_EQ(rules.Get(2).replyKind, TReplyKind::Hex);
    EXPECT_EQ(rules.Get(2).delayMs, 0);
    EXPECT_EQ(rules.Get(3).delayMs, TResponseRule::MaxDelayMs);
}

TEST_F(ResponseFileTest, FilesThatAreNoRuleSetAreRefusedAndChangeNothing)
{
    const struct {
        const char *Name;
        std::string Text;
    } cases[] = {
        {"not json", "{rules"},
        {"array at top", "[]"},
        {"no rules", R"({"framing": "line"})"},
        {"rules not an array", R"({"rules": {}})"},
        {"bad framing", R"({"framing": "fixed:0", "rules": []})"},
        {"framing not text", R"({"framing": 3, "rules": []})"},
        {"too deep", std::string(100000, '[') + std::string(100000, ']')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path file = FDir / "bad.json";
        WriteFile(file, c.Text);
        TResponseRules rules((FDir / "responses.json").string());
        rules.ReplaceAll(Sample());
        EXPECT_FALSE(rules.ImportFromFile(file.string()));
        EXPECT_EQ(rules.Rules(), Sample());
        EXPECT_EQ(rules.Framing(), TResponseRules::DefaultFraming);
    }
    TResponseRules rules((FDir / "responses.json").string());
    EXPECT_FALSE(rules.ImportFromFile((FDir / "missing.json").string()));
    EXPECT_FALSE(rules.ImportFromFile(FDir.string())); // a folder
}

TEST_F(ResponseFileTest, AnUnreadableRulesFileIsSetAsideBeforeTheFirstSave)
{
    const fs::path file = FDir / "responses.json";
    WriteFile(file, "{\"rules\": [");
    std::vector<std::pair<fs::path, fs::path>> told;
    ConfigFile::SetNotice([&](const fs::path &f, const fs::path &a) { told.emplace_back(f, a); });

    TResponseRules rules(file.string());
    EXPECT_FALSE(rules.Load());
    rules.Add(Rule("new", TMatchKind::Text, "a", TReplyKind::Text, "b"));
    ASSERT_TRUE(rules.Save());
    ASSERT_TRUE(rules.Save());

    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, file);
    EXPECT_EQ(told[0].second.filename().string().rfind("responses.json.bad-", 0), 0u);
    EXPECT_EQ(ReadFile(told[0].second), "{\"rules\": [");
    TResponseRules again(file.string());
    ASSERT_TRUE(again.Load());
    ASSERT_EQ(again.Count(), 1);
    EXPECT_EQ(again.Get(0).name, "new");
}

TEST_F(ResponseFileTest, ExportWritesAFileImportReadsAndAFailedExportLeavesTheOldOne)
{
    TResponseRules rules((FDir / "responses.json").string());
    rules.ReplaceAll(Sample());
    rules.SetFraming("delim:7E");
    const fs::path out = FDir / "out.json";
    WriteFile(out, "old");
    ASSERT_TRUE(rules.ExportToFile(out.string()));

    TResponseRules other((FDir / "other.json").string());
    ASSERT_TRUE(other.ImportFromFile(out.string()));
    EXPECT_EQ(other.Rules(), Sample());
    EXPECT_EQ(other.Framing(), "delim:7E");

    // A folder stands where the file would go: the export fails.
    const fs::path blocked = FDir / "blocked.json";
    fs::create_directories(blocked);
    EXPECT_FALSE(rules.ExportToFile(blocked.string()));
    EXPECT_TRUE(fs::is_directory(blocked));
}

TEST(ResponseRuleCheck, RulesThatCannotWorkAreRefusedWithAReason)
{
    const struct {
        const char *Name;
        TResponseRule Rule;
        bool Ok;
    } cases[] = {
        {"text", Rule("", TMatchKind::Text, "ping", TReplyKind::Text, "pong"), true},
        {"empty match", Rule("", TMatchKind::Text, "", TReplyKind::Text, "pong"), false},
        {"hex", Rule("", TMatchKind::Hex, "01 03", TReplyKind::Hex, "0A0B"), true},
        {"bad hex match", Rule("", TMatchKind::Hex, "01 0G", TReplyKind::Text, "x"), false},
        {"blank hex match", Rule("", TMatchKind::Hex, "  ", TReplyKind::Text, "x"), false},
        {"bad hex reply", Rule("", TMatchKind::Text, "a", TReplyKind::Hex, "ZZ"), false},
        {"regex", Rule("", TMatchKind::Regex, "^T=(\\d+)$", TReplyKind::Text, "ok $1"), true},
        {"broken regex", Rule("", TMatchKind::Regex, "(ab", TReplyKind::Text, "x"), false},
        {"nested repetition runs in linear time", Rule("", TMatchKind::Regex, "^(a+)+$", TReplyKind::Text, "x"),
         true},
        {"back-reference", Rule("", TMatchKind::Regex, "(a)\\1", TReplyKind::Text, "x"), false},
        {"no command name", Rule("", TMatchKind::Text, "a", TReplyKind::Command, ""), false},
        {"command", Rule("", TMatchKind::Text, "a", TReplyKind::Command, "read"), true},
        {"empty text reply counts only", Rule("", TMatchKind::Text, "a", TReplyKind::Text, ""), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string error;
        EXPECT_EQ(TResponseRules::Validate(c.Rule, error), c.Ok) << error;
        EXPECT_EQ(error.empty(), c.Ok);
    }
    TResponseRule late = Rule("", TMatchKind::Text, "a", TReplyKind::Text, "b");
    std::string error;
    late.delayMs = -1;
    EXPECT_FALSE(TResponseRules::Validate(late, error));
    late.delayMs = TResponseRule::MaxDelayMs + 1;
    EXPECT_FALSE(TResponseRules::Validate(late, error));
    late.delayMs = TResponseRule::MaxDelayMs;
    EXPECT_TRUE(TResponseRules::Validate(late, error));
}

TEST(ResponseExample, TheShippedRuleSetLoadsAndEveryRuleCanWork)
{
    TResponseRules rules(std::string(TARVI_SOURCE_DIR) + "/examples/responses.json");
    ASSERT_TRUE(rules.Load());
    ASSERT_GE(rules.Count(), 3);
    EXPECT_EQ(rules.Framing(), "gap:3.5c");
    for (const TResponseRule &r : rules.Rules()) {
        std::string error;
        EXPECT_TRUE(TResponseRules::Validate(r, error)) << r.name << ": " << error;
    }
}
