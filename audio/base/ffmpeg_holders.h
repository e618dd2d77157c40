#pragma once

// Owners of FFmpeg's objects, shared by the audio library, the broadcast
// library and the tests: each holder frees its object with FFmpeg's own free
// function, so that no early return or exception on the way through a setup
// leaks what was allocated before it. Only FFmpeg's type names appear here;
// the free functions are called in ffmpeg_holders.cpp. Any thread; a holder
// is used by one thread at a time, like the object it owns.
//
// Where one holder's object points into another's (a format context's pb, an
// output context's custom AVIO), declare the pointed-to holder first, so that
// it goes last.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct AVAudioFifo;
struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVInputFormat;
struct AVIOContext;
struct AVPacket;
struct SwrContext;

namespace audio::ffmpeg {

// How each object goes; the holders below call them.
void CloseInput(AVFormatContext *format);     // avformat_close_input
void FreeOutput(AVFormatContext *format);     // avformat_free_context; pb stays
void FreeCodecContext(AVCodecContext *codec); // avcodec_free_context
void FreeFrame(AVFrame *frame);
void FreePacket(AVPacket *packet);
void FreeResampleContext(SwrContext *resampler); // swr_free
void FreeAudioFifo(AVAudioFifo *fifo);
// A custom AVIOContext: its buffer (the one FFmpeg holds now, which may have
// replaced the one it was given), then the context.
void FreeIoContext(AVIOContext *io);
void CloseFileIo(AVIOContext *io); // avio_closep: flushes, closes
void FreeMemory(void *memory);     // av_free

template <auto release> struct Releaser {
    template <typename T> void operator()(T *object) const { release(object); }
};

// A demuxer's context, open (avformat_open_input) or only allocated.
using InputFormat = std::unique_ptr<AVFormatContext, Releaser<CloseInput>>;
// A muxer's context (avformat_alloc_output_context2).
using OutputFormat = std::unique_ptr<AVFormatContext, Releaser<FreeOutput>>;
using CodecContext = std::unique_ptr<AVCodecContext, Releaser<FreeCodecContext>>;
using Frame = std::unique_ptr<AVFrame, Releaser<FreeFrame>>;
using Packet = std::unique_ptr<AVPacket, Releaser<FreePacket>>;
using ResampleContext = std::unique_ptr<SwrContext, Releaser<FreeResampleContext>>;
using AudioFifo = std::unique_ptr<AVAudioFifo, Releaser<FreeAudioFifo>>;
// An AVIOContext over callbacks, with its buffer (MakeIoContext).
using IoContext = std::unique_ptr<AVIOContext, Releaser<FreeIoContext>>;
// An AVIOContext that avio_open opened on a file or address.
using FileIo = std::unique_ptr<AVIOContext, Releaser<CloseFileIo>>;
// Memory from av_malloc.
template <typename T> using Memory = std::unique_ptr<T, Releaser<FreeMemory>>;

using IoCallback = int (*)(void *opaque, uint8_t *data, int size);

// A custom AVIOContext over a new buffer of `buffer_bytes`, reading through
// `read` or writing through `write` (the other null), with `opaque` handed to
// the callback. Null when either allocation fails.
IoContext MakeIoContext(int buffer_bytes, void *opaque, IoCallback read, IoCallback write);

// What an AVIOContext reads from memory: bytes held whole (an HLS playlist
// or segment), seekable.
struct MemoryInput {
    std::string bytes;
    std::size_t at = 0;

    // An AVIOContext over `input`, which must outlive it; null when out of
    // memory.
    static AVIOContext *Open(MemoryInput *input);
};

// A muxer's context for the muxer named `muxer`; null when FFmpeg has none
// of that name or is out of memory.
OutputFormat MakeOutputFormat(const char *muxer);

// A demuxer's context, not open yet, for a live stream that is read once and
// never seeked in: its seek index is kept to a few kilobytes (FFmpeg's
// default lets it grow by every frame read, up to 1 MiB an hour into a
// station). Null when out of memory.
InputFormat MakeLiveInput();

// A context for the encoder `codec`, not opened, with a packet and a frame
// to go with it. False when an allocation failed.
bool AllocateEncoder(const AVCodec *codec, CodecContext &context, Packet &packet, Frame &frame);

// Shapes `frame` for `samples` samples in the sample format, rate and
// channel layout of the opened encoder `codec`, and gives it its buffers.
// False when out of memory.
bool ShapeFrame(const AVCodecContext *codec, int samples, AVFrame *frame);

// avformat_open_input on the context `format` holds (null: a new one): opens
// `url` (null with a custom pb) with the demuxer `demuxer` (null: probe) and
// `options`. Returns FFmpeg's result; on failure FFmpeg has freed the context
// and `format` is empty.
int OpenInput(InputFormat &format, const char *url, const AVInputFormat *demuxer,
              AVDictionary **options);

} // namespace audio::ffmpeg
