#pragma once

// A stream channel's network thread: fetches the address with libcurl
// (http and https, certificates verified against the system's store,
// redirects followed up to kMaxRedirects (transfer.h), SHOUTcast "ICY 200
// OK" accepted, ICY metadata requested), keeps the final head, strips the
// metadata and writes the audio bytes into the channel's BytePipe. A body
// that is to be read as a playlist is collected instead (see playlist.h).
//
// Reconnecting: once the channel has opened, a connection that ends (the
// server closes, the network fails) or goes quiet (IdleWatch) is made again
// to the same address, redirects followed afresh: at once, then after each
// of kRetryDelays in turn, the last again and again while the channel
// lives (retry_pace.h). The delays start over after a connection that held
// for kSteadyConnection. Retries wait while the channel does not play; the
// channel's next play (Resume) retries at once.
//
// Seamless: a station (Icecast) opens each connection with a burst of the
// last seconds it sent, so a reconnection first receives audio already
// heard. The thread keeps the last kTailBytes of audio it passed on; when a
// new connection's first bytes hold them, the audio after them goes on in
// the same segment of the pipe, as if the connection had never dropped:
// nothing repeated, nothing skipped. Otherwise the new connection's audio
// goes into the pipe as a segment of its own (the decoder starts afresh,
// with a fade-in) once its first bytes show frames of the channel's format;
// until then it is an attempt that may fail
// (an error status, another format, no answer), and StreamState says how
// many attempts were made since the audio last flowed, and why the latest
// failed. A finite body received in full (its Content-Length) ends the
// stream instead.
//
// HLS: a first answer whose body begins as an HLS playlist is read as one,
// whatever its type and address, and handed over (Phase::Hls) to the
// channel's HlsSource; the thread then ends.
//
// Reading in batches: once the channel has audio queued, the thread rests
// between reads (in the pipe: BytePipe::Rest) and reads what the kernel
// gathered meanwhile at once, a few times a second rather than once per
// piece the server sends; the decoder ends a rest as soon as it has used
// the bytes it was given.
//
// Cancellation: Abort, from any thread, ends every wait of the thread at
// once (curl's poll is woken, the pipe's waits and rest and the state's
// waits end, the progress callback stops the transfer); the destructor
// joins.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "audio/base/byte_pipe.h"
#include "audio/base/shift_index.h"
#include "audio/base/stream_state.h"
#include "audio/format/stream_formats.h"
#include "audio/net/http_head.h"
#include "audio/net/icy_reader.h"
#include "audio/output/channel_output.h"

namespace audio {

// A connection on which no audio byte arrives for this long, while the
// network thread reads, is lost (see IdleWatch).
inline constexpr std::chrono::seconds kIdleTimeout{10};
// A reconnection attempt that has no head after this long has failed.
inline constexpr std::chrono::seconds kReconnectHeadTimeout{5};
// The audio last passed on that a reconnection looks for in its first
// bytes, and how far it looks: a burst's worth of bytes, or what arrives in
// a moment (a burst comes at once).
inline constexpr std::size_t kTailBytes = 2048;
inline constexpr std::size_t kTailSearchBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kTailSearchTime{300};

// When a connection has gone quiet: no byte has arrived for the limit while
// the network thread was at the socket. The time it spends away (waiting for
// room in the pipe while the channel is held and its buffers are full) does
// not count, so a channel paused for an hour is not taken for stalled when
// it resumes: the quiet counts from its return. Network thread only.
class IdleWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit IdleWatch(Clock::duration limit) : limit_(limit) {}

    // A connection starts, or bytes arrived.
    void Heard(Clock::time_point now) {
        since_ = now;
        away_ = false;
    }
    // The thread leaves the socket for a while; then comes Back.
    void Away() { away_ = true; }
    void Back(Clock::time_point now) { Heard(now); }
    // Whether the connection has been quiet for the limit.
    bool Quiet(Clock::time_point now) const { return !away_ && now - since_ >= limit_; }

private:
    Clock::duration limit_;
    Clock::time_point since_{};
    bool away_ = false;
};

class HttpStream final : private IcyReader::Sink {
public:
    // `kind` and `output` decide what a reconnection accepts and whether the
    // channel plays (retries wait while it does not, unless it is paused
    // with a time-shift buffer that keeps listening). With `index` (a
    // time-shift buffer) the titles received are placed in it, to become
    // the channel's as their audio is decoded.
    HttpStream(std::string url, bool read_playlists, StreamKind kind, DownloadCallback download,
               StreamState &state, BytePipe &pipe, std::atomic<uint64_t> &audio_bytes,
               const ChannelOutput &output, ShiftIndex *index = nullptr);
    ~HttpStream();

    HttpStream(const HttpStream &) = delete;
    HttpStream &operator=(const HttpStream &) = delete;

    void Abort();

private:
    enum class Mode { Undecided, Audio, Playlist, Refused };
    // How one connection ended.
    enum class Outcome {
        Aborted,
        Refused,  // the first connection failed; the state says why
        Finished, // a finite body arrived in full
        Lost,     // the connection ended or went quiet, or a reconnection failed
    };

    void run();
    Outcome transfer();
    // The first connection was lost: waits until the opening has its first
    // audio (true) or has failed or been abandoned (false).
    bool awaitFirstAudio();
    // Waits `delay` while the channel plays, and while it does not, until
    // it plays again; then counts the attempt. False on Abort.
    bool waitForRetry(std::chrono::seconds delay);
    bool onHead(const char *line, std::size_t length);
    bool onBody(const uint8_t *data, std::size_t length);
    // `first`: the body's first bytes.
    bool decide(std::string_view first);
    // A reconnection's first bytes showed audio: its head becomes the
    // channel's and its audio flows.
    bool admit();
    bool deliver(std::span<const uint8_t> bytes);
    void finish(int curl_result);
    // Why a reconnection attempt that ended with `code` failed.
    std::string attemptFailure(CURLcode code) const;
    std::string host() const;

    bool Audio(std::span<const uint8_t> bytes) override;
    void Meta(std::string_view text) override;

    static std::size_t headerCallback(char *data, std::size_t size, std::size_t count, void *self);
    static std::size_t bodyCallback(char *data, std::size_t size, std::size_t count, void *self);
    static int progressCallback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    const std::string url_;
    const bool readPlaylists_;
    const StreamKind kind_;
    const DownloadCallback download_;
    StreamState &state_;
    BytePipe &pipe_;
    std::atomic<uint64_t> &audioBytes_;
    const ChannelOutput &output_;
    ShiftIndex *const index_;
    std::atomic<bool> abort_{false};

    // Network thread only; the first group is per connection.
    CURL *easy_ = nullptr;
    ResponseHead head_;
    Mode mode_ = Mode::Undecided;
    std::optional<IcyReader> icy_;
    std::string playlist_;
    bool playlistFull_ = false;
    bool headTooLarge_ = false;
    std::string media_;          // of this connection's head
    bool admitted_ = false;      // its audio goes into the pipe
    std::vector<uint8_t> probe_; // a reconnection's first audio bytes, until admitted
    std::string reason_;         // why a reconnection attempt failed, when known early
    std::chrono::steady_clock::time_point admittedAt_;
    std::chrono::steady_clock::time_point probeStarted_;
    IdleWatch idle_{kIdleTimeout};
    bool reconnecting_ = false; // the connections after the first
    // The last audio bytes passed on (up to kTailBytes at its end), and
    // whether the segment they end is still open for a continuation.
    std::vector<uint8_t> tail_;
    bool segmentOpen_ = false;

    CURLM *multi_ = nullptr; // created before the thread starts, so Abort can wake it
    std::thread thread_;
};

} // namespace audio
