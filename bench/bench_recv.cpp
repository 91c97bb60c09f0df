// Receive pipeline benchmarks, offscreen: one 50 ms tick of traffic at
// several rates (drain the queue, store, render), the view's trim, the
// rebuild from the store, the search count and the export, and the memory
// of a long session.
#include "uBenchQt.h"
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "uDialogs.h"
#include "uCountLabel.h"
#include "uFileStore.h"
#include "uFramer.h"
#include "uMessageQueue.h"
#include "uReceiveArea.h"
#include "uRecvView.h"
#include "uTerminalSession.h"

namespace {

// Mixed terminal text: log lines of varying length, numbers, now and then
// a line with Chinese characters; about 62 bytes a line on average.
const std::string &MixedText()
{
    static const std::string text = [] {
        std::string s;
        unsigned seed = 12345;
        auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
        for (int i = 0; s.size() < (8u << 20); ++i) {
            // Built by appending: "[" + a temporary trips a false optimiser warning.
            std::string line = "[";
            line += std::to_string(100000 + i);
            line += "] ";
            switch (rnd() % 4) {
            case 0: line += "temp=" + std::to_string(rnd() % 100) + "." + std::to_string(rnd() % 10) + " hum=" +
                             std::to_string(rnd() % 100) + " status OK"; break;
            case 1: line += "ADC ch" + std::to_string(rnd() % 8) + ": " + std::to_string(rnd()) + ", " +
                             std::to_string(rnd()) + ", " + std::to_string(rnd()) + ", " + std::to_string(rnd()); break;
            case 2: line += "\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8 sensor reading \xE6\xAD\xA3\xE5\xB8\xB8"; break;
            default: line += "heartbeat seq=" + std::to_string(i) + " uptime=" + std::to_string(rnd() * 7) + "ms"; break;
            }
            while (line.size() < 40 + rnd() % 40)
                line += '.';
            s += line + "\r\n";
        }
        return s;
    }();
    return text;
}

// A receive area on its own, built into a window of the main window's size.
struct TRig {
    bool AppReady = (BenchApp(), true);   // widgets below need the application
    QTemporaryDir Dir;
    std::unique_ptr<TTerminalSession> Session;
    TFileStore *Store = nullptr;
    TMessageQueue *Queue = nullptr;
    TNoDialogs Dialogs;
    QWidget Window;
    QWidget *Receive = nullptr;
    QWidget *SendOptions = nullptr;
    std::unique_ptr<TReceiveArea> Area;

    TRig()
    {
        BenchApp();
        Session = std::make_unique<TTerminalSession>(Dir.path().toStdString());
        Store = &Session->Store();
        Queue = &Session->RecvQueue();
        auto *layout = new QVBoxLayout(&Window);
        Receive = new QWidget(&Window);
        SendOptions = new QWidget(&Window);
        layout->addWidget(Receive, 1);
        layout->addWidget(SendOptions);
        Area = std::make_unique<TReceiveArea>(*Session, Dialogs, &Window);
        Area->Build(Receive, SendOptions);
        Area->tmrUIRefresh->stop();
        Area->cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
        Window.resize(780, 560);
        Window.show();
        QApplication::processEvents();
    }

    // Pushes bytes of the mixed text, from pos on, in receive-thread chunks.
    size_t Push(size_t pos, size_t bytes)
    {
        const std::string &t = MixedText();
        while (bytes > 0) {
            if (pos + 4096 > t.size())
                pos = 0;
            const size_t n = std::min<size_t>(4096, bytes);
            Queue->Push(t.data() + pos, int32_t(n), ddRX);
            pos += n;
            bytes -= n;
        }
        return pos;
    }
};

// Ticks of rate KB/s, each painted as paint says (see BM_RecvTick).
void RunTicks(benchmark::State &state, TRig &rig, int64_t rateKBps, int paint)
{
    const size_t perTick = size_t(rateKBps) * 1000 / 20;   // bytes/s over one 50 ms tick
    size_t pos = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pos = rig.Push(pos, perTick);
        state.ResumeTiming();
        rig.Area->tmrUIRefreshTimer();
        if (paint == 1)
            rig.Area->memoRecv->viewport()->repaint();
        else if (paint == 2)
            QApplication::processEvents();   // paints what the tick invalidated, as the event loop would
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(perTick));
    state.counters["lines_in_view"] = rig.Area->memoRecv->LineCount();
}

void BM_RecvTick(benchmark::State &state)
{
    TRig rig;
    // ascii 1: the window's default encoding, as a fresh window receives.
    if (state.range(2) == 1)
        rig.Area->cmbEncoding->setCurrentText(QStringLiteral("ASCII"));
    RunTicks(state, rig, state.range(0), int(state.range(1)));
}
// rate in KB/s (0: a tick with nothing new), paint (0: model only, 1: repaint
// the whole view once per tick, 2: let the event loop paint what changed),
// ascii (0: UTF-8, 1: the default ASCII)
BENCHMARK(BM_RecvTick)
    ->ArgNames({"KBps", "paint", "ascii"})
    ->Args({100, 0, 0})->Args({1000, 0, 0})->Args({10000, 0, 0})
    ->Args({100, 1, 0})->Args({1000, 1, 0})->Args({10000, 1, 0})
    ->Args({0, 2, 0})->Args({100, 2, 0})->Args({1000, 2, 0})->Args({10000, 2, 0})
    ->Args({1000, 0, 1})->Args({1000, 2, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// BM_RecvTick in the frame view: line framing, the open line shown at the
// end of every tick and shown again at the next, painted as the event loop
// would.
void BM_RecvTickLineFrames(benchmark::State &state)
{
    TRig rig;
    TFramingRule rule;
    std::string why;
    if (!TFramingRule::Parse("line", rule, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    rig.Area->SetFraming(rule);
    RunTicks(state, rig, state.range(0), 2);
}
BENCHMARK(BM_RecvTickLineFrames)
    ->ArgNames({"KBps"})
    ->Arg(11)->Arg(1000)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

// One new byte count shown and painted, as the counters are while data
// flows: a QLabel (0) against the counter label (1), the Chinese text.
void BM_CountLabelRepaint(benchmark::State &state)
{
    BenchApp();
    std::unique_ptr<QLabel> label(state.range(0) ? new TCountLabel : new QLabel);
    label->setFixedSize(130, 18);
    label->setAutoFillBackground(true);
    label->show();
    QApplication::processEvents();
    int64_t n = 1234567;
    for (auto _ : state) {
        label->setText(QStringLiteral("RX: %1 \u5B57\u8282").arg(n += 577));
        label->repaint();
    }
}
BENCHMARK(BM_CountLabelRepaint)->ArgNames({"glyphs"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One tick appending 576 bytes (115 200 baud over 50 ms) to a line without a
// break that is already base bytes long, painted as the event loop would.
void BM_LongLine(benchmark::State &state)
{
    TRig rig;
    const size_t base = size_t(state.range(0));
    const bool cjk = state.range(1) != 0;
    if (state.range(2) != 0) {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(13);
        rig.Area->memoRecv->setFont(f);
    }
    const std::string unit = cjk ? "\xE4\xBC\xA0\xE6\x84\x9F\xE5\x99\xA8 \xE6\xAD\xA3\xE5\xB8\xB8 42 "
                                 : "sensor reading 42 ok ";
    std::string text;
    while (text.size() < base + 64 * 576)
        text += unit;
    auto push = [&](size_t from, size_t n) {
        for (size_t off = 0; off < n; off += 4096)
            rig.Queue->Push(text.data() + from + off, int32_t(std::min<size_t>(4096, n - off)), ddRX);
    };
    auto reset = [&] {
        rig.Area->btnClearRecvClick();
        push(0, base);
        rig.Area->tmrUIRefreshTimer();
        QApplication::processEvents();
    };
    reset();
    size_t pos = base;
    int64_t ticks = 0;
    for (auto _ : state) {
        // Every few ticks the line goes back to its base length.
        if (ticks % 8 == 7) {
            state.PauseTiming();
            reset();
            pos = base;
            state.ResumeTiming();
        }
        state.PauseTiming();
        push(pos, 576);
        pos += 576;
        state.ResumeTiming();
        rig.Area->tmrUIRefreshTimer();
        QApplication::processEvents();
        ++ticks;
    }
    state.counters["line_chars"] = double(rig.Area->memoRecv->Line(rig.Area->memoRecv->LineCount() - 1).size());
}
// base line length in bytes, CJK text, proportional font
BENCHMARK(BM_LongLine)
    ->ArgNames({"base", "cjk", "prop"})
    ->Args({1000, 0, 0})->Args({1000000, 0, 0})
    ->Args({1000, 1, 1})->Args({1000000, 1, 1})
    ->Args({1000, 0, 1})->Args({1000000, 0, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_TrimView(benchmark::State &state)
{
    TRig rig;
    TRecvView &view = *rig.Area->memoRecv;
    const std::string &t = MixedText();
    std::vector<QString> lines;
    for (size_t p = 0; lines.size() < 50001;) {
        const size_t e = t.find("\r\n", p);
        lines.push_back(QString::fromUtf8(t.data() + p, qsizetype(e - p)));
        p = e + 2;
    }
    for (auto _ : state) {
        state.PauseTiming();
        view.Clear();
        view.BeginUpdate();
        for (const QString &l : lines)
            view.AddLine(l, QColor(0, 128, 0));
        view.EndUpdate();
        view.CaretToLastLine();
        QApplication::processEvents();
        state.ResumeTiming();
        rig.Area->TrimView();
        view.viewport()->repaint();
    }
    state.counters["lines_after"] = view.LineCount();
}
BENCHMARK(BM_TrimView)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_RebuildView(benchmark::State &state)
{
    TRig rig;
    // 4 MiB of traffic in receive-sized chunks; the rebuild takes the newest 256 KiB.
    rig.Push(0, 4u << 20);
    rig.Area->tmrUIRefreshTimer();
    for (auto _ : state) {
        rig.Area->RebuildView();
        rig.Area->memoRecv->viewport()->repaint();
    }
    state.counters["lines"] = rig.Area->memoRecv->LineCount();
}
BENCHMARK(BM_RebuildView)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_CountMatches(benchmark::State &state)
{
    TRig rig;
    TRecvView &view = *rig.Area->memoRecv;
    const std::string &t = MixedText();
    view.BeginUpdate();
    for (size_t p = 0; view.LineCount() < 50000;) {
        const size_t e = t.find("\r\n", p);
        view.AddLine(QString::fromUtf8(t.data() + p, qsizetype(e - p)));
        p = e + 2;
    }
    view.EndUpdate();
    {
        QSignalBlocker block(rig.Area->edtSearch);
        rig.Area->edtSearch->setText(QStringLiteral("Status"));
    }
    for (auto _ : state)
        rig.Area->RefreshSearch();
    state.counters["matches"] = rig.Area->SearchMatchCount();
}
BENCHMARK(BM_CountMatches)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// 32 MiB session exported as text and as hex, against a raw copy of the store file.
struct TExportRig {
    TRig Rig;
    int64_t Payload = 0;
    TExportRig()
    {
        size_t pos = 0;
        for (int i = 0; i < 8; ++i) {
            pos = Rig.Push(pos, 4u << 20);
            Rig.Area->btnPauseClick();   // store only; rendering is not measured here
            Rig.Area->tmrUIRefreshTimer();
            Rig.Area->btnPauseClick();
        }
        Payload = Rig.Area->RxBytes();
    }
};

void BM_ExportRecords(benchmark::State &state)
{
    TExportRig rig;
    const bool hex = state.range(0) != 0;
    const QString out = rig.Rig.Dir.path() + QStringLiteral("/export.txt");
    for (auto _ : state) {
        QFile f(out);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
        const TExportResult r = TReceiveArea::ExportRecords(*rig.Rig.Store, rig.Rig.Store->Count(), f, "UTF-8",
                                                            true, hex);
        benchmark::DoNotOptimize(r.BytesWritten);
        f.close();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * rig.Payload);
}
BENCHMARK(BM_ExportRecords)->ArgNames({"hex"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RawStoreCopy(benchmark::State &state)
{
    TExportRig rig;
    const QString out = rig.Rig.Dir.path() + QStringLiteral("/copy.bin");
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        QFile in(QString::fromStdString(rig.Rig.Store->FileName()));
        QFile f(out);
        in.open(QIODevice::ReadOnly);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
        for (qint64 n; (n = in.read(buf.data(), qint64(buf.size()))) > 0;)
            f.write(buf.data(), n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * rig.Payload);
}
BENCHMARK(BM_RawStoreCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int64_t RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            int64_t kib = 0;
            status >> kib;
            return kib;
        }
        std::getline(status, key);
    }
    return -1;
}

// 1 GiB through queue, store and view at 10 MB/s ticks; RSS must stay flat.
void BM_PipelineMemory(benchmark::State &state)
{
    for (auto _ : state) {
        TRig rig;
        const size_t total = size_t(state.range(0)) << 20;
        const size_t perTick = 500000;
        size_t pos = 0;
        int64_t rssAfterFirst = 0;
        for (size_t done = 0; done < total; done += perTick) {
            pos = rig.Push(pos, perTick);
            rig.Area->tmrUIRefreshTimer();
            if (done / perTick % 20 == 0)
                rig.Area->memoRecv->viewport()->repaint();
            if (done == 64 * perTick)
                rssAfterFirst = RssKiB();
        }
        state.counters["rss_MiB"] = double(RssKiB()) / 1024.0;
        state.counters["rss_MiB_after_32MB"] = double(rssAfterFirst) / 1024.0;
        state.counters["stored_MiB"] = double(rig.Area->RxBytes()) / (1 << 20);
    }
}
BENCHMARK(BM_PipelineMemory)->ArgNames({"MiB"})->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
