// The demo device driven through its pseudo-terminal like a serial port.
#ifdef _WIN32
#include <gtest/gtest.h>

TEST(DemoDevice, NotOnWindows)
{
    GTEST_SKIP() << "the demo device needs a pseudo-terminal, which Windows does not offer";
}

#else
#include "uBinaryFrameParser.h"
#include "uCommandManager.h"
#include "uDemoDevice.h"
#include "uToolkit.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Appends the CRC low byte first, as Modbus RTU sends it. In that order the CRC taken over a whole
// frame, its own two bytes included, comes out as 0, which is how the tests below check replies.
TBytes WithCrc(TBytes b)
{
    const uint16_t crc = TToolkit::ModbusCRC16(b);
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// The near end opened the way the port layer does: raw, no controlling tty.
class TPort {
public:
    explicit TPort(const std::string &path)
    {
        FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (FFd >= 0) {
            // Raw mode matters for binary traffic: a cooked terminal would translate line ends,
            // echo the device's output back to it and treat the Modbus byte 0x03 as Ctrl-C. The
            // flush then drops stream text that was queued before the port was set up.
            termios tio{};
            ::tcgetattr(FFd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(FFd, TCSANOW, &tio);
            ::tcflush(FFd, TCIOFLUSH);
        }
    }
    ~TPort()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    bool Ok() const { return FFd >= 0; }
    // A short write counts as a failure and is not retried. The ASSERT leaves only this function,
    // so the calling test runs on after a failed write.
    void Write(const TBytes &b) const { ASSERT_EQ(::write(FFd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void Write(const std::string &s) const { Write(TBytes(s.begin(), s.end())); }

    // Everything that arrives within the time, returning early once stop says so.
    template <class Stop>
    TBytes ReadUntil(std::chrono::milliseconds limit, Stop stop) const
    {
        // The stop test sees all bytes gathered so far, not just the newest piece. One read can
        // take in more than stop was waiting for; those extra bytes are returned here too and are
        // gone for the next read.
        TBytes got;
        const auto end = TClock::now() + limit;
        while (TClock::now() < end && !stop(got)) {
            // Waiting up to 10 ms keeps the loop from spinning. The result of poll can be ignored
            // because the descriptor is non-blocking: with nothing to read, read returns -1 and
            // the loop goes round again.
            pollfd p{FFd, POLLIN, 0};
            ::poll(&p, 1, 10);
            uint8_t buf[4096];
            const ssize_t n = ::read(FFd, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    TBytes ReadFor(std::chrono::milliseconds t) const
    {
        // Never stops early, so the full time passes. That makes it fit both for draining
        // leftovers and for proving that the device stays silent.
        return ReadUntil(t, [](const TBytes &) { return false; });
    }
    // Reads until the text contains needle (or 3 s pass).
    std::string ReadText(const std::string &needle) const
    {
        // On a timeout the text gathered so far is returned as if nothing were wrong, so callers
        // search the result for the needle again.
        const TBytes b = ReadUntil(3000ms, [&](const TBytes &g) {
            return std::string(g.begin(), g.end()).find(needle) != std::string::npos;
        });
        return std::string(b.begin(), b.end());
    }
    // Reads until n bytes follow the first occurrence of the Modbus slave
    // and function bytes; returns those n bytes (empty when none came).
    TBytes ReadReply(uint8_t fn, size_t n, std::chrono::milliseconds limit = 3000ms) const
    {
        // The second byte may also be the function with its top bit set, which marks a Modbus
        // exception: for 0x03 both 01 03 and 01 83 match. Anything in front of the pair, such as
        // streamed text, is skipped.
        auto find = [fn](const TBytes &g) -> size_t {
            for (size_t i = 0; i + 1 < g.size(); ++i)
                if (g[i] == 0x01 && (g[i + 1] == fn || g[i + 1] == (fn | 0x80)))
                    return i;
            return std::string::npos;
        };
        const TBytes g = ReadUntil(limit, [&](const TBytes &b) {
            const size_t at = find(b);
            if (at == std::string::npos)
                return false;
            // An exception is 5 bytes whatever length the caller asked for: slave, function, code
            // and two CRC bytes.
            const size_t need = b[at + 1] & 0x80 ? 5 : n;
            return b.size() >= at + need;
        });
        const size_t at = find(g);
        if (at == std::string::npos)
            return {};
        // The wait may have ended by timeout with half a reply, so the length is checked again; a
        // partial reply is returned as empty.
        const size_t need = g[at + 1] & 0x80 ? 5 : n;
        if (g.size() < at + need)
            return {};
        return TBytes(g.begin() + static_cast<std::ptrdiff_t>(at), g.begin() + static_cast<std::ptrdiff_t>(at + need));
    }

private:
    // -1 means not open; Ok and the destructor both rely on it.
    int FFd = -1;
};

class DemoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDevice.Start()) << FDevice.LastError();
        FPort = std::make_unique<TPort>(FDevice.PortPath());
        ASSERT_TRUE(FPort->Ok());
    }
    // Streaming off and the stream drained, so that replies stand alone.
    void Quiet()
    {
        FPort->Write("stream off\r\n");
        ASSERT_NE(FPort->ReadText("OK stream off\r\n").find("OK stream off"), std::string::npos);
        FPort->ReadFor(100ms);
    }
    int CountFrames(std::chrono::milliseconds t)
    {
        const TBytes b = FPort->ReadFor(t);
        std::istringstream in(std::string(b.begin(), b.end()));
        std::string line;
        int frames = 0;
        while (std::getline(in, line))
            if (std::count(line.begin(), line.end(), ',') == 2)
                ++frames;
        return frames;
    }
    // Waits until n frame lines have come (the stream is on), however
    // slowly a loaded machine delivers them.
    bool FramesArrive(int n, std::chrono::milliseconds limit = 10000ms) const
    {
        int frames = 0;
        int commas = 0;
        size_t counted = 0; // bytes of the growing read already looked at
        FPort->ReadUntil(limit, [&](const TBytes &got) {
            for (; counted < got.size(); ++counted) {
                // A frame line is the only kind with two commas before its end.
                if (got[counted] == ',')
                    ++commas;
                else if (got[counted] == '\n') {
                    frames += commas == 2;
                    commas = 0;
                }
            }
            return frames >= n;
        });
        return frames >= n;
    }
    TDemoDevice FDevice;
    std::unique_ptr<TPort> FPort;
};

} // namespace

TEST_F(DemoDeviceTest, StreamsThreeNumbersPerFrame)
{
    const TBytes b = FPort->ReadFor(500ms);
    std::istringstream in(std::string(b.begin(), b.end()));
    std::string line;
    int frames = 0;
    std::getline(in, line); // the first line may have started before we looked
    while (std::getline(in, line)) {
        // getline sets eof when the last piece has no newline, so a half-received frame is not
        // parsed.
        if (in.eof())
            break; // possibly cut at the end of the read
        ASSERT_FALSE(line.empty());
        // getline removed the LF; the CR left behind shows that frames end in CR LF.
        EXPECT_EQ(line.back(), '\r') << line;
        double v[3];
        char c1, c2;
        std::istringstream f(line);
        // The numbers use a decimal point whatever the global locale is.
        f.imbue(std::locale::classic());
        ASSERT_TRUE(f >> v[0] >> c1 >> v[1] >> c2 >> v[2]) << line;
        EXPECT_EQ(c1, ',');
        EXPECT_EQ(c2, ',');
        EXPECT_LE(std::fabs(v[0]), 100.0);
        EXPECT_LE(std::fabs(v[1]), 50.0);
        EXPECT_GE(v[2], 0.0);
        EXPECT_LE(v[2], 100.0);
        ++frames;
    }
    EXPECT_GE(frames, 10); // 50 per second by default
}

TEST_F(DemoDeviceTest, StreamOffAndOn)
{
    Quiet();
    EXPECT_EQ(CountFrames(300ms), 0);
    FPort->Write("STREAM ON\n"); // case and line end do not matter
    EXPECT_NE(FPort->ReadText("OK stream on").find("OK stream on"), std::string::npos);
    EXPECT_TRUE(FramesArrive(6));
}

TEST_F(DemoDeviceTest, RateChangesTheFrameRate)
{
    FPort->Write("rate 400\r\n");
    EXPECT_NE(FPort->ReadText("OK rate 400").find("OK rate 400"), std::string::npos);
    const int fast = CountFrames(1000ms);
    FPort->Write("rate 5\r\n");
    EXPECT_NE(FPort->ReadText("OK rate 5").find("OK rate 5"), std::string::npos);
    // Lets leftovers of the fast rate pass, so that they are not counted as slow frames.
    FPort->ReadFor(50ms);
    const int slow = CountFrames(1000ms);
    // Ideal counts are 400 and 5 in one second; the bounds allow for scheduling delays while still
    // telling the two rates apart.
    EXPECT_GT(fast, 200);
    EXPECT_LE(slow, 8);
    EXPECT_GT(fast, 10 * slow);

    for (const char *bad : {"rate 0", "rate 10001", "rate x", "rate", "rate -5", "rate 5.5"}) {
        FPort->Write(std::string(bad) + "\r\n");
        EXPECT_NE(FPort->ReadText("ERR rate").find("ERR rate must be"), std::string::npos) << bad;
    }
}

TEST_F(DemoDeviceTest, EchoAndHelpAndUnknownCommands)
{
    Quiet();
    FPort->Write("echo on\r\n");
    EXPECT_NE(FPort->ReadText("OK echo on").find("OK echo on"), std::string::npos);
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    const std::string bytes("\x00\xFFzz\r\n", 6);
    FPort->Write(bytes);
    const std::string got = FPort->ReadText("\r\n");
    EXPECT_EQ(got.substr(0, bytes.size()), bytes); // every byte back, binary ones too
    FPort->ReadFor(100ms);
    FPort->Write("wibble\r\n");
    const std::string reply = FPort->ReadText("type help\r\n");
    // rfind with position 0 is a starts-with test: the echoed line must come before the error.
    EXPECT_EQ(reply.rfind("wibble\r", 0), 0u) << reply;
    EXPECT_NE(reply.find("ERR unknown command 'wibble'"), std::string::npos) << reply;
    FPort->ReadFor(100ms);
    // echo stops right after the line that turns it off
    FPort->Write("echo off\r\nhelp\r\n");
    const std::string help = FPort->ReadText("functions 03 and 06\r\n");
    // A line is acted on at its CR. Echo is therefore already off when the LF arrives, and the
    // echo ends in a lone CR.
    EXPECT_EQ(help.rfind("echo off\rOK echo off\r\n", 0), 0u) << help;
    EXPECT_EQ(help.find("help\r\n"), std::string::npos) << help;
    EXPECT_NE(help.find("rate N"), std::string::npos);
    EXPECT_NE(help.find("stream on | stream off"), std::string::npos);
}

// "binary on" turns the curve frames into AA 55, three little-endian f32
// and CRC-16/MODBUS; "binary off" returns to text.
TEST_F(DemoDeviceTest, BinaryFramesOnAndOff)
{
    FPort->Write("binary on\r\n");
    const std::string reply = FPort->ReadText("OK binary on\r\n");
    ASSERT_NE(reply.find("OK binary on\r\n"), std::string::npos);
    TBinaryFormat demo;
    demo.Sync = {0xAA, 0x55};
    demo.Fields.assign(3, TBinaryField::bfF32);
    demo.Checksum = TChecksumKind::ckCrc16Modbus;
    TBinaryFrameParser parser(demo);
    std::vector<std::array<double, 3>> frames;
    size_t fed = 0; // bytes of the growing read already parsed
    FPort->ReadUntil(3000ms, [&](const TBytes &got) {
        parser.Feed(got.data() + fed, got.size() - fed,
                    [&](const double *v, int n) {
                        ASSERT_EQ(n, 3);
                        frames.push_back({v[0], v[1], v[2]});
                    });
        fed = got.size();
        return frames.size() >= 20;
    });
    ASSERT_GE(frames.size(), 20u);
    // Only the text lines before the first binary frame may be skipped.
    EXPECT_EQ(parser.BadChecksums(), 0);
    EXPECT_LE(parser.Resyncs(), 1);
    for (const auto &v : frames) {
        EXPECT_LE(std::fabs(v[0]), 100.0);
        EXPECT_LE(std::fabs(v[1]), 50.0);
        EXPECT_GE(v[2], 0.0);
        EXPECT_LE(v[2], 100.0);
        // The first two are a sine and a cosine of one phase.
        EXPECT_NEAR((v[0] / 100) * (v[0] / 100) + (v[1] / 50) * (v[1] / 50), 1.0, 1e-3);
    }
    FPort->Write("binary off\r\n");
    EXPECT_NE(FPort->ReadText("OK binary off\r\n").find("OK binary off"), std::string::npos);
    EXPECT_TRUE(FramesArrive(6));
}

TEST_F(DemoDeviceTest, ModbusReadAndWrite)
{
    Quiet();
    // replyLen counts the CRC, expected leaves it out. Reading one register gives slave, function,
    // byte count, two data bytes and two CRC bytes: 7.
    struct Case { TBytes request; uint8_t fn; size_t replyLen; TBytes expected; };
    // Order matters, since later reads see earlier writes: after 0x1234 goes into register 5,
    // reading two registers from 4 gives 00 04 12 34. The last register is 0x0F, so reading two
    // from there fails although its start address is valid.
    const Case cases[] = {
        // registers start out holding their own numbers
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x03, 7, {0x01, 0x03, 0x02, 0x00, 0x00}},
        {{0x01, 0x03, 0x00, 0x0E, 0x00, 0x02}, 0x03, 9, {0x01, 0x03, 0x04, 0x00, 0x0E, 0x00, 0x0F}},
        {{0x01, 0x06, 0x00, 0x05, 0x12, 0x34}, 0x06, 8, {0x01, 0x06, 0x00, 0x05, 0x12, 0x34}},
        {{0x01, 0x03, 0x00, 0x04, 0x00, 0x02}, 0x03, 9, {0x01, 0x03, 0x04, 0x00, 0x04, 0x12, 0x34}},
        {{0x01, 0x06, 0x00, 0x0F, 0xFF, 0xFF}, 0x06, 8, {0x01, 0x06, 0x00, 0x0F, 0xFF, 0xFF}},
        {{0x01, 0x03, 0x00, 0x0F, 0x00, 0x01}, 0x03, 7, {0x01, 0x03, 0x02, 0xFF, 0xFF}},
        // bad addresses: exception 02
        {{0x01, 0x03, 0x00, 0x10, 0x00, 0x01}, 0x03, 5, {0x01, 0x83, 0x02}},
        {{0x01, 0x03, 0x00, 0x0F, 0x00, 0x02}, 0x03, 5, {0x01, 0x83, 0x02}},
        {{0x01, 0x06, 0x00, 0x10, 0x00, 0x01}, 0x06, 5, {0x01, 0x86, 0x02}},
        {{0x01, 0x06, 0xFF, 0xFF, 0x00, 0x01}, 0x06, 5, {0x01, 0x86, 0x02}},
        // count 0: exception 03; an unsupported function: exception 01
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x00}, 0x03, 5, {0x01, 0x83, 0x03}},
        {{0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07}, 0x10, 5, {0x01, 0x90, 0x01}},
    };
    for (const Case &c : cases) {
        FPort->Write(WithCrc(c.request));
        const TBytes reply = FPort->ReadReply(c.fn, c.replyLen);
        ASSERT_EQ(reply.size(), c.replyLen) << TToolkit::BytesToHex(c.request);
        EXPECT_EQ(TToolkit::ModbusCRC16(reply), 0) << TToolkit::BytesToHex(reply);
        EXPECT_EQ(reply, WithCrc(c.expected)) << TToolkit::BytesToHex(c.request);
        EXPECT_TRUE(FPort->ReadFor(60ms).empty()); // one reply, nothing more
    }
}

TEST_F(DemoDeviceTest, WrongCrcAndOtherSlavesAreIgnored)
{
    Quiet();
    TBytes bad = WithCrc({0x01, 0x06, 0x00, 0x02, 0xAB, 0xCD});
    // One flipped bit in the CRC itself; in badLong below it is the register address that changes
    // while the CRC stays.
    bad.back() ^= 0x01;
    TBytes otherSlave = WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01});
    TBytes badLong = WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07});
    badLong[3] ^= 0x40;
    for (const TBytes &frame : {bad, otherSlave, badLong, TBytes{0x01, 0x03, 0x00}}) {
        FPort->Write(frame);
        EXPECT_TRUE(FPort->ReadFor(200ms).empty()) << TToolkit::BytesToHex(frame);
    }
    // the ignored write did not happen, and a good frame straight after a bad one is answered
    TBytes both = bad;
    // One read proves both points: register 2 still holds its own number, 2, and not the 0xABCD of
    // the rejected write.
    const TBytes good = WithCrc({0x01, 0x03, 0x00, 0x02, 0x00, 0x01});
    both.insert(both.end(), good.begin(), good.end());
    FPort->Write(both);
    EXPECT_EQ(FPort->ReadReply(0x03, 7), WithCrc({0x01, 0x03, 0x02, 0x00, 0x02}));
    // text still works after binary junk
    FPort->Write("stream on\r\n");
    EXPECT_NE(FPort->ReadText("OK stream on").find("OK stream on"), std::string::npos);
}

TEST_F(DemoDeviceTest, TextAndModbusInOneWrite)
{
    Quiet();
    std::string mixed = "echo on\r\n";
    const TBytes req = WithCrc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01});
    mixed.append(req.begin(), req.end());
    mixed += "echo off\r\n";
    FPort->Write(mixed);
    const std::string got = FPort->ReadText("OK echo off\r\n");
    // The CR of "echo on" switches echo on, so the LF after it is already echoed; that is the
    // extra \n here.
    EXPECT_EQ(got.find("OK echo on\r\n\n"), 0u) << got;
    const TBytes reply = WithCrc({0x01, 0x03, 0x02, 0x00, 0x01});
    // the request echoed, its reply, then the echoed text line and its answer
    const std::string tail = std::string(req.begin(), req.end()) + std::string(reply.begin(), reply.end()) +
                             "echo off\rOK echo off\r\n";
    // The min keeps the start position from wrapping below zero when too little arrived; the
    // comparison then simply fails.
    EXPECT_EQ(got.substr(got.size() - std::min(got.size(), tail.size())), tail);
}

TEST_F(DemoDeviceTest, StopsCleanlyAndStartsAgain)
{
    const std::string link = FDevice.PortPath();
    const std::string dev = FDevice.DevicePath();
    EXPECT_FALSE(dev.empty());
    FPort.reset();
    const auto t0 = TClock::now();
    FDevice.Stop();
    EXPECT_LT(TClock::now() - t0, 1s);
    EXPECT_FALSE(FDevice.Running());
    EXPECT_TRUE(FDevice.PortPath().empty());
    // The port path can be the device itself, and only a separate link has to vanish.
    // symlink_status does not follow the link, so one left dangling would still be found.
    if (link != dev) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    }
    FDevice.Stop(); // twice is harmless
    ASSERT_TRUE(FDevice.Start());
    TPort again(FDevice.PortPath());
    ASSERT_TRUE(again.Ok());
    again.Write(WithCrc({0x01, 0x03, 0x00, 0x03, 0x00, 0x01}));
    // Streaming need not be turned off first, because ReadReply skips text ahead of the reply.
    // Register 3 reads 3 on the restarted device.
    EXPECT_EQ(again.ReadReply(0x03, 7), WithCrc({0x01, 0x03, 0x02, 0x00, 0x03}));
}

TEST(DemoDeviceExamples, ExampleCommandsLoadAndTheDemoDeviceAnswersThem)
{
    TCommandManager m(std::string(TARVI_SOURCE_DIR) + "/examples/commands.json");
    ASSERT_TRUE(m.Load());
    ASSERT_GT(m.Count(), 5);
    TDemoDevice device;
    ASSERT_TRUE(device.Start()) << device.LastError();
    TPort port(device.PortPath());
    ASSERT_TRUE(port.Ok());
    port.Write("stream off\r\n");
    port.ReadText("OK stream off\r\n");
    port.ReadFor(100ms);
    int modbus = 0;
    for (int i = 0; i < m.Count(); ++i) {
        const TSerialCommand c = m.GetCommand(i);
        EXPECT_FALSE(c.name.empty());
        if (!c.isHex) {
            // The device acts on a text command only at its line end, so an example without one
            // would get no answer.
            EXPECT_TRUE(c.sendNewLine) << c.name;
            continue;
        }
        const TBytes req = TToolkit::HexToBytes(c.content);
        ASSERT_EQ(req.size(), 8u) << c.name;
        EXPECT_EQ(TToolkit::ModbusCRC16(req), 0) << c.name << ": wrong CRC in the example";
        port.Write(req);
        // A read reply has 5 bytes plus 2 per register, so a count of 2 gives 9; a write is
        // answered with 8 bytes. Only the low count byte is used, which suffices for counts below
        // 256.
        const TBytes reply = port.ReadReply(req[1], req[1] == 0x03 ? 5u + 2u * req[5] : 8u);
        ASSERT_FALSE(reply.empty()) << c.name;
        EXPECT_EQ(TToolkit::ModbusCRC16(reply), 0) << c.name;
        ++modbus;
    }
    EXPECT_GE(modbus, 4);
    // the text commands are answered with OK (help with its text)
    for (int i = 0; i < m.Count(); ++i) {
        const TSerialCommand c = m.GetCommand(i);
        // These would put stream frames or echoed input among the replies that the later commands
        // wait for.
        if (c.isHex || c.content == "stream on" || c.content.rfind("echo", 0) == 0)
            continue;
        port.Write(c.content + "\r\n");
        const std::string want = c.content == "help" ? "Modbus RTU slave 1" : "OK " + c.content;
        EXPECT_NE(port.ReadText(want).find(want), std::string::npos) << c.content;
    }
}

#endif
