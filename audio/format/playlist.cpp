/*
 * Turns station playlists into lists of entries and resolves entries to addresses. ParsePlaylist
 * strips a byte order mark, looks at the first characters and hands the body to the PLS, ASX, XSPF
 * or M3U reader. Each reader drops entries that plausibleEntry rejects and keeps document order,
 * or file-number order for PLS. The XML readers find tags in a lowercased copy but take values
 * from the original text at the same offsets, then decode entities. LooksLikePlaylist guesses from
 * the media type and the address, ReadLocalPlaylist loads a file address as text, and ResolveEntry
 * joins an entry to its base through curl's URL parser and accepts only http or https results.
 */
#include "audio/format/playlist.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audio {

namespace {

// tolower works byte by byte and keeps the length, so offsets found in the result match the input,
// which the XML readers rely on.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// isspace covers CR, LF and tabs as well as spaces.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// CR, LF and CR LF each end a line: "a\r\nb" gives "a" and "b", "a\n" gives "a" and a final "",
// and "" gives one empty line. The views point into text.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    return lines;
}

bool plausibleEntry(std::string_view entry) {
    // Rejects empty entries and any C0 control character or DEL; spaces and non-ASCII bytes pass.
    return !entry.empty() && std::none_of(entry.begin(), entry.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The value of a numeric character reference's digits ("#38", "#x26"), or
// -1 unless it is a character an address may hold (printable ASCII).
int numericEntity(std::string_view digits) {
    // Example: "#38" and "#x26" both give 38, an ampersand; "#10" gives -1, as a line feed is not
    // printable. At most six digits keep the value below 16^6, well inside int.
    if (digits.size() < 2 || digits.front() != '#')
        return -1;
    const bool hex = digits[1] == 'x' || digits[1] == 'X';
    digits.remove_prefix(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 6)
        return -1;
    int value = 0;
    for (const char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        int digit = -1;
        if (std::isdigit(u))
            digit = c - '0';
        else if (hex && std::isxdigit(u))
            digit = std::tolower(u) - 'a' + 10;
        if (digit < 0)
            return -1;
        value = value * (hex ? 16 : 10) + digit;
    }
    return value >= 0x20 && value < 0x7f ? value : -1;
}

std::string decodeXmlEntities(std::string_view s) {
    static constexpr std::pair<std::string_view, int> kEntities[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t semicolon = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
        // An '&' is decoded only when a ';' follows within eight characters, so a name of at most
        // seven characters; a named entity overrides the numeric reading. "a&amp;b" gives "a&b",
        // while "&copy;" is copied as written, one character at a time.
        if (semicolon != std::string_view::npos && semicolon - i <= 8) {
            const std::string_view name = s.substr(i + 1, semicolon - i - 1);
            int c = numericEntity(name);
            for (const auto &[entity, value] : kEntities) {
                if (name == entity)
                    c = value;
            }
            if (c >= 0) {
                out += static_cast<char>(c);
                i = semicolon + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::vector<std::string> parsePls(const std::vector<std::string_view> &lines) {
    // The map orders entries by number and keeps the first value of a repeated number, since
    // emplace does not overwrite.
    std::map<long, std::string> files;
    for (std::string_view line : lines) {
        line = trim(line);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key = lower(trim(line.substr(0, eq)));
        // Keys compare case-insensitively, so "File1" and "FILE1" both count; a bare "file" does
        // not.
        if (key.size() <= 4 || key.compare(0, 4, "file") != 0)
            continue;
        long number = 0;
        bool digits = true;
        // Every character after "file" must be a digit, so "file2x" is skipped. The number stops
        // growing once it reaches 1000000, which keeps a long run of digits from overflowing.
        for (char c : std::string_view(key).substr(4)) {
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
            if (digits && number < 1000000)
                number = number * 10 + (c - '0');
        }
        const std::string_view value = trim(line.substr(eq + 1));
        if (digits && plausibleEntry(value))
            files.emplace(number, std::string(value));
    }
    std::vector<std::string> entries;
    entries.reserve(files.size());
    // Ordered by number: File2=b, File10=c and File1=a give a, b, c.
    for (auto &[number, value] : files)
        entries.push_back(std::move(value));
    return entries;
}

std::vector<std::string> parseAsx(std::string_view text) {
    std::vector<std::string> entries;
    const std::string folded = lower(text);
    std::size_t at = 0;
    // Every "<...>" span is checked; only tags starting "ref " or "entryref " that hold an href
    // are used, in any letter case.
    while ((at = folded.find('<', at)) != std::string::npos) {
        const std::size_t end = folded.find('>', at);
        if (end == std::string::npos)
            break;
        const std::string_view tag = std::string_view(folded).substr(at + 1, end - at - 1);
        const bool isRef = tag.substr(0, 4) == "ref " || tag.substr(0, 9) == "entryref ";
        const std::size_t href = tag.find("href");
        if (isRef && href != std::string_view::npos) {
            // Only a quoted value, in single or double quotes, is taken; an unquoted href is
            // skipped.
            std::size_t v = tag.find('=', href);
            if (v != std::string_view::npos) {
                ++v;
                while (v < tag.size() && tag[v] == ' ')
                    ++v;
                if (v < tag.size() && (tag[v] == '"' || tag[v] == '\'')) {
                    const std::size_t close = tag.find(tag[v], v + 1);
                    if (close != std::string_view::npos) {
                        // Take the value from the original text: case matters in paths.
                        const std::string value =
                            decodeXmlEntities(trim(text.substr(at + 1 + v + 1, close - v - 1)));
                        if (plausibleEntry(value))
                            entries.push_back(value);
                    }
                }
            }
        }
        at = end + 1;
    }
    return entries;
}

// XSPF: each track's <location> elements, in order (the playlist's own
// <location>, outside the tracks, names the playlist, not a station).
std::vector<std::string> parseXspf(std::string_view text) {
    std::vector<std::string> entries;
    const std::string folded = lower(text);
    const std::string_view view(folded);
    std::size_t at = 0;
    // "<track" must be followed by '>' or white space, which rules out "<tracklist>".
    while ((at = view.find("<track", at)) != std::string_view::npos) {
        at += 6;
        if (at >= view.size() ||
            (view[at] != '>' && !std::isspace(static_cast<unsigned char>(view[at]))))
            continue; // <trackList>
        // A track without "</track>" runs to the end of the text. Cutting the view at end keeps
        // each <location> search inside the current track, and starting at at keeps the playlist's
        // own <location> before the first track out of reach.
        const std::size_t end = std::min(view.find("</track>", at), view.size());
        const std::string_view track = view.substr(0, end);
        for (std::size_t open = track.find("<location>", at); open != std::string_view::npos;
             open = track.find("<location>", open)) {
            open += 10;
            const std::size_t close = track.find("</location>", open);
            if (close == std::string_view::npos)
                break;
            // Take the value from the original text: case matters in paths.
            const std::string value = decodeXmlEntities(trim(text.substr(open, close - open)));
            if (plausibleEntry(value))
                entries.push_back(value);
            // The search goes on after the closing tag, so every location in a track is kept.
            open = close;
        }
        // Without an end tag, end is view.size(), so the next search fails and the loop ends.
        at = end;
    }
    return entries;
}

std::vector<std::string> parseM3u(const std::vector<std::string_view> &lines) {
    std::vector<std::string> entries;
    for (std::string_view line : lines) {
        line = trim(line);
        // Any #EXT-X- tag, matched case-sensitively, refuses the whole list, not just that line.
        if (line.substr(0, 7) == "#EXT-X-")
            return {}; // HLS: a segment list, not a list of stations
        // Other comment lines, such as #EXTM3U and #EXTINF, are skipped; every other line is kept
        // as written.
        if (line.empty() || line.front() == '#')
            continue;
        if (plausibleEntry(line))
            entries.emplace_back(line);
    }
    return entries;
}

// Deleters that let unique_ptr release curl URL handles and the strings curl_url_get allocates.
struct UrlFree {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
struct CurlStringFree {
    void operator()(char *s) const { curl_free(s); }
};

} // namespace

bool LooksLikePlaylist(std::string_view media_type, std::string_view url) {
    static constexpr std::string_view kTypes[] = {"audio/x-scpls",
                                                  "audio/scpls",
                                                  "application/pls+xml",
                                                  "audio/x-mpegurl",
                                                  "audio/mpegurl",
                                                  "application/x-mpegurl",
                                                  "application/vnd.apple.mpegurl",
                                                  "application/xspf+xml",
                                                  "video/x-ms-asf",
                                                  "video/x-ms-asx",
                                                  "audio/x-ms-asx",
                                                  "application/x-ms-asx"};
    // The media type must match as given; any text/ type also counts before the address is
    // checked.
    if (std::find(std::begin(kTypes), std::end(kTypes), media_type) != std::end(kTypes))
        return true;
    if (media_type.substr(0, 5) == "text/")
        return true;
    // Query and fragment are cut and the path lowercased, so "list.PLS?x=1" ends in ".pls".
    const std::string path = lower(url.substr(0, url.find_first_of("?#")));
    return endsWith(path, ".pls") || endsWith(path, ".m3u") || endsWith(path, ".asx") ||
           endsWith(path, ".xspf");
}

std::vector<std::string> ParsePlaylist(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    const std::string_view body = trim(text);
    // Only the first 16 lowercased characters choose the format. With an "<?xml" prologue the
    // whole body is searched for "<asx" before "<playlist", so ASX wins when both appear. Anything
    // else, a bare list of addresses included, is read as M3U.
    const std::string start = lower(body.substr(0, 16));
    if (start.compare(0, 10, "[playlist]") == 0)
        return parsePls(splitLines(body));
    if (start.compare(0, 4, "<asx") == 0 ||
        (start.compare(0, 5, "<?xml") == 0 && lower(body).find("<asx") != std::string::npos))
        return parseAsx(body);
    if (start.compare(0, 9, "<playlist") == 0 ||
        (start.compare(0, 5, "<?xml") == 0 && lower(body).find("<playlist") != std::string::npos))
        return parseXspf(body);
    return parseM3u(splitLines(body));
}

bool IsFileUrl(std::string_view url) {
    return lower(url.substr(0, 7)) == "file://";
}

std::optional<std::string> ReadLocalPlaylist(std::string_view url, std::string &why) {
    // curl takes a file address only with an empty host or localhost.
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    const std::string address(url);
    char *decoded = nullptr;
    // curl parses the address and URL-decodes its path, so "%20" becomes a space; each of these
    // failures gives the same message.
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), CURLU_ALLOW_SPACE) !=
            CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_PATH, &decoded, CURLU_URLDECODE) != CURLUE_OK) {
        why = "Not a file on this computer: " + address;
        return std::nullopt;
    }
    // Owning the decoded string makes curl_free run on every return; path holds a copy.
    const std::unique_ptr<char, CurlStringFree> pathOwner(decoded);
    const std::string path(decoded);
    // Puts the system error text into why and yields nullopt, for each system call that fails.
    const auto failed = [&](int error) {
        why = "Cannot read " + path + ": " + std::generic_category().message(error);
        return std::nullopt;
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO, O_NOCTTY keeps a terminal from becoming
    // the controlling one, and O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failed(errno);
    // Closes the descriptor on every return after a successful open.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failed(errno);
    // Directories, FIFOs and devices are refused after opening, so the file checked is the one
    // read.
    if (!S_ISREG(info.st_mode)) {
        why = "Not a playlist file: " + path;
        return std::nullopt;
    }
    // At most kMaxPlaylistBytes are read; the rest of a longer file is left unread rather than
    // refused. The buffer is filled in place and then shrunk to the bytes that arrived.
    std::string text(kMaxPlaylistBytes, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A read cut short by a signal is retried; a return of 0 ends the loop at end of file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(errno);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

std::optional<std::string> ResolveEntry(std::string_view base_url, std::string_view entry) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    // curl_url gives null when it cannot allocate a handle.
    if (!url)
        return std::nullopt;
    // The base is set first, so setting the entry on the same handle resolves it against the base,
    // or replaces the base when the entry is absolute.
    const std::string base(base_url);
    const std::string relative(entry);
    // A local playlist's address may hold a space as typed.
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // The scheme is compared in lowercase and only http and https pass, so a relative entry under
    // a file base resolves to file and is refused.
    char *scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return std::nullopt;
    const std::unique_ptr<char, CurlStringFree> schemeOwner(scheme);
    const std::string s = lower(scheme);
    if (s != "http" && s != "https")
        return std::nullopt;
    char *full = nullptr;
    // The result is curl's own rendering of the joined address.
    if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK)
        return std::nullopt;
    const std::unique_ptr<char, CurlStringFree> fullOwner(full);
    return std::string(full);
}

} // namespace audio
