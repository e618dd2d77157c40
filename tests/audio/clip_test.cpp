/*
 * Checks, one parameterised case per sample, that audio::ClipToFullScale rewrites a float in
 * place: samples within full scale stay as they are, larger ones and infinities are held at 1.0 or
 * -1.0, and NaN becomes 0.
 */
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "audio/dsp/clip.h"
#include "tests/support/case_names.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ClipCase {
    float in;
    float out;
};

// GoogleTest calls this to show a failing case as "in to out" rather than as raw bytes.
void PrintTo(const ClipCase &c, std::ostream *os) {
    *os << c.in << " to " << c.out;
}

class ClipToFullScale : public testing::TestWithParam<ClipCase> {};

TEST_P(ClipToFullScale, KeepsSamplesWithinFullScale) {
    float v = GetParam().in;
    audio::ClipToFullScale(&v, 1);
    EXPECT_EQ(v, GetParam().out);
}

// Each case is named from its input through testsupport::NameOf.
INSTANTIATE_TEST_SUITE_P(Samples, ClipToFullScale,
                         testing::Values(ClipCase{0.25f, 0.25f}, ClipCase{-1.0f, -1.0f},
                                         ClipCase{1.5f, 1.0f}, ClipCase{-2.0f, -1.0f},
                                         ClipCase{kInf, 1.0f}, ClipCase{-kInf, -1.0f},
                                         ClipCase{kNaN, 0.0f}),
                         [](const auto &param) { return testsupport::NameOf(param.param.in); });

} // namespace
