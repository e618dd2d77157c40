#pragma once

// What a stream channel's network and decode threads report to the thread
// that opens the channel and to the API: guarded by `mutex`, with `changed`
// signalled on every change the opener waits for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace audio {

// Called with the raw body as it arrives (metadata included), on the
// network thread; with (nullptr, 0) once the body has ended.
struct DownloadCallback {
    void (*proc)(const void *buffer, uint32_t length, void *user) = nullptr;
    void *user = nullptr;
};

struct StreamState {
    enum class Phase {
        Connecting, // no body yet
        Streaming,  // the head is in and the body is audio
        Playlist,   // the body was a playlist, read into playlist_body
        Hls,        // the body was an HLS playlist, in playlist_body ("" when too long)
        Failed,     // see error
    };

    std::mutex mutex;
    std::condition_variable changed;

    Phase phase = Phase::Connecting;
    bool answered = false;     // a success head has arrived (the body may not have)
    int error = 0;             // a BASS_ERROR_* code when Failed
    std::string error_text;    // what BASS_ErrorGetText says of it; "" when the code says all
    std::string http_tags;     // the final head as a tag block
    std::string media_type;    // of the final head
    std::string effective_url; // after redirects
    std::string playlist_body; // when Playlist or Hls
    std::optional<uint64_t> content_length_bytes;
    std::optional<std::string> meta; // the last ICY metadata text
    bool first_audio = false;        // the decoder has queued its first frames
    bool ended = false;              // the decoder has queued its last frames
    // Connection attempts since the audio last flowed, and why the latest
    // one failed (worded as error_text; "" while none has failed).
    uint32_t reconnects = 0;
    std::string reconnect_reason;
    // When the next attempt starts, while the network thread waits for it
    // (WaitToRetry); nullopt while an attempt runs, none is wanted, or the
    // retries are held because the channel does not play.
    std::optional<std::chrono::steady_clock::time_point> next_try;

    // The first failure wins; later ones (the teardown's) are dropped.
    void Fail(int code, std::string text = {}) {
        {
            std::lock_guard lock(mutex);
            if (phase == Phase::Failed)
                return;
            phase = Phase::Failed;
            error = code;
            error_text = std::move(text);
        }
        changed.notify_all();
    }
};

} // namespace audio
