/*
 * Builds ICY-style StreamTitle text, cutting the artist, the title and their joined text to
 * kMaxTitleBytes.
 */
#include "audio/format/title_text.h"

namespace audio {

std::optional<std::string> TitleMeta(std::string_view artist, std::string_view title) {
    if (title.empty())
        return std::nullopt;
    std::string text(title.substr(0, kMaxTitleBytes));
    if (!artist.empty())
        text = std::string(artist.substr(0, kMaxTitleBytes)) + " - " + text;
    // A 3-byte artist joined to a 4096-byte title makes 4102 bytes, which are cut back to 4096.
    if (text.size() > kMaxTitleBytes)
        text.resize(kMaxTitleBytes);
    return "StreamTitle='" + text + "';";
}

} // namespace audio
