/*
 * Builds a recording's tags from a station title, the station's name and a time: the artist is
 * split from the title, each part is trimmed, and the local day becomes the date.
 */
#include "audio/record/record_tags.h"

#include "audio/record/title_names.h"

namespace audio {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    // For example, "  Song \n" gives "Song"; an all-blank text gives "".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

} // namespace

RecordTags TagsFor(std::string_view title, std::string_view station, std::time_t when) {
    RecordTags tags;
    const std::string text = AsUtf8(title);
    // Only the first " - " splits: "A - B - C" gives artist "A" and title "B - C".
    const std::size_t dash = text.find(" - ");
    if (dash == std::string::npos) {
        tags.title = trimmed(text);
    } else {
        tags.artist = trimmed(std::string_view(text).substr(0, dash));
        tags.title = trimmed(std::string_view(text).substr(dash + 3));
    }
    tags.album = trimmed(AsUtf8(station));
    std::tm local{};
    localtime_r(&when, &local);
    char day[16];
    // strftime returns the length it wrote, or 0 (an empty date) if the day would not fit.
    tags.date.assign(day, std::strftime(day, sizeof day, "%Y-%m-%d", &local));
    return tags;
}

} // namespace audio
