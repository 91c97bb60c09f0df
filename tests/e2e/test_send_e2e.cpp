// Whole sends on a real pseudo-terminal with the real timers running: the
// device end reads exactly what Send, auto send and a batch put on the line,
// in order and roughly on time, and a logging session writes both files.
#include "../ui/test_send_fixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>

#include "uLogManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the device end on its own thread and stamps every byte's arrival.
class PeerRecorder {
public:
    explicit PeerRecorder(PtyPair &pty) : FPty(pty)
    {
        // Started in the body, not in the initializer list: FStop, FLock and FArrivals are
        // declared after FThread, so they would not be constructed yet when Run first used them.
        FThread = std::thread([this] { Run(); });
    }
    ~PeerRecorder() { Stop(); }
    // Run checks FStop between reads, so the join waits for at most the read in progress and the
    // storing of its bytes. The joinable test lets the destructor call this again after a test has
    // already stopped the recorder.
    void Stop()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    struct TArrival {
        uint8_t Byte;
        Clock::time_point At;
    };
    // Returns a copy made under the lock, so a caller can walk it while Run is still appending.
    std::vector<TArrival> Arrivals()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FArrivals;
    }
    std::string Text()
    {
        std::string s;
        for (const auto &a : Arrivals())
            s += static_cast<char>(a.Byte);
        return s;
    }

private:
    void Run()
    {
        while (!FStop) {
            const Bytes got = FPty.ReadMaster(4096, 10);
            if (got.empty())
                continue;
            // One stamp for the whole read, taken before waiting for the lock: bytes read together
            // show a gap of zero.
            const auto now = Clock::now();
            std::lock_guard<std::mutex> g(FLock);
            for (uint8_t b : got)
                FArrivals.push_back({b, now});
        }
    }
    PtyPair &FPty;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    // Guards FArrivals only; it is not held during the read, so Arrivals never waits for the
    // device.
    std::mutex FLock;
    std::vector<TArrival> FArrivals;
};

double MsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

class SendE2eTest : public SendFormTest {};

TEST_F(SendE2eTest, SendButtonPutsTheBoxOnTheLine)
{
    OpenPort();
    Send().memoSend->setPlainText(QStringLiteral("hello\nworld"));
    Send().chkSendNewLine->setChecked(true);
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(14, 2000), BytesOf("hello\r\nworld\r\n"));
    ASSERT_TRUE(SendsDone());
    Send().chkHexSend->setChecked(true);
    Send().memoSend->setPlainText(QStringLiteral("DE AD,BE\nEF"));
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(5, 300), (Bytes{0xDE, 0xAD, 0xBE, 0xEF})) << "and nothing more";
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(SendE2eTest, AutoSendRepeatsOnItsIntervalAndStartsOneIntervalLate)
{
    OpenPort();
    PeerRecorder peer(*FPty);
    Send().memoSend->setPlainText(QStringLiteral("T"));
    Send().edtInterval->setText(QStringLiteral("100"));
    const auto start = Clock::now();
    Send().chkAutoSend->setChecked(true);
    ASSERT_TRUE(PumpUntil([&] { return Send().AutoSendCount() >= 6; }, 5000));
    Send().chkAutoSend->setChecked(false);
    // Gives the last bytes time to reach the recorder, since the TX counter is compared with what
    // it stored.
    PumpEvents(150);
    peer.Stop();

    const auto arrivals = peer.Arrivals();
    // Must stop the test when it fails: front() needs one arrival and the mean divides by the
    // number of gaps, five for six arrivals.
    ASSERT_GE(arrivals.size(), 6u);
    EXPECT_EQ(peer.Text(), std::string(arrivals.size(), 'T'));
    // Not at once: the first byte comes about one interval after switching on.
    EXPECT_GE(MsBetween(start, arrivals.front().At), 50.0);
    // Gaps stay near the interval (loose bounds: a loaded machine is slow).
    double total = 0;
    for (size_t i = 1; i < arrivals.size(); ++i)
        total += MsBetween(arrivals[i - 1].At, arrivals[i].At);
    const double mean = total / static_cast<double>(arrivals.size() - 1);
    EXPECT_GT(mean, 50.0);
    EXPECT_LT(mean, 400.0);
    EXPECT_EQ(Receive().TxBytes(), static_cast<int64_t>(arrivals.size()));
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(SendE2eTest, BatchSendsTheCheckedCommandsInOrderOnTime)
{
    OpenPort();
    // "42 32" is sent as hex and arrives as "B2", "XX" is not checked and stays out, and only "C3"
    // gets a CR LF.
    SetLibrary({Cmd("a", "A1", false, false, true), Cmd("off", "XX"), Cmd("b", "42 32", true, false, true),
                Cmd("c", "C3", false, true, true)});
    PeerRecorder peer(*FPty);
    Panel().edtBatchInterval->setText(QStringLiteral("500"));
    const auto start = Clock::now();
    Panel().btnBatchStartClick();
    ASSERT_TRUE(PumpUntil([&] { return !Panel().BatchRunning(); }, 5000));
    PumpEvents(100);
    peer.Stop();

    EXPECT_EQ(peer.Text(), "A1B2C3\r\n");
    const auto a = peer.Arrivals();
    ASSERT_EQ(a.size(), 8u);
    EXPECT_LT(MsBetween(start, a[0].At), 300.0) << "the first command goes out at once, not an interval later";
    // The commands take 2, 2 and 4 bytes, so they begin at indexes 0, 2 and 4 of the eight
    // arrivals.
    const double gap1 = MsBetween(a[0].At, a[2].At);
    const double gap2 = MsBetween(a[2].At, a[4].At);
    EXPECT_GT(gap1, 350.0);
    EXPECT_LT(gap1, 2500.0);
    EXPECT_GT(gap2, 350.0);
    EXPECT_LT(gap2, 2500.0);
    EXPECT_EQ(Panel().BatchRounds(), 1);
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(SendE2eTest, LoggingSessionWritesReceivedAndSentLinesToBothFiles)
{
    OpenPort();
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());

    ASSERT_TRUE(FPty->WriteMaster(std::string("Hello\r\n")));
    ASSERT_TRUE(PumpUntil([&] { return Receive().RxBytes() >= 7; }, 3000)) << "the received chunk never arrived";
    Send().memoSend->setPlainText(QStringLiteral("PING"));
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(4, 2000), BytesOf("PING"));
    // The writer thread takes the queue every 100 ms; give it time before stopping.
    const std::string binName = FForm->LogManager()->BinFileName();
    const std::string txtName = FForm->LogManager()->TxtFileName();
    ASSERT_TRUE(PumpUntil([&] { return ReadWholeFile(binName).find("TX:") != std::string::npos; }, 3000));
    LogPanel().btnStartLogClick();
    ASSERT_FALSE(LogPanel().Logging());

    const std::string bin = ReadWholeFile(binName);
    const std::string txt = ReadWholeFile(txtName);
    EXPECT_NE(bin.find("] RX: 48 65 6C 6C 6F 0D 0A\r\n"), std::string::npos) << bin;
    EXPECT_NE(bin.find("] TX: 50 49 4E 47\r\n"), std::string::npos) << bin;
    EXPECT_LT(bin.find("RX:"), bin.find("TX:"));
    EXPECT_NE(txt.find("] RX: Hello\r\n\r\n"), std::string::npos) << txt;
    EXPECT_NE(txt.find("] TX: PING\r\n"), std::string::npos) << txt;

    // After the session, sends are no longer logged.
    ASSERT_TRUE(SendsDone());
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(4, 2000), BytesOf("PING"));
    PumpEvents(250);
    EXPECT_EQ(ReadWholeFile(binName), bin);
}

} // namespace
