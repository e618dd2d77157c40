/*
 * Plays an HLS station through FFmpeg's HLS demuxer, whose every request goes to HlsFetcher by way
 * of ioOpen. The decode thread loops in run: each session finds the media playlist, picks
 * live_start_index from the last segment heard, opens the demuxer over an in-memory copy of that
 * playlist and decodes until it stops; run then ends the stream, fails the opening, or waits out a
 * retry delay. ioOpen fetches each reload and segment, records titles, progress and failures in
 * state_, and asks the network thread for the next segment. The threads hand that segment over
 * under prefetchMutex_.
 */
#include "audio/hls/hls_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <pthread.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "audio/audio.h"
#include "audio/base/cpu_meter.h"
#include "audio/base/ffmpeg_holders.h"
#include "audio/format/hls_id3.h"
#include "audio/format/hls_playlist.h"
#include "audio/format/playlist.h"
#include "audio/net/retry_pace.h"
#include "audio/net/transfer.h"

namespace audio {

namespace {

// Playlist reloads that bring no new segment before the demuxer gives up
// (it reloads every half target duration once it has played all).
constexpr const char *kHoldReloads = "4";

} // namespace

HlsSource::HlsSource(std::string url, std::string body, StreamState &state, ChannelOutput &output,
                     Levelling &levelling, DecodeCounts &counts, std::atomic<uint64_t> &audio_bytes)
    : url_(std::move(url)), body_(std::move(body)), state_(state), output_(output),
      levelling_(levelling), counts_(counts), audioBytes_(audio_bytes) {
    // The threads are started in the body, once every member they use has been built.
    prefetchThread_ = std::thread([this] { prefetchLoop(); });
    thread_ = std::thread([this] { run(); });
}

// Abort comes first, so both threads leave their waits and fetches and the joins can return.
HlsSource::~HlsSource() {
    Abort();
    thread_.join();
    prefetchThread_.join();
}

void HlsSource::Abort() {
    abort_.store(true);
    // Each wait passes through its mutex before it sleeps: it saw abort_ or
    // hears this.
    { std::lock_guard lock(prefetchMutex_); }
    prefetchChanged_.notify_all();
    { std::lock_guard lock(state_.mutex); }
    state_.changed.notify_all();
    // The two Wake calls break each fetcher's curl_multi_poll; WakeProducer reaches a wait the
    // decode thread may be in inside the channel output.
    fetcher_.Wake();
    prefetcher_.Wake();
    output_.WakeProducer();
}

void HlsSource::run() {
    pthread_setname_np(pthread_self(), "audio-decode");
    CpuMeter::ThreadScope counted;
    // firstAudio outlives sessions: once audio has played, a lost playlist means a retry rather
    // than a failed opening.
    bool firstAudio = false; // announced through state_
    bool fadeIn = false;
    RetryPace pace;
    for (;;) {
        // Each session's length goes to pace.Next, which picks the delay before the next one from
        // it.
        const auto started = std::chrono::steady_clock::now();
        Failure failure;
        const End end = session(firstAudio, fadeIn, failure);
        if (end == End::Aborted || abort_.load())
            return;
        // Before any audio every end fails the opening; an end with no failure of its own reports
        // the latest fetch failure, or a plain format error when none has failed.
        if (!firstAudio) {
            if (end != End::Failed)
                failure = lastFailure_.error != 0 ? lastFailure_ : Failure{BASS_ERROR_FORMAT, {}};
            state_.Fail(failure.error, failure.text);
            return;
        }
        if (end == End::Ended) {
            {
                std::lock_guard lock(state_.mutex);
                state_.ended = true;
            }
            state_.changed.notify_all();
            return;
        }
        // The playlist stopped: an attempt that failed, unless a failed
        // fetch counted already.
        if (!fetchFailed_)
            noteFailure(end == End::Failed
                            ? failure
                            : Failure{BASS_ERROR_TIMEOUT, "No new segments from " + HostOf(url_)});
        // WaitToRetry gives false on abort; otherwise the next session starts after the last
        // segment heard, when the new playlist still lists it.
        if (!WaitToRetry(state_, output_, abort_,
                         pace.Next(std::chrono::steady_clock::now() - started)))
            return;
        fadeIn = true;
    }
}

bool HlsSource::mediaPlaylist(std::string &url, std::string &body, Failure &failure) {
    url = url_;
    body = std::move(body_); // the first answer serves once
    // A moved-from string is left in an unspecified state; clearing it makes every later session
    // fetch the playlist again rather than reuse the first answer.
    body_.clear();
    FetchResult failed;
    const PlaylistFound found = FindMediaPlaylist(fetcher_, url, body, failed);
    if (found == PlaylistFound::Yes)
        return true;
    failure = {failed.error, std::move(failed.failure)};
    // An aborted fetch is no attempt, and neither is an answer that is not a playlist that plays.
    if (found == PlaylistFound::FetchFailed && !failed.aborted)
        noteFailure(failure);
    return false;
}

std::optional<int> HlsSource::startIndex(const std::string &url, const std::string &body) {
    const MediaPlaylist playlist = ParseMediaPlaylist(body, url);
    const uint64_t count = playlist.segments.size();
    if (count == 0)
        return std::nullopt;
    // With heard_ 105 and 8 segments from 100 (100 to 107), fresh is 100+8-1-105 = 2 and the start
    // is -2, segment 106; heard_ 107 gives 0, nothing new; a heard_ outside the list keeps all 8
    // fresh, and the start is capped at -3.
    uint64_t fresh = count;
    if (heard_ && playlist.sequence <= *heard_ && *heard_ < playlist.sequence + count)
        fresh = playlist.sequence + count - 1 - *heard_;
    if (fresh == 0)
        return std::nullopt;
    return -static_cast<int>(std::min(fresh, kLiveEdgeSegments));
}

HlsSource::End HlsSource::session(bool &first_audio, bool fade_in, Failure &failure) {
    // Per-session fields start over, so failures of an earlier session neither end this one nor
    // count toward its giving up.
    fetchFailed_ = false;
    failedInRow_ = 0;
    givenUp_ = false;
    std::string url;
    std::string body;
    if (!mediaPlaylist(url, body, failure))
        return abort_.load() ? End::Aborted : End::Failed;
    const auto start = startIndex(url, body);
    // Nothing new: an ended playlist ends the stream, while a live one that lists only what was
    // heard is a failed session.
    if (!start) {
        if (playlistEnded(body, url))
            return End::Ended;
        failure = {BASS_ERROR_TIMEOUT, "No new segments from " + HostOf(url)};
        return End::Failed;
    }
    // ioOpen tells a reload of this playlist from a segment by an exact match against mediaUrl_.
    mediaUrl_ = url;
    // segments_, sequence_ and ended_ must be current before the demuxer asks for its first
    // segment, since noteSegment and prefetchAfter look addresses up in them.
    notePlaylist(url, body);

    // Declared before the format context, which points at them: they go
    // last.
    const auto input =
        std::make_unique<ffmpeg::MemoryInput>(ffmpeg::MemoryInput{std::move(body), 0});
    // The demuxer reads this first playlist from memory through io, so it is not fetched twice.
    const ffmpeg::IoContext io(ffmpeg::MemoryInput::Open(input.get()));
    if (!io) {
        failure = {BASS_ERROR_MEMORY, {}};
        return End::Failed;
    }
    ffmpeg::InputFormat format = ffmpeg::MakeLiveInput();
    if (!format) {
        failure = {BASS_ERROR_MEMORY, {}};
        return End::Failed;
    }
    format->pb = io.get();
    // The flag tells FFmpeg that pb belongs to the caller, so closing the input leaves io for its
    // holder to free.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->opaque = this;
    format->io_open = ioOpen;
    format->io_close2 = ioClose;
    // FFmpeg polls this while it waits; abort or givenUp_ makes its blocking calls give up.
    format->interrupt_callback.callback = interrupted;
    format->interrupt_callback.opaque = this;
    AVDictionary *options = nullptr;
    av_dict_set_int(&options, "live_start_index", *start, 0);
    // Each request a fetch of its own through ioOpen; FFmpeg's keep-alive
    // would reach into its own HTTP protocol.
    av_dict_set(&options, "http_persistent", "0", 0);
    av_dict_set(&options, "http_multiple", "0", 0);
    av_dict_set(&options, "m3u8_hold_counters", kHoldReloads, 0);
    const int opened =
        ffmpeg::OpenInput(format, url.c_str(), av_find_input_format("hls"), &options);
    av_dict_free(&options);
    // Abort is checked before the result, since it makes the open fail as well and must not count
    // as a failed session.
    if (abort_.load())
        return End::Aborted;
    if (opened < 0) {
        // A fetch that failed while opening gives the reason; otherwise the demuxer found nothing
        // it could read.
        failure = fetchFailed_ ? lastFailure_ : Failure{BASS_ERROR_FORMAT, {}};
        return End::Failed;
    }
    const auto moreAtHand = [this] {
        return current_ != nullptr && current_->at < current_->bytes.size();
    };
    const DecodeTarget target{output_, levelling_, state_, counts_, abort_};
    const bool decoded = DecodeInput(*format, resampler_, target, fade_in, first_audio, moreAtHand);
    // current_ is cleared after the close too, so no later session sees an input that ioClose has
    // freed.
    format.reset(); // closes what the demuxer still has open
    current_ = nullptr;
    if (abort_.load())
        return End::Aborted;
    if (!decoded) {
        failure = fetchFailed_ ? lastFailure_ : Failure{BASS_ERROR_FORMAT, {}};
        return End::Failed;
    }
    // Lost: the demuxer stopped while the playlist, at its last reading, had no #EXT-X-ENDLIST.
    return ended_ ? End::Ended : End::Lost;
}

bool HlsSource::playlistEnded(const std::string &body, const std::string &url) const {
    return ParseMediaPlaylist(body, url).ended;
}

// givenUp_ is set by ioOpen after kMaxFailedSegments segment failures in a row before any frame;
// FFmpeg then gives up the blocking call it is in.
int HlsSource::interrupted(void *self) {
    const auto *source = static_cast<HlsSource *>(self);
    return source->abort_.load() || source->givenUp_ ? 1 : 0;
}

int HlsSource::ioOpen(AVFormatContext *format, AVIOContext **pb, const char *url, int /*flags*/,
                      AVDictionary **options) {
    auto *self = static_cast<HlsSource *>(format->opaque);
    if (self->abort_.load())
        return AVERROR_EXIT;
    const std::string address(url);
    std::optional<ByteRange> range;
    // The options offset and end_offset give a byte range: offset 1000 with end_offset 1500
    // becomes 500 bytes from 1000, while an end at or before the offset leaves the range open.
    if (options != nullptr) {
        const AVDictionaryEntry *offset = av_dict_get(*options, "offset", nullptr, 0);
        const AVDictionaryEntry *end = av_dict_get(*options, "end_offset", nullptr, 0);
        if (offset != nullptr || end != nullptr) {
            range.emplace();
            range->offset = offset != nullptr ? std::strtoull(offset->value, nullptr, 10) : 0;
            const uint64_t endAt = end != nullptr ? std::strtoull(end->value, nullptr, 10) : 0;
            if (endAt > range->offset)
                range->length = endAt - range->offset;
        }
    }
    const bool playlist = address == self->mediaUrl_;
    FetchResult fetched =
        playlist ? self->fetcher_.Get(address, kMaxHlsPlaylistBytes, range, TooLargeText(true))
                 : self->fetchSegment(address, range);
    // A 2xx segment body that is text, such as an error page, fails like a transport fault;
    // playlists are text, so they are left out.
    if (fetched.ok && !playlist && LooksLikeText(fetched.body)) {
        fetched.ok = false;
        fetched.error = BASS_ERROR_FORMAT;
        fetched.failure = "No audio from " + HostOf(address);
    }
    if (!fetched.ok) {
        if (fetched.aborted)
            return AVERROR_EXIT;
        self->noteFailure({fetched.error, fetched.failure});
        // Only segment failures count toward giving up, and only before the first decoded frame;
        // later ones count attempts while the demuxer passes over the segment.
        if (!playlist && ++self->failedInRow_ >= kMaxFailedSegments &&
            self->counts_.frames.load() == 0)
            self->givenUp_ = true;
        return AVERROR(EIO);
    }
    // A segment that came ends the run of failures.
    if (!playlist)
        self->failedInRow_ = 0;
    if (playlist)
        self->notePlaylist(address, fetched.body);
    else
        self->noteSegment(address, fetched.body);
    // Packed audio's tags are read here (noteSegment); FFmpeg's demuxer
    // gets the audio alone, since its own reading of them leaks.
    if (!playlist)
        fetched.body.erase(
            0, Id3TagBytes(std::span(reinterpret_cast<const uint8_t *>(fetched.body.data()),
                                     fetched.body.size())));
    // Until it is released, the unique_ptr frees the input should Open fail.
    auto input =
        std::make_unique<ffmpeg::MemoryInput>(ffmpeg::MemoryInput{std::move(fetched.body), 0});
    *pb = ffmpeg::MemoryInput::Open(input.get());
    if (*pb == nullptr)
        return AVERROR(ENOMEM);
    // The context's now: ioClose frees it.
    ffmpeg::MemoryInput *opened = input.release();
    // Only segments are tracked in current_; a reload's input is freed by ioClose like any other.
    if (!playlist)
        self->current_ = opened;
    return 0;
}

// pb->opaque is the MemoryInput that ioOpen released to the context; the context is freed before
// the input it reads from.
int HlsSource::ioClose(AVFormatContext *format, AVIOContext *pb) {
    auto *self = static_cast<HlsSource *>(format->opaque);
    auto *input = static_cast<ffmpeg::MemoryInput *>(pb->opaque);
    // Clearing current_ keeps moreAtHand from reading an input about to be deleted.
    if (self->current_ == input)
        self->current_ = nullptr;
    ffmpeg::FreeIoContext(pb);
    delete input;
    return 0;
}

// A whole-segment request takes the prefetched result when it is for this address, waiting while
// that very fetch is under way; anything else, ranged requests included, is fetched here on the
// decode thread.
FetchResult HlsSource::fetchSegment(const std::string &url, const std::optional<ByteRange> &range) {
    if (!range) {
        std::unique_lock lock(prefetchMutex_);
        prefetchChanged_.wait(lock, [&] { return abort_.load() || fetching_ != url; });
        if (fetched_ == url) {
            // Clearing fetched_ makes the prefetched result serve once.
            fetched_.clear();
            return std::move(result_);
        }
    }
    return fetcher_.Get(url, kMaxHlsSegmentBytes, range, TooLargeText(false));
}

void HlsSource::notePlaylist(const std::string &url, const std::string &body) {
    MediaPlaylist playlist = ParseMediaPlaylist(body, url);
    segments_ = std::move(playlist.segments);
    sequence_ = playlist.sequence;
    ended_ = playlist.ended;
    // The segment after the one playing may have just been listed.
    if (!opened_.empty())
        prefetchAfter(opened_);
}

void HlsSource::noteSegment(const std::string &url, const std::string &body) {
    opened_ = url;
    audioBytes_.fetch_add(body.size());
    const auto index = std::find(segments_.begin(), segments_.end(), url);
    if (index != segments_.end())
        heard_ = sequence_ + static_cast<uint64_t>(index - segments_.begin());
    const std::span bytes(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    auto meta = SegmentTitleMeta(bytes);
    {
        std::lock_guard lock(state_.mutex);
        // An arriving segment ends the run of attempts, so the count and its reason start over.
        state_.reconnects = 0;
        state_.reconnect_reason.clear();
        // A segment without a title keeps the one shown.
        if (meta)
            state_.meta = std::move(meta);
    }
    prefetchAfter(url);
}

void HlsSource::noteFailure(const Failure &failure) {
    // fetchFailed_ tells run and session that this session's failure has been counted already and
    // which reason to report.
    fetchFailed_ = true;
    lastFailure_ = failure;
    std::lock_guard lock(state_.mutex);
    ++state_.reconnects;
    state_.reconnect_reason = failure.text;
}

void HlsSource::prefetchAfter(const std::string &url) {
    const auto index = std::find(segments_.begin(), segments_.end(), url);
    // Nothing is asked for when the address is not listed, is the last one listed, or the next
    // entry is empty.
    if (index == segments_.end() || index + 1 == segments_.end() || (index + 1)->empty())
        return;
    const std::string &next = *(index + 1);
    {
        std::lock_guard lock(prefetchMutex_);
        // An address already wanted, under way or waiting is not asked for again; a newer want
        // replaces one the loop has not taken yet.
        if (next == wanted_ || next == fetching_ || next == fetched_)
            return;
        wanted_ = next;
    }
    prefetchChanged_.notify_all();
}

void HlsSource::prefetchLoop() {
    pthread_setname_np(pthread_self(), "audio-net");
    CpuMeter::ThreadScope counted;
    std::unique_lock lock(prefetchMutex_);
    for (;;) {
        prefetchChanged_.wait(lock, [this] { return abort_.load() || !wanted_.empty(); });
        if (abort_.load())
            return;
        // Moving wanted_ into fetching_ under the lock lets fetchSegment see that this address is
        // under way and wait for it.
        fetching_ = std::move(wanted_);
        wanted_.clear();
        const std::string url = fetching_;
        // The lock is dropped for the fetch, so the decode thread can post wants and check
        // fetched_ meanwhile.
        lock.unlock();
        FetchResult fetched =
            prefetcher_.Get(url, kMaxHlsSegmentBytes, std::nullopt, TooLargeText(false));
        lock.lock();
        fetching_.clear();
        fetched_ = url;
        // A result the decode thread never took is replaced here by the next one.
        result_ = std::move(fetched);
        prefetchChanged_.notify_all();
    }
}

} // namespace audio
