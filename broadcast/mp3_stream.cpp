/*
 * Holds the PCM converter and the MP3 encoder together with their private helpers for error text,
 * sample formats, format checks and resampler setup. PcmConverter resamples interleaved 8- or
 * 16-bit PCM between formats. Mp3Encoder converts 16-bit capture into per-call planar float
 * buffers, queues them in an audio FIFO and drains the FIFO one codec frame at a time into
 * libmp3lame, collecting every packet it yields. The FIFO and next_pts_ carry leftover samples and
 * the running timestamp from one Encode call to the next, so calls must come in stream order.
 */
#include "broadcast/mp3_stream.h"

#include <algorithm>
#include <array>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "broadcast/error.h"

namespace broadcast {

namespace {

// Bitrates in kbps that MPEG-1 layer III allows, ascending.
constexpr std::array<uint32_t, 14> kLayer3Kbps = {32,  40,  48,  56,  64,  80,  96,
                                                  112, 128, 160, 192, 224, 256, 320};

// The buffer is sized to FFmpeg's longest error string and zero-initialised, so the returned text
// ends within it.
std::string AvError(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

// 16-bit PCM is signed, 8-bit unsigned; Usable lets only these two widths reach here.
AVSampleFormat SampleFormat(const CaptureFormat &format) {
    return format.bits_per_sample == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8;
}

// Accepts 8 or 16 bits, one or two channels and a rate from 1 Hz to 192 kHz.
bool Usable(const CaptureFormat &format) {
    return (format.bits_per_sample == 8 || format.bits_per_sample == 16) && format.channels >= 1 &&
           format.channels <= 2 && format.sample_rate_hz > 0 && format.sample_rate_hz <= 192000;
}

// The holder takes the context before rc is checked, so the throw below still frees whatever was
// allocated, and the temporary layouts are released on every path.
audio::ffmpeg::ResampleContext MakeResampler(int out_channels, AVSampleFormat out_format,
                                             int out_rate, const CaptureFormat &in) {
    AVChannelLayout in_layout{};
    AVChannelLayout out_layout{};
    av_channel_layout_default(&in_layout, in.channels);
    av_channel_layout_default(&out_layout, out_channels);
    SwrContext *resampler = nullptr;
    int rc = swr_alloc_set_opts2(&resampler, &out_layout, out_format, out_rate, &in_layout,
                                 SampleFormat(in), static_cast<int>(in.sample_rate_hz), 0, nullptr);
    audio::ffmpeg::ResampleContext holder(resampler);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    // The || stops at a failed allocation, so swr_init never sees a context that could not be set
    // up.
    if (rc < 0 || swr_init(holder.get()) < 0)
        throw Error("No sample conversion for the capture format");
    return holder;
}

} // namespace

PcmConverter::PcmConverter(const CaptureFormat &from, const CaptureFormat &to)
    : from_(from), to_(to) {
    // Both sides are checked, since the output format also fixes sample width and channels.
    if (!Usable(from) || !Usable(to))
        throw Error("No sample conversion for the capture format");
    resampler_ =
        MakeResampler(to.channels, SampleFormat(to), static_cast<int>(to.sample_rate_hz), from);
}

// swr_get_out_samples gives an upper bound that includes frames the resampler is holding. out is
// sized to that bound and then trimmed to what was really made: 441 frames from 44.1 kHz to 48 kHz
// yield about 480 frames plus any held ones.
void PcmConverter::Convert(const uint8_t *pcm, std::size_t bytes, std::vector<uint8_t> &out) {
    const int samples = static_cast<int>(bytes / from_.FrameBytes());
    const int room = swr_get_out_samples(resampler_.get(), samples);
    out.clear();
    // out stays empty when nothing can come out, e.g. for fewer bytes than one frame.
    if (room <= 0)
        return;
    out.resize(static_cast<std::size_t>(room) * to_.FrameBytes());
    uint8_t *destination = out.data();
    // Both sides are interleaved, so a single plane pointer covers every channel.
    const int made = swr_convert(resampler_.get(), &destination, room, &pcm, samples);
    if (made < 0)
        throw Error("Sample conversion failed");
    out.resize(static_cast<std::size_t>(made) * to_.FrameBytes());
}

// Same nearest-rate rule as in mp3_encoder.cpp: 72000 ties between 64 and 80 and keeps 64, while
// 1000000 gives 320000.
uint32_t Mp3BitsPerSecond(uint64_t desired_bps) {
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
    // Only 16-bit, mono or stereo, at 32, 44.1 or 48 kHz passes.
    if (input.bits_per_sample != 16 || input.channels < 1 || input.channels > 2 ||
        (input.sample_rate_hz != 32000 && input.sample_rate_hz != 44100 &&
         input.sample_rate_hz != 48000))
        throw Error("No suitable MP3 encoding for the capture format");
    // The codec found here is also passed to avcodec_open2 below.
    const AVCodec *codec = avcodec_find_encoder_by_name("libmp3lame");
    if (codec == nullptr)
        throw Error("No MP3 encoder");
    // All three allocations are checked together; the holders free whichever succeeded when this
    // throws.
    codec_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!codec_ || !packet_ || !frame_)
        throw Error("Out of memory");
    const int rate = static_cast<int>(input.sample_rate_hz);
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = rate;
    av_channel_layout_default(&codec_->ch_layout, input.channels);
    codec_->bit_rate = Mp3BitsPerSecond(desired_bps);
    codec_->time_base = AVRational{1, rate};
    // frame_size is the sample count the encoder takes per frame; the FIFO and frame_ are sized
    // from it, so a non-positive value counts as failure.
    if (int rc = avcodec_open2(codec_.get(), codec, nullptr); rc < 0 || codec_->frame_size <= 0)
        throw Error("No suitable MP3 encoding: " + AvError(rc));
    planar_ = MakeResampler(input.channels, AV_SAMPLE_FMT_FLTP, rate, input);
    // Starts with room for four frames; av_audio_fifo_write grows it when more is queued.
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, input.channels, codec_->frame_size * 4));
    // frame_ holds exactly one codec frame of planar float, so each FIFO read fills it completely.
    frame_->nb_samples = codec_->frame_size;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = rate;
    if (!fifo_ || av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout) < 0 ||
        av_frame_get_buffer(frame_.get(), 0) < 0)
        throw Error("Out of memory");
}

uint32_t Mp3Encoder::BitsPerSecond() const {
    return static_cast<uint32_t>(codec_->bit_rate);
}

void Mp3Encoder::Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                        std::vector<std::string> &frames) {
    const int samples = static_cast<int>(bytes / input_.FrameBytes());
    if (samples <= 0)
        return;
    // Per-call planar buffers, zeroed so that silence needs no conversion; two slots suffice
    // because the constructor allows at most two channels.
    std::array<std::vector<float>, 2> planes;
    std::array<uint8_t *, 2> outs{};
    for (int c = 0; c < input_.channels; ++c) {
        planes[c].assign(static_cast<std::size_t>(samples), 0.0f);
        outs[c] = reinterpret_cast<uint8_t *>(planes[c].data());
    }
    // Rate and channels are unchanged, so the code expects one output sample per input sample and
    // treats any other count as failure.
    if (!silence && swr_convert(planar_.get(), outs.data(), samples, &pcm, samples) != samples)
        throw Error("Sample conversion failed");
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(outs.data()), samples) !=
        samples)
        throw Error("Out of memory");
    // Drains only whole frames: with libmp3lame's 1152-sample frames, 4410 queued samples give 3
    // frames (3456) and leave 954 for the next call.
    while (av_audio_fifo_size(fifo_.get()) >= codec_->frame_size) {
        // The encoder may still reference the previous frame's buffer, so the frame is made
        // writable before it is refilled.
        if (av_frame_make_writable(frame_.get()) < 0)
            throw Error("Out of memory");
        av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(frame_->data),
                           codec_->frame_size);
        // pts counts samples, matching the 1/rate time base.
        frame_->pts = next_pts_;
        next_pts_ += codec_->frame_size;
        if (int rc = avcodec_send_frame(codec_.get(), frame_.get()); rc < 0)
            throw Error("Encoder error: " + AvError(rc));
        // One frame can yield zero or more packets; EAGAIN means the encoder wants more input
        // before emitting.
        for (;;) {
            int rc = avcodec_receive_packet(codec_.get(), packet_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                break;
            if (rc < 0)
                throw Error("Encoder error: " + AvError(rc));
            frames.emplace_back(reinterpret_cast<const char *>(packet_->data),
                                static_cast<std::size_t>(packet_->size));
            // The packet is unreferenced so packet_ can be reused by the next receive.
            av_packet_unref(packet_.get());
        }
    }
}

} // namespace broadcast
