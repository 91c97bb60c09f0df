// Frame parser: end-marker recognition across chunks, field and number rules,
// the frame ring, counters, and the thread/window hand-over of chunks.
#include "uProtocolParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Frames = std::vector<std::vector<double>>;

// All three arguments are plain strings, so a swapped pair still compiles; the order is start
// marker, end marker, separator.
TProtocolConfig MakeConfig(std::string start, std::string end, std::string sep) {
    TProtocolConfig c;
    c.FrameStart = std::move(start);
    c.FrameEnd = std::move(end);
    c.ValueSep = std::move(sep);
    return c;
}

// Calls ProcessChunk directly, past the input queue, so the bytes are parsed before the call
// returns and counters can be checked at once. A chunk may be far longer than the 4096 bytes that
// Feed keeps.
void Chunk(TProtocolParser &p, const std::string &bytes) {
    p.ProcessChunk(reinterpret_cast<const uint8_t *>(bytes.data()),
                   static_cast<int32_t>(bytes.size()));
}

// Drains the frame ring in arrival order and leaves it empty, so a second call returns only frames
// parsed in between. The counters do not go down with it.
Frames PopAll(TProtocolParser &p) {
    Frames out;
    TParsedFrame f;
    while (p.FrameQueue().Pop(f))
        out.push_back(f.Values);
    return out;
}

// A parser whose number format is fixed, so results do not depend on the
// locale of the machine running the tests.
std::unique_ptr<TProtocolParser> NewParser(const TProtocolConfig &cfg = TProtocolConfig(),
                                           TNumberFormat fmt = TNumberFormat{"."}) {
    auto p = std::make_unique<TProtocolParser>();
    p->SetConfig(cfg);
    p->SetNumberFormat(fmt);
    return p;
}

// Polls every 2 ms on the steady clock. The deadline is looked at only after the predicate has
// failed, so the predicate runs at least once even with a zero limit. A timeout is reported as
// false and fails nothing by itself; the caller has to assert the result.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

// Many cases below are written for these defaults: no start marker, CR LF at the end of a frame
// and a comma between values.
TEST(ProtocolParserDefaults, ValuesAtCreation) {
    TProtocolParser p;
    const TProtocolConfig c = p.Config();
    EXPECT_EQ(c.FrameStart, "");
    EXPECT_EQ(c.FrameEnd, "\r\n");
    EXPECT_EQ(c.ValueSep, ",");
    EXPECT_EQ(p.ValidFrames(), 0);
    EXPECT_EQ(p.InvalidFrames(), 0);
    EXPECT_EQ(p.DroppedFrames(), 0);
    EXPECT_EQ(p.PendingLength(), 0);
    EXPECT_EQ(p.InputQueue().Capacity(), 1024);
}

// ---------------------------------------------------------------------------
// Streams of chunks: frames out, counters.

struct StreamCase {
    const char *name;
    TProtocolConfig config;
    std::vector<std::string> chunks;
    // Its size is also the expected ValidFrames, so the number of good frames is not stated a
    // second time.
    Frames frames;
    // Counts rejected frames only. Text lost to an overflow, or to an empty end marker, is
    // expected to leave this at 0.
    int64_t invalid;
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProtocolParserStream : public ::testing::TestWithParam<StreamCase> {};

// One parser takes all chunks of a case, so text left pending by one chunk is completed by the
// next. A case must stay within 512 frames, or the ring drops the oldest and the DroppedFrames
// check fails.
TEST_P(ProtocolParserStream, ProducesFramesAndCounts) {
    const StreamCase &c = GetParam();
    auto p = NewParser(c.config);
    for (const auto &chunk : c.chunks)
        Chunk(*p, chunk);
    EXPECT_EQ(PopAll(*p), c.frames);
    EXPECT_EQ(p->ValidFrames(), static_cast<int64_t>(c.frames.size()));
    EXPECT_EQ(p->InvalidFrames(), c.invalid);
    EXPECT_EQ(p->DroppedFrames(), 0);
}

const TProtocolConfig kDefault;

std::vector<StreamCase> StreamCases() {
    // Exactly as many bytes as the parser holds pending; the byte after them causes the overflow.
    const std::string big(8192, 'x');
    // Nine chunks of one byte each, so the marker END is recognised only if a partial match
    // survives from one call to the next.
    std::vector<std::string> oneByOne;
    for (char ch : std::string("1,2END3END"))
        oneByOne.emplace_back(1, ch);
    std::string twenty;
    // The inner braces create one empty frame, which is why index 0 can be filled in the loop.
    Frames twentyValues{{}};
    for (int i = 1; i <= 20; ++i) {
        twenty += (i > 1 ? "," : "") + std::to_string(i);
        twentyValues[0].push_back(i);
    }
    // Each row gives name, config, chunks, expected frames and invalid count. In "1\r2\r\n" the
    // first CR is not followed by LF, so the field is "1\r2" and the frame is rejected. With the
    // separator "; " the text "1; 2;3" splits into "1" and "2;3", and the second is no number. One
    // bad field rejects the whole frame, so "1,2,x" yields nothing, not {1, 2}. Quotes work only
    // with a one-byte separator: "\"1\"2,3" then gives 12 and 3.
    return {
        {"basic", kDefault, {"1.5,2,-3e2\r\n"}, {{1.5, 2, -300}}, 0},
        {"empty_frame_between_markers", kDefault, {"1,2\r\n\r\n"}, {{1, 2}}, 1},
        {"marker_split_across_chunks", kDefault, {"1,2\r", "\n3,4\r\n"}, {{1, 2}, {3, 4}}, 0},
        {"three_byte_marker_one_byte_per_chunk", MakeConfig("", "END", ","), oneByOne,
         {{1, 2}, {3}}, 0},
        {"marker_prefix_without_completion_stays_data", kDefault, {"1\r2\r\n"}, {}, 1},
        {"start_marker_present", MakeConfig("$", "\r\n", ","), {"$1,2\r\n"}, {{1, 2}}, 0},
        {"bytes_before_start_marker", MakeConfig("$", "\r\n", ","), {"X$3\r\n"}, {}, 1},
        {"start_marker_only", MakeConfig("$", "\r\n", ","), {"$\r\n"}, {}, 1},
        {"empty_fields", kDefault, {"1,,2\r\n", "1,2,\r\n", ",1\r\n"}, {}, 3},
        {"blanks_around_values", kDefault, {"1 , 2\r\n"}, {{1, 2}}, 0},
        {"two_byte_separator_splits_on_whole_marker", MakeConfig("", "\r\n", "; "),
         {"1; 2;3\r\n", "1; 2; 3\r\n"}, {{1, 2, 3}}, 1},
        {"two_byte_separator_empty_last_field", MakeConfig("", "\r\n", "||"), {"1||\r\n"}, {}, 1},
        {"quoted_value", kDefault, {"\"4.5\",1\r\n"}, {{4.5, 1}}, 0},
        {"quotes_mean_nothing_with_two_byte_separator", MakeConfig("", "\r\n", "; "),
         {"\"4.5\"\r\n"}, {}, 1},
        {"empty_separator_is_comma_without_quotes", MakeConfig("", "\r\n", ""),
         {"1,2\r\n", "\"4.5\"\r\n"}, {{1, 2}}, 1},
        {"quoted_doubled_quote_is_data", kDefault, {"\"4\"\"5\"\r\n"}, {}, 1},
        {"quoted_field_holds_separator", kDefault, {"\"1,2\"\r\n"}, {}, 1},
        {"unterminated_quote", kDefault, {"\"12,3\r\n"}, {}, 1},
        {"text_after_closing_quote_joins_field", kDefault, {"\"1\"2,3\r\n"}, {{12, 3}}, 0},
        {"lf_marker_trims_cr", MakeConfig("", "\n", ","), {"7,8\r\n"}, {{7, 8}}, 0},
        {"overflow_discards_silently", kDefault, {big, "\r\n", "1,2\r\n"}, {{1, 2}}, 0},
        {"overflow_within_one_chunk", kDefault, {big + "\r\n1,2\r\n"}, {{1, 2}}, 0},
        {"twenty_values", kDefault, {twenty + "\r\n"}, twentyValues, 0},
        {"many_frames_in_one_chunk", kDefault, {"1\r\n2\r\n3\r\n"}, {{1}, {2}, {3}}, 0},
        {"bad_number_rejects_whole_frame", kDefault, {"1,2,x\r\n"}, {}, 1},
        {"high_bytes_are_not_trimmed", kDefault, {"\xA0" "1\r\n"}, {}, 1},
        {"control_bytes_are_trimmed", kDefault, {"\t\x01 5\x1f\r\n"}, {{5}}, 0},
        {"empty_end_marker_discards_everything", MakeConfig("", "", ","), {"1,2\r\n"}, {}, 0},
    };
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProtocolParserStream, ::testing::ValuesIn(StreamCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Shares its name with the parameterised suite without a clash, because those cases run under the
// prefix "Cases/".
TEST(ProtocolParserStream, OverflowDiscardsPendingAndTheOverflowingByte) {
    auto p = NewParser();
    Chunk(*p, std::string(8192, '7'));
    // The limit is inclusive: 8192 bytes are still held, and only the next one discards them.
    EXPECT_EQ(p->PendingLength(), 8192);
    // The CR is the overflowing byte and is lost; the LF starts the next text.
    Chunk(*p, "\r");
    EXPECT_EQ(p->PendingLength(), 0);
    // The pending text is now "\n1,2" before its end marker. The leading LF is a control byte and
    // is trimmed from the first field, so 1 still reads as a number.
    Chunk(*p, "\n1,2\r\n");
    EXPECT_EQ(PopAll(*p), (Frames{{1, 2}}));
    EXPECT_EQ(p->InvalidFrames(), 0);
}

TEST(ProtocolParserStream, EverySplitPointGivesTheSameFrames) {
    // Holds three good frames, one rejected line ("bad" has neither start marker nor number) and
    // an unfinished tail. The start marker, the end marker, the exponent and the sign can
    // therefore all be cut by a split.
    const std::string stream = "$1.5;-2\r\n$3;4e1\r\nbad\r\n$7;8\r\n$9";
    const TProtocolConfig cfg = MakeConfig("$", "\r\n", ";");
    auto whole = NewParser(cfg);
    Chunk(*whole, stream);
    const Frames expected = PopAll(*whole);
    ASSERT_EQ(expected, (Frames{{1.5, -2}, {3, 40}, {7, 8}}));
    // Tries each pair a <= b. The stream has 30 bytes, which makes 31 positions and 496 pairs.
    // Positions 0 and 30 and a == b also feed empty chunks, and a = 8 with b = 9 sends the first
    // LF alone.
    for (size_t a = 0; a <= stream.size(); ++a) {
        for (size_t b = a; b <= stream.size(); ++b) {
            auto p = NewParser(cfg);
            Chunk(*p, stream.substr(0, a));
            Chunk(*p, stream.substr(a, b - a));
            Chunk(*p, stream.substr(b));
            ASSERT_EQ(PopAll(*p), expected) << "split at " << a << "," << b;
            ASSERT_EQ(p->InvalidFrames(), 1);
            ASSERT_EQ(p->PendingLength(), 2); // "$9" waits for its end marker
        }
    }
}

// ---------------------------------------------------------------------------
// Number rules, one field per frame.

struct NumberCase {
    const char *field;
    bool ok;
    // Compared only when ok is true; rejected rows carry 0 as a filler.
    double value;
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << "[" << c.field << "]"; }
// GoogleTest finds PrintTo through the namespace of the argument's type, so this overload has to
// stay outside the anonymous namespace.
void PrintTo(const TNumberFormat &f, std::ostream *os) { *os << "point [" << f.DecimalSep << "]"; }

class ProtocolParserNumber
    : public ::testing::TestWithParam<std::tuple<TNumberFormat, NumberCase>> {};

// Each field travels as a frame of its own, so acceptance shows as one frame with one value and
// rejection as one invalid frame with nothing queued.
TEST_P(ProtocolParserNumber, FieldConversion) {
    const auto &[fmt, c] = GetParam();
    // ';' keeps ',' and '.' free for the number itself.
    auto p = NewParser(MakeConfig("", "\r\n", ";"), fmt);
    Chunk(*p, std::string(c.field) + "\r\n");
    const Frames frames = PopAll(*p);
    if (c.ok) {
        // Has to be an ASSERT, since the lines after it index into the frame.
        ASSERT_EQ(frames.size(), 1u) << "field [" << c.field << "]";
        ASSERT_EQ(frames[0].size(), 1u);
        EXPECT_DOUBLE_EQ(frames[0][0], c.value) << "field [" << c.field << "]";
        EXPECT_EQ(p->InvalidFrames(), 0);
    } else {
        // The streamed frames[0][0] is evaluated only when the expectation fails, which means that
        // a frame exists; on success the empty list is not touched.
        EXPECT_TRUE(frames.empty()) << "field [" << c.field << "] gave " << frames[0][0];
        EXPECT_EQ(p->InvalidFrames(), 1);
    }
}

// "1.5e-2" -> "1dot5eminus2"; bytes outside ASCII letters and digits by name
// or in hexadecimal, and the case's position to keep names unique.
std::string NumberCaseName(const ::testing::TestParamInfo<std::tuple<TNumberFormat, NumberCase>> &info) {
    // The index comes first because two different fields could otherwise be spelled alike, and
    // GoogleTest refuses duplicate names.
    std::string name = std::to_string(info.index) + "_";
    for (const char *q = std::get<1>(info.param).field; *q; ++q) {
        // Plain char may be signed. Byte 0xD9 would then be negative and the shift below would
        // give a negative index into hex.
        const unsigned char ch = static_cast<unsigned char>(*q);
        if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
            name += static_cast<char>(ch);
        else if (ch == '.')
            name += "dot";
        else if (ch == ',')
            name += "comma";
        else if (ch == '-')
            name += "minus";
        else if (ch == '+')
            name += "plus";
        else if (ch == ' ')
            name += "blank";
        else {
            static const char hex[] = "0123456789ABCDEF";
            name += 'x';
            // High nibble first: 0xD9 gives 13 and 9, so the name receives "xD9".
            name += hex[ch >> 4];
            name += hex[ch & 15];
        }
    }
    // An empty field skips the loop and would leave only the index and underscore; in the Dot
    // cases it becomes "11_empty".
    if (!*std::get<1>(info.param).field)
        name += "empty";
    return name;
}

// The rules are narrower than strtod's, which would take "0x10", "inf" and "nan". The two ends of
// the range differ: "1e-400" underflows and is accepted as 0, while "1e999" overflows and is
// rejected. Blanks are trimmed around a value but not accepted inside it, so "1 2" fails.
const NumberCase kDotCases[] = {
    {"12.5", true, 12.5},  {"-3", true, -3},      {"4e2", true, 400},     {"+1", true, 1},
    {"5.", true, 5},       {".5", true, 0.5},     {"1E-2", true, 0.01},   {"-0.25e+1", true, -2.5},
    {"1e-400", true, 0},   {"007", true, 7},      {".", false, 0},        {"", false, 0},
    {"e5", false, 0},      {"1e", false, 0},      {"1e+", false, 0},      {"0x10", false, 0},
    {"inf", false, 0},     {"nan", false, 0},     {"1.2.3", false, 0},    {"--1", false, 0},
    {"1 2", false, 0},     {"1e999", false, 0},   {"1,000", false, 0},    {"1,5", false, 0},
    {"12a", false, 0},     {"+-1", false, 0},     {"1e2.5", false, 0},    {"-", false, 0},
};

// A comma-decimal region (de_DE) with ";" between the fields: "1,5" is the
// user's own form and "12.5" what devices print; "." is no grouping.
const NumberCase kCommaCases[] = {
    {"12.5", true, 12.5},  {"-2.5e1", true, -25}, {"7", true, 7},         {"1.000", true, 1},
    {"1,5", true, 1.5},    {",5", true, 0.5},     {"1.000,5", false, 0},  {"1.5.2", false, 0},
    {"-2,5e1", true, -25}, {"1,5,5", false, 0},   {"1,", true, 1},        {"1,5.2", false, 0},
};

// A region whose point is neither "." nor "," (U+066B, Arabic): both points
// read, one per number; grouping characters do not.
const NumberCase kArabicCases[] = {
    {"1\xD9\xAB" "5", true, 1.5},        {"1.5", true, 1.5},
    {"\xD9\xAB" "25", true, 0.25},       {"-3\xD9\xAB" "5e1", true, -35},
    {"1\xD9\xAB" "5.2", false, 0},       {"1\xD9\xAB" "5\xD9\xAB" "2", false, 0},
    {"1\xD9\xAC" "000", false, 0},       {"1,5", false, 0},
};

// Combine pairs the single format with each row. The three instantiations of this suite need
// different prefixes, here Dot, CommaRegion and ArabicRegion.
INSTANTIATE_TEST_SUITE_P(Dot, ProtocolParserNumber,
                         ::testing::Combine(::testing::Values(TNumberFormat{"."}),
                                            ::testing::ValuesIn(kDotCases)),
                         NumberCaseName);
// The separator is ';' in these cases too, so "1,5" is rejected because a comma is not accepted as
// a point, not because it was split into two fields.
INSTANTIATE_TEST_SUITE_P(CommaRegion, ProtocolParserNumber,
                         ::testing::Combine(::testing::Values(TNumberFormat{","}),
                                            ::testing::ValuesIn(kCommaCases)),
                         NumberCaseName);
INSTANTIATE_TEST_SUITE_P(ArabicRegion, ProtocolParserNumber,
                         ::testing::Combine(::testing::Values(TNumberFormat{"\xD9\xAB"}),
                                            ::testing::ValuesIn(kArabicCases)),
                         NumberCaseName);

// The regional point against the field separator: where it is the separator
// the separator wins and "." stays the only point; beside another separator,
// or inside quotes, it is a point.
struct RegionSepCase {
    const char *name;
    // Passed to the parser as its decimal separator; whether it takes effect depends on sep.
    const char *regional;
    const char *sep;
    const char *frame;   // without the end marker
    Frames frames;       // empty: one invalid frame
};

void PrintTo(const RegionSepCase &c, std::ostream *os) { *os << c.name; }

class ProtocolParserRegionSep : public ::testing::TestWithParam<RegionSepCase> {};

// Each case sends one frame, so the outcome is either the listed values with no invalid frame or
// an empty list with exactly one.
TEST_P(ProtocolParserRegionSep, SeparatorDecides) {
    const RegionSepCase &c = GetParam();
    auto p = NewParser(MakeConfig("", "\r\n", c.sep), TNumberFormat{c.regional});
    Chunk(*p, std::string(c.frame) + "\r\n");
    EXPECT_EQ(PopAll(*p), c.frames);
    EXPECT_EQ(p->InvalidFrames(), c.frames.empty() ? 1 : 0);
}

const RegionSepCase kRegionSepCases[] = {
    {"CommaRegionDemoFrame", ",", ",", "12.5,-3,4", {{12.5, -3, 4}}},
    {"CommaRegionQuotedComma", ",", ",", "\"2,5\",3", {{2.5, 3}}},
    {"CommaRegionQuotedDot", ",", ",", "\"2.5\",3", {{2.5, 3}}},
    {"CommaRegionUnquotedCommaSplits", ",", ",", "2,5", {{2, 5}}},
    {"CommaRegionSemicolonSep", ",", ";", "1,5;2,5", {{1.5, 2.5}}},
    {"CommaRegionSemicolonSepDotToo", ",", ";", "1.5;2,25;-3", {{1.5, 2.25, -3}}},
    {"CommaRegionTabSep", ",", "\t", "1,5\t2", {{1.5, 2}}},
    {"CommaRegionTwoByteSep", ",", ", ", "1,5, 2,5", {{1.5, 2.5}}},
    {"CommaRegionSemicolonSepGrouped", ",", ";", "1.000,5;2", {}},
    {"CommaRegionEmptySepIsComma", ",", "", "1.5,2", {{1.5, 2}}},
    {"RegionalPointIsTheSep", "\xD9\xAB", "\xD9\xAB", "1\xD9\xAB" "5", {{1, 5}}},
    {"RegionalPointBesideOtherSep", "\xD9\xAB", ";", "1\xD9\xAB" "5;2.5", {{1.5, 2.5}}},
    {"SemicolonRegionSemicolonSep", ";", ";", "1;5", {{1, 5}}},
    {"SemicolonRegionTwoByteSep", ";", ", ", "1;5, 2", {{1.5, 2}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolParserRegionSep, ::testing::ValuesIn(kRegionSepCases),
                         [](const ::testing::TestParamInfo<RegionSepCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(NumberFormat, ForFieldsDropsARegionalPointOnlyWhereItIsTheSeparator) {
    struct Case {
        const char *regional, *sep, *kept;
    } cases[] = {
        {",", ",", "."}, {",", ";", ","}, {";", ";", "."}, {";", ",", ";"}, {",", "\t", ","}, {",", ", ", ","},
        {"\xD9\xAB", ",", "\xD9\xAB"}, {".", ";", "."}, {";", "", ";"}, {",", "", "."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TNumberFormat{c.regional}.ForFields(c.sep).DecimalSep, c.kept)
            << "regional [" << c.regional << "] sep [" << c.sep << "]";
}

// The separators come from the C library locale in force when no format is
// set. A ',' decimal locale is used if the machine has one, else one is built
// with localedef into a private folder.
class ProtocolParserLocale : public ::testing::Test {
protected:
    // The locale belongs to the whole process, so it is put back after each test, also after a
    // failed or skipped one; otherwise later tests would inherit the comma.
    void TearDown() override {
        std::setlocale(LC_NUMERIC, "C");
        // FLocDir is set only when SetCommaLocale had to build a locale; with an installed one
        // there is nothing to remove.
        if (!FLocDir.empty())
            std::filesystem::remove_all(FLocDir);
    }

    // On success the process locale has already been changed. False means that no comma locale
    // could be set, and the caller skips instead of failing. Installed locales are tried first
    // because building one takes an external tool.
    bool SetCommaLocale() {
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR",
                                 "German_Germany.1252", "de-DE"})
            if (std::setlocale(LC_NUMERIC, name))
                return true;
#if defined(_WIN32)
        return false;
#else
        // Seed and clock ticks together keep runs that share the temp folder from using the same
        // directory.
        FLocDir = std::filesystem::temp_directory_path() /
                  ("tarvi_locale_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                   "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(FLocDir);
        // The output folder carries the locale's own name, because setlocale looks for a folder of
        // that name below LOCPATH.
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (FLocDir / "de_DE.UTF-8").string() +
                                "' >/dev/null 2>&1";
        // A missing localedef ends here as well. FLocDir stays set, so TearDown still removes the
        // folder.
        if (std::system(cmd.c_str()) != 0)
            return false;
        // The variable is needed only while setlocale looks up the new locale. The result is
        // stored before it is unset, so success and failure both leave it unset.
        setenv("LOCPATH", FLocDir.c_str(), 1);
        const bool ok = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        unsetenv("LOCPATH");
        return ok;
#endif
    }

    std::filesystem::path FLocDir;
};

TEST_F(ProtocolParserLocale, CLocaleUsesDot) {
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(TNumberFormat::FromLocale().DecimalSep, ".");
    TProtocolParser p;
    Chunk(p, "1.25,\"3\"\r\n");
    EXPECT_EQ(PopAll(p), (Frames{{1.25, 3}}));
}

TEST_F(ProtocolParserLocale, CommaDecimalLocaleStillReadsDeviceNumbers) {
    if (!SetCommaLocale())
        GTEST_SKIP() << "no locale with a ',' decimal separator can be set here; the "
                        "CommaRegion number cases cover the rules with an injected format";
    ASSERT_EQ(TNumberFormat::FromLocale().DecimalSep, ",");
    TProtocolParser p; // no injected format: the locale decides
    Chunk(p, "12.5,-3,4\r\n\"2,5\",3\r\n");
    p.SetConfig(MakeConfig("", "\r\n", ";"));
    Chunk(p, "1,5;-2\r\n1.5;1.000\r\n1.000,5;2\r\n");
    // "," beside ";", and inside quotes, is the region's point; grouping is not.
    EXPECT_EQ(PopAll(p), (Frames{{12.5, -3, 4}, {2.5, 3}, {1.5, -2}, {1.5, 1}}));
    EXPECT_EQ(p.InvalidFrames(), 1);
}

// ---------------------------------------------------------------------------
// Frame ring and counters.

TEST(FrameQueue, PopOnEmptyAndOrder) {
    TFrameQueue q;
    TParsedFrame f;
    EXPECT_FALSE(q.Pop(f));
    // Push is expected to return false while the ring still has room.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(q.Push(TParsedFrame{{double(i), double(i) * 2}}));
    EXPECT_EQ(q.Count(), 3);
    ASSERT_TRUE(q.Pop(f));
    EXPECT_EQ(f.Values, (TChannelData{0, 0}));
    // Two frames are still queued here, so Clear is tested on a ring that holds something.
    q.Clear();
    EXPECT_EQ(q.Count(), 0);
    EXPECT_FALSE(q.Pop(f));
}

TEST(FrameQueue, WrapsAroundManyTimesInOrder) {
    TFrameQueue q;
    TParsedFrame f;
    int next = 0;
    for (int i = 0; i < 3000; ++i) {
        // Values of different lengths so slot reuse cannot leak old values.
        q.Push(TParsedFrame{TChannelData(static_cast<size_t>(i % 5 + 1), double(i))});
        // From the 401st push on, one frame leaves for each that enters, so the ring never fills
        // and nothing is dropped. The 3000 pushes still pass through its 512 places more than five
        // times.
        if (q.Count() > 400) {
            ASSERT_TRUE(q.Pop(f));
            ASSERT_EQ(f.Values, TChannelData(static_cast<size_t>(next % 5 + 1), double(next)));
            ++next;
        }
    }
    while (q.Pop(f))
        ++next;
    // 2600 frames were popped and compared in the loop; the last 400 are only counted, which
    // proves that none was lost.
    EXPECT_EQ(next, 3000);
}

TEST(ProtocolParserCounters, RingKeepsTheNewestAndCountsTheDropped) {
    auto p = NewParser();
    constexpr int n = TFrameQueue::Capacity;
    std::string stream;
    for (int i = 1; i <= n + 1; ++i)
        stream += std::to_string(i) + "\r\n";
    Chunk(*p, stream);
    EXPECT_EQ(p->ValidFrames(), n + 1);
    EXPECT_EQ(p->DroppedFrames(), 1);
    EXPECT_EQ(p->FrameQueue().Count(), n);
    const Frames frames = PopAll(*p);
    ASSERT_EQ(frames.size(), static_cast<size_t>(n));
    EXPECT_EQ(frames.front(), (std::vector<double>{2}));
    EXPECT_EQ(frames.back(), (std::vector<double>{n + 1}));
}

TEST(ProtocolParserCounters, ResetCountersZeroesAllAndDiscardsPending) {
    auto p = NewParser();
    std::string stream;
    for (int i = 0; i < TFrameQueue::Capacity + 88; ++i)
        stream += "1\r\n";
    Chunk(*p, stream + "x\r\n9,9");
    ASSERT_EQ(p->ValidFrames(), TFrameQueue::Capacity + 88);
    ASSERT_EQ(p->InvalidFrames(), 1);
    ASSERT_EQ(p->DroppedFrames(), 88);
    p->ResetCounters();
    EXPECT_EQ(p->ValidFrames(), 0);
    EXPECT_EQ(p->InvalidFrames(), 0);
    EXPECT_EQ(p->DroppedFrames(), 0);
    EXPECT_EQ(p->PendingLength(), 0);
    // The discarded "9,9" no longer leads the next frame.
    PopAll(*p);
    Chunk(*p, "\r\n5\r\n");
    EXPECT_EQ(PopAll(*p), (Frames{{5}}));
    EXPECT_EQ(p->InvalidFrames(), 1);
}

TEST(ProtocolParserCounters, SetConfigKeepsPendingAndCounters) {
    auto p = NewParser();
    Chunk(*p, "x\r\n1;2");
    // The three pending bytes "1;2" arrived under the old rules but are split by the new ones once
    // the new end marker comes.
    p->SetConfig(MakeConfig("", "\n", ";"));
    EXPECT_EQ(p->PendingLength(), 3);
    EXPECT_EQ(p->InvalidFrames(), 1);
    Chunk(*p, "\n");
    EXPECT_EQ(PopAll(*p), (Frames{{1, 2}}));
}

TEST(ProtocolParserCounters, FlushPendingCountsOneInvalidFrameOnce) {
    auto p = NewParser();
    Chunk(*p, "1\r\n3,4");
    // "3,4" would be a good frame with its marker; without one it is counted as invalid and its
    // values are not queued.
    p->FlushPending();
    EXPECT_EQ(p->InvalidFrames(), 1);
    EXPECT_EQ(p->ValidFrames(), 1);
    EXPECT_EQ(p->PendingLength(), 0);
    EXPECT_EQ(PopAll(*p), (Frames{{1}}));
    p->FlushPending(); // nothing pending any more
    EXPECT_EQ(p->InvalidFrames(), 1);
}

TEST(ProtocolParserQueues, FeedThenProcessPendingKeepsChunkOrder) {
    auto p = NewParser();
    for (const char *c : {"1,", "2\r", "\n3", "\r\n"})
        p->Feed(c, static_cast<int32_t>(std::strlen(c)));
    // Counts chunks, not bytes, and shows that Feed only queues: nothing is parsed until
    // ProcessPending.
    EXPECT_EQ(p->InputQueue().Count(), 4);
    p->ProcessPending();
    EXPECT_EQ(p->InputQueue().Count(), 0);
    EXPECT_EQ(PopAll(*p), (Frames{{1, 2}, {3}}));
}

TEST(ProtocolParserQueues, FeedKeepsAtMost4096BytesOfAChunk) {
    auto p = NewParser();
    std::string chunk = std::string(4094, ' ') + "1\r\n"; // 4097 bytes: the LF is cut
    p->Feed(chunk.data(), static_cast<int32_t>(chunk.size()));
    p->ProcessPending();
    EXPECT_EQ(p->ValidFrames(), 0);
    // The trailing CR alone is no end marker, so all 4096 bytes, blanks included, stay pending.
    EXPECT_EQ(p->PendingLength(), 4096);
}

TEST(ProtocolParserQueues, ClearAllEmptiesQueuesAndPendingButNotCounters) {
    auto p = NewParser();
    Chunk(*p, "1\r\n2\r\nbad\r\n3,");
    // Together with the pending "3," this queued chunk would form the frame {3, 4}. The
    // ProcessPending call at the end would bring it out if ClearAll had left both behind.
    p->Feed("4\r\n", 3);
    p->ClearAll();
    EXPECT_EQ(p->InputQueue().Count(), 0);
    EXPECT_EQ(p->FrameQueue().Count(), 0);
    EXPECT_EQ(p->PendingLength(), 0);
    EXPECT_EQ(p->ValidFrames(), 2);
    EXPECT_EQ(p->InvalidFrames(), 1);
    p->ProcessPending();
    EXPECT_TRUE(PopAll(*p).empty());
}

TEST(ProtocolParserQueues, ClearAllLeavesAShutDownInputQueueClosed) {
    auto p = NewParser();
    // ClearAll must not reopen a queue that was shut down: the Feed that follows has to leave
    // nothing to parse.
    p->InputQueue().Shutdown();
    p->ClearAll();
    EXPECT_TRUE(p->InputQueue().IsClosed());
    p->Feed("1\r\n", 3);
    p->ProcessPending();
    EXPECT_EQ(p->ValidFrames(), 0);
}

// ---------------------------------------------------------------------------
// Parser thread.

TEST(ParserThread, ParsesFedChunksInOrder) {
    auto p = NewParser();
    // Declared after the parser it works on, so it is destroyed first.
    TParserThread t(*p);
    t.Start();
    // Two chunks per frame make 600, below the input queue's capacity of 1024, and 300 frames fit
    // into the ring of 512. Nothing is lost even if the thread starts late.
    for (int i = 0; i < 300; ++i) {
        const std::string s = std::to_string(i) + "," + std::to_string(-i) + "\r\n";
        // Split every frame so an out-of-order chunk would garble it.
        p->Feed(s.data(), 2);
        p->Feed(s.data() + 2, static_cast<int32_t>(s.size() - 2));
    }
    // Waits for the sum of both counters, so garbled frames end the wait and show up in the checks
    // below instead of as a timeout.
    ASSERT_TRUE(WaitUntil([&] { return p->ValidFrames() + p->InvalidFrames() >= 300; }));
    const Frames frames = PopAll(*p);
    ASSERT_EQ(frames.size(), 300u);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(frames[i], (std::vector<double>{double(i), double(-i)}));
    EXPECT_EQ(p->InvalidFrames(), 0);
}

TEST(ParserThread, EndsWhenInputQueueIsShutDownAndOnTerminate) {
    auto p = NewParser();
    {
        // The inner scope destroys the first thread before the second one starts on the same
        // parser.
        TParserThread t(*p);
        t.Start();
        // Without this wait the check for !Running() could succeed before the thread had begun.
        ASSERT_TRUE(WaitUntil([&] { return t.Running(); }));
        p->InputQueue().Shutdown();
        EXPECT_TRUE(WaitUntil([&] { return !t.Running(); }, std::chrono::seconds(2)));
        t.WaitFor();
    }
    p->InputQueue().Clear();
    TParserThread t2(*p);
    t2.Start();
    // Called straight after Start, with no wait for Running, so WaitFor must also return when the
    // request comes very early.
    t2.Terminate();
    t2.WaitFor();
    EXPECT_FALSE(t2.Running());
}

// An import while the thread runs: the window feeds blocks and processes them
// itself, the thread takes some of the same chunks. Frames cut across blocks
// only come out whole if every chunk is processed once and in order.
TEST(ParserThread, WindowImportWhileThreadRunsKeepsOrder) {
    auto p = NewParser();
    TParserThread t(*p);
    t.Start();
    std::string stream;
    for (int i = 0; i < 400; ++i)
        stream += std::to_string(i) + ";" + std::to_string(i * 3) + "\r\n";
    stream += "7;7"; // no end marker: FlushPending counts it
    // The new separator is set before the first block is queued, so no block is split by the
    // default comma. ClearAll and ResetCounters then start the import from empty queues and zero
    // counters.
    p->SetConfig(MakeConfig("", "\r\n", ";"));
    p->ClearAll();
    p->ResetCounters();
    // Blocks of 13 bytes do not line up with the frames, so many frames are cut, some inside a
    // number or between CR and LF. The last block is simply shorter, since substr stops at the
    // end.
    for (size_t at = 0; at < stream.size(); at += 13) {
        const std::string block = stream.substr(at, 13);
        p->Feed(block.data(), static_cast<int32_t>(block.size()));
        p->ProcessPending();
    }
    // The tail is counted correctly only if each block has been parsed by now, including those the
    // thread took. The checks below do not wait, so they depend on that too.
    p->FlushPending();
    EXPECT_EQ(p->ValidFrames(), 400);
    EXPECT_EQ(p->InvalidFrames(), 1);
    const Frames frames = PopAll(*p);
    ASSERT_EQ(frames.size(), 400u);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(frames[i], (std::vector<double>{double(i), double(i * 3)}));
}

// Counter and config changes from the window while the thread parses a
// stream: nothing may be half-processed (frames stay whole and in order).
TEST(ParserThread, WindowCallsDuringLiveParsingLeaveFramesWhole) {
    auto p = NewParser();
    TParserThread t(*p);
    t.Start();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        int i = 0;
        while (!stop.load()) {
            const std::string s = std::to_string(i) + "," + std::to_string(i + 1) + "\r\n";
            // The number advances only when the queue took the chunk; after a refusal the same
            // frame is tried again, so no number is skipped on the way in.
            if (p->InputQueue().Push(s.data(), static_cast<int32_t>(s.size()), 0) == qrOk)
                ++i;
            else
                std::this_thread::yield();
        }
    });
    TParsedFrame f;
    int64_t seen = 0;
    // At least 200 rounds, and on until frames were seen (a slow scheduler may
    // not run the producer at once), with a generous bound.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 200 || (seen == 0 && std::chrono::steady_clock::now() < giveUp);
         ++round) {
        if (round % 50 == 0)
            p->ResetCounters(); // discards a partial frame: at most one invalid after it
        // Sets the same default rules each time, so frames keep their meaning while the call
        // itself competes with the parsing thread.
        p->SetConfig(TProtocolConfig());
        p->FlushPending();
        while (p->FrameQueue().Pop(f)) {
            ASSERT_EQ(f.Values.size(), 2u);
            // Compares values within one frame, not between neighbours, because the ring may drop
            // old frames when this loop falls behind. Bytes mixed from two frames would break the
            // difference of 1.
            ASSERT_EQ(f.Values[1], f.Values[0] + 1);
            ++seen;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The producer uses stop and the parser by reference, so it has to be joined before either
    // goes out of scope.
    stop = true;
    producer.join();
    // Without this check the test could pass without having compared a single frame.
    EXPECT_GT(seen, 0);
    // Every chunk is one whole frame, so a flush can only find pending bytes
    // if it ran in the middle of a chunk.
    EXPECT_EQ(p->InvalidFrames(), 0);
}
