#include "audio/decode/stream_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <pthread.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "audio/audio.h"
#include "audio/base/cpu_meter.h"
#include "audio/base/ffmpeg_holders.h"
#include "audio/format/frame_sniffer.h"

namespace audio {

namespace {

constexpr int kIoBufferBytes = 4096;

int interrupted(void *abort) {
    return static_cast<const std::atomic<bool> *>(abort)->load();
}

} // namespace

// What the AVIOContext reads: the sniffed bytes first, then the pipe, up to
// the end of the segment (one connection's bytes). An Ogg stream is read one
// link of its chain at a time: the input ends where the next link starts.
struct StreamDecoder::Source {
    std::vector<uint8_t> prefix;
    std::size_t prefixAt = 0;
    uint64_t base = 0; // the pipe's absolute offset of prefix[0]
    StreamDecoder *owner = nullptr;
    BytePipe *pipe = nullptr;
    const ChannelOutput *output = nullptr;
    // How the reading stopped: not yet, at the segment's end, where the
    // reading was moved (a seek), or for good (the stream's end or an
    // abort).
    enum class Stop { No, SegmentEnd, Jump, End } stopped = Stop::No;
    // Set for Ogg: every byte then goes through `prefix` and the finder.
    std::optional<OggLinkFinder> links;
    std::size_t passable = 0; // bytes after prefixAt that the finder passed
    bool linkStarts = false;  // the bytes after prefixAt start the next link

    int stopCode = AVERROR_EOF; // what FFmpeg hears once `stopped` is set
    // The segment ended after the output had played all its audio, which
    // has faded out: what the demuxer and decoder still hold of it (the MP3
    // demuxer reads whole blocks of 1 KB, up to 60 ms at 128 kbps) would
    // sound as a snippet of the past before the next connection's audio,
    // and is not queued.
    bool late = false;

    // Reads from the pipe into `chunk`: the bytes read, else an FFmpeg
    // error code (and `stopped` set).
    int fill(std::span<uint8_t> chunk) {
        std::size_t got = 0;
        switch (pipe->Read(chunk, got)) {
        case BytePipe::ReadResult::Data:
            if (owner->index_ != nullptr)
                owner->followTitle(pipe->ReadOffset());
            return static_cast<int>(got);
        case BytePipe::ReadResult::SegmentEnd:
            stopped = Stop::SegmentEnd;
            late = output->QueuedFrames() == 0;
            return stopCode;
        case BytePipe::ReadResult::Jumped:
            stopped = Stop::Jump;
            return stopCode;
        case BytePipe::ReadResult::End:
            break;
        case BytePipe::ReadResult::Aborted:
            stopCode = AVERROR_EXIT;
            break;
        }
        stopped = Stop::End;
        return stopCode;
    }
    // What readSource gives FFmpeg for an Ogg stream.
    int readLink(uint8_t *buffer, std::size_t wanted);
};

int StreamDecoder::Source::readLink(uint8_t *buffer, std::size_t wanted) {
    for (;;) {
        if (passable == 0 && !linkStarts) {
            const OggLinkFinder::Step step = links->Next(std::span(prefix).subspan(prefixAt));
            if (step.too_long)
                return AVERROR_INVALIDDATA;
            passable = step.pass_bytes;
            linkStarts = step.link_starts;
        }
        if (linkStarts)
            return AVERROR_EOF;
        if (passable > 0) {
            const std::size_t n = std::min(wanted, passable);
            std::memcpy(buffer, prefix.data() + prefixAt, n);
            prefixAt += n;
            passable -= n;
            return static_cast<int>(n);
        }
        // Too few bytes to judge: at most a page header's, kept for the next.
        if (stopped != Stop::No)
            return stopCode;
        prefix.erase(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(prefixAt));
        base += prefixAt;
        prefixAt = 0;
        const std::size_t held = prefix.size();
        prefix.resize(held + kIoBufferBytes);
        const int got = fill(std::span(prefix).subspan(held));
        prefix.resize(held + static_cast<std::size_t>(std::max(got, 0)));
    }
}

int StreamDecoder::readSource(void *opaque, uint8_t *buffer, int size) {
    auto *source = static_cast<Source *>(opaque);
    const auto wanted = static_cast<std::size_t>(size);
    if (source->links)
        return source->readLink(buffer, wanted);
    if (source->prefixAt < source->prefix.size()) {
        const std::size_t n = std::min(wanted, source->prefix.size() - source->prefixAt);
        std::memcpy(buffer, source->prefix.data() + source->prefixAt, n);
        source->prefixAt += n;
        return static_cast<int>(n);
    }
    // Returning 0 would end the stream silently.
    if (source->stopped != Source::Stop::No)
        return AVERROR_EOF; // never into the next segment
    return source->fill(std::span(buffer, wanted));
}

StreamDecoder::StreamDecoder(StreamKind kind, std::string media_type, BytePipe &pipe,
                             ChannelOutput &output, Levelling &levelling, StreamState &state,
                             DecodeCounts &counts, const std::atomic<bool> &abort,
                             ShiftIndex *index)
    : kind_(kind), mediaType_(std::move(media_type)), pipe_(pipe), output_(output),
      levelling_(levelling), state_(state), counts_(counts), abort_(abort), index_(index) {
    thread_ = std::thread([this] { run(); });
}

void StreamDecoder::Abort() {
    stop_.store(true);
    output_.WakeProducer();
}

void StreamDecoder::Seek(uint64_t offset, uint64_t start_frames, uint64_t skip_frames) {
    {
        // Under the mutex with the jump, so that the thread, which takes
        // both under it, never pairs one seek's jump with another's place.
        std::lock_guard lock(seekMutex_);
        seek_ = SeekRequest{start_frames, skip_frames, ++seeksAsked_};
        const uint64_t at = pipe_.Seek(offset);
        stop_.store(true);
        // Where the decoding goes on, until its first packet says so.
        std::lock_guard reachedLock(reachedMutex_);
        reached_ = ShiftIndex::Point{start_frames, at};
    }
    output_.WakeProducer();
}

std::optional<ShiftIndex::Point> StreamDecoder::Reached() const {
    std::lock_guard lock(reachedMutex_);
    return reached_;
}

std::optional<FrameFormat> StreamDecoder::Format() const {
    std::lock_guard lock(reachedMutex_);
    return format_;
}

void StreamDecoder::AwaitSeek(std::chrono::milliseconds limit) {
    std::unique_lock lock(seekMutex_);
    seekDone_.wait_for(lock, limit, [this] { return seeksDone_ == seeksAsked_ || abort_.load(); });
}

std::optional<StreamDecoder::SeekRequest> StreamDecoder::takeSeek() {
    std::lock_guard lock(seekMutex_);
    pipe_.ForgetJump();
    stop_.store(abort_.load());
    return std::exchange(seek_, std::nullopt);
}

void StreamDecoder::followTitle(uint64_t offset) {
    std::optional<std::string> title = index_->TitleAt(offset);
    if (!title || title == title_)
        return;
    title_ = title;
    std::lock_guard lock(state_.mutex);
    state_.meta = std::move(title);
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
    PcmResampler resampler;
    bool firstAudio = false; // announced through state_
    std::string formatFailure;
    std::string mediaType = mediaType_;
    for (bool first = true; !abort_.load(); first = false) {
        if (!first) {
            // The head of the connection whose bytes come next.
            std::lock_guard lock(state_.mutex);
            mediaType = state_.media_type;
        }
        Source source;
        source.owner = this;
        source.pipe = &pipe_;
        source.output = &output_;
        source.base = pipe_.ReadOffset();
        const std::optional<SeekRequest> seek = std::exchange(pending_, std::nullopt);
        if (seek) {
            output_.Restart(seek->start_frames + seek->skip_frames);
            if (index_ != nullptr)
                followTitle(source.base);
            {
                std::lock_guard lock(seekMutex_);
                seeksDone_ = std::max(seeksDone_, seek->number);
            }
            seekDone_.notify_all();
        }
        // A connection that did not go on where the last one stopped
        // starts with a fade-in, not a click.
        const bool decoded = decodeSegment(mediaType, source, resampler, !first, firstAudio, seek);
        // Moved: by a seek, or past bytes the buffer gave up (a gap, which
        // the next audio steps over with a fade).
        if (source.stopped == Source::Stop::Jump) {
            pending_ = takeSeek();
            continue;
        }
        // The first connection held no audio: the opening fails.
        if (!firstAudio) {
            formatFailure = FormatFailureText(kind_, source.prefix, mediaType);
            break;
        }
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
            case BytePipe::ReadResult::Jumped:
                source.stopped = Source::Stop::Jump;
                break;
            default:
                source.stopped = Source::Stop::End;
                break;
            }
        }
        // Moved: by a seek, or past bytes the buffer gave up (a gap, which
        // the next audio steps over with a fade).
        if (source.stopped == Source::Stop::Jump)
            pending_ = takeSeek();
        else if (source.stopped != Source::Stop::SegmentEnd)
            break;
    }
    if (!firstAudio && !abort_.load())
        state_.Fail(BASS_ERROR_FORMAT, std::move(formatFailure));
}

bool StreamDecoder::decodeSegment(const std::string &media_type, Source &source,
                                  PcmResampler &resampler, bool fade_in, bool &first_audio,
                                  const std::optional<SeekRequest> &seek) {
    // Find the first frames: they decide the demuxer and where to start.
    const StreamFormats formats = FormatsFor(kind_, media_type);
    const char *demuxer = "mov";
    // Frames that decode from any frame on: the index may point at them.
    bool indexed = false;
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
            case BytePipe::ReadResult::Jumped:
                source.stopped = Source::Stop::Jump;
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
        {
            std::lock_guard lock(reachedMutex_);
            format_ = chain->format;
        }
        if (chain->format == FrameFormat::OggPage)
            source.links.emplace();
        indexed = chain->format != FrameFormat::OggPage && chain->format != FrameFormat::FlacHead;
    }

    // Each link of an Ogg chain is an input of its own, which goes on from
    // the last without a fade. A link that does not open or decode, or
    // breaks off, is passed over to the next, which then fades in.
    for (bool fade = fade_in;;) {
        const bool decoded = decodeInput(demuxer, source, resampler, fade, first_audio,
                                         indexed ? seek : std::nullopt, indexed);
        if (abort_.load() || (!source.links && !decoded))
            return false;
        fade = false;
        if (source.links && !source.linkStarts && source.stopped == Source::Stop::No) {
            skipLink(source);
            fade = true;
        }
        if (!source.linkStarts)
            break;
        source.linkStarts = false;
    }
    // A container error mid-segment leaves the rest of it to be passed over.
    return source.stopped != Source::Stop::No;
}

bool StreamDecoder::decodeInput(const char *demuxer, Source &source, PcmResampler &resampler,
                                bool fade_in, bool &first_audio,
                                const std::optional<SeekRequest> &seek, bool indexed) {
    // The absolute offset of the input's first byte, before it reads.
    const uint64_t ioStart = source.base + source.prefixAt;
    ffmpeg::IoContext io = ffmpeg::MakeIoContext(kIoBufferBytes, &source, readSource, nullptr);
    ffmpeg::InputFormat format = ffmpeg::MakeLiveInput();
    if (!io || !format)
        return false;
    format->pb = io.get();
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
    DecodeTarget target{output_, levelling_, state_, counts_, stop_};
    target.late = [&source] {
        return source.late;
    };
    if (seek) {
        target.seek = true;
        target.skip_frames = seek->skip_frames;
    }
    if (index_ != nullptr) {
        target.packet_at = [this, indexed, start = ioStart](int64_t position) {
            const uint64_t offset = start + static_cast<uint64_t>(position);
            const uint64_t timeline = output_.Timeline();
            {
                std::lock_guard lock(reachedMutex_);
                reached_ = ShiftIndex::Point{timeline, offset};
            }
            if (!indexed)
                return;
            if (index_->Add({timeline, offset}))
                index_->Trim(pipe_.Kept().oldest);
            seekable_.store(true);
        };
    }
    return DecodeInput(*format, resampler, target, fade_in, first_audio, bytesAtHand);
}

void StreamDecoder::skipLink(Source &source) {
    uint8_t skipped[kIoBufferBytes];
    for (;;) {
        const int rc = source.readLink(skipped, sizeof skipped);
        // A packet that grew too long is reported once; its pages then pass.
        if (rc <= 0 && rc != AVERROR_INVALIDDATA)
            return;
    }
}

} // namespace audio
