#pragma once

// A stream channel's decode thread: reads the bytes the network thread puts
// into the BytePipe, finds the first frames (frame_sniffer.h) to pick the
// demuxer from the creation call and the Content-Type, demuxes and decodes
// with FFmpeg from a custom AVIOContext, resamples to the output format
// (float stereo at kOutputRateHz) and queues the frames in the channel's
// ChannelOutput. Counts what it has queued (DecodeCounts) and reports the
// first queued audio, or the failure, through StreamState.
//
// Cancellation: the owner sets `abort`, aborts the pipe and wakes the
// output's producer; every wait of the thread then ends, and FFmpeg's
// interrupt callback reads the same flag. The destructor joins.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/byte_pipe.h"
#include "audio/channel_output.h"
#include "audio/frame_sniffer.h"
#include "audio/stream_state.h"

namespace audio {

// What a stream may hold, by the creation call and the media type of its
// Content-Type: raw frames of these formats, or AAC in MP4 (not sniffed).
struct StreamFormats {
    std::vector<FrameFormat> frames;
    bool mp4 = false;
};
StreamFormats FormatsFor(StreamKind kind, std::string_view media_type);

// BASS_ErrorGetText's line for a stream that holds no audio the call
// accepts: "Not an MP3 stream" and the like.
std::string FormatFailureText(StreamKind kind);

// The fade-in of a connection's audio that does not continue the last's:
// from its first sound (a decoder starting afresh may put silence first),
// the gain rises from 0 to 1 over kSegmentFadeFrames (10 ms).
inline constexpr std::size_t kSegmentFadeFrames = 441;
class SegmentFade {
public:
    // The next audio starts a new connection's.
    void Start() { done_ = 0; }
    // Applies the fade to interleaved stereo frames, in order.
    void Apply(std::span<float> interleaved) {
        for (std::size_t i = 0; i + 1 < interleaved.size() && done_ < kSegmentFadeFrames; i += 2) {
            if (done_ == 0 && interleaved[i] == 0.0f && interleaved[i + 1] == 0.0f)
                continue;
            const float gain = static_cast<float>(done_) / static_cast<float>(kSegmentFadeFrames);
            interleaved[i] *= gain;
            interleaved[i + 1] *= gain;
            ++done_;
        }
    }

private:
    std::size_t done_ = kSegmentFadeFrames;
};

// The FFmpeg demuxer that reads raw frames of `format`.
const char *DemuxerFor(FrameFormat format);

// What the decode thread has queued into the output since the stream opened,
// for any thread to read: output-format frames (those a restart dropped
// included) and the bytes of the packets they were decoded from (frame
// headers included; metadata, container boxes and bytes read ahead not).
// A packet's frames are counted before its bytes, so that a reader that
// loads the bytes first finds at least the frames they decoded to.
struct DecodeCounts {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
};

class StreamDecoder {
public:
    StreamDecoder(StreamKind kind, std::string media_type, BytePipe &pipe, ChannelOutput &output,
                  StreamState &state, DecodeCounts &counts, const std::atomic<bool> &abort);
    ~StreamDecoder();

    StreamDecoder(const StreamDecoder &) = delete;
    StreamDecoder &operator=(const StreamDecoder &) = delete;

private:
    struct Source;
    class Resampler;

    // Marks the state ended once decode returns, unless it was aborted.
    void run();
    // Each connection's bytes (a segment of the pipe) in turn, until the
    // pipe ends; fails the opening when the first held no audio.
    void decode();
    // One segment, its first frames sniffed afresh, its audio faded in
    // when `fade_in`; false when it stopped before the segment's end (bytes
    // that do not decode, an abort).
    bool decodeSegment(const std::string &media_type, Source &source, Resampler &resampler,
                       bool fade_in, bool &first_audio);
    static int readSource(void *opaque, uint8_t *buffer, int size);

    const StreamKind kind_;
    const std::string mediaType_;
    BytePipe &pipe_;
    ChannelOutput &output_;
    StreamState &state_;
    DecodeCounts &counts_;
    const std::atomic<bool> &abort_;
    std::thread thread_;
};

} // namespace audio
