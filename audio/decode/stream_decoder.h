#pragma once

// A stream channel's decode thread: reads the bytes the network thread puts
// into the BytePipe, finds the first frames (frame_sniffer.h) to pick the
// demuxer from the creation call and the Content-Type (stream_formats.h),
// and opens them with FFmpeg from a custom AVIOContext; input_decoder.h
// decodes them into the channel's ChannelOutput. Reports the first queued
// audio, or the failure, through StreamState.
//
// Cancellation: the owner sets `abort`, aborts the pipe and wakes the
// output's producer; every wait of the thread then ends, and FFmpeg's
// interrupt callback reads the same flag. The destructor joins.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "audio/base/byte_pipe.h"
#include "audio/base/stream_state.h"
#include "audio/decode/input_decoder.h"
#include "audio/format/stream_formats.h"
#include "audio/output/channel_output.h"

namespace audio {

class StreamDecoder {
public:
    StreamDecoder(StreamKind kind, std::string media_type, BytePipe &pipe, ChannelOutput &output,
                  Levelling &levelling, StreamState &state, DecodeCounts &counts,
                  const std::atomic<bool> &abort);
    ~StreamDecoder();

    StreamDecoder(const StreamDecoder &) = delete;
    StreamDecoder &operator=(const StreamDecoder &) = delete;

private:
    struct Source;

    // Marks the state ended once decode returns, unless it was aborted.
    void run();
    // Each connection's bytes (a segment of the pipe) in turn, until the
    // pipe ends; fails the opening when the first held no audio.
    void decode();
    // One segment, its first frames sniffed afresh, its audio faded in
    // when `fade_in`; false when it stopped before the segment's end (bytes
    // that do not decode, an abort).
    bool decodeSegment(const std::string &media_type, Source &source, PcmResampler &resampler,
                       bool fade_in, bool &first_audio);
    // Opens one input from `source` with `demuxer` and decodes it to its
    // end (input_decoder.h); false when it did not open or decode.
    bool decodeInput(const char *demuxer, Source &source, PcmResampler &resampler, bool fade_in,
                     bool &first_audio);
    // Reads and drops an Ogg link's bytes up to the next link or the end.
    static void skipLink(Source &source);
    static int readSource(void *opaque, uint8_t *buffer, int size);

    const StreamKind kind_;
    const std::string mediaType_;
    BytePipe &pipe_;
    ChannelOutput &output_;
    Levelling &levelling_;
    StreamState &state_;
    DecodeCounts &counts_;
    const std::atomic<bool> &abort_;
    std::thread thread_;
};

} // namespace audio
