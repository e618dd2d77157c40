// The levelling stage fed directly, as the decode thread measures and the
// output thread applies, on a music-like signal whose loudness libebur128
// measures independently.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <ostream>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "audio/dsp/levelling.h"

namespace {

constexpr uint32_t kRate = 44100;
// The decoder's pieces and the output's buffers.
constexpr std::size_t kPiece = 1152;

// EBU R128 loudness of interleaved stereo, LUFS.
double integratedLufs(const float *interleaved, std::size_t frames) {
    ebur128_state *meter = ebur128_init(2, kRate, EBUR128_MODE_I);
    ebur128_add_frames_float(meter, interleaved, frames);
    double lufs = -HUGE_VAL;
    ebur128_loudness_global(meter, &lufs);
    ebur128_destroy(&meter);
    return lufs;
}

double integratedLufs(const std::vector<float> &s, double from_s, double to_s) {
    const auto from = static_cast<std::size_t>(from_s * kRate);
    const auto to = std::min(s.size() / 2, static_cast<std::size_t>(to_s * kRate));
    return integratedLufs(s.data() + 2 * from, to - from);
}

// `seconds` of something like music: a melody of notes with harmonics and a
// decaying envelope, a bass line, a kick every half second and a little
// noise, stereo but not alike, scaled to `lufs`. With `full_scale_peaks`,
// a full-scale click every 0.7 s after the scaling.
std::vector<float> music(double seconds, double lufs, bool full_scale_peaks = false) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> s(2 * frames);
    constexpr double kNotes[] = {220.0, 277.2, 329.6, 440.0, 392.0, 329.6, 293.7, 246.9};
    uint32_t noise = 12345;
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const auto note = static_cast<std::size_t>(t / 0.25);
        const double inNote = t - 0.25 * static_cast<double>(note);
        const double hz = kNotes[note % std::size(kNotes)];
        const double envelope = std::exp(-6.0 * inNote);
        double melody = 0.0;
        for (int h = 1; h <= 4; ++h)
            melody += std::sin(2 * std::numbers::pi * hz * h * t) / h;
        const double bass = 0.6 * std::sin(2 * std::numbers::pi * kNotes[(note / 4) % 8] / 4 * t);
        const double inBeat = std::fmod(t, 0.5);
        const double kick =
            std::exp(-20.0 * inBeat) * std::sin(2 * std::numbers::pi * 60.0 * inBeat);
        noise = noise * 1664525u + 1013904223u;
        const double hiss = 0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
        s[2 * n] = static_cast<float>(0.5 * envelope * melody + 0.3 * bass + 0.8 * kick + hiss);
        s[2 * n + 1] = static_cast<float>(0.4 * envelope * melody + 0.3 * bass + 0.8 * kick - hiss);
    }
    const double scale = std::pow(10.0, (lufs - integratedLufs(s.data(), frames)) / 20.0);
    for (float &v : s)
        v = static_cast<float>(static_cast<double>(v) * scale);
    if (full_scale_peaks) {
        for (std::size_t n = 0; n < frames; n += kRate * 7 / 10)
            s[2 * n] = s[2 * n + 1] = 1.0f;
    }
    return s;
}

std::vector<float> silence(double seconds, float level = 0.0f) {
    std::vector<float> s(2 * static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = (i / 2) % 2 == 0 ? level : -level;
    return s;
}

// Measures and applies `s` piece by piece, as a decoder a piece ahead of
// the output would; returns what the output made of it. `gains`, when set,
// gets the gain in force after each piece.
std::vector<float> level(audio::Levelling &levelling, std::vector<float> s,
                         std::vector<double> *gains = nullptr) {
    for (std::size_t at = 0; at < s.size() / 2; at += kPiece) {
        const std::size_t n = std::min(kPiece, s.size() / 2 - at);
        levelling.Measure(s.data() + 2 * at, n);
        levelling.Apply(s.data() + 2 * at, n);
        if (gains != nullptr)
            gains->push_back(levelling.GainDb());
    }
    return s;
}

TEST(LevellingTest, BringsQuietAndLoudStationsToTheTargetWithinTenSeconds) {
    for (const double station : {-30.0, -24.0, -18.0, -10.0}) {
        SCOPED_TRACE(station);
        audio::Levelling levelling(kRate, 2);
        EXPECT_FALSE(levelling.Loudness());
        const std::vector<float> out = level(levelling, music(14.0, station));
        EXPECT_NEAR(integratedLufs(out, 10.0, 14.0), audio::kLevellingTargetLufs, 1.0);
        ASSERT_TRUE(levelling.Loudness());
        EXPECT_NEAR(*levelling.Loudness(), station, 0.5);
        EXPECT_NEAR(levelling.GainDb(), audio::kLevellingTargetLufs - station, 1.0);
    }
}

TEST(LevellingTest, NeverBoostsMoreThanTwelveDecibels) {
    audio::Levelling levelling(kRate, 2);
    const std::vector<float> out = level(levelling, music(12.0, -40.0));
    EXPECT_NEAR(levelling.GainDb(), audio::kLevellingMaxBoostDb, 1e-9);
    EXPECT_NEAR(integratedLufs(out, 8.0, 12.0), -40.0 + audio::kLevellingMaxBoostDb, 0.5);
}

TEST(LevellingTest, MovesSlowlyOnceSettledSoTheMusicKeepsItsDynamics) {
    audio::Levelling levelling(kRate, 2);
    level(levelling, music(20.0, -24.0));
    // The station turns 10 dB louder: the gain follows about a dB a second.
    std::vector<double> gains;
    level(levelling, music(3.0, -14.0), &gains);
    double fastest = 0.0;
    for (std::size_t k = 1; k < gains.size(); ++k)
        fastest = std::max(fastest, std::fabs(gains[k] - gains[k - 1]));
    const double perPiece = audio::kLevellingSlowDbPerSecond * audio::kLevellingBlockSeconds + 1e-9;
    EXPECT_LE(fastest, perPiece);
    EXPECT_LT(gains.front() - gains.back(), 3.5);
    EXPECT_GT(gains.front() - gains.back(), 1.0);
}

struct PauseCase {
    const char *name;
    float level; // of the pause, a square wave at the Nyquist rate
};

std::ostream &operator<<(std::ostream &os, const PauseCase &c) {
    return os << c.name;
}

class PauseTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseTest, TwoSecondsBetweenSongsHardlyMoveTheGain) {
    audio::Levelling levelling(kRate, 2);
    level(levelling, music(15.0, -26.0));
    const double before = levelling.GainDb();
    std::vector<double> gains;
    level(levelling, silence(2.0, GetParam().level), &gains);
    level(levelling, music(2.0, -26.0), &gains);
    for (const double gain : gains)
        EXPECT_LT(std::fabs(gain - before), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Pauses, PauseTest,
                         ::testing::Values(PauseCase{"digital_silence", 0.0f},
                                           PauseCase{"hiss_at_minus_66_dbfs", 0.0005f}),
                         [](const auto &each) { return std::string(each.param.name); });

TEST(LevellingTest, ARecalledLoudnessLevelsFromTheFirstFrame) {
    for (const double station : {-28.0, -12.0}) {
        SCOPED_TRACE(station);
        audio::Levelling levelling(kRate, 2);
        levelling.Recall(station + 0.4); // as measured before, near enough
        EXPECT_NEAR(*levelling.Loudness(), station + 0.4, 1e-9);
        const std::vector<float> out = level(levelling, music(3.0, station));
        EXPECT_NEAR(integratedLufs(out, 0.0, 1.0), audio::kLevellingTargetLufs, 1.0);
    }
}

TEST(LevellingTest, EngagedMidwayTheGainGlidesInFromUnity) {
    audio::Levelling levelling(kRate, 2);
    level(levelling, music(10.0, -30.0));
    ASSERT_NEAR(levelling.GainDb(), 12.0, 0.5);
    levelling.Engage(true);
    std::vector<float> ones(2 * kPiece, 1.0f);
    levelling.Apply(ones.data(), kPiece);
    const double most = std::pow(10.0, audio::kLevellingGlideDbPerSecond *
                                           static_cast<double>(kPiece) / kRate / 20.0);
    EXPECT_GT(ones.front(), 1.0f);
    EXPECT_LE(ones.back(), most * 1.0001);
    // Rendered again (a rewind), the same frames go on from where it was.
    std::vector<float> again(2 * kPiece, 1.0f);
    levelling.Apply(again.data(), kPiece);
    EXPECT_GE(again.front(), ones.back());
}

} // namespace
