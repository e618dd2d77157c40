#pragma once

// A stream channel's decode thread: reads the bytes the network thread puts
// into the BytePipe, finds the first frames (frame_sniffer.h) to pick the
// demuxer from the creation call and the Content-Type (stream_formats.h),
// and opens them with FFmpeg from a custom AVIOContext; input_decoder.h
// decodes them into the channel's ChannelOutput. Reports the first queued
// audio, or the failure, through StreamState.
//
// Cancellation: the owner sets `abort`, calls Abort and aborts the pipe;
// every wait of the thread then ends, and FFmpeg's interrupt callback reads
// the same flag. The destructor joins.
//
// With a time-shift buffer (the pipe Shifts, `index` given) the thread
// notes where each second of the stream's time line starts in the buffer
// (MP3, AAC and AC3 frames, which decode from any frame on), and the
// titles the network thread placed in the buffer become the channel's as
// their bytes are decoded. Seek takes the decoding to another place.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/base/byte_pipe.h"
#include "audio/base/shift_index.h"
#include "audio/base/stream_state.h"
#include "audio/decode/input_decoder.h"
#include "audio/format/stream_formats.h"
#include "audio/output/channel_output.h"

namespace audio {

class StreamDecoder {
public:
    StreamDecoder(StreamKind kind, std::string media_type, BytePipe &pipe, ChannelOutput &output,
                  Levelling &levelling, StreamState &state, DecodeCounts &counts,
                  const std::atomic<bool> &abort, ShiftIndex *index = nullptr);
    ~StreamDecoder();

    StreamDecoder(const StreamDecoder &) = delete;
    StreamDecoder &operator=(const StreamDecoder &) = delete;

    // Any thread: ends the thread's waits for good (with `abort` set).
    void Abort();
    // Any thread: decoding goes on from the buffer's absolute `offset`
    // (where a packet starts), whose audio is the time line's from
    // `start_frames`; its first `skip_frames` frames go unheard. The audio
    // queued so far is dropped (ChannelOutput::Restart).
    void Seek(uint64_t offset, uint64_t start_frames, uint64_t skip_frames);
    // Any thread: waits until the thread has dropped the audio queued
    // before the latest Seek, for at most `limit`.
    void AwaitSeek(std::chrono::milliseconds limit);
    // Any thread: the latest packet decoded whole into the ring: where its
    // audio starts on the time line and its absolute offset in the buffer;
    // nullopt before the first.
    std::optional<ShiftIndex::Point> Reached() const;
    // Whether the buffer's index has points to seek to: the stream's
    // frames decode from any frame.
    bool Seekable() const { return seekable_.load(); }
    // Any thread: the frames the stream's bytes were last found to hold;
    // nullopt before, and for MP4.
    std::optional<FrameFormat> Format() const;

private:
    struct Source;
    struct SeekRequest {
        uint64_t start_frames = 0;
        uint64_t skip_frames = 0;
        uint64_t number = 0; // of the seeks asked for
    };

    // Marks the state ended once decode returns, unless it was aborted.
    void run();
    // Each connection's bytes (a segment of the pipe) in turn, until the
    // pipe ends; fails the opening when the first held no audio.
    void decode();
    // One segment, its first frames sniffed afresh, its audio faded in
    // when `fade_in`; false when it stopped before the segment's end (bytes
    // that do not decode, an abort).
    bool decodeSegment(const std::string &media_type, Source &source, PcmResampler &resampler,
                       bool fade_in, bool &first_audio, const std::optional<SeekRequest> &seek);
    // Opens one input from `source` with `demuxer` and decodes it to its
    // end (input_decoder.h); false when it did not open or decode.
    // `seek`: the input starts at the place a seek asked for; `indexed`:
    // its packets are noted in the index.
    bool decodeInput(const char *demuxer, Source &source, PcmResampler &resampler, bool fade_in,
                     bool &first_audio, const std::optional<SeekRequest> &seek, bool indexed);
    // After the reading jumped: the seek asked for, if any.
    std::optional<SeekRequest> takeSeek();
    // The title placed in the buffer at the reading's offset becomes the
    // channel's, when it changed.
    void followTitle(uint64_t offset);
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
    ShiftIndex *const index_;
    // Set by Abort and by Seek: the decoding in progress ends.
    std::atomic<bool> stop_{false};
    std::atomic<bool> seekable_{false};
    mutable std::mutex reachedMutex_;
    std::optional<ShiftIndex::Point> reached_; // under reachedMutex_
    std::optional<FrameFormat> format_;        // under reachedMutex_
    std::mutex seekMutex_;
    std::condition_variable seekDone_;
    std::optional<SeekRequest> seek_;  // under seekMutex_
    uint64_t seeksAsked_ = 0;          // under seekMutex_
    uint64_t seeksDone_ = 0;           // under seekMutex_
    std::optional<std::string> title_; // decode thread: the last title followed
    // Decode thread: a seek to apply to the next segment.
    std::optional<SeekRequest> pending_;
    std::thread thread_;
};

} // namespace audio
