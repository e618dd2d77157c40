/*
 * Decodes a recorded file back to interleaved float samples with FFmpeg, measures a channel's tone
 * from its zero crossings, and wraps both into GoogleTest checks of a recording. DecodeFile sends
 * every packet to the decoder, turns each frame it gets back into samples through sampleOf, then
 * flushes the decoder. ToneFrequency works on the resulting sample vector, and ExpectRecording
 * runs the two in turn.
 */
#include "tests/audio/decoded_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/base/ffmpeg_holders.h"

namespace audiotest {

namespace {

// Sample `i` of channel `c` in `frame`, as a float of full scale 1.0.
float sampleOf(const AVFrame *frame, int c, int i, int channels) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // Planar formats keep each channel in its own plane, indexed by frame alone. Packed formats
    // interleave all channels in plane 0, so in stereo, sample 3 of channel 1 sits at 3 * 2 + 1 =
    // 7.
    const int plane = planar ? c : 0;
    const int index = planar ? i : i * channels + c;
    const uint8_t *data = frame->extended_data[plane];
    // Mapping planar formats to their packed twins lets one switch cover both layouts.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_S16:
        return static_cast<float>(reinterpret_cast<const int16_t *>(data)[index]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        // Dividing in double before narrowing keeps the 32-bit sample's precision until the final
        // rounding.
        return static_cast<float>(reinterpret_cast<const int32_t *>(data)[index] / 2147483648.0);
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float *>(data)[index];
    case AV_SAMPLE_FMT_DBL:
        return static_cast<float>(reinterpret_cast<const double *>(data)[index]);
    // Any other sample format reads as silence.
    default:
        return 0.0f;
    }
}

} // namespace

std::optional<DecodedFile> DecodeFile(const std::string &path) {
    av_log_set_level(AV_LOG_QUIET);
    audio::ffmpeg::InputFormat format;
    if (audio::ffmpeg::OpenInput(format, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    // Stays empty unless every step below succeeds, so each failure falls through to the single
    // return.
    std::optional<DecodedFile> result;
    audio::ffmpeg::CodecContext codec;
    const audio::ffmpeg::Packet packet(av_packet_alloc());
    const audio::ffmpeg::Frame frame(av_frame_alloc());
    // Accepts only a file holding exactly one stream, and that stream must be audio.
    if (avformat_find_stream_info(format.get(), nullptr) >= 0 && format->nb_streams == 1 &&
        format->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        const AVCodecParameters *par = format->streams[0]->codecpar;
        const AVCodec *decoder = avcodec_find_decoder(par->codec_id);
        codec.reset(avcodec_alloc_context3(decoder));
        if (decoder != nullptr && avcodec_parameters_to_context(codec.get(), par) >= 0 &&
            avcodec_open2(codec.get(), decoder, nullptr) >= 0) {
            DecodedFile d;
            d.codec = avcodec_get_name(par->codec_id);
            d.sampleRate = par->sample_rate;
            d.channels = par->ch_layout.nb_channels;
            // Container tags are read first, so a stream tag whose lowercased key matches
            // overwrites the container's.
            for (const AVDictionary *tags : {format->metadata, format->streams[0]->metadata}) {
                const AVDictionaryEntry *tag = nullptr;
                while ((tag = av_dict_get(tags, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
                    std::string key = tag->key;
                    std::transform(key.begin(), key.end(), key.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
                    d.tags[key] = tag->value;
                }
            }
            // Drains every frame the decoder has ready and stops at its first negative return.
            // Frames are appended one after another, with channels interleaved within each frame.
            auto receive = [&] {
                while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
                    for (int i = 0; i < frame->nb_samples; ++i)
                        for (int c = 0; c < d.channels; ++c)
                            d.samples.push_back(sampleOf(frame.get(), c, i, d.channels));
                    av_frame_unref(frame.get());
                }
            };
            while (av_read_frame(format.get(), packet.get()) >= 0) {
                // A refused packet is counted, and reading goes on.
                if (avcodec_send_packet(codec.get(), packet.get()) < 0)
                    ++d.decodeErrors;
                av_packet_unref(packet.get());
                receive();
            }
            // Sending null starts draining, so the following receive collects the frames the
            // decoder still holds.
            avcodec_send_packet(codec.get(), nullptr);
            receive();
            result = std::move(d);
        }
    }
    return result;
}

double ToneFrequency(const DecodedFile &file, int channel, std::size_t fromFrame,
                     std::size_t toFrame) {
    const auto ch = static_cast<std::size_t>(file.channels);
    // Clamps the window to the decoded length, and at least two frames must remain.
    toFrame = std::min(toFrame, file.Frames());
    if (file.sampleRate <= 0 || channel >= file.channels || fromFrame + 2 > toFrame)
        return 0.0;
    // Rising zero crossings, each after the signal was clearly negative, so
    // that single odd samples (a dropout, codec noise) add none; placed
    // between samples by linear interpolation. The median period ignores
    // the few a glitch in the stream (a gap, a jump) spoils.
    constexpr float kBand = 0.1f;
    std::vector<double> crossings;
    bool below = false;
    for (std::size_t n = fromFrame + 1; n < toFrame; ++n) {
        const float before = file.samples[(n - 1) * ch + static_cast<std::size_t>(channel)];
        const float x = file.samples[n * ch + static_cast<std::size_t>(channel)];
        if (x < -kBand)
            below = true;
        // For example, before = -0.2 at frame 9 and x = 0.6 at frame 10 put the crossing at 9 +
        // 0.2 / 0.8 = 9.25.
        if (below && before < 0.0f && x >= 0.0f) {
            below = false;
            crossings.push_back(static_cast<double>(n - 1) +
                                static_cast<double>(before / (before - x)));
        }
    }
    // At least two periods are needed; fewer than three crossings give 0.
    if (crossings.size() < 3)
        return 0.0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    // Places the middle period (the upper one for an even count) at size / 2 without a full sort.
    // A median of 100 frames at 44100 Hz gives 441 Hz.
    std::nth_element(periods.begin(),
                     periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2),
                     periods.end());
    return file.sampleRate / periods[periods.size() / 2];
}

void ExpectRecording(const std::string &path, const ExpectedRecording &expected) {
    const auto decoded = DecodeFile(path);
    // Stops the test here on failure, so the lines below never read an empty optional.
    ASSERT_TRUE(decoded.has_value()) << path;
    EXPECT_EQ(decoded->codec, expected.codec);
    EXPECT_EQ(decoded->sampleRate, 44100);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->decodeErrors, 0);
    EXPECT_GE(decoded->Frames(), expected.frames);
    EXPECT_LE(decoded->Frames(), expected.frames + expected.slackFrames);
    // Trims 4410 frames (0.1 s at 44100 Hz) plus the slack from each end. With a slack of 1105,
    // the margin is 5515, so the tones are checked only from 16545 frames up.
    const std::size_t margin = 4410 + expected.slackFrames;
    if (expected.frames < 3 * margin)
        return;
    for (std::size_t ch = 0; ch < expected.tonesHz.size(); ++ch)
        EXPECT_NEAR(ToneFrequency(*decoded, static_cast<int>(ch), margin, expected.frames - margin),
                    expected.tonesHz[ch], 1.0)
            << "channel " << ch;
}

} // namespace audiotest
