/*
 * Reads HLS playlist text. forEachLine splits it into lines, and trimmed and attribute take tags
 * and attribute values apart. StartsLikeHls, IsHlsPlaylist and IsMasterPlaylist classify a body by
 * its first tag and by which tags open its lines. ChooseVariant pairs each #EXT-X-STREAM-INF with
 * the next address line and keeps the best audio variant. ParseMediaPlaylist collects the sequence
 * number, flags and segment addresses, resolving each through EntryResolver, which joins simple
 * paths as strings and hands every other form to ResolveEntry.
 */
#include "audio/format/hls_playlist.h"

#include <algorithm>
#include <charconv>

#include "audio/format/playlist.h"

namespace audio {

namespace {

// Calls `line` with each line of `text`, its line end removed.
template <typename Each> void forEachLine(std::string_view text, Each line) {
    // "a\r\nb\n" yields "a" and "b": a final line end adds no empty line, because the text is
    // empty by then, while empty lines in between are passed on.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view current = text.substr(0, end);
        if (!current.empty() && current.back() == '\r')
            current.remove_suffix(1);
        line(current);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::string_view trimmed(std::string_view text) {
    // Only spaces and tabs are trimmed; an all-blank line gives "".
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Resolves a media playlist's segment entries against its address. A live
// playlist is read again every target duration and may list thousands of
// segments, so the common forms, a plain path relative to the playlist's
// folder ("seg41.aac", "chunks/41.ts?token=x") or to its server's root
// ("/live/41.aac"), against a plain http(s) address, are joined as strings,
// as FFmpeg's HLS demuxer joins them; every other form goes through
// ResolveEntry.
class EntryResolver {
public:
    explicit EntryResolver(std::string_view base) : base_(base) {
        // Query and fragment are cut before the checks; a base whose path holds "/." is left to
        // ResolveEntry, since plain joining would keep its dot segments.
        const std::string_view path = base.substr(0, base.find_first_of("?#"));
        const bool plain = (path.starts_with("http://") || path.starts_with("https://")) &&
                           path.find("/.") == std::string_view::npos;
        // root is the first '/' after the host: for a base whose path is /live/x.m3u8, origin_
        // ends before /live and directory_ ends after /live/. Without a path both stay empty.
        const std::size_t root = path.find('/', path.find("://") + 3);
        if (plain && root != std::string_view::npos) {
            origin_ = path.substr(0, root);
            directory_ = path.substr(0, path.rfind('/') + 1);
        }
    }

    std::string operator()(std::string_view entry) const {
        // A root-relative entry such as "/live/41.aac" is joined to origin_; one starting "//"
        // names another host, so it goes to ResolveEntry.
        if (!origin_.empty() && entry.starts_with('/') && !entry.starts_with("//") &&
            plainPath(entry.substr(1)))
            return std::string(origin_) + std::string(entry);
        if (!directory_.empty() && plainPath(entry))
            return std::string(directory_) + std::string(entry);
        // "" when the entry cannot be resolved to http or https, so the segment keeps its place in
        // the list.
        return ResolveEntry(base_, entry).value_or(std::string());
    }

private:
    static bool plainPath(std::string_view entry) {
        // The part before '?' must not be empty or start with '/' or '.', and must hold no ':',
        // "/." or "//". The whole entry, query included, must be printable ASCII without spaces,
        // '#' or backslashes; anything else goes to ResolveEntry.
        const std::string_view path = entry.substr(0, entry.find('?'));
        if (path.empty() || path.front() == '/' || path.front() == '.' ||
            path.find(':') != std::string_view::npos || path.find("/.") != std::string_view::npos ||
            path.find("//") != std::string_view::npos)
            return false;
        return std::all_of(entry.begin(), entry.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7f && c != '#' && c != '\\';
        });
    }

    // Views into the caller's base_url, which must outlive the resolver.
    std::string_view base_;
    // Of base_, when it is plain: up to its path, and up to its path's last
    // '/'; "" when not.
    std::string_view origin_;
    std::string_view directory_;
};

bool hasTag(std::string_view text, std::string_view tag) {
    // Lines are not trimmed here, so a tag counts only at the very start of a line.
    bool found = false;
    forEachLine(text, [&](std::string_view line) { found = found || line.starts_with(tag); });
    return found;
}

// The value of `name` in an attribute list (NAME=value,NAME="quoted,value").
std::string_view attribute(std::string_view list, std::string_view name) {
    // Keys are trimmed, values are not. A quoted value runs to the next quote and may hold commas,
    // and an unclosed one takes the rest; e.g. in BANDWIDTH=1,CODECS="mp4a.40.2,avc1.64001f",
    // CODECS gives mp4a.40.2,avc1.64001f. A missing name gives "".
    while (!list.empty()) {
        const std::size_t equals = list.find('=');
        if (equals == std::string_view::npos)
            return {};
        const std::string_view key = trimmed(list.substr(0, equals));
        list.remove_prefix(equals + 1);
        std::string_view value;
        if (!list.empty() && list.front() == '"') {
            const std::size_t close = list.find('"', 1);
            value = list.substr(1, close == std::string_view::npos ? list.size() - 1 : close - 1);
            list.remove_prefix(close == std::string_view::npos ? list.size() : close + 1);
        } else {
            value = list.substr(0, list.find(','));
            list.remove_prefix(value.size());
        }
        if (key == name)
            return value;
        const std::size_t comma = list.find(',');
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return {};
}

// A substring search, so a codec name with a profile suffix anywhere in the list counts as video.
bool namesVideo(std::string_view codecs) {
    for (std::string_view video :
         {"avc1", "avc3", "hvc1", "hev1", "vp08", "vp09", "av01", "mp4v"}) {
        if (codecs.find(video) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

bool StartsLikeHls(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text.substr(first).starts_with("#EXTM3U");
}

bool IsHlsPlaylist(std::string_view text) {
    return StartsLikeHls(text) &&
           (hasTag(text, "#EXT-X-TARGETDURATION:") || hasTag(text, "#EXT-X-STREAM-INF:"));
}

bool IsMasterPlaylist(std::string_view text) {
    return StartsLikeHls(text) && hasTag(text, "#EXT-X-STREAM-INF:");
}

std::optional<std::string> ChooseVariant(std::string_view text, std::string_view base_url) {
    struct Variant {
        uint64_t bandwidth = 0;
        bool video = false;
        std::string url;
    };
    std::vector<Variant> variants;
    std::optional<Variant> pending; // a STREAM-INF waiting for its address
    // A second STREAM-INF before an address replaces the pending one; an address that ResolveEntry
    // refuses drops its variant, and either way the tag is used only once.
    forEachLine(text, [&](std::string_view raw) {
        const std::string_view line = trimmed(raw);
        if (line.starts_with("#EXT-X-STREAM-INF:")) {
            const std::string_view list = line.substr(18);
            Variant variant;
            const std::string_view bandwidth = attribute(list, "BANDWIDTH");
            // An absent or non-numeric BANDWIDTH leaves 0.
            std::from_chars(bandwidth.data(), bandwidth.data() + bandwidth.size(),
                            variant.bandwidth);
            variant.video = namesVideo(attribute(list, "CODECS"));
            pending = std::move(variant);
            return;
        }
        if (line.empty() || line.front() == '#' || !pending)
            return;
        if (auto url = ResolveEntry(base_url, line)) {
            pending->url = std::move(*url);
            variants.push_back(std::move(*pending));
        }
        pending.reset();
    });
    // Example: audio 64000, video 800000 and audio 128000 give 128000; were all three video,
    // 800000. The strict > keeps the first of equal bandwidths.
    const bool anyAudioOnly =
        std::any_of(variants.begin(), variants.end(), [](const Variant &v) { return !v.video; });
    // best points into variants, which no longer grows here.
    const Variant *best = nullptr;
    for (const Variant &variant : variants) {
        if (anyAudioOnly && variant.video)
            continue;
        if (best == nullptr || variant.bandwidth > best->bandwidth)
            best = &variant;
    }
    if (best == nullptr)
        return std::nullopt;
    return best->url;
}

MediaPlaylist ParseMediaPlaylist(std::string_view text, std::string_view base_url) {
    MediaPlaylist playlist;
    const EntryResolver resolve(base_url);
    forEachLine(text, [&](std::string_view raw) {
        // Lines are trimmed, so indented tags count.
        const std::string_view line = trimmed(raw);
        if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
            const std::string_view value = line.substr(22);
            std::from_chars(value.data(), value.data() + value.size(), playlist.sequence);
        } else if (line.starts_with("#EXT-X-ENDLIST")) {
            playlist.ended = true;
        } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
            const std::string_view value = line.substr(22);
            unsigned seconds = 0;
            // Read as an integer: "6.5" gives 6, since from_chars stops at the dot, and a bad
            // value leaves 0.
            std::from_chars(value.data(), value.data() + value.size(), seconds);
            playlist.target_seconds = seconds;
        } else if (line.starts_with("#EXT-X-KEY:")) {
            const std::string_view method = attribute(line.substr(11), "METHOD");
            // Once any key names a method other than NONE, the flag stays set for the whole
            // playlist.
            playlist.encrypted = playlist.encrypted || (!method.empty() && method != "NONE");
        } else if (line.starts_with("#EXT-X-MAP:")) {
            const std::string_view list = line.substr(11);
            // A later #EXT-X-MAP replaces the earlier address.
            playlist.init = resolve(attribute(list, "URI"));
            playlist.byte_ranges = playlist.byte_ranges || !attribute(list, "BYTERANGE").empty();
        } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
            playlist.byte_ranges = true;
        } else if (!line.empty() && line.front() != '#') {
            // Every other non-comment line is a segment, kept in order, so segments[k] has
            // sequence number sequence + k.
            playlist.segments.push_back(resolve(line));
        }
    });
    return playlist;
}

} // namespace audio
