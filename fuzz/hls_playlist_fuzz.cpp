// HLS playlists (audio/format/hls_playlist.h) as a server may send them: text of
// any bytes, against a playlist address of any form. A master playlist's
// chosen variant and a media playlist's segments are only ever http or
// https addresses (or "" for a segment that has none), and a text that is
// a master playlist is an HLS playlist.

#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "audio/format/hls_playlist.h"
#include "fuzz/check.h"

namespace {

constexpr const char *kAddresses[] = {
    "http://radio.example/hls/master.m3u8",
    "https://cdn.example:8443/a/b/index.m3u8?token=7#top",
    "http://[::1]:8000/live.m3u8",
};

bool isHttp(const std::string &address) {
    return address.starts_with("http://") || address.starts_with("https://");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string address = input.ConsumeBool() ? input.ConsumeRandomLengthString(200)
                                                    : input.PickValueInArray(kAddresses);
    const std::string text = input.ConsumeRemainingBytesAsString();

    if (audio::IsMasterPlaylist(text))
        FUZZ_CHECK(audio::IsHlsPlaylist(text));
    if (const auto variant = audio::ChooseVariant(text, address))
        FUZZ_CHECK(isHttp(*variant));
    for (const std::string &segment : audio::ParseMediaPlaylist(text, address).segments)
        FUZZ_CHECK(segment.empty() || isHttp(segment));
    return 0;
}
