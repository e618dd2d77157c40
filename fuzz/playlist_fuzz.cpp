// Playlists (audio/format/playlist.h) as a server may send them: PLS, M3U or ASX
// text of any bytes, against a playlist address of any form. Every entry
// must be a non-empty trimmed string without control characters, and an
// entry resolved against the address is only ever an http or https URL with
// a host.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "audio/format/playlist.h"
#include "fuzz/check.h"

namespace {

constexpr const char *kAddresses[] = {
    "http://radio.example/listen.pls",
    "https://radio.example:8443/a/b/list.m3u?id=7#top",
    "http://[::1]:8000/",
    "http://user:secret@radio.example/x.asx",
};

struct UrlFree {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

std::string part(CURLU *url, CURLUPart which) {
    char *text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK)
        return {};
    std::string out(text);
    curl_free(text);
    return out;
}

bool isHttpUrl(const std::string &address) {
    if (!address.starts_with("http://") && !address.starts_with("https://"))
        return false;
    const std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return false;
    const std::string scheme = part(url.get(), CURLUPART_SCHEME);
    return (scheme == "http" || scheme == "https") && !part(url.get(), CURLUPART_HOST).empty();
}

bool plausible(const std::string &entry) {
    for (const char c : entry) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return !entry.empty() && !std::isspace(static_cast<unsigned char>(entry.front())) &&
           !std::isspace(static_cast<unsigned char>(entry.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string address = input.ConsumeBool() ? input.ConsumeRandomLengthString(200)
                                                    : input.PickValueInArray(kAddresses);
    const std::string text = input.ConsumeRemainingBytesAsString();

    for (const std::string &entry : audio::ParsePlaylist(text)) {
        FUZZ_CHECK(plausible(entry));
        if (const auto resolved = audio::ResolveEntry(address, entry))
            FUZZ_CHECK(isHttpUrl(*resolved));
    }
    return 0;
}
