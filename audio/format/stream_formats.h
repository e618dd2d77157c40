#pragma once

// The formats a stream may hold: which the creation call and the
// Content-Type allow, the FFmpeg demuxer of each, and the line that says why
// a stream holds none of them. Pure functions, shared by the network thread
// (what a reconnection accepts), the decode thread (what it sniffs and
// opens) and the opener (why it failed).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/format/frame_sniffer.h"

namespace audio {

// Which creation call opened the stream; it picks the demuxers allowed.
enum class StreamKind {
    MpegOrAac, // MP3/MP2; AAC or MP4 when the server says so
    Aac,       // AAC in ADTS or LATM (HE-AAC v1/v2 included)
    Ac3,       // AC-3, E-AC-3
    Segments,  // an HLS station's segments as frames (hls_feed.h): any of the above
};

// What a stream may hold, by the creation call and the media type of its
// Content-Type: raw frames of these formats, or AAC in MP4 (not sniffed).
struct StreamFormats {
    std::vector<FrameFormat> frames;
    bool mp4 = false;
};
StreamFormats FormatsFor(StreamKind kind, std::string_view media_type);

// BASS_ErrorGetText's line for a stream that holds no audio the call
// accepts: "Not an MP3 stream" and the like. When `bytes`, the stream's first
// bytes (its head said `media_type`), hold frames of a format another call
// opens, the line says so and names that call as the program's Format menu
// does: "Not an MP3 stream: it sends AC3, choose Format → AC3".
std::string FormatFailureText(StreamKind kind, std::span<const uint8_t> bytes = {},
                              std::string_view media_type = {});

// The FFmpeg demuxer that reads raw frames of `format`.
const char *DemuxerFor(FrameFormat format);

} // namespace audio
