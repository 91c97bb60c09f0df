#include "uToolkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Builds the expected text independently of the code under test: U+4E2D takes the three-byte
// branch and gives E4 B8 AD. Surrogates are not rejected here, so a caller that loops over code
// points has to skip them.
std::string Utf8(char32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

std::string Str(const TBytes &b) { return std::string(b.begin(), b.end()); }

std::string Decode(const TBytes &b, const std::string &enc)
{
    return TToolkit::BytesToString(b.data(), static_cast<int32_t>(b.size()), enc);
}

} // namespace

TEST(ToolkitHex, HexToBytesTable)
{
    struct Case { const char *text; TBytes expected; };
    // Characters that are not hex digits are dropped first, and the remaining digits are then
    // paired from the right, with a zero in front of an odd count. So "1 2 3" becomes 123 and
    // gives 01 23, not three bytes. The x of a 0x prefix is dropped but its 0 stays a digit: "0x01
    // 0x02" leaves 001002, which gives 00 10 02.
    const Case cases[] = {
        {"01 03 00 00", {0x01, 0x03, 0x00, 0x00}},
        {"ABC", {0x0A, 0xBC}},
        {"G1", {0x01}},
        {"xyz ghij!", {}},
        {"", {}},
        {"0x12", {0x00, 0x12}},
        {"0x01 0x02", {0x00, 0x10, 0x02}},
        {"12,34;56", {0x12, 0x34, 0x56}},
        {"12\r\n34", {0x12, 0x34}},
        {"aBcDeF", {0xAB, 0xCD, 0xEF}},
        {"f", {0x0F}},
        {"\xE4\xB8\xAD" "7f", {0x7F}}, // bytes of a non-ASCII character are skipped
        {"1 2 3", {0x01, 0x23}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TToolkit::HexToBytes(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ToolkitHex, BytesToHexTable)
{
    struct Case { TBytes bytes; const char *expected; };
    const Case cases[] = {
        {{}, ""},
        {{0x00, 0xFF, 0x0A}, "00 FF 0A"},
        {{0x5C}, "5C"},
        {{0xAB, 0xCD}, "AB CD"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TToolkit::BytesToHex(c.bytes), c.expected);
    // n bytes give 3n-1 characters, however long, and round-trip
    TBytes all(100000);
    // The factor 131 is odd, so any 256 consecutive indexes run through all byte values.
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::string hex = TToolkit::BytesToHex(all);
    // Separators stand between bytes and not after the last one: 100000 bytes give 299999
    // characters.
    EXPECT_EQ(hex.size(), 3 * all.size() - 1);
    EXPECT_EQ(hex.find('\n'), std::string::npos);
    EXPECT_EQ(TToolkit::HexToBytes(hex), all);
}

TEST(ToolkitCrc, ModbusVectors)
{
    struct Case { std::string data; uint16_t crc; };
    // Frames with zero bytes need the explicit length, since a plain literal would end at the
    // first zero. Empty input returns the start value 0xFFFF.
    const Case cases[] = {
        {"", 0xFFFF},
        {"123456789", 0x4B37},
        {std::string("\x01\x03\x00\x00\x00\x01", 6), 0x0A84},
        {std::string("\x01\x06\x00\x01\x00\x03", 6), 0x0B98},
        {std::string("\x11\x03\x00\x6B\x00\x03", 6), 0x8776},
    };
    for (const Case &c : cases) {
        const TBytes b(c.data.begin(), c.data.end());
        EXPECT_EQ(TToolkit::ModbusCRC16(b), c.crc) << TToolkit::BytesToHex(b);
    }
    // a frame followed by its CRC, low byte first, checks to zero
    TBytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    const uint16_t crc = TToolkit::ModbusCRC16(frame);
    // The CRC here is 0x0A84, so the frame ends in 84 0A. Appending the high byte first would not
    // bring the final check to zero.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    EXPECT_EQ(TToolkit::BytesToHex(frame), "01 03 00 00 00 01 84 0A");
    EXPECT_EQ(TToolkit::ModbusCRC16(frame), 0);
}

TEST(ToolkitText, AsciiDecoding)
{
    EXPECT_EQ(Decode({0x41, 0x00, 0x7F, 0x80, 0x0D}, "ASCII"), std::string("A...\r"));
    // every byte value: exactly one character per byte
    TBytes all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    const std::string s = Decode(all, "ASCII");
    ASSERT_EQ(s.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        const bool keep = i == 9 || i == 10 || i == 13 || (i >= 0x20 && i < 0x7F);
        EXPECT_EQ(static_cast<uint8_t>(s[static_cast<size_t>(i)]), keep ? i : '.') << i;
    }
}

TEST(ToolkitText, EncodingNamesAreExactAndOtherNamesMeanUtf8)
{
    const TBytes b = {0xD6, 0xD0, 0x80, 0x00};
    EXPECT_EQ(Decode(b, "ASCII"), std::string("....", 4));
    EXPECT_EQ(Decode(b, "GBK"), Utf8(0x4E2D) + Utf8(0x20AC) + std::string(1, '\0')); // 80 alone is the euro sign
    // Names are case-sensitive: "gbk" does not select GBK but falls through to the UTF-8 path,
    // which hands these bytes back although they are not valid UTF-8.
    for (const char *name : {"UTF-8", "ascii", "gbk", "", "Latin-1"})
        EXPECT_EQ(Decode(b, name), Str(b)) << name; // taken unchanged, without validation
    EXPECT_EQ(TToolkit::StringToBytes("\xC3\xA9", "gbk"), (TBytes{0xC3, 0xA9}));
}

TEST(ToolkitText, CountAndNullData)
{
    const TBytes b = {0x41, 0x42};
    for (const char *enc : {"ASCII", "GBK", "UTF-8"}) {
        EXPECT_EQ(TToolkit::BytesToString(b.data(), 0, enc), "");
        // A negative count is treated like zero and gives an empty string.
        EXPECT_EQ(TToolkit::BytesToString(b.data(), -3, enc), "");
        EXPECT_EQ(TToolkit::BytesToString(b.data(), 1, enc), "A");
        EXPECT_TRUE(TToolkit::StringToBytes("", enc).empty());
    }
}

TEST(ToolkitText, StringToBytesTable)
{
    struct Case { std::string text; const char *enc; TBytes expected; };
    // ASCII replaces per UTF-8 byte, so é gives two question marks. GBK replaces per character, so
    // a four-byte emoji gives one, while a broken byte counts by itself: FF and the cut-off C3
    // give one each and the y after them is kept. U+E000 and U+E765, the ends of the user-defined
    // range, map to AA A1 and A7 A0.
    const Case cases[] = {
        {"\xC3\xA9" "1", "ASCII", {0x3F, 0x3F, 0x31}},
        {"\xE4\xB8\xAD", "ASCII", {0x3F, 0x3F, 0x3F}},
        {"AT\r\n", "ASCII", {'A', 'T', '\r', '\n'}},
        {"\xE4\xB8\xAD\xE6\x96\x87", "GBK", {0xD6, 0xD0, 0xCE, 0xC4}}, // 中文
        {"a\xEA\xB0\x80" "b", "GBK", {'a', '?', 'b'}},                // Hangul: not in the code page
        {"\xF0\x9F\x98\x80", "GBK", {'?'}},                           // outside the basic plane
        {"x\xFF\xC3y", "GBK", {'x', '?', '?', 'y'}},                  // broken UTF-8 bytes
        {"\xEE\x80\x80\xEE\x9D\xA5", "GBK", {0xAA, 0xA1, 0xA7, 0xA0}}, // user-defined areas
        {"\xE4\xB8\xAD", "UTF-8", {0xE4, 0xB8, 0xAD}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TToolkit::StringToBytes(c.text, c.enc), c.expected) << c.enc << " " << TToolkit::BytesToHex(TBytes(c.text.begin(), c.text.end()));
}

struct TGbkCase {
    const char *name;
    TBytes bytes;
    std::string expected;
};

// GoogleTest finds this overload when it prints a parameter, so a failure shows the case name
// instead of a dump of the struct.
void PrintTo(const TGbkCase &c, std::ostream *os) { *os << c.name; }

class GbkDecoding : public ::testing::TestWithParam<TGbkCase> {};

TEST_P(GbkDecoding, UnitRules)
{
    const TGbkCase &c = GetParam();
    EXPECT_EQ(Decode(c.bytes, "GBK"), c.expected) << TToolkit::BytesToHex(c.bytes);
}

// A lead byte without a valid trail vanishes and the next byte is read afresh: 81 0D 0A keeps both
// line-end bytes. A valid trail is consumed even when the pair has no character, so A2 E3 41 gives
// just "A". In D6 FF D0 the first lead is dropped, FF gives nothing and the last lead has no
// trail, hence the empty result. For A1 80, trails 40 to 7E fill 63 places and 7F is skipped,
// which puts 80 at offset 0x3F.
const TGbkCase kGbkCases[] = {
    {"TwoByteCharacter", {0xD6, 0xD0}, Utf8(0x4E2D)},                 // 中
    {"LoneLeadAtTheEnd", {0xD6}, ""},
    {"AsciiThenLoneLead", {0x41, 0xD6}, "A"},
    {"CharacterThenLoneLead", {0xD6, 0xD0, 0xD6}, Utf8(0x4E2D)},
    {"LeadBeforeCrLfKeepsBoth", {0x81, 0x0D, 0x0A}, "\r\n"},
    {"FFIsNothingAndDoesNotEatA", {0xFF, 0x41, 0x42}, "AB"},
    {"FFAlone", {0xFF}, ""},
    {"EuroByteAlone", {0x80}, Utf8(0x20AC)},
    {"EuroByteBeforeAscii", {0x80, 0x41, 0x42}, Utf8(0x20AC) + "AB"},
    {"LeadBeforeDelReadsDel", {0x81, 0x7F, 0x43}, "\x7F" "C"},
    {"LeadBeforeFFThenLead", {0xD6, 0xFF, 0xD0}, ""},
    {"LeadBeforeNul", {0xB0, 0x00, 0x31}, std::string("\0" "1", 2)},
    {"LeadTakesLeadAsTrail", {0x81, 0x81, 0x40}, Utf8(0x4E96) + "@"},
    {"TrailBelow80", {0x81, 0x40}, Utf8(0x4E02)},
    {"UnmappedUnitEatsBoth", {0xA2, 0xE3, 0x41}, "A"},
    {"UnmappedUnitBeforeLead", {0xA2, 0xAB, 0xD6, 0xD0}, Utf8(0x4E2D)},
    {"IdeographicSpace", {0xA1, 0xA1}, Utf8(0x3000)},
    {"UserDefinedAAA1", {0xAA, 0xA1}, Utf8(0xE000)},                  // user-defined areas map to private use
    {"UserDefinedAFFE", {0xAF, 0xFE}, Utf8(0xE233)},
    {"UserDefinedF8A1", {0xF8, 0xA1}, Utf8(0xE234)},
    {"UserDefinedFEFE", {0xFE, 0xFE}, Utf8(0xE4C5)},
    {"UserDefinedA140", {0xA1, 0x40}, Utf8(0xE4C6)},
    {"UserDefinedA180", {0xA1, 0x80}, Utf8(0xE4C6 + 0x3F)},
    {"UserDefinedA7A0", {0xA7, 0xA0}, Utf8(0xE765)},
    {"ControlBytes", {0x0D, 0x0A, 0x00}, std::string("\r\n\0", 3)},
};

INSTANTIATE_TEST_SUITE_P(Cases, GbkDecoding, ::testing::ValuesIn(kGbkCases),
                         [](const ::testing::TestParamInfo<TGbkCase> &i) { return std::string(i.param.name); });

// Receiving in chunks: each chunk decodes what GbkCompleteLength allows and
// keeps the rest for the next one, as the receive view does.
std::string DecodeInChunks(const TBytes &all, const std::vector<size_t> &cuts)
{
    std::string text;
    TBytes pending;
    size_t from = 0;
    // Decodes the input up to position to, with the byte held back last time in front. The cuts
    // must be in ascending order, because from moves along with them. A repeated cut, or one at 0,
    // feeds an empty piece.
    auto feed = [&](size_t to) {
        TBytes joined = pending;
        joined.insert(joined.end(), all.begin() + static_cast<std::ptrdiff_t>(from),
                      all.begin() + static_cast<std::ptrdiff_t>(to));
        const int32_t k = TToolkit::GbkCompleteLength(joined.data(), static_cast<int32_t>(joined.size()));
        // At most one byte may be held back, since a GBK unit has no more than two. Holding back
        // more would delay text that is already complete.
        EXPECT_GE(k, static_cast<int32_t>(joined.size()) - 1);
        text += TToolkit::BytesToString(joined.data(), k, "GBK");
        pending.assign(joined.begin() + k, joined.end());
        from = to;
    };
    for (size_t cut : cuts)
        feed(cut);
    // A lead byte still pending after this last piece is dropped. That matches the whole decode,
    // where a lone lead at the end gives nothing.
    feed(all.size());
    return text;
}

TEST(ToolkitText, GbkHoldBackAgreesWithTheDecoderAtEverySplit)
{
    // ASCII runs longer than a word, characters, stray bytes of every kind,
    // an unmapped unit, a user-defined unit and a lead byte before a line end.
    TBytes mixed = {'A', 'T', '+', 'V', 'A', 'L', '=', '1', '2', '.', '5', 0xD6, 0xD0, 0xCE, 0xC4, 0x80,
                    0xFF, 0x41, 0x81, 0x0D, 0x0A, 0xA2, 0xE3, 0x42, 0xAA, 0xA1, 0x81, 0x7F, 0x81, 0x81,
                    0x40, 0xD6, 0xFF, 0xD0, 0xB0, 0xA1, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                    0x38, 0xD6};
    const std::string whole = Decode(mixed, "GBK");
    // Two empty results would compare equal at each split and prove nothing.
    ASSERT_FALSE(whole.empty());
    for (size_t k = 0; k <= mixed.size(); ++k)
        EXPECT_EQ(DecodeInChunks(mixed, {k}), whole) << "cut at " << k;
    // Starting j at k includes an empty middle piece. The 46 bytes give 1128 pairs of cuts, and
    // ASSERT stops at the first mismatch instead of printing hundreds.
    for (size_t k = 0; k <= mixed.size(); ++k)
        for (size_t j = k; j <= mixed.size(); ++j)
            ASSERT_EQ(DecodeInChunks(mixed, {k, j}), whole) << "cuts at " << k << " and " << j;
    // With one byte per piece, a lead byte has to wait for its trail across a call, and a stray
    // byte must not stall the ones behind it.
    std::vector<size_t> everyByte;
    for (size_t k = 1; k < mixed.size(); ++k)
        everyByte.push_back(k);
    EXPECT_EQ(DecodeInChunks(mixed, everyByte), whole);
}

TEST(ToolkitText, GbkHoldBackAgreesOnEveryBytePair)
{
    // Every pair of byte values, after nothing or after a lead byte that
    // shifts the units by one, followed by a character; cut everywhere.
    int failures = 0;
    for (int prefix = 0; prefix < 2; ++prefix)
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                const uint8_t bytes[] = {0xD6, static_cast<uint8_t>(a), static_cast<uint8_t>(b), 0xD6, 0xD0, 'z'};
                // Without the prefix the slice starts at a. With it, D6 may take a as its trail,
                // and b then begins a unit: for a = D0, b is read next to the closing D6 instead
                // of after a.
                const TBytes s(bytes + (prefix ? 0 : 1), bytes + sizeof bytes);
                const std::string whole = Decode(s, "GBK");
                for (size_t k = 0; k <= s.size(); ++k)
                    if (DecodeInChunks(s, {k}) != whole && ++failures <= 10)
                        ADD_FAILURE() << TToolkit::BytesToHex(s) << " cut at " << k;
            }
    EXPECT_EQ(failures, 0);
}

TEST(ToolkitText, GbkEncodeThenDecodeGivesEveryProducibleCharacterBack)
{
    int produced = 0, failures = 0;
    for (char32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const std::string s = Utf8(cp);
        const TBytes b = TToolkit::StringToBytes(s, "GBK");
        // A lone question mark means that the code page lacks the character. It cannot be a real
        // one, as the loop starts at 0x80, above '?'.
        if (b == TBytes{'?'})
            continue;
        ++produced;
        if (Decode(b, "GBK") != s && ++failures <= 10)
            ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << " -> " << TToolkit::BytesToHex(b);
    }
    EXPECT_EQ(failures, 0);
    // Guards the loop itself: if the encoder answered '?' to everything, there would be no
    // failures to count.
    EXPECT_GT(produced, 21000); // the code page's characters, not a handful
    EXPECT_EQ(TToolkit::StringToBytes(Utf8(0x20AC), "GBK"), TBytes{0x80});
    // A whole text with ASCII, characters and ones the code page lacks.
    const std::string text = "T=" + Utf8(0x4E2D) + Utf8(0x20AC) + Utf8(0xE000) + "\r\n";
    EXPECT_EQ(Decode(TToolkit::StringToBytes(text, "GBK"), "GBK"), text);
}

TEST(ToolkitText, Utf8RoundTripIsByteExact)
{
    // The last text is not valid UTF-8 and holds a zero byte, so it needs its explicit length. It
    // must still come back unchanged.
    const std::string texts[] = {"hello", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", std::string("\xFF\xFE\0\xC3", 4)};
    for (const std::string &t : texts) {
        const TBytes b = TToolkit::StringToBytes(t, "UTF-8");
        EXPECT_EQ(Decode(b, "UTF-8"), t);
    }
}

TEST(ToolkitText, UserDefinedAreasRoundTrip)
{
    int units = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead)
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            // Trails A1 to FE are 94 values, and 40 to A0 without 7F are 96. The areas therefore
            // hold 6 * 94 + 7 * 94 + 7 * 96 = 1894 units, which equals 0xE765 - 0xE000 + 1.
            const bool uda = (lead >= 0xAA && lead <= 0xAF && trail >= 0xA1) ||
                             (lead >= 0xF8 && trail >= 0xA1) ||
                             (lead >= 0xA1 && lead <= 0xA7 && trail <= 0xA0 && trail != 0x7F);
            if (!uda)
                continue;
            ++units;
            const TBytes b = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
            const std::string s = Decode(b, "GBK");
            // A private-use character in this range takes three UTF-8 bytes, so a unit that
            // decoded to nothing stops the test here.
            ASSERT_EQ(s.size(), 3u) << TToolkit::BytesToHex(b);
            EXPECT_EQ(TToolkit::StringToBytes(s, "GBK"), b) << TToolkit::BytesToHex(b);
        }
    EXPECT_EQ(units, 0xE765 - 0xE000 + 1); // the areas fill U+E000-U+E765 exactly
}

// Compares every two-byte unit outside the user-defined areas with the
// reference written by tests/data/services/gen_cp936.py from Python's codec.
TEST(ToolkitText, GbkMatchesReferenceCodePage)
{
    std::ifstream in(std::string(TARVI_TEST_DATA) + "/services/cp936_reference.txt");
    ASSERT_TRUE(in) << "missing cp936_reference.txt";
    // Keyed by unit, for characters that encode to other bytes than the unit they were decoded
    // from.
    std::map<int, TBytes> encodeExceptions;
    std::vector<std::pair<int, long>> units; // (lead<<8|trail, code point or -1)
    std::string line;
    int leads = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        // An exception line holds E, the unit in hex and the bytes that its character must encode
        // to.
        if (line.rfind("E ", 0) == 0) {
            std::string tag, unit, bytes;
            ls >> tag >> unit >> bytes;
            encodeExceptions[std::stoi(unit, nullptr, 16)] = TToolkit::HexToBytes(bytes);
            continue;
        }
        std::string head;
        ls >> head;
        const int lead = std::stoi(head.substr(0, 2), nullptr, 16);
        ++leads;
        // The other lines start with a lead byte in hex, followed by tokens that cover its trails
        // in order from 0x40.
        int trail = 0x40;
        std::string tok;
        while (ls >> tok) {
            // "-n" records n trails without a character. "un" moves past n trails and records
            // none, which leaves the user-defined areas out of the comparison.
            if (tok[0] == '-' || tok[0] == 'u') {
                const int n = std::stoi(tok.substr(1));
                if (tok[0] == '-')
                    for (int k = 0; k < n; ++k)
                        units.emplace_back((lead << 8) | (trail + k), -1);
                trail += n;
            } else {
                const size_t plus = tok.find('+');
                const long cp = std::stol(tok.substr(0, plus), nullptr, 16);
                // The number after the plus counts the further consecutive code points. At trail
                // 40, a token 4E02+2 would give three units: 40 to 4E02, 41 to 4E03 and 42 to
                // 4E04.
                const int n = plus == std::string::npos ? 1 : std::stoi(tok.substr(plus + 1)) + 1;
                for (int k = 0; k < n; ++k)
                    units.emplace_back((lead << 8) | (trail + k), cp + k);
                trail += n;
            }
        }
        // The tokens must cover trails 40 to FE exactly; a miscounted run would shift each later
        // unit of the line onto the wrong character.
        ASSERT_EQ(trail, 0xFF) << "line for lead " << head;
    }
    ASSERT_EQ(leads, 0xFE - 0x81 + 1);
    ASSERT_GT(units.size(), 20000u);

    int decodeMismatches = 0, encodeMismatches = 0;
    for (const auto &[unit, cp] : units) {
        const TBytes b = {static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit & 0xFF)};
        // A trail of 0x7F is none: the lead gives nothing and DEL stands for itself.
        const std::string expected = (unit & 0xFF) == 0x7F ? std::string("\x7F")
                                     : cp < 0              ? std::string()
                                                           : Utf8(static_cast<char32_t>(cp));
        const std::string got = Decode(b, "GBK");
        if (got != expected && ++decodeMismatches <= 10)
            ADD_FAILURE() << "decode " << TToolkit::BytesToHex(b) << " gave UTF-8 " << TToolkit::BytesToHex(TBytes(got.begin(), got.end()));
        // Without a character there is nothing to encode back.
        if (cp < 0)
            continue;
        const auto ex = encodeExceptions.find(unit);
        const TBytes want = ex == encodeExceptions.end() ? b : ex->second;
        const TBytes enc = TToolkit::StringToBytes(expected, "GBK");
        if (enc != want && ++encodeMismatches <= 10)
            ADD_FAILURE() << "encode U+" << std::hex << cp << " gave " << TToolkit::BytesToHex(enc) << ", want " << TToolkit::BytesToHex(want);
    }
    EXPECT_EQ(decodeMismatches, 0);
    EXPECT_EQ(encodeMismatches, 0);
}

// The first character an encoding cannot represent: what the send path names
// instead of sending question marks.
TEST(ToolkitText, FirstUnencodableNamesTheFirstCharacterStringToBytesWouldReplace)
{
    struct TCase {
        const char *enc;
        std::string text;
        std::string expected;
    };
    // The whole character is returned, so é comes back as two bytes, and it hides the 中 behind it
    // because the first one wins. A broken byte is named by itself. The text is UTF-8 even for
    // GBK, so a stray 80 is a broken byte here and not the euro sign.
    const TCase cases[] = {
        {"ASCII", "plain text\r\n", ""},
        {"ASCII", "caf\xC3\xA9 \xE4\xB8\xAD", "\xC3\xA9"},
        {"ASCII", "a\xFF", "\xFF"},
        {"GBK", "\xE4\xB8\xAD\xE6\x96\x87 ok", ""},
        {"GBK", "\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"GBK", "x\x80y", "\x80"},
        {"UTF-8", "\xF0\x9F\x98\x80", ""},
        {"ASCII", "", ""},
    };
    for (const TCase &c : cases) {
        EXPECT_EQ(TToolkit::FirstUnencodable(c.text, c.enc), c.expected) << c.enc << " " << c.text;
        // Exactly when a character is named does the conversion lose it.
        if (c.expected.empty() && std::string(c.enc) != "UTF-8") {
            // Equal counts mean that the conversion added no question mark of its own, while ones
            // already in the text are allowed.
            const TBytes b = TToolkit::StringToBytes(c.text, c.enc);
            EXPECT_EQ(std::count(b.begin(), b.end(), '?'), std::count(c.text.begin(), c.text.end(), '?')) << c.text;
        }
    }
}
