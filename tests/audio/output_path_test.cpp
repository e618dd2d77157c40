#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/mixer.h"
#include "audio/output_path.h"

namespace {

using audio::PeakingEqParams;

constexpr double kRate = audio::kOutputRateHz;
constexpr std::size_t kBlock = 1024;
// The equalizer window's bands: centres, two octaves wide.
constexpr std::array<float, 5> kCentres = {80, 300, 1000, 3500, 12000};
constexpr float kWidth = 24;

// A station of five steady tones, one at each band's centre, each at
// `amplitude`, both channels alike.
std::vector<float> fiveTones(double amplitude, std::size_t frames) {
    std::vector<float> s(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        double v = 0;
        for (const float hz : kCentres)
            v += amplitude * std::sin(2.0 * std::numbers::pi * static_cast<double>(hz) *
                                      static_cast<double>(n) / kRate);
        s[2 * n] = s[2 * n + 1] = static_cast<float>(v);
    }
    return s;
}

// What a channel's output path with the window's five effects at `gains`
// makes of `station`: the left channel as the output mixes it.
std::vector<float> play(const std::array<float, 5> &gains, const std::vector<float> &station) {
    audio::Mixer mixer;
    audio::OutputPath path(mixer);
    for (std::size_t k = 0; k < 5; ++k) {
        const auto fx = static_cast<uint32_t>(k + 1);
        EXPECT_EQ(path.AddEffect(fx, 1), BASS_OK);
        EXPECT_EQ(path.SetEffectParameters(fx, PeakingEqParams{kCentres[k], kWidth, gains[k]}),
                  BASS_OK);
    }
    audio::ChannelOutput &output = path.Output();
    output.Play(false);
    const std::atomic<bool> abort{false};
    const std::size_t frames = station.size() / 2;
    std::vector<float> mix(2 * kBlock), scratch(2 * audio::kMaxRenderFrames), left;
    // The decoder keeps a block ahead of the output, as in play: a ring run
    // dry would fade out. The last block stays queued.
    EXPECT_TRUE(output.WriteFrames(station.data(), std::min(kBlock, frames), abort));
    for (std::size_t at = kBlock; at < frames; at += kBlock) {
        EXPECT_TRUE(
            output.WriteFrames(station.data() + 2 * at, std::min(kBlock, frames - at), abort));
        std::fill(mix.begin(), mix.end(), 0.0f);
        output.RenderAdd(mix.data(), scratch.data(), kBlock);
        for (std::size_t i = 0; i < kBlock; ++i)
            left.push_back(mix[2 * i]);
    }
    return left;
}

// The amplitude of `hz` in the last second of `s`: a whole number of
// periods of every band's tone, so that the tones do not leak into one
// another.
double amplitudeOf(const std::vector<float> &s, double hz) {
    const std::size_t frames = static_cast<std::size_t>(kRate);
    const std::size_t from = s.size() - frames;
    std::complex<double> sum;
    for (std::size_t n = 0; n < frames; ++n)
        sum += static_cast<double>(s[from + n]) *
               std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(n) / kRate);
    return 2.0 * std::abs(sum) / static_cast<double>(frames);
}

// How the path changes each band's tone, in dB.
std::array<double, 5> changesDb(const std::array<float, 5> &gains, double amplitude) {
    const std::vector<float> out = play(gains, fiveTones(amplitude, 2 * 44100));
    std::array<double, 5> db{};
    for (std::size_t k = 0; k < 5; ++k)
        db[k] = 20 * std::log10(amplitudeOf(out, static_cast<double>(kCentres[k])) / amplitude);
    return db;
}

struct OneBandCase {
    std::size_t band;
    float gain;
};

void PrintTo(const OneBandCase &c, std::ostream *os) {
    *os << kCentres[c.band] << " Hz at " << c.gain << " dB";
}

class EqualizerOneBand : public testing::TestWithParam<OneBandCase> {};

// A boost is heard as a boost, and a cut as a cut: the band's tone changes
// by the gain and the others stay where they were.
TEST_P(EqualizerOneBand, ChangesItsToneAndLeavesTheOthers) {
    const OneBandCase c = GetParam();
    std::array<float, 5> gains{};
    gains[c.band] = c.gain;
    const std::array<double, 5> db = changesDb(gains, 0.02);
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_NEAR(db[k], k == c.band ? c.gain : 0.0f, 1.0) << kCentres[k] << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Bands, EqualizerOneBand,
                         testing::Values(OneBandCase{0, 15}, OneBandCase{1, 15}, OneBandCase{2, 15},
                                         OneBandCase{3, 15}, OneBandCase{4, 15},
                                         OneBandCase{1, -15}, OneBandCase{4, -15}),
                         [](const auto &param) {
                             return std::to_string(static_cast<int>(kCentres[param.param.band])) +
                                    "Hz" + (param.param.gain > 0 ? "Up" : "Down");
                         });

// All five alike: the whole station louder (or quieter) and as even as it
// was, the outer bands included.
TEST(EqualizerAllBands, ChangeEveryToneAlike) {
    for (const float gain : {15.0f, -15.0f}) {
        const std::array<double, 5> db = changesDb({gain, gain, gain, gain, gain}, 0.02);
        const auto [low, high] = std::minmax_element(db.begin(), db.end());
        EXPECT_LE(*high - *low, 1.5) << gain << " dB";
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_NEAR(db[k], gain, 1.5) << kCentres[k] << " Hz at " << gain << " dB";
    }
}

float largestMagnitude(const std::vector<float> &s) {
    float peak = 0;
    for (const float v : s)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

// A loud station boosted never reaches full scale: the limiter takes it
// down, every band alike, so a boosted band still stands out.
TEST(EqualizerLimiter, KeepsALoudStationBoostedBelowFullScale) {
    const std::vector<float> loud = fiveTones(0.195, 2 * 44100); // peaks near full scale
    ASSERT_GT(largestMagnitude(loud), 0.88f);
    const std::vector<float> all = play({15, 15, 15, 15, 15}, loud);
    EXPECT_LE(largestMagnitude(all), audio::kLimiterCeiling);
    const std::vector<float> one = play({0, 0, 15, 0, 0}, loud);
    EXPECT_LE(largestMagnitude(one), audio::kLimiterCeiling);
    const double standsOut = 20 * std::log10(amplitudeOf(one, static_cast<double>(kCentres[2])) /
                                             amplitudeOf(one, static_cast<double>(kCentres[0])));
    EXPECT_NEAR(standsOut, 15, 1.5);
}

// A quiet station boosted is not cut: with the boost it stays below full
// scale, and the limiter leaves it as the bands made it.
TEST(EqualizerLimiter, LeavesAQuietStationBoostedAsLoudAsTheBoost) {
    const std::vector<float> quiet = fiveTones(0.01, 2 * 44100); // -26 dBFS at its peaks
    const std::vector<float> out = play({15, 15, 15, 15, 15}, quiet);
    EXPECT_LT(largestMagnitude(out), 0.9f * audio::kLimiterCeiling);
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_NEAR(20 * std::log10(amplitudeOf(out, static_cast<double>(kCentres[k])) / 0.01), 15,
                    1.0)
            << kCentres[k] << " Hz";
}

// A channel without effects sounds as it comes, but for the limiter's delay.
TEST(OutputPath, WithoutEffectsPlaysTheStationAsItComes) {
    const std::vector<float> station = fiveTones(0.1, 44100);
    audio::Mixer mixer;
    audio::OutputPath path(mixer);
    audio::ChannelOutput &output = path.Output();
    const std::atomic<bool> abort{false};
    ASSERT_TRUE(output.WriteFrames(station.data(), 44100, abort));
    output.SetVolume(1.0f);
    output.Play(false);
    std::vector<float> mix(2 * kBlock), scratch(2 * audio::kMaxRenderFrames), left;
    for (int b = 0; b < 40; ++b) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        output.RenderAdd(mix.data(), scratch.data(), kBlock);
        for (std::size_t i = 0; i < kBlock; ++i)
            left.push_back(mix[2 * i]);
    }
    const std::size_t latency = audio::Limiter(kRate, 2).LatencyFrames();
    // After the start's volume ramp.
    for (std::size_t n = audio::kVolumeRampFrames; n + latency < left.size(); ++n)
        ASSERT_EQ(left[n + latency], station[2 * n]) << n;
}

} // namespace
