#pragma once

// Finds where the audio frames of a raw stream begin, so the decoder can be
// given the right demuxer and start at a frame boundary without probing:
// radio streams start mid-frame, and a few kilobytes decide the format.
// Pure: no I/O, no threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio {

enum class FrameFormat {
    MpegAudio, // MPEG-1/2/2.5 Layer I, II, III
    Adts,      // AAC in ADTS frames
    Latm,      // AAC in LOAS/LATM frames
    Ac3,
    Eac3,
};

// Frames in a row that must be well formed, each starting where the
// previous one ends, before the format counts as found.
inline constexpr int kChainFrames = 3;
// The sniffer gives up when this much data holds no chain.
inline constexpr std::size_t kMaxSniffBytes = 32 * 1024;

struct FrameChain {
    FrameFormat format;
    std::size_t offset_bytes; // where the first frame of the chain starts
};

// The first chain of kChainFrames frames of one of `accepted` formats in
// `bytes`; nullopt when there is none (yet). At one start the formats are
// tried in the order given.
std::optional<FrameChain> FindFrameChain(std::span<const uint8_t> bytes,
                                         std::span<const FrameFormat> accepted);

// FindFrameChain over a buffer that grows as the stream arrives. Each Scan
// goes on where the previous one stopped instead of starting again from the
// buffer's first byte, so a server that trickles its bytes one at a time
// costs no more than one that sends them at once.
class FrameSniffer {
public:
    explicit FrameSniffer(std::span<const FrameFormat> accepted);

    // `bytes` is the whole buffer: what the previous call was given, and
    // more after it. The result is FindFrameChain(bytes, accepted)'s.
    std::optional<FrameChain> Scan(std::span<const uint8_t> bytes);

private:
    // A start where a chain may still begin: one of its formats' chains ran
    // out of bytes before it ran into a malformed frame. Nothing there can
    // change before the buffer holds `need_bytes`.
    struct Undecided {
        std::size_t start;
        std::size_t need_bytes;
    };

    const std::vector<FrameFormat> accepted_;
    std::vector<Undecided> undecided_; // in the order of their starts, all before next_
    std::size_t next_ = 0;             // the first start not looked at yet
};

// The length in bytes of the `format` frame whose header starts `bytes`, 0
// when no well-formed header starts there.
std::size_t FrameLength(FrameFormat format, std::span<const uint8_t> bytes);

} // namespace audio
