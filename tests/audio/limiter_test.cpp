#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dsp/limiter.h"

namespace {

using audio::kLimiterCeiling;
using audio::Limiter;

constexpr double kRate = 44100.0;
constexpr std::size_t kBlock = 512;

// Interleaved stereo, both channels alike; `amplitude(n)` the level of
// frame n.
template <typename F> std::vector<float> tone(double hz, std::size_t frames, F amplitude) {
    std::vector<float> s(2 * frames);
    for (std::size_t n = 0; n < frames; ++n)
        s[2 * n] = s[2 * n + 1] = static_cast<float>(
            amplitude(n) * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / kRate));
    return s;
}

void limitInBlocks(Limiter &limiter, std::vector<float> &s) {
    const std::size_t frames = s.size() / 2;
    for (std::size_t at = 0; at < frames; at += kBlock)
        limiter.Process(s.data() + 2 * at, std::min(kBlock, frames - at));
}

float largestMagnitude(const std::vector<float> &s) {
    float peak = 0;
    for (const float v : s)
        peak = std::max(peak, std::fabs(v));
    return peak;
}

TEST(Limiter, LeavesWhatStaysBelowTheCeilingUntouchedButForItsDelay) {
    Limiter limiter(kRate, 2);
    const std::size_t latency = limiter.LatencyFrames();
    // 3 ms: a delay no listener notices, and enough to glide into a peak.
    EXPECT_EQ(latency, 132u);
    const std::vector<float> in = tone(1000, 44100, [](std::size_t) { return 0.94; });
    std::vector<float> out = in;
    limitInBlocks(limiter, out);
    for (std::size_t i = 0; i < 2 * latency; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = 2 * latency; i < out.size(); ++i)
        ASSERT_EQ(out[i], in[i - 2 * latency]) << i;
}

// Whatever comes in, nothing over the ceiling comes out, and the gain
// glides: from one frame to the next it moves by at most the whole range
// spread over the look-ahead, where clipping would jump.
struct LoudCase {
    const char *name;
    std::vector<float> (*make)();
};

void PrintTo(const LoudCase &c, std::ostream *os) {
    *os << c.name;
}

class LimiterLoud : public testing::TestWithParam<LoudCase> {};

TEST_P(LimiterLoud, KeepsEverySampleBelowTheCeilingWithoutAClick) {
    const std::vector<float> in = GetParam().make();
    std::vector<float> out = in;
    Limiter limiter(kRate, 2);
    limitInBlocks(limiter, out);
    EXPECT_LE(largestMagnitude(out), kLimiterCeiling);
    const std::size_t latency = limiter.LatencyFrames();
    const double mostPerFrame = 1.0 / static_cast<double>(latency) + 1e-6;
    double before = -1; // the gain of the frame before, -1 when unknown
    for (std::size_t n = 0; n + latency < in.size() / 2; ++n) {
        const auto x = static_cast<double>(in[2 * n]);
        if (std::fabs(x) < 0.05) {
            before = -1;
            continue;
        }
        const double gain = static_cast<double>(out[2 * (n + latency)]) / x;
        if (before >= 0) {
            ASSERT_LE(std::fabs(gain - before), mostPerFrame) << "at frame " << n;
        }
        before = gain;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, LimiterLoud,
                         testing::Values(
                             // A bass tone boosted to twice full scale.
                             LoudCase{"Bass",
                                      [] {
                                          return tone(80, 44100, [](std::size_t) { return 2.0; });
                                      }},
                             // A quiet passage that turns loud at once, and back.
                             LoudCase{"SuddenBurst",
                                      [] {
                                          return tone(1000, 2 * 44100, [](std::size_t n) {
                                              return n >= 20000 && n < 60000 ? 3.0 : 0.2;
                                          });
                                      }},
                             // Noise over full scale.
                             LoudCase{"Noise",
                                      [] {
                                          std::mt19937 random(5);
                                          std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
                                          std::vector<float> s(2 * 44100);
                                          for (float &v : s)
                                              v = sample(random);
                                          return s;
                                      }},
                             // A lone sample far over full scale in silence.
                             LoudCase{"Spike",
                                      [] {
                                          std::vector<float> s(2 * 44100, 0.0f);
                                          s[2 * 10000] = s[2 * 10000 + 1] = 8.0f;
                                          return s;
                                      }}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(Limiter, ActsOnlyAroundTheLoudPassageAndReturnsToUnity) {
    // Quiet, a loud second, quiet again: the quiet part before the loud one
    // (but for the look-ahead) comes out as it went in, and so, once the
    // gain has risen back, does the quiet part after it.
    const std::vector<float> in =
        tone(440, 4 * 44100, [](std::size_t n) { return n >= 44100 && n < 88200 ? 2.0 : 0.3; });
    std::vector<float> out = in;
    Limiter limiter(kRate, 2);
    limitInBlocks(limiter, out);
    const std::size_t latency = limiter.LatencyFrames();
    for (std::size_t n = latency; n + 2 * latency < 44100; ++n)
        ASSERT_EQ(out[2 * (n + latency)], in[2 * n]) << n;
    // A second after it the gain has risen back to within 0.01 dB.
    for (std::size_t n = 3 * 44100; n + latency < 4 * 44100; ++n)
        ASSERT_NEAR(out[2 * (n + latency)], in[2 * n], 1.2e-3f * std::fabs(in[2 * n])) << n;
    // The loud second comes out just below the ceiling.
    float loud = 0;
    for (std::size_t n = 66150; n < 88200; ++n)
        loud = std::max(loud, std::fabs(out[2 * (n + latency)]));
    EXPECT_GT(loud, 0.97f * kLimiterCeiling);
}

TEST(Limiter, SilencesWhatIsNotANumber) {
    std::vector<float> s(2 * 1024, 0.5f);
    s[100] = std::numeric_limits<float>::quiet_NaN();
    s[301] = std::numeric_limits<float>::infinity();
    Limiter limiter(kRate, 2);
    limiter.Process(s.data(), 1024);
    for (const float v : s)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_LE(largestMagnitude(s), kLimiterCeiling);
}

} // namespace
