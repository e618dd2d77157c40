#pragma once

// An HLS station's segments as one stream of frames into the channel's
// time-shift buffer, so that an HLS station pauses, seeks and goes back to
// live as any other: the channel's StreamDecoder reads them from the pipe
// as it reads a stream's bytes.
//
// Its network thread ("audio-net") picks the variant of a master playlist
// (FindMediaPlaylist), starts kLiveEdgeSegments back from the live edge and
// follows the media playlist, reloading it every target duration (half of
// it when nothing new came), and writes each new segment's frames
// (segment_audio.h) into the pipe, in order, whether the channel plays or
// is paused. The title a segment carries (its ID3 tag) is placed in the
// index at its first byte.
//
// Faults: a segment that fails (an error, a text body, audio that is not
// frames) counts as an attempt (StreamState::reconnects, the failure's text
// its reason) and is passed over: the pipe's segment ends there, so the
// decoder steps over the gap with a fade, as it does over segments the
// playlist dropped while the station was out of reach. A playlist that
// fails to reload is tried again after each of kRetryDelays (retry_pace.h)
// in turn; one that brings nothing new for kIdleReloads reloads counts an
// attempt ("No new segments from HOST"). Before the first frames any
// failure of the playlist, or kMaxFailedSegments segments in a row, fails
// the opening. A playlist that ends (#EXT-X-ENDLIST) closes the pipe after
// its last segment.
//
// Fit: segments that are encrypted, parts of a resource, or hold audio of
// another codec cannot be kept as frames. The first segment, or the
// playlist, tells (Settled); the channel then plays the station with
// HlsSource instead, without a buffer.
//
// Cancellation: Abort, from any thread, ends every wait and fetch at once
// (the owner aborts the pipe too); the destructor joins.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "audio/base/byte_pipe.h"
#include "audio/base/shift_index.h"
#include "audio/base/stream_state.h"
#include "audio/hls/hls_fetch.h"
#include "audio/output/channel_output.h"

namespace audio {

class HlsFeed {
public:
    // Reloads that bring no new segment before one counts as an attempt.
    static constexpr int kIdleReloads = 4;

    // `url` answered with the playlist `body` ("": fetch it again).
    // `audio_bytes` counts the segments' bytes as received.
    HlsFeed(std::string url, std::string body, StreamState &state, BytePipe &pipe,
            ShiftIndex &index, const ChannelOutput &output, std::atomic<uint64_t> &audio_bytes);
    ~HlsFeed();

    HlsFeed(const HlsFeed &) = delete;
    HlsFeed &operator=(const HlsFeed &) = delete;

    void Abort();

    enum class Fit { Unknown, Yes, No };
    // Under `state.mutex`, which the thread notifies when it settles:
    // whether the segments are kept as frames (Yes once the first frames
    // are in the pipe), and why not.
    Fit SettledLocked(std::string &why) const {
        why = unfitWhy_;
        return fit_;
    }

private:
    void run();
    // Writes the segment at `url`; false when the thread is to end (an
    // abort, the opening failed, the segments do not fit).
    bool feed(const std::string &url, const std::string &init_url);
    // Fetches the media playlist again, retrying until it comes; false
    // once aborted.
    bool reload(std::string &body);
    // A failed fetch or segment: an attempt, its text the reason.
    void noteFailure(int error, const std::string &text);
    void settle(Fit fit, std::string why = {});
    // Whether the opening failed.
    bool failed() const;
    // Waits `seconds`; false once aborted.
    bool rest(double seconds);

    const std::string url_;
    std::string body_; // the first answer, until the thread takes it
    StreamState &state_;
    BytePipe &pipe_;
    ShiftIndex &index_;
    const ChannelOutput &output_;
    std::atomic<uint64_t> &audioBytes_;
    std::atomic<bool> abort_{false};
    Fit fit_ = Fit::Unknown; // under state_.mutex
    std::string unfitWhy_;   // under state_.mutex

    // Network thread only.
    HlsFetcher fetcher_{abort_};
    std::string mediaUrl_;
    std::string initUrl_; // the #EXT-X-MAP section held in init_
    std::string init_;
    std::optional<std::string> title_; // the last placed in the index
    bool wrote_ = false;               // frames went into the pipe
    bool gap_ = false;                 // a segment was passed over since
    int failedInRow_ = 0;

    std::thread thread_; // last: it uses everything above
};

} // namespace audio
