/*
 * Produces an Ogg Opus stream in memory. Capture PCM is resampled to 48 kHz 16-bit by a
 * PcmConverter and queued in an interleaved FIFO, then encoded by libopus one codec frame at a
 * time. Each packet goes to FFmpeg's opus muxer, whose bytes reach pending_ through a custom AVIO
 * context and collect. The constructor writes the header and keeps its bytes as header_; each
 * Encode flushes the AVIO buffer and hands on whatever arrived as one string. The codec must be
 * open before its parameters are copied to the stream, and memory_ must be format_->pb before the
 * header is written.
 */
#include "broadcast/ogg_opus_encoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include "broadcast/encoding.h"
#include "broadcast/error.h"

namespace broadcast {

namespace {

// Bitrate bounds in bits per second for OpusBitsPerSecond.
constexpr uint64_t kMinOpusBps = 6000;
constexpr uint64_t kMaxOpusBps = 510000;
constexpr int kAvioBufferBytes = 4096;
// Audio an Ogg page holds at most: a listener joining hears sound within it.
constexpr const char *kPageDurationMicroseconds = "200000";

} // namespace

uint32_t OpusBitsPerSecond(uint64_t desired_bps) {
    // 5000 becomes 6000, 1000000 becomes 510000, and 128000 passes unchanged.
    return static_cast<uint32_t>(std::clamp(desired_bps, kMinOpusBps, kMaxOpusBps));
}

// to48k_ is built in the initializer list, so an input PcmConverter rejects throws before the
// 16-bit check in the body.
OggOpusEncoder::OggOpusEncoder(const CaptureFormat &input, uint64_t desired_bps)
    : input_(input), output_{kOpusRateHz, input.channels, 16},
      bitsPerSecond_(OpusBitsPerSecond(desired_bps)), to48k_(input, output_) {
    if (input.bits_per_sample != 16 || input.channels < 1 || input.channels > 2)
        throw Error("No suitable Opus encoding for the capture format");
    AllocateEncoder(avcodec_find_encoder_by_name("libopus"), "No Opus encoder", codec_, packet_,
                    frame_);
    // Interleaved S16 matches the converter's output, so converted_ goes into the FIFO as it is.
    codec_->sample_fmt = AV_SAMPLE_FMT_S16;
    codec_->sample_rate = kOpusRateHz;
    av_channel_layout_default(&codec_->ch_layout, input.channels);
    codec_->bit_rate = bitsPerSecond_;
    codec_->time_base = AVRational{1, kOpusRateHz};
    // The Opus header goes into extradata, which is copied to the stream's parameters and is what
    // the muxer writes its first pages from.
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int rc = avcodec_open2(codec_.get(), nullptr, nullptr); rc < 0 || codec_->frame_size <= 0)
        throw Error("No suitable Opus encoding: " + AvError(rc));

    AllocateFrames(codec_.get(), fifo_, frame_.get());

    // collect is the only callback (write); `this` is its opaque pointer, so the encoder must
    // outlive the muxer's writes.
    memory_ =
        audio::ffmpeg::MakeIoContext(kAvioBufferBytes, this, nullptr, &OggOpusEncoder::collect);
    format_ = audio::ffmpeg::MakeOutputFormat("opus");
    if (!memory_ || !format_)
        throw Error("No Ogg Opus muxer");
    format_->pb = memory_.get();
    // With custom IO the muxer neither opens nor closes pb itself.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream *stream = avformat_new_stream(format_.get(), nullptr);
    AVDictionary *options = nullptr;
    av_dict_set(&options, "page_duration", kPageDurationMicroseconds, 0);
    // A failed stream allocation becomes ENOMEM, so one rc path reports every failure.
    int rc = stream == nullptr ? AVERROR(ENOMEM)
                               : avcodec_parameters_from_context(stream->codecpar, codec_.get());
    if (rc >= 0) {
        // The muxer may change the stream time base while writing the header, which is why Encode
        // rescales each packet.
        stream->time_base = codec_->time_base;
        rc = avformat_write_header(format_.get(), &options);
    }
    // The options are freed whether or not the header was written.
    av_dict_free(&options);
    if (rc < 0)
        throw Error("Ogg muxer error: " + AvError(rc));
    // The flush drives the buffered header bytes through collect into pending_, and the swap moves
    // them to header_ and leaves pending_ empty.
    avio_flush(format_->pb);
    header_.swap(pending_);
}

// Returning size tells the AVIO layer that every byte was taken.
int OggOpusEncoder::collect(void *opaque, uint8_t *data, int size) {
    static_cast<OggOpusEncoder *>(opaque)->pending_.append(reinterpret_cast<const char *>(data),
                                                           static_cast<std::size_t>(size));
    return size;
}

void OggOpusEncoder::Encode(const uint8_t *pcm, std::size_t bytes, bool silence,
                            std::vector<std::string> &pages) {
    // The converter is fed even for silence, so its held-back frames and timing stay continuous;
    // zero bytes are silence in signed 16-bit.
    to48k_.Convert(pcm, bytes, converted_);
    if (silence)
        std::fill(converted_.begin(), converted_.end(), uint8_t{0});
    // This can be zero when the converter held back the whole chunk.
    const int samples = static_cast<int>(converted_.size() / output_.FrameBytes());
    if (samples <= 0)
        return;
    // Interleaved S16 has a single plane.
    void *planes[1] = {converted_.data()};
    if (av_audio_fifo_write(fifo_.get(), planes, samples) != samples)
        throw Error("Out of memory");
    EncodeWholeFrames(
        codec_.get(), fifo_.get(), frame_.get(), packet_.get(), nextPts_, [this](AVPacket &packet) {
            // There is one stream, index 0; timestamps go from 1/48000 to whatever time base the
            // muxer chose.
            packet.stream_index = 0;
            av_packet_rescale_ts(&packet, codec_->time_base, format_->streams[0]->time_base);
            if (int rc = av_write_frame(format_.get(), &packet); rc < 0)
                throw Error("Ogg muxer error: " + AvError(rc));
        });
    // The muxer writes whole pages; what it has written so far is sent.
    avio_flush(format_->pb);
    // pending_ is cleared after the move because a moved-from string's contents are unspecified.
    if (!pending_.empty()) {
        pages.push_back(std::move(pending_));
        pending_.clear();
    }
}

} // namespace broadcast
