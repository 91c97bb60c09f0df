// The curve window's work per plot tick and the import of a large history
// file.
//
// BM_PlotTick: 16 channels at 10 000 frames per second, i.e. 500 frames per
// 50 ms tick: the tick drains the frame queue, plots, stores each frame in
// the chart store and updates the statistics, then the chart is painted onto
// a 960 x 400 image. "live" shows the newest 60 samples, "full" the whole
// 3600 points of every series.
//
// BM_PlotTick_XY, BM_PlotTick_Spectrum: the same tick with the XY view
// (channel 1 against channel 2 over the newest 3600 frames) or the spectrum
// (4096 points of channel 1) shown instead of the time series.
//
// BM_Spectrum: one 4096-point spectrum of a real signal: "kissfft" and
// "fftw" time the bare real FFT of each library (single precision, FFTW
// planned with FFTW_MEASURE), "unit" the whole TFftAmplitude step the window
// takes (Hann window, FFT, dB and peak).
//
// BM_HistoryImport: a 100 MB text record of 16-value frames run through the
// parser into the window (frames per second).
//
// BM_CsvImport2M: a CSV file of 2 000 000 rows of two values imported through
// the import button: rows per second, the most points a series held, and how
// far the process's peak memory rose above its size before the import (run
// it alone, --benchmark_filter=CsvImport, for that figure to mean the import).
#include "uBenchQt.h"
#include <QApplication>
#include <QImage>

#include "uAppPaths.h"
#include "uCurveChart.h"
#include "uCurveForm.h"
#include "uDialogs.h"
#include "uFileStore.h"
#include "uProtocolParser.h"
#include "uFftAmplitude.h"

#include <QComboBox>
#include <QSpinBox>

#ifdef TARVI_BENCH_FFTW
#include <fftw3.h>
#endif
#include <kissfft/kiss_fftr.h>

#include <benchmark/benchmark.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

// A private program and temporary folder, so no settings file of a real
// installation is touched; removed (with the 100 MB record) at exit.
struct TBenchDir {
    fs::path Dir;
    ~TBenchDir()
    {
        std::error_code ignored;
        if (!Dir.empty())
            fs::remove_all(Dir, ignored);
    }
};

fs::path BenchDir()
{
    static TBenchDir holder;
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("tarvi_bench_curve_" + std::to_string(::getpid()));
        fs::create_directories(d);
        TAppPaths::SetProgramDir(d);
        TAppPaths::SetTempDir(d);
        holder.Dir = d;
        return d;
    }();
    return dir;
}

constexpr int Channels = 16;
constexpr int FramesPerTick = 500;

TParsedFrame MakeFrame(int64_t i)
{
    TParsedFrame f;
    f.Values.resize(Channels);
    for (int c = 0; c < Channels; ++c)
        f.Values[c] = 100.0 * std::sin(0.01 * static_cast<double>(i) + c) + c * 10 + (i % 13) * 0.5;
    return f;
}

void PlotTick(benchmark::State &state, bool full, TCurveForm::TCurveView view = TCurveForm::cvSeries)
{
    BenchApp();
    BenchDir();
    TNoDialogs dialogs;
    TProtocolParser parser;
    {
        TCurveForm form(nullptr, &parser, {}, dialogs);
        int64_t n = 0;
        // Fill every series to its 3600-point cap first.
        while (n < TCurveForm::MaxSeriesPoints + FramesPerTick) {
            for (int k = 0; k < FramesPerTick; ++k)
                parser.FrameQueue().Push(MakeFrame(n++));
            form.tmrPlotTimer();
        }
        if (full) {
            form.ChartMouseWheel(-120);    // leave live scrolling
            form.Chart()->SetAutoRange(); // and show everything
        }
        if (view != TCurveForm::cvSeries) {
            form.cmbCurveView->setCurrentIndex(view);
            form.spnLiveSamples->setValue(TCurveForm::MaxSeriesPoints);
            form.cmbXYY->setCurrentIndex(1);
        }
        const QSize size(960, 400);
        std::vector<TParsedFrame> batch;
        for (auto _ : state) {
            state.PauseTiming();
            for (int k = 0; k < FramesPerTick; ++k)
                parser.FrameQueue().Push(MakeFrame(n++));
            state.ResumeTiming();
            form.tmrPlotTimer();
            QImage img = form.ShownChart()->MakeImage(size);
            benchmark::DoNotOptimize(img.constBits());
        }
        state.counters["frames/s"] =
            benchmark::Counter(static_cast<double>(state.iterations() * FramesPerTick), benchmark::Counter::kIsRate);
        state.counters["points"] = static_cast<double>(form.Channel(0).Series->Count());
    }
}

void BM_PlotTick_Live(benchmark::State &state)
{
    PlotTick(state, false);
}
void BM_PlotTick_Full(benchmark::State &state)
{
    PlotTick(state, true);
}
void BM_PlotTick_XY(benchmark::State &state)
{
    PlotTick(state, false, TCurveForm::cvXY);
}
void BM_PlotTick_Spectrum(benchmark::State &state)
{
    PlotTick(state, false, TCurveForm::cvSpectrum);
}

constexpr int SpectrumSize = 4096;

std::vector<double> SpectrumSignal()
{
    std::vector<double> v(SpectrumSize);
    for (int i = 0; i < SpectrumSize; ++i)
        v[i] = 3 * std::sin(0.37 * i) + 0.5 * std::sin(1.9 * i) + (i % 17) * 0.01;
    return v;
}

void BM_Spectrum_kissfft(benchmark::State &state)
{
    const std::vector<double> x = SpectrumSignal();
    std::vector<kiss_fft_scalar> in(x.begin(), x.end());
    std::vector<kiss_fft_cpx> out(SpectrumSize / 2 + 1);
    kiss_fftr_cfg cfg = kiss_fftr_alloc(SpectrumSize, 0, nullptr, nullptr);
    for (auto _ : state) {
        kiss_fftr(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    kiss_fftr_free(cfg);
}

#ifdef TARVI_BENCH_FFTW
void BM_Spectrum_fftw(benchmark::State &state)
{
    const std::vector<double> x = SpectrumSignal();
    float *in = fftwf_alloc_real(SpectrumSize);
    fftwf_complex *out = fftwf_alloc_complex(SpectrumSize / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(SpectrumSize, in, out, FFTW_MEASURE);
    for (int i = 0; i < SpectrumSize; ++i)
        in[i] = static_cast<float>(x[i]); // planning may overwrite the input
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
#endif

void BM_Spectrum_unit(benchmark::State &state)
{
    const std::vector<double> x = SpectrumSignal();
    TFftAmplitude s(SpectrumSize);
    for (auto _ : state) {
        s.Compute(x.data(), SpectrumSize, 1000);
        benchmark::DoNotOptimize(s.Peak());
    }
}

// About 100 MB of "v1,v2,...,v16" CR LF lines, written once per run.
fs::path HistoryFile(int64_t &frames)
{
    static int64_t count = 0;
    static const fs::path file = [] {
        const fs::path f = BenchDir() / "history_100mb.txt";
        std::ofstream out(f, std::ios::binary);
        std::string line;
        char buf[32];
        int64_t written = 0;
        for (int64_t i = 0; written < 100LL * 1000 * 1000; ++i) {
            line.clear();
            const TParsedFrame fr = MakeFrame(i);
            for (int c = 0; c < Channels; ++c) {
                std::snprintf(buf, sizeof buf, c ? ",%.3f" : "%.3f", fr.Values[c]);
                line += buf;
            }
            line += "\r\n";
            out << line;
            written += static_cast<int64_t>(line.size());
            ++count;
        }
        return f;
    }();
    frames = count;
    return file;
}

void BM_HistoryImport(benchmark::State &state)
{
    BenchApp();
    int64_t frames = 0;
    const fs::path file = HistoryFile(frames);
    const int64_t bytes = static_cast<int64_t>(fs::file_size(file));
    TNoDialogs dialogs;
    for (auto _ : state) {
        state.PauseTiming();
        TProtocolParser parser;
        auto form = std::make_unique<TCurveForm>(nullptr, &parser, std::function<bool()>{}, dialogs);
        state.ResumeTiming();
        QString error;
        const bool ok = form->ImportHistory(QString::fromStdString(file.string()), error);
        state.PauseTiming();
        if (!ok || parser.ValidFrames() != frames)
            state.SkipWithError("import lost frames");
        form.reset();
        state.ResumeTiming();
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * frames), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(frames);
}

// Hands the import button one file.
class TOpenOneFile : public TNoDialogs {
public:
    explicit TOpenOneFile(QString file) : FFile(std::move(file)) {}
    bool OpenFileIn(QWidget *, const TFileDialogRequest &, QString &fileName) override
    {
        fileName = FFile;
        return true;
    }

private:
    QString FFile;
};

// Resident size now, and the process's peak so far, in MiB (0 where the
// system does not tell).
double ResidentMiB()
{
#ifdef _WIN32
    return 0;
#else
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
#endif
}

double PeakMiB()
{
#ifdef _WIN32
    return 0;
#else
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
#endif
}

void BM_CsvImport2M(benchmark::State &state)
{
    BenchApp();
    constexpr int Rows = 2000000;
    const fs::path file = BenchDir() / "rows.csv";
    if (!fs::exists(file)) {
        std::ofstream out(file, std::ios::binary);
        out << "a,b\r\n";
        char buf[64];
        for (int i = 0; i < Rows; ++i) {
            std::snprintf(buf, sizeof buf, "%d,%.3f\r\n", i % 1000, std::sin(i * 0.01));
            out << buf;
        }
    }
    TOpenOneFile dialogs(QString::fromStdString(file.string()));
    double rise = 0;
    int peakPoints = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TProtocolParser parser;
        auto form = std::make_unique<TCurveForm>(nullptr, &parser, std::function<bool()>{}, dialogs);
        const double before = ResidentMiB();
        state.ResumeTiming();
        form->btnImportFileClick();
        state.PauseTiming();
        rise = PeakMiB() - before;
        peakPoints = form->PeakSeriesPoints();
        if (form->ChartStore()->Count() != Rows)
            state.SkipWithError("import lost rows");
        form.reset();
        state.ResumeTiming();
    }
    state.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * Rows, benchmark::Counter::kIsRate);
    state.counters["peak points"] = peakPoints;
    state.counters["peak MiB over start"] = rise;
}

} // namespace

BENCHMARK(BM_PlotTick_Live)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotTick_Full)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotTick_XY)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlotTick_Spectrum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spectrum_kissfft)->Unit(benchmark::kMicrosecond);
#ifdef TARVI_BENCH_FFTW
BENCHMARK(BM_Spectrum_fftw)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_Spectrum_unit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryImport)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CsvImport2M)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
