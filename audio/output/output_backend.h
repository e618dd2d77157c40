#pragma once

// An output backend: a small table of functions, one file per backend
// (output_null.cpp, output_sdl.cpp, output_pulse.cpp). A backend pulls
// interleaved float stereo frames from `render` on a thread of its own, from
// open to close. One that holds much audio ahead of the ear (a sound
// server's buffer) offers `rewrite`: it then takes back what it holds and has
// not played, beyond a short margin, with `rewind` on its thread, and renders
// it again, so that what the listener changes is heard at once.

#include <cstddef>
#include <cstdint>

namespace audio {

// Fills `frames` frames at `out` completely; never blocks (see Mixer).
using RenderFunction = void (*)(void *context, float *out, std::size_t frames) noexcept;
// Takes back up to `frames` of the latest frames rendered, so that the next
// render goes on from there; returns how many it took back. Never blocks.
using RewindFunction = std::size_t (*)(void *context, std::size_t frames) noexcept;

// What a backend calls on its thread.
struct RenderCallbacks {
    RenderFunction render;
    RewindFunction rewind;
    void *context;
};

struct OutputBackendOps {
    const char *driver; // the name DeviceInfo shows
    // Opens `device_name` (null: the system's default) at `rate_hz` and
    // starts calling `callbacks.render`. Returns the backend's handle, or null.
    void *(*open)(const char *device_name, uint32_t rate_hz, const RenderCallbacks &callbacks);
    // Stops calling back (the calls have returned when close returns), frees.
    void (*close)(void *backend);
    // Null, or: asks the backend, from any thread, to take back and render
    // again what it holds and has not played; returns at once.
    void (*rewrite)(void *backend);
    // Null, or: from any thread, about how many frames rendered have not
    // been heard yet (what the spectrum leaves out to show what is heard).
    std::size_t (*delay)(void *backend);
};

// "No sound": consumes audio in real time by the steady clock.
extern const OutputBackendOps kNullOutput;
// A device that SDL2 opens.
extern const OutputBackendOps kSdlOutput;
// The PulseAudio server's default output (PipeWire serves the same API).
extern const OutputBackendOps kPulseOutput;

} // namespace audio
