/*
 * Supplies the deleters behind the FFmpeg holder types, each passing its pointer to the matching
 * FFmpeg free call, and helpers that allocate into those holders. MakeIoContext builds a custom
 * I/O context that then owns its buffer. MemoryInput::Open uses it to demux bytes held in memory
 * through read and seek callbacks. OpenInput lends a held context to avformat_open_input and takes
 * back whatever that call leaves.
 */
#include "audio/base/ffmpeg_holders.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace audio::ffmpeg {

void CloseInput(AVFormatContext *format) {
    avformat_close_input(&format);
}

void FreeOutput(AVFormatContext *format) {
    avformat_free_context(format);
}

void FreeCodecContext(AVCodecContext *codec) {
    avcodec_free_context(&codec);
}

void FreeFrame(AVFrame *frame) {
    av_frame_free(&frame);
}

void FreePacket(AVPacket *packet) {
    av_packet_free(&packet);
}

void FreeResampleContext(SwrContext *resampler) {
    swr_free(&resampler);
}

void FreeAudioFifo(AVAudioFifo *fifo) {
    av_audio_fifo_free(fifo);
}

void FreeIoContext(AVIOContext *io) {
    // Frees io->buffer rather than the buffer first given, since the context may have replaced it.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

void CloseFileIo(AVIOContext *io) {
    avio_closep(&io);
}

void FreeMemory(void *memory) {
    av_free(memory);
}

IoContext MakeIoContext(int buffer_bytes, void *opaque, IoCallback read, IoCallback write) {
    Memory<unsigned char> buffer(static_cast<unsigned char *>(av_malloc(buffer_bytes)));
    if (!buffer)
        return nullptr;
    // Write mode is set only when a write callback is given.
    IoContext io(avio_alloc_context(buffer.get(), buffer_bytes, write != nullptr ? 1 : 0, opaque,
                                    read, write, nullptr));
    // On failure the holder still frees the buffer; on success FreeIoContext frees it later.
    if (io)
        static_cast<void>(buffer.release()); // the context's now
    return io;
}

namespace {

constexpr int kMemoryIoBufferBytes = 32 * 1024;

int readMemory(void *opaque, uint8_t *buffer, int size) {
    auto *input = static_cast<MemoryInput *>(opaque);
    // Bounded by what is left: 100 bytes at 90 with 32 asked gives 10; at the end, EOF.
    const std::size_t n = std::min(static_cast<std::size_t>(size), input->bytes.size() - input->at);
    if (n == 0)
        return AVERROR_EOF;
    std::copy_n(input->bytes.begin() + static_cast<std::ptrdiff_t>(input->at), n, buffer);
    input->at += n;
    return static_cast<int>(n);
}

int64_t seekMemory(void *opaque, int64_t offset, int whence) {
    auto *input = static_cast<MemoryInput *>(opaque);
    const auto size = static_cast<int64_t>(input->bytes.size());
    int64_t target = 0;
    // The force bit is ignored; AVSEEK_SIZE gives the total without moving.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return size;
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<int64_t>(input->at) + offset;
        break;
    case SEEK_END:
        target = size + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // The end itself is a valid position; anything before 0 or past it is refused.
    if (target < 0 || target > size)
        return AVERROR(EINVAL);
    input->at = static_cast<std::size_t>(target);
    return target;
}

} // namespace

AVIOContext *MemoryInput::Open(MemoryInput *input) {
    IoContext io = MakeIoContext(kMemoryIoBufferBytes, input, readMemory, nullptr);
    if (!io)
        return nullptr;
    // Set here because MakeIoContext takes no seek callback.
    io->seek = seekMemory;
    io->seekable = AVIO_SEEKABLE_NORMAL;
    // The caller owns the context from here.
    return io.release();
}

OutputFormat MakeOutputFormat(const char *muxer) {
    AVFormatContext *format = nullptr;
    if (avformat_alloc_output_context2(&format, nullptr, muxer, nullptr) < 0)
        return nullptr;
    return OutputFormat(format);
}

InputFormat MakeLiveInput() {
    InputFormat format(avformat_alloc_context());
    // Caps the memory each stream's seek index may use, so an endless stream's index does not keep
    // growing.
    if (format)
        format->max_index_size = 4096;
    return format;
}

bool AllocateEncoder(const AVCodec *codec, CodecContext &context, Packet &packet, Frame &frame) {
    context.reset(avcodec_alloc_context3(codec));
    packet.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    // All three are tried even when one fails; the holders free those that were allocated.
    return context && packet && frame;
}

bool ShapeFrame(const AVCodecContext *codec, int samples, AVFrame *frame) {
    frame->nb_samples = samples;
    frame->format = codec->sample_fmt;
    frame->sample_rate = codec->sample_rate;
    // av_frame_get_buffer needs the sample count, format and layout set first.
    return av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) >= 0 &&
           av_frame_get_buffer(frame, 0) >= 0;
}

int OpenInput(InputFormat &format, const char *url, const AVInputFormat *demuxer,
              AVDictionary **options) {
    // avformat_open_input frees the context and nulls the pointer on failure, so the holder gives
    // it up for the call and takes back what is left, never freeing it twice.
    AVFormatContext *raw = format.release();
    const int rc = avformat_open_input(&raw, url, demuxer, options);
    format.reset(raw);
    return rc;
}

} // namespace audio::ffmpeg
