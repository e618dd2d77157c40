#pragma once

// Captured PCM converted between capture formats, rate included, through
// libswresample. Used by one thread at a time (the output's worker).
// Failures throw Error.

#include <cstdint>
#include <vector>

#include "audio/base/ffmpeg_holders.h"
#include "broadcast/capture.h"

namespace broadcast {

class PcmConverter {
public:
    PcmConverter(const CaptureFormat &from, const CaptureFormat &to);

    // Replaces `out` with `bytes` of `from` PCM converted to `to`; the
    // resampler holds back a few frames, which the next call delivers.
    void Convert(const uint8_t *pcm, std::size_t bytes, std::vector<uint8_t> &out);

private:
    CaptureFormat from_;
    CaptureFormat to_;
    audio::ffmpeg::ResampleContext resampler_;
};

} // namespace broadcast
