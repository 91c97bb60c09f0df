// The terminal session without a window: open and close on a real
// pseudo-terminal (a COM pair under Wine), the send path's bytes and records,
// received data into the store, supervision of a kept connection, the end
// of a receive thread, and batch runs.
#include <gtest/gtest.h>

#include "FakeSerialBinding.h"
#include "OpenGate.h"
#include "FileSizeLimit.h"

#ifndef _WIN32
#include <csignal>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <sstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeCaptureClock.h"
#include "LoopbackServer.h"
#include "PtyPair.h"
#include "WaitFor.h"
#include "FakeSerialBinding.h"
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

// Each char is converted to uint8_t modulo 256, so bytes of UTF-8 text above 0x7F keep their value
// even where char is signed.
Bytes BytesOf(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Name and content are the same text. The flags default to a plain text command without a line
// ending that a batch run leaves out.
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
        // Points the program's folders into the test folder before the session is made, so nothing
        // is read from or written to the real user's folders.
        TAppPaths::SetProgramDir(FDir / "prog");
        TAppPaths::SetTempDir(FDir / "tmp");
        // Several tests compare messages word for word, so the language is fixed to English.
        I18n().SetLanguage(lgEnglish, false);
        FSession = std::make_unique<TTerminalSession>(FDir / "tmp");
        FEvents.Wire(FSession->Events());
    }

    void TearDown() override
    {
        // The session has to let go of the slave side and its store file before the pair is closed
        // and the folder is removed.
        FSession.reset();
        FPty.reset();
        TAppPaths::Reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    TSerialConfig Config() const
    {
        TSerialConfig c;
        // Without a pair the port name stays empty; tests that need a device make the pair first.
        c.PortName = FPty ? FPty->SlavePath() : std::string();
        return c;
    }

    void Open()
    {
        FPty = std::make_unique<PtyPair>();
        std::string error;
        ASSERT_TRUE(FSession->Open(Config(), error)) << error;
        // Drops the "opened" notice, so a test that uses this helper compares only what follows
        // the opening.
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
        // Sent records are collected in store order and received ones skipped. A record that
        // cannot be read is left out too, and then shows as a missing entry in the caller's
        // comparison.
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
    // Success does not mean bytes were sent: an empty text without a line ending is Ok with an
    // empty Wire.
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

// Checks one command from four sides that have to agree: the result, the bytes at the peer, the TX
// counter and the stored record. A refused command must leave the last three untouched, with no
// partial output.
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
    // Covers refusals as well as successful commands that come to no bytes, such as HEX text of
    // blanks and commas; neither leaves a record or a "sent" notice.
    if (c.Wire.empty()) {
        EXPECT_TRUE(tx.empty()) << "nothing written, nothing recorded";
        EXPECT_TRUE(FEvents.Items.empty());
    } else {
        ASSERT_EQ(tx.size(), 1u);
        EXPECT_EQ(tx[0], c.Wire);
        EXPECT_EQ(FEvents.Items, std::vector<std::string>{"sent:" + std::to_string(c.Wire.size())});
    }
}

// HEX input is read token by token. "00FF a" gives FF and 0A, since leading zeros do not make a
// byte too large, while "1FF" exceeds 255 and is refused. The run 00000A0B is split into the four
// bytes 00 00 0A 0B. A bad token refuses the whole command, so the valid 01 before 0G is not sent
// either.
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

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Send, SendCommandTest, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<TSendCase> &i) { return std::string(i.param.Name); });

TEST_F(SessionTest, TheChosenNewLineEndsEveryTextCommandThatAsksForOne)
{
    Open();
    EXPECT_EQ(FSession->NewLine(), "\r\n") << "CR LF unless chosen otherwise";
    for (const std::string ending : {"\n", "\r", "\r\n"}) {
        // Changed while the port is open; the very next command has to use it.
        FSession->SetNewLine(ending);
        ASSERT_TRUE(FSession->SendCommand(Cmd("AT", false, true)).Ok);
        EXPECT_EQ(FPty->ReadMaster(2 + ending.size() + 1, 200), BytesOf("AT" + ending)) << ending.size();
        // HEX commands and commands without the flag get none.
        ASSERT_TRUE(FSession->SendCommand(Cmd("0A", true, true)).Ok);
        ASSERT_TRUE(FSession->SendCommand(Cmd("B", false, false)).Ok);
        // Two bytes are expected and three are asked for, so a line ending added to either command
        // would show up.
        EXPECT_EQ(FPty->ReadMaster(3, 200), (Bytes{0x0A, 'B'}));
    }
}

TEST_F(SessionTest, SendingWithThePortClosedWritesAndRecordsNothing)
{
    // The port is never opened in this test, and the refusal comes back in the result, not as an
    // event.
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
    // The log writer takes its chunks from a queue, so the file is read only after Stop has ended
    // the logging.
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
    // Matches from the closing bracket on, so the test does not depend on what the line holds
    // before it.
    EXPECT_NE(txt.find("] TX: hello"), std::string::npos) << txt;
}

TEST_F(SessionTest, RecordsAndLogLinesKeepTheWallTimeOfTheirMomentAcrossASuspendAndAClockChange)
{
    const int64_t wall = 1'700'000'000'000'000LL;
    TFakeCaptureClock clock(3'000'000'000, wall);
    Open();
    ASSERT_TRUE(FSession->LogManager().Start(FDir / "logs", "pty"));
    int64_t stored = 0;
    auto receive = [&](const std::string &bytes) {
        ASSERT_TRUE(FPty->WriteMaster(bytes));
        const int64_t want = stored + int64_t(bytes.size());
        ASSERT_TRUE(WaitFor([&] { return (stored += FSession->DrainReceived()) >= want; }, 10000));
    };
    struct TExpected {
        TDataDirection Direction;
        std::string Bytes;
        uint64_t TickUs;
        int64_t WallUs;
    };
    std::vector<TExpected> expected;
    receive("r1");
    expected.push_back({ddRX, "r1", 3'000'000'000, wall});
    // Ten minutes asleep: the steady clock stands still.
    clock.Suspend(10 * 60'000'000LL);
    ASSERT_TRUE(FSession->SendCommand(Cmd("t1")).Ok);
    expected.push_back({ddTX, "t1", 3'000'000'000, wall + 10 * 60'000'000LL});
    receive("r2");
    expected.push_back({ddRX, "r2", 3'000'000'000, wall + 10 * 60'000'000LL});
    // The clock is set back an hour.
    clock.SetWallBy(-3600'000'000LL);
    clock.Advance(2'500);
    ASSERT_TRUE(FSession->SendCommand(Cmd("t2")).Ok);
    expected.push_back({ddTX, "t2", 3'000'002'500, wall + 10 * 60'000'000LL - 3600'000'000LL + 2'500});
    FSession->LogManager().Stop();

    ASSERT_EQ(FSession->Store().Count(), int32_t(expected.size()));
    std::string lines;
    for (size_t i = 0; i < expected.size(); ++i) {
        const TExpected &e = expected[i];
        TStoreRecord rec;
        ASSERT_TRUE(FSession->Store().GetRecord(int32_t(i), rec));
        EXPECT_EQ(rec.Direction, e.Direction) << i;
        EXPECT_EQ(std::string(rec.Data.begin(), rec.Data.end()), e.Bytes) << i;
        EXPECT_EQ(rec.TickUs, e.TickUs) << i;
        EXPECT_EQ(rec.WallUs, e.WallUs) << i;
        const std::time_t second = std::time_t(e.WallUs / 1'000'000);
        std::tm tm{};
#ifdef _WIN32
        localtime_s(&tm, &second);
#else
        localtime_r(&second, &tm);
#endif
        char line[64];
        std::snprintf(line, sizeof line, "[%02d:%02d:%02d.%03d] %s: %s\r\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      int(e.WallUs / 1000 % 1000), e.Direction == ddTX ? "TX" : "RX", e.Bytes.c_str());
        lines += line;
    }
    std::ifstream in(FSession->LogManager().TxtFileName(), std::ios::binary);
    const std::string txt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(txt, lines);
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

TEST_F(SessionTest, AClearAfterAFullDiskStoresAgainAndTellsANewFailure)
{
    std::vector<std::string> told;
    int resumed = 0;
    FSession->Events().OnStoreFailed = [&](const std::string &e) { told.push_back(e); };
    FSession->Events().OnStoreResumed = [&] { ++resumed; };
    const std::string chunk(1000, 'b');
    auto push = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(FSession->RecvQueue().Push(chunk.data(), static_cast<int32_t>(chunk.size()), ddRX), qrOk);
    };
    // A clear while storing works changes nothing about it.
    FSession->ClearRecord();
    EXPECT_EQ(resumed, 0);
    for (int round = 1; round <= 2; ++round) {
        {
            TFileSizeLimit limit(1500);
            ASSERT_TRUE(limit.Active());
            push(3);
            EXPECT_EQ(FSession->DrainReceived(), 3000);
        }
        ASSERT_EQ(told.size(), size_t(round)) << "each failure after a clear is told";
        EXPECT_FALSE(FSession->StoreError().empty());
        const int32_t stored = FSession->Store().Count();
        push(1);
        FSession->DrainReceived();
        EXPECT_EQ(FSession->Store().Count(), stored) << "stopped until the record is cleared";

        // The clear frees the space: storing starts over.
        FSession->ClearRecord();
        EXPECT_EQ(resumed, round);
        EXPECT_TRUE(FSession->StoreError().empty());
        push(2);
        EXPECT_EQ(FSession->DrainReceived(), 2000);
        ASSERT_EQ(FSession->Store().Count(), 2);
        TStoreRecord rec;
        ASSERT_TRUE(FSession->Store().GetRecord(1, rec));
        EXPECT_EQ(rec.Data, BytesOf(chunk));
        FSession->ClearRecord();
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
    // A direct Open reports its failure through the return value and the error text; the
    // OnOpenFailed event is not raised for it.
    EXPECT_TRUE(FEvents.Items.empty());
}

TEST_F(SessionTest, TheStoreFileGoesWithTheSession)
{
    // A temporary folder named in Chinese, as under a user folder 张三.
    const fs::path temp = FDir / fs::u8path("\xE5\xBC\xA0\xE4\xB8\x89");
    fs::create_directories(temp);
    // Replaces the fixture's session. The new one is not wired to FEvents, which this test does
    // not need.
    FSession = std::make_unique<TTerminalSession>(temp);
    // The store name is UTF-8, so it goes through u8path; a plain conversion on Windows would read
    // it in the system code page and miss the Chinese folder.
    const fs::path store = fs::u8path(FSession->StoreFileName());
    EXPECT_TRUE(fs::exists(store));
    EXPECT_EQ(store.parent_path(), temp);
    // The session is destroyed with its port open, so its destructor has to end the receive side
    // as well as remove the store file.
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
    // More ticks than the events need in some cases, so that a surplus notice after the end would
    // show.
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

// No poster is installed here, so a reconnection attempt is finished by the time MonitorTick
// returns and the events can be compared right after the loop.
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
    // Five attempts, one a tick, then one every second tick for as long as
    // the device stays away: the connection stays kept.
    {"AutoReconnectKeepsTryingEveryOtherTickAfterFiveAttempts", true, false, 11,
     {"lost:reconnecting", "reconnecting:1", "reconnecting:2", "reconnecting:3", "reconnecting:4", "reconnecting:5",
      "reconnecting:6", "reconnecting:7"},
     false, true},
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
    // Until it is resumed, no tick notices the loss or reopens the port.
    for (int tick = 0; tick < 3; ++tick) {
        FSession->MonitorTick(true, Config());
        EXPECT_FALSE(FSession->IsOpen()) << tick;
        EXPECT_FALSE(FSession->HasCommThread()) << tick;
    }
    EXPECT_TRUE(FEvents.Items.empty());
    EXPECT_TRUE(FSession->Kept());

    FSession->Resume();
    FSession->MonitorTick(true, Config());
    EXPECT_EQ(FEvents.Items, (std::vector<std::string>{"lost:reconnecting"}));
    FSession->MonitorTick(true, Config());
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->HasCommThread());
    EXPECT_EQ(FEvents.Items.back(), "reconnected:1");
}

TEST_F(SessionTest, ASuspensionDuringTheRetriesHoldsThemBackUntilResumed)
{
    Open();
    FSession->Suspend();
    FSession->Resume();
    // The loss is noticed, then a retry fails (the settings name no device).
    TSerialConfig config = Config();
    config.PortName = "/nonexistent/ttyTARVI";
    FSession->MonitorTick(true, config);
    FSession->MonitorTick(true, config);
    ASSERT_EQ(FSession->ReconnectAttempts(), 1);
    FSession->Suspend();
    FEvents.Items.clear();
    // The device can be reached again, but no retry runs while suspended, nor counts.
    for (int tick = 0; tick < 6; ++tick)
        FSession->MonitorTick(true, Config());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_EQ(FSession->ReconnectAttempts(), 1);
    EXPECT_TRUE(FEvents.Items.empty());
    FSession->Resume();
    FSession->MonitorTick(true, Config());
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_EQ(FEvents.Items, (std::vector<std::string>{"reconnecting:2", "opened", "reconnected:2"}));
}

// ---------------------------------------------------------------------------
// Opening on a worker: the outcome comes through the poster

// Calls handed to the poster, run when the test says (the UI thread's turn).
struct TPostBox {
    std::mutex Lock;
    std::vector<std::function<void()>> Calls;
    // The session may call the poster from its worker's thread, so the list is filled under the
    // lock. The calls are only stored here; nothing runs until the test asks.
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
        // With a timeout of 0 this is a single look: an empty box returns false at once.
        if (!WaitFor([&] { return Count() > 0; }, timeoutMs))
            return false;
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> g(Lock);
            // The calls are taken out under the lock but run without it. A call that posts again
            // would otherwise block on the same mutex; what it posts waits for the next run.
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
        // With a poster the monitor's reconnection attempts run on the worker too, and their
        // outcome arrives only when a test calls RunWithin.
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

// The outcome stays in the box until RunWithin, so the state between the start and the end of the
// opening can be checked without a race, even if the worker has already finished.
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
    // Replaces the logging handler to catch the text and the code. This may be done after
    // BeginOpen, because the handler runs only inside RunWithin on this thread.
    FSession->Events().OnOpenFailed = [&](const TSerialConfig &, const std::string &error, int32_t c) {
        failure = error;
        code = c;
    };
    // The wait has to be longer than the bound of the negotiation, or the failure would not have
    // been posted yet.
    ASSERT_TRUE(FPosts.RunWithin(15000)) << "the outcome comes through the poster";
    EXPECT_FALSE(FSession->Opening());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->Kept());
    EXPECT_FALSE(FSession->HasCommThread());
    EXPECT_NE(code, 0);
    // The message has to name host and port, so the user can tell which server did not answer.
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
    // The stop returns with the opening already over, while the server is still silent, so it
    // cannot simply have waited for an answer.
    GetParam().Stop(*FSession);
    EXPECT_FALSE(FSession->Opening());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->Kept());
    // Whatever the worker posted before it was joined is stale now.
    FPosts.RunWithin(0);
    // Compared after the stale calls have run. An "open failed" or "opened" from the abandoned
    // attempt would make the lists differ.
    EXPECT_EQ(FEvents.Items, GetParam().Events);
    EXPECT_FALSE(FSession->IsOpen());

    // The session opens again afterwards.
    FPty = std::make_unique<PtyPair>();
    // The second opening shows that the cancelled one left no worker or flag behind that would
    // refuse it.
    ASSERT_TRUE(FSession->BeginOpen(Config()));
    ASSERT_TRUE(FPosts.RunWithin(5000));
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->HasCommThread());
    EXPECT_TRUE(FSession->Kept());
}

const TCancelCase kCancelCases[] = {
    {"CancelOpen", [](TTerminalSession &s) { s.CancelOpen(); }, {}},
    {"Close", [](TTerminalSession &s) { s.Close(); }, {"closed"}},
    {"Suspend", [](TTerminalSession &s) { s.Suspend(); }, {}},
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
    // The destructor has to end the worker first. The outcome it may have posted stays in the box
    // and is run below without a session, so that call must notice the session is gone.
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
    // Exactly one notice: the worker's success is told when its posted outcome runs, not a second
    // time from the worker.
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

TEST_F(SessionTest, AfterTheQuickAttemptsTheDeviceIsStillFoundWhenItReturns)
{
    Open();
    FSession->Engine().Close();
    TSerialConfig gone = Config();
    gone.PortName = (FDir / "gone").string();
    FSession->MonitorTick(true, gone);
    // Well past the five quick attempts, as while a board is re-flashed.
    for (int i = 0; i < 20; ++i)
        FSession->MonitorTick(true, gone);
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_TRUE(FSession->Kept());
    const int32_t attempts = FSession->ReconnectAttempts();
    EXPECT_EQ(attempts, 5 + 15 / TTerminalSession::SlowReconnectTicks);
    // Back: within two ticks it is open again, and the count starts over.
    FEvents.Items.clear();
    FSession->MonitorTick(true, Config());
    FSession->MonitorTick(true, Config());
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->HasCommThread());
    ASSERT_FALSE(FEvents.Items.empty());
    EXPECT_EQ(FEvents.Items.back(), "reconnected:" + std::to_string(attempts + 1));
    EXPECT_EQ(FSession->ReconnectAttempts(), 0);
    // Close ends the trying for good.
    FSession->Close();
    FSession->Engine().Close();
    FEvents.Items.clear();
    for (int i = 0; i < 4; ++i)
        FSession->MonitorTick(true, Config());
    EXPECT_TRUE(FEvents.Items.empty());
    EXPECT_FALSE(FSession->IsOpen());
}

// ---------------------------------------------------------------------------
// A local open that blocks in the driver


struct TBlockedStop {
    const char *Name;
    void (*Stop)(TTerminalSession &);
    std::vector<std::string> Events;
};

void PrintTo(const TBlockedStop &c, std::ostream *os)
{
    *os << c.Name;
}

class BlockedOpenTest : public ::testing::TestWithParam<TBlockedStop> {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_blocked_open_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        I18n().SetLanguage(lgEnglish, false);
        FBlocked = std::make_shared<FakeSerialBinding::TState>();
        FNext = std::make_shared<FakeSerialBinding::TState>();
        FBlocked->BeforeOpen = [this] { FGate.Wait(); };
        FSession = std::make_unique<TTerminalSession>(
            FDir, std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(FBlocked)));
        FSession->SetEngineFactory(
            [this] { return std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(FNext)); });
        FPosts.Install(*FSession);
        FEvents.Wire(FSession->Events());
    }
    void TearDown() override
    {
        FGate.Release();
        FSession.reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    static TSerialConfig Port(const char *name)
    {
        TSerialConfig c;
        c.PortName = name;
        return c;
    }
    bool BlockedPortReleased()
    {
        return WaitFor([&] {
            std::lock_guard<std::mutex> g(FBlocked->Lock);
            return !FBlocked->IsOpen && FBlocked->Opens == 1 && FBlocked->Closes == 1;
        }, 10000);
    }
    fs::path FDir;
    std::shared_ptr<FakeSerialBinding::TState> FBlocked, FNext;
    TOpenGate FGate;
    std::unique_ptr<TTerminalSession> FSession;
    TPostBox FPosts;
    TEventLog FEvents;
};

TEST_P(BlockedOpenTest, TheCallOffReturnsAtOnceAndThePortOpenedLateIsClosedOnTheWorker)
{
    ASSERT_TRUE(FSession->BeginOpen(Port("/dev/rfcomm0")));
    ASSERT_TRUE(FGate.WaitEntered());
    // The open is held for as long as the test likes: the call-off cannot
    // have waited for it.
    GetParam().Stop(*FSession);
    EXPECT_TRUE(FGate.HeldThroughout()) << "the call-off waited for the open";
    EXPECT_FALSE(FSession->Opening());
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->Kept());
    EXPECT_EQ(FEvents.Items, GetParam().Events);

    // The driver answers at last: the worker lets go of what it opened and
    // tells nobody.
    FGate.Release();
    EXPECT_TRUE(BlockedPortReleased());
    FPosts.RunWithin(0);
    EXPECT_EQ(FEvents.Items, GetParam().Events);
    EXPECT_FALSE(FSession->IsOpen());

    // The session goes on with a fresh engine.
    ASSERT_TRUE(FSession->BeginOpen(Port("/dev/ttyUSB0")));
    ASSERT_TRUE(FPosts.RunWithin(5000));
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->Kept());
    std::lock_guard<std::mutex> g(FNext->Lock);
    EXPECT_TRUE(FNext->IsOpen);
}

const TBlockedStop kBlockedStops[] = {
    {"CancelOpen", [](TTerminalSession &s) { s.CancelOpen(); }, {}},
    {"Close", [](TTerminalSession &s) { s.Close(); }, {"closed"}},
};

INSTANTIATE_TEST_SUITE_P(Stop, BlockedOpenTest, ::testing::ValuesIn(kBlockedStops),
                         [](const ::testing::TestParamInfo<TBlockedStop> &i) { return std::string(i.param.Name); });

TEST_F(BlockedOpenTest, AUserOpenTakesOverFromABlockedReconnection)
{
    std::string error;
    // The first opening goes through; the device is then lost and the
    // reconnection attempt blocks.
    FGate.Release();
    ASSERT_TRUE(FSession->Open(Port("/dev/rfcomm0"), error)) << error;
    {
        std::lock_guard<std::mutex> g(FGate.Lock);
        FGate.Released = false;
        FGate.Entered = false;
    }
    FSession->Engine().Close();
    FSession->MonitorTick(true, Port("/dev/rfcomm0"));
    FSession->MonitorTick(true, Port("/dev/rfcomm0"));
    ASSERT_TRUE(FGate.WaitEntered());
    ASSERT_TRUE(FSession->Reconnecting());

    FSession->CancelOpen();
    EXPECT_TRUE(FGate.HeldThroughout()) << "the call-off waited for the open";
    ASSERT_TRUE(FSession->BeginOpen(Port("/dev/ttyUSB0")));
    ASSERT_TRUE(FPosts.RunWithin(5000));
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_EQ(FSession->Engine().Config().PortName, "/dev/ttyUSB0");

    FGate.Release();
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(FBlocked->Lock);
        return !FBlocked->IsOpen && FBlocked->Opens == 2;
    }, 10000));
    FPosts.RunWithin(0);
    EXPECT_TRUE(FSession->IsOpen()) << "the late attempt changes nothing";
}

TEST_F(BlockedOpenTest, ASessionDestroyedWhileALocalOpenBlocksEndsAtOnce)
{
    ASSERT_TRUE(FSession->BeginOpen(Port("/dev/rfcomm0")));
    ASSERT_TRUE(FGate.WaitEntered());
    FSession.reset();
    EXPECT_TRUE(FGate.HeldThroughout()) << "the session waited for the open";
    FGate.Release();
    EXPECT_TRUE(BlockedPortReleased());
    FPosts.RunWithin(0);
    EXPECT_TRUE(FEvents.Items.empty());
}

// ---------------------------------------------------------------------------
// Line settings changed while open

#ifndef _WIN32
// The kernel's termios2, which holds any rate (glibc's <termios.h> has no
// such type, so this does not clash).
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

KernelTermios2 ReadLine(int fd)
{
    KernelTermios2 t {};
    EXPECT_EQ(::ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &t), 0);
    return t;
}

TEST_F(SessionTest, LineSettingsChangedWhileOpenReachTheDeviceAndDataGoesOn)
{
    Open();
    TSerialConfig c = Config();
    c.BaudRate = 57600;
    c.StopBits = 2;
    c.Flow = fcRtsCts;
    std::string error;
    ASSERT_TRUE(FSession->ApplyLineSettings(c, error)) << error;
    // Read back from the device itself.
    KernelTermios2 t = ReadLine(FPty->Slave());
    EXPECT_EQ(t.c_ospeed, 57600u);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(FSession->Engine().Config().BaudRate, 57600);
    EXPECT_EQ(FSession->Engine().Config().PortName, Config().PortName);

    c.BaudRate = 9600;
    c.StopBits = 0;
    c.Flow = fcXonXoff;
    ASSERT_TRUE(FSession->ApplyLineSettings(c, error)) << error;
    t = ReadLine(FPty->Slave());
    EXPECT_EQ(t.c_ospeed, 9600u);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_iflag & IXON);

    // Reception and sending go on at the new settings.
    EXPECT_TRUE(FSession->HasCommThread());
    ASSERT_TRUE(FPty->WriteMaster(std::string("after")));
    EXPECT_TRUE(WaitFor([&] { FSession->DrainReceived(); return FSession->RxBytes() == 5; }, 5000));
    EXPECT_TRUE(FSession->SendCommand(Cmd("x")).Ok);
    EXPECT_EQ(FPty->ReadMaster(1, 5000), BytesOf("x"));
}
#endif

// Settings no line can have are refused by name, at open and while open;
// the edges a line can have open.
struct TLineCase {
    const char *Name;
    int32_t Baud, Data, Stop;
    char Parity;
    const char *Refused; // the settings as the message names them; null: opens
};

TEST_F(SessionTest, BadLineSettingsAreRefusedByNameAndTheEdgesOpen)
{
    const TLineCase cases[] = {
        {"nine data bits", 115200, 9, 0, 'N', "115200 baud, 9-N-1"},
        {"four data bits", 9600, 4, 0, 'E', "9600 baud, 4-E-1"},
        {"stop code 3", 115200, 8, 3, 'N', "115200 baud, 8-N-3"},
        {"negative stop code", 115200, 8, -1, 'O', "115200 baud, 8-O--1"},
        {"zero baud", 0, 8, 0, 'N', "0 baud, 8-N-1"},
        {"negative baud", -9600, 8, 0, 'N', "-9600 baud, 8-N-1"},
        {"five data bits", 300, 5, 1, 'S', nullptr},
        {"one and a half with eight bits", 115200, 8, 1, 'N', nullptr},
        {"an odd rate", 250000, 8, 2, 'M', nullptr},
    };
    const std::string why = TBlockSerial::GetErrorDesc(TSerialBinding::SettingsRejectedCode());
    FPty = std::make_unique<PtyPair>();
    for (const TLineCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TSerialConfig config = Config();
        config.BaudRate = c.Baud;
        config.DataBits = c.Data;
        config.StopBits = c.Stop;
        config.Parity = c.Parity;
        std::string error;
        const bool opened = FSession->Open(config, error);
        if (!c.Refused) {
            EXPECT_TRUE(opened) << error;
            FSession->Close();
            continue;
        }
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, "the device refused the line settings " + std::string(c.Refused) + " (" + why + ")");
        EXPECT_FALSE(FSession->IsOpen());

        // While open the same is refused, and the port keeps working as it was.
        ASSERT_TRUE(FSession->Open(Config(), error)) << error;
        EXPECT_FALSE(FSession->ApplyLineSettings(config, error));
        EXPECT_EQ(error, "the device refused the line settings " + std::string(c.Refused) + " (" + why + ")");
        EXPECT_TRUE(FSession->IsOpen());
        EXPECT_EQ(FSession->Engine().Config().BaudRate, Config().BaudRate);
        EXPECT_TRUE(FSession->SendCommand(Cmd("k")).Ok);
        EXPECT_EQ(FPty->ReadMaster(1, 5000), BytesOf("k"));
        FSession->Close();
    }
}

TEST_F(SessionTest, LineSettingsCannotChangeAClosedPort)
{
    std::string error;
    EXPECT_FALSE(FSession->ApplyLineSettings(Config(), error));
    EXPECT_EQ(error, "Serial port is not open") << error;
}

// Each setting a driver substitutes, named with what the device took; the
// port keeps what it had.
struct TSubstitutionCase {
    const char *Name;
    TLineSettings Asked;
    TLineSettings Held;
    std::string Text;
};

void PrintTo(const TSubstitutionCase &c, std::ostream *os)
{
    *os << c.Name;
}

class SubstitutionTest : public ::testing::TestWithParam<TSubstitutionCase> {};

TEST_P(SubstitutionTest, AChangeTheDeviceSubstitutesIsNamedAndUndone)
{
    const TSubstitutionCase &c = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("tarvi_substitution_" + std::string(c.Name));
    fs::create_directories(dir);
    I18n().SetLanguage(lgEnglish, false);
    auto state = std::make_shared<FakeSerialBinding::TState>();
    {
        TTerminalSession session(dir, std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(state)));
        TSerialConfig first;
        first.PortName = "/dev/ttyACM0";
        std::string error;
        ASSERT_TRUE(session.Open(first, error)) << error;

        TSerialConfig next = first;
        next.BaudRate = c.Asked.BaudRate;
        next.DataBits = c.Asked.DataBits;
        next.StopBits = c.Asked.StopBits;
        next.Parity = c.Asked.Parity;
        next.Flow = c.Asked.HardFlow ? fcRtsCts : c.Asked.SoftFlow ? fcXonXoff : fcNone;
        {
            std::lock_guard<std::mutex> g(state->Lock);
            state->Substitute = true;
            state->Held = c.Held;
            state->Kept |= sfFlow;
        }
        EXPECT_FALSE(session.ApplyLineSettings(next, error));
        EXPECT_EQ(error, c.Text);
        EXPECT_TRUE(session.IsOpen());
        EXPECT_TRUE(session.HasCommThread());
        EXPECT_EQ(session.Engine().Config().BaudRate, first.BaudRate);
        std::lock_guard<std::mutex> g(state->Lock);
        EXPECT_EQ(state->Asked.BaudRate, first.BaudRate) << "the device is set back";
        EXPECT_EQ(state->Asked.DataBits, first.DataBits);

        // The same device opened afresh with those settings says the same.
        state->Substitute = true;
    }
    {
        TTerminalSession session(dir, std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(state)));
        TSerialConfig asked;
        asked.PortName = "/dev/ttyACM0";
        asked.BaudRate = c.Asked.BaudRate;
        asked.DataBits = c.Asked.DataBits;
        asked.StopBits = c.Asked.StopBits;
        asked.Parity = c.Asked.Parity;
        asked.Flow = c.Asked.HardFlow ? fcRtsCts : c.Asked.SoftFlow ? fcXonXoff : fcNone;
        std::string error;
        EXPECT_FALSE(session.Open(asked, error));
        EXPECT_EQ(error, c.Text);
        EXPECT_FALSE(session.IsOpen());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TLineSettings Line(int32_t baud, int32_t bits, char parity, int32_t stop, bool hardFlow = false, bool softFlow = false)
{
    TLineSettings s;
    s.HardFlow = hardFlow;
    s.SoftFlow = softFlow;
    s.BaudRate = baud;
    s.DataBits = bits;
    s.Parity = parity;
    s.StopBits = stop;
    return s;
}

const TSubstitutionCase kSubstitutions[] = {
    {"Baud", Line(250000, 8, 'N', 0), Line(230400, 8, 'N', 0), "baud rate: asked for 250000, the device took 230400"},
    {"DataBits", Line(115200, 5, 'N', 0), Line(115200, 8, 'N', 0), "data bits: asked for 5, the device took 8"},
    {"Parity", Line(115200, 8, 'M', 0), Line(115200, 8, 'N', 0), "parity: asked for Mark, the device took None"},
    {"StopBits", Line(115200, 8, 'N', 2), Line(115200, 8, 'N', 0), "stop bits: asked for 2, the device took 1"},
    {"StopBitsOneAndAHalf", Line(115200, 8, 'N', 1), Line(115200, 8, 'N', 0),
     "stop bits: asked for 1.5, the device took 1"},
    {"TwoAtOnce", Line(9600, 7, 'E', 0), Line(9600, 8, 'N', 0),
     "data bits: asked for 7, the device took 8; parity: asked for Even, the device took None"},
    // An adapter without hardware flow control drops the flag.
    {"HardwareFlow", Line(115200, 8, 'N', 0, true), Line(115200, 8, 'N', 0),
     "flow control: asked for RTS/CTS, the device took None"},
    {"SoftwareFlow", Line(115200, 8, 'N', 0, false, true), Line(115200, 8, 'N', 0, true),
     "flow control: asked for XON/XOFF, the device took RTS/CTS"},
};

INSTANTIATE_TEST_SUITE_P(Settings, SubstitutionTest, ::testing::ValuesIn(kSubstitutions),
                         [](const ::testing::TestParamInfo<TSubstitutionCase> &i) { return std::string(i.param.Name); });

// ---------------------------------------------------------------------------
// A receive thread that ends on its own

class TFailingCommThread : public TCommThread {
public:
    using TCommThread::TCommThread;

protected:
    // Stands in for a read error: the exception leaves Execute, and the test expects its type and
    // text in the notice that the session gets.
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
    // Has to be set before Open, which is where the session makes its receive thread.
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
    // Runs the notice on the test's thread, in place of the UI thread. Only now is the port closed
    // and the thread released.
    posted.front()();
    EXPECT_EQ(FEvents.Items, std::vector<std::string>{"ended:std::runtime_error: read exploded"});
    EXPECT_FALSE(FSession->IsOpen());
    EXPECT_FALSE(FSession->HasCommThread());
    // The log writer's queue has been unsubscribed along with the thread; the window's queue is
    // the one left.
    EXPECT_EQ(FSession->Dispatcher().SubscriberCount(), 1);

    // A notice of a thread released meanwhile does nothing.
    FSession->SetCommThreadFactory({});
    std::string error;
    ASSERT_TRUE(FSession->Open(Config(), error)) << error;
    // Runs the old notice a second time. It belongs to the thread that failed, so it must not
    // close the connection that a newer thread now serves.
    posted.front()();
    EXPECT_TRUE(FSession->IsOpen());
    EXPECT_TRUE(FSession->HasCommThread());
}

// ---------------------------------------------------------------------------
// Batch runs

class BatchTest : public SessionTest {
protected:
    // The library holds three commands and the middle one is not marked for batch runs, so a run
    // must pick library indexes 0 and 2.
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
    // The position counts within BatchIndexes, not within the library: 1 is the next entry to
    // send, which is library index 2.
    EXPECT_EQ(FSession->BatchPos(), 1);
    // The step that sends the last command reports Finished itself; no further empty step is
    // needed to learn of the end.
    EXPECT_EQ(FSession->BatchStep(FLibrary.get(), false, error), TBatchStepResult::Finished);
    EXPECT_FALSE(FSession->BatchRunning());
    EXPECT_EQ(FSession->BatchRounds(), 1);
    EXPECT_EQ(FPty->ReadMaster(4, 500), (Bytes{'A', 1, 2}));
    // Each command leaves a record of its own, the text "A" and the two HEX bytes.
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
    // Five steps over two marked commands: steps 1 to 4 make two full rounds, and step 5 sends the
    // first command of the third, which leaves the position at 1.
    EXPECT_EQ(FSession->BatchRounds(), 2);
    EXPECT_EQ(FSession->BatchPos(), 1);
    EXPECT_EQ(FPty->ReadMaster(8, 500), (Bytes{'A', 1, 2, 'A', 1, 2, 'A'}));
}

TEST_F(BatchTest, ARunEndsWithoutMarkedCommandsOrWithoutAPort)
{
    std::string error;
    // A run may begin without a port; the first step finds it closed, fails and ends the run.
    FSession->BatchBegin();
    EXPECT_EQ(FSession->BatchStep(FLibrary.get(), true, error), TBatchStepResult::Failed);
    EXPECT_EQ(error, "Serial port is not open");
    EXPECT_FALSE(FSession->BatchRunning());

    Open();
    // No such file exists in the test folder and nothing is added, so the library has no command
    // to mark.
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
    // Nothing from the earlier failed runs or from the bad token may have reached the peer.
    EXPECT_EQ(FPty->ReadMaster(1, 100), Bytes{});
}

TEST_F(BatchTest, ClosingThePortEndsARun)
{
    Open();
    FSession->BatchBegin();
    std::string error;
    ASSERT_EQ(FSession->BatchStep(FLibrary.get(), true, error), TBatchStepResult::Sent);
    // Closing is enough to end a looping run; otherwise a later step would go on with a port that
    // is gone.
    FSession->Close();
    EXPECT_FALSE(FSession->BatchRunning());
}

// ---------------------------------------------------------------------------
// Sending on the sender thread: the one rule of who may send, a window that
// never waits for the line, what a failed write still put on it, and a
// close that does not wait for a device holding its line.

class SenderTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        FState = std::make_shared<FakeSerialBinding::TState>();
        FSession = std::make_unique<TTerminalSession>(
            FDir / "tmp", std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(FState)));
        FEvents.Wire(FSession->Events());
    }
    void OpenFake()
    {
        TSerialConfig c;
        c.PortName = "fake0";
        std::string error;
        ASSERT_TRUE(FSession->Open(c, error)) << error;
        FEvents.Items.clear();
    }
    void Hold(bool on)
    {
        {
            std::lock_guard<std::mutex> g(FState->Lock);
            FState->HoldWrites = on;
        }
        FState->Changed.notify_all();
    }
    bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(FState->Lock);
        return FState->Changed.wait_for(lock, std::chrono::seconds(10), [&] { return FState->HeldWrites > 0; });
    }
    Bytes Written()
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        return FState->Written;
    }
    fs::path WriteFile(const std::string &name, size_t size)
    {
        const fs::path p = FDir / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'f');
        return p;
    }

    std::shared_ptr<FakeSerialBinding::TState> FState;
};

enum class TSendState { Closed, Idle, FileSending, BatchRunning, AutoSendOn };

struct TRuleCase {
    const char *Name;
    TSendState State;
    // The refusal's key for Manual, AutoSend, Batch, File; empty: allowed.
    const char *Refusal[4];
};

class SendRuleTest : public SenderTest, public ::testing::WithParamInterface<TRuleCase> {};

TEST_P(SendRuleTest, SaysWhichSenderMayRunAndEveryPathObeysIt)
{
    const TRuleCase &c = GetParam();
    if (c.State != TSendState::Closed)
        OpenFake();
    std::string error;
    switch (c.State) {
    case TSendState::FileSending:
        Hold(true);
        ASSERT_TRUE(FSession->FileSendBegin(WriteFile("f.bin", 1000), 100, error)) << error;
        ASSERT_TRUE(WaitHeld());
        break;
    case TSendState::BatchRunning:
        FSession->BatchBegin();
        break;
    case TSendState::AutoSendOn:
        FSession->SetAutoSending(true);
        break;
    default:
        break;
    }
    const TSender senders[] = {TSender::Manual, TSender::AutoSend, TSender::Batch, TSender::File};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string refusal = c.Refusal[i][0] ? I18n().Translate(c.Refusal[i]) : std::string();
        EXPECT_EQ(FSession->MaySend(senders[i], error), refusal.empty());
        EXPECT_EQ(error, refusal);
        if (senders[i] == TSender::File)
            continue;
        // The send itself obeys the same rule.
        const TSendResult r = FSession->SendCommand(Cmd("x"), senders[i]);
        EXPECT_EQ(r.Ok, refusal.empty());
        EXPECT_EQ(r.Error, refusal);
    }
    if (c.State == TSendState::FileSending) {
        EXPECT_FALSE(FSession->FileSendBegin(WriteFile("g.bin", 10), 100, error));
        EXPECT_EQ(error, I18n().Translate("MSG_FILE_SEND_RUNNING"));
        Hold(false);
        FSession->FileSendCancel();
    }
    const Bytes wire = Written();
    const size_t sends = static_cast<size_t>(std::count(wire.begin(), wire.end(), 'x'));
    size_t allowed = 0;
    for (int i = 0; i < 3; ++i)
        allowed += c.Refusal[i][0] ? 0 : 1;
    EXPECT_EQ(sends, allowed) << "exactly the allowed sends reached the line";
}

INSTANTIATE_TEST_SUITE_P(
    States, SendRuleTest,
    ::testing::Values(
        TRuleCase{"PortClosed", TSendState::Closed,
                  {"MSG_PORT_NOT_OPEN", "MSG_PORT_NOT_OPEN", "MSG_PORT_NOT_OPEN", "MSG_PORT_NOT_OPEN"}},
        TRuleCase{"NothingRuns", TSendState::Idle, {"", "", "", ""}},
        TRuleCase{"AFileIsBeingSent", TSendState::FileSending,
                  {"MSG_FILE_SEND_RUNNING", "MSG_FILE_SEND_RUNNING", "MSG_FILE_SEND_RUNNING", "MSG_FILE_SEND_RUNNING"}},
        TRuleCase{"ABatchRuns", TSendState::BatchRunning, {"", "MSG_BATCH_AUTOSEND_CONFLICT", "", "MSG_SEND_FILE_BUSY"}},
        TRuleCase{"AutoSendIsOn", TSendState::AutoSendOn, {"", "", "MSG_BATCH_AUTOSEND_CONFLICT", "MSG_SEND_FILE_BUSY"}}),
    [](const ::testing::TestParamInfo<TRuleCase> &i) { return std::string(i.param.Name); });

TEST_F(SenderTest, ASendReturnsAtOnceWhileTheDeviceHoldsTheWriteAndItsEndComesThroughThePoster)
{
    TPostBox posts;
    posts.Install(*FSession);
    OpenFake();
    Hold(true);
    std::vector<TSendResult> told;
    const TSendResult r = FSession->SendCommand(Cmd("hello"), TSender::Manual,
                                                [&](const TSendResult &done) { told.push_back(done); });
    EXPECT_TRUE(r.Ok);
    EXPECT_TRUE(r.Pending);
    ASSERT_TRUE(WaitHeld()) << "the write runs on another thread while this one goes on";
    EXPECT_TRUE(FSession->SendPending());
    const TSendResult second = FSession->SendCommand(Cmd("again"));
    EXPECT_FALSE(second.Ok);
    EXPECT_EQ(second.Error, I18n().Translate("MSG_SEND_PENDING"));
    EXPECT_EQ(FSession->TxBytes(), 0);

    Hold(false);
    ASSERT_TRUE(WaitFor(
        [&] {
            posts.RunWithin(0);
            return !told.empty();
        },
        10000));
    posts.RunWithin(0);
    ASSERT_EQ(told.size(), 1u) << "the outcome is told once";
    EXPECT_TRUE(told[0].Ok);
    EXPECT_FALSE(told[0].Pending);
    EXPECT_EQ(told[0].Written, 5);
    EXPECT_EQ(Written(), BytesOf("hello"));
    EXPECT_EQ(FSession->TxBytes(), 5);
    EXPECT_EQ(StoredTx(), std::vector<Bytes>{BytesOf("hello")});
    EXPECT_EQ(FEvents.Items, std::vector<std::string>{"sent:5"});
}

TEST_F(SenderTest, BytesThatWentOutBeforeAWriteFailedAreCountedLoggedAndStored)
{
    OpenFake();
    ASSERT_TRUE(FSession->LogManager().Start(FDir, "fake0"));
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->WriteResult = 5; // EIO
        FState->WriteAccepts = 3;
    }
    const TSendResult r = FSession->SendCommand(Cmd("ABCDEF"));
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Written, 3);
    EXPECT_EQ(r.Error.rfind("Send failed: ", 0), 0u) << r.Error;
    EXPECT_EQ(FSession->TxBytes(), 3);
    EXPECT_EQ(StoredTx(), std::vector<Bytes>{BytesOf("ABC")});
    EXPECT_EQ(FEvents.Items, std::vector<std::string>{"sent:3"});
    const std::string txtLog = FSession->LogManager().TxtFileName();
    FSession->LogManager().Stop();
    std::ifstream in(fs::u8path(txtLog), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("] TX: ABC"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("ABCD"), std::string::npos) << text.str();
}

#ifndef _WIN32
// The record keeps the true order: bytes are recorded as they go out, not
// when the window hears of it, so a reply the device sends at once is
// stored after the command even while the window is busy.
TEST_F(SessionTest, AReplyToASentCommandIsStoredAfterItEvenBeforeTheWindowHears)
{
    TPostBox posts; // never run: the window is busy
    posts.Install(*FSession);
    Open();
    ASSERT_TRUE(FSession->SendCommand(Cmd("ping")).Pending);
    EXPECT_EQ(FPty->ReadMaster(4, 2000), BytesOf("ping"));
    ASSERT_TRUE(WaitFor([&] { return FSession->TxBytes() == 4; }, 10000)) << "recorded as it went out";
    ASSERT_TRUE(FPty->WriteMaster("pong"));
    ASSERT_TRUE(WaitFor(
        [&] {
            FSession->DrainReceived();
            return FSession->RxBytes() == 4;
        },
        10000));
    TFileStore &store = FSession->Store();
    ASSERT_EQ(store.Count(), 2);
    TStoreRecord first, second;
    ASSERT_TRUE(store.GetRecord(0, first));
    ASSERT_TRUE(store.GetRecord(1, second));
    EXPECT_EQ(first.Direction, ddTX);
    EXPECT_EQ(first.Data, BytesOf("ping"));
    EXPECT_EQ(second.Direction, ddRX);
    EXPECT_EQ(second.Data, BytesOf("pong"));
}

// A peer that does not read fills the pty and holds the write for as long
// as the device may (here ten minutes). Close and the end of the session
// return at once anyway; what went out is recorded.
struct TStallCase {
    const char *Name;
    bool EndSession; // the window closing, rather than the port
};

class StalledWriteTest : public SessionTest, public ::testing::WithParamInterface<TStallCase> {};

TEST_P(StalledWriteTest, IsCalledOffAndWhatWentOutIsRecorded)
{
    TPostBox posts;
    posts.Install(*FSession);
    Open();
    FSession->Engine().Port().DeadlockTimeout = 600000;
    const std::string storeFile = FSession->StoreFileName();
    const Bytes big(1 << 20, 'x');
    ASSERT_TRUE(FSession->SendBytes(big).Pending);
    int queued = 0;
    ASSERT_TRUE(WaitFor([&] { return ::ioctl(FPty->Master(), FIONREAD, &queued) == 0 && queued > 0; }, 10000));
    ASSERT_TRUE(FSession->SendPending());

    auto ended = std::async(std::launch::async, [&] {
        if (GetParam().EndSession)
            FSession->Shutdown();
        else
            FSession->Close();
    });
    const bool returned = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "waited for the held write";
    if (!returned)
        FPty->CloseMaster(); // lets the write fail, so the test can end
    ended.get();
    EXPECT_FALSE(FSession->SendPending());
    const int64_t tx = FSession->TxBytes();
    EXPECT_GT(tx, 0);
    EXPECT_LT(tx, static_cast<int64_t>(big.size()));
    int64_t stored = 0;
    for (const Bytes &b : StoredTx())
        stored += static_cast<int64_t>(b.size());
    EXPECT_EQ(stored, tx);
    if (GetParam().EndSession) {
        FSession.reset();
        EXPECT_FALSE(fs::exists(fs::u8path(storeFile))) << "the store goes with the session";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StalledWriteTest,
                         ::testing::Values(TStallCase{"Close", false}, TStallCase{"Shutdown", true}),
                         [](const ::testing::TestParamInfo<TStallCase> &i) { return std::string(i.param.Name); });
#endif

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
    // Nothing here calls DrainReceived, so the 9 bytes can only be stored when the capture
    // thread's wait runs out. Ten such waits leave room for a slow machine.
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
            // Adds up all pieces sent so far: 4 bytes each up to "rx9;" and 5 from "rx10;" on, so
            // 45 bytes are awaited when i is 10.
            for (int k = 0; k <= i; ++k)
                want += int64_t(("rx" + std::to_string(k) + ";").size());
            return FSession->RxBytes() >= want;
        }, 3000));
        // The drain above has stored the received piece, so this command's record must come after
        // it.
        ASSERT_TRUE(FSession->SendCommand(Cmd("tx" + std::to_string(i))).Ok);
    }
    std::string order;
    TStoreRecord rec;
    for (int32_t i = 0; i < FSession->Store().Count(); ++i) {
        ASSERT_TRUE(FSession->Store().GetRecord(i, rec));
        order.append(rec.Data.begin(), rec.Data.end());
        // The mark goes after sent records only. A received piece may be spread over several
        // records, and joining them without a mark keeps the result the same.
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

// A consumer taken out is neither subscribed now nor at the next opening
// (its owner, gone, would be written to).
TEST_F(SessionTest, RemovedConsumerIsLeftAlone)
{
    auto gone = std::make_unique<TMessageQueue>(16);
    FSession->AddConsumer(gone.get());
    FPty = std::make_unique<PtyPair>();
    std::string error;
    ASSERT_TRUE(FSession->Open(Config(), error)) << error;
    const int32_t open = FSession->Dispatcher().SubscriberCount();
    FSession->RemoveConsumer(gone.get());
    EXPECT_EQ(FSession->Dispatcher().SubscriberCount(), open - 1);
    gone.reset();
    FSession->Close();
    ASSERT_TRUE(FSession->Open(Config(), error)) << error;
    EXPECT_EQ(FSession->Dispatcher().SubscriberCount(), open - 1);
    FSession->Dispatcher().Broadcast("x", 1, ddRX);
    FSession->Close();
}

TEST_F(SessionTest, ConsumersThatFallBehindAreCountedPerKind)
{
    TMessageQueue slow(2);
    FSession->AddConsumer(&slow);
    // Subscribed by hand, because the port is never opened here and opening is what subscribes the
    // consumers.
    FSession->Dispatcher().Subscribe(&slow);
    EXPECT_FALSE(FSession->Dropped().Any());
    const std::string chunk = "x";
    for (int i = 0; i < 5; ++i)
        FSession->Dispatcher().Broadcast(chunk.data(), 1, ddRX);
    const TTerminalSession::TDropCounts d = FSession->Dropped();
    // The queue takes 2 of the 5 chunks and nobody empties it, so 3 are lost. They count for the
    // consumers alone, as the record received them all.
    EXPECT_EQ(d.Consumers, 3);
    EXPECT_EQ(d.Record, 0);
    EXPECT_TRUE(d.Any());
    // The dispatcher must not keep a pointer to the local queue once the test ends.
    FSession->Dispatcher().Unsubscribe(&slow);
    ASSERT_TRUE(WaitFor([&] { return FSession->RxBytes() == 5; }, 3000));
}

// ---------------------------------------------------------------------------
// A network peer sending flat out

// The store takes the bytes slower than loopback TCP brings them: the
// receive thread waits for the record instead of dropping chunks, TCP holds
// the peer back, and the record keeps every byte in order.
TEST_F(SessionTest, ANetworkPeerSendingFlatOutLosesNoByteOfTheRecord)
{
    constexpr size_t kBytes = size_t{128} << 20;
    Bytes data(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
    LoopbackServer server;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread peer([&] {
        LoopbackConn c = server.Accept(10000);
        // What comes before the open has ended is purged with the driver's
        // queues: the peer starts once the session has the port.
        started.wait();
        c.SendAll(data);
        // Closing ends the connection after the last byte: the port is lost
        // once everything before it has been read.
    });
    TSerialConfig config;
    config.PortName = server.Address("tcp");
    std::string error;
    const bool opened = FSession->Open(config, error);
    go.set_value();
    if (!opened)
        peer.join();
    ASSERT_TRUE(opened) << error;
    const bool ended = WaitFor([&] { return !FSession->Engine().IsOpen(); }, 120000);
    peer.join();
    ASSERT_TRUE(ended) << "the connection's end was never read";
    FSession->Close();
    FSession->DrainReceived();

    EXPECT_EQ(FSession->Dropped().Record, 0);
    ASSERT_EQ(FSession->RxBytes(), static_cast<int64_t>(kBytes));
    Bytes stored;
    stored.reserve(kBytes);
    TFileStore &store = FSession->Store();
    for (int32_t i = 0; i < store.Count(); ++i) {
        TStoreRecord rec;
        if (store.GetRecord(i, rec) && rec.Direction == ddRX)
            stored.insert(stored.end(), rec.Data.begin(), rec.Data.end());
    }
    EXPECT_TRUE(stored == data) << "bytes lost, doubled or reordered";
}
