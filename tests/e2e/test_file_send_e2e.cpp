// Sending a file from the window over a real pseudo-terminal: the far end
// receives the file's bytes exactly, Cancel stops within one chunk, and
// file sending, auto send and a batch run refuse each other.
#include "../ui/test_send_fixture.h"

#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "uFileSendPanel.h"

namespace {

// Drains the device end on its own thread, so the line never backs up.
class PeerSink {
public:
    // The thread starts in the constructor body, when the lock, flag and buffer it uses already
    // exist. The sink keeps only a reference, so the pty must outlive it.
    explicit PeerSink(PtyPair &pty) : FPty(pty)
    {
        FThread = std::thread([this] {
            while (!FStop) {
                const Bytes got = FPty.ReadMaster(65536, 10);
                // Taken after the read, so Data and Size never wait for the line.
                std::lock_guard<std::mutex> g(FLock);
                FData.insert(FData.end(), got.begin(), got.end());
            }
        });
    }
    ~PeerSink()
    {
        // The flag has to be set before the join, or the loop would not end and the join would
        // hang.
        FStop = true;
        FThread.join();
    }
    Bytes Data()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FData;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FData.size();
    }

private:
    PtyPair &FPty;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    Bytes FData;
    std::thread FThread;
};

class FileSendE2E : public SendFormTest {
protected:
    TFileSendPanel &Panel() { return FForm->FileSendPanel(); }
    std::filesystem::path RandomFile(size_t n)
    {
        // The fixed seed gives the same bytes in every run, so a failure can be repeated.
        std::mt19937 rng(42);
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        FFileData = b;
        const auto p = std::filesystem::path(FDir.path().toStdString()) / "payload.bin";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                 static_cast<std::streamsize>(b.size()));
        return p;
    }
    void PickAndSend(const std::filesystem::path &p)
    {
        // The answer is queued before the click, because the click is what asks for the file.
        FDialogs->QueueOpenFile(QString::fromStdString(p.string()));
        Panel().btnSendFile->click();
    }
    Bytes FFileData;
};

TEST_F(FileSendE2E, RandomFileArrivesByteExact)
{
    OpenPort();
    PeerSink sink(*FPty);
    // 307217 bytes make 75 full chunks of 4096 and a last one of 17, so the short final chunk is
    // covered too.
    const auto file = RandomFile(300 * 1024 + 17);
    Panel().spnChunk->setValue(4096);
    Panel().spnChunkDelay->setValue(0);
    PickAndSend(file);
    ASSERT_TRUE(Panel().Sending());
    // A child widget does not count as visible while its window is hidden, so the bar is only
    // judged when the form is shown.
    EXPECT_TRUE(Panel().prgSendFile->isVisible() || !FForm->isVisible());
    EXPECT_FALSE(Panel().btnSendFile->isEnabled());
    ASSERT_TRUE(PumpUntil([&] { return !Panel().Sending(); }, 60000));
    // The end of sending does not mean that the far end has read everything yet, hence the second
    // wait.
    ASSERT_TRUE(PumpUntil([&] { return sink.Size() >= FFileData.size(); }, 10000));
    EXPECT_EQ(sink.Data(), FFileData);
    EXPECT_EQ(FForm->Session().TxBytes(), static_cast<int64_t>(FFileData.size()));
    EXPECT_EQ(Panel().prgSendFile->value(), 1000);
    EXPECT_EQ(FDialogs->Count(TDialogKind::Message), 0);
    EXPECT_TRUE(Panel().btnSendFile->isEnabled());
}

TEST_F(FileSendE2E, CancelStopsWithinOneChunk)
{
    OpenPort();
    PeerSink sink(*FPty);
    const auto file = RandomFile(200 * 1024);
    Panel().spnChunk->setValue(1000);
    // Longer than the panel's progress interval: what is counted at the
    // click is at most one chunk behind what went out.
    Panel().spnChunkDelay->setValue(200);
    PickAndSend(file);
    ASSERT_TRUE(PumpUntil([&] { return FForm->Session().FileSentBytes() >= 3000; }, 10000));
    const int64_t atClick = FForm->Session().FileSentBytes();
    Panel().btnCancelSendFile->click();
    EXPECT_FALSE(Panel().Sending());
    // Longer than the 200 ms chunk delay, so a send that wrongly went on would show up in the
    // count.
    PumpEvents(300);
    const int64_t sent = FForm->Session().FileSentBytes();
    EXPECT_LE(sent, atClick + 1000);
    ASSERT_TRUE(PumpUntil([&] { return sink.Size() >= static_cast<size_t>(sent); }, 5000));
    // Gives stray bytes beyond the counted ones time to arrive before the data is compared.
    PumpEvents(100);
    const Bytes got = sink.Data();
    EXPECT_EQ(got, Bytes(FFileData.begin(), FFileData.begin() + sent)) << "a prefix of the file, nothing after";
    EXPECT_LT(got.size(), FFileData.size());
}

TEST_F(FileSendE2E, FileSendAndAutoSendRefuseEachOther)
{
    OpenPort();
    PeerSink sink(*FPty);
    const auto file = RandomFile(100 * 1024);
    // 1024 chunks at 50 ms each take about 51 s, so the file is still being sent when auto send is
    // tried.
    Panel().spnChunk->setValue(100);
    Panel().spnChunkDelay->setValue(50);
    PickAndSend(file);
    ASSERT_TRUE(Panel().Sending());
    Send().chkAutoSend->setChecked(true);
    EXPECT_FALSE(Send().AutoSendActive());
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text,
              QString::fromStdString(I18n().Translate("MSG_FILE_SEND_RUNNING")));
    Panel().Cancel();

    // A check box signals only a change, so this second tick takes effect only because the refusal
    // unticked the box.
    Send().chkAutoSend->setChecked(true);
    ASSERT_TRUE(Send().AutoSendActive());
    // Without this, Last could still return the message from the first refusal.
    FDialogs->Clear();
    PickAndSend(file);
    EXPECT_FALSE(Panel().Sending());
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text,
              QString::fromStdString(I18n().Translate("MSG_SEND_FILE_BUSY")));
    Send().StopAutoSend();
}

} // namespace
