#pragma once

// The audio of an HLS segment as raw frames: MP3, AAC in ADTS, AC-3 or
// E-AC-3, which follow on from the previous segment's frames as one stream
// (what a stream's decode thread reads, stream_decoder.h). Packed audio
// gives its frames byte for byte, its ID3 tags left off; an MPEG-TS or a
// fragmented MP4 (after its #EXT-X-MAP `init` section) gives the packets of
// its first audio stream, AAC framed in ADTS where the container held it
// bare. Any thread; pure of its input.

#include <string>
#include <string_view>

namespace audio {

// The frames of `segment`; false, with `why` for a listener, when it holds
// no audio of those formats.
bool SegmentFrames(std::string_view init, std::string_view segment, std::string &frames,
                   std::string &why);

} // namespace audio
