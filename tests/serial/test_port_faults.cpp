// Port object and engine against what real adapters do and a pty cannot:
// line errors arriving while sending, drivers that substitute settings,
// steps of an open that fail after the device was taken, waits that fail at
// once, and a device that disappears between the open check and the write.
#include "FakeSerialBinding.h"
#include "uCommThread.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using TState = FakeSerialBinding::TState;

// System codes as the fake reports them; any code outside the port layer's
// own range stands for "the system said so".
constexpr int32_t kGoneCode = 5;
constexpr int32_t kOtherCode = 22;

std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

TSerialConfig Config(int32_t baud = 115200, int32_t bits = 8, char parity = 'N', int32_t stop = 0)
{
    TSerialConfig c;
    c.PortName = "fake0";
    c.BaudRate = baud;
    c.DataBits = bits;
    c.Parity = parity;
    c.StopBits = stop;
    return c;
}

class PortFaults : public ::testing::Test {
protected:
    void OpenEngine(const TSerialConfig &c = Config())
    {
        std::string error;
        ASSERT_TRUE(engine.Open(c, error)) << error;
    }
    void Deliver(const std::string &s)
    {
        std::lock_guard<std::mutex> g(state->Lock);
        state->Input.insert(state->Input.end(), s.begin(), s.end());
    }
    template <class F>
    void With(F f)
    {
        std::lock_guard<std::mutex> g(state->Lock);
        f(*state);
    }
    bool DeviceHeld()
    {
        std::lock_guard<std::mutex> g(state->Lock);
        return state->IsOpen;
    }

    std::shared_ptr<TState> state = std::make_shared<TState>();
    TSerialEngine engine{std::make_unique<FakeSerialBinding>(state)};
};

// ---- receive-side line errors stay with the reader -----------------------

struct RxKind {
    const char *name;
    uint64_t TLineErrorCounts::*field;
    int32_t code;
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const RxKind &c, std::ostream *os)
{
    *os << c.name;
}
const RxKind kRxKinds[] = {
    {"Framing", &TLineErrorCounts::Framing, ErrFrame},
    {"Overrun", &TLineErrorCounts::Overrun, ErrOverrun},
    {"InputOverflow", &TLineErrorCounts::RxOverflow, ErrRxOver},
    {"Parity", &TLineErrorCounts::Parity, ErrRxParity},
};

class ReceiveLineError : public PortFaults, public ::testing::WithParamInterface<RxKind> {};

TEST_P(ReceiveLineError, DoesNotFailAWriteAndIsCountedByTheReader)
{
    const RxKind &k = GetParam();
    OpenEngine();
    With([&](TState &s) { s.PendingRx.*k.field = 3; });

    // A mismatched line keeps producing errors while the user sends.
    const auto payload = Bytes("AT\r\n");
    EXPECT_EQ(engine.Write(payload), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(engine.LastErrorText(), "OK");
    EXPECT_EQ(engine.Port().LastErrorCode(), 0);
    With([&](TState &s) { EXPECT_EQ(s.Written, payload) << "the bytes went out once"; });
    EXPECT_FALSE(engine.LineErrors().Any()) << "the write must not consume the reader's errors";

    // The reader collects them with its data, and the data is not lost.
    Deliver("garbled");
    std::vector<uint8_t> buf(64);
    std::thread reader([&] {
        const int32_t n = engine.Read(buf, 100);
        EXPECT_EQ(n, 7);
        EXPECT_EQ(engine.Port().LastErrorCode(), k.code) << "the reader's own result";
    });
    reader.join();
    TLineErrorCounts expected;
    expected.*k.field = 3;
    EXPECT_EQ(engine.LineErrors(), expected);
    EXPECT_EQ(engine.Port().LastErrorCode(), 0) << "the writing thread's result is untouched";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReceiveLineError, ::testing::ValuesIn(kRxKinds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PortFaults, LineErrorCountsAddUpAcrossReadsAndResetOnOpen)
{
    OpenEngine();
    std::vector<uint8_t> buf(16);
    for (int i = 0; i < 4; ++i) {
        With([&](TState &s) {
            s.PendingRx.Framing = 2;
            s.PendingRx.Parity = i % 2;
        });
        Deliver("x");
        ASSERT_EQ(engine.Read(buf, 50), 1);
    }
    TLineErrorCounts expected;
    expected.Framing = 8;
    expected.Parity = 2;
    EXPECT_EQ(engine.LineErrors(), expected);

    OpenEngine(); // reopening starts a new count
    EXPECT_EQ(engine.LineErrors(), TLineErrorCounts {});
}

TEST_F(PortFaults, LineErrorCountsReachAnotherThreadWhileTheReceiveThreadRuns)
{
    OpenEngine();
    TMessageDispatcher dispatcher;
    TMessageQueue queue(64);
    dispatcher.Subscribe(&queue);
    TCommThread thread(&engine, &dispatcher);
    thread.Start();
    for (int i = 0; i < 50; ++i) {
        With([&](TState &s) {
            s.PendingRx.Overrun += 1;
            s.Input.push_back('o');
        });
        TQueueMessage m;
        ASSERT_EQ(queue.WaitPop(m, 2000), qrOk);
    }
    // Counts are collected with the data the reader takes: once the last
    // byte arrived, all 50 are in.
    EXPECT_EQ(engine.LineErrors().Overrun, 50u);
    EXPECT_EQ(engine.LineErrors().Framing, 0u);
    thread.Terminate();
    thread.WaitFor();
}

TEST_F(PortFaults, FullOutputQueueFailsTheWriteWith10003)
{
    OpenEngine();
    With([](TState &s) {
        s.PendingTx = leTxFull;
        s.PendingRx.Framing = 1;
    });
    EXPECT_EQ(engine.Write(Bytes("ping")), 0);
    EXPECT_EQ(engine.Port().LastErrorCode(), ErrTxFull);
    EXPECT_EQ(engine.LastErrorText(), "Tranceive Queue is full");
    EXPECT_TRUE(engine.IsOpen());

    // Collected once: the next write is clean, and the framing error is
    // still there for the reader.
    EXPECT_EQ(engine.Write(Bytes("ping")), 4);
    EXPECT_EQ(engine.LastErrorText(), "OK");
    Deliver("r");
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(engine.Read(buf, 50), 1);
    EXPECT_EQ(engine.LineErrors().Framing, 1u);
}

// ---- settings the driver substituted --------------------------------------

struct SettingsCase {
    const char *name;
    TSerialConfig asked;
    TLineSettings held;
    uint32_t kept;
    bool opens;
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const SettingsCase &c, std::ostream *os)
{
    *os << c.name;
}

TLineSettings Held(int32_t baud, int32_t bits, char parity, int32_t stop)
{
    TLineSettings s;
    s.BaudRate = baud;
    s.DataBits = bits;
    s.Parity = parity;
    s.StopBits = stop;
    return s;
}

constexpr uint32_t kAll = sfBaudRate | sfDataBits | sfParity | sfStopBits;

const SettingsCase kSettingsCases[] = {
    {"RateFellBackToAnother", Config(1234567), Held(9600, 8, 'N', 0), kAll, false},
    {"RateRoundedBeyondTwoPercent", Config(250000), Held(243000, 8, 'N', 0), kAll, false},
    {"DataBitsForcedToEight", Config(9600, 5), Held(9600, 8, 'N', 0), kAll, false},
    {"MarkParityDropped", Config(9600, 8, 'M'), Held(9600, 8, 'N', 0), kAll, false},
    {"OddBecameEven", Config(9600, 8, 'o'), Held(9600, 8, 'E', 0), kAll, false},
    {"TwoStopBitsDropped", Config(9600, 8, 'N', 2), Held(9600, 8, 'N', 0), kAll, false},
    // What a device may legitimately report differently.
    {"RateWithinTwoPercent", Config(115200), Held(115384, 8, 'N', 0), kAll, true},
    {"LowerCaseParityKept", Config(9600, 8, 'e'), Held(9600, 8, 'E', 0), kAll, true},
    {"OneAndAHalfStopBitsAsTwo", Config(9600, 5, 'N', 1), Held(9600, 5, 'N', 2), kAll, true},
    {"FieldsTheDeviceDoesNotKeep", Config(9600, 7, 'E'), Held(9600, 8, 'N', 0),
     sfBaudRate | sfStopBits, true},
    {"NothingReported", Config(1234567), Held(0, 8, 'N', 0), 0, true},
};

class SubstitutedSettings : public PortFaults, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SubstitutedSettings, FailOpenWithTheConfigurationErrorAndReleaseTheDevice)
{
    const SettingsCase &c = GetParam();
    With([&](TState &s) {
        s.Substitute = true;
        s.Held = c.held;
        s.Kept = c.kept;
    });
    std::string error;
    EXPECT_EQ(engine.Open(c.asked, error), c.opens);
    EXPECT_EQ(engine.IsOpen(), c.opens);
    EXPECT_EQ(DeviceHeld(), c.opens);
    if (c.opens) {
        EXPECT_EQ(error, "");
    } else {
        EXPECT_EQ(error, TBlockSerial::GetErrorDesc(TSerialBinding::SettingsRejectedCode()));
        EXPECT_FALSE(engine.Port().IsActive());
        EXPECT_EQ(engine.Write(Bytes("x")), 0);
        With([](TState &s) { EXPECT_TRUE(s.Written.empty()); });
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SubstitutedSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- every failed open lets go of the device ------------------------------

TEST_F(PortFaults, FailedPurgeOrConfigureReleasesTheDevice)
{
    struct Case { const char *name; int32_t TState::*step; };
    const Case cases[] = {{"purge", &TState::PurgeResult}, {"configure", &TState::ConfigureResult}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        With([&](TState &s) { s.*c.step = kOtherCode; });
        std::string error;
        EXPECT_FALSE(engine.Open(Config(), error));
        EXPECT_EQ(error, TBlockSerial::GetErrorDesc(kOtherCode));
        EXPECT_FALSE(engine.IsOpen());
        EXPECT_FALSE(engine.Port().IsActive());
        EXPECT_FALSE(DeviceHeld()) << "the device is still locked";
        With([&](TState &s) {
            EXPECT_EQ(s.Closes, s.Opens);
            s.*c.step = 0;
        });
        // Nothing is left behind that would stand in the way of the next try.
        EXPECT_TRUE(engine.Open(Config(), error)) << error;
        engine.Close();
    }
}

// ---- reads that fail at once -----------------------------------------------

TEST_F(PortFaults, ReceiveThreadDoesNotSpinOnAWaitThatFailsAtOnce)
{
    OpenEngine();
    With([](TState &s) { s.WaitResult = kOtherCode; });
    TMessageDispatcher dispatcher;
    TCommThread thread(&engine, &dispatcher);
    thread.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    thread.Terminate();
    thread.WaitFor();
    // One wait per 100 ms read period: about two here. A spinning loop makes
    // many thousands.
    With([](TState &s) {
        EXPECT_GE(s.WaitCalls, 1);
        EXPECT_LE(s.WaitCalls, 6);
    });
}

TEST_F(PortFaults, ReceiveThreadDoesNotSpinOnAWaitThatEndsEarlyWithNothing)
{
    OpenEngine();
    // No error, just no data and no waiting (as some drivers end a comm wait).
    TMessageDispatcher dispatcher;
    TCommThread thread(&engine, &dispatcher);
    thread.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    thread.Terminate();
    thread.WaitFor();
    With([](TState &s) { EXPECT_LE(s.WaitCalls, 6); });
    EXPECT_TRUE(engine.IsOpen()) << "an idle line is not a lost one";
}

TEST_F(PortFaults, ARepeatingReadErrorCountsAsDeviceLossAfterABoundedNumber)
{
    OpenEngine();
    std::vector<uint8_t> buf(16);
    With([](TState &s) { s.WaitResult = kOtherCode; });
    for (int i = 1; i < TSerialEngine::ReadErrorRepeatsForLoss; ++i)
        ASSERT_EQ(engine.Read(buf, 10), 0);
    EXPECT_TRUE(engine.IsOpen()) << "an error that has not yet repeated often enough";

    // A read that works in between starts the count again.
    Deliver("ok");
    ASSERT_EQ(engine.Read(buf, 10), 2);
    for (int i = 1; i < TSerialEngine::ReadErrorRepeatsForLoss; ++i)
        ASSERT_EQ(engine.Read(buf, 10), 0);
    EXPECT_TRUE(engine.IsOpen());
    // So does a plain timeout.
    With([](TState &s) { s.WaitResult = 0; });
    ASSERT_EQ(engine.Read(buf, 10), 0);
    With([](TState &s) { s.WaitResult = kOtherCode; });
    for (int i = 1; i < TSerialEngine::ReadErrorRepeatsForLoss; ++i)
        ASSERT_EQ(engine.Read(buf, 10), 0);
    EXPECT_TRUE(engine.IsOpen());

    ASSERT_EQ(engine.Read(buf, 10), 0);
    EXPECT_FALSE(engine.IsOpen()) << "the error repeated without end";
    EXPECT_TRUE(engine.Port().DeviceLost());
    EXPECT_EQ(engine.Write(Bytes("x")), 0);
    EXPECT_EQ(engine.LastErrorText(), TBlockSerial::DeviceLostText(kOtherCode));

    engine.Close();
    EXPECT_FALSE(DeviceHeld());
}

// ---- a write that finds the device gone ------------------------------------

TEST_F(PortFaults, WriteAfterTheReaderFoundTheDeviceGoneNamesTheLoss)
{
    OpenEngine();
    With([](TState &s) {
        s.GoneCodes = {kGoneCode};
        s.WaitResult = kGoneCode;
    });
    // The UI thread saw the port open; then the receive thread meets the loss.
    ASSERT_TRUE(engine.IsOpen());
    std::thread reader([&] {
        std::vector<uint8_t> buf(16);
        engine.Read(buf, 10);
    });
    reader.join();
    ASSERT_FALSE(engine.IsOpen());

    EXPECT_EQ(engine.Write(Bytes("late")), 0);
    const std::string text = engine.LastErrorText();
    EXPECT_NE(text, "OK");
    EXPECT_EQ(text, TBlockSerial::DeviceLostText(kGoneCode));
    EXPECT_NE(text.find(TBlockSerial::GetErrorDesc(kGoneCode)), std::string::npos);
    With([](TState &s) { EXPECT_TRUE(s.Written.empty()); });
}

TEST_F(PortFaults, WriteThatMeetsTheLossItselfNamesIt)
{
    OpenEngine();
    With([](TState &s) {
        s.GoneCodes = {kGoneCode};
        s.WriteResult = kGoneCode;
    });
    EXPECT_EQ(engine.Write(Bytes("x")), 0);
    EXPECT_EQ(engine.LastErrorText(), TBlockSerial::DeviceLostText(kGoneCode));
    EXPECT_FALSE(engine.IsOpen());
    // The next one, refused before it reaches the device, says the same.
    EXPECT_EQ(engine.Write(Bytes("x")), 0);
    EXPECT_EQ(engine.LastErrorText(), TBlockSerial::DeviceLostText(kGoneCode));
}

TEST_F(PortFaults, WriteOnAnEngineNeverOpenedSaysSoRatherThanOk)
{
    EXPECT_EQ(engine.Write(Bytes("x")), 0);
    EXPECT_EQ(engine.LastErrorText(), "Instance not yet connected");
    // After a proper close as well, and a reopen clears the loss.
    With([](TState &s) { s.GoneCodes = {kGoneCode}; s.WriteResult = kGoneCode; });
    OpenEngine();
    EXPECT_EQ(engine.Write(Bytes("x")), 0);
    With([](TState &s) { s.WriteResult = 0; });
    OpenEngine();
    EXPECT_FALSE(engine.Port().DeviceLost());
    engine.Close();
    EXPECT_EQ(engine.Write(Bytes("x")), 0);
    EXPECT_EQ(engine.LastErrorText(), "Instance not yet connected");
}

} // namespace
