// Network ports through the serial engine against servers on the loopback
// interface: raw TCP and RFC 2217 byte-exact both ways, the line settings
// as the server receives them, loss of the connection as loss of the
// device, write time-outs, and Open failures (refused, unanswered, refused
// or endless or malformed negotiation, settings not confirmed) that end
// with a clear text within the time-out.
#include "LoopbackServer.h"
#include "uCommThread.h"
#include "uMessageQueue.h"
#include "uNetworkBinding.h"
#include "uSerialEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Telnet command bytes. The four option verbs are the contiguous range 251 to 254, so Feed can
// recognise any of them with b >= WILL once IAC and SB are ruled out. WONT, 252, has no name here
// and is written as a number where a test sends it.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WILL = 251, SB = 250, SE = 240, NOP = 241;

// Each round holds every byte value once, so it includes 255, the byte Telnet treats as a command
// prefix. AllBytes(16) gives 4096 bytes, 16 of which need doubling on an RFC 2217 connection.
Bytes AllBytes(int rounds = 1)
{
    Bytes out;
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 256; ++i)
            out.push_back(static_cast<uint8_t>(i));
    return out;
}

// Doubles each 255 so the receiver takes it as data and not as the start of a command: {1, 255, 2}
// becomes {1, 255, 255, 2}. One round of AllBytes grows from 256 to 257 bytes.
Bytes Escaped(const Bytes &data)
{
    Bytes out;
    for (uint8_t b : data) {
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
    }
    return out;
}

TSerialConfig Config(const std::string &port, int32_t baud = 115200)
{
    TSerialConfig c;
    c.PortName = port;
    c.BaudRate = baud;
    return c;
}

// Reads through the engine until want bytes came or timeoutMs passed.
Bytes ReadEngine(TSerialEngine &engine, size_t want, int timeoutMs = 5000)
{
    // The result can be shorter than want after a time-out and longer if the last read brings
    // extra bytes. Callers compare the whole vector, so missing, surplus and altered bytes all
    // fail the test.
    Bytes out;
    std::vector<uint8_t> buffer(4096);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < want && Clock::now() < deadline) {
        const int32_t n = engine.Read(buffer, 100);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// The server side of RFC 2217, written apart from the code under test:
// decodes the client's stream into data and subnegotiations.
class TelnetPeer {
public:
    // Keeps only a reference, so the connection must outlive this object.
    explicit TelnetPeer(LoopbackConn &conn) : FConn(conn) {}

    // Takes what arrives within ms; answers settings when asked to.
    void Pump(int ms)
    {
        // The decoder state lives in members and not in this loop, so a command split between two
        // receives, such as IAC at the end of one and SB at the start of the next, is still
        // decoded correctly.
        for (uint8_t b : FConn.ReceiveFor(ms))
            Feed(b);
    }
    // Pumps until pred holds or timeoutMs passed.
    bool PumpUntil(const std::function<bool()> &pred, int timeoutMs = 5000)
    {
        // The condition is tested before the first pump and once more after the loop, so bytes
        // decoded by the last pump still count even if the deadline passed meanwhile.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred() && Clock::now() < deadline)
            Pump(20);
        return pred();
    }

    Bytes Data;
    // The content between IAC SB and IAC SE with doubled 255s undone, option number first. A
    // request for 57600 baud is stored as {44, 1, 0, 0, 0xE1, 0}.
    std::vector<Bytes> Subs;
    // When false, settings are still recorded in Subs but get no reply, which is how a server that
    // never confirms them is played.
    bool AnswerSettings = true;
    int64_t ForcedBaud = -1; // answer this baud instead of the one asked for

private:
    // One byte per call. State 0 is plain data, 1 follows an IAC, 2 expects the option byte of a
    // verb, 3 collects a subnegotiation and 4 follows an IAC inside one. A doubled IAC returns to
    // the state it came from with one 255 stored.
    void Feed(uint8_t b)
    {
        switch (FState) {
        case 0:
            if (b == IAC) FState = 1; else Data.push_back(b);
            break;
        case 1:
            if (b == IAC) { Data.push_back(IAC); FState = 0; }
            else if (b == SB) { FSub.clear(); FState = 3; }
            else if (b >= WILL) FState = 2;
            else FState = 0;
            break;
        // The option number is dropped without a reply. This peer never reacts to negotiation, so
        // whatever offers a test needs must be sent explicitly, as kServerHello is.
        case 2: FState = 0; break;
        case 3:
            if (b == IAC) FState = 4; else FSub.push_back(b);
            break;
        case 4:
            // Any byte other than IAC ends the subnegotiation here, not just SE. It is recorded
            // before it is answered, so Subs holds it even when no reply follows.
            if (b == IAC) { FSub.push_back(IAC); FState = 3; }
            else { Subs.push_back(FSub); Answer(FSub); FState = 0; }
            break;
        }
    }
    void Answer(const Bytes &sub)
    {
        // The size test must come first because the option and command bytes are read right after
        // it. Subnegotiations for options other than 44, COM-PORT, are recorded but not answered.
        if (!AnswerSettings || sub.size() < 2 || sub[0] != 44)
            return;
        // RFC 2217 numbers a server's reply 100 above the client's command, so a baud request,
        // command 1, is answered with 101. By default the value is echoed unchanged, which
        // confirms the setting.
        Bytes reply = {IAC, SB, 44, static_cast<uint8_t>(sub[1] + 100)};
        Bytes value(sub.begin() + 2, sub.end());
        if (sub[1] == 1 && ForcedBaud >= 0)
            value = {static_cast<uint8_t>(ForcedBaud >> 24), static_cast<uint8_t>(ForcedBaud >> 16),
                     static_cast<uint8_t>(ForcedBaud >> 8), static_cast<uint8_t>(ForcedBaud)};
        // Only the value is escaped. The framing IACs around it must stay single, while a 255
        // within the value would otherwise be read as the start of a command.
        Bytes esc = Escaped(value);
        reply.insert(reply.end(), esc.begin(), esc.end());
        reply.insert(reply.end(), {IAC, SE});
        FConn.SendAll(reply);
    }

    LoopbackConn &FConn;
    int FState = 0;
    Bytes FSub;
};

// Runs the server's part on a thread for the lifetime of the object.
class ServerThread {
public:
    // The thread starts during construction and uses server by reference, so the server must be
    // declared before this object and outlive it. The body is copied into the thread, but whatever
    // it captured by reference must live as long. Without a connection within 5 seconds the body
    // is not run.
    ServerThread(LoopbackServer &server, std::function<void(LoopbackConn &, std::atomic<bool> &)> body)
        : FThread([this, &server, body] {
              LoopbackConn conn = server.Accept(5000);
              if (conn.Valid())
                  body(conn, FStop);
          })
    {
    }
    // Joining waits for the body to return, so a body that loops has to watch the stop flag or end
    // by itself; otherwise the test would hang here.
    ~ServerThread()
    {
        FStop = true;
        FThread.join();
    }

private:
    // Must stay declared ahead of FThread. Members are initialised in declaration order, and the
    // new thread may use the flag as soon as it starts.
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Opening offers of a willing server: COM-PORT (44) requested, then binary transmission (0) and
// suppress-go-ahead (3) offered and requested, which covers both directions.
const Bytes kServerHello = {IAC, DO, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};

TEST(NetworkPort, AddressesAreRecognisedAndParsed)
{
    TNetworkBinding::TEndpoint e;
    EXPECT_TRUE(TNetworkBinding::IsNetworkAddress("TCP://x:1"));
    EXPECT_TRUE(TNetworkBinding::IsNetworkAddress("rfc2217://x:1"));
    EXPECT_FALSE(TNetworkBinding::IsNetworkAddress("/dev/ttyS0"));
    EXPECT_FALSE(TNetworkBinding::IsNetworkAddress("COM3"));
    ASSERT_TRUE(TNetworkBinding::ParseAddress("rfc2217://device.lan:7000", e));
    EXPECT_EQ(e.Mode, TNetworkBinding::nmRfc2217);
    EXPECT_EQ(e.Host, "device.lan");
    EXPECT_EQ(e.Port, 7000);
    // The brackets are needed to tell the colons of an IPv6 address from the one before the port.
    // They are not part of the resulting host, and a trailing slash is accepted.
    ASSERT_TRUE(TNetworkBinding::ParseAddress("tcp://[::1]:23/", e));
    EXPECT_EQ(e.Mode, TNetworkBinding::nmRaw);
    EXPECT_EQ(e.Host, "::1");
    EXPECT_EQ(e.Port, 23);
    // Covers a missing port, an empty host, ports just outside 1 to 65535, an IPv6 address without
    // brackets, trailing letters in the port, a space in the host and a missing colon after the
    // bracket.
    for (const char *bad : {"tcp://host", "tcp://:80", "tcp://host:0", "tcp://host:65536", "tcp://::1:80",
                            "tcp://host:8a", "tcp://a b:1", "rfc2217://[::1]80"})
        EXPECT_FALSE(TNetworkBinding::ParseAddress(bad, e)) << bad;
}

TEST(NetworkPort, RawTcpCarriesEveryByteValueBothWays)
{
    LoopbackServer server;
    Bytes fromClient;
    const Bytes toClient = AllBytes(64);
    std::thread peer([&] {
        // Data sent before the port is open would be purged by the open:
        // the client speaks first.
        LoopbackConn c = server.Accept(5000);
        fromClient = c.Receive(256 * 16, 5000);
        c.SendAll(toClient);
    });
    TSerialEngine engine;
    std::string error;
    // A non-fatal check, so that a failed open still reaches the join below. Destroying a
    // std::thread that is still joinable would end the whole test program.
    const bool opened = engine.Open(Config(server.Address("tcp")), error);
    EXPECT_TRUE(opened) << error;
    const Bytes out = AllBytes(16);
    if (opened) {
        EXPECT_EQ(engine.Write(out), static_cast<int32_t>(out.size()));
        EXPECT_EQ(ReadEngine(engine, toClient.size()), toClient);
    }
    // The peer thread writes fromClient, so it may be read only after this join.
    peer.join();
    EXPECT_EQ(fromClient, out);
}

TEST(NetworkPort, Rfc2217SetsTheLineAndCarriesEveryByteValueBothWays)
{
    LoopbackServer server;
    std::vector<Bytes> subs;
    Bytes fromClient;
    const Bytes toClient = AllBytes(16);
    std::thread peerThread([&] {
        LoopbackConn c = server.Accept(5000);
        ASSERT_TRUE(c.Valid());
        TelnetPeer peer(c);
        c.SendAll(kServerHello);
        // The client speaks first: what comes before its open is complete is purged.
        peer.PumpUntil([&] { return peer.Data.size() >= 256 * 8; });
        // Data with doubled IACs, interleaved with negotiation and notices.
        Bytes wire = Escaped(toClient);
        // None of these bytes may turn up in the data the engine returns. They go in at offset
        // 100, among the plain values 0 to 99, so they cannot split the first doubled IAC, which
        // sits at offsets 255 and 256.
        Bytes noise = {IAC, NOP, IAC, WILL, 3, IAC, SB, 44, 107, 0x30, IAC, SE, IAC, DO, 24};
        wire.insert(wire.begin() + 100, noise.begin(), noise.end());
        c.SendAll(wire);
        peer.Pump(200);
        subs = peer.Subs;
        fromClient = peer.Data;
    });
    TSerialEngine engine;
    TSerialConfig config = Config(server.Address("rfc2217"), 57600);
    config.DataBits = 7;
    config.Parity = 'E';
    config.StopBits = 2;
    std::string error;
    const bool opened = engine.Open(config, error);
    EXPECT_TRUE(opened) << error;
    if (opened) {
        const Bytes out = AllBytes(8);
        EXPECT_EQ(engine.Write(out), static_cast<int32_t>(out.size()));
        EXPECT_EQ(ReadEngine(engine, toClient.size()), toClient);
    }
    peerThread.join();
    EXPECT_EQ(fromClient, AllBytes(8));
    // The last value sent for a command (control lines also use SET-CONTROL).
    auto find = [&](uint8_t cmd, uint8_t below = 255) {
        Bytes found;
        for (const Bytes &s : subs)
            if (s.size() >= 3 && s[0] == 44 && s[1] == cmd && s[2] < below)
                found.assign(s.begin() + 2, s.end());
        return found;
    };
    EXPECT_EQ(find(1), (Bytes{0, 0, 0xE1, 0x00})); // 57600
    EXPECT_EQ(find(2), Bytes{7});
    EXPECT_EQ(find(3), Bytes{3});                   // even
    EXPECT_EQ(find(4), Bytes{2});                   // two stop bits
    // Command 5 carries flow control as well as break, DTR and RTS. The limit of 4 keeps values 0
    // to 3 only, so the later 8 or 11 for the control lines cannot replace the flow control value.
    EXPECT_EQ(find(5, 4), Bytes{1});                // no flow control
    const auto sent = [&](Bytes sub) { return std::find(subs.begin(), subs.end(), sub) != subs.end(); };
    EXPECT_TRUE(sent({44, 5, 8}));                  // DTR on
    EXPECT_TRUE(sent({44, 5, 11}));                 // RTS on
}

TEST(NetworkPort, Rfc2217ReportsModemLinesAndSendsBreakAndControlLines)
{
    LoopbackServer server;
    std::vector<Bytes> subs;
    std::atomic<bool> done{false};
    std::thread peerThread([&] {
        LoopbackConn c = server.Accept(5000);
        ASSERT_TRUE(c.Valid());
        TelnetPeer peer(c);
        c.SendAll(kServerHello);
        peer.PumpUntil([&] { return peer.Data.size() >= 1; });
        // NOTIFY-MODEMSTATE: DCD, DSR and CTS on, RI off; then a byte to read.
        c.SendAll(Bytes{IAC, SB, 44, 107, 0xB0, IAC, SE, 'x'});
        peer.PumpUntil([&] { return done.load(); });
        peer.Pump(200);
        subs = peer.Subs;
    });
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(Config(server.Address("rfc2217")), error)) << error;
    EXPECT_EQ(engine.Write(Bytes{'a'}), 1);
    // The notification was sent ahead of 'x' on the same stream, so once 'x' has been read the
    // modem state has been received too and can be queried without a wait.
    EXPECT_EQ(ReadEngine(engine, 1), Bytes{'x'});
    uint32_t bits = 0;
    EXPECT_TRUE(engine.ModemStatus(bits));
    EXPECT_EQ(bits, static_cast<uint32_t>(msCts | msDsr | msDcd));
    EXPECT_TRUE(engine.SetBreak(true));
    EXPECT_TRUE(engine.SetBreak(false));
    engine.SetDtr(false);
    engine.SetRts(false);
    done = true;
    peerThread.join();
    // Gives the position of the first match, or subs.size() if there is none. Comparing with n
    // therefore proves presence. The order check for break alone would also pass if "off" had
    // never been sent, hence the second check on it.
    const auto at = [&](Bytes sub) { return std::find(subs.begin(), subs.end(), sub) - subs.begin(); };
    const auto n = static_cast<long>(subs.size());
    EXPECT_LT(at({44, 5, 5}), at({44, 5, 6})) << "break on, then off";
    EXPECT_LT(at({44, 5, 6}), n);
    EXPECT_LT(at({44, 5, 9}), n) << "DTR off";
    EXPECT_LT(at({44, 5, 12}), n) << "RTS off";
}

TEST(NetworkPort, RawTcpHasNoModemLinesOrBreak)
{
    LoopbackServer server;
    std::thread peer([&] { LoopbackConn c = server.Accept(5000); c.Receive(1, 2000); });
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(Config(server.Address("tcp")), error)) << error;
    // Starts with bits set so that the zero checked below proves the failed call cleared the
    // value.
    uint32_t bits = 0xFF;
    EXPECT_FALSE(engine.ModemStatus(bits));
    EXPECT_EQ(bits, 0u);
    EXPECT_FALSE(engine.SetBreak(true));
    engine.SetDtr(false); // ignored, and harmless
    EXPECT_EQ(engine.Write(Bytes{'z'}), 1);
    peer.join();
}

class FarEndClose : public ::testing::TestWithParam<const char *> {};

TEST_P(FarEndClose, IsLossOfTheDeviceAfterTheLastData)
{
    const std::string scheme = GetParam();
    LoopbackServer server;
    ServerThread peer(server, [&](LoopbackConn &c, std::atomic<bool> &) {
        TelnetPeer telnet(c);
        if (scheme == "rfc2217")
            c.SendAll(kServerHello);
        // Waits for the client's '?', since data sent before its open is complete would be purged
        // and "bye" would be lost.
        telnet.PumpUntil([&] { return !telnet.Data.empty(); }); // the client is ready
        c.SendAll(std::string("bye"));
        c.Close();
    });
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(Config(server.Address(scheme.c_str())), error)) << error;
    EXPECT_EQ(engine.Write(Bytes{'?'}), 1);
    EXPECT_EQ(ReadEngine(engine, 3), (Bytes{'b', 'y', 'e'}));
    std::vector<uint8_t> buffer(64);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The loss shows only when a later read meets the end of the stream, so reads go on until the
    // port reports closed. Each must return 0, and the deadline keeps a missed loss from looping
    // forever.
    while (engine.IsOpen() && Clock::now() < deadline)
        EXPECT_EQ(engine.Read(buffer, 100), 0);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_TRUE(engine.Port().DeviceLost());
    EXPECT_EQ(engine.Write(Bytes{1}), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FarEndClose, ::testing::Values("tcp", "rfc2217"));

bool WaitUntil(const std::function<bool()> &done, int timeoutMs = 20000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A silent connection costs the receive thread no wake-up: its wait has no
// time-out, yet it still ends for data, and then for a stop or for the far
// end closing (which is the loss of the device).
struct TSilentCase {
    const char *Scheme;
    bool EndByClose;
};

class SilentNetworkPort : public ::testing::TestWithParam<TSilentCase> {};

TEST_P(SilentNetworkPort, WaitsWithNoTimeOutYetEndsForDataAStopOrAClose)
{
#ifdef _WIN32
    GTEST_SKIP() << "the Winsock waits are bounded";
#else
    const TSilentCase tc = GetParam();
    const std::string scheme = tc.Scheme;
    LoopbackServer server;
    std::atomic<int> step{0}; // 1: send the data, 2: close
    ServerThread peer(server, [&](LoopbackConn &c, std::atomic<bool> &stop) {
        TelnetPeer telnet(c);
        if (scheme == "rfc2217")
            c.SendAll(kServerHello);
        telnet.PumpUntil([&] { return !telnet.Data.empty(); }); // the client is ready
        telnet.PumpUntil([&] { return step >= 1 || stop; }, 60000);
        c.SendAll(std::string("ping"));
        telnet.PumpUntil([&] { return step >= 2 || stop; }, 60000);
        c.Close();
    });
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(Config(server.Address(scheme.c_str())), error)) << error;
    EXPECT_TRUE(engine.ReadWaitsWithoutTimeout());
    EXPECT_EQ(engine.Write(Bytes{'?'}), 1);
    TMessageDispatcher dispatcher;
    TMessageQueue queue(64);
    dispatcher.Subscribe(&queue);
    TCommThread thread(&engine, &dispatcher);
    thread.Start();

    ASSERT_TRUE(WaitUntil([&] { return thread.ReadsBegun() > 0; }));
    // A span in which a bounded wait (ReadTimeoutMs) would have run out
    // several times; a slow machine can only make it look quieter.
    const int64_t reads = thread.ReadsBegun();
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * TCommThread::ReadTimeoutMs));
    EXPECT_EQ(thread.ReadsBegun(), reads) << "the receive thread woke on a silent connection";

    step = 1;
    Bytes got;
    TQueueMessage m;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got.size() < 4 && Clock::now() < deadline)
        if (queue.WaitPop(m, 100) == qrOk)
            got.insert(got.end(), m.Data, m.Data + m.Length);
    EXPECT_EQ(got, (Bytes{'p', 'i', 'n', 'g'}));

    if (tc.EndByClose) {
        step = 2;
        EXPECT_TRUE(WaitUntil([&] { return !engine.IsOpen(); }, 10000)) << "the close was not noticed";
        EXPECT_TRUE(engine.Port().DeviceLost());
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        thread.Terminate();
        thread.WaitFor();
        stopped = true;
    });
    const bool inTime = WaitUntil([&] { return stopped.load(); }, 10000);
    // Let a thread that did not hear the stop go, so the test can end.
    step = 2;
    stopper.join();
    EXPECT_TRUE(inTime) << "the stop did not end the wait";
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentNetworkPort,
                         ::testing::Values(TSilentCase{"tcp", false}, TSilentCase{"tcp", true},
                                           TSilentCase{"rfc2217", false}, TSilentCase{"rfc2217", true}),
                         [](const auto &info) {
                             return std::string(info.param.Scheme) + (info.param.EndByClose ? "_close" : "_stop");
                         });

TEST(NetworkPort, WriteTheServerDoesNotTakeTimesOut)
{
    LoopbackServer server;
    ServerThread peer(server, [](LoopbackConn &, std::atomic<bool> &stop) {
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // never reads
    });
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(Config(server.Address("tcp")), error)) << error;
    engine.Port().DeadlockTimeout = 300;
    // 64 MiB, meant to exceed what the socket buffers of both ends take in, so that the write
    // really has to wait for the server.
    const Bytes big(64 << 20, 0x55);
    EXPECT_EQ(engine.Write(big), 0);
    EXPECT_EQ(engine.LastErrorText(), "Timeout during operation");
    EXPECT_TRUE(engine.IsOpen()); // a slow far end is not a lost one
    engine.Close();
}

// A device server that stops reading holds a write for its whole time-out;
// meanwhile the control lines neither wait for it nor are lost, and a close
// calls the write off at once.
TEST(NetworkPort, Rfc2217ControlLinesAndCloseDoNotWaitForAWriteTheServerHolds)
{
    LoopbackServer server;
    std::atomic<bool> opened{false};
    ServerThread peer(server, [&](LoopbackConn &c, std::atomic<bool> &stop) {
        TelnetPeer telnet(c);
        c.SendAll(kServerHello);
        telnet.PumpUntil([&] { return opened.load(); }); // answers the settings
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // reads no more
    });
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(Config(server.Address("rfc2217")), error)) << error;
    opened = true;
    engine.Port().DeadlockTimeout = 600000;
    const Bytes big(64 << 20, 0x55);
    std::atomic<bool> writing{true};
    int32_t result = -1;
    std::thread writer([&] {
        result = engine.Write(big);
        writing = false;
    });
    // The write is held once the connection's buffers are full; the control
    // calls go on another thread, so a wait shows as a time-out, not a hang.
    auto controls = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50 && writing.load(); ++i) {
            engine.SetDtr(i % 2 == 0);
            engine.SetRts(i % 2 == 0);
            uint32_t bits = 0;
            engine.ModemStatus(bits);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(controls.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a control line waited for the write";
    EXPECT_TRUE(writing.load()) << "the write was held throughout";
    auto closed = std::async(std::launch::async, [&] { engine.Close(); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the close waited for the held write";
    closed.get();
    controls.get();
    writer.join();
    EXPECT_EQ(result, 0);
}

// ---- Open failures: clear text, within the time-out, no hang.

enum class Peer { None, Refused, Backlog, Silent, RefusesComPort, EndlessNegotiation, Malformed, NoSettingsAnswer, WrongBaud };

// Name becomes the suffix of the generated test name, so it must be unique and made of letters,
// digits or underscores.
struct FailCase {
    std::string Name;
    std::string Scheme;
    Peer Kind;
    std::string Expected; // part of the error text
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.Name;
}

class OpenFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(OpenFails, WithAClearTextWithinTheTimeout)
{
    const FailCase &c = GetParam();
    // Declared before peer so that it is destroyed after it: the thread that uses the server is
    // joined first. Both stay null in the Refused case, where nothing listens on the port.
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<ServerThread> peer;
    uint16_t port = 0;
    if (c.Kind == Peer::Refused) {
        port = LoopbackServer::FreePort();
    } else {
        server = std::make_unique<LoopbackServer>(c.Kind == Peer::Backlog ? 0 : 4);
        port = server->Port();
        if (c.Kind == Peer::Backlog) {
            if (!server->FillBacklog())
                GTEST_SKIP() << "this system answers connections beyond the listen queue";
        } else {
            const Peer kind = c.Kind;
            peer = std::make_unique<ServerThread>(*server, [kind](LoopbackConn &conn, std::atomic<bool> &stop) {
                TelnetPeer telnet(conn);
                if (kind == Peer::RefusesComPort)
                    conn.SendAll(Bytes{IAC, DONT, 44, IAC, WILL, 0});
                if (kind == Peer::NoSettingsAnswer || kind == Peer::WrongBaud) {
                    // Only WrongBaud replies, and then with 9600 whatever was asked. For
                    // NoSettingsAnswer the forced rate has no effect, because Answer returns
                    // before looking at it.
                    telnet.AnswerSettings = kind == Peer::WrongBaud;
                    telnet.ForcedBaud = 9600;
                    conn.SendAll(kServerHello);
                }
                // Lives outside the loop and wraps from 255 to 0, so four bursts of 64 go through
                // all option numbers and the next burst starts over.
                uint8_t option = 0;
                while (!stop) {
                    if (kind == Peer::EndlessNegotiation) {
                        // Every option but COM-PORT, requested and withdrawn, forever.
                        Bytes burst;
                        for (int i = 0; i < 64; ++i, ++option) {
                            // Mentioning COM-PORT would give the client the answer it waits for.
                            // Skipping it keeps traffic flowing while the question stays open, so
                            // the time-out must not be extended by unrelated bytes.
                            if (option == 44)
                                continue;
                            burst.insert(burst.end(), {IAC, static_cast<uint8_t>(i % 2 ? DO : WILL), option, IAC, NOP});
                            burst.insert(burst.end(), {IAC, static_cast<uint8_t>(i % 2 ? DONT : 252), option});
                        }
                        if (!conn.SendAll(burst))
                            break;
                    } else if (kind == Peer::Malformed) {
                        Bytes junk = {IAC, 17, IAC, SB, 44, 101};
                        junk.insert(junk.end(), 3000, 0x41); // never terminated
                        // The tail opens another subnegotiation and stops right after an IAC, so
                        // the next round begins in the middle of an unfinished sequence.
                        junk.insert(junk.end(), {IAC, SE, IAC, SB, IAC, IAC, IAC});
                        if (!conn.SendAll(junk))
                            break;
                    }
                    // Takes in whatever the client sends, so its replies do not pile up unread,
                    // and paces the loop. For the silent server this is all that happens until the
                    // client gives up.
                    telnet.Pump(10);
                    if (conn.PeerClosed())
                        break;
                }
            });
        }
    }
    TSerialEngine engine;
    std::string error;
    const std::string address = c.Scheme + "://127.0.0.1:" + std::to_string(port);
    const auto started = Clock::now();
    EXPECT_FALSE(engine.Open(Config(address), error));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_NE(error.find(c.Expected), std::string::npos) << error;
    EXPECT_NE(error.find("127.0.0.1 port " + std::to_string(port)), std::string::npos) << error;
    // Resolution, connect, negotiation and settings each have the time-out.
    EXPECT_LT(took, 2 * TNetworkBinding::DefaultTimeoutMs + 2000);
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_FALSE(engine.Port().IsActive());
}

// The silent, endless and malformed servers share one expected text: bytes that do not settle the
// COM-PORT option count as no answer. The last case follows from Config's default of 115200
// against the forced 9600.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    ::testing::Values(
        FailCase{"Refused", "tcp", Peer::Refused, "cannot connect to"},
        FailCase{"RefusedRfc2217", "rfc2217", Peer::Refused, "cannot connect to"},
        FailCase{"ListenerNeverAccepts", "tcp", Peer::Backlog, "cannot connect to"},
        FailCase{"ServerNeverAnswers", "rfc2217", Peer::Silent, "no answer to the RFC 2217"},
        FailCase{"ServerRefusesComPort", "rfc2217", Peer::RefusesComPort, "refused the RFC 2217"},
        FailCase{"EndlessNegotiation", "rfc2217", Peer::EndlessNegotiation, "no answer to the RFC 2217"},
        FailCase{"MalformedNegotiation", "rfc2217", Peer::Malformed, "no answer to the RFC 2217"},
        FailCase{"SettingsNotConfirmed", "rfc2217", Peer::NoSettingsAnswer, "did not confirm the line settings"},
        FailCase{"SettingsNotTaken", "rfc2217", Peer::WrongBaud, "set 9600 baud instead of 115200"}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return info.param.Name; });

TEST(NetworkPort, NameThatIsNoAddressFailsAtOnce)
{
    TSerialEngine engine;
    std::string error;
    EXPECT_FALSE(engine.Open(Config("tcp://nohostport"), error));
    EXPECT_NE(error.find("is not a network address"), std::string::npos) << error;
}

TEST(NetworkPort, UnknownHostFailsWithinTheTimeout)
{
    TSerialEngine engine;
    std::string error;
    const auto started = Clock::now();
    // The .invalid domain is reserved and never resolves, so the open ends at name resolution.
    // That is why the bound allows for a single time-out plus a margin.
    EXPECT_FALSE(engine.Open(Config("tcp://no-such-host.invalid:4000"), error));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(),
              TNetworkBinding::DefaultTimeoutMs + 2000);
    EXPECT_NE(error.find("cannot resolve host no-such-host.invalid"), std::string::npos) << error;
}

} // namespace

namespace {

// A peer on the loopback interface that sends Bytes() flat out once a
// client connects, then closes.
class TFloodPeer {
public:
    explicit TFloodPeer(size_t size) : FData(size)
    {
        for (size_t i = 0; i < size; ++i)
            FData[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
        FThread = std::thread([this, started = FGo.get_future()] {
            LoopbackConn c = FServer.Accept(10000);
            // What comes before the open has ended is purged with the
            // driver's queues.
            started.wait();
            for (size_t at = 0; c.Valid() && at < FData.size(); at += kBlock)
                if (!c.SendAll(FData.data() + at, std::min(kBlock, FData.size() - at)))
                    break;
                else
                    FSent.store(std::min(at + kBlock, FData.size()));
        });
    }
    ~TFloodPeer() { Join(); }
    // The client has opened the port: the flood begins.
    void Go()
    {
        if (!FStarted.exchange(true))
            FGo.set_value();
    }
    void Join()
    {
        Go();
        if (FThread.joinable())
            FThread.join();
    }
    std::string Address() const { return FServer.Address("tcp"); }
    const Bytes &Data() const { return FData; }
    size_t Sent() const { return FSent.load(); }

private:
    static constexpr size_t kBlock = 65536;
    LoopbackServer FServer;
    Bytes FData;
    std::atomic<size_t> FSent{0};
    std::promise<void> FGo;
    std::atomic<bool> FStarted{false};
    std::thread FThread;
};

// Far more than the queue and both ends' socket buffers hold together.
constexpr size_t kFlood = size_t{48} << 20;

class PacedNetworkPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(engine.Open(Config(peer.Address()), error)) << error;
        peer.Go();
        dispatcher.Subscribe(&record);
        dispatcher.Subscribe(&other);
        thread = std::make_unique<TCommThread>(&engine, &dispatcher);
        thread->SetPacingQueue(&record);
        thread->Start();
    }
    void TearDown() override
    {
        // Whatever happened, the thread must be able to end.
        record.Shutdown();
        thread.reset();
        engine.Close();
        peer.Join();
    }

    TFloodPeer peer{kFlood};
    TSerialEngine engine;
    TMessageDispatcher dispatcher;
    TMessageQueue record{64};
    TMessageQueue other{8}; // a consumer that falls behind: it keeps its drops
    std::unique_ptr<TCommThread> thread;
};

// The taker of the record stands still while the peer sends flat out: the
// receive thread stops reading and TCP holds the peer back; once the taker
// goes on, every byte arrives in order and the record refused nothing.
TEST_F(PacedNetworkPort, AFullRecordStopsReadingAndEveryByteArrivesInOrder)
{
    ASSERT_TRUE(WaitUntil([&] { return thread->WaitingForRoom(); })) << "the thread never stopped reading";
    EXPECT_EQ(record.Count(), record.Capacity());
    EXPECT_EQ(record.Dropped(), 0);
    EXPECT_LT(peer.Sent(), kFlood) << "the peer was not held back";

    Bytes got;
    got.reserve(kFlood);
    TQueueMessage m;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (got.size() < kFlood && Clock::now() < deadline)
        if (record.WaitPop(m, 100) == qrOk)
            got.insert(got.end(), m.Data, m.Data + m.Length);
    ASSERT_EQ(got.size(), kFlood);
    EXPECT_TRUE(got == peer.Data()) << "bytes lost, doubled or reordered";
    EXPECT_EQ(record.Dropped(), 0);
    EXPECT_GT(other.Dropped(), 0) << "only the record holds the reader back";
}

TEST_F(PacedNetworkPort, AStopEndsAThreadHeldByAFullRecord)
{
    ASSERT_TRUE(WaitUntil([&] { return thread->WaitingForRoom(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        thread->Terminate();
        thread->WaitFor();
        stopped = true;
    });
    const bool inTime = WaitUntil([&] { return stopped.load(); }, 10000);
    // Let a thread that did not hear the stop go, so the test can end.
    record.Clear();
    stopper.join();
    EXPECT_TRUE(inTime) << "the stop was not heard while waiting for room";
    EXPECT_TRUE(thread->Finished());
}

} // namespace
