/*
 * Turns captured PCM into `wmav2` packets and wraps them in ASF. WmaEncoder converts each call's
 * samples to float planar, keeps them in a FIFO until a whole encoder frame is ready, and hands
 * each packet it gets to a sink. AsfMuxer has two modes. In memory mode, the `asf` or `asf_stream`
 * muxer writes through collect() into pending_, and Write slices the stream into fixed-size units
 * after keeping the header bytes apart. In file mode, it writes to a path and finishes with a
 * trailer. DesiredBitsPerSecond and AsfPacketSize supply the numbers the two classes are built
 * with.
 */
#include "broadcast/wma_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "broadcast/error.h"

namespace broadcast {

namespace {

// Bytes the ASF muxer adds to one packet (packet header, padding field) and
// to each frame in it (payload header); measured on FFmpeg 5.1's muxer, and
// checked by the tests through the served rate.
constexpr uint32_t kAsfPacketOverheadBytes = 12;
// Added to every frame's size when packing frames into one packet.
constexpr uint32_t kAsfPayloadOverheadBytes = 17;
// Packets hold as many whole frames as fit in this size, but never fewer than one.
constexpr uint32_t kAsfTargetPacketBytes = 3200;
// A $H/$D chunk: type (2), length (2), sequence number (4), flags (2), length (2).
constexpr uint32_t kMmsChunkHeaderBytes = 12;
// Buffer of the in-memory I/O context; collect() receives its contents each time it fills or is
// flushed.
constexpr int kAvioBufferBytes = 4096;

// av_strerror writes a terminated message into the fixed buffer, and the result is copied out as a
// string.
std::string AvError(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

} // namespace

// Values under 1000 are taken as kbit/s: 64 becomes 64000, while 128000 stays as it is.
uint64_t DesiredBitsPerSecond(uint32_t desired_bitrate) {
    return desired_bitrate < 1000 ? uint64_t{desired_bitrate} * 1000 : desired_bitrate;
}

// For 512-byte frames, each frame costs 529 bytes; 3188 / 529 gives 6 frames, so the packet is 6 ×
// 529 + 12 = 3186 bytes. A 4000-byte frame still gets one frame per packet, 4029 bytes, which is
// above the target.
uint32_t AsfPacketSize(uint32_t frame_bytes) {
    const uint32_t per_frame = frame_bytes + kAsfPayloadOverheadBytes;
    const uint32_t frames =
        std::max<uint32_t>(1, (kAsfTargetPacketBytes - kAsfPacketOverheadBytes) / per_frame);
    return frames * per_frame + kAsfPacketOverheadBytes;
}

WmaEncoder::WmaEncoder(const CaptureFormat &input, uint64_t desired_bps) : input_(input) {
    if ((input.bits_per_sample != 8 && input.bits_per_sample != 16) || input.channels < 1 ||
        input.channels > 2 || input.sample_rate_hz == 0 || input.sample_rate_hz > 48000)
        throw Error("No suitable Windows Media Audio encoding for the capture format");
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    if (codec == nullptr)
        throw Error("No Windows Media Audio encoder");
    codec_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    // One check covers all three allocations; holders already filled free their objects when this
    // throws.
    if (!codec_ || !packet_ || !frame_)
        throw Error("Out of memory");
    const int rate = static_cast<int>(input.sample_rate_hz);
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = rate;
    av_channel_layout_default(&codec_->ch_layout, input.channels);
    // The encoder refuses rates below its minimum; above it, it takes any
    // rate and its frame size caps what it really produces.
    codec_->bit_rate = static_cast<int64_t>(std::max(desired_bps, kMinWmaBitsPerSecond));
    codec_->time_base = AVRational{1, rate};
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Besides a failed open, an encoder without a fixed frame size or block alignment is refused,
    // since framing and rate depend on both.
    if (int rc = avcodec_open2(codec_.get(), codec, nullptr);
        rc < 0 || codec_->frame_size <= 0 || codec_->block_align <= 0) {
        throw Error("No suitable Windows Media Audio encoding: " + AvError(rc));
    }
    // The muxer announces what the frames really carry.
    codec_->bit_rate = BitsPerSecond();

    // Input and output share the same rate, so the resampler only changes the sample format (S16
    // or U8 to float planar) and lays the channels out in planes.
    AVChannelLayout in_layout{};
    av_channel_layout_default(&in_layout, input.channels);
    const AVSampleFormat in_format =
        input.bits_per_sample == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_U8;
    SwrContext *resampler = nullptr;
    int rc = swr_alloc_set_opts2(&resampler, &codec_->ch_layout, AV_SAMPLE_FMT_FLTP, rate,
                                 &in_layout, in_format, rate, 0, nullptr);
    // The holder takes the context before the checks so that a failed swr_init still frees it.
    resampler_.reset(resampler);
    av_channel_layout_uninit(&in_layout);
    if (rc < 0 || swr_init(resampler_.get()) < 0)
        throw Error("No sample conversion for the capture format");
    // Starts with room for four encoder frames; av_audio_fifo_write enlarges it when more is
    // queued.
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, input.channels, codec_->frame_size * 4));
    // The reusable frame is sized to exactly one encoder frame, which is what each FIFO read
    // fills.
    frame_->nb_samples = codec_->frame_size;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = rate;
    if (!fifo_ || av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout) < 0 ||
        av_frame_get_buffer(frame_.get(), 0) < 0)
        throw Error("Out of memory");
}

uint32_t WmaEncoder::BitsPerSecond() const {
    return static_cast<uint32_t>(int64_t{codec_->block_align} * 8 * codec_->sample_rate /
                                 codec_->frame_size);
}

uint32_t WmaEncoder::FrameBytes() const {
    return static_cast<uint32_t>(codec_->block_align);
}

void WmaEncoder::Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                        const std::function<void(const AVPacket &)> &sink) {
    const int samples = static_cast<int>(bytes / input_.FrameBytes());
    if (samples <= 0)
        return;
    // Zero-filled float planes stand for silence, so a silent call queues zeros without touching
    // the resampler. Only the first `channels` planes get buffers.
    std::array<std::vector<float>, 2> planes;
    std::array<uint8_t *, 2> outs{};
    for (int c = 0; c < input_.channels; ++c) {
        planes[c].assign(static_cast<std::size_t>(samples), 0.0f);
        outs[c] = reinterpret_cast<uint8_t *>(planes[c].data());
    }
    if (!silence) {
        const uint8_t *in = pcm;
        // In and out rates are equal, so every input sample must come out in the same call; any
        // other count is treated as failure.
        if (swr_convert(resampler_.get(), outs.data(), samples, &in, samples) != samples)
            throw Error("Sample conversion failed");
    }
    if (av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(outs.data()), samples) !=
        samples)
        throw Error("Out of memory");
    // Samples short of a whole frame stay in the FIFO for the next call. Timestamps count samples
    // in the 1/rate time base: with 2048-sample frames they run 0, 2048, 4096.
    while (av_audio_fifo_size(fifo_.get()) >= codec_->frame_size) {
        // Gives the frame its own buffer again if the encoder still holds a reference to the
        // previous one.
        if (av_frame_make_writable(frame_.get()) < 0)
            throw Error("Out of memory");
        av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(frame_->data),
                           codec_->frame_size);
        frame_->pts = next_pts_;
        next_pts_ += codec_->frame_size;
        if (int rc = avcodec_send_frame(codec_.get(), frame_.get()); rc < 0)
            throw Error("Encoder error: " + AvError(rc));
        // Each sent frame is followed by a drain, so packets reach the sink in order as soon as
        // the encoder yields them.
        drain(sink);
    }
}

// Pulls packets until the encoder wants more input (EAGAIN) or is done. Each one is unreferenced
// after the sink so packet_ can be reused.
void WmaEncoder::drain(const std::function<void(const AVPacket &)> &sink) {
    for (;;) {
        int rc = avcodec_receive_packet(codec_.get(), packet_.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return;
        if (rc < 0)
            throw Error("Encoder error: " + AvError(rc));
        sink(*packet_);
        av_packet_unref(packet_.get());
    }
}

AsfMuxer::AsfMuxer(AsfFraming framing, const AVCodecContext &codec, uint32_t packet_size)
    : memory_(audio::ffmpeg::MakeIoContext(kAvioBufferBytes, this, nullptr, &AsfMuxer::collect)) {
    if (!memory_)
        throw Error("Out of memory");
    const bool mms = framing == AsfFraming::Mms;
    // In MMS framing, each packet in the stream gains a chunk header. A 3186-byte packet then
    // makes a 3198-byte unit.
    unit_bytes_ = packet_size + (mms ? kMmsChunkHeaderBytes : 0);
    format_ = audio::ffmpeg::MakeOutputFormat(mms ? "asf_stream" : "asf");
    if (!format_)
        throw Error("No ASF muxer");
    format_->pb = memory_.get();
    // Custom I/O tells libavformat that it did not open pb and must not close it.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // MMS output must begin with the "$H" header chunk, and plain ASF with the shown byte
    // sequence; open() checks the header it produced against it.
    open(mms ? "$H" : "\x30\x26\xb2\x75", codec, packet_size);
}

AsfMuxer::AsfMuxer(const std::string &path, const AVCodecContext &codec, uint32_t packet_size)
    : to_file_(true) {
    unit_bytes_ = packet_size;
    format_ = audio::ffmpeg::MakeOutputFormat("asf");
    if (!format_)
        throw Error("No ASF muxer");
    AVIOContext *file = nullptr;
    if (int rc = avio_open(&file, path.c_str(), AVIO_FLAG_WRITE); rc < 0)
        throw Error("Cannot write " + path + ": " + AvError(rc));
    file_.reset(file);
    format_->pb = file;
    // No magic is checked, since file output never passes through pending_.
    open(nullptr, codec, packet_size);
}

// For the constructors only: when it throws, the holders free what was made
// and, as the destructor does not run, no trailer follows the header.
void AsfMuxer::open(const char *header_magic, const AVCodecContext &codec, uint32_t packet_size) {
    // Kept for Write, which reads packet timestamps as counts of samples.
    sample_rate_hz_ = codec.sample_rate;
    AVStream *stream = avformat_new_stream(format_.get(), nullptr);
    AVDictionary *options = nullptr;
    // The muxer receives the packet size worked out by AsfPacketSize, so units keep a constant
    // length.
    av_dict_set_int(&options, "packet_size", packet_size, 0);
    int rc = stream == nullptr ? AVERROR(ENOMEM)
                               : avcodec_parameters_from_context(stream->codecpar, &codec);
    if (rc >= 0) {
        stream->time_base = codec.time_base;
        rc = avformat_write_header(format_.get(), &options);
    }
    av_dict_free(&options);
    if (rc < 0)
        throw Error("ASF muxer error: " + AvError(rc));
    // The flush pushes buffered header bytes through collect() into pending_. The swap then moves
    // them into header_, so later units start with packet data only.
    avio_flush(format_->pb);
    header_.swap(pending_);
    if (header_magic != nullptr && header_.compare(0, std::strlen(header_magic), header_magic) != 0)
        throw Error("ASF muxer error: unexpected header");
}

// Memory streams get no trailer; a file gets one here only when Finish has not run.
AsfMuxer::~AsfMuxer() {
    if (to_file_ && !finished_)
        av_write_trailer(format_.get());
}

// Reporting the whole size as written means the muxer never sees a short write.
int AsfMuxer::collect(void *opaque, uint8_t *data, int size) {
    static_cast<AsfMuxer *>(opaque)->pending_.append(reinterpret_cast<const char *>(data),
                                                     static_cast<std::size_t>(size));
    return size;
}

void AsfMuxer::Write(const AVPacket &packet) {
    // The packet is cloned so that setting the stream index and rescaling leave the caller's
    // packet unchanged.
    const audio::ffmpeg::Packet copy(av_packet_clone(&packet));
    if (!copy)
        throw Error("Out of memory");
    copy->stream_index = 0;
    // Converts from sample counts to the time base the muxer gave the stream when it wrote the
    // header.
    av_packet_rescale_ts(copy.get(), AVRational{1, sample_rate_hz_},
                         format_->streams[0]->time_base);
    if (int rc = av_write_frame(format_.get(), copy.get()); rc < 0)
        throw Error("ASF muxer error: " + AvError(rc));
}

void AsfMuxer::Write(const AVPacket &packet, std::vector<std::string> &completed) {
    Write(packet);
    if (to_file_)
        return;
    avio_flush(format_->pb);
    std::size_t offset = 0;
    // Only whole units are handed out, and the rest waits for later packets. With 7000 bytes
    // pending and 3198-byte units, two units leave and 604 bytes stay.
    while (pending_.size() - offset >= unit_bytes_) {
        completed.emplace_back(pending_, offset, unit_bytes_);
        offset += unit_bytes_;
    }
    pending_.erase(0, offset);
}

// Safe to call twice, since only the first call writes the trailer. For a file, a trailer error
// takes precedence over a close error.
void AsfMuxer::Finish() {
    if (finished_)
        return;
    finished_ = true;
    int rc = av_write_trailer(format_.get());
    if (to_file_) {
        // Closed here rather than by its holder: the close writes what is
        // left, and its failure is the archive's.
        format_->pb = nullptr;
        // Released from its holder first, so the close happens only once, here.
        AVIOContext *file = file_.release();
        int close_rc = avio_closep(&file);
        if (rc >= 0)
            rc = close_rc;
    }
    if (rc < 0)
        throw Error("ASF muxer error: " + AvError(rc));
}

} // namespace broadcast
