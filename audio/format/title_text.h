#pragma once

// The metadata text of a title, whatever carried it (Vorbis comments, ID3
// frames in a file or an HLS segment): the form of ICY metadata, so that
// every station's title reaches the program alike. A pure function.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace audio {

// A title is kept to this many bytes; the rest of a longer one is dropped.
inline constexpr std::size_t kMaxTitleBytes = 4096;

// "StreamTitle='ARTIST - TITLE';", or the title alone when `artist` is
// empty; nullopt when `title` is empty. The artist, the title and the text
// between the quotes are each kept to kMaxTitleBytes; the bytes stay as they
// are.
std::optional<std::string> TitleMeta(std::string_view artist, std::string_view title);

} // namespace audio
