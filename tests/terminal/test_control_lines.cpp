// DTR, RTS, the modem status lamps and break through a session on a
// scripted binding: what reaches the device and when, and a device without
// modem lines that ignores all of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "FakeSerialBinding.h"
#include "uTerminalSession.h"

namespace fs = std::filesystem;

namespace {

using Calls = std::vector<std::string>;

// The session owns an engine that owns the fake binding, while the fixture keeps the TState shared
// with that binding. A test sets the device's answers there before a call and reads what reached
// the device afterwards.
class ControlLinesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_lines_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        FState = std::make_shared<FakeSerialBinding::TState>();
        FState->ModemLines = true;
        FSession = std::make_unique<TTerminalSession>(
            FDir, std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(FState)));
    }

    void TearDown() override
    {
        // The session goes before the folder because its record store lives in FDir. The
        // error_code overload keeps a failed removal from throwing out of the cleanup.
        FSession.reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    void Open()
    {
        TSerialConfig c;
        c.PortName = "fake0";
        std::string error;
        ASSERT_TRUE(FSession->Open(c, error)) << error;
    }

    Calls TakeCalls()
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        Calls out;
        // The swap empties the log under the lock, so each TakeCalls returns only what was logged
        // since the one before.
        out.swap(FState->ControlCalls);
        return out;
    }

    fs::path FDir;
    std::shared_ptr<FakeSerialBinding::TState> FState;
    std::unique_ptr<TTerminalSession> FSession;
};

// What an open with these lines sends to the device: the lines go with the
// open itself, before the line settings, and nothing else touches them.
Calls OpenTrace(bool dtr, bool rts)
{
    return {std::string("open(rts=") + (rts ? "1" : "0") + ",dtr=" + (dtr ? "1" : "0") + ")", "purge", "configure",
            "purge"};
}

struct TOpenLinesCase {
    const char *Name;
    bool Dtr;
    bool Rts;
};

void PrintTo(const TOpenLinesCase &c, std::ostream *os)
{
    *os << c.Name;
}

class OpenLinesCases : public ControlLinesTest, public ::testing::WithParamInterface<TOpenLinesCase> {
protected:
    Calls TakeTrace()
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        Calls out;
        out.swap(FState->Trace);
        return out;
    }
    int Raises(int FakeSerialBinding::TState::*line)
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        return (*FState).*line;
    }
};

// A board wired for reset by DTR or RTS restarts on a pulse of the line: one
// switched off must stay down from the first moment of the open, also when
// the monitor reopens a lost port.
TEST_P(OpenLinesCases, LinesHoldFromTheFirstMomentOfOpenAndReconnection)
{
    const TOpenLinesCase &c = GetParam();
    FSession->SetDtr(c.Dtr);
    FSession->SetRts(c.Rts);
    TSerialConfig config;
    config.PortName = "fake0";
    std::string error;
    ASSERT_TRUE(FSession->Open(config, error)) << error;
    EXPECT_EQ(TakeTrace(), OpenTrace(c.Dtr, c.Rts));
    EXPECT_EQ(FState->Dtr, c.Dtr);
    EXPECT_EQ(FState->Rts, c.Rts);

    // The device goes away under the receive thread; the monitor notices
    // and reopens it once it is back.
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->GoneCodes = {5};
        FState->WaitResult = 5;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FSession->Engine().IsOpen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(FSession->Engine().IsOpen());
    FSession->MonitorTick(true, config);
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->WaitResult = 0;
    }
    FSession->MonitorTick(true, config);
    ASSERT_TRUE(FSession->IsOpen());
    Calls expected{"purge", "rts=0", "dtr=0", "close"};
    for (const std::string &call : OpenTrace(c.Dtr, c.Rts))
        expected.push_back(call);
    EXPECT_EQ(TakeTrace(), expected);
    EXPECT_EQ(FState->Dtr, c.Dtr);
    EXPECT_EQ(FState->Rts, c.Rts);
    // Raised exactly once per opening when on, never when off.
    EXPECT_EQ(Raises(&FakeSerialBinding::TState::DtrRaises), c.Dtr ? 2 : 0);
    EXPECT_EQ(Raises(&FakeSerialBinding::TState::RtsRaises), c.Rts ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, OpenLinesCases,
                         ::testing::Values(TOpenLinesCase{"BothOff", false, false},
                                           TOpenLinesCase{"BothOn", true, true},
                                           TOpenLinesCase{"DtrOffRtsOn", false, true},
                                           TOpenLinesCase{"DtrOnRtsOff", true, false}),
                         [](const ::testing::TestParamInfo<TOpenLinesCase> &i) { return std::string(i.param.Name); });

TEST_F(ControlLinesTest, ALineSwitchedWhileThePortOpensIsAppliedWhenTheOpeningEnds)
{
    std::mutex lock;
    std::vector<std::function<void()>> posted;
    FSession->SetPoster([&](std::function<void()> fn) {
        std::lock_guard<std::mutex> g(lock);
        posted.push_back(std::move(fn));
    });
    // The opening is held in the driver until the user has switched DTR off.
    std::promise<void> switched;
    std::shared_future<void> released = switched.get_future().share();
    FState->BeforeOpen = [released] { released.wait(); };
    TSerialConfig config;
    config.PortName = "fake0";
    ASSERT_TRUE(FSession->BeginOpen(config));
    FSession->SetDtr(false);
    switched.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (!posted.empty())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the opening never reported";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    posted.front()();
    ASSERT_TRUE(FSession->IsOpen());
    EXPECT_FALSE(FState->Dtr);
    EXPECT_TRUE(FState->Rts);
    EXPECT_EQ(TakeCalls(), Calls{"dtr=0"});
}

TEST_F(ControlLinesTest, TogglingWhileOpenAppliesAtOnceAndIsKeptForTheNextOpen)
{
    Open();
    TakeCalls();
    FSession->SetRts(false);
    EXPECT_EQ(TakeCalls(), Calls{"rts=0"});
    FSession->Close();
    TakeCalls();
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->Trace.clear();
    }
    Open();
    EXPECT_EQ(FState->Trace, OpenTrace(true, false));
    EXPECT_EQ(TakeCalls(), Calls{}) << "nothing to set after the open";
    EXPECT_FALSE(FState->Rts);
    EXPECT_EQ(FState->RtsRaises, 1) << "only the first opening raised RTS";
}

struct TLampCase {
    const char *Name;
    uint32_t Device;
};

class ModemStatusCases : public ControlLinesTest, public ::testing::WithParamInterface<TLampCase> {};

TEST_P(ModemStatusCases, PollReportsWhatTheDeviceHolds)
{
    Open();
    FState->ModemStatus = GetParam().Device;
    // Starts from a value no case expects, so the None case passes only if the poll really writes
    // 0.
    uint32_t bits = 0xFF;
    ASSERT_TRUE(FSession->PollModemStatus(bits));
    EXPECT_EQ(bits, GetParam().Device);
}

INSTANTIATE_TEST_SUITE_P(Lamps, ModemStatusCases,
                         ::testing::Values(TLampCase{"None", 0}, TLampCase{"CtsOnly", msCts},
                                           TLampCase{"DsrAndDcd", msDsr | msDcd}, TLampCase{"RingOnly", msRi},
                                           TLampCase{"All", msCts | msDsr | msDcd | msRi}),
                         [](const ::testing::TestParamInfo<TLampCase> &i) { return std::string(i.param.Name); });

TEST_F(ControlLinesTest, ClosedPortHasNoLinesToReport)
{
    FState->ModemStatus = msCts;
    uint32_t bits = 0xFF;
    EXPECT_FALSE(FSession->PollModemStatus(bits));
    // A refused poll still clears the caller's value: 0xFF becomes 0, although the device state
    // holds msCts.
    EXPECT_EQ(bits, 0u);
    EXPECT_FALSE(FSession->ControlLinesSupported());
    EXPECT_FALSE(FSession->StartBreak());
}

TEST_F(ControlLinesTest, BreakHoldsUntilEndedAndOnlyOnceAtATime)
{
    Open();
    TakeCalls();
    ASSERT_TRUE(FSession->StartBreak());
    EXPECT_TRUE(FState->BreakOn);
    EXPECT_TRUE(FSession->BreakActive());
    EXPECT_FALSE(FSession->StartBreak()) << "a second break while one holds";
    FSession->EndBreak();
    // The second call must do nothing; the log below allows a single break=0.
    FSession->EndBreak();
    EXPECT_FALSE(FState->BreakOn);
    EXPECT_EQ(TakeCalls(), (Calls{"break=1", "break=0"}));
}

TEST_F(ControlLinesTest, ClosingDuringABreakReleasesTheLine)
{
    Open();
    ASSERT_TRUE(FSession->StartBreak());
    // There is no EndBreak here, so the close itself has to lower the line and forget the break.
    FSession->Close();
    EXPECT_FALSE(FState->BreakOn);
    EXPECT_FALSE(FSession->BreakActive());
}

TEST_F(ControlLinesTest, BreakLengthIsKeptWithinBounds)
{
    EXPECT_EQ(FSession->BreakMs(), 250);
    // Values outside the range are clamped, not refused: 0 becomes MinBreakMs and 1000000 becomes
    // MaxBreakMs, while 500 lies between them and is kept as given.
    FSession->SetBreakMs(0);
    EXPECT_EQ(FSession->BreakMs(), TTerminalSession::MinBreakMs);
    FSession->SetBreakMs(1000000);
    EXPECT_EQ(FSession->BreakMs(), TTerminalSession::MaxBreakMs);
    FSession->SetBreakMs(500);
    EXPECT_EQ(FSession->BreakMs(), 500);
}

TEST_F(ControlLinesTest, DeviceWithoutModemLinesIgnoresEverythingQuietly)
{
    FState->ModemLines = false;
    Open();
    EXPECT_FALSE(FSession->ControlLinesSupported());
    FSession->SetDtr(false);
    uint32_t bits = 0;
    EXPECT_FALSE(FSession->PollModemStatus(bits));
    EXPECT_FALSE(FSession->StartBreak());
    EXPECT_FALSE(FSession->BreakActive());
    // The log was not emptied after Open, so this also covers the opening: not even the usual
    // raising of both lines is passed on.
    EXPECT_EQ(TakeCalls(), Calls{});
    EXPECT_TRUE(FSession->IsOpen()) << "the port stays usable";
}

} // namespace
