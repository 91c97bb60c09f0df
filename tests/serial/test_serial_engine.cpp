// Serial engine on real pseudo-terminals: open/reopen/close, whole writes,
// bounded reads, error texts kept per thread, and loss of the device.
#include "FakeSerialBinding.h"
#include "PtyPair.h"
#include "uCommThread.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
// Both platforms describe the same two failures with their own codes, so the tests can compare
// error texts without naming a platform.
constexpr int32_t kInvalidParameter = ERROR_INVALID_PARAMETER;
constexpr int32_t kPathNotFound = ERROR_PATH_NOT_FOUND;

// The line settings cannot be read back past the exclusive open here.
void ExpectBaud(PtyPair &, uint32_t) {}

// CPU time of the whole process, kernel plus user, over all its threads. Only the difference
// between two readings is of use to a test.
double ProcessCpuMs()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](FILETIME f) {
        // FILETIME counts units of 100 ns, split over two 32-bit halves. Dividing by 1e4 gives
        // milliseconds: 15,000,000 units are 1500 ms.
        return static_cast<double>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}
#else
constexpr int32_t kInvalidParameter = EINVAL;
constexpr int32_t kPathNotFound = ENOENT;

// The kernel fills this by layout, so the order, types and array length of the fields must match
// its own struct. The size also goes into the request number below, so a changed field would
// change the ioctl itself.
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTCGETS2 = _IOR('T', 0x2A, KernelTermios2);

// Reads the rate as a plain number, which also works for rates without a constant of their own,
// such as 250000. A failing ASSERT_EQ leaves only this helper; the calling test goes on.
void ExpectBaud(PtyPair &pty, uint32_t baud)
{
    KernelTermios2 t {};
    ASSERT_EQ(::ioctl(pty.Slave(), kTCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, baud);
}

double ProcessCpuMs()
{
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    // Seconds times 1e3 and microseconds divided by 1e3 are both milliseconds: 1 s and 250000 us
    // make 1250.
    return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 +
           ru.ru_stime.tv_usec / 1e3;
}
#endif

// Fields not set here keep the defaults of TSerialConfig. Tests that need other data or stop bits
// change them in the returned copy.
TSerialConfig ConfigFor(const std::string &path, int32_t baud = 115200, char parity = 'N')
{
    TSerialConfig c;
    c.PortName = path;
    c.BaudRate = baud;
    c.Parity = parity;
    return c;
}

std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Rounds down to whole milliseconds, so 95.9 ms count as 95. The steady clock keeps the result
// independent of changes to the system time.
long long MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The device is free again exactly when another port object can take it.
bool DeviceIsFree(const std::string &path)
{
    // A successful probe really opens the device, so it cannot be used while the test itself still
    // needs to hold it.
    TBlockSerial probe;
    probe.OpenDevice(path);
    return probe.LastErrorCode() == 0;
}

} // namespace

// Windows reaches ports from COM10 up only through the device namespace prefix. The mapping is
// plain text work, so the same table is checked on every platform.
TEST(SerialEngine, DeviceNamesOfComTenAndAboveUseTheDeviceNamespace)
{
    struct Case { const char *port; const char *device; };
    // com10 shows that letter case does not matter for the match and is kept in the result. A name
    // that already has the prefix must not get it twice, and COMx, COM and the empty name have no
    // port number to judge, so they come back as given.
    const Case cases[] = {
        {"COM12", "\\\\.\\COM12"}, {"com10", "\\\\.\\com10"}, {"COM3", "COM3"}, {"COM9", "COM9"},
        {"\\\\.\\COM12", "\\\\.\\COM12"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COMx", "COMx"},
        {"COM", "COM"}, {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TSerialEngine::DeviceNameFor(c.port), c.device) << c.port;
}

// One engine goes through a whole session. The steps build on each other: the reads count on
// exactly the ten bytes sent just before them.
TEST(SerialEngine, OpenWriteReadClose)
{
    PtyPair pty;
    TSerialEngine engine;
    EXPECT_FALSE(engine.IsOpen());
    // Starts non-empty, so the check after Open proves that success clears the text.
    std::string error = "stale";
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath(), 230400), error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(engine.IsOpen());
    ExpectBaud(pty, 230400u);

    // CR, LF and the control bytes must arrive unchanged. A terminal left in its usual text mode
    // would translate some of them.
    const auto payload = Bytes("hello\r\n\x01\x02");
    EXPECT_EQ(engine.Write(payload), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(pty.ReadMaster(payload.size(), 2000), payload);
    EXPECT_EQ(engine.Write(std::vector<uint8_t>{}), 0) << "empty data";
    // Looks at the far end too: an empty write must put nothing on the line, not merely return 0.
    EXPECT_TRUE(pty.DrainMaster(50).empty());

    ASSERT_TRUE(pty.WriteMaster(std::string("0123456789")));
    // Waits up to about half a second (100 times 5 ms) for all ten bytes to be queued. Without
    // this the reads below could catch only part of them and return smaller counts.
    for (int i = 0; i < 100 && engine.Port().QueuedBytes() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<uint8_t> small(4);
    // The buffer's size is the upper limit of a read: four of the ten bytes are taken, and the
    // other six stay for the next call.
    EXPECT_EQ(engine.Read(small, 100), 4);
    EXPECT_EQ(small, Bytes("0123"));
    std::vector<uint8_t> big(64);
    // The return value tells how many bytes are valid, so only the first n of the buffer are
    // compared below.
    const int32_t n = engine.Read(big, 100);
    ASSERT_EQ(n, 6) << "the rest of what was waiting, no more";
    EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + n), Bytes("456789"));

    engine.Close();
    EXPECT_FALSE(engine.IsOpen());
    EXPECT_TRUE(DeviceIsFree(pty.SlavePath()));
    // A closed engine reports 0 bytes, the same as an idle line does for a read. A caller has to
    // ask IsOpen to tell the two apart.
    EXPECT_EQ(engine.Write(payload), 0) << "closed";
    EXPECT_EQ(engine.Read(big, 100), 0) << "closed";
}

// Read returns 0 in both situations, so the elapsed time has to show the difference.
TEST(SerialEngine, ReadOnAnIdlePortWaitsTheTimeoutAndOnAClosedEngineReturnsAtOnce)
{
    PtyPair pty;
    TSerialEngine engine;
    std::vector<uint8_t> buf(4096);
    auto t0 = Clock::now();
    EXPECT_EQ(engine.Read(buf, 2000), 0);
    EXPECT_LT(MsSince(t0), 1000) << "closed: no wait";

    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    t0 = Clock::now();
    EXPECT_EQ(engine.Read(buf, 100), 0);
    const auto waited = MsSince(t0);
    // The lower bound leaves 5 ms for timer steps and for the rounding in MsSince. The upper one
    // is wide, so a busy machine does not fail the test.
    EXPECT_GE(waited, 95);
    EXPECT_LT(waited, 3000);
    EXPECT_TRUE(engine.IsOpen()) << "an idle line is not a lost one";
}

// A stop of the receive thread ends its wait for input at once, whatever
// time-out the wait was given, and the port stays usable.
TEST(SerialEngine, AnInterruptEndsAReadWaitingForInput)
{
    PtyPair pty;
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    std::atomic<bool> done{false};
    std::atomic<int32_t> got{-1};
    std::thread reader([&] {
        std::vector<uint8_t> buf(4096);
        // With no time-out where the port allows one: only the interrupt ends it.
        got = engine.Read(buf, engine.ReadWaitsWithoutTimeout() ? -1 : 120000);
        done = true;
    });
    engine.InterruptRead();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ended = done;
    if (!ended)
        pty.WriteMaster("x"); // let a reader that did not hear it go
    reader.join();
    EXPECT_TRUE(ended) << "the wait went on after the interrupt";
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(engine.IsOpen()) << "an interrupted wait is no loss";
    ASSERT_TRUE(pty.WriteMaster("ok"));
    std::vector<uint8_t> buf(16);
    int32_t n = 0;
    for (int i = 0; i < 50 && n < 2; ++i)
        n += engine.Read(buf, 100);
    EXPECT_EQ(n, 2);
}

#ifndef _WIN32
// A silent line costs the receive thread no wake-up: its wait has no
// time-out, and still ends for data and for a hang-up, which is a loss.
TEST(SerialEngine, AWaitWithNoTimeoutEndsForDataAndForAHangUp)
{
    PtyPair pty;
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    ASSERT_TRUE(engine.ReadWaitsWithoutTimeout());
    std::atomic<int> stage{0};
    std::string got;
    std::thread reader([&] {
        std::vector<uint8_t> buf(4096);
        while (got.size() < 4) {
            const int32_t n = engine.Read(buf, -1);
            got.append(buf.begin(), buf.begin() + std::max(n, 0));
        }
        stage = 1;
        while (engine.IsOpen())
            engine.Read(buf, -1);
        stage = 2;
    });
    ASSERT_TRUE(pty.WriteMaster("data"));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (stage < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stage.load(), 1);
    pty.CloseMaster();
    while (stage < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ended = stage == 2;
    if (!ended)
        engine.InterruptRead();
    if (!ended)
        engine.Close();
    reader.join();
    EXPECT_EQ(got, "data");
    EXPECT_TRUE(ended) << "the hang-up did not end the wait";
}
#endif

TEST(SerialEngine, OpenFailuresReturnTheTextAndReleaseTheDevice)
{
    PtyPair pty;
    struct Case { const char *name; TSerialConfig config; std::string text; bool deviceFree; };
    TSerialConfig badBits = ConfigFor(pty.SlavePath());
    // Nine data bits, a stop value of 7 and, in the table, a rate of zero must be refused as
    // invalid parameters even though the device itself exists and is free.
    badBits.DataBits = 9;
    TSerialConfig badStop = ConfigFor(pty.SlavePath());
    badStop.StopBits = 7;
    const Case cases[] = {
        {"missing device", ConfigFor("/nonexistent/ttyUSB9"), TBlockSerial::GetErrorDesc(kPathNotFound), true},
        {"unsupported data bits", badBits, TBlockSerial::GetErrorDesc(kInvalidParameter), true},
        {"unsupported stop bits", badStop, TBlockSerial::GetErrorDesc(kInvalidParameter), true},
        {"zero baud rate", ConfigFor(pty.SlavePath(), 0), TBlockSerial::GetErrorDesc(kInvalidParameter), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, so no error text or half-open state carries over from the
        // one before.
        TSerialEngine engine;
        std::string error;
        EXPECT_FALSE(engine.Open(c.config, error));
        EXPECT_EQ(error, c.text);
        EXPECT_FALSE(engine.IsOpen());
        EXPECT_TRUE(DeviceIsFree(pty.SlavePath())) << "a failed open must not keep the device";
    }
}

TEST(SerialEngine, OpenOfADeviceHeldElsewhereFailsWithTheSystemsText)
{
    if (PtyPair::UnderWine())
        GTEST_SKIP() << "Wine lets a second handle open a COM port that is already open";
    PtyPair pty;
    // The holder is a separate port object, so the refusal has to come from the system and not
    // from the engine's own record of being open.
    TBlockSerial holder;
    holder.OpenDevice(pty.SlavePath());
    ASSERT_EQ(holder.LastErrorCode(), 0);
    TSerialEngine engine;
    std::string error;
    EXPECT_FALSE(engine.Open(ConfigFor(pty.SlavePath()), error));
#ifdef _WIN32
    // A port in use may be reported with either code, so either text passes.
    EXPECT_TRUE(error == TBlockSerial::GetErrorDesc(ERROR_ACCESS_DENIED) ||
                error == TBlockSerial::GetErrorDesc(ERROR_SHARING_VIOLATION))
        << error;
#else
    EXPECT_EQ(error, std::strerror(EBUSY));
#endif
}

// No Close is needed between two calls of Open. The second call names the device the engine
// already holds, so its own exclusive hold must not get in the way; the third changes the device
// and has to release the first.
TEST(SerialEngine, OpenOnAnOpenEngineReopensWithTheNewSettings)
{
    PtyPair first, second;
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(first.SlavePath(), 9600), error)) << error;
    ASSERT_TRUE(engine.Open(ConfigFor(first.SlavePath(), 19200, 'O'), error)) << error;
    ExpectBaud(first, 19200u);
    // Parity is taken from the engine's stored settings, since a pty does not keep it on the line.
    EXPECT_EQ(engine.Config().Parity, 'O');

    ASSERT_TRUE(engine.Open(ConfigFor(second.SlavePath(), 38400), error)) << error;
    EXPECT_TRUE(DeviceIsFree(first.SlavePath())) << "the old device is released";
    EXPECT_EQ(engine.Write(Bytes("x")), 1);
    EXPECT_EQ(second.ReadMaster(1, 1000), Bytes("x"));
}

// The order is the point here: the other port must open after the first Close and before the
// second.
TEST(SerialEngine, SecondCloseDoesNotTouchWhateverTookTheDeviceSince)
{
    PtyPair pty;
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    engine.Close();
    // Likely reuses the descriptor number the engine had: a second real
    // close would cut this port off.
    TBlockSerial other;
    other.OpenDevice(pty.SlavePath());
    ASSERT_EQ(other.LastErrorCode(), 0);
    engine.Close();
    EXPECT_FALSE(engine.IsOpen());
    // The full count, the zero error code and the bytes at the far end together show that the port
    // still has a working descriptor.
    EXPECT_EQ(other.SendBytes("still", 5), 5);
    EXPECT_EQ(other.LastErrorCode(), 0);
    EXPECT_EQ(pty.ReadMaster(5, 1000), Bytes("still"));
}

// Two threads use one port object at once. If they shared one error state, a successful read
// between the failed write and the check of its text would wipe the timeout out.
TEST(SerialEngine, FailedWriteKeepsItsOwnErrorTextWhileTheReceiveThreadReads)
{
    if (PtyPair::UnderWine())
        GTEST_SKIP() << "Wine neither aborts nor cancels a pending serial write, so a write timeout cannot be provoked";
    PtyPair pty;
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    // Lowered so that the stuck write below gives up soon.
    engine.Port().DeadlockTimeout = 200;

    // Keep the read side busy: the far end sends, the receive thread reads
    // and records success after success.
    std::atomic<bool> stop{false};
    // The result of WriteMaster is not looked at: steady traffic is what counts here, not that
    // each chunk gets through.
    std::thread feeder([&] {
        const std::string chunk(512, 'r');
        while (!stop.load()) {
            pty.WriteMaster(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    TMessageDispatcher dispatcher;
    // Subscribed before the reader starts, so no early message is missed. Nobody pops this queue,
    // so it may fill up; that is why the check at the end adds the dropped messages to the pushed
    // ones.
    TMessageQueue queue(64);
    dispatcher.Subscribe(&queue);
    TCommThread reader(&engine, &dispatcher);
    reader.Start();

    // Nobody reads the far end, so a large write cannot complete in time.
    const std::vector<uint8_t> big(4 << 20, 'w');
    // 4 << 20 is 4194304 bytes, far more than a pty buffers. Part of them may have gone out by the
    // time limit, yet Write reports 0 and not a partial count.
    EXPECT_EQ(engine.Write(big), 0);
    // Asked on the thread that made the write, because the error belongs to the calling thread.
    EXPECT_EQ(engine.LastErrorText(), "Timeout during operation");
    EXPECT_EQ(engine.Port().LastErrorCode(), ErrTimeout);
    EXPECT_TRUE(engine.IsOpen()) << "a timed-out write does not end the connection";

    // Terminate asks the thread to stop and WaitFor waits until it has. Both threads must be
    // finished before the engine, the queue and the stop flag they use go out of scope.
    reader.Terminate();
    reader.WaitFor();
    stop.store(true);
    feeder.join();
    EXPECT_GT(queue.TotalPushed() + queue.Dropped(), 0) << "the receive thread was reading";
    // The timeout of this thread's write must not be taken for a failure of the receive thread.
    EXPECT_TRUE(reader.FailureText().empty());
}

// The test thread only polls IsOpen after the hang-up, so the loss must be noticed without a Read
// or Write from it. Afterwards the same engine has to be usable again.
TEST(SerialEngine, HangUpWhileReceivingClosesTheEngineWithoutSpinning)
{
    if (!PtyPair::HasHangUp)
        GTEST_SKIP() << "the null-modem link under Wine keeps the line up: no hang-up to detect";
    PtyPair pty;
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    TMessageDispatcher dispatcher;
    TMessageQueue queue(16);
    dispatcher.Subscribe(&queue);
    TCommThread reader(&engine, &dispatcher);
    std::atomic<int> notices{0};
    reader.SetOnTerminate([&](TCommThread *) { notices.fetch_add(1); });
    reader.Start();

    ASSERT_TRUE(pty.WriteMaster(std::string("last words")));
    TQueueMessage m;
    // Waits for a message to come through before the line is cut, so the hang-up meets a thread
    // that is known to be receiving.
    ASSERT_EQ(queue.WaitPop(m, 2000), qrOk);
    pty.CloseMaster();

    const auto t0 = Clock::now();
    // The loss is noticed on another thread at some later moment, hence a poll with a limit of 3 s
    // instead of a single check.
    while (engine.IsOpen() && MsSince(t0) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(engine.IsOpen()) << "the lost device must show as closed";
    EXPECT_EQ(engine.Write(Bytes("x")), 0);

    // The thread stays until asked to stop, but must not burn the CPU.
    const double cpu0 = ProcessCpuMs();
    // A thread spinning through this pause would use close to 400 ms of CPU time. The limit of 150
    // leaves room for ordinary wake-ups.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LT(ProcessCpuMs() - cpu0, 150.0) << "the receive thread spins on the lost device";

    // Must come before Terminate, or the notice could be delivered as the thread ends. The count
    // of zero below also shows that the hang-up alone did not raise one.
    reader.SetOnTerminate(nullptr);
    const auto t1 = Clock::now();
    reader.Terminate();
    reader.WaitFor();
    EXPECT_LT(MsSince(t1), 1000);
    EXPECT_EQ(notices.load(), 0) << "a cleared notice is not delivered";

    // The window closes and later reopens: the port object must let go.
    engine.Close();
    PtyPair replacement;
    // The write and its arrival at the new pty show that nothing of the lost device is left in the
    // engine.
    ASSERT_TRUE(engine.Open(ConfigFor(replacement.SlavePath()), error)) << error;
    EXPECT_EQ(engine.Write(Bytes("back")), 4);
    EXPECT_EQ(replacement.ReadMaster(4, 1000), Bytes("back"));
}

TEST(SerialEngine, OpensAPtyAtANonStandardRate)
{
    if (PtyPair::UnderWine())
        GTEST_SKIP() << "Wine cannot set non-standard baud rates on a pseudo-terminal";
    // The pty keeps the rate but forces eight data bits and no parity:
    // reading the settings back must not count that as a refusal.
    struct Case { int32_t baud, bits; char parity; int32_t stop; };
    // None of these rates has a standard constant. The last two rows also ask for settings the pty
    // will not keep: 7 bits with parity E reads back as 8 bits with none.
    const Case cases[] = {{1234567, 8, 'N', 0}, {250000, 7, 'E', 2}, {31250, 5, 'M', 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        // A new pty for each row, so the rate read back cannot be left over from the row before.
        PtyPair pty;
        TSerialConfig config = ConfigFor(pty.SlavePath(), c.baud, c.parity);
        config.DataBits = c.bits;
        config.StopBits = c.stop;
        TSerialEngine engine;
        std::string error;
        ASSERT_TRUE(engine.Open(config, error)) << error;
        ExpectBaud(pty, static_cast<uint32_t>(c.baud));
        EXPECT_EQ(engine.Write(Bytes("r")), 1);
        EXPECT_EQ(pty.ReadMaster(1, 1000), Bytes("r"));
    }
}

// A pty has no modem control lines, so the test for DSR or CTS cannot succeed. The lines can be
// asked only once the device is open, so the failure comes while it is held and has to give it
// back.
TEST(SerialEngine, ControlLineTestOnAPtyFailsWithNoAnswerAndReleasesTheDevice)
{
    struct Case { const char *name; bool dsr, cts; };
    const Case cases[] = {{"DSR", true, false}, {"CTS", false, true}, {"both", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        // The port object alone ...
        TBlockSerial port;
        // Set before OpenDevice, since the check is part of opening.
        port.TestDSR = c.dsr;
        port.TestCTS = c.cts;
        port.OpenDevice(pty.SlavePath());
        EXPECT_EQ(port.LastErrorCode(), ErrNoDeviceAnswer);
        EXPECT_EQ(port.LastErrorText(), "No device answer detected");
        EXPECT_FALSE(port.IsActive());
        EXPECT_TRUE(DeviceIsFree(pty.SlavePath()));

        // ... and through the engine.
        TSerialEngine engine;
        // The engine's port object exists before Open, and flags set on it must survive into the
        // open. If Open reset them, it would succeed here.
        engine.Port().TestDSR = c.dsr;
        engine.Port().TestCTS = c.cts;
        std::string error;
        EXPECT_FALSE(engine.Open(ConfigFor(pty.SlavePath()), error));
        EXPECT_EQ(error, "No device answer detected");
        EXPECT_FALSE(engine.IsOpen());
        EXPECT_TRUE(DeviceIsFree(pty.SlavePath())) << "a failed open must not keep the device";
    }
}

// ---------------------------------------------------------------------------
// Writes beside the control lines, a close during a held write, and the
// bytes a failed write still put on the line.

namespace {

// Waits on the fake device's own lock until cond holds; false after 10 s.
bool WaitOnFake(FakeSerialBinding::TState &state, const std::function<bool()> &cond)
{
    std::unique_lock<std::mutex> lock(state.Lock);
    return state.Changed.wait_for(lock, std::chrono::seconds(10), cond);
}

} // namespace

TEST(SerialEngine, ControlLinesAndModemStatusNeverWaitForAWriteTheDeviceHolds)
{
    auto state = std::make_shared<FakeSerialBinding::TState>();
    state->ModemLines = true;
    state->ModemStatus = msCts | msDcd;
    TSerialEngine engine(std::make_unique<FakeSerialBinding>(state));
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor("fake0"), error)) << error;
    {
        std::lock_guard<std::mutex> g(state->Lock);
        state->HoldWrites = true;
        state->ControlCalls.clear();
    }
    std::thread writer([&] { EXPECT_EQ(engine.Write(reinterpret_cast<const uint8_t *>("abc"), 3), 3); });
    ASSERT_TRUE(WaitOnFake(*state, [&] { return state->HeldWrites == 1; }));

    // On another thread, so that a wait shows as a timeout here, not a hang.
    auto controls = std::async(std::launch::async, [&] {
        uint32_t bits = 0;
        const bool status = engine.ModemStatus(bits);
        engine.SetDtr(false);
        engine.SetRts(false);
        const bool brk = engine.SetBreak(true) && engine.SetBreak(false);
        return std::make_tuple(status, bits, brk);
    });
    const bool answered = controls.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> g(state->Lock);
        EXPECT_TRUE(answered) << "a control line waited for the write";
        EXPECT_EQ(state->HeldWrites, 1) << "the write was still held throughout";
        state->HoldWrites = false;
    }
    state->Changed.notify_all();
    writer.join();
    const auto [status, bits, brk] = controls.get();
    EXPECT_TRUE(status);
    EXPECT_EQ(bits, static_cast<uint32_t>(msCts | msDcd));
    EXPECT_TRUE(brk);
    std::lock_guard<std::mutex> g(state->Lock);
    EXPECT_EQ(state->ControlCalls, (std::vector<std::string>{"dtr=0", "rts=0", "break=1", "break=0"}));
    EXPECT_EQ(state->Written, Bytes("abc"));
}

TEST(SerialEngine, AWriteCutShortReportsTheBytesThatWentOut)
{
    struct Case {
        const char *Name;
        int32_t Accepts;
        int32_t Sent;
    };
    for (const Case &c : {Case{"none", -1, 0}, Case{"some", 4, 4}, Case{"all but the end", 7, 7}}) {
        SCOPED_TRACE(c.Name);
        auto state = std::make_shared<FakeSerialBinding::TState>();
        TSerialEngine engine(std::make_unique<FakeSerialBinding>(state));
        std::string error;
        ASSERT_TRUE(engine.Open(ConfigFor("fake0"), error)) << error;
        state->WriteResult = EIO;
        state->WriteAccepts = c.Accepts;
        int32_t sent = -1;
        EXPECT_EQ(engine.Write(reinterpret_cast<const uint8_t *>("abcdefgh"), 8, sent), 0) << "never a partial count";
        EXPECT_EQ(sent, c.Sent);
        EXPECT_EQ(state->Written, Bytes(std::string("abcdefgh").substr(0, static_cast<size_t>(c.Sent))));
        EXPECT_NE(engine.LastErrorText(), "OK");
    }
}

#ifndef _WIN32
// A peer that does not read fills the pty: the write waits for room. A
// close then ends it at once, and the writer hears how much went out.
TEST(SerialEngine, CloseEndsAWriteThePeerHoldsAndTheWriterHearsWhatWentOut)
{
    PtyPair pty;
    TSerialEngine engine;
    std::string error;
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    // Without the cancel the close would wait for this.
    engine.Port().DeadlockTimeout = 600000;
    const std::vector<uint8_t> big(1 << 20, 'x');
    int32_t result = -1;
    int32_t sent = -1;
    std::thread writer([&] { result = engine.Write(big.data(), static_cast<int32_t>(big.size()), sent); });
    // Bytes at the peer: the write is under way (and cannot finish unread).
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int queued = 0;
    while ((::ioctl(pty.Master(), FIONREAD, &queued) != 0 || queued == 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(queued, 0);

    auto closed = std::async(std::launch::async, [&] { engine.Close(); });
    const bool returned = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the close waited for the held write";
    if (!returned)
        pty.CloseMaster(); // lets the write fail, so the test can end
    closed.get();
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(big.size()));
    EXPECT_FALSE(engine.IsOpen());

    // The next opening writes again.
    ASSERT_TRUE(engine.Open(ConfigFor(pty.SlavePath()), error)) << error;
    pty.DrainMaster(50);
    EXPECT_EQ(engine.Write(reinterpret_cast<const uint8_t *>("ok"), 2), 2);
    EXPECT_EQ(pty.ReadMaster(2, 2000), Bytes("ok"));
}
#endif
