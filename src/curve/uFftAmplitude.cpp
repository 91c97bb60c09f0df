#include "uFftAmplitude.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>

struct TFftAmplitude::TImpl {
    kiss_fftr_cfg Cfg = nullptr;
    std::vector<kiss_fft_scalar> In;
    std::vector<kiss_fft_cpx> Out;
    std::vector<double> Window;
    int WindowCount = 0;
    double Gain = 0;
    ~TImpl() { kiss_fftr_free(Cfg); }
};

bool TFftAmplitude::ValidSize(int size)
{
    return size >= MinSize && size <= MaxSize && (size & (size - 1)) == 0;
}

TFftAmplitude::TFftAmplitude(int size) : FImpl(std::make_unique<TImpl>())
{
    FSize = MinSize;
    while (FSize * 2 <= std::min(size, MaxSize))
        FSize *= 2;
    FImpl->Cfg = kiss_fftr_alloc(FSize, 0, nullptr, nullptr);
    FImpl->In.resize(static_cast<std::size_t>(FSize));
    FImpl->Out.resize(static_cast<std::size_t>(Bins()));
    FDb.assign(static_cast<std::size_t>(Bins()), FloorDb);
}

TFftAmplitude::~TFftAmplitude() = default;

void TFftAmplitude::Compute(const double *samples, int count, double sampleRate)
{
    FSampleRate = sampleRate > 0 ? sampleRate : 1;
    if (count > FSize) {
        samples += count - FSize;
        count = FSize;
    }
    std::fill(FImpl->In.begin(), FImpl->In.end(), kiss_fft_scalar(0));
    if (count < 2) {
        std::fill(FDb.begin(), FDb.end(), FloorDb);
        return;
    }
    // Periodic Hann over the samples there are; its sum is the coherent gain
    // that turns a bin's magnitude back into the sine's amplitude. Kept
    // while the count stays, as it does once the history is full.
    if (count != FImpl->WindowCount) {
        constexpr double Pi = 3.14159265358979323846;
        FImpl->Window.resize(static_cast<std::size_t>(count));
        FImpl->Gain = 0;
        for (int i = 0; i < count; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * Pi * i / count);
            FImpl->Window[static_cast<std::size_t>(i)] = w;
            FImpl->Gain += w;
        }
        FImpl->WindowCount = count;
    }
    const double gain = FImpl->Gain;
    for (int i = 0; i < count; ++i) {
        const double v = samples[i];
        FImpl->In[static_cast<std::size_t>(i)] =
            static_cast<kiss_fft_scalar>(std::isfinite(v) ? v * FImpl->Window[static_cast<std::size_t>(i)] : 0.0);
    }
    kiss_fftr(FImpl->Cfg, FImpl->In.data(), FImpl->Out.data());
    const int bins = Bins();
    for (int k = 0; k < bins; ++k) {
        const kiss_fft_cpx &c = FImpl->Out[static_cast<std::size_t>(k)];
        double a = std::hypot(double(c.r), double(c.i)) / gain;
        if (k != 0 && k != bins - 1)
            a *= 2; // the negative frequencies' half
        FDb[static_cast<std::size_t>(k)] = a > 0 ? std::max(FloorDb, 20 * std::log10(a)) : FloorDb;
    }
}

TFftAmplitude::TPeak TFftAmplitude::Peak() const
{
    TPeak p;
    const int bins = Bins();
    int best = -1;
    for (int k = 2; k < bins; ++k) {
        if (best < 0 || FDb[static_cast<std::size_t>(k)] > FDb[static_cast<std::size_t>(best)])
            best = k;
    }
    if (best < 0 || FDb[static_cast<std::size_t>(best)] <= FloorDb)
        return p;
    p.Found = true;
    p.Bin = best;
    double offset = 0, db = FDb[static_cast<std::size_t>(best)];
    if (best + 1 < bins) {
        const double a = FDb[static_cast<std::size_t>(best - 1)], b = db, c = FDb[static_cast<std::size_t>(best + 1)];
        const double d = a - 2 * b + c;
        if (d < 0) {
            offset = std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
            db = b - 0.25 * (a - c) * offset;
        }
    }
    p.Frequency = (best + offset) * FSampleRate / FSize;
    p.Db = db;
    return p;
}
