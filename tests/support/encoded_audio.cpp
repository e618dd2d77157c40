/*
 * Builds a test audio stream in memory by running a generated tone through an FFmpeg encoder and
 * muxer. choiceOf picks the encoder and muxer names, the muxer writes through a custom I/O context
 * whose callback appends to a std::string, and fillTone writes the samples of each frame in the
 * encoder's first sample format. The order of calls is set: open the encoder, add the stream and
 * copy its parameters, write the header, encode and drain frame by frame, flush, write the
 * trailer, then flush the I/O buffer. FFmpeg errors become std::runtime_error through check.
 */
#include "tests/support/encoded_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "audio/base/ffmpeg_holders.h"

namespace testsupport {

namespace {

struct CodecChoice {
    const char *encoder;
    const char *muxer;
};

// The throw is reached only for a value outside the enumerators listed.
CodecChoice choiceOf(AudioCodec codec) {
    switch (codec) {
    case AudioCodec::Mp3:
        return {"libmp3lame", "mp3"};
    case AudioCodec::Mp2:
        return {"mp2", "mp2"};
    case AudioCodec::AacAdts:
        return {"aac", "adts"};
    case AudioCodec::AacLatm:
        return {"aac", "latm"};
    case AudioCodec::AacMp4:
        return {"aac", "mp4"};
    case AudioCodec::Ac3:
        return {"ac3", "ac3"};
    case AudioCodec::Eac3:
        return {"eac3", "eac3"};
    case AudioCodec::OggVorbis:
        return {"libvorbis", "ogg"};
    case AudioCodec::OggOpus:
        return {"libopus", "ogg"};
    case AudioCodec::OggFlac:
        return {"flac", "ogg"};
    case AudioCodec::Flac:
        return {"flac", "flac"};
    }
    throw std::invalid_argument("EncodeTone: unknown codec");
}

// Write callback of the I/O context: opaque is the output string, and returning size reports every
// byte as taken.
int appendBytes(void *opaque, uint8_t *data, int size) {
    static_cast<std::string *>(opaque)->append(reinterpret_cast<const char *>(data),
                                               static_cast<std::size_t>(size));
    return size;
}

void check(int rc, const char *what) {
    if (rc < 0)
        throw std::runtime_error(std::string("EncodeTone: ") + what + " failed");
}

// Writes `count` samples of `tone`, starting at sample `first`, into
// `frame` in whatever sample format the encoder takes.
void fillTone(AVFrame *frame, const Tone &tone, int64_t first, int count) {
    // The frame's format, channel layout and sample count must be set, and its buffer allocated,
    // before this call.
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(first + i) / tone.rate_hz;
        // With step_hz set, t - second restarts at 0 each second, so the phase restarts with each
        // new pitch. For 440 Hz with step_hz 10, t = 2.5 is in second 2, which sounds 460 Hz at
        // 0.5 s into that second.
        const double second = tone.step_hz != 0.0 ? std::floor(t) : 0.0;
        const double hz = tone.hz + tone.step_hz * second;
        double v = tone.amplitude * std::sin(2.0 * std::numbers::pi * hz * (t - second));
        // Position within the song-plus-pause cycle: with song_s 3 and pause_s 1, t = 3.5 falls in
        // the pause and is silent, while t = 4.2 is 0.2 s into the next song.
        if (tone.song_s > 0.0 &&
            std::fmod(t + tone.cycle_shift_s, tone.song_s + tone.pause_s) >= tone.song_s)
            v = 0.0;
        for (int c = 0; c < channels; ++c) {
            const int plane = planar ? c : 0;
            // Planar formats keep one plane per channel, indexed by sample; packed formats
            // interleave channels in plane 0 at i * channels + c.
            const int at = planar ? i : i * channels + c;
            switch (format) {
            case AV_SAMPLE_FMT_FLT:
            case AV_SAMPLE_FMT_FLTP:
                reinterpret_cast<float *>(frame->data[plane])[at] = static_cast<float>(v);
                break;
            case AV_SAMPLE_FMT_S16:
            case AV_SAMPLE_FMT_S16P:
                reinterpret_cast<int16_t *>(frame->data[plane])[at] =
                    static_cast<int16_t>(std::lround(v * 32767.0));
                break;
            case AV_SAMPLE_FMT_S32:
            case AV_SAMPLE_FMT_S32P:
                reinterpret_cast<int32_t *>(frame->data[plane])[at] =
                    static_cast<int32_t>(std::lround(v * 2147483647.0));
                break;
            default:
                throw std::runtime_error("EncodeTone: unsupported sample format");
            }
        }
    }
}

} // namespace

const char *ContentTypeOf(AudioCodec codec) {
    switch (codec) {
    case AudioCodec::Mp3:
    case AudioCodec::Mp2:
        return "audio/mpeg";
    case AudioCodec::AacAdts:
    case AudioCodec::AacLatm:
        return "audio/aacp";
    case AudioCodec::AacMp4:
        return "audio/mp4";
    case AudioCodec::Ac3:
        return "audio/ac3";
    case AudioCodec::Eac3:
        return "audio/eac3";
    case AudioCodec::OggVorbis:
    case AudioCodec::OggOpus:
    case AudioCodec::OggFlac:
        return "audio/ogg";
    case AudioCodec::Flac:
        return "audio/flac";
    }
    // Reached only for a value outside the enumerators listed.
    return "application/octet-stream";
}

std::string EncodeTone(AudioCodec codec, int bitrate_kbps, double seconds, Tone tone,
                       const StreamTags &tags) {
    const CodecChoice choice = choiceOf(codec);
    const AVCodec *encoder = avcodec_find_encoder_by_name(choice.encoder);
    if (encoder == nullptr)
        throw std::runtime_error(std::string("EncodeTone: no encoder ") + choice.encoder);

    // Declared before io so the string outlives the I/O context that writes into it.
    std::string out;
    constexpr int kIoBufferBytes = 1 << 16;
    const audio::ffmpeg::IoContext io =
        audio::ffmpeg::MakeIoContext(kIoBufferBytes, &out, nullptr, appendBytes);
    if (!io)
        throw std::runtime_error("EncodeTone: avio_alloc_context failed");
    const audio::ffmpeg::OutputFormat output = audio::ffmpeg::MakeOutputFormat(choice.muxer);
    check(output ? 0 : -1, "muxer");
    output->pb = io.get();
    // Tells libavformat that pb belongs to the caller, so it does not open or close one itself.
    output->flags |= AVFMT_FLAG_CUSTOM_IO;

    const audio::ffmpeg::CodecContext context(avcodec_alloc_context3(encoder));
    context->sample_rate = tone.rate_hz;
    // Widened before multiplying: 128 kbps becomes 128000.
    context->bit_rate = int64_t{bitrate_kbps} * 1000;
    av_channel_layout_default(&context->ch_layout, tone.channels);
    // The first format the encoder lists; fillTone handles float, 16-bit and 32-bit integer in
    // packed and planar layouts and throws on any other.
    context->sample_fmt = encoder->sample_fmts[0];
    // A time base of one sample makes a frame's pts equal to its first sample index.
    context->time_base = {1, tone.rate_hz};
    // Vorbis and Opus at a constant bitrate, as stations set their encoders:
    // on a tone they would otherwise spend a fraction of the rate asked for.
    if (codec == AudioCodec::OggVorbis) {
        context->rc_min_rate = context->bit_rate;
        context->rc_max_rate = context->bit_rate;
    }
    if (codec == AudioCodec::OggOpus)
        check(av_opt_set(context->priv_data, "vbr", "off", 0), "av_opt_set vbr");
    // AAC always asks for a global header, other codecs only when the muxer's flags ask; the
    // extradata produced is copied into the stream parameters by avcodec_parameters_from_context
    // below.
    if (codec == AudioCodec::AacAdts || codec == AudioCodec::AacLatm ||
        codec == AudioCodec::AacMp4 || (output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(context.get(), encoder, nullptr), "avcodec_open2");

    AVStream *stream = avformat_new_stream(output.get(), nullptr);
    check(stream == nullptr ? -1 : 0, "avformat_new_stream");
    check(avcodec_parameters_from_context(stream->codecpar, context.get()), "parameters");
    stream->time_base = context->time_base;
    // The Ogg muxer writes the stream's comments, the FLAC muxer the file's.
    for (AVDictionary **metadata : {&output->metadata, &stream->metadata}) {
        if (!tags.artist.empty())
            av_dict_set(metadata, "ARTIST", tags.artist.c_str(), 0);
        if (!tags.title.empty())
            av_dict_set(metadata, "TITLE", tags.title.c_str(), 0);
    }

    AVDictionary *options = nullptr;
    if (codec == AudioCodec::Mp3) {
        // The MP3 muxer then writes no ID3v2 tag and no Xing/Info frame, so the output starts with
        // an audio frame.
        av_dict_set(&options, "id3v2_version", "0", 0);
        av_dict_set(&options, "write_xing", "0", 0);
    }
    if (codec == AudioCodec::AacMp4) {
        // Fragmented MP4 with an empty moov up front; frag_duration is in microseconds, so
        // fragments of 0.5 s.
        av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
        av_dict_set(&options, "frag_duration", "500000", 0);
    }
    const int headerRc = avformat_write_header(output.get(), &options);
    // Freed before the check, so the options dictionary is released even when writing the header
    // fails and check throws.
    av_dict_free(&options);
    check(headerRc, "avformat_write_header");

    // Encoders reporting a frame size of 0 are fed 1152 samples per frame.
    const int frameSize = context->frame_size > 0 ? context->frame_size : 1152;
    // Truncated to whole samples: 2.5 s at 44100 Hz is 110250 samples.
    const auto total = static_cast<int64_t>(seconds * tone.rate_hz);
    const audio::ffmpeg::Frame frame(av_frame_alloc());
    const audio::ffmpeg::Packet packet(av_packet_alloc());

    // Writes every packet the encoder has ready, converted from the encoder's time base to the
    // stream's, which writing the header may have changed.
    const auto drain = [&] {
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            av_packet_rescale_ts(packet.get(), context->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_write_frame(output.get(), packet.get()), "av_write_frame");
        }
    };
    // Ogg and FLAC get a shorter last frame that ends at total. Others always get whole frames, so
    // 110250 samples in frames of 1152 become 96 frames, 110592 samples.
    const bool exactLength = std::string_view(choice.muxer) == "ogg" || codec == AudioCodec::Flac;
    for (int64_t at = 0; at < total; at += frameSize) {
        // Drops the previous frame's buffers and properties before the fields are set again and a
        // new buffer is allocated.
        av_frame_unref(frame.get());
        frame->format = context->sample_fmt;
        frame->sample_rate = tone.rate_hz;
        frame->nb_samples =
            exactLength ? static_cast<int>(std::min<int64_t>(frameSize, total - at)) : frameSize;
        check(av_channel_layout_copy(&frame->ch_layout, &context->ch_layout), "layout");
        check(av_frame_get_buffer(frame.get(), 0), "av_frame_get_buffer");
        fillTone(frame.get(), tone, at, frame->nb_samples);
        frame->pts = at;
        check(avcodec_send_frame(context.get(), frame.get()), "avcodec_send_frame");
        drain();
    }
    // A null frame puts the encoder into draining mode, so the drain that follows collects its
    // last buffered packets.
    check(avcodec_send_frame(context.get(), nullptr), "flush");
    drain();
    check(av_write_trailer(output.get()), "av_write_trailer");
    // Pushes any bytes still in the 64 KiB I/O buffer into out before it is returned.
    avio_flush(io.get());
    return out;
}

} // namespace testsupport
