#pragma once

// MP3 for the browsers and for an Icecast mount: FFmpeg's libmp3lame
// encoder. Used by one thread at a time (the output's worker). Failures
// throw Error.

#include <cstdint>
#include <string>
#include <vector>

#include "audio/base/ffmpeg_holders.h"
#include "broadcast/capture.h"

namespace broadcast {

// The MPEG-1 layer III bitrate nearest `desired_bps` (32 to 320 kbps), bits
// per second.
uint32_t Mp3BitsPerSecond(uint64_t desired_bps);

class Mp3Encoder {
public:
    // `input`: 16-bit, one or two channels, at a rate MPEG-1 layer III has
    // (32, 44.1 or 48 kHz).
    Mp3Encoder(const CaptureFormat &input, uint64_t desired_bps);

    Mp3Encoder(const Mp3Encoder &) = delete;
    Mp3Encoder &operator=(const Mp3Encoder &) = delete;

    uint32_t BitsPerSecond() const;
    uint32_t SampleRateHz() const { return input_.sample_rate_hz; }
    uint16_t Channels() const { return input_.channels; }

    // Encodes `bytes` of PCM in the input format (silence in its place when
    // `silence` is set) and appends every MP3 frame that completes to
    // `frames`, one whole frame each, in order.
    void Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                std::vector<std::string> &frames);

private:
    CaptureFormat input_;
    audio::ffmpeg::CodecContext codec_;
    audio::ffmpeg::ResampleContext planar_;
    audio::ffmpeg::AudioFifo fifo_;
    audio::ffmpeg::Frame frame_;
    audio::ffmpeg::Packet packet_;
    int64_t nextPts_ = 0;
};

} // namespace broadcast
