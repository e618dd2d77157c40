/*
 * Picks a recording's encoder by format, turning a failed allocation into kMemory, and writes byte
 * buffers whole at an offset the caller gives, without using the descriptor's file position.
 */
#include "audio/record/format_encoder.h"

#include <cerrno>
#include <new>

#include <unistd.h>

namespace audio {

std::unique_ptr<FormatEncoder> MakeFormatEncoder(RecordFormat format, uint32_t sampleRate,
                                                 int channels, uint64_t maxDataBytes,
                                                 EncoderSetupError &error, const RecordTags &tags) {
    // Set first: the WAV maker takes no `error`, so a WAV success must leave kNone.
    error = EncoderSetupError::kNone;
    try {
        if (format == RecordFormat::kWav)
            return MakeWavEncoder(sampleRate, channels, maxDataBytes, tags);
        // Every format but kWav goes to the FFmpeg maker, which gets `error` to set.
        return MakeFfmpegEncoder(format, sampleRate, channels, error, tags);
    } catch (const std::bad_alloc &) {
        error = EncoderSetupError::kMemory;
        return nullptr;
    }
}

int PwriteAll(int fd, const unsigned char *data, std::size_t size, int64_t offset,
              std::size_t *written) {
    std::size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            // A signal cut the call short: the same range is tried again.
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        // A write of nothing would loop for ever, so it counts as a full disk.
        if (n == 0) {
            error = ENOSPC;
            break;
        }
        // The next call writes at offset + done: for 100 bytes, if 60 go first, the other 40 go at
        // offset + 60.
        done += static_cast<std::size_t>(n);
    }
    // Set on failure too, so the caller knows how far the file got (60 in that case).
    if (written != nullptr)
        *written = done;
    return error;
}

} // namespace audio
