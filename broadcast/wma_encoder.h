#pragma once

// Windows Media Audio encoding on FFmpeg: captured PCM into `wmav2` frames
// of a constant size, which AsfMuxer wraps for listeners and the archive.
// Used by one thread at a time. Failures throw Error.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/base/ffmpeg_holders.h"
#include "broadcast/capture.h"

struct AVCodecContext;
struct AVPacket;

namespace broadcast {

// The lowest bitrate the encoder accepts, bits per second.
inline constexpr uint64_t kMinWmaBitsPerSecond = 24000;

class WmaEncoder {
public:
    // Opens `wmav2` for `input` converted to the encoder's sample format, at
    // the accepted bitrate nearest `desired_bps`.
    WmaEncoder(const CaptureFormat &input, uint64_t desired_bps);

    WmaEncoder(const WmaEncoder &) = delete;
    WmaEncoder &operator=(const WmaEncoder &) = delete;

    const AVCodecContext *Context() const { return codec_.get(); }
    // The rate of the encoded audio, bits per second.
    uint32_t BitsPerSecond() const;
    // Bytes of every encoded frame.
    uint32_t FrameBytes() const;

    // Converts `bytes` of captured PCM (whole frames of the input format),
    // replacing it with silence when `silence` is set, and hands every
    // encoded frame that completes to `sink`, in order.
    void Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                const std::function<void(const AVPacket &)> &sink);

private:
    CaptureFormat input_;
    audio::ffmpeg::CodecContext codec_;
    audio::ffmpeg::ResampleContext resampler_;
    audio::ffmpeg::AudioFifo fifo_;
    audio::ffmpeg::Frame frame_;
    audio::ffmpeg::Packet packet_;
    int64_t nextPts_ = 0;
};

} // namespace broadcast
