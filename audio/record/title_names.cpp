/*
 * Pure string helpers for naming split recordings: StreamTitleOf pulls the title out of metadata,
 * TitleKey reduces it to a comparison key, and SafeStem, UntitledStem and NumberedName build file
 * names. AsUtf8 feeds boundedStem, so every stem is valid UTF-8 before unfit characters are
 * replaced and its length is cut.
 */
#include "audio/record/title_names.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace audio {

namespace {

// NUL counts as blank so NUL padding in metadata trims like spaces.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Whether `text` from `at` on is the end of the metadata or the next
// "Key='" pair, which is what may follow a value's closing "';".
bool endOfValueAt(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i == text.size())
        return true;
    const std::size_t keyStart = i;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '_'))
        ++i;
    // A key needs at least one letter, digit or underscore, then ='. In "StreamTitle='A';B';" the
    // first "';" is followed by B and a quote, not =, so the title is "A';B".
    return i > keyStart && i + 1 < text.size() && text[i] == '=' && text[i + 1] == '\'';
}

// The first case-insensitive match, trying each start in turn.
std::size_t findKey(std::string_view text, std::string_view key) {
    if (text.size() < key.size())
        return std::string_view::npos;
    for (std::size_t i = 0; i + key.size() <= text.size(); ++i) {
        if (std::equal(key.begin(), key.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                       [](char a, char b) { return lower(a) == lower(b); }))
            return i;
    }
    return std::string_view::npos;
}

// The length of the valid UTF-8 sequence at the start of `text`; 0 when it
// does not start with one.
std::size_t utf8Length(std::string_view text) {
    const auto byte = [&text](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    // Reads byte 0, so `text` must not be empty.
    const unsigned char first = byte(0);
    std::size_t length = 0;
    uint32_t lowest = 0;
    if (first < 0x80)
        return 1;
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        lowest = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        lowest = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    // 0x7F >> length keeps the first byte's payload bits: 5 for two bytes, 4 for three, 3 for
    // four.
    uint32_t code = first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), code points above U+10FFFF and
    // surrogates.
    return code < lowest || code > 0x10FFFF || surrogate ? 0 : length;
}

} // namespace

std::string StreamTitleOf(std::string_view metadata) {
    constexpr std::string_view kKey = "StreamTitle='";
    const std::size_t keyAt = findKey(metadata, kKey);
    if (keyAt == std::string_view::npos)
        return std::string(trimmed(metadata));
    const std::size_t begin = keyAt + kKey.size();
    for (std::size_t end = metadata.find("';", begin); end != std::string_view::npos;
         end = metadata.find("';", end + 1)) {
        if (endOfValueAt(metadata, end + 2))
            return std::string(trimmed(metadata.substr(begin, end - begin)));
    }
    // No "';" ends the value, so it runs to the end, trimmed, less one final quote, then trimmed
    // again.
    std::string_view rest = trimmed(metadata.substr(begin));
    if (!rest.empty() && rest.back() == '\'')
        rest.remove_suffix(1);
    return std::string(trimmed(rest));
}

std::string AsUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = utf8Length(text);
        if (n > 0) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
            continue;
        }
        // Only bytes of 0x80 and up reach here, as ASCII is always valid; each becomes two bytes:
        // 0xE9 gives C3 A9.
        const auto latin1 = static_cast<unsigned char>(text.front());
        out.push_back(static_cast<char>(0xC0 | (latin1 >> 6)));
        out.push_back(static_cast<char>(0x80 | (latin1 & 0x3F)));
        text.remove_prefix(1);
    }
    return out;
}

std::string TitleKey(std::string_view title) {
    std::string key;
    bool blank = false;
    for (const char c : trimmed(title)) {
        if (isBlank(c)) {
            blank = true;
            continue;
        }
        // One space goes before a non-blank after any blank run; trimming first leaves none at the
        // ends: "  The  Song\t" gives "the song".
        if (blank)
            key.push_back(' ');
        blank = false;
        key.push_back(lower(c));
    }
    return key;
}

namespace {

// SafeStem kept to `maxBytes`.
std::string boundedStem(std::string_view text, std::size_t maxBytes) {
    constexpr std::string_view kUnfit = "/\\:*?\"<>|";
    std::string stem = AsUtf8(text);
    // Runs after AsUtf8, so only ASCII is replaced; bytes of multibyte characters are 0x80 or
    // higher and pass.
    for (char &c : stem) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || kUnfit.find(c) != std::string_view::npos)
            c = '_';
    }
    const auto unwanted = [](char c) {
        return c == ' ' || c == '.';
    };
    const auto first = std::find_if_not(stem.begin(), stem.end(), unwanted);
    stem.erase(stem.begin(), first);
    if (stem.size() > maxBytes) {
        std::size_t cut = maxBytes;
        // Back to the first byte of the character the limit falls in.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    // Stripped after the cut, which can leave a blank or dot at the end.
    while (!stem.empty() && unwanted(stem.back()))
        stem.pop_back();
    return stem;
}

} // namespace

std::string SafeStem(std::string_view text) {
    return boundedStem(text, kMaxStemBytes);
}

std::string UntitledStem(std::string_view station, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, " %Y-%m-%d %H.%M.%S", &local);
    // For a four-digit year the stamp is a space and 19 characters, 20 bytes, so the station keeps
    // at most 180 bytes and the stem stays within kMaxStemBytes.
    std::string name = boundedStem(station, kMaxStemBytes - n);
    if (name.empty())
        name = "Radio";
    return name + std::string(stamp, n);
}

std::string NumberedName(std::string_view stem, bool partial, int attempt,
                         std::string_view extension) {
    std::string name(stem);
    if (partial)
        name += " (partial)";
    // Attempt 1 gets no number; a number follows " (partial)".
    if (attempt > 1)
        name += " (" + std::to_string(attempt) + ")";
    name += extension;
    return name;
}

} // namespace audio
