/*
 * Opens a `wmav2` encoder for a validated capture format and feeds it captured PCM. The
 * constructor picks float planar samples at the capture rate, asks for at least
 * kMinWmaBitsPerSecond, and once the encoder is open rewrites the bit rate from the frame
 * geometry. Encode drops any trailing partial input frame, queues the converted samples and passes
 * each whole encoded frame to the sink, carrying the running timestamp in nextPts_.
 */
#include "broadcast/wma_encoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "broadcast/encoding.h"
#include "broadcast/error.h"

namespace broadcast {

WmaEncoder::WmaEncoder(const CaptureFormat &input, uint64_t desired_bps) : input_(input) {
    if ((input.bits_per_sample != 8 && input.bits_per_sample != 16) || input.channels < 1 ||
        input.channels > 2 || input.sample_rate_hz == 0 || input.sample_rate_hz > 48000)
        throw Error("No suitable Windows Media Audio encoding for the capture format");
    AllocateEncoder(avcodec_find_encoder(AV_CODEC_ID_WMAV2), "No Windows Media Audio encoder",
                    codec_, packet_, frame_);
    const int rate = static_cast<int>(input.sample_rate_hz);
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = rate;
    av_channel_layout_default(&codec_->ch_layout, input.channels);
    // The encoder refuses rates below its minimum; above it, it takes any
    // rate and its frame size caps what it really produces.
    codec_->bit_rate = static_cast<int64_t>(std::max(desired_bps, kMinWmaBitsPerSecond));
    codec_->time_base = AVRational{1, rate};
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // BitsPerSecond divides by frame_size and FrameBytes reports block_align, so both must be
    // positive before the encoder is accepted.
    if (int rc = avcodec_open2(codec_.get(), nullptr, nullptr);
        rc < 0 || codec_->frame_size <= 0 || codec_->block_align <= 0) {
        throw Error("No suitable Windows Media Audio encoding: " + AvError(rc));
    }
    // The muxer announces what the frames really carry.
    codec_->bit_rate = BitsPerSecond();

    resampler_ = MakeResampler(input.channels, AV_SAMPLE_FMT_FLTP, rate, input);
    AllocateFrames(codec_.get(), fifo_, frame_.get());
}

// One frame of block_align bytes covers frame_size samples at sample_rate. For example, 512 × 8 ×
// 32000 / 2048 gives 64000.
uint32_t WmaEncoder::BitsPerSecond() const {
    return static_cast<uint32_t>(int64_t{codec_->block_align} * 8 * codec_->sample_rate /
                                 codec_->frame_size);
}

uint32_t WmaEncoder::FrameBytes() const {
    return static_cast<uint32_t>(codec_->block_align);
}

void WmaEncoder::Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                        const std::function<void(const AVPacket &)> &sink) {
    // Integer division drops a trailing partial frame. With 4-byte frames, 4410 bytes give 1102
    // samples and 2 bytes are ignored.
    const int samples = static_cast<int>(bytes / input_.FrameBytes());
    if (samples <= 0)
        return;
    QueuePlanar(resampler_.get(), pcm, samples, input_.channels, silence, fifo_.get());
    EncodeWholeFrames(codec_.get(), fifo_.get(), frame_.get(), packet_.get(), nextPts_,
                      [&sink](AVPacket &packet) { sink(packet); });
}

} // namespace broadcast
