#include "audio/decode/input_decoder.h"

#include <algorithm>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

namespace audio {

namespace {

// The opener hears of the first audio once this much is queued, or sooner
// when no more bytes are at hand. A station's opening burst thus opens the
// channel with half a second decoded, and what is read of it at once rests on
// more than a frame: the bitrate over one AAC frame may stray a fifth from
// the station's, and its two counts, read one after the other while the
// decoder goes on, may be a frame apart.
constexpr uint64_t kOpenAudioFrames = kOutputRateHz / 2;

} // namespace

PcmResampler::~PcmResampler() {
    av_channel_layout_uninit(&layout_);
}

std::optional<std::span<float>> PcmResampler::Convert(const AVFrame *frame) {
    if (!matches(frame) && !rebuild(frame))
        return std::nullopt;
    return run(frame->extended_data, frame->nb_samples);
}

std::optional<std::span<float>> PcmResampler::Drain() {
    if (!swr_)
        return std::nullopt;
    return run(nullptr, 0);
}

bool PcmResampler::matches(const AVFrame *frame) const {
    return swr_ && frame->format == format_ && frame->sample_rate == rateHz_ &&
           av_channel_layout_compare(&frame->ch_layout, &layout_) == 0;
}

bool PcmResampler::rebuild(const AVFrame *frame) {
    av_channel_layout_uninit(&layout_);
    if (av_channel_layout_copy(&layout_, &frame->ch_layout) < 0)
        return false;
    AVChannelLayout in{};
    if (layout_.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, layout_.nb_channels);
    else
        av_channel_layout_copy(&in, &layout_);
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext *raw = nullptr;
    const int rc = swr_alloc_set_opts2(
        &raw, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(kOutputRateHz), &in,
        static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    // A mono stream sounds on both sides at its own level; FFmpeg's own
    // matrix would put it 3 dB down.
    static constexpr double kMonoToStereo[2] = {1.0, 1.0}; // [output][input]
    const bool mono = in.nb_channels == 1;
    av_channel_layout_uninit(&in);
    swr_.reset(raw);
    if (rc < 0 || (mono && swr_set_matrix(swr_.get(), kMonoToStereo, 1) < 0) ||
        swr_init(swr_.get()) < 0) {
        swr_.reset();
        return false;
    }
    format_ = frame->format;
    rateHz_ = frame->sample_rate;
    return true;
}

std::optional<std::span<float>> PcmResampler::run(uint8_t *const *in, int samples) {
    const int capacity = swr_get_out_samples(swr_.get(), samples);
    if (capacity <= 0)
        return std::span<float>();
    converted_.resize(static_cast<std::size_t>(capacity) * kOutputChannels);
    uint8_t *out[1] = {reinterpret_cast<uint8_t *>(converted_.data())};
    const int n = swr_convert(swr_.get(), out, capacity, const_cast<const uint8_t **>(in), samples);
    if (n < 0)
        return std::nullopt;
    return std::span<float>(converted_.data(), static_cast<std::size_t>(n) * kOutputChannels);
}

std::optional<std::string> TitleMeta(const AVDictionary *tags) {
    const AVDictionaryEntry *title = av_dict_get(tags, "title", nullptr, 0);
    if (title == nullptr)
        return std::nullopt;
    const AVDictionaryEntry *artist = av_dict_get(tags, "artist", nullptr, 0);
    return TitleMeta(artist != nullptr ? artist->value : "", title->value);
}

bool DecodeInput(AVFormatContext &input, PcmResampler &resampler, const DecodeTarget &target,
                 bool fade_in, bool &first_audio, const std::function<bool()> &more_at_hand) {
    // Not av_find_best_stream: it passes over streams whose rate and channels
    // are not known yet, as with raw frames before the first one is decoded.
    int index = -1;
    for (unsigned i = 0; i < input.nb_streams && index < 0; ++i) {
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            index = static_cast<int>(i);
    }
    if (index < 0)
        return false;
    AVStream &stream = *input.streams[index];
    const AVCodec *codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr)
        return false;
    ffmpeg::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0)
        return false;
    decoder->thread_count = 1; // the decode thread is the one counted
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return false;

    ffmpeg::Packet packet(av_packet_alloc());
    ffmpeg::Frame frame(av_frame_alloc());
    if (!packet || !frame)
        return false;
    bool aborted = false;
    SegmentFade fade;
    uint64_t skip = target.skip_frames;
    if (target.seek) {
        fade.StartAfterSeek();
    } else if (fade_in) {
        fade.Start();
        target.output.MarkSplice(); // the audio queued so far fades out
    }
    const auto queue = [&](std::optional<std::span<float>> pcm) {
        if (!pcm || pcm->empty())
            return true;
        const std::size_t frames = pcm->size() / kOutputChannels;
        if (target.late && target.late()) {
            target.counts.frames.fetch_add(frames);
            return true;
        }
        std::span<float> decoded = *pcm;
        if (skip > 0) {
            const uint64_t n = std::min<uint64_t>(skip, frames);
            skip -= n;
            decoded = decoded.subspan(static_cast<std::size_t>(n) * kOutputChannels);
        }
        const std::span<float> queued = fade.Apply(decoded);
        target.levelling.Measure(queued.data(), queued.size() / kOutputChannels);
        if (!target.output.WriteFrames(queued.data(), queued.size() / kOutputChannels,
                                       target.abort)) {
            aborted = true;
            return false;
        }
        target.counts.frames.fetch_add(frames);
        return true;
    };
    // After the bytes of the audio are counted, so that the opener finds the
    // counts in step.
    const auto announceFirstAudio = [&](bool more) {
        const uint64_t queued = target.counts.frames.load();
        if (first_audio || queued == 0 || (more && queued < kOpenAudioFrames))
            return;
        first_audio = true;
        {
            std::lock_guard lock(target.state.mutex);
            target.state.first_audio = true;
        }
        target.state.changed.notify_all();
    };
    const auto drainDecoder = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            const bool queued = queue(resampler.Convert(frame.get()));
            av_frame_unref(frame.get());
            if (!queued)
                return false;
        }
        return true;
    };
    const auto takeTitle = [&](const AVDictionary *tags) {
        if (auto meta = TitleMeta(tags)) {
            std::lock_guard lock(target.state.mutex);
            target.state.meta = std::move(meta);
        }
    };
    // The titles the input opened with, then each update as it comes.
    takeTitle(input.metadata);
    takeTitle(stream.metadata);
    const auto takeTitleUpdates = [&] {
        if ((input.event_flags & AVFMT_EVENT_FLAG_METADATA_UPDATED) != 0) {
            input.event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
            takeTitle(input.metadata);
        }
        if ((stream.event_flags & AVSTREAM_EVENT_FLAG_METADATA_UPDATED) != 0) {
            stream.event_flags &= ~AVSTREAM_EVENT_FLAG_METADATA_UPDATED;
            takeTitle(stream.metadata);
        }
        std::size_t size = 0;
        const uint8_t *update =
            av_packet_get_side_data(packet.get(), AV_PKT_DATA_METADATA_UPDATE, &size);
        AVDictionary *tags = nullptr;
        if (update != nullptr && av_packet_unpack_dictionary(update, size, &tags) >= 0)
            takeTitle(tags);
        av_dict_free(&tags);
    };

    while (!target.abort.load()) {
        const int rc = av_read_frame(&input, packet.get());
        if (rc == AVERROR(EAGAIN))
            continue;
        if (rc < 0)
            break; // the input's end, a cancel, or a container error
        bool queued = true;
        if (packet->stream_index == index) {
            takeTitleUpdates();
            if (target.packet_at && skip == 0 && fade.Settled() && packet->pos >= 0 &&
                !(target.late && target.late()))
                target.packet_at(packet->pos);
            // A damaged packet is dropped; the decoder resyncs on the next.
            if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
                queued = drainDecoder();
                if (queued)
                    target.counts.bytes.fetch_add(static_cast<uint64_t>(packet->size));
            }
        }
        av_packet_unref(packet.get());
        if (!queued)
            return false;
        announceFirstAudio(more_at_hand());
    }
    if (target.abort.load() || aborted)
        return false;
    avcodec_send_packet(decoder.get(), nullptr);
    if (drainDecoder())
        queue(resampler.Drain());
    resampler.Reset(); // the next input's audio starts afresh
    announceFirstAudio(false);
    return true;
}

} // namespace audio
