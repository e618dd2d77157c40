/*
 * Fetches HLS playlists and segments into memory with one reused curl easy handle, driven through
 * a multi handle on the caller's thread, so that a set abort flag is heard between polls, or at
 * once after Wake. Get resets the per-fetch fields, pumps TakeTurn and curl_multi_poll until the
 * transfer ends or aborts, then reports in a fixed order: abort, body over its cap, transport
 * fault, non-2xx status, success. The static callbacks reach the fetcher through their userdata
 * pointer and fill body_, statusLine_ and tooLarge_. FindMediaPlaylist walks master playlists down
 * to a media playlist with Get.
 */
#include "audio/hls/hls_fetch.h"

#include <string_view>

#include "audio/audio.h"
#include "audio/format/hls_playlist.h"
#include "audio/format/playlist.h"
#include "audio/net/transfer.h"

namespace audio {

namespace {

// How long one curl_multi_poll may sleep; Wake ends it at once anyway.
constexpr int kPollTimeoutMs = 500;

} // namespace

// Either handle is null when curl cannot allocate it; Get then answers BASS_ERROR_MEMORY instead
// of using it.
HlsFetcher::HlsFetcher(const std::atomic<bool> &abort)
    : abort_(abort), easy_(curl_easy_init()), multi_(curl_multi_init()) {}

HlsFetcher::~HlsFetcher() {
    if (easy_ != nullptr)
        curl_easy_cleanup(easy_);
    if (multi_ != nullptr)
        curl_multi_cleanup(multi_);
}

// curl_multi_wakeup makes a curl_multi_poll under way in Get return at once, so the loop checks
// abort_ without sitting out kPollTimeoutMs.
void HlsFetcher::Wake() {
    if (multi_ != nullptr)
        curl_multi_wakeup(multi_);
}

// Returning fewer bytes than curl handed over makes curl end the transfer with a write error;
// abort and the cap both use that, and tooLarge_ marks the cap's case for Get.
std::size_t HlsFetcher::bodyCallback(char *data, std::size_t size, std::size_t count, void *self) {
    auto *fetcher = static_cast<HlsFetcher *>(self);
    const std::size_t bytes = size * count;
    if (fetcher->abort_.load())
        return 0;
    // Subtracting keeps the check from overflowing, since body_ never grows past maxBytes_: with a
    // cap of 100 and 90 bytes held, a 20-byte chunk gives 20 > 10 and ends the fetch.
    if (bytes > fetcher->maxBytes_ - fetcher->body_.size()) {
        fetcher->tooLarge_ = true;
        return 0;
    }
    fetcher->body_.append(data, bytes);
    return bytes;
}

std::size_t HlsFetcher::headerCallback(char *data, std::size_t size, std::size_t count,
                                       void *self) {
    auto *fetcher = static_cast<HlsFetcher *>(self);
    std::string_view line(data, size * count);
    // Each response's status line, redirects' included: the last one stays.
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        fetcher->statusLine_ = std::string(line.substr(0, 256));
    }
    return size * count;
}

// Any non-zero return makes curl abort the transfer, so an abort is heard inside curl as well as
// between polls.
int HlsFetcher::progressCallback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HlsFetcher *>(self)->abort_.load() ? 1 : 0;
}

FetchResult HlsFetcher::Get(const std::string &url, std::size_t max_bytes,
                            const std::optional<ByteRange> &range, const std::string &too_large) {
    FetchResult result;
    if (easy_ == nullptr || multi_ == nullptr) {
        result.error = BASS_ERROR_MEMORY;
        return result;
    }
    body_.clear();
    statusLine_.clear();
    maxBytes_ = max_bytes;
    tooLarge_ = false;

    CURL *e = easy_;
    // Without the reset, options of the previous fetch, such as its range, would carry over to
    // this one.
    curl_easy_reset(e); // the connection cache stays
    SetUpTransfer(e, url,
                  {&HlsFetcher::headerCallback, &HlsFetcher::bodyCallback,
                   &HlsFetcher::progressCallback, this});
    // A transfer slower than one byte a second for kFetchStallTimeout, or unfinished after
    // kFetchTimeout, ends with CURLE_OPERATION_TIMEDOUT, which becomes BASS_ERROR_TIMEOUT below.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kFetchStallTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(kFetchTimeout.count()));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    std::string rangeText;
    if (range) {
        // Offset 100 with length 50 asks for 100-149; with no length, or a zero one, 100- asks for
        // everything from there on.
        rangeText = std::to_string(range->offset) + "-";
        if (range->length && *range->length > 0)
            rangeText += std::to_string(range->offset + *range->length - 1);
        curl_easy_setopt(e, CURLOPT_RANGE, rangeText.c_str());
    }
    curl_multi_add_handle(multi_, e);
    CURLcode code = CURLE_OK;
    TransferTurn turn = TransferTurn::Running;
    while (turn == TransferTurn::Running && !abort_.load()) {
        turn = TakeTurn(multi_, code);
        if (turn == TransferTurn::Running)
            curl_multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
    }
    curl_multi_remove_handle(multi_, e);
    const bool done = turn == TransferTurn::Ended;

    char *effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    result.effective_url = effective != nullptr ? effective : url;
    const std::string host = HostOf(result.effective_url);
    // An abort or the cap also ends curl's transfer with an error code, so both are checked before
    // the code, or they would read as connection faults.
    if (abort_.load()) {
        result.aborted = true;
        result.error = BASS_ERROR_CANCEL;
        return result;
    }
    if (tooLarge_) {
        result.error = BASS_ERROR_FORMAT;
        result.failure = too_large;
        return result;
    }
    if (!done || code != CURLE_OK) {
        result.error = code == CURLE_OPERATION_TIMEDOUT ? BASS_ERROR_TIMEOUT : BASS_ERROR_CONNECT;
        result.failure = FailureText(FaultOf(e, code), host);
        if (result.failure.empty())
            result.failure = (statusLine_.empty() ? "No answer from " : "No audio from ") + host;
        return result;
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        result.error = BASS_ERROR_HTTP;
        result.failure = statusLine_.empty() ? "No answer from " + host : statusLine_;
        return result;
    }
    result.ok = true;
    result.body = std::move(body_);
    return result;
}

bool LooksLikeText(const std::string &body) {
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (body[first] == '<' || StartsLikeHls(body));
}

std::string TooLargeText(bool playlist) {
    return playlist ? "Playlist too large" : "Segment too large";
}

PlaylistFound FindMediaPlaylist(HlsFetcher &fetcher, std::string &url, std::string &body,
                                FetchResult &failure) {
    for (int depth = 0; depth < kMaxPlaylistDepth; ++depth) {
        if (body.empty()) {
            FetchResult fetched =
                fetcher.Get(url, kMaxHlsPlaylistBytes, std::nullopt, TooLargeText(true));
            if (!fetched.ok) {
                failure = std::move(fetched);
                return PlaylistFound::FetchFailed;
            }
            // The address after redirects, so ChooseVariant gets the one the playlist actually
            // came from.
            url = std::move(fetched.effective_url);
            body = std::move(fetched.body);
        }
        if (!IsHlsPlaylist(body)) {
            failure.error = BASS_ERROR_FORMAT;
            return PlaylistFound::No;
        }
        if (!IsMasterPlaylist(body))
            return PlaylistFound::Yes;
        const auto variant = ChooseVariant(body, url);
        if (!variant)
            break;
        url = *variant;
        // An empty body makes the next pass fetch the chosen variant.
        body.clear();
    }
    failure.error = BASS_ERROR_PLAYLIST;
    failure.failure = "Playlist has no entry that plays";
    return PlaylistFound::No;
}

} // namespace audio
