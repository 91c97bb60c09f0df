// The link monitor on two real pseudo-terminals: what each side's adapter
// sees is joined into one stream in stamp order, labelled by side, cut into
// frames at every change of side, and Modbus requests seen on A paired with
// the responses seen on B; a chunk that comes too late for its place; a
// port that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModbusBytes.h"
#include "FakeCaptureClock.h"
#include "PtyPair.h"
#include "WaitFor.h"
#include "uAppPaths.h"
#include "uFileStore.h"
#include "uFramePipeline.h"
#include "uI18nManager.h"
#include "uLinkMonitor.h"
#include "uLogManager.h"
#include "uToolkit.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

class LinkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_link_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir / "prog");
        fs::create_directories(FDir / "tmp");
        TAppPaths::SetProgramDir(FDir / "prog");
        TAppPaths::SetTempDir(FDir / "tmp");
        I18n().SetLanguage(lgEnglish, false);
        FMonitor = std::make_unique<TLinkMonitor>(std::vector<fs::path>{FDir / "tmp"});
        FMonitor->Events().OnLost = [this](int side, bool) { Lost.push_back(side); };
        FMonitor->Events().OnReceiveEnded = [this](int side, const std::string &) { Ended.push_back(side); };
    }
    void TearDown() override
    {
        FMonitor.reset();
        FA.reset();
        FB.reset();
        TAppPaths::Reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    void Open()
    {
        FA = std::make_unique<PtyPair>();
        FB = std::make_unique<PtyPair>();
        TSerialConfig a, b;
        a.PortName = FA->SlavePath();
        b.PortName = FB->SlavePath();
        std::string error;
        int side = -1;
        ASSERT_TRUE(FMonitor->Open(a, b, error, &side)) << side << ": " << error;
    }
    // Writes on the peer of side and waits until that side's session has
    // stored it, so every chunk is stamped after the one before.
    void Feed(int side, const Bytes &bytes)
    {
        PtyPair &pty = side == TLinkMonitor::SideA ? *FA : *FB;
        TTerminalSession &s = FMonitor->Session(side);
        const int64_t before = s.RxBytes();
        ASSERT_TRUE(pty.WriteMaster(bytes));
        ASSERT_TRUE(WaitFor([&] {
            s.DrainReceived();
            return s.RxBytes() >= before + int64_t(bytes.size());
        }));
    }
    std::vector<TStoreRecord> Joined()
    {
        std::vector<TStoreRecord> out;
        TFileStore &store = FMonitor->Store();
        for (int32_t i = 0; i < store.Count(); ++i) {
            TStoreRecord rec;
            if (store.GetRecord(i, rec))
                out.push_back(rec);
        }
        return out;
    }

    fs::path FDir;
    std::unique_ptr<PtyPair> FA, FB;
    std::unique_ptr<TLinkMonitor> FMonitor;
    std::vector<int> Lost, Ended;
};

TEST_F(LinkMonitorTest, RequestsOnAArePairedWithResponsesOnBInOneTimedTimeline)
{
    Open();
    const std::vector<Bytes> requests = {WithCrc("01 03 00 00 00 02"), WithCrc("02 04 00 10 00 01"),
                                         WithCrc("01 06 00 05 12 34")};
    const std::vector<Bytes> responses = {WithCrc("01 03 04 00 0A 00 0B"), WithCrc("02 04 02 00 2A"),
                                          WithCrc("01 06 00 05 12 34")};
    // The slave answers at least 30 ms after the request was taken.
    constexpr int kTurnMs = 30;
    for (size_t i = 0; i < requests.size(); ++i) {
        Feed(TLinkMonitor::SideA, requests[i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
        Feed(TLinkMonitor::SideB, responses[i]);
    }
    // Everything comes through the hold, nothing earlier than its time.
    const int64_t total = FMonitor->Session(0).RxBytes() + FMonitor->Session(1).RxBytes();
    ASSERT_TRUE(WaitFor([&] {
        FMonitor->DrainReceived();
        return FMonitor->JoinedBytes(0) + FMonitor->JoinedBytes(1) >= total;
    }));
    EXPECT_EQ(0, FMonitor->LateChunks());

    // Every byte, in stamp order, each side its direction.
    Bytes joinedA, joinedB, sentA, sentB;
    uint64_t lastTick = 0;
    for (const TStoreRecord &r : Joined()) {
        EXPECT_GE(r.TickUs, lastTick);
        lastTick = r.TickUs;
        (r.Direction == ddTX ? joinedA : joinedB).insert((r.Direction == ddTX ? joinedA : joinedB).end(),
                                                         r.Data.begin(), r.Data.end());
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        sentA.insert(sentA.end(), requests[i].begin(), requests[i].end());
        sentB.insert(sentB.end(), responses[i].begin(), responses[i].end());
    }
    EXPECT_EQ(sentA, joinedA);
    EXPECT_EQ(sentB, joinedB);

    // Framed and decoded as the view does: a change of side ends a frame.
    TFramingRule rule;
    std::string error;
    ASSERT_TRUE(TFramingRule::Parse("gap:1000", rule, error)) << error;
    TFrameRenderOptions render;
    render.Hex = render.Modbus = true;
    FMonitor->SetFrameFormat(rule, render);
    TFramePipeline pipe(FMonitor->FrameRule(), FMonitor->FrameCharTimeUs(), FMonitor->FrameRender());
    std::vector<std::string> entries;
    std::vector<TFrame> frames;
    const TFramePipeline::TSink sink = [&](const TFrame &f, const std::string &e) {
        frames.push_back(f);
        entries.push_back(e);
    };
    const std::vector<TStoreRecord> recs = Joined();
    for (size_t i = 0; i < recs.size(); ++i)
        pipe.Feed(recs[i], int32_t(i), sink);
    pipe.Flush(sink);
    ASSERT_EQ(6u, entries.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string &q = entries[2 * i];
        const std::string &r = entries[2 * i + 1];
        EXPECT_EQ(0u, q.find("[A\u2192B] " + TToolkit::BytesToHex(requests[i]))) << q;
        EXPECT_NE(std::string::npos, q.find("request")) << q;
        EXPECT_EQ(0u, r.find("[B\u2192A] " + TToolkit::BytesToHex(responses[i]))) << r;
        EXPECT_NE(std::string::npos, r.find("response")) << r;
        // The response time: the gap between the two frames' stamps, which
        // the pause before the answer bounds from below.
        const int64_t us = int64_t(frames[2 * i + 1].TickUs - frames[2 * i].TickUs);
        EXPECT_GE(us, kTurnMs * 1000) << r;
        EXPECT_LT(us, 30000000) << r;
        EXPECT_NE(std::string::npos, r.find(" ms")) << r;
    }
    const TModbusMonitor::TStats &st = pipe.Renderer().Monitor().Stats();
    EXPECT_EQ(3, st.Requests);
    EXPECT_EQ(3, st.Responses);
    EXPECT_EQ(0, st.Timeouts);
    EXPECT_GE(st.MinMs, double(kTurnMs));
}

TEST_F(LinkMonitorTest, AChunkLaterThanItsPlaceIsKeptAfterWhatWasJoined)
{
    Open();
    // A frozen clock: each side's chunk gets the stamp the test chose.
    TFakeCaptureClock clock(500000000, 1740839130000000);
    FMonitor->Merger().SetHoldUs(0);
    Feed(TLinkMonitor::SideB, {0x0B});
    ASSERT_TRUE(WaitFor([&] {
        FMonitor->DrainReceived();
        return FMonitor->Store().Count() == 1;
    }));
    // A's adapter took its byte earlier than B's, but it comes only now.
    clock.Advance(-200000);
    Feed(TLinkMonitor::SideA, {0x0A});
    ASSERT_TRUE(WaitFor([&] {
        FMonitor->DrainReceived();
        return FMonitor->Store().Count() == 2;
    }));
    const std::vector<TStoreRecord> recs = Joined();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(ddRX, recs[0].Direction);
    EXPECT_EQ(Bytes{0x0B}, recs[0].Data);
    EXPECT_EQ(ddTX, recs[1].Direction);
    EXPECT_EQ(Bytes{0x0A}, recs[1].Data);
    // Kept in stamp order, its own wall time shown.
    EXPECT_EQ(recs[0].TickUs, recs[1].TickUs);
    EXPECT_EQ(recs[0].WallUs - 200000, recs[1].WallUs);
    EXPECT_EQ(1, FMonitor->LateChunks());
}

TEST_F(LinkMonitorTest, ALostPortIsToldWithItsSideAndTheRecordStays)
{
    if (!PtyPair::HasHangUp)
        GTEST_SKIP() << "the null-modem link under Wine keeps the line up";
    Open();
    Feed(TLinkMonitor::SideA, {'q'});
    Feed(TLinkMonitor::SideB, {'r'});
    ASSERT_TRUE(WaitFor([&] {
        FMonitor->DrainReceived();
        return FMonitor->Store().Count() == 2;
    }));
    FB->CloseMaster();
    ASSERT_TRUE(WaitFor([&] {
        FMonitor->HandleReceiveEnds();
        FMonitor->MonitorTick(false);
        return !Lost.empty();
    }));
    EXPECT_EQ(std::vector<int>{TLinkMonitor::SideB}, Lost);
    for (int side : Ended)
        EXPECT_EQ(TLinkMonitor::SideB, side);
    EXPECT_TRUE(FMonitor->Session(TLinkMonitor::SideA).IsOpen());
    EXPECT_FALSE(FMonitor->IsOpen());
    // What A still sees is joined; nothing of before is lost.
    Feed(TLinkMonitor::SideA, {'s'});
    FMonitor->Close();
    const std::vector<TStoreRecord> recs = Joined();
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(Bytes{'s'}, recs[2].Data);
}

TEST_F(LinkMonitorTest, APortThatCannotOpenIsNamedAndNeitherStaysOpen)
{
    FA = std::make_unique<PtyPair>();
    TSerialConfig a, b;
    a.PortName = FA->SlavePath();
    b.PortName = (FDir / "no-such-port").string();
    std::string error;
    int side = -1;
    EXPECT_FALSE(FMonitor->Open(a, b, error, &side));
    EXPECT_EQ(TLinkMonitor::SideB, side);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FMonitor->Session(TLinkMonitor::SideA).IsOpen());
    EXPECT_FALSE(FMonitor->Kept());
}

TEST_F(LinkMonitorTest, TheJoinedFrameLogLabelsEachSide)
{
    Open();
    TFrameRenderOptions render;
    render.Hex = true;
    FMonitor->SetFrameFormat(TFramingRule{}, render);
    ASSERT_TRUE(FMonitor->StartLog(FDir / "logs"));
    const std::string framesFile = FMonitor->LogManager().FramesFileName();
    Feed(TLinkMonitor::SideA, {0x01, 0x02});
    Feed(TLinkMonitor::SideB, {0x03});
    FMonitor->Close();
    FMonitor->StopLog();
    std::ifstream in(fs::u8path(framesFile), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("[A\u2192B] 01 02")) << text;
    EXPECT_NE(std::string::npos, text.find("[B\u2192A] 03")) << text;
    EXPECT_LT(text.find("[A\u2192B]"), text.find("[B\u2192A]")) << text;
}

} // namespace
