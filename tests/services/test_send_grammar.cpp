// Hexadecimal send text and the interval boxes: what reaches the line, and
// which token the user is told about when it does not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uSendGrammar.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the table: for an accepted text Expected is compared and BadToken is ignored, for a
// rejected one the other way round.
struct THexCase {
    const char *Name;
    std::string Text;
    bool Ok;
    Bytes Expected;       // when Ok
    std::string BadToken; // when not Ok
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const THexCase &c, std::ostream *os)
{
    *os << c.Name;
}

class HexTextTest : public ::testing::TestWithParam<THexCase> {};

// The parser reports through three channels, the result, the bytes and the token, and all of them
// are checked for each row, since a caller may look at any one.
TEST_P(HexTextTest, ParsesOrNamesTheToken)
{
    const THexCase &c = GetParam();
    // Both outputs start with rubbish, so a parser that appends to them, or returns without
    // clearing them, fails here.
    Bytes out{0xEE}; // stale content must not survive
    std::string bad = "stale";
    const bool ok = TSendGrammar::ParseHexText(c.Text, out, bad);
    // A wrong result ends the test here, because the branch below is picked by the expected result
    // and would only add misleading failures.
    ASSERT_EQ(ok, c.Ok) << c.Text;
    if (c.Ok) {
        EXPECT_EQ(out, c.Expected);
        EXPECT_TRUE(bad.empty());
    } else {
        EXPECT_EQ(bad, c.BadToken);
        EXPECT_TRUE(out.empty()) << "a rejected text must produce no byte at all";
    }
}

// Adjacent literals such as "\x01" "03" are split on purpose: a hex escape takes in all the hex
// digits after it, so joined they would be read as one escape. The rows also pin how runs of
// digits are read: 0102AABB has an even length and gives four bytes, 01020 is odd and is refused,
// yet 00FF is one byte FF because leading zeros only pad a value that fits. A quoted token is
// reported without its quotes and with its comma turned into a blank.
const THexCase kHexCases[] = {
    {"CommasBlanksLineBreak", "01 02,03\r\n04", true, {0x01, 0x02, 0x03, 0x04}, ""},
    {"TabsAndControlSeparate", "01\t02\x01" "03\x1f" "04", true, {1, 2, 3, 4}, ""},
    {"CPrefixAccepted", "0x01 0X1f", true, {0x01, 0x1F}, ""},
    {"PrefixAloneRejected", "01 0x", false, {}, "0x"},
    {"PrefixWithBadDigitNamedWhole", "0x1G", false, {}, "0x1G"},
    {"PrefixedCompactRun", "0x0102", true, {0x01, 0x02}, ""},
    {"PascalPrefixRejected", "$1F", false, {}, "$1F"},
    {"ThreeDigitsTooBig", "1FF", false, {}, "1FF"},
    {"CompactEvenRunIsBytePairs", "0102AABB 0c", true, {0x01, 0x02, 0xAA, 0xBB, 0x0C}, ""},
    {"CompactOddRunRejected", "01020", false, {}, "01020"},
    {"CompactRunWithBadDigitRejected", "0102AG", false, {}, "0102AG"},
    {"LeadingZerosAllowed", "00FF", true, {0xFF}, ""},
    {"ManyLeadingZeros", "0000000000000001", true, {0x01}, ""},
    {"HugeTokenRejectedNotWrapped", "100000000000000000000", false, {}, "100000000000000000000"},
    {"SingleDigit", "a", true, {0x0A}, ""},
    {"LowerAndUpperCase", "ab Cd eF", true, {0xAB, 0xCD, 0xEF}, ""},
    {"BadTokenInMiddleStopsAll", "01 0G 02", false, {}, "0G"},
    {"FirstBadTokenNamed", "zz 01 yy", false, {}, "zz"},
    {"SignRejected", "-1", false, {}, "-1"},
    {"NonAsciiNamedAsTyped", "01 中", false, {}, "中"},
    {"QuotedTokenThenPlain", "\"0A\" 0B", true, {0x0A, 0x0B}, ""},
    {"QuotedTokenDirectlyFollowed", "\"0A\"0B", true, {0x0A, 0x0B}, ""},
    {"QuotedTokenTrimmed", "\" 0A \"", true, {0x0A}, ""},
    {"TwoBytesInOneQuotePairRejected", "\"0A 0B\"", false, {}, "0A 0B"},
    {"CommaInsideQuotesIsBlank", "\"0A,0B\"", false, {}, "0A 0B"},
    {"DoubledQuoteIsAQuote", "\"0\"\"A\"", false, {}, "0\"A"},
    {"EmptyQuotesSkipped", "01 \"\" 02", true, {0x01, 0x02}, ""},
    {"UnterminatedQuoteRunsToEnd", "01 \"02 03", false, {}, "02 03"},
    {"QuoteInsidePlainTokenIsPartOfIt", "0\"A", false, {}, "0\"A"},
    {"OnlyBlanksAndCommas", " , ,,  \t,", true, {}, ""},
    {"Empty", "", true, {}, ""},
};

// The row's Name becomes part of the test name, so it must be unique in the table and hold only
// ASCII letters and digits, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Grammar, HexTextTest, ::testing::ValuesIn(kHexCases),
                         [](const ::testing::TestParamInfo<THexCase> &i) { return std::string(i.param.Name); });

// This is a plain test outside the Grammar instantiation, so a filter on Grammar/HexTextTest does
// not run it.
TEST(HexTextTest, EveryByteValueRoundTrips)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int v = 0; v < 256; ++v) {
        // The high four bits pick the first digit and the low four the second: 171 gives
        // digits[10] and digits[11], which is AB.
        text += digits[v >> 4];
        text += digits[v & 15];
        // Commas and blanks are mixed, so both separators are met throughout the range; the text
        // also ends with a separator, which must not add a byte.
        text += v % 3 == 0 ? "," : " ";
    }
    Bytes out;
    std::string bad;
    ASSERT_TRUE(TSendGrammar::ParseHexText(text, out, bad));
    ASSERT_EQ(out.size(), 256u);
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(out[v], v);
}

// ShowOne is the value expected in the flag that AutoSendInterval hands back beside the interval.
struct TAutoIntervalCase {
    const char *Text;
    int32_t Expected;
    bool ShowOne;
};

void PrintTo(const TAutoIntervalCase &c, std::ostream *os)
{
    *os << '"' << c.Text << '"';
}

class AutoSendIntervalTest : public ::testing::TestWithParam<TAutoIntervalCase> {};

TEST_P(AutoSendIntervalTest, ReadsTheBox)
{
    const auto &c = GetParam();
    // The flag starts as the opposite of what is expected, so a call that leaves it unwritten
    // fails the second check.
    bool showOne = !c.ShowOne;
    EXPECT_EQ(TSendGrammar::AutoSendInterval(c.Text, showOne), c.Expected) << '"' << c.Text << '"';
    EXPECT_EQ(showOne, c.ShowOne) << '"' << c.Text << '"';
}

// Two fallbacks are kept apart. A number below 1 becomes 1 and raises the flag; text that is no
// 32-bit number becomes 1000 and leaves the flag down. So -2147483648, which still fits, gives 1,
// while 2147483648 is one too large and gives 1000. Leading blanks and a plus sign are accepted,
// but a trailing blank, as in "500 ", makes the text no number.
INSTANTIATE_TEST_SUITE_P(Interval, AutoSendIntervalTest,
                         ::testing::Values(TAutoIntervalCase{"250", 250, false},
                                           TAutoIntervalCase{"  \t250", 250, false},
                                           TAutoIntervalCase{"+7", 7, false},
                                           TAutoIntervalCase{"0", 1, true},
                                           TAutoIntervalCase{"-5", 1, true},
                                           TAutoIntervalCase{"abc", 1000, false},
                                           TAutoIntervalCase{"500 ", 1000, false},
                                           TAutoIntervalCase{"", 1000, false},
                                           TAutoIntervalCase{"12a", 1000, false},
                                           TAutoIntervalCase{"2147483647", 2147483647, false},
                                           TAutoIntervalCase{"2147483648", 1000, false},
                                           TAutoIntervalCase{"-2147483648", 1, true},
                                           TAutoIntervalCase{"99999999999999999999", 1000, false}));

struct TBatchIntervalCase {
    const char *Text;
    int32_t Expected;
};

void PrintTo(const TBatchIntervalCase &c, std::ostream *os)
{
    *os << '"' << c.Text << '"';
}

// Only the interval is checked here, as BatchInterval has no flag to report a raised value.
class BatchIntervalTest : public ::testing::TestWithParam<TBatchIntervalCase> {};

TEST_P(BatchIntervalTest, ReadsTheBox)
{
    EXPECT_EQ(TSendGrammar::BatchInterval(GetParam().Text), GetParam().Expected) << '"' << GetParam().Text << '"';
}

// The limits match the auto-send box, 1 for numbers below 1 and 1000 for anything unreadable, but
// blanks are treated differently: " 250 " with a blank behind it is still 250 here.
INSTANTIATE_TEST_SUITE_P(Interval, BatchIntervalTest,
                         ::testing::Values(TBatchIntervalCase{"0", 1}, TBatchIntervalCase{"-3", 1},
                                           TBatchIntervalCase{"", 1000}, TBatchIntervalCase{"   ", 1000},
                                           TBatchIntervalCase{" 250 ", 250}, TBatchIntervalCase{"x", 1000},
                                           TBatchIntervalCase{"2147483648", 1000},
                                           TBatchIntervalCase{"2147483647", 2147483647}));

} // namespace

// An empty result means that nothing is wrong. Semicolons, hyphens and colons separate here as
// well as blanks, commas and line breaks, so 00-00:0a is three tokens. The 0x prefix, which
// ParseHexText accepts, is refused: 0x1F comes back whole. In the last line the three bytes are
// one UTF-8 character, and they must come back together for the message to be readable.
TEST(CrcTextTest, FirstNonHexTokenAcceptsDigitsAndSeparatorsOnly)
{
    EXPECT_EQ(TSendGrammar::FirstNonHexToken("01 03,00;00-00:0a\r\n1"), "");
    EXPECT_EQ(TSendGrammar::FirstNonHexToken(""), "");
    EXPECT_EQ(TSendGrammar::FirstNonHexToken("hello"), "hello");
    EXPECT_EQ(TSendGrammar::FirstNonHexToken("01 AG,zz"), "AG");
    EXPECT_EQ(TSendGrammar::FirstNonHexToken("ff\t0x1F"), "0x1F");
    EXPECT_EQ(TSendGrammar::FirstNonHexToken("01 \xE4\xB8\xAD 02"), "\xE4\xB8\xAD");
}
