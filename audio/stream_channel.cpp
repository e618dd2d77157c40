/*
 * Opens a network stream as a playing channel. An HttpStream thread fills the pipe and the shared
 * StreamState, and once the response head is in, a StreamDecoder thread turns the bytes into the
 * channel's output. Opening waits on state.changed twice, first for the head and then for the
 * first queued audio or a failure, all within one overall deadline. A playlist response makes
 * openNested try its entries in turn, recursing into nested playlists, with the depth, the attempt
 * count and the deadline shared across the whole tree.
 */
#include "audio/stream_channel.h"

#include <algorithm>

#include "audio/audio.h"
#include "audio/playlist.h"

namespace audio {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

StreamChannel::StreamChannel(const OpenOptions &options, const Mixer &mixer)
    : options_(options), path_(mixer) {}

StreamChannel::~StreamChannel() {
    Close();
}

// Each wait is ended first: the flag, the pipe, the output's producer, then the network. Resetting
// decoder_ joins its thread, so this order lets that join return.
void StreamChannel::Close() {
    abort_.store(true);
    pipe_.Abort();
    path_.Output().WakeProducer();
    if (net_)
        net_->Abort();
    decoder_.reset();
    net_.reset();
    path_.Close();
}

std::unique_ptr<StreamChannel> StreamChannel::Open(const std::string &url,
                                                   const OpenOptions &options, const Mixer &mixer,
                                                   int &error) {
    // Counts entries tried across every level of nested playlists, since openNested passes it on
    // by reference.
    int attempts = 0;
    return openNested(url, options, mixer, 0, attempts, Clock::now() + kOpenTimeout, error);
}

std::unique_ptr<StreamChannel>
StreamChannel::openNested(const std::string &url, const OpenOptions &options, const Mixer &mixer,
                          int depth, int &attempts, Clock::time_point deadline, int &error) {
    std::string playlist;
    std::string playlistUrl;
    auto channel = openOne(url, options, mixer, deadline, error, playlist, playlistUrl);
    // openOne leaves error at 0 with no channel only for a playlist response, so any other outcome
    // is final.
    if (channel || error != 0)
        return channel;
    // A playlist: its first entry that opens.
    error = BASS_ERROR_PLAYLIST;
    // Depth starts at 0 for the URL given to Open; a playlist met at depth kMaxPlaylistDepth - 1
    // fails without any of its entries being tried.
    if (depth + 1 >= kMaxPlaylistDepth)
        return nullptr;
    for (const std::string &entry : ParsePlaylist(playlist)) {
        if (attempts >= kMaxPlaylistAttempts || Clock::now() >= deadline)
            break;
        const auto address = ResolveEntry(playlistUrl, entry);
        if (!address)
            continue;
        ++attempts;
        int entryError = 0;
        // An entry's own error is dropped: when no entry opens, the call reports only
        // BASS_ERROR_PLAYLIST.
        if (auto opened =
                openNested(*address, options, mixer, depth + 1, attempts, deadline, entryError))
            return opened;
    }
    error = BASS_ERROR_PLAYLIST;
    return nullptr;
}

std::unique_ptr<StreamChannel>
StreamChannel::openOne(const std::string &url, const OpenOptions &options, const Mixer &mixer,
                       Clock::time_point deadline, int &error, std::string &playlist,
                       std::string &playlist_url) {
    error = 0;
    // Made before anything runs, since the network thread writes into the channel's state, pipe
    // and byte count as soon as it starts.
    std::unique_ptr<StreamChannel> channel(new StreamChannel(options, mixer));
    StreamState &state = channel->state_;
    channel->net_ = std::make_unique<HttpStream>(url, options.read_playlists, options.download,
                                                 state, channel->pipe_, channel->audioBytes_);

    std::unique_lock lock(state.mutex);
    // The head wait uses the shorter of its own timeout and what remains of the overall deadline.
    const auto headDeadline = std::min(deadline, Clock::now() + kHeadTimeout);
    if (!state.changed.wait_until(lock, headDeadline,
                                  [&] { return state.phase != StreamState::Phase::Connecting; })) {
        error = BASS_ERROR_TIMEOUT;
        return nullptr; // the channel's destructor stops its threads
    }
    switch (state.phase) {
    case StreamState::Phase::Failed:
        error = state.error;
        return nullptr;
    case StreamState::Phase::Playlist:
        playlist = std::move(state.playlist_body);
        playlist_url = state.effective_url;
        return nullptr;
    default:
        break;
    }
    // Copied under the lock, which is then released while the decoder is made, because the
    // decoder's thread takes the same mutex.
    const std::string mediaType = state.media_type;
    lock.unlock();
    channel->decoder_ =
        std::make_unique<StreamDecoder>(options.kind, mediaType, channel->pipe_, channel->Output(),
                                        state, channel->decoded_, channel->abort_);
    lock.lock();
    const auto audioDeadline = std::min(deadline, Clock::now() + kFirstAudioTimeout);
    if (!state.changed.wait_until(lock, audioDeadline, [&] {
            return state.first_audio || state.phase == StreamState::Phase::Failed;
        })) {
        error = BASS_ERROR_TIMEOUT;
        return nullptr;
    }
    // The wait also ends on Failed, whose error is reported here.
    if (!state.first_audio) {
        error = state.error;
        return nullptr;
    }
    return channel;
}

std::optional<std::string> StreamChannel::HttpTags() {
    // Without keep_http_tags the tags are never offered, whatever the state holds.
    if (!options_.keep_http_tags)
        return std::nullopt;
    std::lock_guard lock(state_.mutex);
    return state_.http_tags;
}

std::optional<std::string> StreamChannel::Meta() {
    std::lock_guard lock(state_.mutex);
    return state_.meta;
}

uint64_t StreamChannel::FilePosition() {
    {
        std::lock_guard lock(state_.mutex);
        // The Content-Length when the response gave one; otherwise the audio bytes the HttpStream
        // has counted so far.
        if (state_.content_length_bytes)
            return *state_.content_length_bytes;
    }
    return audioBytes_.load();
}

} // namespace audio
