#pragma once

// HLS playlists (RFC 8216) as text: whether an answer is one, the variant a
// master playlist offers for listening, what a media playlist lists. Pure
// functions of their input; lines may end in CR LF or LF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

// A playlist is read up to this size; a longer one is refused (a media
// playlist of 100 000 segments takes some 3 MB).
inline constexpr std::size_t kMaxHlsPlaylistBytes = 4 * 1024 * 1024;

// Whether `text` begins as an HLS playlist does ("#EXTM3U", after a UTF-8
// byte order mark and white space): enough of a body to keep reading it as
// one.
bool StartsLikeHls(std::string_view text);

// Whether `text` is an HLS playlist: "#EXTM3U" first and an
// #EXT-X-TARGETDURATION (media) or #EXT-X-STREAM-INF (master) tag.
bool IsHlsPlaylist(std::string_view text);

// Whether `text` is a master playlist (it lists variants).
bool IsMasterPlaylist(std::string_view text);

// The variant of the master playlist `text` (at `base_url`) to listen to:
// among those whose CODECS name no video codec (all of them when each
// does), the one of the highest BANDWIDTH, the first on a tie; resolved
// against `base_url`. Nullopt when no variant has an http or https address.
std::optional<std::string> ChooseVariant(std::string_view text, std::string_view base_url);

// What a media playlist lists.
struct MediaPlaylist {
    uint64_t sequence = 0;             // #EXT-X-MEDIA-SEQUENCE of the first segment
    std::vector<std::string> segments; // their addresses, resolved; unresolvable ones ""
    bool ended = false;                // #EXT-X-ENDLIST: no segment will be added
    double target_seconds = 0.0;       // #EXT-X-TARGETDURATION, 0 when missing
    std::string init;                  // #EXT-X-MAP's address, resolved; "" none
    // Segments that are encrypted (#EXT-X-KEY with a METHOD other than NONE)
    // or parts of a resource (#EXT-X-BYTERANGE, #EXT-X-MAP's BYTERANGE).
    bool encrypted = false;
    bool byte_ranges = false;
};
MediaPlaylist ParseMediaPlaylist(std::string_view text, std::string_view base_url);

} // namespace audio
