/*
 * Maps a creation call and a Content-Type to the frame formats a stream may hold, in the order
 * they are tried, and to the FFmpeg demuxer of each. FormatFailureText reuses FormatsFor: it
 * sniffs the stream's first bytes for the formats this attempt did not try and, on a hit, names
 * the call that would open them.
 */
#include "audio/format/stream_formats.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace audio {

namespace {

// Exact, case-sensitive comparison, so a media type carrying parameters or written in another case
// matches none of the options and falls to the default branch.
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    for (std::string_view option : options) {
        if (value == option)
            return true;
    }
    return false;
}

} // namespace

// The order of frames matters because at each start the sniffer tries them in the order given, so
// a Content-Type only moves its own format to the front. An MP4 type gives no frames and sets mp4,
// since MP4 is not sniffed.
StreamFormats FormatsFor(StreamKind kind, std::string_view media_type) {
    switch (kind) {
    case StreamKind::MpegOrAac:
        if (isOneOf(media_type, {"audio/aac", "audio/aacp", "audio/x-aac", "audio/x-aacp"}))
            return {{FrameFormat::Adts, FrameFormat::Latm}, false};
        if (isOneOf(media_type, {"audio/mp4", "audio/x-m4a", "audio/m4a", "video/mp4"}))
            return {{}, true};
        // The bytes decide; the Content-Type says what to try first.
        if (isOneOf(media_type, {"audio/ogg", "application/ogg", "audio/x-ogg", "application/x-ogg",
                                 "audio/opus", "audio/x-opus", "audio/vorbis", "audio/x-vorbis",
                                 "audio/x-vorbis+ogg", "audio/x-opus+ogg", "audio/x-flac+ogg"}))
            return {{FrameFormat::OggPage, FrameFormat::FlacHead, FrameFormat::MpegAudio}, false};
        if (isOneOf(media_type, {"audio/flac", "audio/x-flac"}))
            return {{FrameFormat::FlacHead, FrameFormat::OggPage, FrameFormat::MpegAudio}, false};
        // Any other or empty media type leads with MPEG audio.
        return {{FrameFormat::MpegAudio, FrameFormat::OggPage, FrameFormat::FlacHead}, false};
    case StreamKind::Aac:
        return {{FrameFormat::Adts, FrameFormat::Latm}, false};
    case StreamKind::Ac3:
        return {{FrameFormat::Ac3, FrameFormat::Eac3}, false};
    case StreamKind::Segments:
        return {{FrameFormat::Adts, FrameFormat::MpegAudio, FrameFormat::Ac3, FrameFormat::Eac3,
                 FrameFormat::Latm},
                false};
    }
    // Reached only for a value outside the enum: no formats and mp4 false.
    return {};
}

std::string FormatFailureText(StreamKind kind, std::span<const uint8_t> bytes,
                              std::string_view media_type) {
    const auto callName = [](StreamKind call) {
        switch (call) {
        case StreamKind::MpegOrAac:
            return "MP3";
        case StreamKind::Aac:
            return "AAC";
        case StreamKind::Ac3:
            return "AC3";
        case StreamKind::Segments:
            return "HLS";
        }
        return "";
    };
    std::string text = std::string("Not an ") + callName(kind) + " stream";
    // The formats this attempt did not look for, each with the call that
    // opens it whatever the Content-Type says and that call's menu item.
    struct Other {
        FrameFormat format;
        StreamKind call;
        const char *item;
    };
    static constexpr Other kOthers[] = {
        {FrameFormat::Ac3, StreamKind::Ac3, "AC3"},
        {FrameFormat::Eac3, StreamKind::Ac3, "AC3"},
        {FrameFormat::Adts, StreamKind::Aac, "AAC"},
        {FrameFormat::Latm, StreamKind::Aac, "AAC"},
        {FrameFormat::MpegAudio, StreamKind::MpegOrAac, "MP3/MP4"},
        {FrameFormat::OggPage, StreamKind::MpegOrAac, "MP3/MP4"},
        {FrameFormat::FlacHead, StreamKind::MpegOrAac, "MP3/MP4"},
    };
    // The others are formats that a different call opens and this attempt did not try. Example:
    // MpegOrAac with an unknown type tries MPEG, Ogg and FLAC, which leaves AC-3, E-AC-3, ADTS and
    // LATM to sniff for.
    const StreamFormats tried = FormatsFor(kind, media_type);
    std::vector<FrameFormat> others;
    for (const Other &other : kOthers) {
        if (other.call != kind &&
            std::find(tried.frames.begin(), tried.frames.end(), other.format) == tried.frames.end())
            others.push_back(other.format);
    }
    const std::optional<FrameChain> found = FindFrameChain(bytes, others);
    if (!found)
        return text;
    // The first table entry with the found format gives the menu item, so finding E-AC-3 also
    // names AC3.
    for (const Other &other : kOthers) {
        if (other.format == found->format)
            return text + ": it sends " + FrameFormatName(found->format) +
                   ", choose Format \u2192 " + other.item;
    }
    return text;
}

const char *DemuxerFor(FrameFormat format) {
    switch (format) {
    case FrameFormat::MpegAudio:
        return "mp3";
    case FrameFormat::Adts:
        return "aac";
    case FrameFormat::Latm:
        return "loas";
    case FrameFormat::Ac3:
        return "ac3";
    case FrameFormat::Eac3:
        return "eac3";
    case FrameFormat::OggPage:
        return "ogg";
    case FrameFormat::FlacHead:
        return "flac";
    }
    // Fallback for a value outside the enum.
    return "mp3";
}

} // namespace audio
