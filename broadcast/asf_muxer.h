#pragma once

// ASF muxing on FFmpeg: encoded Windows Media Audio frames wrapped in ASF
// packets, either plain (what http:// players read, and archive files) or
// with the $H/$D chunk framing that Windows Media players expect. Used by one
// thread at a time. Failures throw Error.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/base/ffmpeg_holders.h"

struct AVCodecContext;
struct AVPacket;

namespace broadcast {

// Bytes of one ASF packet that carries whole encoded frames of `frame_bytes`
// each, as many as fit in about 3200 bytes (at least one), so that the muxer
// never pads a packet and the served rate stays within a few percent of the
// encoder's.
uint32_t AsfPacketSize(uint32_t frame_bytes);

enum class AsfFraming {
    Plain, // ASF as a file holds it ("asf" muxer), served as video/x-ms-asf
    Mms,   // $H header chunk, $D data chunks ("asf_stream" muxer)
};

class AsfMuxer {
public:
    // Muxes into memory; Header() and the packets Write() completes are the
    // bytes to send.
    AsfMuxer(AsfFraming framing, const AVCodecContext &codec, uint32_t packet_size);
    // Muxes into a plain ASF file at `path`, whose header is made complete
    // (duration, sizes) by Finish().
    AsfMuxer(const std::string &path, const AVCodecContext &codec, uint32_t packet_size);
    // An archive not finished yet gets its trailer.
    ~AsfMuxer();

    AsfMuxer(const AsfMuxer &) = delete;
    AsfMuxer &operator=(const AsfMuxer &) = delete;

    // Everything a listener needs before the first packet (memory muxers).
    const std::string &Header() const { return header_; }
    // Bytes of one muxed packet with its framing.
    uint32_t UnitBytes() const { return unitBytes_; }

    // Muxes one encoded frame (timestamps in the encoder's time base).
    void Write(const AVPacket &packet);
    // Memory muxers: the same, and appends to `completed` the packets it
    // finished.
    void Write(const AVPacket &packet, std::vector<std::string> &completed);
    // Writes the last packet and the trailer; the file is then closed.
    void Finish();

private:
    void open(const char *header_magic, const AVCodecContext &codec, uint32_t packet_size);
    static int collect(void *opaque, uint8_t *data, int size);

    // The muxer's pb, one of the two; they go after the muxer.
    audio::ffmpeg::IoContext memory_;
    audio::ffmpeg::FileIo file_;
    audio::ffmpeg::OutputFormat format_;
    bool toFile_ = false;
    bool finished_ = false;
    std::string pending_;
    std::string header_;
    uint32_t unitBytes_ = 0;
    int sampleRateHz_ = 1; // the encoder's time base is 1 / sample rate
};

} // namespace broadcast
