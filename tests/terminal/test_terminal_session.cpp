// The terminal session without a window: open and close on a real
// pseudo-terminal (a COM pair under Wine), the send path's bytes and records,
// received data into the store, supervision of a kept connection, the end
// of a receive thread, and batch runs.
#include <gtest/gtest.h>

#include "FileSizeLimit.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "PtyPair.h"
#include "uAppPaths.h"
#include "uCommThread.h"
#include "uCommandManager.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uMessageQueue.h"
#include "uTerminalSession.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

TSerialCommand Cmd(const std::string &content, bool isHex = false, bool newLine = false, bool batch = false)
{
    TSerialCommand c;
    c.name = content;
    c.content = content;
    c.isHex = isHex;
    c.sendNewLine = newLine;
    c.batchEnabled = batch;
    return c;
}

bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the session told, in order.
struct TEventLog {
    std::vector<std::string> Items;
    void Wire(TSessionEvents &ev)
    {
        ev.OnOpened = [this] { Items.push_back("opened"); };
        ev.OnOpenFailed = [this](const TSerialConfig &c, const std::string &, int32_t) {
            Items.push_back("open failed:" + c.PortName);
        };
        ev.OnClosed = [this] { Items.push_back("closed"); };
        ev.OnReceiveEnded = [this](const std::string &f) { Items.push_back("ended:" + f); };
        ev.OnLost = [this](bool r) { Items.push_back(r ? "lost:reconnecting" : "lost"); };
        ev.OnReconnecting = [this](int32_t n) { Items.push_back("reconnecting:" + std::to_string(n)); };
        ev.OnReconnected = [this](int32_t n) { Items.push_back("reconnected:" + std::to_string(n)); };
        ev.OnReconnectFailed = [this] { Items.push_back("gave up"); };
        ev.OnSent = [this](int32_t n) { Items.push_back("sent:" + std::to_string(n)); };
    }
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_session_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir / "prog");
        fs::create_directories(FDir / "tmp");
        TAppPaths::SetProgramDir(FDir / "prog");
        TAppPaths::SetTempDir(FDir / "tmp");
        I18n().SetLanguage(lgEnglish, false);
        FSession = std::make_unique<TTerminalSession>(FDir / "tmp");
        FEvents.Wire(FSession->Events());
    }

    void TearDown() override
    {
        FSession.reset();
        FPty.reset();
        TAppPaths::Reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    TSerialConfig Config() const
    {
        TSerialConfig c;
        c.PortName = FPty ? FPty->SlavePath() : std::string();
        return c;
    }

    void Open()
    {
        FPty = std::make_unique<PtyPair>();
        std::string error;
        ASSERT_TRUE(FSession->Open(Config(), error)) << error;
        FEvents.Items.clear();
    }

    // Hangs the device's end of the line up, as an unplugged adapter does,
    // and waits until the receive thread has met the loss (the engine then
    // counts itself closed). False when the loss went unnoticed.
    bool UnplugDevice()
    {
        FPty->CloseMaster();
        return WaitFor([&] { return !FSession->Engine().IsOpen(); }, 5000);
    }

    std::vector<Bytes> StoredTx()
    {
        std::vector<Bytes> out;
        TFileStore &store = FSession->Store();
        for (int32_t i = 0; i < store.Count(); ++i) {
            TStoreRecord rec;
            if (store.GetRecord(i, rec) && rec.Direction == ddTX)
                out.push_back(rec.Data);
        }
        return out;
    }

    fs::path FDir;
    std::unique_ptr<PtyPair> FPty;
    std::unique_ptr<TTerminalSession> FSession;
    TEventLog FEvents;
};

// ---------------------------------------------------------------------------
// The send path

struct TSendCase {
    const char *Name;
    std::string Content;
    bool IsHex;
    bool NewLine;
    const char *Encoding;
    bool Ok;
    Bytes Wire;        // exactly what the peer receives
    std::string Error; // when not Ok
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const TSendCase &c, std::ostream *os)
{
    *os << c.Name;
}

class SendCommandTest : public SessionTest, public ::testing::WithParamInterface<TSendCase> {};

TEST_P(SendCommandTest, PutsExactlyTheseBytesOnTheLineAndRecordsThem)
{
    const TSendCase &c = GetParam();
    Open();
    FSession->SetEncoding(c.Encoding);

    const TSendResult r = FSession->SendCommand(Cmd(c.Content, c.IsHex, c.NewLine));
    EXPECT_EQ(r.Ok, c.Ok);
    EXPECT_EQ(r.Error, c.Ok ? std::string() : c.Error);
    EXPECT_EQ(r.Written, static_cast<int32_t>(c.Wire.size()));

    // Read a little more than expected so surplus bytes would show.
    EXPECT_EQ(FPty->ReadMaster(c.Wire.size() + 1, 200), c.Wire);
    EXPECT_EQ(FSession->TxBytes(), static_cast<int64_t>(c.Wire.size()));
    const auto tx = StoredTx();
    if (c.Wire.empty()) {
        EXPECT_TRUE(tx.empty()) << "nothing written, nothing recorded";
        EXPECT_TRUE(FEvents.Items.empty());
    } else {
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0], c.Wire);
        EXPECT_EQ(FEvents.Items, std::vector<std::string>{"sent:" + std::to_string(c.Wire.size())});
    }
}

const TSendCase kSendCases[] = {
    {"EmptyTextSendsNothing", "", false, false, "ASCII", true, {}, {}},
    {"EmptyTextWithNewLineSendsCrLf", "", false, true, "ASCII", true, {0x0D, 0x0A}, {}},
    {"AsciiText", "AT+GMR", false, false, "ASCII", true, BytesOf("AT+GMR"), {}},
    {"AsciiTextWithNewLine", "AT", false, true, "ASCII", true, BytesOf("AT\r\n"), {}},
    {"AsciiRefusesTextWithNonAsciiNamingTheFirst", "ok 中文", false, true, "ASCII", false, {},
     "The character \"中\" cannot be represented in ASCII; nothing was sent."},
    {"GbkRefusesCharacterOutsideTheCodePage", "中\xF0\x9F\x98\x80", false, false, "GBK", false, {},
     "The character \"\xF0\x9F\x98\x80\" cannot be represented in GBK; nothing was sent."},
    {"Utf8SendsAnyCharacter", "\xF0\x9F\x98\x80", false, false, "UTF-8", true, {0xF0, 0x9F, 0x98, 0x80}, {}},
    {"Utf8Unchanged", "中", false, false, "UTF-8", true, {0xE4, 0xB8, 0xAD}, {}},
    {"GbkCodePage", "中a", false, true, "GBK", true, {0xD6, 0xD0, 0x61, 0x0D, 0x0A}, {}},
    {"HexWithCommasAndLineBreak", "01 02,03\r\n04", true, false, "ASCII", true, {1, 2, 3, 4}, {}},
    {"HexIgnoresNewLineFlag", "0A", true, true, "ASCII", true, {0x0A}, {}},
    {"HexLeadingZeros", "00FF a", true, false, "ASCII", true, {0xFF, 0x0A}, {}},
    {"HexQuotedToken", "\"0A\" 0B", true, false, "ASCII", true, {0x0A, 0x0B}, {}},
    {"HexOnlyBlanksAndCommas", " ,, , ", true, false, "ASCII", true, {}, {}},
    {"HexBadTokenSendsNothing", "01 0G 02", true, false, "ASCII", false, {}, "Invalid HEX byte: \"0G\""},
    {"HexPrefixAndCompactRun", "0x01 0X03 00000A0B", true, false, "ASCII", true, {0x01, 0x03, 0x00, 0x00, 0x0A, 0x0B}, {}},
    {"HexBadPrefixedNamedAsTyped", "0x0G", true, false, "ASCII", false, {}, "Invalid HEX byte: \"0x0G\""},
    {"HexTooBig", "1FF", true, false, "ASCII", false, {}, "Invalid HEX byte: \"1FF\""},
    {"HexTwoBytesInOneQuote", "\"0A 0B\"", true, false, "ASCII", false, {}, "Invalid HEX byte: \"0A 0B\""},
};

INSTANTIATE_TEST_SUITE_P(Send, SendCommandTest, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<TSendCase> &i) { return std::string(i.param.Name); });

TEST_F(SessionTest, TheChosenNewLineEndsEveryTextCommandThatAsksForOne)
{
    Open();
    EXPECT_EQ(FSession->NewLine(), "\r\n") << "CR LF unless chosen otherwise";
    for (const std::string ending : {"\n", "\r", "\r\n"}) {
        FSession->SetNewLine(ending);
        ASSERT_TRUE(FSession->SendCommand(Cmd("AT", false, true)).Ok);
        EXPECT_EQ(FPty->ReadMaster(2 + ending.size() + 1, 200), BytesOf("AT" + ending)) << ending.size();
        // HEX commands and commands without the flag get none.
        ASSERT_TRUE(FSession->SendCommand(Cmd("0A", true, true)).Ok);
        ASSERT_TRUE(FSession->SendCommand(Cmd("B", false, false)).Ok);
        EXPECT_EQ(FPty->ReadMaster(3, 200), (Bytes{0x0A, 'B'}));
    }
}

TEST_F(SessionTest, SendingWithThePortClosedWritesAndRecordsNothing)
{
    const TSendResult r = FSession->SendCommand(Cmd("AB"));
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, "Serial port is not open");
    EXPECT_EQ(FSession->Store().Count(), 0);
    EXPECT_EQ(FSession->TxBytes(), 0);
    EXPECT_TRUE(FEvents.Items.empty());
}

TEST_F(SessionTest, SentBytesReachTheLogWriterWhileLogging)
{
    Open();
    ASSERT_TRUE(FSession->LogManager().Start(FDir / "logs", "pty"));
    ASSERT_TRUE(FSession->SendCommand(Cmd("hello")).Ok);
    FSession->LogManager().Stop();
    std::error_code ec;
    ASSERT_TRUE(fs::exists(FSession->LogManager().TxtFileName(), ec));
    std::string txt;
    {
        FILE *f = std::fopen(FSession->LogManager().TxtFileName().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            txt.append(buf, n);
        std::fclose(f);
    }
    EXPECT_NE(txt.find("] TX: hello"), std::string::npos) << txt;
}

// ---------------------------------------------------------------------------
// Open, receive, close

TEST_F(SessionTest, ReceivedBytesReachTheStoreTheCounterAndEveryConsumer)
{
    TMessageQueue parserInput(16);
    FSession->AddConsumer(&parserInput);
    FPty = std::make_unique<PtyPair>();
    std::string error;
    ASSERT_TRUE(FSession->Open(Config(), error)) << error;
    EXPECT_EQ(FEvents.Items, std::vector<std::string>{"opened"});
    EXPECT_TRUE(FSession->Kept());
    EXPECT_TRUE(FSession->HasCommThread());
    EXPECT_EQ(FSession->Dispatcher().SubscriberCount(), 3) << "window queue, consumer and log writer";

    ASSERT_TRUE(FPty->WriteMaster(std::string("12.5,-3\r\n")));
    int64_t stored = 0;
    ASSERT_TRUE(WaitFor([&] { return (stored += FSession->DrainReceived()) >= 9; }, 3000));
    EXPECT_EQ(FSession->RxBytes(), 9);
    TStoreRecord rec;
    ASSERT_TRUE(FSession->Store().GetRecord(0, rec));
    EXPECT_EQ(rec.Direction, ddRX);
    // The record may hold the chunk before the dispatcher has handed it on.
    EXPECT_TRUE(WaitFor([&] { return parserInput.Count() > 0; }, 3000)) << "the consumer gets the same chunks";

    FSession->Close();
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->HasCommThread());
    EXPECT_FALSE(FSession->Kept());
    EXPECT_EQ(FSession->Dispatcher().SubscriberCount(), 1) << "only the window's queue stays";
    EXPECT_EQ(FEvents.Items.back(), "closed");

    FSession->ClearRecord();
    EXPECT_EQ(FSession->Store().Count(), 0);
    EXPECT_EQ(FSession->RxBytes(), 0);
}

#ifndef _WIN32
TEST_F(SessionTest, AFullDiskStopsStoringButNotCountingAndTellsOnce)
{
    std::vector<std::string> told;
    FSession->Events().OnStoreFailed = [&](const std::string &e) { told.push_back(e); };
    const std::string chunk(1000, 'a');
    auto push = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(FSession->RecvQueue().Push(chunk.data(), static_cast<int32_t>(chunk.size()), ddRX), qrOk);
    };
    push(1);
    EXPECT_EQ(FSession->DrainReceived(), 1000);
    ASSERT_EQ(FSession->Store().Count(), 1);

    TFileSizeLimit limit(fs::file_size(FSession->StoreFileName()) + 1500);
    ASSERT_TRUE(limit.Active());
    push(5);
    const int64_t drained = FSession->DrainReceived();
    limit.Release();

    EXPECT_EQ(drained, 5000) << "every chunk popped is counted";
    EXPECT_EQ(FSession->RxBytes(), 6000);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(FSession->StoreError(), told[0]);
    const int32_t stored = FSession->Store().Count();
    EXPECT_GE(stored, 1);
    EXPECT_LT(stored, 6);

    // Later chunks are counted, not stored, and not told again.
    push(1);
    EXPECT_EQ(FSession->DrainReceived(), 1000);
    EXPECT_EQ(FSession->RxBytes(), 7000);
    EXPECT_EQ(FSession->Store().Count(), stored);
    EXPECT_EQ(told.size(), 1u);
    // What was stored before stays readable.
    for (int32_t i = 0; i < stored; ++i) {
        TStoreRecord rec;
        ASSERT_TRUE(FSession->Store().GetRecord(i, rec));
        EXPECT_EQ(rec.Data, BytesOf(chunk));
    }
}
#endif

TEST_F(SessionTest, AFailedOpenKeepsNothing)
{
    TSerialConfig c;
    c.PortName = (FDir / "no-such-device").string();
    std::string error;
    EXPECT_FALSE(FSession->Open(c, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FSession->Kept());
    EXPECT_FALSE(FSession->HasCommThread());
    EXPECT_TRUE(FEvents.Items.empty());
}

TEST_F(SessionTest, TheStoreFileGoesWithTheSession)
{
    // A temporary folder named in Chinese, as under a user folder 张三.
    const fs::path temp = FDir / fs::u8path("\xE5\xBC\xA0\xE4\xB8\x89");
    fs::create_directories(temp);
    FSession = std::make_unique<TTerminalSession>(temp);
    const fs::path store = fs::u8path(FSession->StoreFileName());
    EXPECT_TRUE(fs::exists(store));
    EXPECT_EQ(store.parent_path(), temp);
    Open();
    FSession.reset();
    EXPECT_FALSE(fs::exists(store));
}

// ---------------------------------------------------------------------------
// Supervision of a kept connection

struct TMonitorCase {
    const char *Name;
    bool AutoReconnect;
    bool DeviceBack;        // the port can be opened again
    int Ticks;
    std::vector<std::string> Events;
    bool OpenAfter;
    bool KeptAfter;
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const TMonitorCase &c, std::ostream *os)
{
    *os << c.Name;
}

class MonitorTest : public SessionTest, public ::testing::WithParamInterface<TMonitorCase> {};

TEST_P(MonitorTest, LossIsNoticedAndReconnectionFollowsTheSetting)
{
    if (!PtyPair::HasHangUp)
        GTEST_SKIP() << "the null-modem link under Wine keeps the line up: no device loss to notice";
    const TMonitorCase &c = GetParam();
    Open();
    FSession->MonitorTick(c.AutoReconnect, Config());
    EXPECT_TRUE(FEvents.Items.empty()) << "an open port is left alone";

    // The device goes away: its end of the line hangs up.
    ASSERT_TRUE(UnplugDevice());
    TSerialConfig config;
    if (c.DeviceBack) {
        FPty = std::make_unique<PtyPair>();
        config = Config();
    } else {
        config.PortName = (FDir / "gone").string();
    }
    for (int i = 0; i < c.Ticks; ++i)
        FSession->MonitorTick(c.AutoReconnect, config);

    EXPECT_EQ(FEvents.Items, c.Events);
    EXPECT_EQ(FSession->IsOpen(), c.OpenAfter);
    EXPECT_EQ(FSession->HasCommThread(), c.OpenAfter);
    EXPECT_EQ(FSession->Kept(), c.KeptAfter);
}

const TMonitorCase kMonitorCases[] = {
    {"WithoutAutoReconnectTheLossEndsTheSession", false, true, 3, {"lost"}, false, false},
    {"AutoReconnectReopensAtTheNextTick", true, true, 2,
     {"lost:reconnecting", "reconnecting:1", "opened", "reconnected:1"}, true, true},
    {"AutoReconnectGivesUpAfterFiveAttempts", true, false, 8,
     {"lost:reconnecting", "reconnecting:1", "reconnecting:2", "reconnecting:3", "reconnecting:4", "reconnecting:5",
      "gave up"},
     false, false},
};

INSTANTIATE_TEST_SUITE_P(Monitor, MonitorTest, ::testing::ValuesIn(kMonitorCases),
                         [](const ::testing::TestParamInfo<TMonitorCase> &i) { return std::string(i.param.Name); });

TEST_F(SessionTest, ASuspendedConnectionIsTakenUpAgainByTheMonitor)
{
    Open();
    FSession->Suspend();
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_TRUE(FSession->Kept());
    EXPECT_TRUE(FEvents.Items.empty()) << "a suspension is not a close";
    FSession->MonitorTick(true, Config());
    FSession->MonitorTick(true, Config());
    EXPECT_TRUE(FSession->IsOpen());
}

// ---------------------------------------------------------------------------
// Opening on a worker: the outcome comes through the poster

// Calls handed to the poster, run when the test says (the UI thread's turn).
struct TPostBox {
    std::mutex Lock;
    std::vector<std::function<void()>> Calls;
    void Install(TTerminalSession &session)
    {
        session.SetPoster([this](std::function<void()> fn) {
            std::lock_guard<std::mutex> g(Lock);
            Calls.push_back(std::move(fn));
        });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(Lock);
        return Calls.size();
    }
    // Runs what has been posted so far; false when nothing came in time.
    bool RunWithin(int timeoutMs)
    {
        if (!WaitFor([&] { return Count() > 0; }, timeoutMs))
            return false;
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> g(Lock);
            calls.swap(Calls);
        }
        for (auto &c : calls)
            c();
        return true;
    }
};

class AsyncOpenTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        FPosts.Install(*FSession);
    }
    // A device server that takes the connection and never says a word: the
    // RFC 2217 negotiation waits for its whole bound.
    TSerialConfig SilentPeer() const
    {
        TSerialConfig c;
        c.PortName = FServer.Address("rfc2217");
        return c;
    }
    LoopbackServer FServer;
    TPostBox FPosts;
};

TEST_F(AsyncOpenTest, OpeningASilentPeerReturnsAtOnceAndReportsTheFailureLater)
{
    ASSERT_TRUE(FSession->BeginOpen(SilentPeer()));
    // The peer cannot have answered yet: had BeginOpen waited for the
    // outcome, the failure would be here already.
    EXPECT_TRUE(FSession->Opening());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_TRUE(FEvents.Items.empty());
    EXPECT_FALSE(FSession->BeginOpen(SilentPeer())) << "one opening at a time";

    std::string failure;
    int32_t code = 0;
    FSession->Events().OnOpenFailed = [&](const TSerialConfig &, const std::string &error, int32_t c) {
        failure = error;
        code = c;
    };
    ASSERT_TRUE(FPosts.RunWithin(15000)) << "the outcome comes through the poster";
    EXPECT_FALSE(FSession->Opening());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->Kept());
    EXPECT_FALSE(FSession->HasCommThread());
    EXPECT_NE(code, 0);
    EXPECT_NE(failure.find("127.0.0.1"), std::string::npos) << failure;
    EXPECT_NE(failure.find(std::to_string(FServer.Port())), std::string::npos) << failure;
}

struct TCancelCase {
    const char *Name;
    void (*Stop)(TTerminalSession &);
    std::vector<std::string> Events;
};

class CancelOpenTest : public AsyncOpenTest, public ::testing::WithParamInterface<TCancelCase> {};

TEST_P(CancelOpenTest, AnOpeningCalledOffEndsAtOnceAndTellsNothingLater)
{
    ASSERT_TRUE(FSession->BeginOpen(SilentPeer()));
    ASSERT_TRUE(FSession->Opening());
    GetParam().Stop(*FSession);
    EXPECT_FALSE(FSession->Opening());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->Kept());
    // Whatever the worker posted before it was joined is stale now.
    FPosts.RunWithin(0);
    EXPECT_EQ(FEvents.Items, GetParam().Events);
    EXPECT_FALSE(FSession->IsOpen());

    // The session opens again afterwards.
    FPty = std::make_unique<PtyPair>();
    ASSERT_TRUE(FSession->BeginOpen(Config()));
    ASSERT_TRUE(FPosts.RunWithin(5000));
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->HasCommThread());
    EXPECT_TRUE(FSession->Kept());
}

const TCancelCase kCancelCases[] = {
    {"CancelOpen", [](TTerminalSession &s) { s.CancelOpen(); }, {}},
    {"Close", [](TTerminalSession &s) { s.Close(); }, {"closed"}},
    {"SyncOpenTakesOver", [](TTerminalSession &s) {
         TSerialConfig c;
         c.PortName = "tcp://127.0.0.1:" + std::to_string(LoopbackServer::FreePort());
         std::string error;
         EXPECT_FALSE(s.Open(c, error));
     }, {}},
};

INSTANTIATE_TEST_SUITE_P(Stop, CancelOpenTest, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<TCancelCase> &i) { return std::string(i.param.Name); });

TEST_F(AsyncOpenTest, ASessionDestroyedWhileOpeningJoinsItsWorker)
{
    ASSERT_TRUE(FSession->BeginOpen(SilentPeer()));
    FSession.reset();
    // The posted outcome (if any) of a session that is gone does nothing.
    FPosts.RunWithin(0);
    EXPECT_TRUE(FEvents.Items.empty());
}

TEST_F(AsyncOpenTest, ALocalPortOpensThroughThePosterAndIsKept)
{
    FPty = std::make_unique<PtyPair>();
    ASSERT_TRUE(FSession->BeginOpen(Config()));
    EXPECT_FALSE(FSession->IsOpen()) << "open once the outcome is handled on the UI thread";
    ASSERT_TRUE(FPosts.RunWithin(5000));
    EXPECT_EQ(FEvents.Items, std::vector<std::string>{"opened"});
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->HasCommThread());
    EXPECT_TRUE(FSession->Kept());
    EXPECT_TRUE(FSession->SendCommand(Cmd("hi")).Ok);
}

TEST_F(AsyncOpenTest, AReconnectionAttemptRunsOnTheWorkerAndTicksMeanwhileWait)
{
    if (!PtyPair::HasHangUp)
        GTEST_SKIP() << "the null-modem link under Wine keeps the line up: no device loss to notice";
    Open();
    ASSERT_TRUE(UnplugDevice());
    FSession->MonitorTick(true, SilentPeer());
    ASSERT_EQ(FEvents.Items, std::vector<std::string>{"lost:reconnecting"});
    FSession->MonitorTick(true, SilentPeer());
    EXPECT_TRUE(FSession->Reconnecting()) << "the attempt does not wait on the monitor's thread";
    // Ticks during the attempt neither count nor start another.
    FSession->MonitorTick(true, SilentPeer());
    FSession->MonitorTick(true, SilentPeer());
    EXPECT_EQ(FSession->ReconnectAttempts(), 1);
    ASSERT_TRUE(FPosts.RunWithin(15000));
    EXPECT_FALSE(FSession->Opening());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_TRUE(FSession->Kept()) << "a failed attempt shows nothing; the next tick tries again";

    // The device is back: the next attempt reopens it.
    FPty = std::make_unique<PtyPair>();
    FSession->MonitorTick(true, Config());
    ASSERT_TRUE(FPosts.RunWithin(5000));
    EXPECT_EQ(FEvents.Items, (std::vector<std::string>{"lost:reconnecting", "reconnecting:1", "reconnecting:2",
                                                       "opened", "reconnected:2"}));
    EXPECT_TRUE(FSession->IsOpen());
}

// ---------------------------------------------------------------------------
// A receive thread that ends on its own

class TFailingCommThread : public TCommThread {
public:
    using TCommThread::TCommThread;

protected:
    void Execute() override { throw std::runtime_error("read exploded"); }
};

TEST_F(SessionTest, AReceiveThreadEndingOnAnErrorIsHandedToThePosterAndClosesThePort)
{
    std::vector<std::function<void()>> posted;
    std::mutex lock;
    FSession->SetPoster([&](std::function<void()> fn) {
        std::lock_guard<std::mutex> g(lock);
        posted.push_back(std::move(fn));
    });
    FSession->SetCommThreadFactory([](TSerialEngine *e, TMessageDispatcher *d) {
        return std::make_unique<TFailingCommThread>(e, d);
    });
    Open();
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return !posted.empty();
        },
        3000));
    EXPECT_TRUE(FSession->IsOpen()) << "nothing happens on the receive thread itself";
    posted.front()();
    EXPECT_EQ(FEvents.Items, std::vector<std::string>{"ended:std::runtime_error: read exploded"});
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->HasCommThread());
    EXPECT_EQ(FSession->Dispatcher().SubscriberCount(), 1);

    // A notice of a thread released meanwhile does nothing.
    FSession->SetCommThreadFactory({});
    std::string error;
    ASSERT_TRUE(FSession->Open(Config(), error)) << error;
    posted.front()();
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->HasCommThread());
}

// ---------------------------------------------------------------------------
// Batch runs

class BatchTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        FLibrary = std::make_unique<TCommandManager>((FDir / "prog" / "commands.json").string());
        FLibrary->Add(Cmd("A", false, false, true));
        FLibrary->Add(Cmd("skip", false, false, false));
        FLibrary->Add(Cmd("01 02", true, false, true));
    }
    std::unique_ptr<TCommandManager> FLibrary;
};

TEST_F(BatchTest, ARunSendsTheMarkedCommandsInOrderAndEndsAfterOneRound)
{
    Open();
    FSession->BatchBegin();
    std::string error;
    EXPECT_EQ(FSession->BatchStep(FLibrary.get(), false, error), TBatchStepResult::Sent);
    EXPECT_EQ(FSession->BatchIndexes(), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(FSession->BatchPos(), 1);
    EXPECT_EQ(FSession->BatchStep(FLibrary.get(), false, error), TBatchStepResult::Finished);
    EXPECT_FALSE(FSession->BatchRunning());
    EXPECT_EQ(FSession->BatchRounds(), 1);
    EXPECT_EQ(FPty->ReadMaster(4, 500), (Bytes{'A', 1, 2}));
    EXPECT_EQ(StoredTx().size(), 2u);
}

TEST_F(BatchTest, ALoopStartsOverAndCountsRounds)
{
    Open();
    FSession->BatchBegin();
    std::string error;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(FSession->BatchStep(FLibrary.get(), true, error), TBatchStepResult::Sent);
    EXPECT_TRUE(FSession->BatchRunning());
    EXPECT_EQ(FSession->BatchRounds(), 2);
    EXPECT_EQ(FSession->BatchPos(), 1);
    EXPECT_EQ(FPty->ReadMaster(8, 500), (Bytes{'A', 1, 2, 'A', 1, 2, 'A'}));
}

TEST_F(BatchTest, ARunEndsWithoutMarkedCommandsOrWithoutAPort)
{
    std::string error;
    FSession->BatchBegin();
    EXPECT_EQ(FSession->BatchStep(FLibrary.get(), true, error), TBatchStepResult::Failed);
    EXPECT_EQ(error, "Serial port is not open");
    EXPECT_FALSE(FSession->BatchRunning());

    Open();
    TCommandManager empty((FDir / "prog" / "empty.json").string());
    FSession->BatchBegin();
    EXPECT_EQ(FSession->BatchStep(&empty, true, error), TBatchStepResult::NoCommands);
    EXPECT_FALSE(FSession->BatchRunning());

    // A bad token stops the run with its text; nothing goes out.
    TCommandManager bad((FDir / "prog" / "bad.json").string());
    bad.Add(Cmd("0G", true, false, true));
    FSession->BatchBegin();
    EXPECT_EQ(FSession->BatchStep(&bad, true, error), TBatchStepResult::Failed);
    EXPECT_EQ(error, "Invalid HEX byte: \"0G\"");
    EXPECT_EQ(FPty->ReadMaster(1, 100), Bytes{});
}

TEST_F(BatchTest, ClosingThePortEndsARun)
{
    Open();
    FSession->BatchBegin();
    std::string error;
    ASSERT_EQ(FSession->BatchStep(FLibrary.get(), true, error), TBatchStepResult::Sent);
    FSession->Close();
    EXPECT_FALSE(FSession->BatchRunning());
}

} // namespace

TEST_F(SessionTest, ABurstWhileTheWindowIsBusyIsStoredWhole)
{
    // 6 MiB is far more than the window's queue holds (1024 chunks), and the
    // window does not drain until all of it has arrived: only the capture
    // thread stores meanwhile. A pty delivers as fast as memory allows,
    // faster than any line, so the device sends a piece only once all before
    // the last one is stored (what a line's own rate does): the queue never
    // holds more than two pieces, however seldom the capture thread runs.
    Open();
    std::string burst(6u << 20, '\0');
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = char('A' + (i * 7 + i / 4096) % 26);
    // At least 64 chunks: each piece wakes the capture thread for the last.
    constexpr size_t kPiece = 256u << 10;
    bool paced = true;
    std::thread writer([&] {
        for (size_t at = 0; at < burst.size() && paced; at += kPiece)
            paced = FPty->WriteMaster(burst.data() + at, std::min(kPiece, burst.size() - at)) &&
                    WaitFor([&] { return FSession->RxBytes() >= int64_t(at); }, 20000);
    });
    writer.join(); // the UI thread is held meanwhile
    ASSERT_TRUE(paced) << "the capture thread stored " << FSession->RxBytes() << " bytes without the window";
    ASSERT_TRUE(WaitFor([&] { return FSession->RxBytes() >= int64_t(burst.size()); }, 20000))
        << FSession->RxBytes() << " of " << burst.size();
    FSession->DrainReceived();
    EXPECT_EQ(FSession->RxBytes(), int64_t(burst.size()));
    EXPECT_EQ(FSession->Dropped().Record, 0);

    std::string stored;
    TStoreRecord rec;
    for (int32_t i = 0; i < FSession->Store().Count(); ++i) {
        ASSERT_TRUE(FSession->Store().GetRecord(i, rec));
        EXPECT_EQ(rec.Direction, ddRX);
        stored.append(rec.Data.begin(), rec.Data.end());
    }
    EXPECT_TRUE(stored == burst) << "every byte, in order";
}

// A few bytes now and then while the window never drains: too few to wake
// the capture thread early, stored all the same when it looks on its own.
TEST_F(SessionTest, ATrickleWhileTheWindowIsBusyIsStoredToo)
{
    Open();
    std::string sent;
    for (int i = 0; i < 3; ++i) {
        const std::string piece = "t" + std::to_string(i) + ";";
        ASSERT_TRUE(FPty->WriteMaster(piece));
        sent += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(WaitFor([&] { return FSession->RxBytes() >= int64_t(sent.size()); },
                        10 * TTerminalSession::CaptureWaitMs))
        << FSession->RxBytes() << " of " << sent.size();
    std::string stored;
    TStoreRecord rec;
    for (int32_t i = 0; i < FSession->Store().Count(); ++i) {
        ASSERT_TRUE(FSession->Store().GetRecord(i, rec));
        stored.append(rec.Data.begin(), rec.Data.end());
    }
    EXPECT_EQ(stored, sent);
}

TEST_F(SessionTest, ReceivedChunksAndSendsKeepTheirOrderInTheRecord)
{
    Open();
    for (int i = 0; i < 20; ++i) {
        const std::string rx = "rx" + std::to_string(i) + ";";
        ASSERT_TRUE(FPty->WriteMaster(rx));
        // Once the chunk is stored the send comes after it. Drained as the
        // window's tick does (the capture thread alone looks seldom).
        ASSERT_TRUE(WaitFor([&] {
            FSession->DrainReceived();
            int64_t want = 0;
            for (int k = 0; k <= i; ++k)
                want += int64_t(("rx" + std::to_string(k) + ";").size());
            return FSession->RxBytes() >= want;
        }, 3000));
        ASSERT_TRUE(FSession->SendCommand(Cmd("tx" + std::to_string(i))).Ok);
    }
    std::string order;
    TStoreRecord rec;
    for (int32_t i = 0; i < FSession->Store().Count(); ++i) {
        ASSERT_TRUE(FSession->Store().GetRecord(i, rec));
        order.append(rec.Data.begin(), rec.Data.end());
        if (rec.Direction == ddTX)
            order += '|';
    }
    std::string want;
    for (int i = 0; i < 20; ++i)
        want += "rx" + std::to_string(i) + ";tx" + std::to_string(i) + "|";
    EXPECT_EQ(order, want);
}

// A curve window not open, a log not started: their queues are shut, so a
// long session neither piles chunks up in them nor reports them as lost.
TEST_F(SessionTest, QueuesNobodyTakesFromHoldNothingAndLoseNothing)
{
    TMessageQueue parserInput(16);
    parserInput.Shutdown();
    FSession->AddConsumer(&parserInput);
    FPty = std::make_unique<PtyPair>();
    std::string error;
    for (int opening = 0; opening < 2; ++opening) {
        ASSERT_TRUE(FSession->Open(Config(), error)) << error;
        const int chunks = FSession->LogManager().QueueCapacity + 100;
        for (int i = 0; i < chunks; ++i) {
            FSession->Dispatcher().Broadcast("x", 1, ddRX);
            // Taken from as the window's tick takes it: the capture thread
            // alone under a flood is ABurstWhileTheWindowIsBusyIsStoredWhole.
            FSession->DrainReceived();
        }
        EXPECT_EQ(FSession->RxBytes(), int64_t(chunks) * (opening + 1)) << "opening " << opening;
        EXPECT_TRUE(parserInput.IsClosed()) << "reopening the port leaves it shut, opening " << opening;
        EXPECT_EQ(parserInput.Count(), 0);
        EXPECT_EQ(FSession->LogManager().Queue().Count(), 0);
        EXPECT_FALSE(FSession->Dropped().Any()) << "opening " << opening;
        FSession->Close();
    }
}

TEST_F(SessionTest, ConsumersThatFallBehindAreCountedPerKind)
{
    TMessageQueue slow(2);
    FSession->AddConsumer(&slow);
    FSession->Dispatcher().Subscribe(&slow);
    EXPECT_FALSE(FSession->Dropped().Any());
    const std::string chunk = "x";
    for (int i = 0; i < 5; ++i)
        FSession->Dispatcher().Broadcast(chunk.data(), 1, ddRX);
    const TTerminalSession::TDropCounts d = FSession->Dropped();
    EXPECT_EQ(d.Consumers, 3);
    EXPECT_EQ(d.Record, 0);
    EXPECT_TRUE(d.Any());
    FSession->Dispatcher().Unsubscribe(&slow);
    ASSERT_TRUE(WaitFor([&] { return FSession->RxBytes() == 5; }, 3000));
}
