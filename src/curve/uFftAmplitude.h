#pragma once
// Amplitude spectrum of one channel's newest samples: a Hann window, a real
// FFT of a power-of-two size and the single-sided amplitude in dB (20 log10
// of the amplitude in the channel's own unit, so a sine of amplitude A shows
// 20 log10 A at its frequency). The FFT library is used here only.
#include <cstdint>
#include <memory>
#include <vector>

class TFftAmplitude {
public:
    static constexpr int MinSize = 256;
    static constexpr int MaxSize = 16384;
    // The floor of the dB scale: an exact zero is shown there.
    static constexpr double FloorDb = -200.0;

    struct TPeak {
        bool Found = false;
        double Frequency = 0; // in the unit of the sample rate given
        double Db = FloorDb;
        int Bin = 0;
    };

    // A power of two from MinSize to MaxSize.
    static bool ValidSize(int size);

    // size: a valid size, else the nearest one below (at least MinSize).
    explicit TFftAmplitude(int size = 4096);
    ~TFftAmplitude();
    TFftAmplitude(const TFftAmplitude &) = delete;
    TFftAmplitude &operator=(const TFftAmplitude &) = delete;

    int Size() const { return FSize; }
    int Bins() const { return FSize / 2 + 1; }

    // The newest count samples (oldest first); fewer than Size are windowed
    // over their own length and padded with zeros, more are cut to the
    // newest Size. sampleRate > 0 sets the frequency of each bin.
    void Compute(const double *samples, int count, double sampleRate);

    // After Compute: the amplitude of bin k in dB and its frequency.
    const std::vector<double> &Db() const { return FDb; }
    double Frequency(int bin) const { return bin * FSampleRate / FSize; }
    // The strongest bin above the window's DC lobe (bins 0 and 1), refined
    // between bins by a parabola through the dB values of its neighbours.
    TPeak Peak() const;

private:
    struct TImpl;
    int FSize;
    double FSampleRate = 1;
    std::unique_ptr<TImpl> FImpl;
    std::vector<double> FDb;
};
