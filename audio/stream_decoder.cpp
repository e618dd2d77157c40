/*
 * Runs a stream's decode thread. For each connection's bytes in the pipe, it sniffs the first
 * frames to pick an FFmpeg demuxer, or uses mov for MP4 types. It then opens FFmpeg over a custom
 * AVIOContext whose reads go through readSource, and hands the decoding to DecodeInput. The Source
 * on decode's stack ties together the sniffed prefix, the pipe and how reading stopped; that stop
 * tells decode whether to drain the rest of a segment, go on to the next one, or end. The loop and
 * FFmpeg's interrupt callback both read the shared abort flag, so they stop together.
 */
#include "audio/stream_decoder.h"

#include <cstring>
#include <memory>
#include <optional>

#include <pthread.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "audio/audio.h"
#include "audio/cpu_meter.h"
#include "audio/ffmpeg_holders.h"

namespace audio {

namespace {

constexpr int kIoBufferBytes = 4096;

// FFmpeg's interrupt callback: a nonzero result makes its blocking calls give up.
int interrupted(void *abort) {
    return static_cast<const std::atomic<bool> *>(abort)->load();
}

// Exact comparison, case included.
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
    // The bytes read while sniffing. prefixAt is where reading resumes in them; it is set to the
    // first frame's offset so that bytes before that frame never reach the demuxer.
    std::vector<uint8_t> prefix;
    std::size_t prefixAt = 0;
    BytePipe *pipe = nullptr;
    // How the reading stopped: not yet, at the segment's end, or for good
    // (the stream's end or an abort).
    enum class Stop { No, SegmentEnd, End } stopped = Stop::No;
};

// AVIO read callback. It serves what is left of the prefix before touching the pipe, so one read
// never mixes the two. Once any stop is recorded, every later call reports end of file.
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
    // An abort gives AVERROR_EXIT rather than end of file and marks the source as stopped for
    // good.
    case BytePipe::ReadResult::Aborted:
        break;
    }
    source->stopped = Source::Stop::End;
    return AVERROR_EXIT;
}

// For MpegOrAac the Content-Type decides. "audio/aacp" gives ADTS or LATM, "audio/mp4" gives MP4
// with no sniffing, and any other type, an empty one included, gives MPEG audio frames.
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
    // Reached only for a kind outside the enumerators, which yields no frame formats and no MP4.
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
    // A value outside the enumerators falls back to the MPEG audio demuxer.
    return "mp3";
}

StreamDecoder::StreamDecoder(StreamKind kind, std::string media_type, BytePipe &pipe,
                             ChannelOutput &output, StreamState &state, DecodeCounts &counts,
                             const std::atomic<bool> &abort)
    : kind_(kind), mediaType_(std::move(media_type)), pipe_(pipe), output_(output), state_(state),
      counts_(counts), abort_(abort) {
    // Started in the body, once every member the thread reads has been set.
    thread_ = std::thread([this] { run(); });
}

StreamDecoder::~StreamDecoder() {
    // Blocks until decode returns, so the owner must end the thread's waits (abort flag, pipe,
    // producer) before destroying it.
    thread_.join();
}

void StreamDecoder::run() {
    pthread_setname_np(pthread_self(), "audio-decode");
    CpuMeter::ThreadScope counted;
    decode();
    // An aborted decode leaves the state untouched; otherwise ended is set and waiters on
    // state_.changed are woken.
    if (abort_.load())
        return;
    {
        std::lock_guard lock(state_.mutex);
        state_.ended = true;
    }
    state_.changed.notify_all();
}

void StreamDecoder::decode() {
    PcmResampler resampler;
    bool firstAudio = false; // announced through state_
    // The first segment uses the type given at creation; later ones read the type the network side
    // stored for the new connection.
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
            // Drained bytes go to a scratch buffer. A segment end moves on, and any other non-data
            // result, such as the end or an abort, stops for good.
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
        // decodeSegment returns true only after recording a stop, so the drain loop above runs
        // only after a failed segment. Only a segment end leads to another pass.
        if (source.stopped != Source::Stop::SegmentEnd)
            break;
    }
    // Reports BASS_ERROR_FORMAT through the state when no audio was ever queued, unless the stream
    // was aborted.
    if (!firstAudio && !abort_.load())
        state_.Fail(BASS_ERROR_FORMAT);
}

bool StreamDecoder::decodeSegment(const std::string &media_type, Source &source,
                                  PcmResampler &resampler, bool fade_in, bool &first_audio) {
    // Find the first frames: they decide the demuxer and where to start.
    const StreamFormats formats = FormatsFor(kind_, media_type);
    // MP4 is opened with the mov demuxer and no sniffing, from the segment's first byte.
    const char *demuxer = "mov";
    if (!formats.mp4) {
        FrameSniffer sniffer(formats.frames);
        std::optional<FrameChain> chain;
        while (!chain) {
            // Gives up once kMaxSniffBytes are held without a frame chain; decode then drains the
            // rest of the segment.
            if (source.prefix.size() >= kMaxSniffBytes)
                return false;
            uint8_t chunk[4096];
            std::size_t got = 0;
            // Each read is capped so the prefix never passes kMaxSniffBytes: with 100 bytes of
            // room left, at most 100 are read.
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
            // Scan is given the whole prefix gathered so far each time, not just the newest chunk.
            chain = sniffer.Scan(source.prefix);
        }
        source.prefixAt = chain->offset_bytes;
        demuxer = DemuxerFor(chain->format);
    }

    // source lives in the caller's frame, so it outlives io and format, which are both destroyed
    // when this function returns.
    ffmpeg::IoContext io = ffmpeg::MakeIoContext(kIoBufferBytes, &source, readSource, nullptr);
    ffmpeg::InputFormat format(avformat_alloc_context());
    if (!io || !format)
        return false;
    format->pb = io.get();
    // Tells libavformat that pb was supplied by the caller, so libavformat does not close it
    // itself.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->interrupt_callback.callback = interrupted;
    format->interrupt_callback.opaque = const_cast<std::atomic<bool> *>(&abort_);
    if (ffmpeg::OpenInput(format, nullptr, av_find_input_format(demuxer), nullptr) < 0)
        return false;

    // Whether bytes wait to be decoded that the network need not deliver.
    const auto bytesAtHand = [&] {
        return source.prefixAt < source.prefix.size() || io->buf_ptr < io->buf_end ||
               pipe_.Buffered() > 0;
    };
    const DecodeTarget target{output_, state_, counts_, abort_};
    // A false result from DecodeInput counts the segment as stopped early.
    if (!DecodeInput(*format, resampler, target, fade_in, first_audio, bytesAtHand))
        return false;
    // A container error mid-segment leaves the rest of it to be passed over.
    return source.stopped != Source::Stop::No;
}

} // namespace audio
