#pragma once

// Whole-body HTTP fetches for HLS playlists and segments, with libcurl on
// the calling thread: http and https only (certificates verified), redirects
// followed up to kMaxRedirects (transfer.h), the connection kept for the
// next fetch, the body read into memory up to a cap, and the transfer given
// up when it stalls or takes too long. One HlsFetcher serves one thread at a time;
// Wake, from any thread, ends a fetch under way once its abort flag is set.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace audio {

// A segment is read up to this size; a larger one is skipped.
inline constexpr std::size_t kMaxHlsSegmentBytes = 16 * 1024 * 1024;
// Segments back from the live edge where playing starts, at most.
inline constexpr uint64_t kLiveEdgeSegments = 3;
// Segments in a row that fail before the first audio fail the opening (a
// live station would be passed over for ever).
inline constexpr int kMaxFailedSegments = 3;

// A fetch with no byte for this long, or not done after the second, has
// failed.
inline constexpr std::chrono::seconds kFetchStallTimeout{10};
inline constexpr std::chrono::seconds kFetchTimeout{30};

struct FetchResult {
    bool ok = false;
    bool aborted = false;
    std::string body;
    std::string effective_url; // after redirects
    int error = 0;             // a BASS_ERROR_* code unless ok
    std::string failure;       // BASS_ErrorGetText's words for it
};

// A part of a resource: from `offset`, `length` bytes (all after it when
// none).
struct ByteRange {
    uint64_t offset = 0;
    std::optional<uint64_t> length;
};

class HlsFetcher {
public:
    explicit HlsFetcher(const std::atomic<bool> &abort);
    ~HlsFetcher();

    HlsFetcher(const HlsFetcher &) = delete;
    HlsFetcher &operator=(const HlsFetcher &) = delete;

    // Fetches `url` (`range` of it when given) whole; a body of more than
    // `max_bytes` fails with `too_large` as its failure text.
    FetchResult Get(const std::string &url, std::size_t max_bytes,
                    const std::optional<ByteRange> &range, const std::string &too_large);

    // Any thread: a fetch under way looks at the abort flag now.
    void Wake();

private:
    static std::size_t bodyCallback(char *data, std::size_t size, std::size_t count, void *self);
    static std::size_t headerCallback(char *data, std::size_t size, std::size_t count, void *self);
    static int progressCallback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    const std::atomic<bool> &abort_;
    CURL *easy_ = nullptr;
    CURLM *multi_ = nullptr;
    // Of the fetch under way.
    std::string body_;
    std::string statusLine_;
    std::size_t maxBytes_ = 0;
    bool tooLarge_ = false;
};

// Whether a segment's body is text, as a server's error page is, rather
// than audio.
bool LooksLikeText(const std::string &body);

// The failure text of a body over its cap.
std::string TooLargeText(bool playlist);

// How FindMediaPlaylist ended: with the media playlist, or `failure` says
// why not: a fetch failed (an attempt of the channel's, unless aborted), or
// what came was no playlist that plays.
enum class PlaylistFound { Yes, FetchFailed, No };

// The media playlist to play, from `url`, which answered `body` ("": fetch
// it): a master playlist's variant (ChooseVariant), up to kMaxPlaylistDepth
// masters deep. On Yes, `url` and `body` are the media playlist's.
PlaylistFound FindMediaPlaylist(HlsFetcher &fetcher, std::string &url, std::string &body,
                                FetchResult &failure);

} // namespace audio
