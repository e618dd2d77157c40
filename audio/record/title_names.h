#pragma once

// File names for a recording split at title changes: the title out of a
// station's metadata text, whether two titles are the same song, and a name
// a file can be given on any disk. Pure functions, any thread.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace audio {

// A name's stem (without its extension) is kept to this many bytes of UTF-8.
inline constexpr std::size_t kMaxStemBytes = 200;

// The value of StreamTitle in ICY metadata text
// ("StreamTitle='Artist - Song';StreamUrl='';"), the key matched without
// regard to case. A quote inside the title ("Don't Stop") stays: the value
// ends at the "';" followed by the next key or the end of the text; without
// a closing "';" it runs to the end, less a final quote. Text without the key
// is the title itself (Vorbis comments give the title alone). Blanks and NUL
// padding around the value are dropped.
std::string StreamTitleOf(std::string_view metadata);

// `text` as UTF-8: valid sequences stay, every other byte is taken as
// Latin-1 (stations that send 8-bit titles).
std::string AsUtf8(std::string_view text);

// What decides whether two titles are one song: letters folded to lower
// case (ASCII), runs of blanks made one space, blanks at the ends dropped.
std::string TitleKey(std::string_view title);

// `text` as a file name's stem (UTF-8): "/", "\", ":", "*", "?", '"', "<",
// ">", "|", NUL and control characters become "_"; leading blanks and dots
// and trailing blanks and dots go; kept to kMaxStemBytes, cut between
// characters. Empty when nothing is left.
std::string SafeStem(std::string_view text);

// The stem of a file with no title: the station's name (SafeStem; "Radio"
// when it has none) and the local time `when`, "Station 2026-12-14 08.59.12".
std::string UntitledStem(std::string_view station, std::time_t when);

// The file name for the `attempt`th try (1, 2, ...) at `stem` with
// `extension` (".mp3"): "STEM.mp3", then "STEM (2).mp3", "STEM (3).mp3"...;
// with `partial`, " (partial)" follows the stem: "STEM (partial) (2).mp3".
std::string NumberedName(std::string_view stem, bool partial, int attempt,
                         std::string_view extension);

} // namespace audio
