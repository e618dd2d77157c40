#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/output/mixer.h"
#include "audio/output/output_path.h"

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
// makes of `station`: the left channel as the output mixes it. `setup`
// shapes the path before it plays (its levelling).
std::vector<float> play(const std::array<float, 5> &gains, const std::vector<float> &station,
                        const std::function<void(audio::OutputPath &)> &setup = {}) {
    audio::Mixer mixer;
    audio::OutputPath path(mixer);
    for (std::size_t k = 0; k < 5; ++k) {
        const auto fx = static_cast<uint32_t>(k + 1);
        EXPECT_EQ(path.AddEffect(fx, 1), BASS_OK);
        EXPECT_EQ(path.SetEffectParameters(fx, PeakingEqParams{kCentres[k], kWidth, gains[k]}),
                  BASS_OK);
    }
    if (setup)
        setup(path);
    audio::ChannelOutput &output = path.Output();
    output.Play(false);
    const std::atomic<bool> abort{false};
    const std::size_t frames = station.size() / 2;
    std::vector<float> mix(2 * kBlock), scratch(2 * audio::kMaxRenderFrames), left;
    // The decoder keeps a block ahead of the output, as in play: a ring run
    // dry would fade out. The last block stays queued. It measures what it
    // queues, as the decode thread does.
    const auto write = [&](std::size_t at) {
        const std::size_t n = std::min(kBlock, frames - at);
        EXPECT_TRUE(output.WriteFrames(station.data() + 2 * at, n, abort));
        path.Levelled().Measure(station.data() + 2 * at, n);
    };
    write(0);
    for (std::size_t at = kBlock; at < frames; at += kBlock) {
        write(at);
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

struct OffCase {
    const char *name;
    std::function<void(audio::OutputPath &)> setup;
};

void PrintTo(const OffCase &c, std::ostream *os) {
    *os << c.name;
}

class LevellingOff : public testing::TestWithParam<OffCase> {};

// Levelling off, however it came to be off, the path plays exactly what it
// played before levelling existed.
TEST_P(LevellingOff, IsBitExact) {
    const std::vector<float> station = fiveTones(0.05, 44100);
    const std::array<float, 5> gains = {6, 0, -3, 9, 15};
    const std::vector<float> plain = play(gains, station);
    EXPECT_EQ(play(gains, station, GetParam().setup), plain);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LevellingOff,
    testing::Values(OffCase{"SetOff",
                            [](audio::OutputPath &path) {
                                EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING, 0), BASS_OK);
                            }},
                    OffCase{"OnThenOff",
                            [](audio::OutputPath &path) {
                                EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING, 1), BASS_OK);
                                EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING, 0), BASS_OK);
                            }},
                    OffCase{"LoudnessRecalled",
                            [](audio::OutputPath &path) {
                                EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING_LOUDNESS, -40),
                                          BASS_OK);
                                float gain = 1;
                                EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING_GAIN, gain),
                                          BASS_OK);
                                EXPECT_EQ(gain, 0.0f);
                            }}),
    [](const auto &param) { return std::string(param.param.name); });

// A quiet station with full-scale peaks, levelled at the most boost and
// with every band at the top: boosted, and no sample reaches the ceiling.
TEST(LevellingLimiter, KeepsABoostedStationWithEveryBandUpBelowTheCeiling) {
    std::vector<float> station = fiveTones(0.004, 2 * 44100);
    for (std::size_t n = 0; n < station.size() / 2; n += 30011)
        station[2 * n] = station[2 * n + 1] = 1.0f;
    const std::vector<float> out = play({15, 15, 15, 15, 15}, station, [](audio::OutputPath &path) {
        EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING_LOUDNESS, -45), BASS_OK);
        EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING, 1), BASS_OK);
    });
    EXPECT_LE(largestMagnitude(out), audio::kLevellingCeiling);
    // The tones came up by the equalizer's 15 dB and most of the 12 dB.
    const double gainDb =
        20 * std::log10(amplitudeOf(out, static_cast<double>(kCentres[2])) / 0.004);
    EXPECT_GT(gainDb, 15 + 12 - 6);
}

TEST(LevellingAttributes, ReadWhatWasSetAndRefuseTheRest) {
    audio::Mixer mixer;
    audio::OutputPath path(mixer);
    float value = 7;
    EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING, value), BASS_OK);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING_LOUDNESS, value), BASS_ERROR_NOTAVAIL);
    EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING, 1), BASS_OK);
    EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING, value), BASS_OK);
    EXPECT_EQ(value, 1.0f);
    EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING_LOUDNESS, -24), BASS_OK);
    EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING_LOUDNESS, value), BASS_OK);
    EXPECT_EQ(value, -24.0f);
    EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING_GAIN, value), BASS_OK);
    EXPECT_EQ(value, 6.0f);
    EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING_LOUDNESS, 20), BASS_OK); // clamped to 0
    EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING_GAIN, value), BASS_OK);
    EXPECT_EQ(value, -18.0f);
    EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING_GAIN, 3), BASS_ERROR_ILLTYPE);
    EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING, std::nanf("")), BASS_ERROR_ILLPARAM);
    path.Close();
    EXPECT_EQ(path.SetLevelling(BASS_ATTRIB_LEVELLING, 1), BASS_ERROR_HANDLE);
    EXPECT_EQ(path.GetLevelling(BASS_ATTRIB_LEVELLING_GAIN, value), BASS_ERROR_HANDLE);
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
