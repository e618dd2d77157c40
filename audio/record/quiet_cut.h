#pragma once

// Where a recording split at title changes cuts between two songs. A
// station sends a title seconds before or after its song starts, so the cut
// goes to the quietest moment near the change: the pause between the songs
// when there is one. A pure function; the splitting writer calls it on its
// own thread (split_writer.h).

#include <cstddef>
#include <cstdint>

namespace audio {

// Blocks quieter than this (RMS, full scale 1.0; -40 dBFS) are a pause.
inline constexpr double kQuietRms = 0.01;

// The frame of `frames` interleaved frames of `channels` channels at
// `rateHz` to cut at, for a title that changed at frame `change`. The audio
// is measured in blocks of 25 ms (RMS over every channel); the blocks at
// most 6 dB above the quietest one, and below kQuietRms, make the quiet
// runs; the longest run wins (between runs of one length, the one nearest
// the change) and the cut goes to its middle. With no block below
// kQuietRms, the cut is at `change` (kept within `frames`). Never
// allocates.
std::size_t QuietestCut(const float *interleaved, std::size_t frames, int channels, uint32_t rateHz,
                        std::size_t change);

} // namespace audio
