#pragma once

// What the sound server offers beyond the output backend (output_pulse.cpp):
// its sinks. Any thread; each call is a short connection of its own.

#include <optional>
#include <string>
#include <vector>

namespace audio {

struct PulseSink {
    std::string name;        // what the backend opens
    std::string description; // what a listener reads ("Built-in Audio Analog Stereo")
};

// The server's sinks, in its order; nullopt when no server answers.
std::optional<std::vector<PulseSink>> PulseSinks();

} // namespace audio
