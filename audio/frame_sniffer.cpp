/*
 * Recognises the frame headers of five formats, computes each frame's length, and finds where
 * kChainFrames linked frames begin. look tests one start against every accepted format and reports
 * either a found chain or the smallest buffer size that could still decide it. FrameSniffer::Scan
 * keeps those undecided starts, so a growing buffer is looked at again only where the answer can
 * change.
 */
#include "audio/frame_sniffer.h"

#include <algorithm>

namespace audio {

namespace {

constexpr std::size_t kHeaderBytes = 7; // enough for every format's header

std::size_t mpegLength(std::span<const uint8_t> b) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (b[1] >> 3) & 3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = (b[1] >> 1) & 3;   // 1: III, 2: II, 3: I
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    const int padding = (b[2] >> 1) & 1;
    // Reserved versions and layers, the free and bad bitrate indexes and the reserved rate are
    // refused, which also keeps both table lookups in range.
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
    // Example: version 3 (MPEG-1) with layer 1 (Layer III) picks row 3 - 1 = 2, the V1 L3 row.
    // MPEG-2 and 2.5 share rows 3 and 4.
    const int table = v1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const int bitsPerSecond = kKbps[table][bitrateIndex - 1] * 1000;
    // MPEG-2 halves the rate and MPEG-2.5 quarters it, so 44100 becomes 22050 or 11025.
    const int rate = kRates[rateIndex] >> (v1 ? 0 : (version == 2 ? 1 : 2));
    const int factor = (layer == 1 && !v1) ? 72 : 144;
    const int bytes = layer == 3 ? (12 * bitsPerSecond / rate + padding) * 4
                                 : factor * bitsPerSecond / rate + padding;
    return static_cast<std::size_t>(bytes);
}

std::size_t adtsLength(std::span<const uint8_t> b) {
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0 || ((b[2] >> 2) & 0xF) >= 13)
        return 0;
    // The 13-bit length spans three bytes and includes the 7-byte header, so any smaller value
    // cannot be a frame.
    const std::size_t length =
        (std::size_t{b[3] & 3u} << 11) | (std::size_t{b[4]} << 3) | (std::size_t{b[5]} >> 5);
    return length >= kHeaderBytes ? length : 0;
}

std::size_t latmLength(std::span<const uint8_t> b) {
    if (b[0] != 0x56 || (b[1] & 0xE0) != 0xE0)
        return 0;
    const std::size_t length = (std::size_t{b[1] & 0x1Fu} << 8) | b[2];
    // The 13-bit length leaves out the 3-byte header, and an empty payload is refused.
    return length > 0 ? length + 3 : 0;
}

int ac3Bsid(std::span<const uint8_t> b) {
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
    // Each pair of size codes shares one bitrate, hence sizeCode / 2. Codes from 38 up were
    // refused above, which keeps the index below 19.
    const int kbps = kKbps[sizeCode / 2];
    int words = 0;
    switch (rateCode) {
    case 0: // 48 kHz
        words = 2 * kbps;
        break;
    case 1: // 44.1 kHz: frames alternate in length
        // Example: 192 kbps gives 61440 / 147 = 417 words, plus one for an odd size code, so the
        // frame is 834 or 836 bytes.
        words = kbps * 320 / 147 + (sizeCode & 1);
        break;
    default: // 32 kHz
        words = 3 * kbps;
        break;
    }
    return static_cast<std::size_t>(words) * 2;
}

std::size_t eac3Length(std::span<const uint8_t> b) {
    if (b[0] != 0x0B || b[1] != 0x77 || ac3Bsid(b) <= 10 || ac3Bsid(b) > 16 || (b[2] >> 6) == 3)
        return 0;
    // The 11-bit field holds the frame size in 16-bit words minus one.
    return ((std::size_t{b[2] & 7u} << 8 | b[3]) + 1) * 2;
}

// Bits that stay the same from frame to frame of one stream.
uint32_t streamKey(FrameFormat format, std::span<const uint8_t> b) {
    // Bitrate and padding are left out so that variable-bitrate frames still chain. LATM and
    // E-AC-3 give 0, so this check never breaks their chains.
    switch (format) {
    case FrameFormat::MpegAudio:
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

std::size_t FrameLength(FrameFormat format, std::span<const uint8_t> bytes) {
    // Every parser reads up to byte index 5, so a header needs kHeaderBytes in view.
    if (bytes.size() < kHeaderBytes)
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
        std::size_t at = start;
        int frames = 0;
        uint32_t key = 0;
        bool broken = false;
        // A chain stops at kChainFrames, at a header that does not fit in the buffer, or at a
        // malformed or mismatched frame.
        while (frames < kChainFrames && at + kHeaderBytes <= bytes.size()) {
            const auto header = bytes.subspan(at);
            const std::size_t length = FrameLength(format, header);
            const uint32_t k = length != 0 ? streamKey(format, header) : 0;
            if (length == 0 || (frames > 0 && k != key)) {
                broken = true;
                break;
            }
            key = k;
            ++frames;
            at += length;
        }
        if (frames == kChainFrames) {
            verdict.found = format;
            return verdict;
        }
        // Only a chain that ran out of bytes can still succeed, and it needs its next header
        // whole. The smallest such need over all formats is the point at which this start is worth
        // looking at again.
        if (!broken) {
            const std::size_t need = at + kHeaderBytes;
            verdict.need_bytes =
                verdict.need_bytes == 0 ? need : std::min(verdict.need_bytes, need);
        }
    }
    return verdict;
}

} // namespace

FrameSniffer::FrameSniffer(std::span<const FrameFormat> accepted)
    : accepted_(accepted.begin(), accepted.end()) {}

std::optional<FrameChain> FrameSniffer::Scan(std::span<const uint8_t> bytes) {
    // The undecided starts come before every new one.
    for (auto it = undecided_.begin(); it != undecided_.end();) {
        // The start is skipped without calling look until the buffer reaches its need, because
        // before then look would give the same verdict.
        if (bytes.size() < it->need_bytes) {
            ++it;
            continue;
        }
        const Verdict verdict = look(bytes, it->start, accepted_);
        if (verdict.found)
            return FrameChain{*verdict.found, it->start};
        // No format can chain here any more, so the start is dropped for good.
        if (verdict.need_bytes == 0) {
            it = undecided_.erase(it);
        } else {
            it->need_bytes = verdict.need_bytes;
            ++it;
        }
    }
    // Each new start is looked at here only once. A start that needs more bytes joins undecided_,
    // which keeps its entries in start order, so the earliest chain is still the one returned.
    for (; next_ + kHeaderBytes <= bytes.size(); ++next_) {
        const Verdict verdict = look(bytes, next_, accepted_);
        if (verdict.found)
            return FrameChain{*verdict.found, next_};
        if (verdict.need_bytes != 0)
            undecided_.push_back({next_, verdict.need_bytes});
    }
    return std::nullopt;
}

std::optional<FrameChain> FindFrameChain(std::span<const uint8_t> bytes,
                                         std::span<const FrameFormat> accepted) {
    return FrameSniffer(accepted).Scan(bytes);
}

} // namespace audio
