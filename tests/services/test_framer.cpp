#include "uFramer.h"
#include "uFrameRenderer.h"

#include "uI18nManager.h"
#include "uToolkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// One stored record: direction, steady stamp in microseconds, bytes.
struct Rec {
    TDataDirection Dir;
    uint64_t TickUs;
    std::string Bytes;
};

std::string Str(const TBytes &b) { return std::string(b.begin(), b.end()); }

// The process's time zone, for stamps that read the same everywhere.
void SetTz(const char *tz)
{
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
    tzset();
#endif
}

// The frames a framer makes of recs, completed by Flush at the end.
std::vector<TFrame> FrameAll(const TFramingRule &rule, const std::vector<Rec> &recs, double charUs = 0,
                             bool flush = true)
{
    TFramer framer(rule, charUs);
    std::vector<TFrame> out;
    for (size_t i = 0; i < recs.size(); ++i) {
        const Rec &r = recs[i];
        framer.Feed(r.Dir, r.TickUs, int64_t(1'700'000'000'000'000) + int64_t(r.TickUs),
                    reinterpret_cast<const uint8_t *>(r.Bytes.data()), r.Bytes.size(), out, int32_t(i));
    }
    if (flush)
        framer.Flush(out);
    return out;
}

std::vector<std::string> Bodies(const std::vector<TFrame> &frames)
{
    std::vector<std::string> v;
    for (const TFrame &f : frames)
        v.push_back(Str(f.Data));
    return v;
}

TFramingRule Rule(const std::string &text)
{
    TFramingRule r;
    std::string error;
    EXPECT_TRUE(TFramingRule::Parse(text, r, error)) << text << ": " << error;
    return r;
}

std::string WithCrc(const std::string &hex)
{
    TBytes b = TToolkit::HexToBytes(hex);
    const uint16_t crc = TToolkit::ModbusCRC16(b);
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
    return Str(b);
}

} // namespace

TEST(Framer, RulesCutTheStreamAsTheUserChose)
{
    const TDataDirection RX = ddRX, TX = ddTX;
    struct Case {
        const char *name;
        const char *rule;
        std::vector<Rec> recs;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"chunk: every read is a frame", "chunk", {{RX, 0, "ab"}, {RX, 10, "c\r\n"}, {RX, 20, "d"}},
         {"ab", "c\r\n", "d"}},
        {"lines split across reads are whole", "line", {{RX, 0, "tem"}, {RX, 10, "p=2"}, {RX, 20, "1\r\nhum=4"},
                                                       {RX, 30, "0\r\n"}},
         {"temp=21\r\n", "hum=40\r\n"}},
        {"CR LF split between reads is one line end", "line", {{RX, 0, "a\r"}, {RX, 10, "\nb\r\n"}},
         {"a\r\n", "b\r\n"}},
        {"a lone CR and a lone LF each end a line", "line:any", {{RX, 0, "a\rb\nc\r"}, {RX, 10, "d"}},
         {"a\r", "b\n", "c\r", "d"}},
        {"line:lf ignores CR", "line:lf", {{RX, 0, "a\rb\n"}, {RX, 5, "c\n"}}, {"a\rb\n", "c\n"}},
        {"line:cr ignores LF", "line:cr", {{RX, 0, "a\nb\r"}, {RX, 5, "c\r"}}, {"a\nb\r", "c\r"}},
        {"line:crlf needs both, across reads too", "line:crlf", {{RX, 0, "a\nb\r"}, {RX, 5, "\nc\rd\r\n"}},
         {"a\nb\r\n", "c\rd\r\n"}},
        {"the line left open at the end is flushed", "line", {{RX, 0, "a\r\nbc"}}, {"a\r\n", "bc"}},
        {"a change of direction ends a line", "line", {{RX, 0, "ab"}, {TX, 5, "cd\r\n"}, {RX, 9, "e\n"}},
         {"ab", "cd\r\n", "e\n"}},
        {"fixed length across reads", "fixed:4", {{RX, 0, "abc"}, {RX, 5, "defghi"}, {RX, 9, "jkl"}},
         {"abcd", "efgh", "ijkl"}},
        {"fixed length ends at a change of direction", "fixed:4", {{RX, 0, "abcdef"}, {TX, 5, "x"}},
         {"abcd", "ef", "x"}},
        {"delimiter across reads", "delim:7E7E", {{RX, 0, "ab~"}, {RX, 5, "~cd~x~"}, {RX, 9, "~"}},
         {"ab~~", "cd~x~~"}},
        {"one-byte delimiter", "delim:00", {{RX, 0, std::string("a\0b\0", 4)}, {RX, 5, "c"}},
         {std::string("a\0", 2), std::string("b\0", 2), "c"}},
        {"gaps between frames split, reads inside a frame join", "gap:5",
         {{RX, 0, "ab"}, {RX, 2000, "cd"}, {RX, 9000, "ef"}, {RX, 13000, "gh"}, {RX, 19000, "ij"}},
         {"abcd", "efgh", "ij"}},
        {"exactly the gap splits", "gap:5", {{RX, 0, "a"}, {RX, 5000, "b"}, {RX, 9999, "c"}}, {"a", "bc"}},
        {"a change of direction ends a burst", "gap:50", {{RX, 0, "ab"}, {TX, 1, "cd"}, {TX, 2, "e"}},
         {"ab", "cde"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.frames, Bodies(FrameAll(Rule(c.rule), c.recs))) << c.name;
}

TEST(Framer, CharacterTimesFollowTheLineSettings)
{
    struct Case2 {
        int32_t baud, dataBits;
        char parity;
        int32_t stop;
        double bits, charsUs, t35Us;
    };
    const Case2 cases[] = {
        {9600, 8, 'N', 0, 10, 3645.833, 3645.833},
        {19200, 8, 'E', 0, 11, 2005.208, 2005.208},
        {9600, 7, 'O', 2, 11, 4010.417, 4010.417},
        // Above 19 200 baud Modbus RTU's t3.5 is 1.75 ms.
        {38400, 8, 'N', 0, 10, 911.458, 1750},
        {115200, 8, 'N', 1, 10.5, 319.010, 1750},
    };
    for (const Case2 &c : cases) {
        EXPECT_DOUBLE_EQ(c.bits, TFramer::BitsPerChar(c.dataBits, c.parity, c.stop));
        EXPECT_NEAR(c.charsUs, 3.5 * TFramer::CharTimeUs(c.baud, c.dataBits, c.parity, c.stop), 0.001);
        TFramer f(Rule("gap:3.5c"), TFramer::CharTimeUs(c.baud, c.dataBits, c.parity, c.stop));
        EXPECT_NEAR(c.t35Us, double(f.GapUs()), 1.0) << c.baud;
    }
    EXPECT_EQ(0, TFramer::CharTimeUs(0, 8, 'N', 0));
}

TEST(Framer, GapFramingAtT35SplitsModbusFramesAndJoinsReadsOfOne)
{
    // 9600 8N1: a character takes 1041.7 us, t3.5 is 3.646 ms. A request
    // of 8 bytes, read in two pieces 2 ms apart; the response 20 ms later,
    // read in three pieces as a FIFO hands them over (8 bytes every 8.3 ms:
    // the stamps are farther apart than t3.5, the line never went quiet).
    const double ch = TFramer::CharTimeUs(9600, 8, 'N', 0);
    const std::string req = WithCrc("01 03 00 00 00 0A");
    const std::string rsp = WithCrc("01 03 14 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A");
    const std::vector<Rec> recs = {
        {ddRX, 100000, req.substr(0, 5)},
        {ddRX, 102000, req.substr(5)},
        {ddRX, 130000, rsp.substr(0, 8)},
        {ddRX, 138333, rsp.substr(8, 8)},
        {ddRX, 146666, rsp.substr(16)},
    };
    const std::vector<TFrame> frames = FrameAll(Rule("gap:3.5c"), recs, ch);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(req, Str(frames[0].Data));
    EXPECT_EQ(rsp, Str(frames[1].Data));
    // Stamps of the first byte's record; the gap from the end of the frame before.
    EXPECT_EQ(100000u, frames[0].TickUs);
    EXPECT_EQ(-1, frames[0].GapUs);
    EXPECT_EQ(130000u, frames[1].TickUs);
    EXPECT_EQ(28000, frames[1].GapUs);
    EXPECT_EQ(0, frames[0].FirstRecord);
    EXPECT_EQ(1, frames[0].LastRecord);
    EXPECT_EQ(2, frames[1].FirstRecord);
    EXPECT_EQ(4, frames[1].LastRecord);
    // Without the line's character time the FIFO's pieces look like gaps.
    EXPECT_EQ(4u, FrameAll(Rule("gap:3.5c"), recs, 0).size());
}

TEST(Framer, IdleClosesAQuietFrameAsTheNextRecordWould)
{
    const double ch = TFramer::CharTimeUs(9600, 8, 'N', 0);
    TFramer f(Rule("gap:3.5c"), ch);
    std::vector<TFrame> out;
    const uint8_t a[] = {1, 2, 3};
    f.Feed(ddRX, 1000000, 0, a, 3, out);
    ASSERT_NE(nullptr, f.Pending());
    const uint64_t wait = f.GapUs() + f.DeliveryAllowanceUs();
    EXPECT_FALSE(f.Idle(1000000 + wait - 1, out));
    EXPECT_TRUE(out.empty());
    // A record arriving then, however many bytes it holds, would have
    // closed the frame too: rebuilding from the records gives the same.
    std::vector<uint8_t> big(4096, 7);
    TFramer g(Rule("gap:3.5c"), ch);
    std::vector<TFrame> rebuilt;
    g.Feed(ddRX, 1000000, 0, a, 3, rebuilt);
    g.Feed(ddRX, 1000000 + wait, 0, big.data(), big.size(), rebuilt);
    EXPECT_EQ(1u, rebuilt.size());
    EXPECT_TRUE(f.Idle(1000000 + wait, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(3u, out[0].Data.size());
    EXPECT_EQ(nullptr, f.Pending());
    // Nothing under way: nothing to close.
    EXPECT_FALSE(f.Idle(9000000, out));
}

TEST(Framer, AHeldCrClosesItsLineAfterAWhileAndIdleAgreesWithFeed)
{
    TFramer live(Rule("line"));
    std::vector<TFrame> out;
    const uint8_t cr[] = {'o', 'k', '\r'};
    const uint8_t lf[] = {'\n', 'x'};
    live.Feed(ddRX, 0, 0, cr, 3, out);
    EXPECT_TRUE(out.empty()); // the LF may follow
    EXPECT_FALSE(live.Idle(TFramer::LineEndHoldUs - 1, out));
    EXPECT_TRUE(live.Idle(TFramer::LineEndHoldUs, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("ok\r", Str(out[0].Data));
    live.Feed(ddRX, TFramer::LineEndHoldUs + 5, 0, lf, 2, out);
    live.Flush(out);
    // The same records fed again without Idle give the same frames.
    const std::vector<TFrame> again = FrameAll(Rule("line"), {{ddRX, 0, "ok\r"},
                                                            {ddRX, TFramer::LineEndHoldUs + 5, "\nx"}});
    EXPECT_EQ(Bodies(again), Bodies(out));
    EXPECT_EQ((std::vector<std::string>{"ok\r", "\n", "x"}), Bodies(out));
}

TEST(Framer, FramesAreCappedSoABinaryFloodStaysBounded)
{
    TFramingRule r = Rule("line");
    r.MaxFrameBytes = 1000;
    TFramer f(r);
    std::vector<TFrame> out;
    std::vector<uint8_t> chunk(4096, 0x55);
    for (int i = 0; i < 3; ++i)
        f.Feed(ddRX, uint64_t(i), 0, chunk.data(), chunk.size(), out, i);
    ASSERT_EQ(12u, out.size());
    for (const TFrame &fr : out) {
        EXPECT_EQ(1000u, fr.Data.size());
        EXPECT_TRUE(fr.Cut);
    }
    ASSERT_NE(nullptr, f.Pending());
    EXPECT_EQ(3u * 4096 - 12000, f.Pending()->Data.size());
    EXPECT_EQ(2, out.back().LastRecord);
    // Frame 8 begins at byte 8000 of the stream: byte 3904 of record 1.
    EXPECT_EQ(1, out[8].FirstRecord);
    EXPECT_EQ(3904, out[8].FirstOffset);
}

TEST(Framer, ParseAndTextFormRoundTrip)
{
    for (const char *text : {"chunk", "line", "line:cr", "line:lf", "line:crlf", "gap:20", "gap:3.5c", "gap:0.5",
                             "fixed:8", "delim:0D0A", "delim:7E"}) {
        TFramingRule r;
        std::string error;
        ASSERT_TRUE(TFramingRule::Parse(text, r, error)) << text;
        EXPECT_EQ(text, r.ToString());
        TFramingRule back;
        ASSERT_TRUE(TFramingRule::Parse(r.ToString(), back, error));
        EXPECT_EQ(r, back);
    }
    TFramingRule r;
    std::string error;
    EXPECT_TRUE(TFramingRule::Parse("GAP:3.5C", r, error));
    EXPECT_EQ(3.5, r.GapChars);
    EXPECT_TRUE(TFramingRule::Parse("delim:0d 0a", r, error));
    EXPECT_EQ((std::vector<uint8_t>{0x0D, 0x0A}), r.Delimiter);
    for (const char *bad : {"", "gap", "gap:", "gap:0", "gap:-1", "gap:abc", "gap:1e3", "fixed:0", "fixed:2.5",
                            "fixed:70000", "delim:", "delim:0", "delim:zz", "line:crcr", "chunk:1", "frames"}) {
        error.clear();
        EXPECT_FALSE(TFramingRule::Parse(bad, r, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// ---------------------------------------------------------------------------
// Renderer

class FrameRendererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        I18n().SetLanguage(lgEnglish, false);
        const char *tz = std::getenv("TZ");
        FSavedTz = tz ? tz : "";
        FHadTz = tz != nullptr;
        SetTz("UTC");
    }
    void TearDown() override { SetTz(FHadTz ? FSavedTz.c_str() : nullptr); }
    static TFrame Frame(TDataDirection dir, int64_t wallUs, const std::string &bytes, int64_t gapUs = -1,
                        uint64_t tickUs = 0)
    {
        TFrame f;
        f.Direction = dir;
        f.WallUs = wallUs;
        f.TickUs = tickUs;
        f.GapUs = gapUs;
        f.Data.assign(bytes.begin(), bytes.end());
        return f;
    }
    // 2025-03-01 14:25:30.042 UTC
    static constexpr int64_t kWall = 1740839130042000 + 999;

private:
    std::string FSavedTz;
    bool FHadTz = false;
};

TEST_F(FrameRendererTest, EntriesShowStampDirectionBodyAndDecode)
{
    struct Case {
        const char *name;
        TFrameRenderOptions opt;
        TFrame frame;
        std::string text;
    };
    TFrameRenderOptions text, stamped, delta, hex, modbus, oneLine, utf8, link, linkStamped;
    link.LinkLabels = link.Hex = true;
    linkStamped.LinkLabels = linkStamped.Timestamps = linkStamped.TimeDelta = true;
    stamped.Timestamps = true;
    delta.Timestamps = delta.TimeDelta = true;
    hex.Hex = true;
    modbus.Hex = modbus.Modbus = true;
    oneLine.OneLine = true;
    utf8.Encoding = "UTF-8";
    const std::string bad = WithCrc("01 03 00 00 00 0A").substr(0, 6) + std::string(2, '\0');
    const std::vector<Case> cases = {
        {"text drops the line end that closes it", text, Frame(ddRX, kWall, "temp=21\r\n"), "temp=21"},
        {"a lone LF or CR too, once", text, Frame(ddRX, kWall, "a\n\n"), "a\n"},
        {"ASCII shows control bytes as dots", text, Frame(ddRX, kWall, "a\x01\xE4z\r"), "a..z"},
        {"UTF-8 text", utf8, Frame(ddRX, kWall, "\xE6\xB8\xA9\xE5\xBA\xA6\n"), "\xE6\xB8\xA9\xE5\xBA\xA6"},
        {"inner line breaks stay", text, Frame(ddRX, kWall, "a\r\nb\r\n"), "a\r\nb"},
        {"or are written out on one line", oneLine, Frame(ddRX, kWall, "a\r\nb\r\n"), "a\\r\\nb"},
        {"stamp as the view's prefix", stamped, Frame(ddRX, kWall, "ok\r\n"), "[2025-03-01 14:25:30.042] [RX] ok"},
        {"sent frames say TX", stamped, Frame(ddTX, kWall, "AT\r"), "[2025-03-01 14:25:30.042] [TX] AT"},
        {"time since the frame before", delta, Frame(ddRX, kWall, "x", 12345),
         "[2025-03-01 14:25:30.042] [+12.345 ms] [RX] x"},
        {"the first frame has none", delta, Frame(ddRX, kWall, "x", -1), "[2025-03-01 14:25:30.042] [RX] x"},
        {"a monitor's A side is labelled without stamps", link, Frame(ddTX, kWall, "\x01"), "[A\u2192B] 01"},
        {"and its B side", link, Frame(ddRX, kWall, "\x02"), "[B\u2192A] 02"},
        {"the label takes the place of RX", linkStamped, Frame(ddRX, kWall, "x", 2000),
         "[2025-03-01 14:25:30.042] [+2.000 ms] [B\u2192A] x"},
        {"hex pairs upper case", hex, Frame(ddRX, kWall, "\x01\xab\r\n"), "01 AB 0D 0A"},
        {"a decoded frame ends with CRC OK", modbus, Frame(ddTX, kWall, WithCrc("01 03 00 00 00 0A")),
         "01 03 00 00 00 0A C5 CD | Slave 1 · 03 Read Holding Registers · request · address 0 (0x0000) · "
         "quantity 10 (0x000A) · CRC OK"},
        {"a bad CRC says which it expected", modbus, Frame(ddRX, kWall, bad),
         "01 03 00 00 00 0A 00 00 | Slave 1 · 03 Read Holding Registers · request · address 0 (0x0000) · "
         "quantity 10 (0x000A) · CRC BAD, expected C5 CD"},
    };
    for (const Case &c : cases) {
        TFrameRenderer r(c.opt);
        EXPECT_EQ(c.text, r.Render(c.frame)) << c.name;
    }
}

TEST_F(FrameRendererTest, ModbusResponsesArePairedWithTheirRequests)
{
    TFrameRenderOptions o;
    o.Hex = o.Modbus = true;
    o.ModbusTimeoutMs = 100;
    TFrameRenderer r(o);
    const std::string req = WithCrc("01 03 00 00 00 01");
    const std::string rsp = WithCrc("01 03 02 00 2A");
    r.Render(Frame(ddTX, kWall, req, -1, 1000000));
    const TFrameRenderer::TParts p = r.RenderParts(Frame(ddRX, kWall, rsp, 12345, 1012345));
    EXPECT_NE(std::string::npos, p.Decode.find("12.3")) << p.Decode;
    EXPECT_NE(std::string::npos, p.Decode.find("CRC OK")) << p.Decode;
    EXPECT_FALSE(p.CrcBad);
    // A request nobody answers within the time-out.
    r.Render(Frame(ddTX, kWall, req, -1, 2000000));
    r.Expire(2000000 + 100001);
    EXPECT_EQ(2, r.Monitor().Stats().Requests);
    EXPECT_EQ(1, r.Monitor().Stats().Responses);
    EXPECT_EQ(1, r.Monitor().Stats().Timeouts);
    // Reset starts the pairing over, as a redraw does.
    r.Reset();
    EXPECT_EQ(0, r.Monitor().Stats().Requests);
}

TEST_F(FrameRendererTest, HexDumpRowsHoldOffsetHexAndAscii)
{
    std::string bytes;
    for (int i = 0; i < 20; ++i)
        bytes += char(0x3A + i);
    const auto *d = reinterpret_cast<const uint8_t *>(bytes.data());
    const std::vector<std::string> rows8 = TFrameRenderer::HexDumpRows(d, bytes.size(), 8);
    ASSERT_EQ(3u, rows8.size());
    EXPECT_EQ("0000  3A 3B 3C 3D 3E 3F 40 41  :;<=>?@A", rows8[0]);
    EXPECT_EQ("0010  4A 4B 4C 4D              JKLM", rows8[2]);
    const std::vector<std::string> rows16 = TFrameRenderer::HexDumpRows(d, bytes.size(), 16);
    ASSERT_EQ(2u, rows16.size());
    EXPECT_EQ(size_t(TFrameRenderer::HexDumpRowChars(16)), rows16[0].size());
    EXPECT_EQ("0010  4A 4B 4C 4D" + std::string(12 * 3, ' ') + "  JKLM", rows16[1]);
    const uint8_t ctl[] = {0x00, 0x7F, 0x80, 0x20};
    EXPECT_EQ("0000  00 7F 80 20" + std::string(4 * 3, ' ') + "  ... ", TFrameRenderer::HexDumpRows(ctl, 4, 8)[0]);
    struct W {
        int32_t columns, perRow;
    };
    for (const W w : {W{10, 8}, W{39, 8}, W{70, 8}, W{71, 16}, W{100, 16}, W{103, 24}, W{300, 72}})
        EXPECT_EQ(w.perRow, TFrameRenderer::HexDumpBytesPerRow(w.columns)) << w.columns;
}
