/*
 * Turns 16-bit interleaved capture PCM into MPEG-1 layer III frames through libmp3lame. The
 * constructor checks the format, picks the nearest standard bitrate and opens the encoder for
 * planar float at the capture rate. It then builds a resampler to that layout, plus a FIFO and a
 * frame sized to the encoder's frame. Each Encode queues the converted chunk and hands nextPts_ to
 * EncodeWholeFrames, which encodes the full frames the FIFO holds; the packets come back as
 * strings. Samples short of a frame stay in the FIFO for the next call.
 */
#include "broadcast/mp3_encoder.h"

#include <array>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "broadcast/encoding.h"
#include "broadcast/error.h"

namespace broadcast {

namespace {

// Bitrates in kbps that MPEG-1 layer III allows, ascending.
constexpr std::array<uint32_t, 14> kLayer3Kbps = {32,  40,  48,  56,  64,  80,  96,
                                                  112, 128, 160, 192, 224, 256, 320};

} // namespace

// Nearest by absolute difference, and only a strictly smaller distance replaces the current best,
// so a tie keeps the lower rate: 72000 gives 72 kbps, which is 8 away from both 64 and 80, so 64
// stays; 500000 gives 320 and 0 gives 32.
uint32_t Mp3BitsPerSecond(uint64_t desired_bps) {
    // Division truncates, so 127999 is taken as 127 kbps and still rounds to 128.
    const uint64_t kbps = desired_bps / 1000;
    uint32_t best = kLayer3Kbps.front();
    for (uint32_t rate : kLayer3Kbps) {
        const uint64_t distance = rate > kbps ? rate - kbps : kbps - rate;
        const uint64_t best_distance = best > kbps ? best - kbps : kbps - best;
        if (distance < best_distance)
            best = rate;
    }
    return best * 1000;
}

Mp3Encoder::Mp3Encoder(const CaptureFormat &input, uint64_t desired_bps) : input_(input) {
    // Only 16-bit, mono or stereo, at 32, 44.1 or 48 kHz passes; any other format throws before
    // anything is allocated.
    if (input.bits_per_sample != 16 || input.channels < 1 || input.channels > 2 ||
        (input.sample_rate_hz != 32000 && input.sample_rate_hz != 44100 &&
         input.sample_rate_hz != 48000))
        throw Error("No suitable MP3 encoding for the capture format");
    AllocateEncoder(avcodec_find_encoder_by_name("libmp3lame"), "No MP3 encoder", codec_, packet_,
                    frame_);
    const int rate = static_cast<int>(input.sample_rate_hz);
    // The encoder takes planar float, which is why the resampler below changes only the sample
    // format and keeps rate and channels.
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = rate;
    av_channel_layout_default(&codec_->ch_layout, input.channels);
    codec_->bit_rate = Mp3BitsPerSecond(desired_bps);
    // One tick per sample, so a frame's pts is simply its first sample's index.
    codec_->time_base = AVRational{1, rate};
    // The FIFO and the frame are sized from frame_size, so a non-positive one is treated as a
    // failure to open.
    if (int rc = avcodec_open2(codec_.get(), nullptr, nullptr); rc < 0 || codec_->frame_size <= 0)
        throw Error("No suitable MP3 encoding: " + AvError(rc));
    planar_ = MakeResampler(input.channels, AV_SAMPLE_FMT_FLTP, rate, input);
    AllocateFrames(codec_.get(), fifo_, frame_.get());
}

uint32_t Mp3Encoder::BitsPerSecond() const {
    // Reports the rate actually set, e.g. 128000 for a request of 130000.
    return static_cast<uint32_t>(codec_->bit_rate);
}

void Mp3Encoder::Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                        std::vector<std::string> &frames) {
    // Only whole sample frames count; a trailing partial frame of bytes is dropped.
    const int samples = static_cast<int>(bytes / input_.FrameBytes());
    if (samples <= 0)
        return;
    QueuePlanar(planar_.get(), pcm, samples, input_.channels, silence, fifo_.get());
    EncodeWholeFrames(codec_.get(), fifo_.get(), frame_.get(), packet_.get(), nextPts_,
                      [&frames](AVPacket &packet) {
                          frames.emplace_back(reinterpret_cast<const char *>(packet.data),
                                              static_cast<std::size_t>(packet.size));
                      });
}

} // namespace broadcast
