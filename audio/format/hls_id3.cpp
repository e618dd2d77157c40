/*
 * Finds the artist and title in ID3v2 tags, either at the head of a buffer or inside MPEG-TS
 * packets. Id3TitleMeta checks one tag's header and optional extended header, then walks its
 * frames. It decodes the TIT2 and TPE1 frames (TT2 and TP1 in 2.2) through frameText, fromUtf16
 * and appendUtf8 into UTF-8 and passes both strings to TitleMeta. TimedId3TitleMeta finds PES
 * packets whose payload opens with a tag, gathers each tag across later packets of the same PID
 * and hands it to Id3TitleMeta. SegmentTitleMeta tries the leading tag first and uses that scan
 * only for a buffer starting with the TS sync byte 0x47, while Id3TagBytes measures leading tags
 * without reading their frames.
 */
#include "audio/format/hls_id3.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "audio/format/title_text.h"

namespace audio {

namespace {

// Header and footer each take this many bytes; the code reads the version at offset 3, the flags
// at 5 and the size at 6 to 9.
constexpr std::size_t kHeaderBytes = 10;
// Packets are taken at fixed strides from the buffer's start; a trailing partial packet is
// ignored.
constexpr std::size_t kTsPacketBytes = 188;
// A timed tag is gathered over its PES packet's TS packets up to this size.
constexpr std::size_t kMaxTimedTagBytes = 64 * 1024;

// A 28-bit "syncsafe" integer (seven bits a byte); nullopt when a byte has
// its top bit set.
std::optional<uint32_t> syncsafe(std::span<const uint8_t> four) {
    // Example: bytes 00 00 02 01 give (2 << 7) | 1 = 257. Four seven-bit bytes make at most 28
    // bits, so the shifts never overflow.
    uint32_t value = 0;
    for (const uint8_t byte : four) {
        if ((byte & 0x80) != 0)
            return std::nullopt;
        value = (value << 7) | byte;
    }
    return value;
}

// Used for 2.2 and 2.3 frame sizes and the 2.3 extended header size; at most four bytes are
// passed, so the value fits.
uint32_t bigEndian(std::span<const uint8_t> bytes) {
    uint32_t value = 0;
    for (const uint8_t byte : bytes)
        value = (value << 8) | byte;
    return value;
}

// Encodes one code point; e.g. 0xE9 becomes C3 A9. Callers pass Latin-1 bytes, single UTF-16 units
// or joined surrogate pairs, so no value exceeds 0x10FFFF.
void appendUtf8(std::string &out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 up to its first NUL; big-endian unless a byte order mark says not.
std::string fromUtf16(std::span<const uint8_t> bytes, bool big_endian) {
    // A byte order mark overrides the caller's order and is dropped: FE FF means big-endian, FF FE
    // little-endian.
    if (bytes.size() >= 2 &&
        ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        big_endian = bytes[0] == 0xFE;
        bytes = bytes.subspan(2);
    }
    std::string out;
    // The condition i + 1 < size drops a trailing odd byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t unit =
            big_endian ? (bytes[i] << 8) | bytes[i + 1] : (bytes[i + 1] << 8) | bytes[i];
        if (unit == 0)
            break;
        // A high surrogate joins the next unit only when that unit is a low surrogate; e.g. D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Otherwise the unit is encoded as it
        // stands.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t low = big_endian ? (bytes[i + 2] << 8) | bytes[i + 3]
                                            : (bytes[i + 3] << 8) | bytes[i + 2];
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, unit);
    }
    return out;
}

// A text frame's value (its encoding byte first) in UTF-8, up to its first
// terminator.
std::string frameText(std::span<const uint8_t> body) {
    if (body.empty())
        return {};
    // Encoding 1 is read little-endian and 2 big-endian, each unless a byte order mark says
    // otherwise; 3 is copied as UTF-8; any other byte means each byte is one code point.
    const uint8_t encoding = body[0];
    body = body.subspan(1);
    switch (encoding) {
    case 1:
        return fromUtf16(body, false);
    case 2:
        return fromUtf16(body, true);
    case 3: {
        const std::string_view text(reinterpret_cast<const char *>(body.data()), body.size());
        return std::string(text.substr(0, text.find('\0')));
    }
    default: { // ISO-8859-1
        std::string out;
        for (const uint8_t byte : body) {
            if (byte == 0)
                break;
            appendUtf8(out, byte);
        }
        return out;
    }
    }
}

} // namespace

std::optional<std::string> Id3TitleMeta(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderBytes || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3')
        return std::nullopt;
    const uint8_t version = bytes[3];
    const uint8_t flags = bytes[5];
    const auto size = syncsafe(bytes.subspan(6, 4));
    // A version outside 2 to 4, or a size byte with its top bit set, rejects the whole tag.
    if (version < 2 || version > 4 || !size)
        return std::nullopt;
    // A tag that claims more than is there is read as far as it goes.
    std::span<const uint8_t> frames = bytes.subspan(kHeaderBytes);
    frames = frames.first(std::min<std::size_t>(frames.size(), *size));
    // The extended-header flag counts only from 2.3; the 2.3 size excludes its own four bytes,
    // hence the + 4, while the 2.4 size is taken as covering them. One longer than the frames
    // rejects the tag.
    if ((flags & 0x40) != 0 && version >= 3) { // an extended header
        if (frames.size() < 4)
            return std::nullopt;
        const std::optional<uint32_t> extended =
            version == 4 ? syncsafe(frames.first(4)) : bigEndian(frames.first(4)) + 4;
        if (!extended || *extended > frames.size())
            return std::nullopt;
        frames = frames.subspan(*extended);
    }
    const std::size_t idBytes = version == 2 ? 3 : 4;
    const std::size_t frameHeaderBytes = version == 2 ? 6 : 10;
    const std::string_view titleId = version == 2 ? "TT2" : "TIT2";
    const std::string_view artistId = version == 2 ? "TP1" : "TPE1";
    std::string title;
    std::string artist;
    // Reading stops at the end of the tag or at a zero byte, where padding begins; the size
    // follows the id directly, in three bytes for 2.2 and four for later versions.
    while (frames.size() >= frameHeaderBytes && frames[0] != 0) {
        const std::string_view id(reinterpret_cast<const char *>(frames.data()), idBytes);
        std::optional<uint32_t> frameSize;
        if (version == 2)
            frameSize = bigEndian(frames.subspan(3, 3));
        else if (version == 3)
            frameSize = bigEndian(frames.subspan(4, 4));
        else
            frameSize = syncsafe(frames.subspan(4, 4));
        if (!frameSize || *frameSize > frames.size() - frameHeaderBytes)
            break; // a bogus size: nothing after it can be trusted
        // A later frame with the same id replaces the earlier value.
        const auto body = frames.subspan(frameHeaderBytes, *frameSize);
        if (id == titleId)
            title = frameText(body);
        else if (id == artistId)
            artist = frameText(body);
        frames = frames.subspan(frameHeaderBytes + *frameSize);
    }
    // Each string stays empty when its frame was not found.
    return TitleMeta(artist, title);
}

std::size_t Id3TagBytes(std::span<const uint8_t> bytes) {
    std::size_t total = 0;
    // Tags are counted back to back: each adds its header, its size and, with flag 0x10, a footer;
    // e.g. size 100 with a footer adds 120. The last is clipped to the bytes left, so the total
    // never exceeds bytes.size(). A non-"ID3" start or a bad size ends the count.
    while (bytes.size() - total >= kHeaderBytes && bytes[total] == 'I' && bytes[total + 1] == 'D' &&
           bytes[total + 2] == '3') {
        const auto size = syncsafe(bytes.subspan(total + 6, 4));
        if (!size)
            break;
        const bool footer = (bytes[total + 5] & 0x10) != 0;
        const std::size_t tag = kHeaderBytes + *size + (footer ? kHeaderBytes : 0);
        total += std::min(tag, bytes.size() - total);
    }
    return total;
}

std::optional<std::string> TimedId3TitleMeta(std::span<const uint8_t> bytes) {
    // The payload of a TS packet; empty when it has none.
    const auto payloadOf = [](std::span<const uint8_t> packet) -> std::span<const uint8_t> {
        // Bit 1 of the adaptation-field control means an adaptation field of 1 + packet[4] bytes
        // follows the four-byte header, bit 0 that a payload follows; e.g. control 3 with
        // packet[4] = 7 puts the payload at offset 12.
        const unsigned control = (packet[3] >> 4) & 0x3;
        std::size_t offset = 4;
        if ((control & 0x2) != 0)
            offset += 1 + packet[4];
        if ((control & 0x1) == 0 || offset >= packet.size())
            return {};
        return packet.subspan(offset);
    };
    const auto pidOf = [](std::span<const uint8_t> packet) {
        return ((packet[1] & 0x1F) << 8) | packet[2];
    };
    std::optional<std::string> found;
    const std::size_t packets = bytes.size() / kTsPacketBytes;
    for (std::size_t i = 0; i < packets; ++i) {
        const auto packet = bytes.subspan(i * kTsPacketBytes, kTsPacketBytes);
        // Only packets with the sync byte and the payload-unit-start bit (0x40) can open a PES
        // packet.
        if (packet[0] != 0x47 || (packet[1] & 0x40) == 0)
            continue;
        const auto pes = payloadOf(packet);
        // A PES packet of private stream 1 (timed metadata) whose payload
        // opens with a tag.
        if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || pes[3] != 0xBD)
            continue;
        // The byte at offset 8 counts the optional header bytes after the nine fixed ones, so the
        // payload starts at 9 plus it.
        const std::size_t start = 9 + static_cast<std::size_t>(pes[8]);
        if (start + kHeaderBytes > pes.size() || pes[start] != 'I' || pes[start + 1] != 'D' ||
            pes[start + 2] != '3')
            continue;
        std::vector<uint8_t> tag(pes.begin() + static_cast<std::ptrdiff_t>(start), pes.end());
        const auto size = syncsafe(std::span(tag).subspan(6, 4));
        if (!size)
            continue;
        // Gathering stops at the tag's declared length, capped at kMaxTimedTagBytes; Id3TitleMeta
        // clips its frames to the declared size, so gathered bytes past the tag are not read as
        // frames.
        const std::size_t wanted = std::min(kHeaderBytes + *size, kMaxTimedTagBytes);
        const int pid = pidOf(packet);
        // Continuation packets share the PID and lack the unit-start bit; packets of other PIDs in
        // between are skipped.
        for (std::size_t j = i + 1; j < packets && tag.size() < wanted; ++j) {
            const auto next = bytes.subspan(j * kTsPacketBytes, kTsPacketBytes);
            if (next[0] != 0x47 || pidOf(next) != pid)
                continue;
            if ((next[1] & 0x40) != 0)
                break; // the next PES packet: this one has ended
            const auto more = payloadOf(next);
            tag.insert(tag.end(), more.begin(), more.end());
        }
        // Each later tag that yields a title replaces the earlier one, so the result comes from
        // the last such tag in the buffer.
        if (auto meta = Id3TitleMeta(tag))
            found = std::move(meta);
    }
    return found;
}

std::optional<std::string> SegmentTitleMeta(std::span<const uint8_t> bytes) {
    auto meta = Id3TitleMeta(bytes);
    // The packet scan runs only when no leading tag yields a title.
    if (!meta && !bytes.empty() && bytes[0] == 0x47)
        meta = TimedId3TitleMeta(bytes);
    return meta;
}

} // namespace audio
