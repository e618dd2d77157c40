#include "audio/dsp/clip.h"

#include <algorithm>

namespace audio {

void ClipToFullScale(float *samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = v != v ? 0.0f : std::clamp(v, -1.0f, 1.0f); // NaN is unequal to itself
    }
}

} // namespace audio
