#pragma once

// Where the station's own frames (MP3, AAC, AC-3) are cut between two songs:
// at the frame nearest the quietest moment around the title change
// (quiet_cut.h), found by decoding the bytes around it. So a song kept as
// received starts and ends in the pause between songs, as a decoded
// recording split at titles does, and plays from its first byte. Pure of
// its input; any thread.

#include <cstdint>
#include <optional>
#include <span>

#include "audio/format/frame_sniffer.h"

namespace audio {

// `bytes` are the stream's from absolute offset `base` on, `format`'s
// frames, around `change`, the absolute offset where the title changed.
// The cut is sought from `before_s` before the change to `after_s` after
// it. Returns the absolute offset of the frame to cut at (the first byte
// of the song after); nullopt when the bytes do not decode.
std::optional<uint64_t> FrameCut(std::span<const uint8_t> bytes, uint64_t base, uint64_t change,
                                 FrameFormat format, double before_s, double after_s);

} // namespace audio
