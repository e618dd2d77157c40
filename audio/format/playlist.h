#pragma once

// Playlists a radio address may answer with (PLS, M3U, ASX, XSPF): when to read a
// response as one, its entries, and how an entry becomes an address.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio {

// A playlist body is read up to this size; the rest is ignored.
inline constexpr std::size_t kMaxPlaylistBytes = 64 * 1024;
// Playlists within playlists are followed this deep, no deeper.
inline constexpr int kMaxPlaylistDepth = 4;
// Entries tried in all, over every level, before opening gives up.
inline constexpr int kMaxPlaylistAttempts = 16;

// Whether a response of `media_type` (see MediaType) from `url` is to be
// read as a playlist rather than played.
bool LooksLikePlaylist(std::string_view media_type, std::string_view url);

// The entries of a PLS ("[playlist]", FileN= in N order), ASX (<ref href>
// and <entryref href>), XSPF (each <track>'s <location>) or M3U (every line
// that is not a comment) text, in order and unresolved; XML's character
// references decoded. HLS (#EXT-X- tags) and entries holding control
// characters give nothing. Lines may end in CR LF, LF or CR.
std::vector<std::string> ParsePlaylist(std::string_view text);

// Whether `url` is a file:// address (scheme in any case).
bool IsFileUrl(std::string_view url);

// The first kMaxPlaylistBytes of the local playlist file `url` names (a
// file:// address, its host empty or localhost), or nullopt with `why` set:
// "Cannot read PATH: REASON", "Not a playlist file: PATH" (not a regular
// file), "Not a file on this computer: URL". Never blocks on a FIFO or a device.
std::optional<std::string> ReadLocalPlaylist(std::string_view url, std::string &why);

// `entry` resolved against the playlist's own address; nullopt unless the
// result is an http or https URL.
std::optional<std::string> ResolveEntry(std::string_view base_url, std::string_view entry);

} // namespace audio
