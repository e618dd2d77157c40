#pragma once

// Finds where the audio frames (or Ogg pages, or a native FLAC head) of a
// raw stream begin, so the decoder can be given the right demuxer and start
// at a frame boundary without probing: radio streams start mid-frame, and a
// few kilobytes decide the format. Pure: no I/O, no threads.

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
    OggPage,  // an Ogg page (Vorbis, Opus, FLAC and others inside)
    FlacHead, // native FLAC: the "fLaC" marker and its STREAMINFO block
};

// The format's name as a listener knows it: "MP3", "AAC", "AC3", "E-AC3",
// "Ogg", "FLAC".
const char *FrameFormatName(FrameFormat format);

// Frames in a row that must be well formed, each starting where the
// previous one ends, before the format counts as found.
inline constexpr int kChainFrames = 3;
// The same for `format`: kChainFrames, but two Ogg pages (a page header
// holds a 5-byte capture pattern and a page may be 64 KiB long) and one
// FLAC head (the marker and the whole STREAMINFO block are checked).
int ChainFrames(FrameFormat format);
// The sniffer gives up when this much data holds no chain.
inline constexpr std::size_t kMaxSniffBytes = 32 * 1024;

struct FrameChain {
    FrameFormat format;
    std::size_t offset_bytes; // where the first frame of the chain starts
};

// The first chain of frames of one of `accepted` formats in `bytes`
// (ChainFrames of that format, the last one's header whole); nullopt when
// there is none (yet). At one start the formats are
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

// How many bytes from its start the header of a `format` frame at the start
// of `bytes` takes: 7 for the codecs' frames, 42 for a FLAC head; an Ogg
// page's header is 27 bytes and its segment table, whose length is its 27th
// byte (27 is returned while fewer bytes are at hand).
std::size_t HeaderBytes(FrameFormat format, std::span<const uint8_t> bytes);

// The length in bytes of the `format` frame whose header starts `bytes`, 0
// when no well-formed header starts there or `bytes` is shorter than the
// header. Reads only the header's bytes.
std::size_t FrameLength(FrameFormat format, std::span<const uint8_t> bytes);

// A single Ogg packet may not grow beyond this: the demuxer holds a packet
// whole, and a stream that never ends one would take memory without end.
inline constexpr std::size_t kMaxOggPacketBytes = 4 * 1024 * 1024;

// Walks the pages of an Ogg stream as its bytes pass, to find where each link
// of a chain starts: a beginning-of-stream page after pages that were not
// (a station's title change, or a source that reconnected to the server).
// Each link is then read as a stream of its own, whatever its codec setup.
// Bytes that are no page (garbage) pass as they come. Pure: no I/O.
class OggLinkFinder {
public:
    struct Step {
        std::size_t pass_bytes = 0; // the next bytes belong to the current link
        bool link_starts = false;   // a new link starts at the first byte
        bool too_long = false;      // a packet outgrew kMaxOggPacketBytes; nothing passed
    };

    // `pending` begins with the first byte not passed yet. Passes what it
    // can, at most `pending`'s size; nothing passed and no link start
    // means that more bytes are needed. After a link start the next call
    // passes the bytes as the new link's.
    Step Next(std::span<const uint8_t> pending);

private:
    std::size_t pageLeft_ = 0;    // bytes of the current page not passed yet
    bool dataSeen_ = false;       // the link has passed a page that is no BOS page
    std::size_t packetBytes_ = 0; // of the packet that the passed pages left open
};

} // namespace audio
