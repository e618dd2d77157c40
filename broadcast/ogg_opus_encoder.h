#pragma once

// Ogg Opus for an Icecast mount: libopus through FFmpeg at 48 kHz (the
// capture resampled when the device gives another rate), muxed into Ogg
// pages in memory by FFmpeg's "opus" muxer. Used by the streaming output's
// worker thread only. Failures throw Error.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/base/ffmpeg_holders.h"
#include "broadcast/capture.h"
#include "broadcast/pcm_converter.h"

struct AVCodecContext;

namespace broadcast {

// The Opus bitrate for `desired_bps`: within what libopus takes for stereo
// (6 to 510 kbps), bits per second.
uint32_t OpusBitsPerSecond(uint64_t desired_bps);

class OggOpusEncoder {
public:
    // `input`: 16-bit, one or two channels, any rate PcmConverter takes.
    OggOpusEncoder(const CaptureFormat &input, uint64_t desired_bps);

    OggOpusEncoder(const OggOpusEncoder &) = delete;
    OggOpusEncoder &operator=(const OggOpusEncoder &) = delete;

    uint32_t BitsPerSecond() const { return bitsPerSecond_; }
    uint32_t SampleRateHz() const { return kOpusRateHz; }
    uint16_t Channels() const { return output_.channels; }
    // The identification and comment pages: what every connection to a
    // server starts with, before any page Encode gives.
    const std::string &Header() const { return header_; }

    // Encodes `bytes` of PCM in the input format (silence in its place when
    // `silence` is set) and appends to `pages` the whole Ogg pages that
    // complete, as one piece per call that completes any.
    void Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                std::vector<std::string> &pages);

private:
    static constexpr uint32_t kOpusRateHz = 48000;
    static int collect(void *opaque, uint8_t *data, int size);

    CaptureFormat input_;
    CaptureFormat output_;
    uint32_t bitsPerSecond_ = 0;
    PcmConverter to48k_;
    audio::ffmpeg::CodecContext codec_;
    audio::ffmpeg::AudioFifo fifo_;
    audio::ffmpeg::Frame frame_;
    audio::ffmpeg::Packet packet_;
    // The muxer's pb goes after the muxer.
    audio::ffmpeg::IoContext memory_;
    audio::ffmpeg::OutputFormat format_;
    std::string pending_;
    std::string header_;
    std::vector<uint8_t> converted_;
    int64_t nextPts_ = 0;
};

} // namespace broadcast
