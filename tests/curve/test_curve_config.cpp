// Reading and writing curve_protocol.json without the window.
#include "uConfigFile.h"
#include "uCurveConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

TEST(CurveConfig, FormatHasFixedMemberOrderIndentAndCrLf)
{
    TCurveConfigValues v;
    v.FrameStart = "$";
    v.ValueSep = ";";
    v.YManual = true;
    v.YMin = "-1.5";
    v.YMax = "abc";
    v.Channels = {{"temp", 255, true}, {"hum", 0xFF0000, false}};
    v.LiveSamples = 120;
    v.TableHeight = 150;
    v.Binary = true;
    v.BinarySync = "7E";
    v.BinaryFields = "i16, u8";
    v.BinaryByteOrder = "big";
    v.BinaryChecksum = "xor8";
    v.TimeAxis = true;
    v.View = "spectrum";
    v.XYX = 2;
    v.XYY = 0;
    v.SpectrumChannel = 1;
    v.FftSize = 1024;
    v.SampleRate = "250";
    const std::string expected =
        "{\n"
        "  \"frame_start\": \"$\",\n"
        "  \"frame_end\": \"\\\\r\\\\n\",\n"
        "  \"value_sep\": \";\",\n"
        "  \"y_manual\": true,\n"
        "  \"y_min\": \"-1.5\",\n"
        "  \"y_max\": \"abc\",\n"
        "  \"channels\": [\n"
        "    {\n"
        "      \"label\": \"temp\",\n"
        "      \"color\": \"255\",\n"
        "      \"enabled\": true\n"
        "    },\n"
        "    {\n"
        "      \"label\": \"hum\",\n"
        "      \"color\": \"16711680\",\n"
        "      \"enabled\": false\n"
        "    }\n"
        "  ],\n"
        "  \"live_samples\": 120,\n"
        "  \"table_height\": 150,\n"
        "  \"format\": \"binary\",\n"
        "  \"binary\": {\n"
        "    \"sync\": \"7E\",\n"
        "    \"fields\": [\n"
        "      \"i16\",\n"
        "      \"u8\"\n"
        "    ],\n"
        "    \"byteOrder\": \"big\",\n"
        "    \"checksum\": \"xor8\"\n"
        "  },\n"
        "  \"x_axis\": \"time\",\n"
        "  \"view\": {\n"
        "    \"kind\": \"spectrum\",\n"
        "    \"xy_x\": 2,\n"
        "    \"xy_y\": 0,\n"
        "    \"spectrum_channel\": 1,\n"
        "    \"fft_size\": 1024,\n"
        "    \"sample_rate\": \"250\"\n"
        "  }\n"
        "}\r\n";
    EXPECT_EQ(TCurveConfig::Format(v), expected);

    // The newer members follow the older ones; an unknown table height is
    // not written.
    TCurveConfigValues empty;
    EXPECT_NE(TCurveConfig::Format(empty).find("\"channels\": [],\n  \"live_samples\": 60,\n  \"format\": \"text\",\n"),
              std::string::npos);
    EXPECT_NE(TCurveConfig::Format(empty).find("  },\n  \"x_axis\": \"index\""), std::string::npos);
}

TEST(CurveConfig, NewerMembersAreOptional)
{
    struct TCase {
        const char *Name;
        std::string Text;
        int LiveSamples;
        std::optional<int> TableHeight;
    };
    // An absent or wrongly typed live_samples gives 60, while table_height stays unset. Numbers
    // below the range differ too: -4 samples are raised to the minimum, but a height of 0 counts
    // as unknown. The string "250" is not converted, nor is true taken as 1.
    const TCase cases[] = {
        {"older file", R"({"frame_start": "", "channels": []})", 60, std::nullopt},
        {"both set", R"({"live_samples": 250, "table_height": 222})", 250, 222},
        {"clamped", R"({"live_samples": -4, "table_height": 0})", TCurveConfig::MinLiveSamples, std::nullopt},
        {"wrong types", R"({"live_samples": "250", "table_height": true})", 60, std::nullopt},
    };
    for (const TCase &c : cases) {
        TCurveConfigRead r;
        ASSERT_TRUE(TCurveConfig::Parse(c.Text, r)) << c.Name;
        EXPECT_EQ(r.LiveSamples, c.LiveSamples) << c.Name;
        EXPECT_EQ(r.TableHeight, c.TableHeight) << c.Name;
    }
}

TEST(CurveConfig, AxisAndViewMembersAreOptionalAndChecked)
{
    struct TCase {
        const char *Name;
        std::string Text;
        std::optional<bool> TimeAxis;
        std::optional<std::string> View;
        std::optional<int> XYX, XYY, SpectrumChannel, FftSize;
        std::optional<std::string> SampleRate;
    };
    const TCase cases[] = {
        {"older file", R"({"frame_start": "", "channels": [], "live_samples": 60, "table_height": 99})", {}, {}, {}, {},
         {}, {}, {}},
        {"all set", R"({"x_axis": "time", "view": {"kind": "xy", "xy_x": 2, "xy_y": 3, "spectrum_channel": 15,
          "fft_size": 16384, "sample_rate": "1000"}})",
         true, "xy", 2, 3, 15, 16384, "1000"},
        {"index axis", R"({"x_axis": "index"})", false, {}, {}, {}, {}, {}, {}},
        {"out of range", R"({"x_axis": 1, "view": {"kind": "polar", "xy_x": 16, "xy_y": -1, "spectrum_channel": 1.5,
          "fft_size": 1000, "sample_rate": 50}})",
         {}, {}, {}, {}, {}, {}, {}},
        {"too small a size", R"({"view": {"fft_size": 128}})", {}, {}, {}, {}, {}, {}, {}},
        {"view not an object", R"({"view": "xy"})", {}, {}, {}, {}, {}, {}, {}},
    };
    for (const TCase &c : cases) {
        TCurveConfigRead r;
        ASSERT_TRUE(TCurveConfig::Parse(c.Text, r)) << c.Name;
        EXPECT_EQ(r.TimeAxis, c.TimeAxis) << c.Name;
        EXPECT_EQ(r.View, c.View) << c.Name;
        EXPECT_EQ(r.XYX, c.XYX) << c.Name;
        EXPECT_EQ(r.XYY, c.XYY) << c.Name;
        EXPECT_EQ(r.SpectrumChannel, c.SpectrumChannel) << c.Name;
        EXPECT_EQ(r.FftSize, c.FftSize) << c.Name;
        EXPECT_EQ(r.SampleRate, c.SampleRate) << c.Name;
    }
    // What is written is read back.
    TCurveConfigValues v;
    v.TimeAxis = true;
    v.View = "xy";
    v.XYX = 4;
    v.XYY = 5;
    v.FftSize = 256;
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Parse(TCurveConfig::Format(v), r));
    EXPECT_EQ(r.TimeAxis, true);
    EXPECT_EQ(r.View, "xy");
    EXPECT_EQ(r.XYX, 4);
    EXPECT_EQ(r.XYY, 5);
    EXPECT_EQ(r.FftSize, 256);
    EXPECT_EQ(r.SampleRate, "");
}

// Files written before the frame format existed load as text frames with
// every older member read as before.
TEST(CurveConfig, OlderFilesLoadAsTextUnchanged)
{
    const std::string older = "{\r\n  \"frame_start\": \"$\",\r\n  \"frame_end\": \"\\\\n\",\r\n"
                              "  \"value_sep\": \";\",\r\n  \"y_manual\": true,\r\n  \"y_min\": \"-1\",\r\n"
                              "  \"y_max\": \"1\",\r\n  \"channels\": [{\"label\": \"t\", \"color\": \"255\","
                              " \"enabled\": false}]\r\n}\r\n";
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Parse(older, r));
    EXPECT_EQ(*r.FrameStart, "$");
    EXPECT_EQ(*r.FrameEnd, "\\n");
    EXPECT_EQ(*r.ValueSep, ";");
    EXPECT_TRUE(*r.YManual);
    EXPECT_EQ(*r.YMin, "-1");
    EXPECT_EQ(*r.YMax, "1");
    ASSERT_EQ(*r.ChannelCount, 1);
    EXPECT_EQ(*r.Channels[0].Label, "t");
    EXPECT_EQ(*r.Channels[0].Color, 255u);
    EXPECT_FALSE(r.Channels[0].Enabled);
    EXPECT_FALSE(r.Binary.has_value());
    EXPECT_FALSE(r.BinarySync || r.BinaryFields || r.BinaryByteOrder || r.BinaryChecksum);

    TProtocolConfig cfg;
    std::string key;
    ASSERT_TRUE(TCurveConfig::ProtocolConfigFrom(r, cfg, key));
    EXPECT_FALSE(cfg.Binary);
    EXPECT_EQ(cfg.FrameStart, "$");
    EXPECT_EQ(cfg.FrameEnd, "\n");
    EXPECT_EQ(cfg.ValueSep, ";");
}

TEST(CurveConfig, FrameFormatMembers)
{
    struct TCase {
        const char *Name;
        std::string Text;
        bool Ok;
        const char *Key; // when not Ok
        bool Binary;
        TBinaryFormat Format;
    };
    using F = TBinaryField;
    auto fmt = [](std::vector<uint8_t> sync, std::vector<F> fields, TByteOrder o, TChecksumKind k) {
        TBinaryFormat f;
        f.Sync = std::move(sync);
        f.Fields = std::move(fields);
        f.ByteOrder = o;
        f.Checksum = k;
        return f;
    };
    const TCase cases[] = {
        {"text", R"({"format": "text"})", true, "", false, {}},
        {"binary", R"({"format": "binary", "binary": {"sync": "AA 55", "fields": ["f32", "f32", "i16"],
            "byteOrder": "big", "checksum": "crc32"}})", true, "", true,
         fmt({0xAA, 0x55}, {F::bfF32, F::bfF32, F::bfI16}, TByteOrder::boBig, TChecksumKind::ckCrc32)},
        {"binary, designed layout", R"({"format": "binary"})", true, "", true,
         fmt({0xAA, 0x55}, {F::bfF32, F::bfF32, F::bfF32}, TByteOrder::boLittle, TChecksumKind::ckCrc16Modbus)},
        {"unknown names", R"({"format": "binary", "binary": {"sync": "", "fields": ["u8"],
            "byteOrder": "middle", "checksum": 5}})", true, "", true,
         fmt({}, {F::bfU8}, TByteOrder::boLittle, TChecksumKind::ckNone)},
        {"wrong format is text", R"({"format": 1, "binary": {"fields": ["u8"]}})", true, "", false, {}},
        {"bad sync", R"({"format": "binary", "binary": {"sync": "AA 5"}})", false, "CURVE_MSG_BAD_SYNC", true, {}},
        {"bad field", R"({"format": "binary", "binary": {"fields": ["f32", 7]}})", false, "CURVE_MSG_BAD_FIELDS",
         true, {}},
        {"no fields", R"({"format": "binary", "binary": {"fields": []}})", false, "CURVE_MSG_BAD_FIELDS", true, {}},
        {"empty end marker", R"({"frame_end": ""})", false, "CURVE_MSG_FRAME_END_EMPTY", false, {}},
    };
    for (const TCase &c : cases) {
        TCurveConfigRead r;
        ASSERT_TRUE(TCurveConfig::Parse(c.Text, r)) << c.Name;
        TProtocolConfig cfg;
        std::string key;
        ASSERT_EQ(TCurveConfig::ProtocolConfigFrom(r, cfg, key), c.Ok) << c.Name;
        if (!c.Ok) {
            EXPECT_EQ(key, c.Key) << c.Name;
            continue;
        }
        EXPECT_EQ(cfg.Binary, c.Binary) << c.Name;
        if (c.Binary)
            EXPECT_TRUE(cfg.BinaryFormat == c.Format) << c.Name;
        else
            EXPECT_EQ(cfg.FrameEnd, "\r\n") << c.Name;
    }
}

TEST(CurveConfig, FrameFormatRoundTrip)
{
    TCurveConfigValues v;
    v.Binary = true;
    v.BinarySync = "de ad";
    v.BinaryFields = "u8 i8,u16 ;f64";
    v.BinaryByteOrder = "big";
    v.BinaryChecksum = "crc16-ccitt-false";
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Parse(TCurveConfig::Format(v), r));
    EXPECT_TRUE(*r.Binary);
    EXPECT_EQ(*r.BinarySync, "de ad");
    EXPECT_EQ(*r.BinaryFields, "u8, i8, u16, f64");
    EXPECT_EQ(*r.BinaryByteOrder, "big");
    EXPECT_EQ(*r.BinaryChecksum, "crc16-ccitt-false");
    v.Binary = false;
    ASSERT_TRUE(TCurveConfig::Parse(TCurveConfig::Format(v), r));
    EXPECT_FALSE(*r.Binary);
    EXPECT_EQ(*r.BinarySync, "de ad"); // kept for the next switch to binary
}

// The example settings file is the demo device's binary layout.
TEST(CurveConfig, ExampleBinaryFileIsTheDemoLayout)
{
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Load(std::filesystem::path(TARVI_SOURCE_DIR) / "examples" / "curve_binary.json", r));
    TProtocolConfig cfg;
    std::string key;
    ASSERT_TRUE(TCurveConfig::ProtocolConfigFrom(r, cfg, key)) << key;
    ASSERT_TRUE(cfg.Binary);
    TBinaryFormat demo;
    demo.Sync = {0xAA, 0x55};
    demo.Fields.assign(3, TBinaryField::bfF32);
    demo.ByteOrder = TByteOrder::boLittle;
    demo.Checksum = TChecksumKind::ckCrc16Modbus;
    EXPECT_TRUE(cfg.BinaryFormat == demo);
    ASSERT_EQ(r.Channels.size(), 3u);
    EXPECT_EQ(*r.Channels[2].Label, "sawtooth");
}

TEST(CurveConfig, RoundTrip)
{
    TCurveConfigValues v;
    v.FrameStart = "AA";
    // A backslash and an n, two characters, must come back as such and not as a line feed.
    v.FrameEnd = "\\n";
    v.ValueSep = "\\t";
    v.YManual = true;
    v.YMin = "0";
    v.YMax = "5";
    // The label checks that non-ASCII text survives, and the colour passes through its decimal
    // form, 3329330.
    v.Channels = {{"温度", 0x32CD32, true}, {"b", 0, false}};
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Parse(TCurveConfig::Format(v), r));
    EXPECT_EQ(*r.FrameStart, "AA");
    EXPECT_EQ(*r.FrameEnd, "\\n");
    EXPECT_EQ(*r.ValueSep, "\\t");
    EXPECT_TRUE(*r.YManual);
    EXPECT_EQ(*r.YMax, "5");
    ASSERT_EQ(*r.ChannelCount, 2);
    EXPECT_EQ(*r.Channels[0].Label, "温度");
    EXPECT_EQ(*r.Channels[0].Color, 0x32CD32u);
    EXPECT_TRUE(r.Channels[0].Enabled);
    EXPECT_FALSE(r.Channels[1].Enabled);
}

// An optional without a value tells the caller that the key was absent; a scalar key that is
// present with the wrong type gets the default instead.
TEST(CurveConfig, WrongTypesGiveDefaultsAbsentKeysStayUnset)
{
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Parse(R"({"frame_start": 1, "frame_end": null, "value_sep": [],
        "y_manual": "yes", "y_min": 5, "y_max": {}})", r));
    EXPECT_EQ(*r.FrameStart, "");
    EXPECT_EQ(*r.FrameEnd, "\\r\\n");
    EXPECT_EQ(*r.ValueSep, ",");
    EXPECT_FALSE(*r.YManual);
    EXPECT_EQ(*r.YMin, "0");
    EXPECT_EQ(*r.YMax, "10");
    EXPECT_FALSE(r.ChannelCount.has_value());

    TCurveConfigRead partial;
    // Channels of the wrong type count as absent, unlike the scalar members, so no channel count
    // is reported.
    ASSERT_TRUE(TCurveConfig::Parse(R"({"value_sep": ";", "channels": "no"})", partial));
    EXPECT_FALSE(partial.FrameStart.has_value());
    EXPECT_FALSE(partial.YManual.has_value());
    EXPECT_EQ(*partial.ValueSep, ";");
    EXPECT_FALSE(partial.ChannelCount.has_value());
}

TEST(CurveConfig, ChannelElements)
{
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Parse(R"({"channels": [
        {"label": "a", "color": 255, "enabled": "x"},
        {"label": 7, "color": "255"},
        {"color": " 16711680 "},
        {"color": "red"},
        "CH5?",
        {"color": "-1"},
        {"color": "16777216"}
    ]})", r));
    // The element that is no object still takes a slot, so later entries keep their channel index.
    ASSERT_EQ(r.Channels.size(), 7u);
    EXPECT_EQ(*r.Channels[0].Label, "a");
    EXPECT_FALSE(r.Channels[0].Color.has_value()); // a JSON number is not accepted
    EXPECT_TRUE(r.Channels[0].Enabled);
    EXPECT_FALSE(r.Channels[1].Label.has_value());
    EXPECT_EQ(*r.Channels[1].Color, 255u);
    // Spaces around the digits are ignored.
    EXPECT_EQ(*r.Channels[2].Color, 0xFF0000u);
    EXPECT_FALSE(r.Channels[3].Color.has_value());
    EXPECT_FALSE(r.Channels[4].IsObject);
    // Enabled falls back to true when it is missing, of the wrong type, or the element is no
    // object.
    EXPECT_TRUE(r.Channels[4].Enabled);
    EXPECT_FALSE(r.Channels[5].Color.has_value());
    // 16777216 is 0x1000000, one past the largest 24-bit colour; -1 falls off the other end.
    EXPECT_FALSE(r.Channels[6].Color.has_value());
}

TEST(CurveConfig, TwentyChannelsKeepSixteenSettingsAndTheCount)
{
    std::string text = R"({"channels": [)";
    for (int i = 0; i < 20; ++i)
        text += (i ? "," : "") + std::string(R"({"label": "L)") + std::to_string(i) + "\"}";
    text += "]}";
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Parse(text, r));
    // The count reports what the file lists, even beyond the sixteen entries kept, which are the
    // first ones: index 15 holds L15.
    EXPECT_EQ(*r.ChannelCount, 20);
    ASSERT_EQ(r.Channels.size(), 16u);
    EXPECT_EQ(*r.Channels[15].Label, "L15");
}

TEST(CurveConfig, RejectedDocuments)
{
    // Besides valid JSON whose top level is no object, the list has empty and truncated text, an
    // incomplete UTF-8 byte order mark, and a byte that is never valid in UTF-8.
    const char *bad[] = {"[1,2]", "\"text\"", "42", "", "{", "{\"a\":}", "null", "\xEF\xBB", "{\"a\":\"\xff\"}"};
    for (const char *t : bad) {
        TCurveConfigRead r;
        // A value set beforehand shows that a failed Parse leaves the caller's result untouched.
        r.ValueSep = "keep";
        EXPECT_FALSE(TCurveConfig::Parse(t, r)) << t;
        EXPECT_EQ(*r.ValueSep, "keep") << t;
    }
}

TEST(CurveConfig, NestingTooDeepIsRejectedWithoutRecursion)
{
    TCurveConfigRead r;
    // The brackets are balanced, so depth alone is the reason for rejection. A parser recursing
    // once per level could exhaust the stack here.
    EXPECT_FALSE(TCurveConfig::Parse("{\"channels\": " + std::string(100000, '[') + std::string(100000, ']') + "}", r));
    EXPECT_FALSE(TCurveConfig::Parse(std::string(100000, '{'), r));
}

TEST(CurveConfig, UnusableFileIsSetAsideBeforeItIsReplaced)
{
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("tarvi_curve_aside_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "curve_protocol.json";
    const std::string broken = "{\"frame_start\": \"$\", ";
    // The temporary stream closes at the end of the statement, so the text is on disk before Load
    // reads it.
    std::ofstream(file, std::ios::binary) << broken;
    TCurveConfigRead r;
    EXPECT_FALSE(TCurveConfig::Load(file, r));
    std::vector<std::filesystem::path> told;
    ConfigFile::SetNotice([&](const std::filesystem::path &, const std::filesystem::path &a) { told.push_back(a); });
    TCurveConfigValues v;
    TCurveConfig::Save(file, v);
    // The first save has left a readable file, so the second replaces it without setting anything
    // aside: one notice in all.
    TCurveConfig::Save(file, v);
    // The callback refers to the local vector, so it must be removed before the test ends.
    ConfigFile::SetNotice({});
    ASSERT_EQ(told.size(), 1u);
    {
        // Closed before the folder goes: Windows keeps an open file.
        std::ifstream in(told[0], std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), broken);
    }
    EXPECT_TRUE(TCurveConfig::Load(file, r));
    std::filesystem::remove_all(dir);
}

TEST(CurveConfig, SaveCreatesFolderAndLoadReadsItBack)
{
    const auto dir = std::filesystem::temp_directory_path() / ("tarvi_curve_cfg_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // Neither the base folder nor the two levels below it exist yet; Save has to create them all.
    const auto file = dir / "a" / "b" / "curve_protocol.json";
    TCurveConfigValues v;
    v.ValueSep = ";";
    TCurveConfig::Save(file, v);
    {
        // Binary mode keeps the final CR LF as stored, so the comparison also holds on Windows.
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), TCurveConfig::Format(v));
    }
    TCurveConfigRead r;
    ASSERT_TRUE(TCurveConfig::Load(file, r));
    EXPECT_EQ(*r.ValueSep, ";");
    EXPECT_FALSE(TCurveConfig::Load(dir / "missing.json", r));
    EXPECT_FALSE(TCurveConfig::Load(dir, r)); // a folder is not a file

    // A file where the folder should be: the save fails loudly.
    std::ofstream(dir / "blocker") << "x";
    // Save reports failure by throwing, whereas Load returns false.
    EXPECT_ANY_THROW(TCurveConfig::Save(dir / "blocker" / "curve_protocol.json", v));
    std::filesystem::remove_all(dir);
}

} // namespace
