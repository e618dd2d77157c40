#include "audio/stream_decoder.h"

#include <cstring>
#include <memory>
#include <optional>

#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "audio/audio.h"
#include "audio/cpu_meter.h"
#include "audio/ffmpeg_holders.h"

namespace audio {

namespace {

constexpr int kIoBufferBytes = 4096;
// The opener hears of the first audio once this much is queued, or sooner
// when no more bytes are at hand. A station's opening burst thus opens the
// channel with half a second decoded, and what is read of it at once rests on
// more than a frame: the bitrate over one AAC frame may stray a fifth from
// the station's, and its two counts, read one after the other while the
// decoder goes on, may be a frame apart.
constexpr uint64_t kOpenAudioFrames = kOutputRateHz / 2;

int interrupted(void *abort) {
    return static_cast<const std::atomic<bool> *>(abort)->load();
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    for (std::string_view option : options) {
        if (value == option)
            return true;
    }
    return false;
}

} // namespace

// What the AVIOContext reads: the sniffed bytes first, then the pipe, up to
// the end of the segment (one connection's bytes).
struct StreamDecoder::Source {
    std::vector<uint8_t> prefix;
    std::size_t prefixAt = 0;
    BytePipe *pipe = nullptr;
    // How the reading stopped: not yet, at the segment's end, or for good
    // (the stream's end or an abort).
    enum class Stop { No, SegmentEnd, End } stopped = Stop::No;
};

int StreamDecoder::readSource(void *opaque, uint8_t *buffer, int size) {
    auto *source = static_cast<Source *>(opaque);
    const auto wanted = static_cast<std::size_t>(size);
    if (source->prefixAt < source->prefix.size()) {
        const std::size_t n = std::min(wanted, source->prefix.size() - source->prefixAt);
        std::memcpy(buffer, source->prefix.data() + source->prefixAt, n);
        source->prefixAt += n;
        return static_cast<int>(n);
    }
    // Returning 0 would end the stream silently.
    if (source->stopped != Source::Stop::No)
        return AVERROR_EOF; // never into the next segment
    std::size_t got = 0;
    switch (source->pipe->Read(std::span(buffer, wanted), got)) {
    case BytePipe::ReadResult::Data:
        return static_cast<int>(got);
    case BytePipe::ReadResult::SegmentEnd:
        source->stopped = Source::Stop::SegmentEnd;
        return AVERROR_EOF;
    case BytePipe::ReadResult::End:
        source->stopped = Source::Stop::End;
        return AVERROR_EOF;
    case BytePipe::ReadResult::Aborted:
        break;
    }
    source->stopped = Source::Stop::End;
    return AVERROR_EXIT;
}

// Resamples decoded frames to the output format, rebuilding itself when the
// stream's format changes (HE-AAC may switch mid-stream).
class StreamDecoder::Resampler {
public:
    Resampler() = default;
    ~Resampler() { av_channel_layout_uninit(&layout_); }
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    // Converts `frame`; the result stays valid until the next call.
    std::optional<std::span<float>> Convert(const AVFrame *frame) {
        if (!matches(frame) && !rebuild(frame))
            return std::nullopt;
        return run(frame->extended_data, frame->nb_samples);
    }

    // What the resampler still holds at the end of the stream.
    std::optional<std::span<float>> Drain() {
        if (!swr_)
            return std::nullopt;
        return run(nullptr, 0);
    }

    // After a Drain: the next frame builds the resampler afresh.
    void Reset() { swr_.reset(); }

private:
    bool matches(const AVFrame *frame) const {
        return swr_ && frame->format == format_ && frame->sample_rate == rateHz_ &&
               av_channel_layout_compare(&frame->ch_layout, &layout_) == 0;
    }

    bool rebuild(const AVFrame *frame) {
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

    std::optional<std::span<float>> run(uint8_t *const *in, int samples) {
        const int capacity = swr_get_out_samples(swr_.get(), samples);
        if (capacity <= 0)
            return std::span<float>();
        converted_.resize(static_cast<std::size_t>(capacity) * kOutputChannels);
        uint8_t *out[1] = {reinterpret_cast<uint8_t *>(converted_.data())};
        const int n =
            swr_convert(swr_.get(), out, capacity, const_cast<const uint8_t **>(in), samples);
        if (n < 0)
            return std::nullopt;
        return std::span<float>(converted_.data(), static_cast<std::size_t>(n) * kOutputChannels);
    }

    ffmpeg::ResampleContext swr_;
    AVChannelLayout layout_{};
    int format_ = -1;
    int rateHz_ = 0;
    std::vector<float> converted_;
};

StreamFormats FormatsFor(StreamKind kind, std::string_view media_type) {
    switch (kind) {
    case StreamKind::MpegOrAac:
        if (isOneOf(media_type, {"audio/aac", "audio/aacp", "audio/x-aac", "audio/x-aacp"}))
            return {{FrameFormat::Adts, FrameFormat::Latm}, false};
        if (isOneOf(media_type, {"audio/mp4", "audio/x-m4a", "audio/m4a", "video/mp4"}))
            return {{}, true};
        return {{FrameFormat::MpegAudio}, false};
    case StreamKind::Aac:
        return {{FrameFormat::Adts, FrameFormat::Latm}, false};
    case StreamKind::Ac3:
        return {{FrameFormat::Ac3, FrameFormat::Eac3}, false};
    }
    return {};
}

std::string FormatFailureText(StreamKind kind) {
    switch (kind) {
    case StreamKind::MpegOrAac:
        return "Not an MP3 stream";
    case StreamKind::Aac:
        return "Not an AAC stream";
    case StreamKind::Ac3:
        return "Not an AC3 stream";
    }
    return {};
}

const char *DemuxerFor(FrameFormat format) {
    switch (format) {
    case FrameFormat::MpegAudio:
        return "mp3";
    case FrameFormat::Adts:
        return "aac";
    case FrameFormat::Latm:
        return "loas";
    case FrameFormat::Ac3:
        return "ac3";
    case FrameFormat::Eac3:
        return "eac3";
    }
    return "mp3";
}

StreamDecoder::StreamDecoder(StreamKind kind, std::string media_type, BytePipe &pipe,
                             ChannelOutput &output, StreamState &state, DecodeCounts &counts,
                             const std::atomic<bool> &abort)
    : kind_(kind), mediaType_(std::move(media_type)), pipe_(pipe), output_(output), state_(state),
      counts_(counts), abort_(abort) {
    thread_ = std::thread([this] { run(); });
}

StreamDecoder::~StreamDecoder() {
    thread_.join();
}

void StreamDecoder::run() {
    pthread_setname_np(pthread_self(), "audio-decode");
    CpuMeter::ThreadScope counted;
    decode();
    if (abort_.load())
        return;
    {
        std::lock_guard lock(state_.mutex);
        state_.ended = true;
    }
    state_.changed.notify_all();
}

void StreamDecoder::decode() {
    Resampler resampler;
    bool firstAudio = false; // announced through state_
    std::string mediaType = mediaType_;
    for (bool first = true; !abort_.load(); first = false) {
        if (!first) {
            // The head of the connection whose bytes come next.
            std::lock_guard lock(state_.mutex);
            mediaType = state_.media_type;
        }
        Source source;
        source.pipe = &pipe_;
        // A connection that did not go on where the last one stopped
        // starts with a fade-in, not a click.
        const bool decoded = decodeSegment(mediaType, source, resampler, !first, firstAudio);
        // The first connection held no audio: the opening fails.
        if (!firstAudio)
            break;
        // Bytes that would not decode: passed over to the next connection's.
        while (!decoded && source.stopped == Source::Stop::No) {
            uint8_t skipped[4096];
            std::size_t got = 0;
            switch (pipe_.Read(std::span(skipped), got)) {
            case BytePipe::ReadResult::Data:
                break;
            case BytePipe::ReadResult::SegmentEnd:
                source.stopped = Source::Stop::SegmentEnd;
                break;
            default:
                source.stopped = Source::Stop::End;
                break;
            }
        }
        if (source.stopped != Source::Stop::SegmentEnd)
            break;
    }
    if (!firstAudio && !abort_.load())
        state_.Fail(BASS_ERROR_FORMAT);
}

bool StreamDecoder::decodeSegment(const std::string &media_type, Source &source,
                                  Resampler &resampler, bool fade_in, bool &first_audio) {
    // Find the first frames: they decide the demuxer and where to start.
    const StreamFormats formats = FormatsFor(kind_, media_type);
    const char *demuxer = "mov";
    if (!formats.mp4) {
        FrameSniffer sniffer(formats.frames);
        std::optional<FrameChain> chain;
        while (!chain) {
            if (source.prefix.size() >= kMaxSniffBytes)
                return false;
            uint8_t chunk[4096];
            std::size_t got = 0;
            const std::size_t room = std::min(sizeof chunk, kMaxSniffBytes - source.prefix.size());
            switch (pipe_.Read(std::span(chunk, room), got)) {
            case BytePipe::ReadResult::Data:
                break;
            case BytePipe::ReadResult::SegmentEnd:
                source.stopped = Source::Stop::SegmentEnd;
                return false;
            default:
                source.stopped = Source::Stop::End;
                return false;
            }
            source.prefix.insert(source.prefix.end(), chunk, chunk + got);
            chain = sniffer.Scan(source.prefix);
        }
        source.prefixAt = chain->offset_bytes;
        demuxer = DemuxerFor(chain->format);
    }

    ffmpeg::IoContext io = ffmpeg::MakeIoContext(kIoBufferBytes, &source, readSource, nullptr);
    ffmpeg::InputFormat format(avformat_alloc_context());
    if (!io || !format)
        return false;
    format->pb = io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->interrupt_callback.callback = interrupted;
    format->interrupt_callback.opaque = const_cast<std::atomic<bool> *>(&abort_);
    if (ffmpeg::OpenInput(format, nullptr, av_find_input_format(demuxer), nullptr) < 0)
        return false;

    // Not av_find_best_stream: it passes over streams whose rate and channels
    // are not known yet, as with raw frames before the first one is decoded.
    int index = -1;
    for (unsigned i = 0; i < format->nb_streams && index < 0; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            index = static_cast<int>(i);
    }
    if (index < 0)
        return false;
    const AVCodec *codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
    if (codec == nullptr)
        return false;
    ffmpeg::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder ||
        avcodec_parameters_to_context(decoder.get(), format->streams[index]->codecpar) < 0)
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
    if (fade_in)
        fade.Start();
    const auto queue = [&](std::optional<std::span<float>> pcm) {
        if (!pcm || pcm->empty())
            return true;
        fade.Apply(*pcm);
        const std::size_t frames = pcm->size() / kOutputChannels;
        if (!output_.WriteFrames(pcm->data(), frames, abort_)) {
            aborted = true;
            return false;
        }
        counts_.frames.fetch_add(frames);
        return true;
    };
    // Whether bytes wait to be decoded that the network need not deliver.
    const auto bytesAtHand = [&] {
        return source.prefixAt < source.prefix.size() || io->buf_ptr < io->buf_end ||
               pipe_.Buffered() > 0;
    };
    // After the bytes of the audio are counted, so that the opener finds the
    // counts in step.
    const auto announceFirstAudio = [&](bool more_at_hand) {
        const uint64_t queued = counts_.frames.load();
        if (first_audio || queued == 0 || (more_at_hand && queued < kOpenAudioFrames))
            return;
        first_audio = true;
        {
            std::lock_guard lock(state_.mutex);
            state_.first_audio = true;
        }
        state_.changed.notify_all();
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

    while (!abort_.load()) {
        const int rc = av_read_frame(format.get(), packet.get());
        if (rc == AVERROR(EAGAIN))
            continue;
        if (rc < 0)
            break; // the segment's end, a cancel, or a container error
        bool queued = true;
        if (packet->stream_index == index) {
            // A damaged packet is dropped; the decoder resyncs on the next.
            if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
                queued = drainDecoder();
                if (queued)
                    counts_.bytes.fetch_add(static_cast<uint64_t>(packet->size));
            }
        }
        av_packet_unref(packet.get());
        if (!queued)
            return false;
        announceFirstAudio(bytesAtHand());
    }
    if (abort_.load() || aborted)
        return false;
    avcodec_send_packet(decoder.get(), nullptr);
    if (drainDecoder())
        queue(resampler.Drain());
    resampler.Reset(); // the next connection's audio starts afresh
    announceFirstAudio(false);
    // A container error mid-segment leaves the rest of it to be passed over.
    return source.stopped != Source::Stop::No;
}

} // namespace audio
