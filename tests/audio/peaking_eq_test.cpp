#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dsp/limiter.h"
#include "audio/dsp/peaking_eq.h"
#include "tests/support/case_names.h"

namespace audio {

// Found by GoogleTest next to the type, for case listings and failures.
static void PrintTo(const PeakingEqParams &p, std::ostream *os) {
    static const char *const kKinds[] = {"peaking", "low shelf", "high shelf"};
    *os << kKinds[static_cast<int>(p.kind)] << ' ' << p.centre << " Hz, " << p.bandwidth
        << " semitones, " << p.gain << " dB";
}

} // namespace audio

namespace {

using audio::PeakingEq;
using audio::PeakingEqParams;
constexpr auto LowShelf = audio::EqBandKind::kLowShelf;
constexpr auto HighShelf = audio::EqBandKind::kHighShelf;
using testsupport::NameOf;

std::string bandName(const PeakingEqParams &p) {
    static const char *const kKinds[] = {"", "LowShelf", "HighShelf"};
    return kKinds[static_cast<int>(p.kind)] + ("Centre" + NameOf(p.centre)) + "Width" +
           NameOf(p.bandwidth) + "Gain" + NameOf(p.gain);
}

constexpr double kRate = 44100.0;
constexpr std::size_t kBlock = 512;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Interleaved stereo: the tone on both channels, the right one a little
// shifted so that the channels are told apart.
std::vector<float> stereoTone(double frequency, double amplitude, std::size_t frames) {
    std::vector<float> s(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / kRate;
        s[2 * n] = static_cast<float>(amplitude * std::sin(phase));
        s[2 * n + 1] = static_cast<float>(amplitude * std::sin(phase + 1.0));
    }
    return s;
}

void processInBlocks(PeakingEq &eq, std::vector<float> &s) {
    const std::size_t frames = s.size() / 2;
    for (std::size_t at = 0; at < frames; at += kBlock)
        eq.Process(s.data() + 2 * at, std::min(kBlock, frames - at));
}

// RMS of one channel over frames [from, to).
double rms(const std::vector<float> &s, int channel, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t n = from; n < to; ++n)
        sum += double(s[2 * n + channel]) * double(s[2 * n + channel]);
    return std::sqrt(sum / static_cast<double>(to - from));
}

// The band's gain at `frequency` in dB, on both channels, measured after the
// filter and any glide have settled.
std::pair<double, double> gainAt(const PeakingEqParams &p, double frequency) {
    PeakingEq eq(kRate, 2);
    eq.SetParameters(p);
    const std::size_t frames = static_cast<std::size_t>(kRate);
    const std::vector<float> in = stereoTone(frequency, 0.1, frames);
    std::vector<float> out = in;
    processInBlocks(eq, out);
    auto db = [&](int ch) {
        return 20.0 *
               std::log10(rms(out, ch, frames / 2, frames) / rms(in, ch, frames / 2, frames));
    };
    return {db(0), db(1)};
}

struct ResponseCase {
    PeakingEqParams params;
    double tone;
    double expectedDb;
    double toleranceDb;
};

void PrintTo(const ResponseCase &c, std::ostream *os) {
    audio::PrintTo(c.params, os);
    *os << ", tone " << c.tone << " Hz: " << c.expectedDb << " dB";
}

class PeakingEqResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(PeakingEqResponse, ChangesTheToneByTheExpectedGain) {
    const ResponseCase c = GetParam();
    const auto [left, right] = gainAt(c.params, c.tone);
    EXPECT_NEAR(left, c.expectedDb, c.toleranceDb);
    EXPECT_NEAR(right, c.expectedDb, c.toleranceDb);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, PeakingEqResponse,
    testing::Values(
        // +12 dB an octave wide around 1 kHz: the tone rises by 12 dB, tones
        // three octaves away stay within 1 dB.
        ResponseCase{{1000, 12, 12}, 1000, 12, 0.1}, ResponseCase{{1000, 12, 12}, 125, 0, 1},
        ResponseCase{{1000, 12, 12}, 8000, 0, 1}, ResponseCase{{1000, 12, -12}, 1000, -12, 0.1},
        // What the equalizer window sends: 80 Hz, 3 semitones, 0..30 dB
        // (above +15 clamped).
        ResponseCase{{80, 3, 15}, 80, 15, 0.1}, ResponseCase{{80, 3, 30}, 80, 15, 0.1},
        ResponseCase{{80, 3, 15}, 640, 0, 0.1}, ResponseCase{{80, 3, 0}, 80, 0, 1e-6},
        ResponseCase{{16000, 36, -15}, 16000, -15, 0.1}, ResponseCase{{4000, 1, 9}, 4000, 9, 0.1},
        // Shelves: the whole range beyond the centre changes by the gain,
        // half the gain half a bandwidth (an octave here) inside it, and
        // little far inside.
        ResponseCase{{80, 24, 12, LowShelf}, 30, 12, 0.3},
        ResponseCase{{80, 24, 12, LowShelf}, 160, 6, 0.05},
        ResponseCase{{80, 24, -12, LowShelf}, 2000, 0, 0.1},
        ResponseCase{{12000, 24, 9, HighShelf}, 18000, 9, 0.3},
        ResponseCase{{12000, 24, 9, HighShelf}, 6000, 4.5, 0.05},
        ResponseCase{{12000, 24, -15, HighShelf}, 500, 0, 0.1}),
    [](const auto &param) {
        return bandName(param.param.params) + "Tone" + NameOf(param.param.tone);
    });

TEST(PeakingEq, DefaultBandLeavesTheSignalUntouched) {
    PeakingEq eq(kRate, 2);
    const std::vector<float> in = stereoTone(80, 0.9, 4096);
    std::vector<float> out = in;
    processInBlocks(eq, out);
    EXPECT_EQ(out, in);
}

TEST(PeakingEq, ProcessesMonoAsWellAsStereo) {
    PeakingEq eq(kRate, 1);
    eq.SetParameters({1000, 12, 12});
    const std::size_t frames = 44100;
    std::vector<float> s(frames);
    for (std::size_t n = 0; n < frames; ++n)
        s[n] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1000 * double(n) / kRate));
    const std::vector<float> in = s;
    for (std::size_t at = 0; at < frames; at += kBlock)
        eq.Process(s.data() + at, std::min(kBlock, frames - at));
    double inSum = 0, outSum = 0;
    for (std::size_t n = frames / 2; n < frames; ++n) {
        const double x = in[n], y = s[n];
        inSum += x * x;
        outSum += y * y;
    }
    EXPECT_NEAR(10 * std::log10(outSum / inSum), 12, 0.1);
}

struct ClampCase {
    PeakingEqParams in;
    double sampleRate;
    PeakingEqParams expected;
};

void PrintTo(const ClampCase &c, std::ostream *os) {
    audio::PrintTo(c.in, os);
    *os << " at " << c.sampleRate << " Hz";
}

class PeakingEqClamp : public testing::TestWithParam<ClampCase> {};

TEST_P(PeakingEqClamp, KeepsEveryValueInItsRange) {
    const ClampCase c = GetParam();
    const PeakingEqParams p = audio::ClampPeakingEqParams(c.in, c.sampleRate);
    EXPECT_FLOAT_EQ(p.centre, c.expected.centre);
    EXPECT_FLOAT_EQ(p.bandwidth, c.expected.bandwidth);
    EXPECT_FLOAT_EQ(p.gain, c.expected.gain);
    // The band itself reports what it applies.
    PeakingEq eq(c.sampleRate, 2);
    const PeakingEqParams applied = eq.SetParameters(c.in);
    EXPECT_FLOAT_EQ(applied.centre, c.expected.centre);
    EXPECT_FLOAT_EQ(eq.Parameters().gain, c.expected.gain);
}

INSTANTIATE_TEST_SUITE_P(Values, PeakingEqClamp,
                         testing::Values(ClampCase{{1000, 12, 6}, kRate, {1000, 12, 6}},
                                         ClampCase{{10, 0.5f, 30}, kRate, {80, 1, 15}},
                                         ClampCase{{20000, 100, -30}, kRate, {16000, 36, -15}},
                                         ClampCase{{kNaN, kNaN, kNaN}, kRate, {80, 12, 0}},
                                         ClampCase{{kInf, kInf, kInf}, kRate, {16000, 36, 15}},
                                         ClampCase{{-kInf, -kInf, -kInf}, kRate, {80, 1, -15}},
                                         ClampCase{{-500, -3, 0}, kRate, {80, 1, 0}},
                                         // Below half the sample rate.
                                         ClampCase{{16000, 12, 3}, 8000, {3600, 12, 3}},
                                         ClampCase{{16000, 12, 3}, 22050, {9922.5f, 12, 3}},
                                         // A rate that is no rate counts as 44100.
                                         ClampCase{{20000, 12, 3}, std::nan(""), {16000, 12, 3}},
                                         ClampCase{{20000, 12, 3}, 0, {16000, 12, 3}}),
                         [](const auto &param) {
                             return bandName(param.param.in) + "Rate" +
                                    NameOf(param.param.sampleRate);
                         });

bool allFinite(const std::vector<float> &s) {
    for (float v : s)
        if (!std::isfinite(v))
            return false;
    return true;
}

class PeakingEqExtreme : public testing::TestWithParam<PeakingEqParams> {};

TEST_P(PeakingEqExtreme, NeverOutputsNaNOrInfinityAndRecoversFromGarbage) {
    PeakingEq eq(kRate, 2);
    eq.SetParameters(GetParam());
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> s(2 * 44100);
    for (float &v : s)
        v = uniform(random);
    const float garbage[] = {kNaN,
                             kInf,
                             -kInf,
                             std::numeric_limits<float>::max(),
                             -std::numeric_limits<float>::max(),
                             1e30f,
                             std::numeric_limits<float>::denorm_min()};
    for (std::size_t i = 0; i < std::size(garbage); ++i) {
        s[1000 + 7919 * i] = garbage[i];
        s[1001 + 7919 * i] = garbage[i];
    }
    processInBlocks(eq, s);
    EXPECT_TRUE(allFinite(s));

    // After the garbage, a clean tone in the band comes out at the band's
    // gain, once even the narrowest boost (poles some 1 Hz wide) has settled.
    const PeakingEqParams p = eq.Parameters();
    const std::size_t frames = 4 * 44100;
    const std::vector<float> in = stereoTone(p.centre, 0.01, frames);
    std::vector<float> out = in;
    processInBlocks(eq, out);
    EXPECT_TRUE(allFinite(out));
    const double db =
        20 * std::log10(rms(out, 0, frames - 44100, frames) / rms(in, 0, frames - 44100, frames));
    EXPECT_NEAR(db, p.gain, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Corners, PeakingEqExtreme,
                         testing::Values(PeakingEqParams{80, 1, 15}, PeakingEqParams{80, 36, 15},
                                         PeakingEqParams{16000, 1, 15},
                                         PeakingEqParams{16000, 36, 15},
                                         PeakingEqParams{80, 1, -15},
                                         PeakingEqParams{16000, 36, -15},
                                         PeakingEqParams{kNaN, 1e9f, -1e9f}),
                         [](const auto &param) { return bandName(param.param); });

// Largest sample-to-sample step of one channel over frames [from, to).
float largestStep(const std::vector<float> &s, int channel, std::size_t from, std::size_t to) {
    float step = 0;
    for (std::size_t n = from + 1; n < to; ++n)
        step = std::max(step, std::fabs(s[2 * n + channel] - s[2 * (n - 1) + channel]));
    return step;
}

struct ChangeCase {
    const char *name;
    PeakingEqParams before;
    PeakingEqParams after;
    double tone;
    // How far the largest step while the band changes may exceed the
    // largest step of the settled signal before and after.
    float stepRatio;
};

void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

class PeakingEqChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(PeakingEqChange, GlidesWithoutAClick) {
    // A low tone changes little from sample to sample, so a step in the
    // output (a click) stands out against the steps of the settled signal.
    const ChangeCase c = GetParam();
    PeakingEq eq(kRate, 2);
    eq.SetParameters(c.before);
    const std::size_t frames = 3 * 44100;
    const std::size_t changeAt = 90 * kBlock;
    std::vector<float> s = stereoTone(c.tone, 0.1, frames);
    for (std::size_t at = 0; at < frames; at += kBlock) {
        if (at == changeAt)
            eq.SetParameters(c.after);
        eq.Process(s.data() + 2 * at, std::min(kBlock, frames - at));
    }
    const std::size_t settledAgain = frames - 44100;
    for (int ch = 0; ch < 2; ++ch) {
        const float settled = std::max(largestStep(s, ch, changeAt - 22050, changeAt),
                                       largestStep(s, ch, settledAgain, frames));
        EXPECT_LE(largestStep(s, ch, changeAt - 1, settledAgain), c.stepRatio * settled)
            << "channel " << ch;
    }
    const std::vector<float> ref = stereoTone(c.tone, 0.1, frames);
    const double db =
        20 * std::log10(rms(s, 0, settledAgain, frames) / rms(ref, 0, settledAgain, frames));
    // In the end the tone is where a band set up with the new parameters
    // from the start puts it.
    EXPECT_NEAR(db, gainAt(c.after, c.tone).first, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PeakingEqChange,
    testing::Values(
        // Gain only, as the equalizer window moves its sliders.
        ChangeCase{"NarrowBoostFromFlat", {80, 3, 0}, {80, 3, 15}, 80, 1.1f},
        ChangeCase{"CutToBoost", {100, 12, -15}, {100, 12, 15}, 100, 1.1f},
        ChangeCase{"BoostToCutBelowTheBand", {300, 12, 15}, {300, 12, -15}, 100, 1.1f},
        // Moving the centre away from a boosted tone: an abrupt change of
        // the coefficients steps by almost three times the settled step.
        ChangeCase{"CentreAwayFromTheTone", {200, 12, 15}, {4000, 12, 15}, 200, 1.1f},
        ChangeCase{"WideToNarrow", {1000, 36, 15}, {1000, 1, 15}, 700, 1.1f},
        // Everything at once, corner to corner: the energy stored in the
        // narrow boost has to go somewhere, but no step (abrupt: six times).
        ChangeCase{"CornerToCorner", {80, 1, 15}, {16000, 36, -15}, 80, 1.5f},
        // A glide through a gain of exactly 0 dB on one of its steps (the
        // 14th of 32 frames in 882): the band is flat for a moment, though
        // its output has not yet come back to its input.
        ChangeCase{"ThroughFlat", {80, 3, -8}, {80, 3, 7.75f}, 80, 1.1f},
        // Back to flat: the band rings on until its output has come back to
        // its input, and only then is it bypassed.
        ChangeCase{"NarrowBoostToFlat", {80, 3, 15}, {80, 3, 0}, 80, 1.1f},
        ChangeCase{"WideBoostToFlat", {80, 24, 15}, {80, 24, 0}, 80, 1.1f},
        ChangeCase{"FlatToWideCut", {300, 24, 0}, {300, 24, -15}, 100, 1.1f},
        ChangeCase{"WideCutToFlat", {300, 24, -15}, {300, 24, 0}, 100, 1.1f}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(PeakingEq, TakesEffectWithinOneBufferAndTheGlide) {
    // A wide band settles within a few milliseconds, so its level right
    // after the glide shows when the change took effect.
    PeakingEq eq(kRate, 2);
    eq.SetParameters({1000, 36, 0});
    const std::size_t frames = 44100;
    const std::vector<float> ref = stereoTone(1000, 0.1, frames);
    std::vector<float> s = ref;
    eq.Process(s.data(), 10 * kBlock);
    eq.SetParameters({1000, 36, 12});
    eq.Process(s.data() + 2 * 10 * kBlock, frames - 10 * kBlock);
    // One buffer, then the 20 ms glide, then 5 ms for the band to settle.
    const std::size_t from = 11 * kBlock + static_cast<std::size_t>(0.025 * kRate);
    const std::size_t to = from + 441;
    EXPECT_NEAR(20 * std::log10(rms(s, 0, from, to) / rms(ref, 0, from, to)), 12, 0.5);
    // Before the change, flat.
    EXPECT_NEAR(20 * std::log10(rms(s, 0, 0, 10 * kBlock) / rms(ref, 0, 0, 10 * kBlock)), 0, 1e-6);
}

// Bands run in one pass sound as the same bands run one after another: the
// same within float rounding (one after another, the signal is rounded to
// float between bands), through glides, flat bands between shaping ones
// that start to shape, and shaping ones that go flat.
struct CascadeCase {
    const char *name;
    int channels;
    std::vector<PeakingEqParams> before;
    std::vector<PeakingEqParams> after; // set after 20 buffers of 512 frames
};

void PrintTo(const CascadeCase &c, std::ostream *os) {
    *os << c.name;
}

class PeakingEqCascade : public testing::TestWithParam<CascadeCase> {};

TEST_P(PeakingEqCascade, SoundsLikeItsBandsInTurn) {
    const CascadeCase &c = GetParam();
    const std::size_t bands = c.before.size();
    std::vector<std::unique_ptr<PeakingEq>> inTurn, together;
    std::vector<PeakingEq *> cascade;
    for (std::size_t k = 0; k < bands; ++k) {
        inTurn.push_back(std::make_unique<PeakingEq>(kRate, c.channels));
        together.push_back(std::make_unique<PeakingEq>(kRate, c.channels));
        inTurn.back()->SetParameters(c.before[k]);
        together.back()->SetParameters(c.before[k]);
        cascade.push_back(together.back().get());
    }
    const std::size_t frames = 40 * kBlock;
    const auto ch = static_cast<std::size_t>(c.channels);
    std::vector<float> one(frames * ch);
    for (std::size_t i = 0; i < one.size(); ++i)
        one[i] = static_cast<float>(0.3 * std::sin(0.013 * static_cast<double>(i)) +
                                    0.2 * std::sin(0.41 * static_cast<double>(i)));
    std::vector<float> other = one;
    // Buffers of odd lengths, so that glides end at any point in one.
    const std::size_t lengths[] = {512, 1, 2, 3, 511, 700};
    std::size_t at = 0, buffers = 0;
    while (at < frames) {
        if (buffers++ == 20)
            for (std::size_t k = 0; k < bands; ++k) {
                inTurn[k]->SetParameters(c.after[k]);
                together[k]->SetParameters(c.after[k]);
            }
        const std::size_t n = std::min(lengths[buffers % std::size(lengths)], frames - at);
        for (auto &band : inTurn)
            band->Process(one.data() + at * ch, n);
        PeakingEq::ProcessCascade(cascade.data(), bands, other.data() + at * ch, n);
        at += n;
    }
    float worst = 0;
    for (std::size_t i = 0; i < one.size(); ++i)
        worst = std::max(worst, std::fabs(one[i] - other[i]));
    EXPECT_LT(worst, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeakingEqCascade,
    testing::Values(
        CascadeCase{"FiveBoosting",
                    2,
                    {{80, 3, 3}, {80, 3, 6}, {80, 3, 9}, {80, 3, 12}, {80, 3, 15}},
                    {{80, 3, 15}, {80, 3, 12}, {80, 3, 9}, {80, 3, 6}, {80, 3, 3}}},
        CascadeCase{"FlatBetweenStartToShape",
                    2,
                    {{1000, 12, 0}, {200, 6, 12}, {8000, 36, 0}, {3000, 2, -9}, {80, 3, 0}},
                    {{1000, 12, 9}, {200, 6, 12}, {8000, 36, -15}, {3000, 2, -9}, {80, 3, 15}}},
        CascadeCase{"ShapingGoFlat",
                    2,
                    {{16000, 36, 15}, {500, 1, -15}, {2000, 12, 6}},
                    {{16000, 36, 0}, {500, 1, 0}, {2000, 12, 6}}},
        CascadeCase{
            "AllFlatThenOneShapes", 2, {{80, 12, 0}, {80, 12, 0}}, {{80, 12, 0}, {900, 12, 15}}},
        CascadeCase{"MoreBandsThanOnePass", 2,
                    std::vector<PeakingEqParams>(11, PeakingEqParams{300, 12, 3}),
                    std::vector<PeakingEqParams>(11, PeakingEqParams{600, 6, -3})},
        CascadeCase{"Mono", 1, {{1000, 12, 0}, {200, 6, 12}}, {{1000, 12, 12}, {200, 6, 0}}},
        CascadeCase{"SixChannels", 6, {{1000, 12, 6}, {200, 6, 0}}, {{1000, 12, -6}, {200, 6, 9}}}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(PeakingEq, ParameterChangesFromAnotherThreadAllArrive) {
    PeakingEq eq(kRate, 2);
    std::atomic<bool> done{false};
    std::thread setter([&] {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> gain(-15, 15);
        for (int i = 0; i < 20000; ++i)
            eq.SetParameters({1000, 12, gain(random)});
        eq.SetParameters({1000, 12, 9});
        done = true;
    });
    std::vector<float> s = stereoTone(1000, 0.1, kBlock);
    while (!done) {
        eq.Process(s.data(), kBlock);
        ASSERT_TRUE(allFinite(s));
    }
    setter.join();
    const std::vector<float> in = stereoTone(1000, 0.1, 44100);
    std::vector<float> out = in;
    processInBlocks(eq, out);
    EXPECT_TRUE(allFinite(out));
    EXPECT_NEAR(20 * std::log10(rms(out, 0, 22050, 44100) / rms(in, 0, 22050, 44100)), 9, 0.1);
}

// What SolveGraphicEq makes of the equalizer window's five bands, two
// octaves wide: one band up lifts its centre by the gain and leaves the
// other centres where they were; all alike change every centre alike.
struct SolveCase {
    const char *name;
    std::array<float, 5> gains;
};

void PrintTo(const SolveCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr std::array<float, 5> kWindowCentres = {80, 300, 1000, 3500, 12000};

std::vector<PeakingEqParams> windowBands(const std::array<float, 5> &gains) {
    std::vector<PeakingEqParams> bands;
    for (std::size_t k = 0; k < 5; ++k)
        bands.push_back({kWindowCentres[k], 24, gains[k]});
    return bands;
}

class SolveGraphicEq : public testing::TestWithParam<SolveCase> {};

TEST_P(SolveGraphicEq, GivesEachCentreItsBandsGain) {
    const std::vector<PeakingEqParams> asked = windowBands(GetParam().gains);
    std::vector<PeakingEqParams> filters(5);
    audio::SolveGraphicEq(asked.data(), 5, kRate, filters.data());
    EXPECT_EQ(filters.front().kind, audio::EqBandKind::kLowShelf);
    EXPECT_EQ(filters.back().kind, audio::EqBandKind::kHighShelf);
    for (std::size_t m = 0; m < 5; ++m) {
        std::vector<std::unique_ptr<PeakingEq>> owned;
        std::vector<PeakingEq *> bands;
        for (const PeakingEqParams &f : filters) {
            owned.push_back(std::make_unique<PeakingEq>(kRate, 2));
            owned.back()->SetFilter(f);
            bands.push_back(owned.back().get());
        }
        const std::vector<float> in =
            stereoTone(static_cast<double>(kWindowCentres[m]), 0.01, 44100);
        std::vector<float> out = in;
        for (std::size_t at = 0; at < 44100; at += kBlock)
            PeakingEq::ProcessCascade(bands.data(), 5, out.data() + 2 * at,
                                      std::min(kBlock, 44100 - at));
        const double db = 20 * std::log10(rms(out, 0, 22050, 44100) / rms(in, 0, 22050, 44100));
        EXPECT_NEAR(db, GetParam().gains[m], 0.05) << kWindowCentres[m] << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SolveGraphicEq,
                         testing::Values(SolveCase{"LowUp", {15, 0, 0, 0, 0}},
                                         SolveCase{"MiddleUp", {0, 0, 15, 0, 0}},
                                         SolveCase{"HighDown", {0, 0, 0, 0, -15}},
                                         SolveCase{"AllUp", {15, 15, 15, 15, 15}},
                                         SolveCase{"AllDown", {-15, -15, -15, -15, -15}},
                                         SolveCase{"Mixed", {6, -3, 9, 0, -12}}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(SolveGraphicEqLayout, BandsCloseTogetherOrAloneRunAsAsked) {
    const std::vector<std::vector<PeakingEqParams>> cases = {
        {{1000, 12, 9}},
        {{80, 3, 15}, {80, 3, 6}, {80, 3, -3}},
        {{1000, 12, 6}, {1500, 12, -6}, {8000, 12, 3}},
        {{1000, 12, 1e9f}, {1200, 40, -3}}};
    for (const auto &asked : cases) {
        std::vector<PeakingEqParams> filters(asked.size());
        audio::SolveGraphicEq(asked.data(), asked.size(), kRate, filters.data());
        for (std::size_t k = 0; k < asked.size(); ++k) {
            const PeakingEqParams clamped = audio::ClampPeakingEqParams(asked[k], kRate);
            EXPECT_EQ(filters[k].kind, audio::EqBandKind::kPeaking);
            EXPECT_EQ(filters[k].gain, clamped.gain);
            EXPECT_EQ(filters[k].centre, clamped.centre);
            EXPECT_EQ(filters[k].bandwidth, clamped.bandwidth);
        }
    }
}

// Runs `s` through the equalizer window's bands, solved as the output path
// solves them, and the limiter, in blocks; the bands' gains are `after`
// from frame `changeAt` on.
void processLikeTheOutput(const std::array<float, 5> &before, const std::array<float, 5> &after,
                          std::size_t changeAt, std::vector<float> &s) {
    std::vector<std::unique_ptr<PeakingEq>> owned;
    std::vector<PeakingEq *> bands;
    audio::Limiter limiter(kRate, 2);
    const auto set = [&](const std::array<float, 5> &gains) {
        const std::vector<PeakingEqParams> asked = windowBands(gains);
        std::vector<PeakingEqParams> filters(5);
        audio::SolveGraphicEq(asked.data(), 5, kRate, filters.data());
        for (std::size_t k = 0; k < 5; ++k)
            bands[k]->SetFilter(filters[k]);
    };
    for (std::size_t k = 0; k < 5; ++k) {
        owned.push_back(std::make_unique<PeakingEq>(kRate, 2));
        bands.push_back(owned.back().get());
    }
    set(before);
    const std::size_t frames = s.size() / 2;
    for (std::size_t at = 0; at < frames; at += kBlock) {
        if (at == changeAt)
            set(after);
        const std::size_t n = std::min(kBlock, frames - at);
        PeakingEq::ProcessCascade(bands.data(), bands.size(), s.data() + 2 * at, n);
        limiter.Process(s.data() + 2 * at, n);
    }
}

float largestMagnitude(const std::vector<float> &s) {
    float peak = 0;
    for (float v : s)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

struct FullBoostInput {
    const char *name;
    std::vector<float> (*make)();
};

void PrintTo(const FullBoostInput &c, std::ostream *os) {
    *os << c.name;
}

class EqualizerFullBoost : public testing::TestWithParam<FullBoostInput> {};

TEST_P(EqualizerFullBoost, LeavesAHalfScaleInputBelowFullScale) {
    std::vector<float> s = GetParam().make();
    ASSERT_NEAR(largestMagnitude(s), 0.5f, 0.01f); // -6 dBFS
    processLikeTheOutput({15, 15, 15, 15, 15}, {15, 15, 15, 15, 15}, 0, s);
    EXPECT_LT(largestMagnitude(s), 0.99f);
}

std::vector<float> halfScaleNoise() {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> s(2 * 44100);
    for (float &v : s)
        v = sample(random);
    return s;
}

std::vector<float> halfScaleTwoTones() {
    std::vector<float> s = stereoTone(300, 0.25, 44100);
    const std::vector<float> high = stereoTone(3500, 0.25, 44100);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] += high[i];
    return s;
}

INSTANTIATE_TEST_SUITE_P(Inputs, EqualizerFullBoost,
                         testing::Values(FullBoostInput{"Tone80Hz",
                                                        [] {
                                                            return stereoTone(80, 0.5, 44100);
                                                        }},
                                         FullBoostInput{"Tone300Hz",
                                                        [] {
                                                            return stereoTone(300, 0.5, 44100);
                                                        }},
                                         FullBoostInput{"Tone2kHz",
                                                        [] {
                                                            return stereoTone(2000, 0.5, 44100);
                                                        }},
                                         FullBoostInput{"Tone3500Hz",
                                                        [] {
                                                            return stereoTone(3500, 0.5, 44100);
                                                        }},
                                         FullBoostInput{"Tones300And3500Hz", halfScaleTwoTones},
                                         FullBoostInput{"WhiteNoise", halfScaleNoise}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(EqualizerBoost, GlidesInWithoutAClickAndGoesAgain) {
    // A quiet tone and its band rising to +15 dB: the tone rises by as much,
    // smoothly, and comes back to where it was.
    const std::size_t frames = 3 * 44100;
    const std::size_t changeAt = 90 * kBlock;
    const std::vector<float> ref = stereoTone(300, 0.05, frames);
    const std::size_t latency = audio::Limiter(kRate, 2).LatencyFrames();
    const auto levelDb = [&](const std::vector<float> &s, std::size_t from) {
        return 20 * std::log10(rms(s, 0, from + latency, from + latency + 4410) /
                               rms(ref, 0, from, from + 4410));
    };
    std::vector<float> s = ref;
    processLikeTheOutput({0, 0, 0, 0, 0}, {0, 15, 0, 0, 0}, changeAt, s);
    EXPECT_NEAR(levelDb(s, changeAt - 8820), 0, 0.01);
    EXPECT_NEAR(levelDb(s, frames - 8820), 15, 0.2);
    const float boosted = std::pow(10.0f, 15.0f / 20.0f) * largestStep(ref, 0, 0, frames);
    EXPECT_LE(largestStep(s, 0, 0, frames), 1.1f * boosted);

    std::vector<float> back = ref;
    processLikeTheOutput({0, 15, 0, 0, 0}, {0, 0, 0, 0, 0}, changeAt, back);
    EXPECT_NEAR(levelDb(back, frames - 8820), 0, 0.01);
    EXPECT_LE(largestStep(back, 0, 0, frames), 1.1f * boosted);
}

} // namespace
