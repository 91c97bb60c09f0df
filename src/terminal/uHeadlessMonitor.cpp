#include "uHeadlessMonitor.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "uAppPaths.h"
#include "uCaptureClock.h"
#include "uFileStore.h"
#include "uFramePipeline.h"
#include "uLinkMonitor.h"
#include "uLogManager.h"

namespace {

// How often the loop joins and prints; a frame shows at most this much
// after the merger's hold lets it go.
constexpr auto kStep = std::chrono::milliseconds(10);

const char *SideName(int side)
{
    return side == TLinkMonitor::SideA ? "A" : "B";
}

} // namespace

int THeadlessMonitor::Run(const THeadlessOptions &options, std::FILE *out, std::FILE *err)
{
    THeadlessRun::TStopSignals signals;
    const TSerialConfig configs[2] = {options.Config, options.ConfigB};

    std::unique_ptr<TLinkMonitor> monitor;
    try {
        monitor = std::make_unique<TLinkMonitor>(TAppPaths::StoreDirs());
    } catch (const std::exception &e) {
        std::fprintf(err, "tarvi: %s\n", e.what());
        return 1;
    }
    int lostSide = -1;
    std::string failure;
    monitor->Events().OnReceiveEnded = [&](int side, const std::string &why) {
        if (lostSide < 0) {
            lostSide = side;
            failure = why;
        }
    };
    monitor->Events().OnLost = [&](int side, bool) {
        if (lostSide < 0)
            lostSide = side;
    };
    monitor->SetEncoding(options.Render.Encoding);

    std::string error;
    int failed = -1;
    if (!monitor->Open(configs[0], configs[1], error, &failed)) {
        std::fprintf(err, "tarvi: port %s (%s): %s\n", SideName(failed), configs[failed == 1 ? 1 : 0].PortName.c_str(),
                     error.c_str());
        return 1;
    }
    // The log follows the view's form; only standard output keeps to one line.
    monitor->SetFrameFormat(options.Rule, options.Render);
    if (!options.LogFolder.empty() && !monitor->StartLog(std::filesystem::u8path(options.LogFolder))) {
        std::fprintf(err, "tarvi: %s: the log files cannot be created\n", options.LogFolder.c_str());
        monitor->Close();
        return 1;
    }

    const TSerialConfig &c = configs[0];
    std::fprintf(err, "tarvi: monitoring A %s and B %s at %s, frames by %s; Ctrl+C ends\n",
                 configs[0].PortName.c_str(), configs[1].PortName.c_str(), THeadlessRun::LineText(c).c_str(),
                 options.Rule.ToString().c_str());
    std::fflush(err);

    TFrameRenderOptions render = monitor->FrameRender();
    render.OneLine = true;
    TFramePipeline frames(monitor->FrameRule(), monitor->FrameCharTimeUs(), render);
    bool outputGone = false;
    const TFramePipeline::TSink print = THeadlessRun::LinePrinter(out, outputGone);
    TFileStore &store = monitor->Store();
    int32_t next = 0;
    TStoreRecord rec;
    auto takeRecords = [&](bool all) {
        monitor->Join(all);
        const int32_t count = store.Count();
        for (; next < count; ++next)
            if (store.GetRecord(next, rec))
                frames.Feed(rec, next, print);
    };

    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(options.DurationS);
    int rc = 0;
    while (!THeadlessRun::StopRequested()) {
        takeRecords(false);
        // A frame closes by silence only once nothing it could still take
        // waits in the hold.
        if (!monitor->Merger().Holding())
            frames.Idle(TCaptureClock::Now().TickUs, print);
        if (std::fflush(out) != 0)
            outputGone = true;
        if (outputGone)
            break;
        monitor->HandleReceiveEnds();
        monitor->MonitorTick(false);
        if (lostSide >= 0) {
            takeRecords(true);
            std::fprintf(err, "tarvi: port %s (%s): the port was lost%s%s\n", SideName(lostSide),
                         configs[lostSide].PortName.c_str(), failure.empty() ? "" : ": ", failure.c_str());
            rc = 1;
            break;
        }
        if (options.DurationS > 0 && std::chrono::steady_clock::now() - start >= limit)
            break;
        std::this_thread::sleep_for(kStep);
    }
    monitor->Close();
    takeRecords(true);
    frames.Flush(print);
    std::fflush(out);
    monitor->StopLog();
    if (monitor->LateChunks() > 0)
        std::fprintf(err, "tarvi: %lld chunks came too late for their place and follow what was joined before\n",
                     static_cast<long long>(monitor->LateChunks()));
    if (options.Render.Modbus)
        std::fprintf(err, "%s\n", frames.Renderer().Monitor().StatusLine().c_str());
    return rc;
}
