/*
 * Feeds an HLS station into the byte pipe on a thread of its own. run finds the media playlist,
 * writes each new segment's frames from near the live edge, waits about a target duration and
 * reloads. Until the first write, an unusable playlist or segment settles or fails the stream.
 * After it, failures count as reconnects and leave a gap that is marked in the pipe. Abort stops
 * every wait, and the destructor aborts the thread and joins it.
 */
#include "audio/hls/hls_feed.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include <pthread.h>

#include "audio/audio.h"
#include "audio/base/cpu_meter.h"
#include "audio/format/hls_id3.h"
#include "audio/format/hls_playlist.h"
#include "audio/hls/segment_audio.h"
#include "audio/net/retry_pace.h"
#include "audio/net/transfer.h"

namespace audio {

namespace {

using Clock = std::chrono::steady_clock;

// A playlist without a target duration is reloaded as one of this.
constexpr double kDefaultTargetSeconds = 2.0;

} // namespace

HlsFeed::HlsFeed(std::string url, std::string body, StreamState &state, BytePipe &pipe,
                 ShiftIndex &index, const ChannelOutput &output, std::atomic<uint64_t> &audio_bytes)
    : url_(std::move(url)), body_(std::move(body)), state_(state), pipe_(pipe), index_(index),
      output_(output), audioBytes_(audio_bytes) {
    // The thread is started in the body, so run sees every member already constructed.
    thread_ = std::thread([this] { run(); });
}

HlsFeed::~HlsFeed() {
    // run returns by itself only at a stream's end or on failure, so the join needs Abort first.
    Abort();
    thread_.join();
}

void HlsFeed::Abort() {
    abort_.store(true);
    // Each wait passes through the state's mutex before it sleeps: it saw
    // abort_ or hears this.
    { std::lock_guard lock(state_.mutex); }
    state_.changed.notify_all();
    fetcher_.Wake();
}

// fit_ and unfitWhy_ are written under the state's mutex, and then the waiters are woken to read
// them.
void HlsFeed::settle(Fit fit, std::string why) {
    {
        std::lock_guard lock(state_.mutex);
        fit_ = fit;
        unfitWhy_ = std::move(why);
    }
    state_.changed.notify_all();
}

bool HlsFeed::rest(double seconds) {
    // The wait is at least 0.1 s, so a zero or negative target never spins. It ends early only on
    // abort.
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(seconds, 0.1)));
    std::unique_lock lock(state_.mutex);
    state_.changed.wait_until(lock, until, [this] { return abort_.load(); });
    return !abort_.load();
}

void HlsFeed::noteFailure(int error, const std::string &text) {
    // The stream fails only before its first write and only after kMaxFailedSegments failures in a
    // row. Otherwise the failure shows as one more reconnect.
    if (!wrote_ && failedInRow_ >= kMaxFailedSegments) {
        state_.Fail(error, text);
        return;
    }
    std::lock_guard lock(state_.mutex);
    ++state_.reconnects;
    state_.reconnect_reason = text;
}

bool HlsFeed::failed() const {
    std::lock_guard lock(state_.mutex);
    return state_.phase == StreamState::Phase::Failed;
}

void HlsFeed::run() {
    pthread_setname_np(pthread_self(), "audio-net");
    CpuMeter::ThreadScope counted;
    std::string body = std::move(body_);
    mediaUrl_ = url_;
    FetchResult failed;
    switch (FindMediaPlaylist(fetcher_, mediaUrl_, body, failed)) {
    case PlaylistFound::Yes:
        break;
    // An aborted fetch leaves the stream as it is, and any other failure fails it.
    case PlaylistFound::FetchFailed:
        if (!failed.aborted)
            state_.Fail(failed.error, failed.failure);
        return;
    case PlaylistFound::No:
        state_.Fail(failed.error, failed.failure);
        return;
    }
    std::optional<uint64_t> next; // the sequence number of the next segment to write
    int idleReloads = 0;
    for (;;) {
        const MediaPlaylist playlist = ParseMediaPlaylist(body, mediaUrl_);
        // This check applies only until the first write, and settling No ends the feed.
        if (!wrote_ && (playlist.encrypted || playlist.byte_ranges)) {
            settle(Fit::No, playlist.encrypted ? "Time-shift keeps no encrypted HLS segments"
                                               : "Time-shift keeps no HLS byte ranges");
            return;
        }
        const uint64_t first = playlist.sequence;
        // Example: sequence 100 with 5 segments covers numbers 100 to 104, so end is 105.
        const uint64_t end = first + playlist.segments.size();
        if (!wrote_ && playlist.segments.empty()) {
            state_.Fail(BASS_ERROR_TIMEOUT, "No new segments from " + HostOf(mediaUrl_));
            return;
        }
        // Segments the playlist dropped before they were fetched, or a
        // station that numbered its segments afresh: a gap.
        if (next && (*next < first || *next > end)) {
            gap_ = true;
            next.reset();
        }
        if (!next)
            next = end - std::min<uint64_t>(playlist.segments.size(), kLiveEdgeSegments);
        const bool fresh = *next < end;
        for (; *next < end; ++*next) {
            const std::string &segment = playlist.segments[*next - first];
            // A segment that fails without failing the stream is passed over. Only a false result
            // from feed stops run.
            if (!segment.empty() && !feed(segment, playlist.init))
                return;
        }
        if (playlist.ended) {
            pipe_.Close();
            return;
        }
        idleReloads = fresh ? 0 : idleReloads + 1;
        // After kIdleReloads reloads in a row with nothing new, the station is reported and the
        // count starts again.
        if (idleReloads >= kIdleReloads) {
            idleReloads = 0;
            noteFailure(BASS_ERROR_TIMEOUT, "No new segments from " + HostOf(mediaUrl_));
        }
        const double target =
            playlist.target_seconds > 0 ? playlist.target_seconds : kDefaultTargetSeconds;
        // With nothing new the wait is halved, for example 3 s for a 6 s target, so the next
        // segment is caught sooner.
        if (!rest(fresh ? target : target / 2) || !reload(body))
            return;
    }
}

bool HlsFeed::reload(std::string &body) {
    RetryPace pace;
    for (;;) {
        const auto started = Clock::now();
        FetchResult fetched =
            fetcher_.Get(mediaUrl_, kMaxHlsPlaylistBytes, std::nullopt, TooLargeText(true));
        if (fetched.aborted)
            return false;
        if (fetched.ok && IsHlsPlaylist(fetched.body) && !IsMasterPlaylist(fetched.body)) {
            body = std::move(fetched.body);
            return true;
        }
        if (fetched.ok)
            fetched.error = BASS_ERROR_FORMAT;
        // Before anything is written, a failed reload fails the stream at once. After that, the
        // reload is retried at a pace that allows for the time this fetch took.
        if (!wrote_) {
            state_.Fail(fetched.error, fetched.failure);
            return false;
        }
        noteFailure(fetched.error, fetched.failure);
        if (!WaitToRetry(state_, output_, abort_, pace.Next(Clock::now() - started),
                         pipe_.Keeping()))
            return false;
    }
}

bool HlsFeed::feed(const std::string &url, const std::string &init_url) {
    // The init data is fetched only when its address changes, and it is kept in init_ for later
    // segments. On failure initUrl_ keeps its old value, so the next segment tries the fetch
    // again.
    if (init_url != initUrl_) {
        FetchResult init =
            fetcher_.Get(init_url, kMaxHlsSegmentBytes, std::nullopt, TooLargeText(false));
        if (init.aborted)
            return false;
        if (!init.ok) {
            ++failedInRow_;
            noteFailure(init.error, init.failure);
            gap_ = true;
            return !failed();
        }
        initUrl_ = init_url;
        init_ = std::move(init.body);
    }
    FetchResult fetched = fetcher_.Get(url, kMaxHlsSegmentBytes, std::nullopt, TooLargeText(false));
    if (fetched.aborted)
        return false;
    // A body that looks like text counts as a failed segment.
    if (fetched.ok && LooksLikeText(fetched.body)) {
        fetched.ok = false;
        fetched.error = BASS_ERROR_FORMAT;
        fetched.failure = "No audio from " + HostOf(url);
    }
    std::string frames;
    std::string why;
    if (fetched.ok && !SegmentFrames(init_, fetched.body, frames, why)) {
        // The first segment's form decides whether time-shift can keep the stream at all. A later
        // segment that fails here only counts as a failure.
        if (!wrote_) {
            settle(Fit::No, "Time-shift keeps no HLS segments of " + why);
            return false;
        }
        fetched.ok = false;
        fetched.error = BASS_ERROR_FORMAT;
        fetched.failure = "No audio from " + HostOf(url);
    }
    if (!fetched.ok) {
        ++failedInRow_;
        noteFailure(fetched.error, fetched.failure);
        gap_ = true;
        return !failed();
    }
    // A good segment clears the failure run and the reconnect state.
    failedInRow_ = 0;
    audioBytes_.fetch_add(fetched.body.size());
    {
        std::lock_guard lock(state_.mutex);
        state_.reconnects = 0;
        state_.reconnect_reason.clear();
    }
    // A gap noted since the last write is marked once, before these frames, and then cleared.
    if (std::exchange(gap_, false))
        pipe_.EndSegment();
    const auto body =
        std::span(reinterpret_cast<const uint8_t *>(fetched.body.data()), fetched.body.size());
    // Titles are read from the segment's raw bytes. A changed title is indexed at the end of the
    // kept bytes, where these frames will start, and the index is trimmed to the oldest kept byte.
    if (auto title = SegmentTitleMeta(body); title && title != title_) {
        const BytePipe::Span kept = pipe_.Kept();
        index_.AddTitle(kept.end, *title);
        index_.Trim(kept.oldest);
        title_ = std::move(title);
    }
    if (!pipe_.Write(std::span(reinterpret_cast<const uint8_t *>(frames.data()), frames.size())))
        return false;
    // The first successful write settles the fit as Yes, and only that once.
    if (!std::exchange(wrote_, true))
        settle(Fit::Yes);
    return true;
}

} // namespace audio
