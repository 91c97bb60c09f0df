#include "uHeadlessRun.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "uAppPaths.h"
#include "uCommandManager.h"
#include "uCaptureClock.h"
#include "uCurveAcquisition.h"
#include "uFileStore.h"
#include "uFramePipeline.h"
#include "uHeadlessMonitor.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uResponder.h"
#include "uResponseRules.h"
#include "uTerminalSession.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int)
{
    g_stop = 1;
}

// How often the run looks at the store while nothing happens; a frame is
// printed at most this much later than the framer completes it.
constexpr auto kStep = std::chrono::milliseconds(10);

// Work handed to the run's own thread (the replies of the rules): the
// loop runs it as it comes, waiting at most one step for it.
class TJobs {
public:
    void Post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> g(FLock);
            FJobs.push_back(std::move(job));
        }
        FCv.notify_one();
    }
    // Runs what is posted until the time is up.
    template <class D>
    void RunFor(D span)
    {
        const auto end = std::chrono::steady_clock::now() + span;
        std::unique_lock<std::mutex> g(FLock);
        for (;;) {
            if (!FCv.wait_until(g, end, [this] { return !FJobs.empty(); }))
                return;
            while (!FJobs.empty()) {
                std::function<void()> job = std::move(FJobs.front());
                FJobs.pop_front();
                g.unlock();
                job();
                g.lock();
            }
        }
    }

private:
    std::mutex FLock;
    std::condition_variable FCv;
    std::deque<std::function<void()>> FJobs;
};

} // namespace

void THeadlessRun::RequestStop()
{
    g_stop = 1;
}

bool THeadlessRun::StopRequested()
{
    return g_stop != 0;
}

THeadlessRun::TStopSignals::TStopSignals()
{
    g_stop = 0;
    FInt = std::signal(SIGINT, OnStopSignal);
    FTerm = std::signal(SIGTERM, OnStopSignal);
#ifdef SIGPIPE
    FPipe = std::signal(SIGPIPE, SIG_IGN);
#endif
}

THeadlessRun::TStopSignals::~TStopSignals()
{
    std::signal(SIGINT, FInt == SIG_ERR || !FInt ? SIG_DFL : FInt);
    std::signal(SIGTERM, FTerm == SIG_ERR || !FTerm ? SIG_DFL : FTerm);
#ifdef SIGPIPE
    std::signal(SIGPIPE, FPipe == SIG_ERR || !FPipe ? SIG_DFL : FPipe);
#endif
}

std::string THeadlessRun::LineText(const TSerialConfig &c)
{
    return std::to_string(int(c.BaudRate)) + " " + std::to_string(int(c.DataBits)) + c.Parity +
           (c.StopBits == 2 ? "2" : c.StopBits == 1 ? "1.5" : "1");
}

TFramePipeline::TSink THeadlessRun::LinePrinter(std::FILE *out, bool &gone)
{
    return [out, &gone](const TFrame &, const std::string &entry) {
        if (gone)
            return;
        if (std::fwrite(entry.data(), 1, entry.size(), out) != entry.size() || std::fputc('\n', out) == EOF)
            gone = true;
    };
}

int THeadlessRun::Run(const THeadlessOptions &options, std::FILE *out, std::FILE *err)
{
    if (options.Monitor)
        return THeadlessMonitor::Run(options, out, err);
    TStopSignals signals;
    const std::string port = options.Config.PortName;

    // Opened by its UTF-8 name (a wide name on Windows).
    std::ofstream rawFile;
    std::ofstream *raw = nullptr;
    if (!options.RawFile.empty()) {
        errno = 0;
        rawFile.open(std::filesystem::u8path(options.RawFile), std::ios::binary | std::ios::trunc);
        raw = &rawFile;
        if (!rawFile) {
            std::fprintf(err, "tarvi: %s: %s\n", options.RawFile.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // The rules are read before anything opens: a file that cannot be
    // used is a bad option.
    std::unique_ptr<TResponseRules> rules;
    if (!options.ResponsesFile.empty()) {
        rules = std::make_unique<TResponseRules>(options.ResponsesFile);
        if (!rules->Load()) {
            std::fprintf(err, "tarvi: --responses: %s: not a readable rule file\n", options.ResponsesFile.c_str());
            return 2;
        }
    }

    std::unique_ptr<TCurveAcquisition> curve;
    if (!options.CurveCsv.empty()) {
        curve = std::make_unique<TCurveAcquisition>();
        std::string why;
        if (!curve->Open(options.CurveConfig, options.CurveCsv, why)) {
            std::fprintf(err, "tarvi: %s\n", why.c_str());
            return 1;
        }
    }

    std::unique_ptr<TTerminalSession> session;
    try {
        session = std::make_unique<TTerminalSession>(TAppPaths::StoreDirs());
    } catch (const std::exception &e) {
        std::fprintf(err, "tarvi: %s\n", e.what());
        return 1;
    }
    std::string failure;
    std::mutex failureLock;
    bool lost = false;
    session->Events().OnReceiveEnded = [&](const std::string &why) {
        std::lock_guard<std::mutex> guard(failureLock);
        failure = why;
        lost = true;
    };
    // The engine finding the device gone (a hang-up, a pulled adapter).
    session->Events().OnLost = [&](bool) { lost = true; };

    TFrameRenderOptions render = options.Render;
    render.OneLine = true;
    const double charUs = TFramer::CharTimeUs(options.Config.BaudRate, options.Config.DataBits,
                                              options.Config.Parity, options.Config.StopBits);
    session->SetEncoding(options.Render.Encoding);

    std::string error;
    if (!session->Open(options.Config, error)) {
        std::fprintf(err, "tarvi: %s: %s\n", port.c_str(), error.c_str());
        return 1;
    }
    if (curve)
        curve->SetOrigin(TCaptureClock::Now().TickUs);
    // The files follow the view's form; only standard output keeps to one
    // line a frame. Set once the line is known.
    session->SetFrameFormat(options.Rule, options.Render);
    if (!options.LogFolder.empty()) {
        TLogManager &log = session->LogManager();
        log.SetFrameLog(true);
        if (!log.Start(std::filesystem::u8path(options.LogFolder), TLogManager::FilePortName(port))) {
            std::fprintf(err, "tarvi: %s: the log files cannot be created\n", options.LogFolder.c_str());
            session->Close();
            return 1;
        }
    }

    TJobs jobs;
    std::unique_ptr<TResponder> responder;
    // Replies by command name take the user's library.
    const std::u8string libraryName = (TAppPaths::ConfigDir() / "commands.json").u8string();
    TCommandManager library(std::string(libraryName.begin(), libraryName.end()));
    if (rules) {
        library.Load();
        responder = std::make_unique<TResponder>(*session, [&jobs](std::function<void()> fn) { jobs.Post(std::move(fn)); });
        if (!responder->Start(rules->Rules(), rules->Framing(), &library, charUs, error)) {
            std::fprintf(err, "tarvi: --responses: %s: %s\n", options.ResponsesFile.c_str(), error.c_str());
            responder.reset();
            session->Close();
            session->LogManager().Stop();
            return 2;
        }
    }

    // Standard output carries frames only: the notice goes to standard error.
    const TSerialConfig &c = options.Config;
    std::fprintf(err, "tarvi: capturing %s at %s, frames by %s; Ctrl+C ends\n", port.c_str(), LineText(c).c_str(),
                 options.Rule.ToString().c_str());
    std::fflush(err);

    TFramePipeline frames(options.Rule, charUs, render);
    bool outputGone = false;
    const TFramePipeline::TSink print = LinePrinter(out, outputGone);
    TFileStore &store = session->Store();
    int32_t next = 0;
    TStoreRecord rec;
    bool rawFailed = false;
    bool curveFailed = false;
    auto takeRecords = [&] {
        session->DrainReceived();
        const int32_t count = store.Count();
        for (; next < count; ++next) {
            if (!store.GetRecord(next, rec))
                continue;
            if (raw && rec.Direction == ddRX && !rec.Data.empty() &&
                !raw->write(reinterpret_cast<const char *>(rec.Data.data()), std::streamsize(rec.Data.size())))
                rawFailed = true;
            if (curve && rec.Direction == ddRX && !rec.Data.empty() &&
                !curve->Feed(rec.Data.data(), rec.Data.size(), TCaptureStamp{rec.TickUs, rec.WallUs}))
                curveFailed = true;
            frames.Feed(rec, next, print);
        }
    };

    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(options.DurationS);
    int rc = 0;
    while (g_stop == 0) {
        takeRecords();
        frames.Idle(TCaptureClock::Now().TickUs, print);
        if (std::fflush(out) != 0)
            outputGone = true;
        if (outputGone)
            break;
        if (rawFailed) {
            std::fprintf(err, "tarvi: %s: %s\n", options.RawFile.c_str(), std::strerror(errno));
            rc = 1;
            break;
        }
        if (curveFailed)
            break;
        if (session->PendingReceiveEnd())
            session->HandleReceiveEnd();
        else
            session->MonitorTick(false, options.Config);
        if (lost) {
            takeRecords();
            std::lock_guard<std::mutex> guard(failureLock);
            std::fprintf(err, "tarvi: %s: the port was lost%s%s\n", port.c_str(), failure.empty() ? "" : ": ",
                         failure.c_str());
            rc = 1;
            break;
        }
        if (options.DurationS > 0 && std::chrono::steady_clock::now() - start >= limit)
            break;
        jobs.RunFor(kStep);
    }
    if (responder) {
        responder->Stop();
        for (int i = 0; i < rules->Count(); ++i)
            std::fprintf(err, "tarvi: rule %d (%s): %lld hits\n", i + 1, rules->Get(i).name.c_str(),
                         static_cast<long long>(responder->Hits(i)));
        std::fprintf(err, "tarvi: responses: %lld frames, %lld replies, %lld failed\n",
                     static_cast<long long>(responder->Frames()), static_cast<long long>(responder->Replies()),
                     static_cast<long long>(responder->Failures()));
    }
    session->Close();
    takeRecords();
    frames.Flush(print);
    std::fflush(out);
    session->LogManager().Stop();
    if (raw && !raw->flush() && rc == 0) {
        std::fprintf(err, "tarvi: %s: %s\n", options.RawFile.c_str(), std::strerror(errno));
        rc = 1;
    }
    if (curve) {
        std::string why;
        if (!curve->Finish(why) && rc == 0) {
            std::fprintf(err, "tarvi: %s\n", why.c_str());
            rc = 1;
        } else {
            const TProtocolParser &p = curve->Parser();
            std::fprintf(err, "tarvi: %s; %s\n",
                         TranslateFmt("MSG_CURVE_CAPTURE_DONE", curve->Rows(), options.CurveCsv).c_str(),
                         TranslateFmt("MSG_CURVE_CAPTURE_COUNTS", p.ValidFrames(), p.InvalidFrames(),
                                      p.BadChecksums(), p.Resyncs())
                             .c_str());
        }
    }
    if (options.Render.Modbus)
        std::fprintf(err, "%s\n", frames.Renderer().Monitor().StatusLine().c_str());
    return rc;
}
