/*
 * Wraps a libswresample context between two validated capture formats. Convert turns each
 * interleaved chunk into interleaved output while the context keeps resampling state between
 * calls, so chunks must be given in stream order.
 */
#include "broadcast/pcm_converter.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include "broadcast/encoding.h"
#include "broadcast/error.h"

namespace broadcast {

namespace {

// Accepts 8 or 16 bits, one or two channels and a rate from 1 Hz to 192 kHz.
bool Usable(const CaptureFormat &format) {
    return (format.bits_per_sample == 8 || format.bits_per_sample == 16) && format.channels >= 1 &&
           format.channels <= 2 && format.sample_rate_hz > 0 && format.sample_rate_hz <= 192000;
}

} // namespace

PcmConverter::PcmConverter(const CaptureFormat &from, const CaptureFormat &to)
    : from_(from), to_(to) {
    if (!Usable(from) || !Usable(to))
        throw Error("No sample conversion for the capture format");
    // The output format fixes channels, sample format and rate; the input is described by `from`.
    resampler_ =
        MakeResampler(to.channels, SampleFormat(to), static_cast<int>(to.sample_rate_hz), from);
}

void PcmConverter::Convert(const uint8_t *pcm, std::size_t bytes, std::vector<uint8_t> &out) {
    const int samples = static_cast<int>(bytes / from_.FrameBytes());
    // An upper bound on output that includes frames the resampler is holding; zero or less leaves
    // out empty.
    const int room = swr_get_out_samples(resampler_.get(), samples);
    out.clear();
    if (room <= 0)
        return;
    out.resize(static_cast<std::size_t>(room) * to_.FrameBytes());
    uint8_t *destination = out.data();
    // made can be below room, so out is trimmed afterwards to whole output frames.
    const int made = swr_convert(resampler_.get(), &destination, room, &pcm, samples);
    if (made < 0)
        throw Error("Sample conversion failed");
    out.resize(static_cast<std::size_t>(made) * to_.FrameBytes());
}

} // namespace broadcast
