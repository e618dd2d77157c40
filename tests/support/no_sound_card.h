#pragma once

// Included by the audio tests that reach SDL: SDL's dummy driver plays
// nothing, so no test reaches a sound card, and the library's default device
// falls back to its own null output.

#include <cstdlib>

namespace testsupport {

// setenv is not thread-safe; this runs before main, when no other thread does.
// NOLINTNEXTLINE(concurrency-mt-unsafe)
inline const int kNoSoundCard = setenv("SDL_AUDIODRIVER", "dummy", 1);

} // namespace testsupport
