#include "broadcast/asf_muxer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "broadcast/encoding.h"
#include "broadcast/error.h"

namespace broadcast {

namespace {

// Bytes the ASF muxer adds to one packet (packet header, padding field) and
// to each frame in it (payload header); measured on FFmpeg 5.1's muxer, and
// checked by the tests through the served rate.
constexpr uint32_t kAsfPacketOverheadBytes = 12;
constexpr uint32_t kAsfPayloadOverheadBytes = 17;
constexpr uint32_t kAsfTargetPacketBytes = 3200;
// A $H/$D chunk: type (2), length (2), sequence number (4), flags (2), length (2).
constexpr uint32_t kMmsChunkHeaderBytes = 12;
constexpr int kAvioBufferBytes = 4096;

} // namespace

uint32_t AsfPacketSize(uint32_t frame_bytes) {
    const uint32_t per_frame = frame_bytes + kAsfPayloadOverheadBytes;
    const uint32_t frames =
        std::max<uint32_t>(1, (kAsfTargetPacketBytes - kAsfPacketOverheadBytes) / per_frame);
    return frames * per_frame + kAsfPacketOverheadBytes;
}

AsfMuxer::AsfMuxer(AsfFraming framing, const AVCodecContext &codec, uint32_t packet_size)
    : memory_(audio::ffmpeg::MakeIoContext(kAvioBufferBytes, this, nullptr, &AsfMuxer::collect)) {
    if (!memory_)
        throw Error("Out of memory");
    const bool mms = framing == AsfFraming::Mms;
    unitBytes_ = packet_size + (mms ? kMmsChunkHeaderBytes : 0);
    format_ = audio::ffmpeg::MakeOutputFormat(mms ? "asf_stream" : "asf");
    if (!format_)
        throw Error("No ASF muxer");
    format_->pb = memory_.get();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    open(mms ? "$H" : "\x30\x26\xb2\x75", codec, packet_size);
}

AsfMuxer::AsfMuxer(const std::string &path, const AVCodecContext &codec, uint32_t packet_size)
    : toFile_(true) {
    unitBytes_ = packet_size;
    format_ = audio::ffmpeg::MakeOutputFormat("asf");
    if (!format_)
        throw Error("No ASF muxer");
    AVIOContext *file = nullptr;
    if (int rc = avio_open(&file, path.c_str(), AVIO_FLAG_WRITE); rc < 0)
        throw Error("Cannot write " + path + ": " + AvError(rc));
    file_.reset(file);
    format_->pb = file;
    open(nullptr, codec, packet_size);
}

// For the constructors only: when it throws, the holders free what was made
// and, as the destructor does not run, no trailer follows the header.
void AsfMuxer::open(const char *header_magic, const AVCodecContext &codec, uint32_t packet_size) {
    sampleRateHz_ = codec.sample_rate;
    AVStream *stream = avformat_new_stream(format_.get(), nullptr);
    AVDictionary *options = nullptr;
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
    avio_flush(format_->pb);
    header_.swap(pending_);
    if (header_magic != nullptr && header_.compare(0, std::strlen(header_magic), header_magic) != 0)
        throw Error("ASF muxer error: unexpected header");
}

AsfMuxer::~AsfMuxer() {
    if (toFile_ && !finished_)
        av_write_trailer(format_.get());
}

int AsfMuxer::collect(void *opaque, uint8_t *data, int size) {
    static_cast<AsfMuxer *>(opaque)->pending_.append(reinterpret_cast<const char *>(data),
                                                     static_cast<std::size_t>(size));
    return size;
}

void AsfMuxer::Write(const AVPacket &packet) {
    const audio::ffmpeg::Packet copy(av_packet_clone(&packet));
    if (!copy)
        throw Error("Out of memory");
    copy->stream_index = 0;
    av_packet_rescale_ts(copy.get(), AVRational{1, sampleRateHz_}, format_->streams[0]->time_base);
    if (int rc = av_write_frame(format_.get(), copy.get()); rc < 0)
        throw Error("ASF muxer error: " + AvError(rc));
}

void AsfMuxer::Write(const AVPacket &packet, std::vector<std::string> &completed) {
    Write(packet);
    if (toFile_)
        return;
    avio_flush(format_->pb);
    std::size_t offset = 0;
    while (pending_.size() - offset >= unitBytes_) {
        completed.emplace_back(pending_, offset, unitBytes_);
        offset += unitBytes_;
    }
    pending_.erase(0, offset);
}

void AsfMuxer::Finish() {
    if (finished_)
        return;
    finished_ = true;
    int rc = av_write_trailer(format_.get());
    if (toFile_) {
        // Closed here rather than by its holder: the close writes what is
        // left, and its failure is the archive's.
        format_->pb = nullptr;
        AVIOContext *file = file_.release();
        int close_rc = avio_closep(&file);
        if (rc >= 0)
            rc = close_rc;
    }
    if (rc < 0)
        throw Error("ASF muxer error: " + AvError(rc));
}

} // namespace broadcast
