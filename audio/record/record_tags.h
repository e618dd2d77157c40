#pragma once

// The tags a recorded file carries: what the title, the station and the day
// make of them. A pure function; the encoders write them (format_encoder.h).

#include <ctime>
#include <string>
#include <string_view>

namespace audio {

// UTF-8 each; an empty one is not written.
struct RecordTags {
    std::string title;
    std::string artist;
    std::string album; // the station's name
    std::string date;  // "2026-12-14"

    bool Empty() const { return title.empty() && artist.empty() && album.empty() && date.empty(); }
};

// The tags of a song titled `title` (as the station sends it, "ARTIST -
// TITLE") from `station`, recorded on the local day of `when`: the artist
// before the first " - ", the title after it (without one, all of it is the
// title), each trimmed; the station's name as the album. Bytes that are not
// UTF-8 are taken as Latin-1.
RecordTags TagsFor(std::string_view title, std::string_view station, std::time_t when);

} // namespace audio
