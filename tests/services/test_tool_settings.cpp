// Control-line and file-send settings in the settings file: older files
// load the defaults, bad or out-of-range values are brought back, the
// language and other members survive a rewrite.
#include "uToolSettings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Gives each test its own fresh folder and a settings path inside it. SetUp does not create the
// file itself, so a test that never calls Write runs against a missing file.
class ToolSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_toolset_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        FFile = FDir / "settings.json";
    }
    void TearDown() override
    {
        // The error_code overload reports a failed removal without throwing, so a folder that
        // cannot be deleted does not fail the test.
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it back.
    void Write(const std::string &text) { std::ofstream(FFile, std::ios::binary | std::ios::trunc) << text; }
    std::string Text()
    {
        std::ifstream in(FFile, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path FDir;
    fs::path FFile;
};

struct TLoadCase {
    const char *Name;
    // A null pointer means that no file is written before the read.
    const char *File;
    TToolSettingsValues Expected;
};

class ToolSettingsLoad : public ToolSettings, public ::testing::WithParamInterface<TLoadCase> {};

TEST_P(ToolSettingsLoad, LoadsWhatIsThereAndDefaultsTheRest)
{
    if (GetParam().File)
        Write(GetParam().File);
    EXPECT_EQ(TToolSettings::Read(FFile), GetParam().Expected);
}

// An empty Expected stands for the default values. A number given for rts does not count as false,
// and 1e12, too large for a 32-bit integer, must end at MaxChunkBytes rather than wrap.
INSTANTIATE_TEST_SUITE_P(
    Files, ToolSettingsLoad,
    ::testing::Values(
        TLoadCase{"NoFile", nullptr, {}},
        TLoadCase{"OlderFileWithOnlyLanguage", R"({"language":"zh"})", {}},
        TLoadCase{"NotJson", "garbage{", {}},
        TLoadCase{"AllMembers",
                  R"({"dtr":false,"rts":false,"breakMs":500,"fileChunkBytes":64,"fileChunkDelayMs":20})",
                  {false, false, 500, 64, 20}},
        TLoadCase{"WrongTypesIgnored", R"({"dtr":"no","rts":0,"breakMs":"long","fileChunkBytes":[1]})", {}},
        TLoadCase{"OutOfRangeClamped", R"({"breakMs":-5,"fileChunkBytes":1e12,"fileChunkDelayMs":-1})",
                  {true, true, TToolSettings::MinBreakMs, TToolSettings::MaxChunkBytes, 0}}),
    [](const ::testing::TestParamInfo<TLoadCase> &i) { return std::string(i.param.Name); });

TEST_F(ToolSettings, WriteKeepsTheLanguageAndOtherMembersAndReadsBack)
{
    Write(R"({"language":"zh","recentNetworkPorts":["tcp://a:1"]})");
    TToolSettingsValues v;
    v.Dtr = false;
    v.BreakMs = 1000;
    v.FileChunkBytes = 256;
    v.FileChunkDelayMs = 5;
    ASSERT_TRUE(TToolSettings::Write(FFile, v));
    EXPECT_EQ(TToolSettings::Read(FFile), v);
    const auto doc = nlohmann::json::parse(Text());
    EXPECT_EQ(doc.at("language"), "zh");
    EXPECT_EQ(doc.at("recentNetworkPorts").size(), 1u);
}

TEST_F(ToolSettings, UnreadableFileIsNotReplaced)
{
    Write("not json");
    EXPECT_FALSE(TToolSettings::Write(FFile, TToolSettingsValues{}));
    EXPECT_EQ(Text(), "not json");
    // Nor one above the settings bound, which is not read at all.
    Write(R"({"dtr": false})");
    // Growing the file keeps its JSON text at the start and pads the rest, to 16777217 bytes, one
    // over 16 MiB. An unchanged size afterwards shows that no short new file took its place.
    fs::resize_file(FFile, (16u << 20) + 1);
    TToolSettingsValues on;
    on.Dtr = true;
    EXPECT_FALSE(TToolSettings::Write(FFile, on));
    EXPECT_EQ(fs::file_size(FFile), (16u << 20) + 1);
}

} // namespace
