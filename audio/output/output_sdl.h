#pragma once

// What SDL2 offers beyond the output backend: whether it can play at all and
// the output devices it lists. Any thread: SDL is called under SdlAudio's
// lock (sdl_audio.h), and the output's reference to SDL's audio subsystem is
// taken on first use and kept to the end of the process.

#include <string>
#include <vector>

namespace audio {

// SDL's audio subsystem started with a driver that plays (SDL's "dummy"
// driver does not count: it plays nothing and runs slow).
bool SdlOutputAvailable();
// SDL's driver name ("pulseaudio", "alsa", ...); "" when not available.
std::string SdlDriverName();
// The output devices SDL lists now, by name; empty when not available.
std::vector<std::string> SdlOutputDevices();

} // namespace audio
