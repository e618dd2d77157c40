/*
 * Opens a stream channel and serves its time shift. Open reads a local playlist or opens the URL,
 * following playlists through openNested and openEntries, while openOne waits on the shared
 * StreamState (its mutex and its `changed` condition) first for the connection's phase and then
 * for the first audio. A process-wide cancel count lets CancelOpenings stop every Open still
 * waiting. Network bytes go into the BytePipe, a file-backed ring when shift minutes are asked
 * for. A StreamDecoder reads them to the output, and its ShiftIndex maps output frames to byte
 * offsets, which seeking, kept titles, SaveTitle and the as-received recording all use.
 */
#include "audio/channel/stream_channel.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/decode/frame_cut.h"
#include "audio/format/playlist.h"
#include "audio/net/transfer.h"
#include "audio/record/id3_tag.h"
#include "audio/record/record_tags.h"
#include "audio/record/song_file.h"
#include "audio/record/title_names.h"

namespace audio {

namespace {

using Clock = std::chrono::steady_clock;

// The Opens waiting on their channel's state now, and the cancels so far.
// Lock order: `mutex`, then a state's mutex.
struct Openings {
    std::mutex mutex;
    // Each entry is added and removed by a Waiting object, so a state is only listed while the
    // Open that owns it is waiting.
    std::vector<StreamState *> waiting;
    // Only inequality with an Open's snapshot counts, so a single cancel after the snapshot is
    // enough to stop that Open.
    std::atomic<uint64_t> cancels{0};
};

// One shared instance for every channel and thread.
Openings &openings() {
    // Never destroyed: a cancel may come from a thread that outlives statics.
    static auto *all = new Openings;
    return *all;
}

// Lists `state` among the waiting Opens while it lives. Made and destroyed
// without the state's mutex held.
class Waiting {
public:
    // Must not be made under the state's mutex: CancelOpenings takes this mutex first and the
    // state's second, and the reverse order could deadlock.
    explicit Waiting(StreamState &state) : state_(state) {
        std::lock_guard lock(openings().mutex);
        openings().waiting.push_back(&state_);
    }
    ~Waiting() {
        std::lock_guard lock(openings().mutex);
        std::erase(openings().waiting, &state_);
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    StreamState &state_;
};

// True if any CancelOpenings ran after `cancels` was read.
bool cancelledSince(uint64_t cancels) {
    return openings().cancels.load() != cancels;
}

} // namespace

// makePipe writes into shiftFault_ during member initialisation, so shiftFault_ must be
// constructed before pipe_.
StreamChannel::StreamChannel(const OpenOptions &options, const Mixer &mixer)
    : options_(options), pipe_(makePipe(options, shiftFault_)), path_(mixer) {}

// With shift minutes, the ring is file-backed and sized for the fastest station allowed, for
// example 5 minutes giving 5 × 60 × kShiftMaxBytesPerSecond bytes. If the file cannot be opened,
// `fault` keeps the reason and a kNetRingBytes ring is used instead.
std::unique_ptr<BytePipe> StreamChannel::makePipe(const OpenOptions &options, std::string &fault) {
    if (options.shift_minutes > 0) {
        const uint64_t capacity = uint64_t{options.shift_minutes} * 60 * kShiftMaxBytesPerSecond;
        if (auto file = ShiftFile::Open(ShiftFolder(), capacity, fault))
            return std::make_unique<BytePipe>(std::move(file));
    }
    return std::make_unique<BytePipe>(kNetRingBytes);
}

StreamChannel::~StreamChannel() {
    Close();
}

// Every part is told to abort before any is destroyed, so no part being torn down waits on another
// that is still running. Each pointer is null-checked, and the destructor calls this too.
void StreamChannel::Close() {
    abort_.store(true);
    pipe_->Abort();
    if (decoder_)
        decoder_->Abort();
    path_.Output().WakeProducer();
    if (net_)
        net_->Abort();
    if (feed_)
        feed_->Abort();
    if (hls_)
        hls_->Abort();
    hls_.reset();
    feed_.reset();
    decoder_.reset();
    net_.reset();
    path_.Close();
}

void StreamChannel::CancelOpenings() {
    Openings &all = openings();
    std::lock_guard lock(all.mutex);
    all.cancels.fetch_add(1);
    // An Open checks the count under its state's mutex before it waits, so
    // passing through that mutex here means it either saw the new count or
    // waits already and hears this.
    for (StreamState *state : all.waiting) {
        { std::lock_guard stateLock(state->mutex); }
        // Only runs after the count was raised, so a woken Open sees the cancel in its predicate.
        state->changed.notify_all();
    }
}

// The deadline and the cancel snapshot are taken once and shared by every nested attempt, so a
// playlist's entries all count against the same kOpenTimeout.
std::unique_ptr<StreamChannel> StreamChannel::Open(const std::string &url,
                                                   const OpenOptions &options, const Mixer &mixer,
                                                   int &error, std::string &text) {
    Attempt attempt;
    attempt.deadline = Clock::now() + kOpenTimeout;
    attempt.cancels = openings().cancels.load();
    std::unique_ptr<StreamChannel> channel;
    if (IsFileUrl(url)) {
        std::string why;
        if (const auto playlist = ReadLocalPlaylist(url, why)) {
            channel = openEntries(*playlist, url, options, mixer, 0, attempt);
        } else {
            attempt.error = BASS_ERROR_FILEOPEN;
            attempt.text = std::move(why);
        }
    } else {
        channel = openNested(url, options, mixer, 0, attempt);
    }
    // A cancel that came after openOne's last check still drops the channel it opened.
    if (channel && cancelledSince(attempt.cancels)) {
        channel.reset();
        attempt.error = BASS_ERROR_CANCEL;
        attempt.text.clear();
    }
    error = attempt.error;
    text = std::move(attempt.text);
    return channel;
}

// openOne gives either a channel, an error, or neither. Neither means the URL answered with a
// playlist body, which is followed one level deeper.
std::unique_ptr<StreamChannel> StreamChannel::openNested(const std::string &url,
                                                         const OpenOptions &options,
                                                         const Mixer &mixer, int depth,
                                                         Attempt &attempt) {
    std::string playlist;
    std::string playlistUrl;
    auto channel = openOne(url, options, mixer, attempt, playlist, playlistUrl);
    if (channel || attempt.error != 0)
        return channel;
    return openEntries(playlist, playlistUrl, options, mixer, depth, attempt);
}

std::unique_ptr<StreamChannel> StreamChannel::openEntries(const std::string &playlist,
                                                          const std::string &playlist_url,
                                                          const OpenOptions &options,
                                                          const Mixer &mixer, int depth,
                                                          Attempt &attempt) {
    // Entries are followed only while the next depth stays below kMaxPlaylistDepth. If it were 3,
    // entries of a top playlist open at depth 1 and theirs at depth 2, and a playlist found there
    // gives the playlist error.
    if (depth + 1 < kMaxPlaylistDepth) {
        for (const std::string &entry : ParsePlaylist(playlist)) {
            if (cancelledSince(attempt.cancels)) {
                attempt.error = BASS_ERROR_CANCEL;
                attempt.text.clear();
                return nullptr;
            }
            // `attempt` is shared, so the limit on attempts and the deadline cover every level
            // together, not each playlist alone.
            if (attempt.attempts >= kMaxPlaylistAttempts || Clock::now() >= attempt.deadline)
                break;
            const auto address = ResolveEntry(playlist_url, entry);
            // An entry that cannot be resolved is skipped and does not count as an attempt.
            if (!address)
                continue;
            ++attempt.attempts;
            if (auto opened = openNested(*address, options, mixer, depth + 1, attempt))
                return opened;
            if (attempt.error == BASS_ERROR_CANCEL)
                return nullptr;
        }
    }
    // When no entry plays, the last entry's own error is replaced by this one.
    attempt.error = BASS_ERROR_PLAYLIST;
    attempt.text = "Playlist has no entry that plays";
    return nullptr;
}

std::unique_ptr<StreamChannel>
StreamChannel::openOne(const std::string &url, const OpenOptions &options, const Mixer &mixer,
                       Attempt &attempt, std::string &playlist, std::string &playlist_url) {
    // Cleared so that openNested's check sees only this URL's outcome.
    attempt.error = 0;
    attempt.text.clear();
    std::unique_ptr<StreamChannel> channel(new StreamChannel(options, mixer));
    StreamState &state = channel->state_;
    // The index is only given when the pipe shifts; without one, HttpStream gets null.
    channel->net_ = std::make_unique<HttpStream>(
        url, options.read_playlists, options.kind, options.download, state, *channel->pipe_,
        channel->audioBytes_, channel->Output(),
        channel->pipe_->Shifts() ? &channel->index_ : nullptr);
    // After the channel, before the lock: it goes first, without the lock.
    const Waiting waiting(state);
    const auto cancelled = [&] {
        return cancelledSince(attempt.cancels);
    };
    const auto fail = [&](int code, std::string text) {
        attempt.error = code;
        attempt.text = std::move(text);
        return nullptr; // the channel's destructor stops its threads
    };
    // The state's own failure, in the listener's words.
    const auto failed = [&] {
        // A format failure with no text of its own gets the kind's generic text.
        return fail(state.error, state.error == BASS_ERROR_FORMAT && state.error_text.empty()
                                     ? FormatFailureText(options.kind)
                                     : state.error_text);
    };

    std::unique_lock lock(state.mutex);
    // The answer must come within kHeadTimeout, or sooner if the overall deadline is nearer.
    const auto headDeadline = std::min(attempt.deadline, Clock::now() + kHeadTimeout);
    const bool answered = state.changed.wait_until(lock, headDeadline, [&] {
        return state.phase != StreamState::Phase::Connecting || cancelled();
    });
    if (cancelled())
        return fail(BASS_ERROR_CANCEL, {});
    // The message tells a server that never answered from one that answered but sent no audio.
    if (!answered)
        return fail(BASS_ERROR_TIMEOUT,
                    (state.answered ? "No audio from " : "No answer from ") + HostOf(url));
    switch (state.phase) {
    case StreamState::Phase::Failed:
        return failed();
    // Returns null with no error: openNested treats that as a playlist to follow.
    case StreamState::Phase::Playlist:
        playlist = std::move(state.playlist_body);
        playlist_url = state.effective_url;
        return nullptr;
    case StreamState::Phase::Hls: {
        // Whatever the call: an HLS station is its own container.
        const std::string hlsUrl = state.effective_url;
        std::string body = std::move(state.playlist_body);
        HlsFeed::Fit fit = HlsFeed::Fit::No;
        // With a shifting pipe, HlsFeed first tries to write the segments into the pipe. It is
        // built without the lock held, then checked under it until it tells whether the stream
        // fits.
        if (channel->pipe_->Shifts()) {
            lock.unlock();
            channel->feed_ =
                std::make_unique<HlsFeed>(hlsUrl, body, state, *channel->pipe_, channel->index_,
                                          channel->Output(), channel->audioBytes_);
            lock.lock();
            state.changed.wait_until(lock, attempt.deadline, [&] {
                // May set shiftFault_, which TimeShift later reports.
                fit = channel->feed_->SettledLocked(channel->shiftFault_);
                return fit != HlsFeed::Fit::Unknown || state.phase == StreamState::Phase::Failed ||
                       cancelled();
            });
            if (fit == HlsFeed::Fit::Unknown)
                break; // failed, cancelled or late: told below
        }
        lock.unlock();
        // Only a fitting feed is read through the pipe by a Segments decoder. Otherwise HlsSource
        // decodes straight to the output, and this stream has no time shift.
        if (fit == HlsFeed::Fit::Yes) {
            channel->decoder_ = std::make_unique<StreamDecoder>(
                StreamKind::Segments, "", *channel->pipe_, channel->Output(),
                channel->path_.Levelled(), state, channel->decoded_, channel->abort_,
                &channel->index_);
        } else {
            // The feed wrote nothing, and goes; the pipe stays unused.
            channel->feed_.reset();
            channel->hls_ = std::make_unique<HlsSource>(
                hlsUrl, std::move(body), state, channel->Output(), channel->path_.Levelled(),
                channel->decoded_, channel->audioBytes_);
        }
        lock.lock();
        break;
    }
    default: {
        // Copied under the lock, because once it is released the network thread may change the
        // state.
        const std::string mediaType = state.media_type;
        lock.unlock();
        channel->decoder_ = std::make_unique<StreamDecoder>(
            options.kind, mediaType, *channel->pipe_, channel->Output(), channel->path_.Levelled(),
            state, channel->decoded_, channel->abort_,
            channel->pipe_->Shifts() ? &channel->index_ : nullptr);
        lock.lock();
        break;
    }
    }
    // The second wait uses its own kFirstAudioTimeout, measured from now, still capped by the
    // overall deadline.
    const auto audioDeadline = std::min(attempt.deadline, Clock::now() + kFirstAudioTimeout);
    const bool settled = state.changed.wait_until(lock, audioDeadline, [&] {
        return state.first_audio || state.phase == StreamState::Phase::Failed || cancelled();
    });
    if (cancelled())
        return fail(BASS_ERROR_CANCEL, {});
    if (!settled)
        return fail(BASS_ERROR_TIMEOUT, "No audio from " + HostOf(url));
    // Settled without first audio means the phase is Failed.
    if (!state.first_audio)
        return failed();
    lock.unlock();
    if (channel->Shifts()) {
        // Now that the stream's rate is known, the buffer holds the minutes
        // asked for, not the most any station could need.
        const double bytesPerSecond = kOutputRateHz / std::max(channel->framesPerByte(), 1e-3);
        channel->pipe_->Bound(static_cast<uint64_t>(bytesPerSecond * 1.1 * 60.0 *
                                                    static_cast<double>(options.shift_minutes)));
    }
    return channel;
}

// Returns what is already in hand beyond the heard position, as frames decoded but unplayed plus
// bytes received but undecoded.
StreamChannel::Ahead StreamChannel::ahead() {
    const uint64_t end = pipe_->Kept().end;
    const uint64_t position = Output().Position();
    // A seekable stream's packets know their place to the byte; of the
    // others (an Ogg page holds several packets) only the reading's place
    // is known, the bytes in FFmpeg's hands counted as unread.
    if (decoder_ && decoder_->Seekable()) {
        // For example, reached at frame 10000 with the output at 9000 gives 1000 frames. An offset
        // of 480000 against an end of 500000 gives 20000 bytes. The min calls keep both from going
        // below zero.
        if (const std::optional<ShiftIndex::Point> reached = decoder_->Reached())
            return {reached->frames - std::min(reached->frames, position),
                    end - std::min(end, reached->offset)};
    }
    return {Output().QueuedFrames(), end - std::min(end, pipe_->ReadOffset())};
}

// For example, 1000 frames plus 20000 bytes at 3 frames per byte gives 61000 frames.
double StreamChannel::framesOf(const Ahead &ahead) const {
    return static_cast<double>(ahead.frames) + static_cast<double>(ahead.bytes) * framesPerByte();
}

// The ratio of all frames decoded to all bytes decoded. Before anything is decoded, it uses the
// output rate over the highest byte rate allowed, so byte counts are not overstated.
double StreamChannel::framesPerByte() const {
    const uint64_t bytes = decoded_.bytes.load();
    const uint64_t frames = decoded_.frames.load();
    if (bytes == 0 || frames == 0)
        return static_cast<double>(kOutputRateHz) / kShiftMaxBytesPerSecond;
    return static_cast<double>(frames) / static_cast<double>(bytes);
}

// Clears lead_ so the next Resume measures it again.
void StreamChannel::Stopped() {
    if (Shifts())
        pipe_->Discard();
    std::lock_guard lock(leadMutex_);
    lead_.reset();
}

double StreamChannel::leadFrames() {
    std::lock_guard lock(leadMutex_);
    return lead_ ? framesOf(*lead_) : 0.0;
}

// Reports the playable span in output frames. `live` is where playing would stand with only the
// lead burst in hand: a position of 100000, 61000 frames ahead and a lead of 40000 gives 121000.
int StreamChannel::TimeShift(uint64_t &oldest, uint64_t &live, bool &seekable, std::string &fault) {
    if (!Shifts()) {
        fault = shiftFault_;
        return BASS_ERROR_NOTAVAIL;
    }
    fault = pipe_->Fault();
    seekable = decoder_ && decoder_->Seekable();
    // A long hold wraps the ring with nothing decoded: its points into the
    // bytes given up go here.
    index_.Trim(pipe_->Kept().oldest);
    const uint64_t position = Output().Position();
    const double ahead = framesOf(this->ahead()) - leadFrames();
    live = position + static_cast<uint64_t>(std::max(ahead, 0.0));
    const std::optional<ShiftIndex::Point> first = index_.First();
    // `oldest` never goes past the heard position, even when the index starts later.
    oldest = first ? std::min(first->frames, position) : position;
    return BASS_OK;
}

// Waits up to kSeekWait for the decoder to take the seek, then returns seekTo's result whatever
// the wait gave.
int StreamChannel::Seek(uint64_t frames) {
    if (!decoder_ || !Shifts() || !decoder_->Seekable())
        return BASS_ERROR_NOTAVAIL;
    const int result = seekTo(frames);
    decoder_->AwaitSeek(kSeekWait);
    return result;
}

// Polls every kSeekPoll, and stops early if the stream has ended.
void StreamChannel::AwaitRestart() {
    // The new place's first audio in hand before playing goes on: a sound
    // server would otherwise take the ring's silence for what it holds
    // ahead, and play it.
    const auto until = Clock::now() + kSeekWait;
    while ((!Output().Restarted() || Output().QueuedFrames() < kSeekStartFrames) &&
           Clock::now() < until && !Ended())
        std::this_thread::sleep_for(kSeekPoll);
}

// The result of TimeShift is not checked. Seek has already required a shifting pipe, and the call
// also trims the index.
int StreamChannel::seekTo(uint64_t frames) {
    uint64_t oldest = 0;
    uint64_t live = 0;
    bool seekable = false;
    std::string fault;
    TimeShift(oldest, live, seekable, fault);
    const BytePipe::Span kept = pipe_->Kept();
    const double perByte = framesPerByte();
    if (frames >= live) {
        // Live: the newest bytes but the burst that playing live keeps in
        // hand (the decoder's lead in the ring refills from them).
        const auto lead = static_cast<uint64_t>(leadFrames() / perByte);
        // At 3 frames per byte, a 40000-frame lead is 13333 bytes, so an end of 5,000,000 restarts
        // at 4,986,667, clamped to the oldest byte kept.
        decoder_->Seek(kept.end - std::min(kept.end - kept.oldest, lead), live, 0);
        return BASS_OK;
    }
    // A place older than anything kept restarts at the oldest.
    frames = std::max(frames, oldest);
    // From a point a little before the place: the decoder's first frame,
    // which has nothing before it to build on, falls before it, unheard.
    const std::optional<ShiftIndex::Point> point =
        index_.Before(frames - std::min(frames, kSeekLeadFrames));
    // No point before the place: play from the first point the index holds.
    if (!point) {
        const std::optional<ShiftIndex::Point> first = index_.First();
        if (!first)
            return BASS_ERROR_NOTAVAIL;
        decoder_->Seek(first->offset, first->frames, 0);
        return BASS_OK;
    }
    const uint64_t skip = frames - point->frames;
    // Near enough: the decoder decodes and drops `skip` frames to land exactly.
    if (skip <= kSeekDecodeFrames) {
        decoder_->Seek(point->offset, point->frames, skip);
        return BASS_OK;
    }
    // Far past what was decoded (after a long hold): the place the bitrate
    // gives, where the decoder finds the next frame.
    const auto offset = point->offset + static_cast<uint64_t>(static_cast<double>(skip) / perByte);
    decoder_->Seek(std::min(offset, kept.end), frames, 0);
    return BASS_OK;
}

// The lead is measured on the first Resume after Stopped and kept through later ones, so
// TimeShift's `live` stays steady.
void StreamChannel::Resume() {
    if (Shifts()) {
        pipe_->SetKeeping(true);
        std::lock_guard lock(leadMutex_);
        if (!lead_)
            lead_ = ahead();
    }
    // Through the mutex: a retry's wait either saw the run state or hears this.
    { std::lock_guard lock(state_.mutex); }
    state_.changed.notify_all();
}

// Each title's span in output frames. A title whose offset the index no longer maps starts at
// `oldest`, and the last title runs to `live`.
std::vector<StreamChannel::KeptTitle> StreamChannel::KeptTitles() {
    std::vector<KeptTitle> kept;
    uint64_t oldest = 0;
    uint64_t live = 0;
    bool seekable = false;
    std::string fault;
    if (TimeShift(oldest, live, seekable, fault) != BASS_OK)
        return kept;
    const uint64_t oldestByte = pipe_->Kept().oldest;
    const std::deque<ShiftIndex::Title> titles = index_.Titles();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        KeptTitle title;
        title.text = titles[i].text;
        title.start = std::max(index_.FramesAt(titles[i].offset).value_or(oldest), oldest);
        title.end =
            i + 1 < titles.size() ? index_.FramesAt(titles[i + 1].offset).value_or(oldest) : live;
        title.end = std::max(title.end, title.start);
        // Whole only if its first byte is still kept and a later title has ended it. Titles at
        // 1000 and 90000 with the oldest byte at 5000 leave the first not whole.
        title.whole = titles[i].offset >= oldestByte && i + 1 < titles.size();
        kept.push_back(std::move(title));
    }
    return kept;
}

// Looks for a cut in a window of bytes around `change`. At 48000 Hz and 1/3 byte per frame, 6 s
// before is 96000 bytes, plus a 16000-byte margin, all clamped to what is kept.
uint64_t StreamChannel::cutAround(uint64_t change, FrameFormat format, double before_s,
                                  double after_s) {
    const BytePipe::Span kept = pipe_->Kept();
    const double bytesPerFrame = 1.0 / framesPerByte();
    const auto before = static_cast<uint64_t>(before_s * kOutputRateHz * bytesPerFrame);
    const auto after = static_cast<uint64_t>(after_s * kOutputRateHz * bytesPerFrame);
    // A second more either side: the decoder's first frames and the
    // resampler's delay stay out of the window.
    const auto margin = static_cast<uint64_t>(kOutputRateHz * bytesPerFrame);
    // The min keeps the subtraction from wrapping when `change` is near zero.
    const uint64_t from = std::max(kept.oldest, change - std::min(change, before + margin));
    const uint64_t to = std::min(kept.end, change + after + margin);
    if (to <= from)
        return change;
    std::vector<uint8_t> bytes(to - from);
    if (!pipe_->CopyKept(from, bytes))
        return change;
    // Falls back to the change itself when the window is empty, the copy fails or FrameCut finds
    // no cut.
    return FrameCut(bytes, from, change, format, before_s, after_s).value_or(change);
}

// Only formats whose kept bytes are frames that can be cut and copied: Ogg pages and FLAC heads
// are refused, and so is a channel without shift or decoder.
std::optional<FrameFormat> StreamChannel::keptFrames() const {
    const std::optional<FrameFormat> format =
        Shifts() && decoder_ ? decoder_->Format() : std::nullopt;
    if (!format || *format == FrameFormat::OggPage || *format == FrameFormat::FlacHead)
        return std::nullopt;
    return format;
}

int StreamChannel::SaveTitle(std::size_t index, const std::string &folder,
                             const std::string &station, double before_s, double after_s,
                             std::string &name, std::string &fault) {
    const std::optional<FrameFormat> format = keptFrames();
    if (!format)
        return BASS_ERROR_NOTAVAIL;
    const std::deque<ShiftIndex::Title> titles = index_.Titles();
    const BytePipe::Span kept = pipe_->Kept();
    // Not available when the index is out of range, or when the next title starts at or before the
    // oldest kept byte, so nothing of this one remains.
    if (index >= titles.size() ||
        (index + 1 < titles.size() && titles[index + 1].offset <= kept.oldest))
        return BASS_ERROR_NOTAVAIL;
    const bool startKept = titles[index].offset >= kept.oldest;
    const bool ended = index + 1 < titles.size();
    const uint64_t from =
        startKept ? cutAround(titles[index].offset, *format, before_s, after_s) : kept.oldest;
    const uint64_t to =
        ended ? cutAround(titles[index + 1].offset, *format, before_s, after_s) : kept.end;
    // A cut that lands at or before the start gives an empty song, which is refused.
    std::vector<uint8_t> song(to > from ? to - from : 0);
    if (song.empty() || !pipe_->CopyKept(from, song))
        return BASS_ERROR_NOTAVAIL;
    // A song whose start is no longer kept starts at its first whole frame.
    std::size_t first = 0;
    if (!startKept) {
        const FrameFormat formats[] = {*format};
        const auto chain = FindFrameChain(song, formats);
        if (!chain)
            return BASS_ERROR_NOTAVAIL;
        first = chain->offset_bytes;
    }
    const std::string title = StreamTitleOf(titles[index].text);
    // Named partial unless both its start and its end were cut.
    name = WriteSongFile(folder, title, station, !(startKept && ended), *format,
                         std::span(song).subspan(first), fault);
    return name.empty() ? BASS_ERROR_CREATE : BASS_OK;
}

// Recording starts at the index point at or before the heard position, or at the first point if
// none is before it. The writer copies forward from there.
int StreamChannel::StartAsReceived(uint32_t encoder, AsReceivedOptions options, uint32_t &running,
                                   std::string &fault) {
    const std::optional<FrameFormat> format = keptFrames();
    if (!format)
        return BASS_ERROR_NOTAVAIL;
    options.format = *format;
    // From the index point at or before what is heard: the first byte of a
    // frame.
    const std::optional<ShiftIndex::Point> heard = index_.Before(Output().Position());
    const std::optional<ShiftIndex::Point> first = index_.First();
    if (!heard && !first)
        return BASS_ERROR_NOTAVAIL;
    const uint64_t start = heard ? heard->offset : first->offset;
    const double bytesPerSecond = kOutputRateHz / framesPerByte();
    const bool split = !options.folder.empty();
    // Copied out because `options` is moved into Open inside the factory.
    const std::string path = options.path;
    return path_.AddEncoder(
        path.c_str(), split,
        [&](int &error, std::string &why) -> std::unique_ptr<OutputPath::Encoder> {
            // Read before the move: the order in which Open's arguments are evaluated is
            // unspecified, so these must not come from `options` inside the call.
            const double before = options.before_s;
            const double after = options.after_s;
            const FrameFormat frames = options.format;
            auto writer = AsReceivedWriter::Open(
                std::move(options), *pipe_, index_,
                [this, frames, before, after](uint64_t change) {
                    return cutAround(change, frames, before, after);
                },
                bytesPerSecond, start, why);
            if (!writer) {
                error = BASS_ERROR_CREATE;
                return nullptr;
            }
            return std::make_unique<AsReceivedEncoder>(encoder, std::move(writer));
        },
        running, fault);
}

bool StreamChannel::Ended() {
    std::lock_guard lock(state_.mutex);
    return state_.ended;
}

// A wait that is due or past reads 0. A 0.2 ms wait reads 1 ms after rounding up.
uint32_t StreamChannel::Reconnects(std::string &reason, uint32_t &wait_ms) {
    std::lock_guard lock(state_.mutex);
    reason = state_.reconnect_reason;
    wait_ms = 0;
    if (state_.next_try) {
        // Rounded up: a wait that has not ended reads at least 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *state_.next_try - std::chrono::steady_clock::now());
        if (left.count() > 0)
            wait_ms = static_cast<uint32_t>(left.count());
    }
    return state_.reconnects;
}

// Null when the options did not ask to keep the HTTP tags, whatever was received.
std::optional<std::string> StreamChannel::HttpTags() {
    if (!options_.keep_http_tags)
        return std::nullopt;
    std::lock_guard lock(state_.mutex);
    return state_.http_tags;
}

std::optional<std::string> StreamChannel::Meta() {
    std::lock_guard lock(state_.mutex);
    return state_.meta;
}

// The content length when the server gave one, otherwise the count of audio bytes received so far.
uint64_t StreamChannel::FilePosition() {
    {
        std::lock_guard lock(state_.mutex);
        if (state_.content_length_bytes)
            return *state_.content_length_bytes;
    }
    return audioBytes_.load();
}

} // namespace audio
