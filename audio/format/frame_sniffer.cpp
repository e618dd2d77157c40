/*
 * Finds where a raw stream's frames begin by checking each codec's header at a start and following
 * a chain of frames, each starting where the previous one ends, with the stream key held steady.
 * FrameLength makes sure HeaderBytes are at hand before a per-format length function reads them.
 * look tries every accepted format at one start and returns either a whole chain or the smallest
 * buffer size at which that start could be decided. FrameSniffer::Scan keeps those undecided
 * starts and a cursor between calls over a growing buffer. OggLinkFinder is separate: it walks Ogg
 * pages as they pass, marking new links and overlong packets.
 */
#include "audio/format/frame_sniffer.h"

#include <algorithm>
#include <string_view>

namespace audio {

namespace {

constexpr std::size_t kHeaderBytes = 7;            // enough for every codec frame's header
constexpr std::size_t kOggHeaderBytes = 27;        // before the segment table
constexpr std::size_t kFlacHeadBytes = 4 + 4 + 34; // marker, block header, STREAMINFO
constexpr uint8_t kOggBeginsStream = 0x02;         // header type flag of a BOS page
constexpr uint8_t kOggLastLacing = 255;            // a lacing value that leaves the packet open

// The bytes every frame of `format` starts with; empty for the codecs'
// frames, whose sync words are checked bit by bit.
std::string_view magicOf(FrameFormat format) {
    using namespace std::string_view_literals;
    switch (format) {
    case FrameFormat::OggPage:
        return "OggS\0"sv; // capture pattern and stream structure version 0
    case FrameFormat::FlacHead:
        return "fLaC"sv;
    default:
        return {};
    }
}

// Whether the bytes at hand already rule out a frame of `format` here,
// before its whole header has arrived.
bool magicMismatch(FrameFormat format, std::span<const uint8_t> b) {
    // Codec formats have an empty magic, so they never mismatch here. n stops at the bytes at
    // hand, so a short buffer whose bytes so far match the magic is not ruled out.
    const std::string_view magic = magicOf(format);
    const std::size_t n = std::min(b.size(), magic.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] != static_cast<uint8_t>(magic[i]))
            return true;
    }
    return false;
}

std::size_t oggLength(std::span<const uint8_t> b) {
    // Only the three low flag bits (continued, BOS, EOS) may be set. FrameLength has already made
    // sure that b[26] and the whole segment table are in range.
    if (magicMismatch(FrameFormat::OggPage, b) || (b[5] & ~0x07u) != 0)
        return 0;
    const std::size_t segments = b[26];
    // A page is its 27-byte header, its segment table and the sum of its lacing values: one
    // segment of 255 gives 27 + 1 + 255 = 283.
    std::size_t length = kOggHeaderBytes + segments;
    for (std::size_t i = 0; i < segments; ++i)
        length += b[kOggHeaderBytes + i];
    return length;
}

std::size_t flacHeadLength(std::span<const uint8_t> b) {
    // The first metadata block is STREAMINFO (type 0) of 34 bytes.
    if (magicMismatch(FrameFormat::FlacHead, b) || (b[4] & 0x7F) != 0 || b[5] != 0 || b[6] != 0 ||
        b[7] != 34)
        return 0;
    // STREAMINFO starts after the 4-byte marker and the 4-byte block header; the check above
    // ignores the last-block bit and wants type 0 with a 24-bit length of 34.
    const auto info = b.subspan(8);
    const unsigned minBlock = unsigned{info[0]} << 8 | info[1];
    const unsigned maxBlock = unsigned{info[2]} << 8 | info[3];
    // The rate is 20 bits over info[10..12]: 0x0A, 0xC4 and a high nibble of 4 give 0xAC44 =
    // 44100.
    const unsigned rateHz = unsigned{info[10]} << 12 | unsigned{info[11]} << 4 | info[12] >> 4;
    const unsigned bitsPerSample = ((info[12] & 1u) << 4 | info[13] >> 4) + 1;
    if (minBlock < 16 || maxBlock < minBlock || rateHz == 0 || rateHz > 655350 || bitsPerSample < 4)
        return 0;
    // Only the head's 42 bytes are counted, not the rest of the metadata; ChainFrames is 1, so no
    // second frame is read.
    return kFlacHeadBytes;
}

std::size_t mpegLength(std::span<const uint8_t> b) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (b[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = (b[1] >> 1) & 3;   // 1: III, 2: II, 3: I
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    const int padding = (b[2] >> 1) & 1;
    // Free-format frames (bitrate index 0) are rejected too, so such streams are never found.
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    static constexpr int kKbps[5][14] = {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // V1 L1
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // V1 L2
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // V1 L3
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // V2 L1
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // V2 L2, L3
    };
    static constexpr int kRates[3] = {44100, 48000, 32000};
    const bool v1 = version == 3;
    const int table = v1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const int bitsPerSecond = kKbps[table][bitrateIndex - 1] * 1000;
    // Halved for MPEG-2 and quartered for 2.5: rate index 0 gives 22050 and 11025.
    const int rate = kRates[rateIndex] >> (v1 ? 0 : (version == 2 ? 1 : 2));
    const int factor = (layer == 1 && !v1) ? 72 : 144;
    const int bytes = layer == 3 ? (12 * bitsPerSecond / rate + padding) * 4
                                 : factor * bitsPerSecond / rate + padding;
    return static_cast<std::size_t>(bytes);
}

std::size_t adtsLength(std::span<const uint8_t> b) {
    // Beyond the 12-bit sync, the layer bits must be 00; the ID and protection bits are ignored.
    // Sampling-rate indexes 13 and up are rejected.
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0 || ((b[2] >> 2) & 0xF) >= 13)
        return 0;
    // The 13-bit length includes the header, so any value below 7 cannot be a frame.
    const std::size_t length =
        (std::size_t{b[3] & 3u} << 11) | (std::size_t{b[4]} << 3) | (std::size_t{b[5]} >> 5);
    return length >= kHeaderBytes ? length : 0;
}

std::size_t latmLength(std::span<const uint8_t> b) {
    if (b[0] != 0x56 || (b[1] & 0xE0) != 0xE0)
        return 0;
    // This 13-bit length leaves out the 3-byte sync and length header, hence the + 3.
    const std::size_t length = (std::size_t{b[1] & 0x1Fu} << 8) | b[2];
    return length > 0 ? length + 3 : 0;
}

int ac3Bsid(std::span<const uint8_t> b) {
    // Bsid values up to 10 are taken as AC-3 and 11 to 16 as E-AC-3.
    return b[5] >> 3;
}

std::size_t ac3Length(std::span<const uint8_t> b) {
    if (b[0] != 0x0B || b[1] != 0x77 || ac3Bsid(b) > 10)
        return 0;
    const int rateCode = b[4] >> 6;
    const int sizeCode = b[4] & 0x3F;
    if (rateCode == 3 || sizeCode >= 38)
        return 0;
    static constexpr int kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                      192, 224, 256, 320, 384, 448, 512, 576, 640};
    // Each bitrate has two size codes. At 44.1 kHz the odd code adds one word: 128 kbps gives 128
    // * 320 / 147 = 278 or 279 words.
    const int kbps = kKbps[sizeCode / 2];
    int words = 0;
    switch (rateCode) {
    case 0: // 48 kHz
        words = 2 * kbps;
        break;
    case 1: // 44.1 kHz: frames alternate in length
        words = kbps * 320 / 147 + (sizeCode & 1);
        break;
    default: // 32 kHz
        words = 3 * kbps;
        break;
    }
    // Words are 16 bits.
    return static_cast<std::size_t>(words) * 2;
}

std::size_t eac3Length(std::span<const uint8_t> b) {
    if (b[0] != 0x0B || b[1] != 0x77 || ac3Bsid(b) <= 10 || ac3Bsid(b) > 16 || (b[2] >> 6) == 3)
        return 0;
    // The 11-bit frame size counts words minus one.
    return ((std::size_t{b[2] & 7u} << 8 | b[3]) + 1) * 2;
}

// Bits that stay the same from frame to frame of one stream.
uint32_t streamKey(FrameFormat format, std::span<const uint8_t> b) {
    switch (format) {
    case FrameFormat::MpegAudio:
        // The protection bit, the bitrate and the padding are left out, so frames of a
        // variable-bitrate stream still chain. Formats returning 0 always match.
        return uint32_t{b[1] & 0xFEu} << 8 | (b[2] & 0x0Cu); // version, layer, rate
    case FrameFormat::Adts:
        return b[2] & 0xFCu; // profile, rate
    case FrameFormat::Ac3:
        return b[4] >> 6; // rate
    default:
        return 0;
    }
}

} // namespace

int ChainFrames(FrameFormat format) {
    switch (format) {
    case FrameFormat::OggPage:
        return 2;
    case FrameFormat::FlacHead:
        return 1;
    default:
        return kChainFrames;
    }
}

std::size_t HeaderBytes(FrameFormat format, std::span<const uint8_t> bytes) {
    switch (format) {
    case FrameFormat::OggPage:
        // While fewer than 27 bytes are at hand, 27 is returned so that the caller waits for the
        // byte that gives the segment count.
        return bytes.size() < kOggHeaderBytes ? kOggHeaderBytes : kOggHeaderBytes + bytes[26];
    case FrameFormat::FlacHead:
        return kFlacHeadBytes;
    default:
        return kHeaderBytes;
    }
}

std::size_t FrameLength(FrameFormat format, std::span<const uint8_t> bytes) {
    // Because of this check the length functions read only bytes in range.
    if (bytes.size() < HeaderBytes(format, bytes))
        return 0;
    switch (format) {
    case FrameFormat::MpegAudio:
        return mpegLength(bytes);
    case FrameFormat::Adts:
        return adtsLength(bytes);
    case FrameFormat::Latm:
        return latmLength(bytes);
    case FrameFormat::Ac3:
        return ac3Length(bytes);
    case FrameFormat::Eac3:
        return eac3Length(bytes);
    case FrameFormat::OggPage:
        return oggLength(bytes);
    case FrameFormat::FlacHead:
        return flacHeadLength(bytes);
    }
    return 0;
}

namespace {

// What the bytes at one start say.
struct Verdict {
    std::optional<FrameFormat> found; // a whole chain of this format starts there
    std::size_t need_bytes = 0;       // 0: no chain can; else undecided until this many
};

Verdict look(std::span<const uint8_t> bytes, std::size_t start,
             std::span<const FrameFormat> accepted) {
    Verdict verdict;
    for (const FrameFormat format : accepted) {
        const int wanted = ChainFrames(format);
        std::size_t at = start;
        int frames = 0;
        uint32_t key = 0;
        std::size_t need = 0; // 0: the chain broke
        while (frames < wanted) {
            // A frame length may carry `at` past the buffer's end. The empty span then never
            // mismatches, so it becomes a need of at + headerBytes.
            const auto header = at <= bytes.size() ? bytes.subspan(at) : std::span<const uint8_t>();
            if (magicMismatch(format, header))
                break;
            const std::size_t headerBytes = HeaderBytes(format, header);
            if (header.size() < headerBytes) {
                need = at + headerBytes;
                break;
            }
            const std::size_t length = FrameLength(format, header);
            const uint32_t k = length != 0 ? streamKey(format, header) : 0;
            // Every later frame must carry the first frame's stream key.
            if (length == 0 || (frames > 0 && k != key))
                break;
            key = k;
            ++frames;
            at += length;
        }
        // The first format whose whole chain fits wins, so the order of `accepted` decides between
        // formats at the same start.
        if (frames == wanted) {
            verdict.found = format;
            return verdict;
        }
        // The smallest need across formats is kept, because that is the earliest buffer size at
        // which this start can change.
        if (need != 0)
            verdict.need_bytes =
                verdict.need_bytes == 0 ? need : std::min(verdict.need_bytes, need);
    }
    return verdict;
}

} // namespace

FrameSniffer::FrameSniffer(std::span<const FrameFormat> accepted)
    : accepted_(accepted.begin(), accepted.end()) {}

std::optional<FrameChain> FrameSniffer::Scan(std::span<const uint8_t> bytes) {
    // The undecided starts come before every new one.
    for (auto it = undecided_.begin(); it != undecided_.end();) {
        // need_bytes is an absolute buffer size; below it nothing at this start can change.
        if (bytes.size() < it->need_bytes) {
            ++it;
            continue;
        }
        const Verdict verdict = look(bytes, it->start, accepted_);
        // Undecided starts lie before next_, so returning here yields the earliest start, as a
        // fresh scan from byte 0 would.
        if (verdict.found)
            return FrameChain{*verdict.found, it->start};
        if (verdict.need_bytes == 0) {
            it = undecided_.erase(it);
        } else {
            it->need_bytes = verdict.need_bytes;
            ++it;
        }
    }
    // A start with fewer than 7 bytes after it is left for a later call; next_ stays there.
    for (; next_ + kHeaderBytes <= bytes.size(); ++next_) {
        const Verdict verdict = look(bytes, next_, accepted_);
        if (verdict.found)
            return FrameChain{*verdict.found, next_};
        if (verdict.need_bytes != 0)
            undecided_.push_back({next_, verdict.need_bytes});
    }
    return std::nullopt;
}

OggLinkFinder::Step OggLinkFinder::Next(std::span<const uint8_t> pending) {
    Step step;
    // The rest of a page whose header has already been checked passes without being read again.
    if (pageLeft_ > 0) {
        step.pass_bytes = std::min(pageLeft_, pending.size());
        pageLeft_ -= step.pass_bytes;
        return step;
    }
    if (pending.empty())
        return step;
    if (!magicMismatch(FrameFormat::OggPage, pending)) {
        if (pending.size() < HeaderBytes(FrameFormat::OggPage, pending))
            return step;
        const std::size_t length = FrameLength(FrameFormat::OggPage, pending);
        if (length != 0) {
            const bool beginsStream = (pending[5] & kOggBeginsStream) != 0;
            // A BOS page after data pages starts a new link. The state is reset and nothing
            // passes, so the next call takes this page as the new link's first.
            if (beginsStream && dataSeen_) {
                dataSeen_ = false;
                packetBytes_ = 0;
                step.link_starts = true;
                return step;
            }
            // Several BOS pages in a row at a link's start do not count as data.
            dataSeen_ = dataSeen_ || !beginsStream;
            // A lacing of 255 keeps the packet open into the next segment, even across pages; any
            // smaller lacing ends it and the count restarts.
            for (std::size_t i = 0; i < pending[26]; ++i) {
                const uint8_t lacing = pending[kOggHeaderBytes + i];
                packetBytes_ += lacing;
                if (packetBytes_ > kMaxOggPacketBytes) {
                    // Reported once: the page then passes as the start of
                    // a packet of its own.
                    packetBytes_ = 0;
                    step.too_long = true;
                    return step;
                }
                if (lacing != kOggLastLacing)
                    packetBytes_ = 0;
            }
            // A page may be longer than `pending`; pageLeft_ carries the rest into later calls.
            step.pass_bytes = std::min(length, pending.size());
            pageLeft_ = length - step.pass_bytes;
            return step;
        }
    }
    // No page here: pass up to where a capture pattern may begin.
    std::size_t at = 1;
    while (at < pending.size() && magicMismatch(FrameFormat::OggPage, pending.subspan(at)))
        ++at;
    step.pass_bytes = at;
    return step;
}

std::optional<FrameChain> FindFrameChain(std::span<const uint8_t> bytes,
                                         std::span<const FrameFormat> accepted) {
    // A fresh sniffer, so nothing is kept between calls.
    return FrameSniffer(accepted).Scan(bytes);
}

const char *FrameFormatName(FrameFormat format) {
    switch (format) {
    case FrameFormat::MpegAudio:
        return "MP3";
    case FrameFormat::Adts:
    case FrameFormat::Latm:
        return "AAC";
    case FrameFormat::Ac3:
        return "AC3";
    case FrameFormat::Eac3:
        return "E-AC3";
    case FrameFormat::OggPage:
        return "Ogg";
    case FrameFormat::FlacHead:
        return "FLAC";
    }
    return "";
}

} // namespace audio
