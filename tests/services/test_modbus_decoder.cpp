#include "ModbusBytes.h"
#include "uModbusDecoder.h"

#include "uI18nManager.h"
#include "uToolkit.h"

#include <gtest/gtest.h>

namespace {

class ModbusDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { I18n().SetLanguage(lgEnglish, false); }
};

} // namespace

TEST_F(ModbusDecoderTest, RealExchangesDecodeAsARegisterMapReads)
{
    struct Case {
        const char *hex;
        TModbusRole expected;
        const char *text;
    };
    const Case cases[] = {
        {"01 03 00 00 00 0A", TModbusRole::Request,
         "Slave 1 · 03 Read Holding Registers · request · address 0 (0x0000) · quantity 10 (0x000A)"},
        {"01 03 04 00 2A 01 00", TModbusRole::Response,
         "Slave 1 · 03 Read Holding Registers · response · byte count 4 · values 42 (0x002A) 256 (0x0100)"},
        {"11 01 00 13 00 0A", TModbusRole::Request,
         "Slave 17 · 01 Read Coils · request · address 19 (0x0013) · quantity 10 (0x000A)"},
        // coil states least significant bit first, as the line carries them
        {"11 01 02 CD 01", TModbusRole::Response,
         "Slave 17 · 01 Read Coils · response · byte count 2 · states 1011001110000000"},
        {"11 02 01 05", TModbusRole::Response,
         "Slave 17 · 02 Read Discrete Inputs · response · byte count 1 · states 10100000"},
        {"11 04 00 08 00 01", TModbusRole::Request,
         "Slave 17 · 04 Read Input Registers · request · address 8 (0x0008) · quantity 1 (0x0001)"},
        {"11 05 00 AC FF 00", TModbusRole::Request,
         "Slave 17 · 05 Write Single Coil · request · address 172 (0x00AC) · value 65280 (0xFF00)"},
        {"11 06 00 01 00 03", TModbusRole::Response,
         "Slave 17 · 06 Write Single Register · response · address 1 (0x0001) · value 3 (0x0003)"},
        {"11 0F 00 13 00 0A 02 CD 01", TModbusRole::Request,
         "Slave 17 · 0F Write Multiple Coils · request · address 19 (0x0013) · quantity 10 (0x000A) · "
         "byte count 2 · states 1011001110"},
        {"11 0F 00 13 00 0A", TModbusRole::Response,
         "Slave 17 · 0F Write Multiple Coils · response · address 19 (0x0013) · quantity 10 (0x000A)"},
        {"11 10 00 01 00 02 04 00 0A 01 02", TModbusRole::Request,
         "Slave 17 · 10 Write Multiple Registers · request · address 1 (0x0001) · quantity 2 (0x0002) · "
         "byte count 4 · values 10 (0x000A) 258 (0x0102)"},
        {"11 16 00 04 00 F2 00 25", TModbusRole::Request,
         "Slave 17 · 16 Mask Write Register · request · address 4 (0x0004) · AND mask 242 (0x00F2) · "
         "OR mask 37 (0x0025)"},
        {"11 17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF", TModbusRole::Request,
         "Slave 17 · 17 Read/Write Multiple Registers · request · read address 3 (0x0003) · "
         "read quantity 6 (0x0006) · write address 14 (0x000E) · write quantity 3 (0x0003) · byte count 6 · "
         "values 255 (0x00FF) 255 (0x00FF) 255 (0x00FF)"},
        {"11 17 02 00 FE", TModbusRole::Response,
         "Slave 17 · 17 Read/Write Multiple Registers · response · byte count 2 · values 254 (0x00FE)"},
        // an exception is a response even where a request was expected
        {"01 83 02", TModbusRole::Request,
         "Slave 1 · 83 exception of 03 Read Holding Registers · Illegal Data Address (02)"},
        {"0A 90 0B", TModbusRole::Response,
         "Slave 10 · 90 exception of 10 Write Multiple Registers · Gateway Target Device Failed to Respond (0B)"},
        // a read's request seen where a response was expected still reads as a request
        {"01 03 00 10 00 02", TModbusRole::Response,
         "Slave 1 · 03 Read Holding Registers · request · address 16 (0x0010) · quantity 2 (0x0002)"},
        // a function Tarvi does not know by name shows its bytes
        {"01 2B 0E 01 00", TModbusRole::Request, "Slave 1 · 2B · request · length does not fit the function · data 14 1 0"},
        // a byte count that does not fit its frame
        {"01 03 05 00 2A", TModbusRole::Response,
         "Slave 1 · 03 Read Holding Registers · response · length does not fit the function · data 5 0 42"},
    };
    for (const Case &c : cases) {
        const TModbusFrame f = TModbusDecoder::Decode(WithCrc(c.hex), c.expected);
        EXPECT_TRUE(f.CrcOk) << c.hex;
        EXPECT_EQ(TModbusDecoder::Describe(f), std::string(c.text) + " · CRC OK") << c.hex;
    }
}

TEST_F(ModbusDecoderTest, ABadCrcSaysWhichCrcItExpected)
{
    // the classic request: its CRC is C5 CD on the line
    TBytes good = TToolkit::HexToBytes("01 03 00 00 00 0A C5 CD");
    TModbusFrame f = TModbusDecoder::Decode(good, TModbusRole::Request);
    EXPECT_TRUE(f.CrcOk);
    EXPECT_EQ(f.CrcExpected, 0xCDC5);

    TBytes bad = good;
    bad[7] = 0xCC;
    f = TModbusDecoder::Decode(bad, TModbusRole::Request);
    EXPECT_FALSE(f.CrcOk);
    EXPECT_TRUE(f.Shaped);
    const std::string text = TModbusDecoder::Describe(f);
    EXPECT_NE(text.find("CRC BAD, expected C5 CD"), std::string::npos) << text;

    EXPECT_FALSE(TModbusDecoder::Decode(TToolkit::HexToBytes("01 03 00"), TModbusRole::Request).Valid);
    EXPECT_EQ(TModbusDecoder::Describe(TModbusDecoder::Decode(TToolkit::HexToBytes("01"), TModbusRole::Request)),
              "not a Modbus RTU frame (fewer than 4 bytes)");
}

TEST_F(ModbusDecoderTest, TheChineseDecodeNamesTheFunction)
{
    I18n().SetLanguage(lgChinese, false);
    const std::string text =
        TModbusDecoder::Describe(TModbusDecoder::Decode(WithCrc("01 03 00 00 00 0A"), TModbusRole::Request));
    I18n().SetLanguage(lgEnglish, false);
    EXPECT_EQ(text, "从站 1 · 03 读保持寄存器 · 请求 · 地址 0 (0x0000) · 数量 10 (0x000A) · CRC OK");
}

TEST_F(ModbusDecoderTest, TheMonitorPairsRequestsWithResponsesAndCountsTheRest)
{
    const auto req = [](const char *hex) { return TModbusDecoder::Decode(WithCrc(hex), TModbusRole::Request); };
    const auto resp = [](const char *hex) { return TModbusDecoder::Decode(WithCrc(hex), TModbusRole::Response); };
    TModbusMonitor m(100);

    EXPECT_LT(m.Take(req("01 03 00 00 00 01"), 1'000'000), 0);
    EXPECT_TRUE(m.Waiting());
    EXPECT_DOUBLE_EQ(m.Take(resp("01 03 02 00 07"), 1'004'500), 4.5);

    // an exception answers its request
    m.Take(req("01 06 00 01 00 03"), 2'000'000);
    EXPECT_DOUBLE_EQ(m.Take(resp("01 86 02"), 2'012'000), 12.0);

    // a reply of another slave answers nothing; the time-out comes by the clock
    m.Take(req("02 03 00 00 00 01"), 3'000'000);
    EXPECT_LT(m.Take(resp("01 03 02 00 07"), 3'010'000), 0);
    EXPECT_TRUE(m.Waiting());
    m.Expire(3'100'000);
    EXPECT_TRUE(m.Waiting()) << "exactly the time-out is not yet late";
    m.Expire(3'100'001);
    EXPECT_FALSE(m.Waiting());

    // a request answered by nothing before the next one timed out
    m.Take(req("01 03 00 00 00 01"), 4'000'000);
    m.Take(req("01 03 00 00 00 01"), 4'050'000);
    // a damaged response is a CRC error and leaves its request waiting
    TBytes damaged = WithCrc("01 03 02 00 07");
    damaged.back() ^= 0xFF;
    EXPECT_LT(m.Take(TModbusDecoder::Decode(damaged, TModbusRole::Response), 4'051'000), 0);
    EXPECT_TRUE(m.Waiting());
    EXPECT_DOUBLE_EQ(m.Take(resp("01 03 02 00 07"), 4'052'000), 2.0);

    const TModbusMonitor::TStats &s = m.Stats();
    EXPECT_EQ(s.Requests, 5);
    EXPECT_EQ(s.Responses, 3);
    EXPECT_EQ(s.Exceptions, 1);
    EXPECT_EQ(s.CrcErrors, 1);
    EXPECT_EQ(s.Timeouts, 2);
    EXPECT_DOUBLE_EQ(s.MinMs, 2.0);
    EXPECT_DOUBLE_EQ(s.MaxMs, 12.0);
    EXPECT_NEAR(s.AvgMs(), 18.5 / 3, 1e-9);
    EXPECT_EQ(m.StatusLine(), "Requests 5 · responses 3 · CRC errors 1 · exceptions 1 · time-outs 2 · "
                              "response 2.0 / 6.2 / 12.0 ms (min / avg / max)");
    m.Reset();
    EXPECT_EQ(m.Stats().Requests, 0);
    EXPECT_FALSE(m.Waiting());
}

// Two stretches of one session counted apart add up to the counts of the
// whole: the response times' extremes come from whichever stretch has them,
// and a stretch without a response leaves them alone.
TEST_F(ModbusDecoderTest, CountsOfTwoStretchesAddUpToTheWhole)
{
    using TStats = TModbusMonitor::TStats;
    TStats early;
    early.Requests = 4, early.Responses = 2, early.CrcErrors = 1, early.Exceptions = 1, early.Timeouts = 2;
    early.MinMs = 3, early.MaxMs = 20, early.SumMs = 23;
    TStats late;
    late.Requests = 3, late.Responses = 3, late.MinMs = 1.5, late.MaxMs = 9, late.SumMs = 15;
    TStats quiet; // requests only, never answered
    quiet.Requests = 2, quiet.Timeouts = 2;
    struct TCase {
        TStats A, B;
        int64_t Requests, Responses, Timeouts;
        double Min, Max, Sum;
    };
    const TCase cases[] = {
        {early, late, 7, 5, 2, 1.5, 20, 38},
        {late, early, 7, 5, 2, 1.5, 20, 38},
        {quiet, late, 5, 3, 2, 1.5, 9, 15},
        {late, quiet, 5, 3, 2, 1.5, 9, 15},
        {TStats{}, TStats{}, 0, 0, 0, 0, 0, 0},
    };
    for (const TCase &c : cases) {
        TStats s = c.A;
        s.Add(c.B);
        EXPECT_EQ(c.Requests, s.Requests);
        EXPECT_EQ(c.Responses, s.Responses);
        EXPECT_EQ(c.A.CrcErrors + c.B.CrcErrors, s.CrcErrors);
        EXPECT_EQ(c.A.Exceptions + c.B.Exceptions, s.Exceptions);
        EXPECT_EQ(c.Timeouts, s.Timeouts);
        EXPECT_DOUBLE_EQ(c.Min, s.MinMs);
        EXPECT_DOUBLE_EQ(c.Max, s.MaxMs);
        EXPECT_DOUBLE_EQ(c.Sum, s.SumMs);
    }
    TStats all = early;
    all.Add(late);
    EXPECT_EQ(TModbusMonitor::StatusLine(all), "Requests 7 · responses 5 · CRC errors 1 · exceptions 1 · "
                                               "time-outs 2 · response 1.5 / 7.6 / 20.0 ms (min / avg / max)");
}
