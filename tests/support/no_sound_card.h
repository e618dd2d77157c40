#pragma once

// Included by the audio tests that reach the default device: no sound server
// answers (libpulse is sent to an address with nothing there) and SDL's
// dummy driver plays nothing, so no test reaches a sound card, and the
// library's default device falls back to its own null output.

#include <cstdlib>

namespace testsupport {

// setenv is not thread-safe; this runs before main, when no other thread does.
// NOLINTBEGIN(concurrency-mt-unsafe)
inline const int kNoSoundCard =
    setenv("SDL_AUDIODRIVER", "dummy", 1) | setenv("PULSE_SERVER", "unix:/nonexistent", 1);
// NOLINTEND(concurrency-mt-unsafe)

} // namespace testsupport
