/*
 * Tests audio::Spectrum::Compute and audio::MixStereoToMono. Each Spectrum test builds one FFT
 * frame of samples, runs it through a fresh Spectrum and reads kSpectrumBins magnitudes back.
 * Sines centred on a bin must read their amplitude there and half of it in the next bin, and
 * off-bin tones must peak in the nearest bin within the Hann window's scalloping loss. Silence and
 * non-finite input must give exact zeros, and random noise must match a direct windowed DFT scaled
 * by 4/N. The mixer must average interleaved left/right pairs, also when the output buffer is the
 * input.
 */
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dsp/fft_magnitudes.h"
#include "tests/support/case_names.h"

namespace {

using audio::kSpectrumBins;
using audio::kSpectrumFftSize;

// Sample rate shared by the sine generator and binFrequency, so bin k sits at
// k·kRate/kSpectrumFftSize Hz.
constexpr double kRate = 44100.0;

// Exactly one transform's worth of samples, with a 0.3 rad phase so the frame does not begin on a
// zero crossing.
std::vector<float> sine(double frequency, double amplitude) {
    std::vector<float> s(kSpectrumFftSize);
    for (std::size_t n = 0; n < s.size(); ++n)
        s[n] = static_cast<float>(
            amplitude *
            std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / kRate + 0.3));
    return s;
}

std::vector<float> spectrumOf(const std::vector<float> &samples) {
    audio::Spectrum spectrum;
    // Prefilled with -1 so that a bin Compute never writes cannot pass the exact-zero checks of
    // the silence tests.
    std::vector<float> bins(kSpectrumBins, -1.0f);
    spectrum.Compute(samples.data(), bins.data());
    return bins;
}

// Only a strictly larger value replaces the best, so among equal bins the lowest index wins.
std::size_t peakBin(const std::vector<float> &bins) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < bins.size(); ++k)
        if (bins[k] > bins[best])
            best = k;
    return best;
}

double binFrequency(double bin) {
    return bin * kRate / static_cast<double>(kSpectrumFftSize);
}

struct CentredCase {
    std::size_t bin;
    double amplitude;
};

void PrintTo(const CentredCase &c, std::ostream *os) {
    *os << "bin " << c.bin << ", amplitude " << c.amplitude;
}

class SpectrumCentredSine : public testing::TestWithParam<CentredCase> {};

// A bin-centred frequency puts a whole number of cycles in the frame, so the peak must read the
// amplitude to within 0.1%.
TEST_P(SpectrumCentredSine, ReadsItsAmplitudeInItsBinAndLittleElsewhere) {
    const CentredCase c = GetParam();
    const std::vector<float> bins =
        spectrumOf(sine(binFrequency(static_cast<double>(c.bin)), c.amplitude));
    EXPECT_EQ(peakBin(bins), c.bin);
    EXPECT_NEAR(bins[c.bin], c.amplitude, 1e-3 * c.amplitude);
    // A Hann window spreads a centred sine over its two neighbours at half
    // the height and nowhere else.
    if (c.bin + 1 < kSpectrumBins) {
        EXPECT_NEAR(bins[c.bin + 1], c.amplitude / 2, 2e-3 * c.amplitude);
    }
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
        // Written as k + 2 < c.bin rather than k < c.bin - 2 because the unsigned subtraction
        // would wrap for bin 1. Bins more than two away must stay under 0.1% of the amplitude.
        if (k + 2 < c.bin || k > c.bin + 2) {
            EXPECT_LT(bins[k], 1e-3 * c.amplitude) << "bin " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bins, SpectrumCentredSine,
                         testing::Values(CentredCase{1, 1.0}, CentredCase{23, 1.0},
                                         CentredCase{100, 0.5}, CentredCase{300, 0.1},
                                         CentredCase{510, 1.0}),
                         [](const auto &param) {
                             // The name joins the bin number and the amplitude so that each
                             // instance is told apart.
                             return "Bin" + std::to_string(param.param.bin) + "Amplitude" +
                                    testsupport::NameOf(param.param.amplitude);
                         });

struct ToneCase {
    double frequency;
    double amplitude;
};

void PrintTo(const ToneCase &c, std::ostream *os) {
    *os << c.frequency << " Hz, amplitude " << c.amplitude;
}

class SpectrumTone : public testing::TestWithParam<ToneCase> {};

TEST_P(SpectrumTone, PeaksInTheNearestBinWithinTheWindowsScallopingLoss) {
    const ToneCase c = GetParam();
    const std::vector<float> bins = spectrumOf(sine(c.frequency, c.amplitude));
    // Nearest bin is round(f·N/rate), the bin binFrequency maps closest to the tone.
    const auto expected = static_cast<std::size_t>(
        std::lround(c.frequency * static_cast<double>(kSpectrumFftSize) / kRate));
    EXPECT_EQ(peakBin(bins), expected);
    // Halfway between two bins a Hann window reads 1.42 dB low.
    EXPECT_GE(bins[expected], 0.84 * c.amplitude);
    EXPECT_LE(bins[expected], 1.001 * c.amplitude);
}

INSTANTIATE_TEST_SUITE_P(Tones, SpectrumTone,
                         testing::Values(ToneCase{440.0, 1.0}, ToneCase{1000.0, 0.25},
                                         ToneCase{5000.0, 0.7}, ToneCase{15000.0, 1.0}),
                         [](const auto &param) {
                             return testsupport::NameOf(param.param.frequency) + "HzAmplitude" +
                                    testsupport::NameOf(param.param.amplitude);
                         });

TEST(Spectrum, SilenceReadsZeroEverywhere) {
    for (float v : spectrumOf(std::vector<float>(kSpectrumFftSize, 0.0f)))
        EXPECT_EQ(v, 0.0f);
}

TEST(Spectrum, NonFiniteSamplesCountAsSilence) {
    std::vector<float> samples(kSpectrumFftSize, 0.0f);
    // NaN and both infinities at isolated positions. Every bin must still be exactly 0, so none of
    // them may spread through the transform.
    samples[10] = std::numeric_limits<float>::quiet_NaN();
    samples[500] = std::numeric_limits<float>::infinity();
    samples[900] = -std::numeric_limits<float>::infinity();
    for (float v : spectrumOf(samples))
        EXPECT_EQ(v, 0.0f);
}

TEST(Spectrum, MatchesADirectTransformOfTheWindowedSamples) {
    // Fixed seed, so the noise and any failure repeat from run to run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> samples(kSpectrumFftSize);
    for (float &s : samples)
        s = uniform(random);
    audio::Spectrum spectrum;
    std::vector<float> bins(kSpectrumBins);
    // Twice on one object: the transform must not depend on earlier calls.
    spectrum.Compute(samples.data(), bins.data());
    spectrum.Compute(samples.data(), bins.data());
    const double n = static_cast<double>(kSpectrumFftSize);
    for (std::size_t k = 0; k < kSpectrumBins; ++k) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < kSpectrumFftSize; ++i) {
            // Periodic Hann window, w(i) = 0.5(1 − cos 2πi/N).
            const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(i) / n));
            sum += double(samples[i]) * w *
                   std::polar(1.0, -2.0 * std::numbers::pi * double(k) * double(i) / n);
        }
        // The scale is 4/N: a factor of 2 for the one-sided spectrum and 2 for the window's mean
        // of 0.5. A centred sine of amplitude A therefore reads A, as the first test expects.
        EXPECT_NEAR(bins[k], 4.0 * std::abs(sum) / n, 1e-4) << "bin " << k;
    }
}

TEST(MixStereoToMono, AveragesLeftAndRightAlsoInPlace) {
    // Four interleaved left/right frames. For example (−1, 1) averages to 0 and (0.25, −0.75)
    // averages to −0.25.
    std::vector<float> stereo = {1.0f, 0.0f, 0.5f, 0.5f, -1.0f, 1.0f, 0.25f, -0.75f};
    std::vector<float> mono(4);
    audio::MixStereoToMono(stereo.data(), 4, mono.data());
    EXPECT_EQ(mono, (std::vector<float>{0.5f, 0.5f, 0.0f, -0.25f}));
    // Output aliases the input, so the first four values must come out equal to the
    // separate-buffer result.
    audio::MixStereoToMono(stereo.data(), 4, stereo.data());
    EXPECT_EQ(std::vector<float>(stereo.begin(), stereo.begin() + 4), mono);
}

} // namespace
