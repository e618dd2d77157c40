#include "audio/net/http_stream.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include <pthread.h>

#include "audio/audio.h"
#include "audio/base/cpu_meter.h"
#include "audio/format/hls_playlist.h"
#include "audio/format/playlist.h"
#include "audio/format/stream_formats.h"
#include "audio/net/retry_pace.h"
#include "audio/net/transfer.h"

namespace audio {

namespace {

struct EasyFree {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// How long one curl_multi_poll may sleep; Abort wakes it at once anyway.
constexpr int kPollTimeoutMs = 500;
// Servers send in small pieces, often every few milliseconds; waking for
// each costs more than decoding them. Once the channel has this much audio
// decoded and queued, the thread rests between reads and lets the kernel
// gather the pieces: until the decoder has used every byte it was given
// (it ends the rest then; see BytePipe::Rest), at most kMaxRest. A rest
// thus never leaves the decoder waiting while bytes wait in the kernel, and
// the audio it has queued carries the output meanwhile. Before the first
// audio, and while little is queued, every piece is passed on at once.
constexpr std::size_t kRestFrames = kOutputRateHz / 2; // half a second
constexpr std::chrono::milliseconds kMaxRest{1000};

} // namespace

HttpStream::HttpStream(std::string url, bool read_playlists, StreamKind kind,
                       DownloadCallback download, StreamState &state, BytePipe &pipe,
                       std::atomic<uint64_t> &audio_bytes, const ChannelOutput &output,
                       ShiftIndex *index)
    : url_(std::move(url)), readPlaylists_(read_playlists), kind_(kind), download_(download),
      state_(state), pipe_(pipe), audioBytes_(audio_bytes), output_(output), index_(index),
      multi_(curl_multi_init()) {
    thread_ = std::thread([this] { run(); });
}

HttpStream::~HttpStream() {
    Abort();
    thread_.join();
    curl_multi_cleanup(multi_);
}

void HttpStream::Abort() {
    abort_.store(true);
    // Through the state's mutex: a wait on it either saw abort_ or hears this.
    { std::lock_guard lock(state_.mutex); }
    state_.changed.notify_all();
    pipe_.Abort();
    if (multi_ != nullptr)
        curl_multi_wakeup(multi_);
}

std::size_t HttpStream::headerCallback(char *data, std::size_t size, std::size_t count,
                                       void *self) {
    return static_cast<HttpStream *>(self)->onHead(data, size * count) ? size * count : 0;
}

std::size_t HttpStream::bodyCallback(char *data, std::size_t size, std::size_t count, void *self) {
    return static_cast<HttpStream *>(self)->onBody(reinterpret_cast<const uint8_t *>(data),
                                                   size * count)
               ? size * count
               : 0;
}

int HttpStream::progressCallback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HttpStream *>(self)->abort_.load() ? 1 : 0;
}

void HttpStream::run() {
    pthread_setname_np(pthread_self(), "audio-net");
    CpuMeter::ThreadScope counted;
    if (multi_ == nullptr) {
        state_.Fail(BASS_ERROR_MEMORY);
        return;
    }
    RetryPace pace;
    for (;;) {
        const Outcome outcome = transfer();
        if (outcome == Outcome::Aborted)
            return;
        if (outcome == Outcome::Refused)
            break;
        if (outcome == Outcome::Finished) {
            pipe_.Close(); // the decoder plays what it has, then the stream ends
            break;
        }
        // The segment stays open for a connection that goes on where this
        // one stopped, unless the opening still waits for its audio: that
        // needs the decoder to finish what came.
        if (!reconnecting_) {
            bool opened = false;
            {
                std::lock_guard lock(state_.mutex);
                opened = state_.first_audio;
            }
            if (!opened) {
                pipe_.EndSegment();
                segmentOpen_ = false;
            }
        }
        if (!reconnecting_ && !awaitFirstAudio()) {
            if (abort_.load())
                return;
            pipe_.Close();
            break;
        }
        const auto held = admitted_ ? std::chrono::steady_clock::now() - admittedAt_
                                    : std::chrono::steady_clock::duration::zero();
        reconnecting_ = true;
        if (!waitForRetry(pace.Next(held)))
            return;
    }
    if (download_.proc != nullptr)
        download_.proc(nullptr, 0, download_.user);
}

bool HttpStream::awaitFirstAudio() {
    std::unique_lock lock(state_.mutex);
    state_.changed.wait(lock, [this] {
        return state_.first_audio || state_.phase == StreamState::Phase::Failed || abort_.load();
    });
    return state_.first_audio && !abort_.load();
}

bool HttpStream::waitForRetry(std::chrono::seconds delay) {
    if (!WaitToRetry(state_, output_, abort_, delay, pipe_.Keeping()))
        return false;
    std::lock_guard lock(state_.mutex);
    ++state_.reconnects;
    return true;
}

HttpStream::Outcome HttpStream::transfer() {
    head_ = ResponseHead();
    mode_ = Mode::Undecided;
    icy_.reset();
    playlist_.clear();
    playlistFull_ = false;
    headTooLarge_ = false;
    media_.clear();
    admitted_ = false;
    probe_.clear();
    reason_.clear();

    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Icy-MetaData: 1"));
    // Exactly this: a prefix such as "ICY" would let "ICY 401" pass as 200.
    std::unique_ptr<curl_slist, ListFree> aliases(curl_slist_append(nullptr, "ICY 200 OK"));
    if (!easy || !headers || !aliases) {
        if (reconnecting_) {
            reason_ = "Out of memory";
            return Outcome::Lost;
        }
        state_.Fail(BASS_ERROR_MEMORY);
        return Outcome::Refused;
    }
    CURL *e = easy.get();
    easy_ = e;
    SetUpTransfer(e, url_,
                  {&HttpStream::headerCallback, &HttpStream::bodyCallback,
                   &HttpStream::progressCallback, this});
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HTTP200ALIASES, aliases.get());
    // An answer without an HTTP status line reaches onBody, which refuses it
    // and keeps a SHOUTcast error line for the listener.
    curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 1L);
    curl_multi_add_handle(multi_, e);

    const auto started = std::chrono::steady_clock::now();
    idle_.Heard(started);
    CURLcode result = CURLE_OK;
    TransferTurn turn = TransferTurn::Running;
    while (!abort_.load()) {
        turn = TakeTurn(multi_, result);
        if (turn != TransferTurn::Running || abort_.load())
            break;
        const auto now = std::chrono::steady_clock::now();
        if (reconnecting_ && !head_.Complete() && now - started >= kReconnectHeadTimeout) {
            reason_ = "No answer from " + host();
            break;
        }
        // Quiet with the head in: the connection is lost (the opening has
        // deadlines of its own for the first one's head).
        if ((mode_ == Mode::Audio || head_.Complete()) && idle_.Quiet(now)) {
            if (!admitted_)
                reason_ = "No audio from " + host();
            break;
        }
        if (admitted_ && output_.QueuedFrames() >= kRestFrames &&
            !pipe_.Rest(std::chrono::steady_clock::now() + kMaxRest))
            break;
        curl_multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
    }
    curl_multi_remove_handle(multi_, e);
    const bool done = turn == TransferTurn::Ended;
    if (abort_.load())
        return Outcome::Aborted;
    if (!reconnecting_ && mode_ != Mode::Audio) {
        finish(done ? static_cast<int>(result) : CURLE_OK);
        return Outcome::Refused;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (admitted_ && done && result == CURLE_OK && length >= 0)
        return Outcome::Finished;
    if (!admitted_) {
        std::lock_guard lock(state_.mutex);
        state_.reconnect_reason = attemptFailure(done ? result : CURLE_OK);
    }
    return Outcome::Lost;
}

std::string HttpStream::host() const {
    char *effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    return HostOf(effective != nullptr ? effective : url_);
}

std::string HttpStream::attemptFailure(CURLcode code) const {
    if (!reason_.empty())
        return reason_;
    const std::string name = host();
    if (code != CURLE_OK) {
        std::string text = FailureText(FaultOf(easy_, code), name);
        if (!text.empty())
            return text;
    }
    const int status = head_.Status();
    if (status != 0 && (status < 200 || status > 299))
        return head_.StatusLine();
    return (status == 0 ? "No answer from " : "No audio from ") + name;
}

bool HttpStream::onHead(const char *line, std::size_t length) {
    if (abort_.load())
        return false;
    if (!head_.AddLine(std::string_view(line, length))) {
        headTooLarge_ = true;
        return false;
    }
    if (!reconnecting_ && head_.Complete() && head_.Status() >= 200 && head_.Status() <= 299) {
        std::lock_guard lock(state_.mutex);
        state_.answered = true;
    }
    return true;
}

bool HttpStream::decide(std::string_view first) {
    const int status = head_.Status();
    if (status < 200 || status > 299) {
        mode_ = Mode::Refused;
        if (reconnecting_)
            reason_ = head_.StatusLine();
        else
            state_.Fail(BASS_ERROR_HTTP, head_.StatusLine());
        return false;
    }
    char *effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    std::string url = effective != nullptr ? effective : url_;
    media_ = MediaType(head_.Header("Content-Type"));
    // HLS is a stream, not a list of stations: read whether or not
    // playlists are.
    const bool hls = StartsLikeHls(first);
    if (!reconnecting_ && (hls || (readPlaylists_ && LooksLikePlaylist(media_, url)))) {
        mode_ = Mode::Playlist;
        std::lock_guard lock(state_.mutex);
        state_.effective_url = std::move(url);
        state_.media_type = media_;
        return true;
    }
    mode_ = Mode::Audio;
    icy_.emplace(ParseMetaint(head_.Header("icy-metaint")));
    if (reconnecting_)
        return true; // the head becomes the channel's once the audio shows
    return admit();
}

bool HttpStream::admit() {
    admitted_ = true;
    admittedAt_ = std::chrono::steady_clock::now();
    char *effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    {
        std::lock_guard lock(state_.mutex);
        state_.phase = StreamState::Phase::Streaming;
        state_.http_tags = head_.TagBlock();
        state_.effective_url = effective != nullptr ? effective : url_;
        state_.media_type = media_;
        if (length >= 0)
            state_.content_length_bytes = static_cast<uint64_t>(length);
        else
            state_.content_length_bytes.reset();
        state_.reconnects = 0;
        state_.reconnect_reason.clear();
    }
    state_.changed.notify_all();
    std::vector<uint8_t> probed;
    probed.swap(probe_);
    return deliver(probed);
}

bool HttpStream::onBody(const uint8_t *data, std::size_t length) {
    if (abort_.load())
        return false;
    idle_.Heard(std::chrono::steady_clock::now());
    if (mode_ == Mode::Undecided && head_.Status() == 0) {
        // No head: the answer is not HTTP (a SHOUTcast error line such as
        // "ICY 404 Resource Not Found" comes this way), and is refused.
        const std::string_view body(reinterpret_cast<const char *>(data), length);
        const std::string_view line = body.substr(0, body.find_first_of("\r\n"));
        const bool statusLine = ParseStatusCode(line).has_value();
        mode_ = Mode::Refused;
        if (reconnecting_)
            reason_ = statusLine ? std::string(line) : FormatFailureText(kind_);
        else
            state_.Fail(BASS_ERROR_HTTP, statusLine ? std::string(line) : std::string());
        return false;
    }
    if (mode_ == Mode::Undecided &&
        !decide(std::string_view(reinterpret_cast<const char *>(data), length)))
        return false;
    if (download_.proc != nullptr)
        download_.proc(data, static_cast<uint32_t>(length), download_.user);
    if (mode_ == Mode::Playlist) {
        const std::size_t room = kMaxPlaylistBytes - playlist_.size();
        playlist_.append(reinterpret_cast<const char *>(data), std::min(room, length));
        playlistFull_ = playlist_.size() >= kMaxPlaylistBytes;
        return !playlistFull_;
    }
    return icy_->Feed(std::span(data, length), *this);
}

bool HttpStream::Audio(std::span<const uint8_t> bytes) {
    if (admitted_)
        return deliver(bytes);
    // A reconnection.
    const auto now = std::chrono::steady_clock::now();
    if (probe_.empty())
        probeStarted_ = now;
    probe_.insert(probe_.end(), bytes.begin(), bytes.end());
    if (segmentOpen_ && !tail_.empty()) {
        const auto found =
            std::search(probe_.begin(), probe_.end(),
                        std::boyer_moore_horspool_searcher(tail_.begin(), tail_.end()));
        if (found != probe_.end()) {
            // The audio heard last: what follows it goes on where it stopped.
            probe_.erase(probe_.begin(), found + static_cast<std::ptrdiff_t>(tail_.size()));
            return admit();
        }
        if (probe_.size() < kTailSearchBytes && now - probeStarted_ < kTailSearchTime)
            return true; // the burst may still bring it
    }
    // A stream of its own: it flows once its first bytes hold frames of the
    // channel's format.
    const StreamFormats formats = FormatsFor(kind_, media_);
    if (!formats.mp4 && !FindFrameChain(probe_, formats.frames)) {
        if (probe_.size() < kMaxSniffBytes)
            return true;
        reason_ = FormatFailureText(kind_);
        return false;
    }
    if (segmentOpen_) {
        pipe_.EndSegment();
        segmentOpen_ = false;
    }
    return admit();
}

bool HttpStream::deliver(std::span<const uint8_t> bytes) {
    // Waiting for room (the channel held, its buffers full) is time away
    // from the socket.
    idle_.Away();
    const bool written = pipe_.Write(bytes);
    idle_.Back(std::chrono::steady_clock::now());
    if (!written)
        return false;
    audioBytes_.fetch_add(bytes.size());
    if (bytes.size() >= kTailBytes) {
        tail_.assign(bytes.end() - kTailBytes, bytes.end());
    } else {
        tail_.insert(tail_.end(), bytes.begin(), bytes.end());
        if (tail_.size() > kTailBytes)
            tail_.erase(tail_.begin(), tail_.end() - kTailBytes);
    }
    segmentOpen_ = true;
    return true;
}

void HttpStream::Meta(std::string_view text) {
    if (index_ != nullptr) {
        const BytePipe::Span kept = pipe_.Kept();
        index_->AddTitle(kept.end, std::string(text));
        index_->Trim(kept.oldest);
        return;
    }
    std::lock_guard lock(state_.mutex);
    state_.meta = std::string(text);
}

void HttpStream::finish(int curl_result) {
    const auto code = static_cast<CURLcode>(curl_result);
    const TransferFault fault = FaultOf(easy_, code);
    // An error status names itself; a success status says nothing of the fault.
    const int status = head_.Status();
    const std::string statusText =
        status >= 200 && status <= 299 ? std::string() : head_.StatusLine();
    const auto failed = [&] {
        const std::string text = FailureText(fault, host());
        state_.Fail(ErrorOf(code), text.empty() ? statusText : text);
    };
    switch (mode_) {
    case Mode::Audio:
        return; // transfer handles the end of audio
    case Mode::Playlist:
        if (code != CURLE_OK && !playlistFull_) {
            failed();
            return;
        }
        if (IsHlsPlaylist(playlist_)) {
            {
                std::lock_guard lock(state_.mutex);
                state_.phase = StreamState::Phase::Hls;
                state_.http_tags = head_.TagBlock();
                // A playlist cut short is fetched again whole.
                state_.playlist_body = playlistFull_ ? std::string() : std::move(playlist_);
            }
            state_.changed.notify_all();
            return;
        }
        if (!readPlaylists_) {
            state_.Fail(BASS_ERROR_FORMAT); // an M3U list where audio was to come
            return;
        }
        {
            std::lock_guard lock(state_.mutex);
            state_.phase = StreamState::Phase::Playlist;
            state_.playlist_body = std::move(playlist_);
        }
        state_.changed.notify_all();
        return;
    case Mode::Refused:
        return;
    case Mode::Undecided:
        // A server that answered but broke the head off (curl refuses a
        // header line of 100 KB or more) is a bad answer, not a lost link;
        // a redirect to an address that does not answer is the link's fault.
        if (code != CURLE_OK && !headTooLarge_ && (status == 0 || (status >= 300 && status <= 399)))
            failed();
        else if (headTooLarge_ || code != CURLE_OK || status < 200 || status > 299)
            state_.Fail(BASS_ERROR_HTTP, statusText);
        else
            state_.Fail(BASS_ERROR_FORMAT); // a success with no body: no audio
        return;
    }
}

} // namespace audio
