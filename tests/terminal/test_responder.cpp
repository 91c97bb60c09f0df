// Auto-responses on a real pseudo-terminal: the rules' matches and replies
// as the far end sees them, delays and the order of replies, hit counts,
// rule sets that cannot start, and a peer process sending 1000 pings at
// 1 kHz, each answered in order.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "uCommandManager.h"
#include "uFileStore.h"
#include "uBatchWaiter.h"
#include "uFrameTap.h"
#include "uMessageQueue.h"
#include "uResponder.h"
#include "uTerminalSession.h"

#ifndef _WIN32
extern char **environ;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stands in for the window's thread: runs what is posted to it, in order.
class TPostLoop {
public:
    TPostLoop()
        : FThread([this] {
              std::unique_lock<std::mutex> g(FLock);
              for (;;) {
                  FCv.wait(g, [this] { return FStop || !FJobs.empty(); });
                  if (FJobs.empty())
                      return;
                  auto job = std::move(FJobs.front());
                  FJobs.pop_front();
                  g.unlock();
                  job();
                  g.lock();
              }
          })
    {
    }
    ~TPostLoop()
    {
        {
            std::lock_guard<std::mutex> g(FLock);
            FStop = true;
        }
        FCv.notify_all();
        FThread.join();
    }
    void Post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> g(FLock);
            FJobs.push_back(std::move(job));
        }
        FCv.notify_all();
    }
    // Runs job on the loop and waits for it.
    void Run(std::function<void()> job)
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Post([&] {
            job();
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
    }

private:
    std::mutex FLock;
    std::condition_variable FCv;
    std::deque<std::function<void()>> FJobs;
    bool FStop = false;
    std::thread FThread;
};

std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Hex(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Waits for a condition with a bound that only a fault reaches.
template <class F>
bool WaitFor(F &&cond, std::chrono::milliseconds bound = 10s)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TResponseRule Rule(TMatchKind mk, const std::string &match, TReplyKind rk, const std::string &reply)
{
    TResponseRule r;
    r.name = match;
    r.matchKind = mk;
    r.match = match;
    r.replyKind = rk;
    r.reply = reply;
    return r;
}

class ResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_responder_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir);
        FSession = std::make_unique<TTerminalSession>(FDir);
        FLoop = std::make_unique<TPostLoop>();
        // Sends end on the loop as they end on the window's thread.
        FSession->SetPoster([this](std::function<void()> fn) { FLoop->Post(std::move(fn)); });
        FResponder = std::make_unique<TResponder>(*FSession, [this](std::function<void()> fn) {
            FLoop->Post(std::move(fn));
        });
        FLibrary = std::make_unique<TCommandManager>((FDir / "commands.json").string());
        TSerialCommand read;
        read.name = "status";
        read.content = "STATUS OK";
        read.sendNewLine = true;
        FLibrary->Add(read);
        FPty = std::make_unique<PtyPair>();
        TSerialConfig c;
        c.PortName = FPty->SlavePath();
        c.BaudRate = 115200;
        std::string error;
        ASSERT_TRUE(FSession->Open(c, error)) << error;
    }
    void TearDown() override
    {
        // Replies are sent on the loop: it goes once the responder has stopped.
        FLoop->Run([this] {
            FResponder->Stop();
            FSession->Close();
        });
        FSession->SetPoster({});
        FLoop.reset();
        FResponder.reset();
        FSession.reset();
        FPty.reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    bool Start(const TResponseRuleList &rules, const std::string &framing, std::string *error = nullptr)
    {
        bool ok = false;
        std::string why;
        FLoop->Run([&] { ok = FResponder->Start(rules, framing, FLibrary.get(), 86.8, why); });
        if (error)
            *error = why;
        return ok;
    }

    fs::path FDir;
    std::unique_ptr<TTerminalSession> FSession;
    std::unique_ptr<TPostLoop> FLoop;
    std::unique_ptr<TResponder> FResponder;
    std::unique_ptr<TCommandManager> FLibrary;
    std::unique_ptr<PtyPair> FPty;
};

struct TReplyCase {
    const char *Name;
    TResponseRuleList Rules;
    std::string Framing;
    std::vector<uint8_t> Frame;
    std::vector<uint8_t> Reply;
    std::vector<int64_t> Hits;
};

void PrintTo(const TReplyCase &c, std::ostream *os)
{
    *os << c.Name;
}

class ReplyCases : public ResponderTest, public ::testing::WithParamInterface<TReplyCase> {};

TResponseRule Disabled(TResponseRule r)
{
    r.enabled = false;
    return r;
}

TResponseRule WithLineEnd(TResponseRule r)
{
    r.newLine = true;
    return r;
}

TResponseRule WithCrc(TResponseRule r)
{
    r.appendCrc = true;
    return r;
}

// The far end sends one frame, and then a frame only the last rule
// answers ("end"): what comes back before that last answer is all the
// first frame drew, with no wait for a silence that might not be long enough.
TEST_P(ReplyCases, TheFirstEnabledRuleThatMatchesAnswersWithItsReply)
{
    const TReplyCase &c = GetParam();
    TResponseRuleList rules = c.Rules;
    rules.push_back(Rule(TMatchKind::Text, "END", TReplyKind::Text, "#"));
    ASSERT_TRUE(Start(rules, c.Framing));
    ASSERT_TRUE(FPty->WriteMaster(c.Frame));
    // Frames of every framing here: line, fixed:8 and chunk all end "END\n"
    // in a frame of its own once the first has been cut.
    std::this_thread::yield();
    ASSERT_TRUE(WaitFor([&] { return FResponder->Frames() >= 1; }));
    ASSERT_TRUE(FPty->WriteMaster(c.Framing == "fixed:8" ? std::string("END-----") : std::string("END\n")));
    std::vector<uint8_t> want = c.Reply;
    want.push_back('#');
    const std::vector<uint8_t> got = FPty->ReadMaster(want.size(), 10000);
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < c.Hits.size(); ++i)
        EXPECT_EQ(FResponder->Hits(static_cast<int>(i)), c.Hits[i]) << "rule " << i;
    // Every reply went the send path: counted as sent.
    ASSERT_TRUE(WaitFor([&] { return FSession->TxBytes() == static_cast<int64_t>(want.size()); }));
}

const uint8_t kCrcOf010302002A[] = {0x39, 0x9B}; // CRC-16/MODBUS of 01 03 02 00 2A, low byte first

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReplyCases,
    ::testing::Values(
        TReplyCase{"TextToTextWithLineEnd",
                   {WithLineEnd(Rule(TMatchKind::Text, "ping", TReplyKind::Text, "pong"))},
                   "line",
                   Bytes("xx ping yy\n"),
                   Bytes("pong\r\n"),
                   {1}},
        TReplyCase{"HexToHexWithCrc",
                   {WithCrc(Rule(TMatchKind::Hex, "01 03 00 00 00 0A", TReplyKind::Hex, "01 03 02 00 2A"))},
                   "fixed:8",
                   Hex({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}),
                   Hex({0x01, 0x03, 0x02, 0x00, 0x2A, kCrcOf010302002A[0], kCrcOf010302002A[1]}),
                   {1}},
        TReplyCase{"RegexCapturesFillTheReply",
                   {Rule(TMatchKind::Regex, "^T=(\\d+) U=(\\w+)", TReplyKind::Text, "got $2/$1")},
                   "line",
                   Bytes("T=42 U=volts\r\n"),
                   Bytes("got volts/42"),
                   {1}},
        TReplyCase{"LibraryCommandByName",
                   {Rule(TMatchKind::Text, "STATUS?", TReplyKind::Command, "status")},
                   "line",
                   Bytes("STATUS?\n"),
                   Bytes("STATUS OK\r\n"),
                   {1}},
        TReplyCase{"DisabledRuleIsPassedOver",
                   {Disabled(Rule(TMatchKind::Text, "ping", TReplyKind::Text, "A")),
                    Rule(TMatchKind::Text, "ping", TReplyKind::Text, "B")},
                   "line",
                   Bytes("ping\n"),
                   Bytes("B"),
                   {0, 1}},
        TReplyCase{"OnlyTheFirstMatchingRuleAnswers",
                   {Rule(TMatchKind::Regex, "p.ng", TReplyKind::Text, "A"),
                    Rule(TMatchKind::Text, "ping", TReplyKind::Text, "B")},
                   "line",
                   Bytes("ping\n"),
                   Bytes("A"),
                   {1, 0}},
        TReplyCase{"NoMatchNoReply",
                   {Rule(TMatchKind::Text, "ping", TReplyKind::Text, "A")},
                   "line",
                   Bytes("pin g\n"),
                   Bytes(""),
                   {0}},
        TReplyCase{"EmptyReplyOnlyCounts",
                   {Rule(TMatchKind::Text, "ping", TReplyKind::Text, "")},
                   "line",
                   Bytes("ping\n"),
                   Bytes(""),
                   {1}},
        TReplyCase{"HexMatchInsideAChunk",
                   {Rule(TMatchKind::Hex, "7E 01", TReplyKind::Text, "ack")},
                   "chunk",
                   Hex({0x00, 0x7E, 0x01, 0x02}),
                   Bytes("ack"),
                   {1}}),
    [](const ::testing::TestParamInfo<TReplyCase> &i) { return std::string(i.param.Name); });

TEST_F(ResponderTest, RepliesWaitTheirDelayAndGoOutInTheOrderTheyFallDue)
{
    TResponseRule slow = Rule(TMatchKind::Text, "slow", TReplyKind::Text, "S");
    slow.delayMs = 300;
    TResponseRule quick = Rule(TMatchKind::Text, "quick", TReplyKind::Text, "Q");
    ASSERT_TRUE(Start({slow, quick}, "line"));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(FPty->WriteMaster(std::string("slow\nquick\n")));
    const std::vector<uint8_t> first = FPty->ReadMaster(1, 10000);
    ASSERT_EQ(first, Bytes("Q"));
    const std::vector<uint8_t> second = FPty->ReadMaster(1, 10000);
    const auto at = std::chrono::steady_clock::now();
    ASSERT_EQ(second, Bytes("S"));
    // Never before its delay (the bound below is the delay itself).
    EXPECT_GE(at - sent, 300ms);
}

TEST_F(ResponderTest, HitsCountPerRuleAndStartAgainZeroesThem)
{
    TResponseRuleList rules = {Rule(TMatchKind::Text, "a", TReplyKind::Text, "1"),
                               Rule(TMatchKind::Text, "b", TReplyKind::Text, "2")};
    ASSERT_TRUE(Start(rules, "line"));
    ASSERT_TRUE(FPty->WriteMaster(std::string("a\nb\na\nzz\na\n")));
    EXPECT_EQ(FPty->ReadMaster(4, 10000), Bytes("1211"));
    ASSERT_TRUE(WaitFor([&] { return FResponder->Frames() == 5; }));
    EXPECT_EQ(FResponder->Hits(0), 3);
    EXPECT_EQ(FResponder->Hits(1), 1);
    ASSERT_TRUE(WaitFor([&] { return FResponder->Replies() == 4; }));
    FLoop->Run([&] { FResponder->Stop(); });
    EXPECT_FALSE(FResponder->Running());
    EXPECT_EQ(FResponder->Hits(0), 3); // kept after a stop
    ASSERT_TRUE(Start(rules, "line"));
    EXPECT_EQ(FResponder->Hits(0), 0);
    ASSERT_TRUE(FPty->WriteMaster(std::string("b\n")));
    EXPECT_EQ(FPty->ReadMaster(1, 10000), Bytes("2"));
    EXPECT_EQ(FResponder->Hits(0), 0);
}

TEST_F(ResponderTest, ARuleSetThatCannotWorkDoesNotStartAndNamesTheRule)
{
    const struct {
        const char *Name;
        TResponseRuleList Rules;
        std::string Framing;
        const char *Names;
    } cases[] = {
        {"missing command", {Rule(TMatchKind::Text, "x", TReplyKind::Text, "y"),
                             Rule(TMatchKind::Text, "x", TReplyKind::Command, "nosuch")}, "line", "nosuch"},
        {"bad regex", {Rule(TMatchKind::Regex, "(x", TReplyKind::Text, "y")}, "line", "1"},
        {"back-reference", {Rule(TMatchKind::Regex, "(x)\\1", TReplyKind::Text, "y")}, "line", "1"},
        {"bad framing", {Rule(TMatchKind::Text, "x", TReplyKind::Text, "y")}, "gap:", "gap:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string error;
        EXPECT_FALSE(Start(c.Rules, c.Framing, &error));
        EXPECT_FALSE(FResponder->Running());
        EXPECT_NE(error.find(c.Names), std::string::npos) << error;
    }
    // A disabled rule is not checked: it cannot stop the others.
    TResponseRule broken = Rule(TMatchKind::Regex, "(x", TReplyKind::Text, "y");
    broken.enabled = false;
    EXPECT_TRUE(Start({broken, Rule(TMatchKind::Text, "x", TReplyKind::Text, "y")}, "line"));
}

TEST_F(ResponderTest, AHostilePatternOnAHugeFrameCannotStallTheAnswers)
{
    ASSERT_TRUE(Start({Rule(TMatchKind::Regex, "^(a|aa)*b$", TReplyKind::Text, "bad"),
                       Rule(TMatchKind::Regex, "^a+", TReplyKind::Text, "ok")},
                      "line"));
    // A backtracking matcher takes exponential time over the run of a's
    // before it gives up on the b past the matched part.
    std::string line(TResponder::MaxRegexBytes + 10, 'a');
    line += "b\n";
    ASSERT_TRUE(FPty->WriteMaster(line));
    EXPECT_EQ(FPty->ReadMaster(2, 10000), Bytes("ok"));
}

TEST_F(ResponderTest, AReplyWaitsForAnotherSendersWriteAndFollowsIt)
{
    ASSERT_TRUE(Start({Rule(TMatchKind::Text, "ping", TReplyKind::Text, "pong")}, "line"));
    // Far more than the line holds while nobody reads the far end: the
    // write stays under way until the peer reads.
    const std::string bulk(256 * 1024, 'z');
    FLoop->Run([&] { ASSERT_TRUE(FSession->SendBytes(Bytes(bulk)).Ok); });
    ASSERT_TRUE(FPty->WriteMaster(std::string("ping\n")));
    ASSERT_TRUE(WaitFor([&] { return FResponder->Hits(0) == 1; }));
    ASSERT_TRUE(FSession->SendPending());
    const std::vector<uint8_t> got = FPty->ReadMaster(bulk.size() + 4, 30000);
    ASSERT_EQ(got.size(), bulk.size() + 4);
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(bulk.size())), bulk)
        << "the reply never cuts into another write";
    EXPECT_EQ(std::string(got.end() - 4, got.end()), "pong");
    ASSERT_TRUE(WaitFor([&] { return FResponder->Replies() == 1; }));
    EXPECT_EQ(FResponder->Failures(), 0);
}

#ifndef _WIN32
// A peer process (Python) on the far end of the line.
class PeerProcess {
public:
    PeerProcess(int fd, const std::vector<std::string> &args)
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd, 3);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        FOut = out[0];
    }
    ~PeerProcess()
    {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        ::close(FOut);
    }
    bool Started() const { return FPid > 0; }
    // Everything the peer printed, once it has ended; its exit status.
    std::string Finish(int &status)
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(FOut, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        ::waitpid(FPid, &status, 0);
        FPid = -1;
        return text;
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
};

TEST_F(ResponderTest, APeerSending1000PingsAt1kHzIsAnsweredInOrder)
{
    ASSERT_TRUE(Start({Rule(TMatchKind::Regex, "^ping (\\d+)", TReplyKind::Text, "pong $1\n")}, "line"));
    PeerProcess peer(FPty->Master(), {"/usr/bin/python3", TARVI_SOURCE_DIR "/tests/terminal/ping_peer.py", "1000",
                                      "0.001"});
    ASSERT_TRUE(peer.Started());
    // The peer starts pinging once it hears the line is answered.
    FLoop->Run([&] { ASSERT_TRUE(FSession->SendBytes(Bytes("go\n")).Ok); });
    // Every reply is written on its own, one after the other, as the
    // sender takes one job at a time.
    int status = 0;
    const std::string out = peer.Finish(status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    std::vector<int> want(1000);
    for (int i = 0; i < 1000; ++i)
        want[static_cast<size_t>(i)] = i;
    EXPECT_EQ(report.at("order").get<std::vector<int>>(), want);
    EXPECT_EQ(FResponder->Hits(0), 1000);
    ASSERT_TRUE(WaitFor([&] { return FResponder->Replies() == 1000; }));
    EXPECT_EQ(FResponder->Failures(), 0);
}

#endif

} // namespace

namespace {

class BatchWaiterTest : public ResponderTest {
protected:
    void SetUp() override
    {
        ResponderTest::SetUp();
        FWaiter = std::make_unique<TBatchWaiter>(*FSession);
        FWaiter->SetOnReply([this](unsigned token) {
            std::lock_guard<std::mutex> g(FLock);
            FReplies.push_back(token);
        });
    }
    void TearDown() override
    {
        FWaiter.reset();
        ResponderTest::TearDown();
    }
    std::vector<unsigned> Replies()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FReplies;
    }
    // Sends a line from the far end and waits until the waiter has dealt with it.
    void Line(const std::string &text)
    {
        const int64_t seen = FWaiter->Frames();
        ASSERT_TRUE(FPty->WriteMaster(text + "\n"));
        ASSERT_TRUE(WaitFor([&] { return FWaiter->Frames() > seen; }));
    }

    std::unique_ptr<TBatchWaiter> FWaiter;
    std::mutex FLock;
    std::vector<unsigned> FReplies;
};

// A waiter (its tap) that goes while the port receives leaves the session's
// consumers: the receive thread must not hand chunks to a queue that is gone.
TEST_F(BatchWaiterTest, AWaiterThatGoesWhileThePortReceivesLeavesNoConsumerBehind)
{
    std::string error;
    ASSERT_TRUE(FWaiter->Begin(TBatchWaitMode::NextFrame, "", "line", 0, error)) << error;
    const int32_t listening = FSession->Dispatcher().SubscriberCount();
    FWaiter.reset();
    EXPECT_EQ(FSession->Dispatcher().SubscriberCount(), listening - 1);
    // What comes next still reaches the record.
    const int64_t before = FSession->RxBytes();
    ASSERT_TRUE(FPty->WriteMaster("after\n"));
    EXPECT_TRUE(WaitFor([&] {
        FSession->DrainReceived();
        return FSession->RxBytes() >= before + 6;
    }));
}

TEST_F(BatchWaiterTest, OnlyTheFirstMatchingFrameAfterArmingIsTheReply)
{
    std::string error;
    ASSERT_TRUE(FWaiter->Begin(TBatchWaitMode::Match, "^ok\\b", "line", 0, error)) << error;
    Line("ok early"); // no step waits yet
    const unsigned first = FWaiter->Arm();
    Line("busy");
    EXPECT_TRUE(Replies().empty());
    Line("ok 1");
    Line("ok again"); // the step has its reply already
    EXPECT_EQ(Replies(), std::vector<unsigned>{first});
    const unsigned second = FWaiter->Arm();
    EXPECT_NE(second, first);
    FWaiter->Disarm(); // its time ran out
    Line("ok late");
    EXPECT_EQ(Replies(), std::vector<unsigned>{first});
}

TEST_F(BatchWaiterTest, NextFrameTakesAnyFrameAndABadPatternIsRefused)
{
    std::string error;
    ASSERT_TRUE(FWaiter->Begin(TBatchWaitMode::NextFrame, "", "line", 0, error)) << error;
    const unsigned token = FWaiter->Arm();
    Line("whatever");
    EXPECT_EQ(Replies(), std::vector<unsigned>{token});
    FWaiter->End();
    EXPECT_FALSE(FWaiter->Listening());
    EXPECT_FALSE(FWaiter->Begin(TBatchWaitMode::Match, "(unclosed", "line", 0, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FWaiter->Listening());
    EXPECT_FALSE(FWaiter->Begin(TBatchWaitMode::NextFrame, "", "nonsense", 0, error));
    EXPECT_FALSE(FWaiter->Listening());
}

} // namespace
