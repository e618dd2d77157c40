/*
 * Parses the pieces of a response head: the status line, the icy-metaint value, the media type.
 * ResponseHead collects lines one at a time. A status line starts the head over, a blank line
 * marks it complete, and the total size is capped. Headers are looked up case-insensitively past
 * the status line, and the whole head can be serialized as a block of NUL-terminated lines.
 */
#include "audio/net/http_head.h"

#include <algorithm>
#include <cctype>

namespace audio {

namespace {

// Only the end drops CR and LF, so a libcurl line "Name: v\r\n" loses its line end.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Compares in ASCII case via tolower on unsigned char; strings of different lengths never
    // match.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

} // namespace

std::optional<int> ParseStatusCode(std::string_view line) {
    line = trim(line);
    std::size_t at = 0;
    if (startsWith(line, "HTTP/")) {
        at = 5;
        while (at < line.size() &&
               (std::isdigit(static_cast<unsigned char>(line[at])) || line[at] == '.'))
            ++at;
        // The version needs at least one digit or dot: "HTTP/ 200" is refused.
        if (at == 5)
            return std::nullopt;
    } else if (startsWith(line, "ICY")) {
        at = 3;
    } else {
        return std::nullopt;
    }
    if (at >= line.size() || line[at] != ' ')
        return std::nullopt;
    // For "HTTP/2 404": at stops at 6 on the space, moves to 7, and the digits "404" end the line,
    // giving 404.
    ++at;
    if (line.size() < at + 3)
        return std::nullopt;
    int code = 0;
    for (std::size_t i = at; i < at + 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return std::nullopt;
        code = code * 10 + (line[i] - '0');
    }
    // The code must end the line or be followed by a space: "ICY 2000" is refused.
    if (line.size() > at + 3 && line[at + 3] != ' ')
        return std::nullopt;
    if (code < 100)
        return std::nullopt;
    return code;
}

std::size_t ParseMetaint(std::string_view value) {
    value = trim(value);
    if (value.empty())
        return 0;
    std::size_t bytes = 0;
    for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
        // Held just past the bound, so any number of digits cannot overflow.
        bytes = std::min(bytes * 10 + static_cast<std::size_t>(c - '0'), kMaxMetaintBytes + 1);
    }
    // "16000" gives 16000; "2000000" saturates at the bound plus one and so gives 0.
    return bytes <= kMaxMetaintBytes ? bytes : 0;
}

std::string MediaType(std::string_view content_type) {
    // When there is no ';', find gives npos and the whole value is kept.
    std::string out(trim(content_type.substr(0, content_type.find(';'))));
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool ResponseHead::AddLine(std::string_view raw_line) {
    const std::string_view line = trim(raw_line);
    // A new status line discards the earlier head's lines and is then stored itself as lines_[0].
    if (const auto code = ParseStatusCode(line)) {
        lines_.clear();
        bytes_ = 0;
        complete_ = false;
        status_ = *code;
    } else if (line.empty()) {
        // The blank line ends the head and is not stored.
        complete_ = true;
        return true;
    }
    // A tag line ends at its first NUL, so the rest of such a line is lost.
    const std::string_view text = trim(line.substr(0, line.find('\0')));
    if (text.empty())
        return true;
    // The +1 counts the NUL that TagBlock puts after each line; a line that would pass the cap is
    // not stored.
    bytes_ += text.size() + 1;
    if (bytes_ > kMaxHeadBytes)
        return false;
    lines_.emplace_back(text);
    return true;
}

std::string ResponseHead::Header(std::string_view name) const {
    // Once a status line has arrived, it sits at index 0 and is skipped, so only header lines are
    // matched.
    for (std::size_t i = status_ != 0 ? 1 : 0; i < lines_.size(); ++i) {
        const std::string_view line = lines_[i];
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
    }
    return {};
}

std::string ResponseHead::TagBlock() const {
    std::string block;
    // For lines of 15 and 10 characters, bytes_ is 27 and the block is 28 bytes, so one
    // reservation is enough.
    block.reserve(bytes_ + 1);
    for (const std::string &line : lines_) {
        block += line;
        block += '\0';
    }
    block += '\0';
    return block;
}

} // namespace audio
