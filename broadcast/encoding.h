#pragma once

// What the stream encoders (WMA, MP3, Ogg Opus) share: FFmpeg's error text,
// the capture's PCM queued as planar float, and the loop that encodes every
// whole codec frame queued. Caller's thread; throws Error.

#include <cstdint>
#include <functional>
#include <string>

#include "audio/base/ffmpeg_holders.h"
#include "broadcast/capture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

namespace broadcast {

// FFmpeg's text for an error code.
std::string AvError(int code);

// A context for the encoder `codec`, not opened, with a packet and a frame
// to go with it. Throws Error: `missing` when `codec` is null (FFmpeg was
// built without it), "Out of memory" when an allocation fails.
void AllocateEncoder(const AVCodec *codec, const char *missing,
                     audio::ffmpeg::CodecContext &context, audio::ffmpeg::Packet &packet,
                     audio::ffmpeg::Frame &frame);

// The FFmpeg sample format of capture PCM: 16-bit signed or 8-bit unsigned.
AVSampleFormat SampleFormat(const CaptureFormat &format);

// A resampler from capture PCM in `from` to `out_channels` of `out_format`
// at `out_rate`.
audio::ffmpeg::ResampleContext MakeResampler(int out_channels, AVSampleFormat out_format,
                                             int out_rate, const CaptureFormat &from);

// For an opened `codec`: `fifo` with room for four of its frames and
// `frame` for one, in its sample format, channels and rate.
void AllocateFrames(const AVCodecContext *codec, audio::ffmpeg::AudioFifo &fifo, AVFrame *frame);

// Converts `samples` frames of capture PCM through `planar` (to planar float
// with `channels` channels, at the same rate) and appends them to `fifo`;
// silence of the same length when `silence`.
void QueuePlanar(SwrContext *planar, const uint8_t *pcm, int samples, int channels, bool silence,
                 AVAudioFifo *fifo);

// Sends every whole frame of `codec`'s size that `fifo` holds to `codec`
// (through `frame`, stamped from `next_pts`, which it advances) and hands
// each packet the codec returns to `sink`; the packet is unreferenced after.
void EncodeWholeFrames(AVCodecContext *codec, AVAudioFifo *fifo, AVFrame *frame, AVPacket *packet,
                       int64_t &next_pts, const std::function<void(AVPacket &)> &sink);

} // namespace broadcast
