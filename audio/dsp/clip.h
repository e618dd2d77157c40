#pragma once

// The last step of every device buffer: samples beyond full scale are
// clamped to it. Output thread; never allocates, locks or waits.

#include <cstddef>

namespace audio {

// Clamps `count` samples to [-1, 1] in place; NaN becomes 0.
void ClipToFullScale(float *samples, std::size_t count);

} // namespace audio
