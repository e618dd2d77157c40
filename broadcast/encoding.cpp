/*
 * Holds the helpers the encoders share. AllocateEncoder and AllocateFrames set up a codec context,
 * a FIFO and one reusable frame. MakeResampler builds the converter from capture PCM. QueuePlanar
 * appends each capture block to the FIFO as planar float. EncodeWholeFrames drains the FIFO one
 * codec frame at a time and hands each packet to a sink. Each failure throws Error with text a
 * user can read.
 */
#include "broadcast/encoding.h"

#include <array>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "broadcast/error.h"

namespace broadcast {

std::string AvError(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    // The buffer is zero-filled, so the returned text always stops at a NUL.
    return text.data();
}

void AllocateEncoder(const AVCodec *codec, const char *missing,
                     audio::ffmpeg::CodecContext &context, audio::ffmpeg::Packet &packet,
                     audio::ffmpeg::Frame &frame) {
    if (codec == nullptr)
        throw Error(missing);
    if (!audio::ffmpeg::AllocateEncoder(codec, context, packet, frame))
        throw Error("Out of memory");
}

AVSampleFormat SampleFormat(const CaptureFormat &format) {
    return format.bits_per_sample == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8;
}

audio::ffmpeg::ResampleContext MakeResampler(int out_channels, AVSampleFormat out_format,
                                             int out_rate, const CaptureFormat &from) {
    AVChannelLayout in_layout{};
    AVChannelLayout out_layout{};
    av_channel_layout_default(&in_layout, from.channels);
    av_channel_layout_default(&out_layout, out_channels);
    SwrContext *resampler = nullptr;
    int rc =
        swr_alloc_set_opts2(&resampler, &out_layout, out_format, out_rate, &in_layout,
                            SampleFormat(from), static_cast<int>(from.sample_rate_hz), 0, nullptr);
    // The context is wrapped before anything can throw, so it is freed on failure. The layouts are
    // needed only by swr_alloc_set_opts2 and are uninitialised right away.
    audio::ffmpeg::ResampleContext holder(resampler);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (rc < 0 || swr_init(holder.get()) < 0)
        throw Error("No sample conversion for the capture format");
    return holder;
}

void AllocateFrames(const AVCodecContext *codec, audio::ffmpeg::AudioFifo &fifo, AVFrame *frame) {
    fifo.reset(av_audio_fifo_alloc(codec->sample_fmt, codec->ch_layout.nb_channels,
                                   codec->frame_size * 4));
    if (!fifo || !audio::ffmpeg::ShapeFrame(codec, codec->frame_size, frame))
        throw Error("Out of memory");
}

void QueuePlanar(SwrContext *planar, const uint8_t *pcm, int samples, int channels, bool silence,
                 AVAudioFifo *fifo) {
    std::array<std::vector<float>, 2> planes;
    std::array<uint8_t *, 2> outs{};
    for (int c = 0; c < channels; ++c) {
        // The planes are zero-filled first, so silence needs no conversion and is still written at
        // the full length.
        planes[c].assign(static_cast<std::size_t>(samples), 0.0f);
        outs[c] = reinterpret_cast<uint8_t *>(planes[c].data());
    }
    // Input and output share one rate, so every call must return exactly `samples`. Any other
    // count throws.
    if (!silence && swr_convert(planar, outs.data(), samples, &pcm, samples) != samples)
        throw Error("Sample conversion failed");
    if (av_audio_fifo_write(fifo, reinterpret_cast<void **>(outs.data()), samples) != samples)
        throw Error("Out of memory");
}

void EncodeWholeFrames(AVCodecContext *codec, AVAudioFifo *fifo, AVFrame *frame, AVPacket *packet,
                       int64_t &next_pts, const std::function<void(AVPacket &)> &sink) {
    // Only whole frames leave the FIFO. For example, 1500 queued samples with a frame_size of 1152
    // leave 348 for the next call.
    while (av_audio_fifo_size(fifo) >= codec->frame_size) {
        // The encoder may still hold the buffers it was last sent. Making the frame writable
        // copies them first if needed, so the next read cannot overwrite them.
        if (av_frame_make_writable(frame) < 0)
            throw Error("Out of memory");
        av_audio_fifo_read(fifo, reinterpret_cast<void **>(frame->data), codec->frame_size);
        frame->pts = next_pts;
        next_pts += codec->frame_size;
        if (int rc = avcodec_send_frame(codec, frame); rc < 0)
            throw Error("Encoder error: " + AvError(rc));
        for (;;) {
            // One sent frame can yield any number of packets. EAGAIN means the encoder wants more
            // input, so the loop goes back to the FIFO.
            const int rc = avcodec_receive_packet(codec, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                break;
            if (rc < 0)
                throw Error("Encoder error: " + AvError(rc));
            sink(*packet);
            // The packet is reused for the next receive, so the sink must copy anything it keeps.
            av_packet_unref(packet);
        }
    }
}

} // namespace broadcast
