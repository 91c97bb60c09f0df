// A flood while the window is busy: 20 MB written into a pseudo-terminal in
// one go while the UI thread sits in a modal box for 2 s. Every byte must
// reach the session record in order and the RX counter must equal what was
// written; with a logging session running, the log holds every chunk or the
// window shows how many it lost.
#include "../ui/test_main_form_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "PtyPair.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uLogPanel.h"
#include "uModalDriver.h"
#include "uOpenWait.h"
#include "uReceiveArea.h"
#include "uTerminalSession.h"

using namespace mftest;
namespace fs = std::filesystem;

namespace {

constexpr size_t kFloodBytes = 20u << 20;
constexpr int kModalMs = 2000;

// Numbered text lines: every piece of a few dozen bytes occurs once, so a
// log record can be found in the stream by its content.
std::string FloodText()
{
    std::string s;
    s.reserve(kFloodBytes + 128);
    char line[96];
    for (unsigned i = 0; s.size() < kFloodBytes; ++i) {
        const int n = std::snprintf(line, sizeof line, "%08u sensor=%u value=%u status OK ---------\r\n", i,
                                    i % 7, (i * 2654435761u) >> 12);
        s.append(line, static_cast<size_t>(n));
    }
    s.resize(kFloodBytes);
    return s;
}

std::string StoredRx(TFileStore &store)
{
    std::string out;
    out.reserve(kFloodBytes);
    TStoreRecord rec;
    for (int32_t i = 0; i < store.Count(); ++i)
        if (store.GetRecord(i, rec) && rec.Direction == ddRX)
            out.append(rec.Data.begin(), rec.Data.end());
    return out;
}

// The RX records of a .bin.log file, each decoded from its hexadecimal field.
std::vector<std::string> BinLogRecords(const fs::path &file)
{
    std::vector<std::string> records;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("] RX: ");
        if (line.empty() || line[0] != '[' || at == std::string::npos)
            continue;
        std::string bytes;
        for (size_t i = at + 6; i + 1 < line.size(); i += 3)
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        records.push_back(std::move(bytes));
    }
    return records;
}

enum class THold {
    ModalLoop,   // the box's own event loop runs: the window's timers still fire
    StalledLoop, // the UI thread does not come back to any event loop at all
};

struct TFloodCase {
    const char *Name;
    THold Hold;
    bool Logging;
};

std::string CaseName(const ::testing::TestParamInfo<TFloodCase> &info) { return info.param.Name; }
void PrintTo(const TFloodCase &c, std::ostream *os) { *os << c.Name; }

} // namespace

class FloodE2ETest : public MainFormTest, public ::testing::WithParamInterface<TFloodCase> {
protected:
    // Shows a real modal box parented on the window and keeps it up for
    // kModalMs; whileShown runs once it is up.
    void HoldModal(THold hold, const std::function<void()> &whileShown)
    {
        bool shown = false;
        WhenModalShown<QMessageBox>(
            [&](QMessageBox *box) {
                whileShown();
                if (hold == THold::StalledLoop) {
                    // A box whose owner does not pump: nothing of the
                    // window runs until it is closed.
                    std::this_thread::sleep_for(std::chrono::milliseconds(kModalMs));
                    box->accept();
                } else {
                    QTimer::singleShot(kModalMs, box, [box] { box->accept(); });
                }
            },
            &shown);
        QMessageBox box(QMessageBox::Information, QStringLiteral("Busy"), QStringLiteral("Please wait"),
                        QMessageBox::Ok, &Form());
        box.exec();
        EXPECT_TRUE(shown);
    }
};

TEST_P(FloodE2ETest, EveryByteIsRecordedInOrderWhileTheWindowIsHeld)
{
    const TFloodCase &c = GetParam();
    const std::string text = FloodText();
    PtyPair pty;
    CreateForm();
    Window().show();
    Form().SelectPort(QString::fromStdString(pty.SlavePath()));
    ClickConnect(Form());
    ASSERT_TRUE(Form().IsPortOpen()) << Status().toStdString();

    TLogManager &log = Form().Session().LogManager();
    if (c.Logging) {
        // One file per kind: the check reads the log back in one piece.
        log.SetMaxFileSize(int64_t(1) << 40);
        Form().LogPanel().btnStartLogClick();
        ASSERT_TRUE(log.Active());
    }

    std::atomic<bool> writeOk{false};
    std::thread writer;
    HoldModal(c.Hold, [&] {
        writer = std::thread([&] { writeOk = pty.WriteMaster(text.data(), text.size()); });
    });
    writer.join();
    ASSERT_TRUE(writeOk.load());

    TReceiveArea &area = Form().ReceiveArea();
    ASSERT_TRUE(PumpUntil([&] { return area.RxBytes() >= int64_t(text.size()); }, 5000))
        << "RX " << area.RxBytes() << " of " << text.size();
    EXPECT_EQ(area.RxBytes(), int64_t(text.size()));
    const TTerminalSession::TDropCounts drops = Form().Session().Dropped();
    EXPECT_EQ(drops.Record, 0);
    // Only a consumer that takes can fall behind: no curve window is open,
    // and without a log session the log takes nothing either.
    EXPECT_EQ(drops.Consumers, 0);
    if (!c.Logging) {
        EXPECT_FALSE(drops.Any());
    }

    const std::string stored = StoredRx(*Form().Store());
    ASSERT_EQ(stored.size(), text.size());
    EXPECT_TRUE(stored == text) << "the record differs from what was written";

    if (!c.Logging)
        return;
    // Ends the session after writing what was queued.
    Form().LogPanel().btnStartLogClick();
    ASSERT_FALSE(log.Active());
    const std::vector<std::string> records = BinLogRecords(fs::u8path(log.BinFileName()));
    // Each record is the next piece of the stream that reached the log; a
    // gap is a chunk the log's queue refused.
    size_t pos = 0;
    size_t logged = 0;
    size_t gaps = 0;
    for (const std::string &r : records) {
        ASSERT_FALSE(r.empty());
        if (text.compare(pos, r.size(), r) != 0) {
            const size_t found = text.find(r, pos);
            ASSERT_NE(found, std::string::npos) << "a log record that was never written, after byte " << pos;
            ++gaps;
            pos = found;
        }
        pos += r.size();
        logged += r.size();
    }
    if (pos < text.size())
        ++gaps;
    if (drops.Log == 0) {
        EXPECT_EQ(logged, text.size());
        EXPECT_EQ(gaps, 0u);
    } else {
        EXPECT_GE(uint64_t(drops.Log), gaps);
        EXPECT_LT(logged, text.size());
    }
    // Whatever the log lost is counted and shown. The last chunks may still
    // be on their way to the log when the record has them all, so the label
    // is compared once it has caught up.
    if (drops.Any()) {
        const auto shownText = [&] {
            const TTerminalSession::TDropCounts now = Form().Session().Dropped();
            return TranslateFmt("STATUS_DROPPED", now.Record, now.Log, now.Consumers);
        };
        PumpUntil([&] { return area.lblDropped->isVisible() && area.lblDropped->text().toStdString() == shownText(); },
                  2000);
        EXPECT_TRUE(area.lblDropped->isVisible());
        EXPECT_EQ(area.lblDropped->text().toStdString(), shownText());
    }
}

INSTANTIATE_TEST_SUITE_P(Held, FloodE2ETest,
                         ::testing::Values(TFloodCase{"ModalBox", THold::ModalLoop, false},
                                           TFloodCase{"StalledUiThread", THold::StalledLoop, false},
                                           TFloodCase{"ModalBoxWithLog", THold::ModalLoop, true},
                                           TFloodCase{"StalledUiThreadWithLog", THold::StalledLoop, true}),
                         CaseName);
