/*
 * Turns one HLS segment into a byte run of raw audio frames, by one of two paths. A segment with
 * no init section that looks neither like MPEG-TS nor like an MP4 fragment is tried as packed
 * audio: its leading ID3 tag is skipped and the bytes are kept from the first chain of frames on.
 * Any other segment, or a packed one where no chain is found, goes to containerFrames. There
 * FFmpeg demuxes init plus segment from memory and appends the packets of the first suitable audio
 * stream. Bare AAC packets pass through an AdtsFramer, whose ADTS muxer writes into the same
 * output string through a custom IO callback.
 */
#include "audio/hls/segment_audio.h"

#include <array>
#include <cstdint>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/base/ffmpeg_holders.h"
#include "audio/format/frame_sniffer.h"
#include "audio/format/hls_id3.h"

namespace audio {

namespace {

// The frame formats a packed segment may hold; a chain of any of them is enough to take the packed
// path.
constexpr std::array kRawFormats = {FrameFormat::Adts, FrameFormat::MpegAudio, FrameFormat::Ac3,
                                    FrameFormat::Eac3, FrameFormat::Latm};
// Size of the IO buffer the ADTS muxer writes through; bytes gather there until it fills or Finish
// flushes it.
constexpr int kWriteBufferBytes = 4096;

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

bool isTransportStream(std::string_view bytes) {
    // MPEG-TS packets are 188 bytes, each opening with sync byte 0x47, so the first two packets'
    // sync bytes are tested; a segment needs at least 189 bytes to pass.
    return bytes.size() > 188 && bytes[0] == 0x47 && bytes[188] == 0x47;
}

// Whether `bytes` start with an ISO BMFF box a fragment starts with.
bool startsLikeFragment(std::string_view bytes) {
    if (bytes.size() < 8)
        return false;
    // An ISO BMFF box opens with a four-byte size, then its four-character type at bytes 4 to 7.
    const std::string_view type = bytes.substr(4, 4);
    return type == "styp" || type == "moof" || type == "sidx" || type == "emsg" || type == "ftyp";
}

bool hasAdtsSync(const AVPacket &packet) {
    // The 12-bit ADTS syncword with zero layer bits; the mask ignores the version and protection
    // bits, so AAC that already carries ADTS headers is copied as is.
    return packet.size >= 2 && packet.data[0] == 0xFF && (packet.data[1] & 0xF6) == 0xF0;
}

// Bare AAC packets framed in ADTS by FFmpeg's muxer, which writes each
// frame's header from the stream's AudioSpecificConfig.
class AdtsFramer {
public:
    // Any failed step leaves started_ false, so every later Frame and Finish returns false. The
    // muxer writes through io_, whose write callback appends to out_.
    AdtsFramer(const AVStream &stream, std::string &out) : out_(out), timeBase_(stream.time_base) {
        io_ = ffmpeg::MakeIoContext(kWriteBufferBytes, this, nullptr, write);
        muxer_ = ffmpeg::MakeOutputFormat("adts");
        if (!io_ || !muxer_)
            return;
        AVStream *framed = avformat_new_stream(muxer_.get(), nullptr);
        if (framed == nullptr || avcodec_parameters_copy(framed->codecpar, stream.codecpar) < 0)
            return;
        muxer_->pb = io_.get();
        muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
        started_ = avformat_write_header(muxer_.get(), nullptr) >= 0;
    }

    bool Frame(AVPacket &packet) {
        if (!started_)
            return false;
        packet.stream_index = 0;
        // The muxer has only stream 0, and avformat_write_header settled its time base, so
        // timestamps move from the demuxer's base to it.
        av_packet_rescale_ts(&packet, timeBase_, muxer_->streams[0]->time_base);
        return av_write_frame(muxer_.get(), &packet) >= 0;
    }

    bool Finish() {
        if (!started_)
            return false;
        const bool finished = av_write_trailer(muxer_.get()) >= 0;
        // Pushes what the IO buffer still holds through write into out_; without this, the last
        // frames would stay behind.
        avio_flush(io_.get());
        return finished;
    }

private:
    static int write(void *opaque, uint8_t *data, int size) {
        static_cast<AdtsFramer *>(opaque)->out_.append(reinterpret_cast<const char *>(data),
                                                       static_cast<std::size_t>(size));
        return size;
    }

    std::string &out_;
    const AVRational timeBase_;
    ffmpeg::IoContext io_; // before the muxer, which points at it
    ffmpeg::OutputFormat muxer_;
    bool started_ = false;
};

bool rawCodec(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
        return true;
    default:
        return false;
    }
}

// The first audio stream's packets of a container segment.
bool containerFrames(std::string_view init, std::string_view segment, std::string &frames,
                     std::string &why) {
    // Init comes first, so the demuxer meets the init section's track setup before the fragment.
    ffmpeg::MemoryInput input{std::string(init) + std::string(segment), 0};
    const ffmpeg::IoContext io(ffmpeg::MemoryInput::Open(&input));
    ffmpeg::InputFormat format = ffmpeg::MakeLiveInput();
    const ffmpeg::Packet packet(av_packet_alloc());
    if (!io || !format || !packet) {
        why = "Out of memory";
        return false;
    }
    format->pb = io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only the segment itself is tested for TS; anything else is read with the mov demuxer.
    const AVInputFormat *demuxer =
        isTransportStream(segment) ? av_find_input_format("mpegts") : av_find_input_format("mov");
    if (ffmpeg::OpenInput(format, nullptr, demuxer, nullptr) < 0) {
        why = "No audio in the segment";
        return false;
    }
    int chosen = -1;
    AVCodecID unfit = AV_CODEC_ID_NONE;
    std::unique_ptr<AdtsFramer> framer;
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        const AVStream &stream = *format->streams[packet->stream_index];
        const AVCodecParameters &codec = *stream.codecpar;
        // An audio stream is chosen only if rawCodec accepts its codec. An unfit one is remembered
        // for the message, and later audio packets are still tried.
        if (chosen < 0 && codec.codec_type == AVMEDIA_TYPE_AUDIO) {
            if (rawCodec(codec.codec_id))
                chosen = packet->stream_index;
            else
                unfit = codec.codec_id;
        }
        if (packet->stream_index == chosen) {
            // AAC without an ADTS sync at the packet start goes to a framer made on the first such
            // packet; anything else in the chosen stream is copied byte for byte.
            if (codec.codec_id == AV_CODEC_ID_AAC && !hasAdtsSync(*packet)) {
                if (!framer)
                    framer = std::make_unique<AdtsFramer>(stream, frames);
                if (!framer->Frame(*packet)) {
                    why = "AAC that cannot be framed";
                    return false;
                }
            } else {
                frames.append(reinterpret_cast<const char *>(packet->data),
                              static_cast<std::size_t>(packet->size));
            }
        }
        // Unreferencing lets av_read_frame reuse the same packet on the next turn.
        av_packet_unref(packet.get());
    }
    // Finish writes out what the framer still buffers; when it fails, those frames are lost.
    if (framer && !framer->Finish()) {
        why = "AAC that cannot be framed";
        return false;
    }
    if (chosen < 0) {
        // The unfit codec's FFmpeg name followed by " audio"; with no audio stream at all, the
        // generic line.
        why = unfit != AV_CODEC_ID_NONE ? std::string(avcodec_get_name(unfit)) + " audio"
                                        : "No audio in the segment";
        return false;
    }
    return true;
}

} // namespace

bool SegmentFrames(std::string_view init, std::string_view segment, std::string &frames,
                   std::string &why) {
    // Cleared here because the packed path assigns while containerFrames appends.
    frames.clear();
    if (init.empty() && !isTransportStream(segment) && !startsLikeFragment(segment)) {
        // Bytes before the first frame of the chain are dropped along with the ID3 tag.
        const std::string_view audio = segment.substr(Id3TagBytes(bytesOf(segment)));
        if (const auto chain = FindFrameChain(bytesOf(audio), kRawFormats)) {
            frames.assign(audio.substr(chain->offset_bytes));
            return true;
        }
    }
    // A packed-looking segment without a frame chain also ends up here and is read as MP4.
    return containerFrames(init, segment, frames, why);
}

} // namespace audio
