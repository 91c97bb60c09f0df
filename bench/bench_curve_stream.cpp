// The curve window under a fast binary stream, through the whole program:
// a writer thread paced to 10 000 frames a second feeds the master side of a
// real pseudo-terminal with 16-channel binary frames (AA 55, 16 x f32 little
// endian, CRC-16/MODBUS: 68 bytes, 680 KB/s); the main window (offscreen)
// has the slave side open as its port, so its receive thread, its record
// and the parser thread take the chunks as in use, and the curve window is
// shown, set to that layout, and plots on its 50 ms tick.
//
// Reported: frames written; frames the parser took (valid), the plot tick
// took (plotted) and the chart store holds (stored; it stops on a failed
// write, e.g. a full disk, which is reported); and those lost on the way:
// frames pushed out of the full frame queue before a tick took them
// ("dropped", the window fell behind), chunks the parser's input queue
// refused (the parser thread fell behind), bad checksums, resyncs and
// invalid frames; the frame queue's peak fill; the plot tick's cost
// (median, p99, max), the longest time between two ticks, and the cost of
// the chart's paints (which follow a tick that drew). Goal: nothing lost,
// every frame written plotted and stored in order.
//
//   bench_curve_stream                       60 s (about 65 s in all)
//   TARVI_BENCH_CURVE_SECONDS=5 bench_curve_stream
//                                            a short run (smoke test)
//   TARVI_BENCH_CURVE_VIEW=xy|spectrum bench_curve_stream
//                                            the XY view (channel 1 against 2)
//                                            or the spectrum (of channel 1, 4096
//                                            points) shown instead of the series
#include "uBenchQt.h"
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <QEvent>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/PtyPair.h"
#include "uAppPaths.h"
#include "uBinaryFrameParser.h"
#include "uCurveChart.h"
#include "uCurveCsv.h"
#include "uCurveForm.h"
#include "uFileStore.h"
#include "uHardwareDiscovery.h"
#include "uMainForm.h"
#include "uSessionTab.h"
#include "uProtocolParser.h"
#include "uTerminalSession.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChannels = 16;
constexpr int kFrameSize = 2 + 4 * kChannels + 2;
constexpr int kRate = 10000;        // frames a second
constexpr int kFramesPerWrite = 10; // one write a millisecond, as a USB adapter hands them on
constexpr int kDefaultSeconds = 60;

TCurveForm::TCurveView RunView()
{
    const char *s = std::getenv("TARVI_BENCH_CURVE_VIEW");
    const std::string v = s ? s : "";
    return v == "xy" ? TCurveForm::cvXY : v == "spectrum" ? TCurveForm::cvSpectrum : TCurveForm::cvSeries;
}

int RunSeconds()
{
    const char *s = std::getenv("TARVI_BENCH_CURVE_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : kDefaultSeconds;
}

// Frame i: channel 0 carries the frame number (exact in an f32 below 2^24),
// the others curves of their own.
void MakeFrame(uint32_t i, uint8_t *out)
{
    out[0] = 0xAA;
    out[1] = 0x55;
    for (int c = 0; c < kChannels; ++c) {
        const float v = c == 0 ? static_cast<float>(i % (1u << 24))
                               : static_cast<float>(100.0 * std::sin(0.002 * i * (1 + c)) + 10.0 * c);
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        for (int b = 0; b < 4; ++b)
            out[2 + 4 * c + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    const uint16_t crc = BinaryChecksum::Crc16Modbus(out + 2, 4 * kChannels);
    out[kFrameSize - 2] = static_cast<uint8_t>(crc & 0xFF);
    out[kFrameSize - 1] = static_cast<uint8_t>(crc >> 8);
}

// Times the shown chart's paint events: the filter delivers each one itself (the
// widget is inside its paint then, as on any delivery) and measures it.
class TPaintTimer : public QObject {
public:
    std::vector<double> Costs;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || FInside)
            return false;
        FInside = true;
        const Clock::time_point t0 = Clock::now();
        QCoreApplication::sendEvent(watched, event);
        Costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        FInside = false;
        return true;
    }

private:
    bool FInside = false;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(double(v.size()) * p))];
}

void BM_CurveBinaryStream(benchmark::State &state)
{
    const int seconds = RunSeconds();
    const int64_t total = int64_t(kRate) * seconds;
    for (auto _ : state) {
        BenchApp();
        QTemporaryDir dir;
        const std::filesystem::path root(dir.path().toStdString());
        std::filesystem::create_directories(root / "prog");
        std::filesystem::create_directories(root / "tmp");
        TAppPaths::SetProgramDir(root / "prog");
        TAppPaths::SetTempDir(root / "tmp");
        TSessionTab::SetPortEnumerator([] { return std::vector<TSerialPortInfo>(); });
        // Undone after the window has gone, also when the run stops early.
        struct TRestore {
            ~TRestore()
            {
                TSessionTab::SetPortEnumerator({});
                TAppPaths::Reset();
            }
        } restore;
        PtyPair pty;
        auto window = std::make_unique<TMainForm>(std::make_unique<TNoDialogs>());
        window->resize(1024, 700);
        window->show();
        QApplication::processEvents();
        TSessionTab *form = window->Tab(0);
        form->SelectPort(QString::fromStdString(pty.SlavePath()));
        form->btnConnectClick();
        QElapsedTimer waited;
        waited.start();
        while (form->Session().Opening() && waited.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!form->IsPortOpen()) {
            state.SkipWithError(("cannot open " + pty.SlavePath()).c_str());
            break;
        }

        // The curve window, shown and set to the stream's layout.
        form->btnOpenCurveClick();
        TCurveForm &curve = *form->CurveForm();
        curve.resize(1000, 700);
        curve.cmbFrameFormat->setCurrentIndex(1);
        curve.edtSync->setText(QStringLiteral("AA 55"));
        QStringList fields;
        for (int c = 0; c < kChannels; ++c)
            fields << QStringLiteral("f32");
        curve.edtFields->setText(fields.join(QStringLiteral(", ")));
        curve.cmbByteOrder->setCurrentIndex(curve.cmbByteOrder->findData(QStringLiteral("little")));
        curve.cmbChecksum->setCurrentIndex(curve.cmbChecksum->findData(QStringLiteral("crc16-modbus")));
        curve.btnApplyConfigClick();
        const TCurveForm::TCurveView view = RunView();
        curve.cmbCurveView->setCurrentIndex(view);
        TProtocolParser &parser = *form->Parser();
        if (!parser.Config().Binary || parser.Config().BinaryFormat.FrameSize() != kFrameSize) {
            state.SkipWithError("the curve window did not take the binary layout");
            break;
        }
        QApplication::processEvents();
        TPaintTimer paints;
        paints.Costs.reserve(size_t(seconds) * 25 + 200);
        curve.ShownChart()->installEventFilter(&paints);

        // The window's own plot timer is replaced by one of the same kind
        // that also measures each tick.
        QTimer tick;
        tick.setTimerType(curve.tmrPlot->timerType());
        tick.setInterval(curve.tmrPlot->interval());
        curve.tmrPlot->stop();

        std::atomic<int64_t> written{0};
        std::atomic<bool> writerDone{false};
        std::atomic<bool> stop{false};
        const Clock::time_point start = Clock::now();
        std::thread writer([&] {
            std::vector<uint8_t> block(size_t(kFrameSize) * kFramesPerWrite);
            int64_t frames = 0;
            while (frames < total && !stop.load()) {
                const auto due = start + std::chrono::nanoseconds(frames * 1000000000LL / kRate);
                std::this_thread::sleep_until(due);
                const int n = int(std::min<int64_t>(kFramesPerWrite, total - frames));
                for (int k = 0; k < n; ++k)
                    MakeFrame(uint32_t(frames + k), block.data() + size_t(k) * kFrameSize);
                if (!pty.WriteMaster(block.data(), size_t(n) * kFrameSize))
                    break;
                frames += n;
                written.store(frames);
            }
            writerDone.store(true);
        });

        std::vector<double> costs, gaps;
        costs.reserve(size_t(seconds) * 25 + 200);
        gaps.reserve(size_t(seconds) * 25 + 200);
        int32_t queuePeak = 0;
        Clock::time_point lastTick{};
        Clock::time_point drainDeadline{};
        QEventLoop loop;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            const Clock::time_point t0 = Clock::now();
            if (lastTick != Clock::time_point{})
                gaps.push_back(std::chrono::duration<double, std::milli>(t0 - lastTick).count());
            lastTick = t0;
            queuePeak = std::max(queuePeak, parser.FrameQueue().Count());
            curve.tmrPlotTimer();
            costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!writerDone.load())
                return;
            if (drainDeadline == Clock::time_point{})
                drainDeadline = Clock::now() + std::chrono::seconds(3);
            if (curve.SampleIndex() >= written.load() || Clock::now() > drainDeadline)
                loop.quit();
        });
        tick.start();
        loop.exec();
        tick.stop();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        stop.store(true);
        writer.join();

        // Every frame stored in order: channel 0 of the stored frames counts
        // 0, 1, 2, ...
        TFileStore &store = *curve.ChartStore();
        bool inOrder = true;
        {
            TStoreRecord rec;
            std::vector<double> v;
            for (int32_t i = 0; i < store.Count() && inOrder; ++i)
                inOrder = store.GetRecord(i, rec) && TCurveCsv::DecodeRecord(rec.Data.data(), rec.Data.size(), v) &&
                          v.size() == size_t(kChannels) && v[0] == double(uint32_t(i) % (1u << 24));
        }
        const int64_t sent = written.load();
        const int64_t plotted = curve.SampleIndex();
        const int64_t stored = store.Count();
        const bool storeStopped = curve.StoreStopped();
        const int64_t valid = parser.ValidFrames();
        const int64_t dropped = parser.DroppedFrames();
        const int64_t chunksRefused = parser.InputQueue().Dropped();
        const int64_t badChecksums = parser.BadChecksums();
        const int64_t resyncs = parser.Resyncs();
        const int64_t invalid = parser.InvalidFrames();
        const int64_t recordDrops = form->Session().Dropped().Record;
        const double p50 = Percentile(costs, 0.5), p99 = Percentile(costs, 0.99);
        const double costMax = costs.empty() ? 0 : *std::max_element(costs.begin(), costs.end());
        const double gapMax = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
        curve.ShownChart()->removeEventFilter(&paints);
        const double paintP50 = Percentile(paints.Costs, 0.5);
        const double paintMax =
            paints.Costs.empty() ? 0 : *std::max_element(paints.Costs.begin(), paints.Costs.end());

        state.counters["seconds"] = seconds;
        state.counters["frames_sent"] = double(sent);
        state.counters["frames_valid"] = double(valid);
        state.counters["frames_plotted"] = double(plotted);
        state.counters["frames_stored"] = double(stored);
        state.counters["stored_in_order"] = inOrder ? 1 : 0;
        state.counters["dropped"] = double(dropped);
        state.counters["chunks_refused"] = double(chunksRefused);
        state.counters["bad_checksums"] = double(badChecksums);
        state.counters["resyncs"] = double(resyncs);
        state.counters["invalid"] = double(invalid);
        state.counters["record_drops"] = double(recordDrops);
        state.counters["queue_peak"] = queuePeak;
        state.counters["tick_ms_p50"] = p50;
        state.counters["tick_ms_p99"] = p99;
        state.counters["tick_ms_max"] = costMax;
        state.counters["tick_gap_ms_max"] = gapMax;
        state.counters["ticks"] = double(costs.size());
        state.counters["paints"] = double(paints.Costs.size());
        state.counters["paint_ms_p50"] = paintP50;
        state.counters["paint_ms_max"] = paintMax;
        state.counters["frames/s"] = elapsed > 0 ? double(plotted) / elapsed : 0;
        // Also on stderr: a failed run shows no counters in the table.
        std::fprintf(stderr,
                     "BM_CurveBinaryStream (%d s): sent %lld, valid %lld, plotted %lld, stored %lld (in order: %s%s), "
                     "dropped %lld, "
                     "input chunks refused %lld, bad checksums %lld, resyncs %lld, invalid %lld, record drops %lld, "
                     "frame queue peak %d of %d, %zu ticks: p50 %.2f ms p99 %.2f ms max %.2f ms, longest between "
                     "ticks %.1f ms; %zu chart paints: p50 %.2f ms max %.2f ms\n",
                     seconds, static_cast<long long>(sent), static_cast<long long>(valid),
                     static_cast<long long>(plotted), static_cast<long long>(stored), inOrder ? "yes" : "NO",
                     storeStopped ? "; the store stopped on a failed write" : "", static_cast<long long>(dropped),
                     static_cast<long long>(chunksRefused), static_cast<long long>(badChecksums),
                     static_cast<long long>(resyncs), static_cast<long long>(invalid),
                     static_cast<long long>(recordDrops), queuePeak, TFrameQueue::Capacity, costs.size(), p50, p99,
                     costMax, gapMax, paints.Costs.size(), paintP50, paintMax);

        const bool lost = sent != total || valid != sent || plotted != sent || dropped != 0 || chunksRefused != 0 ||
                          badChecksums != 0 || resyncs != 0 || invalid != 0;
        const bool badStore = !inOrder || stored != plotted;
        form = nullptr;
        window.reset();
        if (lost)
            state.SkipWithError("frames were lost between the pty and the plot");
        else if (badStore)
            state.SkipWithError(storeStopped ? "the chart store stopped on a failed write (disk full?)"
                                             : "the chart store does not hold every frame in order");
    }
}
BENCHMARK(BM_CurveBinaryStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
