// 16-bit PCM WAV: a header whose two sizes are rewritten at each
// checkpoint and at the end, then the samples, rounded and clipped. Tags go
// into a LIST/INFO chunk between the format and the data chunks (INAM
// title, IART artist, IPRD album, ICRD date), written with the header, so
// the file reads as a whole at every moment.

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/record/format_encoder.h"

namespace audio {

namespace {

// RIFF, fmt and the data chunk's head, without a LIST chunk.
constexpr std::size_t kPlainHeaderBytes = 44;
constexpr std::size_t kBytesPerSample = 2;
// Each tag's text is kept to this many bytes.
constexpr std::size_t kMaxTagBytes = 1024;

void putLe16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v & 0xff);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

void putLe32(unsigned char *p, uint32_t v) {
    putLe16(p, v & 0xffff);
    putLe16(p + 2, v >> 16);
}

// A four-character chunk name, without the literal's terminating NUL.
void putTag(unsigned char *p, const char (&tag)[5]) {
    std::copy_n(tag, 4, p);
}

// The RIFF head and the format chunk (36 bytes); the RIFF size is set apart.
void buildFormat(unsigned char *h, uint32_t sampleRate, int channels) {
    const uint32_t blockAlign = static_cast<uint32_t>(channels) * kBytesPerSample;
    putTag(h, "RIFF");
    putTag(h + 8, "WAVE");
    putTag(h + 12, "fmt ");
    putLe32(h + 16, 16);
    putLe16(h + 20, 1); // integer PCM
    putLe16(h + 22, static_cast<uint32_t>(channels));
    putLe32(h + 24, sampleRate);
    putLe32(h + 28, sampleRate * blockAlign);
    putLe16(h + 32, blockAlign);
    putLe16(h + 34, 8 * kBytesPerSample);
}

// A LIST/INFO chunk of the tags that are not empty; nothing when all are.
std::vector<unsigned char> infoChunk(const RecordTags &tags) {
    std::vector<unsigned char> chunk;
    if (tags.Empty())
        return chunk;
    const auto put = [&chunk](const char(&id)[5], const std::string &text) {
        if (text.empty())
            return;
        const std::size_t size = std::min(text.size(), kMaxTagBytes) + 1; // its NUL
        const std::size_t at = chunk.size();
        chunk.resize(at + 8 + size + (size & 1));
        putTag(chunk.data() + at, id);
        putLe32(chunk.data() + at + 4, static_cast<uint32_t>(size));
        std::copy_n(text.data(), size - 1, chunk.data() + at + 8);
    };
    chunk.resize(12);
    putTag(chunk.data(), "LIST");
    putTag(chunk.data() + 8, "INFO");
    put("INAM", tags.title);
    put("IART", tags.artist);
    put("IPRD", tags.album);
    put("ICRD", tags.date);
    putLe32(chunk.data() + 4, static_cast<uint32_t>(chunk.size() - 8));
    return chunk;
}

// A sample as a 16-bit step, rounded to the nearest (halves away from zero),
// clipped; NaN is 0. Scaling by 32768 is exact, and so is the fraction left
// after truncation, so the rounding is exact too.
int32_t toStep(float x) {
    float v = x == x ? x * 32768.0f : 0.0f; // NaN is the one value unequal to itself
    v = std::clamp(v, -32768.0f, 32767.0f);
    auto step = static_cast<int32_t>(v);
    const float fraction = v - static_cast<float>(step);
    step += (fraction >= 0.5f) - (fraction <= -0.5f);
    return step;
}

#if defined(__SSE2__)
// Four samples the same way.
__m128i toSteps(__m128 x) {
    __m128 v = _mm_mul_ps(x, _mm_set1_ps(32768.0f));
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v)); // NaN is 0
    v = _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f));
    __m128i steps = _mm_cvttps_epi32(v); // toward zero
    const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(steps));
    // A true comparison is all ones, -1.
    steps = _mm_sub_epi32(steps, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
    return _mm_add_epi32(steps, _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f))));
}
#endif

} // namespace

// Eight samples at a time where it can.
void ToPcm16(const float *in, std::size_t count, unsigned char *out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // In range already, so the saturating pack keeps every value; x86 stores
    // little-endian.
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out + 2 * i),
            _mm_packs_epi32(toSteps(_mm_loadu_ps(in + i)), toSteps(_mm_loadu_ps(in + i + 4))));
#endif
    for (; i < count; ++i)
        putLe16(out + 2 * i, static_cast<uint16_t>(toStep(in[i])));
}

namespace {

class WavEncoder final : public FormatEncoder {
public:
    WavEncoder(uint32_t sampleRate, int channels, uint64_t maxDataBytes, const RecordTags &tags)
        : header_(headerOf(sampleRate, channels, tags)),
          blockAlign_(static_cast<std::size_t>(channels) * kBytesPerSample),
          maxFrames_(
              std::min(maxDataBytes, kWavMaxDataBytes - (header_.size() - kPlainHeaderBytes)) /
              blockAlign_) {}

    EncoderInput Input() const override { return EncoderInput::kPcm16; }

    int Begin(int fd) override {
        fd_ = fd;
        setSizes(0);
        const int error = PwriteAll(fd_, header_.data(), header_.size(), 0, nullptr);
        if (error == 0)
            bytes_.store(header_.size(), std::memory_order_release);
        return error;
    }

    std::size_t Write(const unsigned char *samples, std::size_t frames, int &error) override {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(frames, maxFrames_ - frames_));
        std::size_t written = 0;
        error = PwriteAll(fd_, samples, n * blockAlign_, dataEnd(), &written);
        frames_ += written / blockAlign_;
        bytes_.store(static_cast<uint64_t>(dataEnd()), std::memory_order_release);
        if (error == 0 && n < frames)
            error = EFBIG;
        return written / blockAlign_;
    }

    int Checkpoint() override { return updateHeader(); }

    int Finish() override { return updateHeader(); }

    void Abandon() override {
        // Cuts off a partly written frame. Should that fail, the bytes lie
        // past the data chunk the header describes, where readers do not look.
        (void)!::ftruncate(fd_, static_cast<off_t>(dataEnd()));
        updateHeader();
    }

private:
    static std::vector<unsigned char> headerOf(uint32_t sampleRate, int channels,
                                               const RecordTags &tags) {
        const std::vector<unsigned char> info = infoChunk(tags);
        std::vector<unsigned char> header(kPlainHeaderBytes + info.size());
        buildFormat(header.data(), sampleRate, channels);
        std::copy(info.begin(), info.end(), header.begin() + 36);
        putTag(header.data() + header.size() - 8, "data");
        return header;
    }

    int64_t dataEnd() const { return static_cast<int64_t>(header_.size() + frames_ * blockAlign_); }

    // The RIFF and data sizes in header_ for `dataBytes` of samples.
    void setSizes(uint32_t dataBytes) {
        putLe32(header_.data() + 4, static_cast<uint32_t>(header_.size() - 8) + dataBytes);
        putLe32(header_.data() + header_.size() - 4, dataBytes);
    }

    int updateHeader() {
        if (frames_ == headerFrames_)
            return 0;
        setSizes(static_cast<uint32_t>(frames_ * blockAlign_));
        // The sizes are the only fields that change. Without tags the 32
        // bytes between them are written again as they are, to need one
        // call; past a LIST chunk, each on its own.
        int error = 0;
        if (header_.size() == kPlainHeaderBytes) {
            error = PwriteAll(fd_, header_.data() + 4, header_.size() - 4, 4, nullptr);
        } else {
            const auto dataSizeAt = static_cast<int64_t>(header_.size() - 4);
            error = PwriteAll(fd_, header_.data() + 4, 4, 4, nullptr);
            if (error == 0)
                error = PwriteAll(fd_, header_.data() + dataSizeAt, 4, dataSizeAt, nullptr);
        }
        if (error == 0)
            headerFrames_ = frames_;
        return error;
    }

    std::vector<unsigned char> header_; // as last written, sizes included
    const std::size_t blockAlign_;
    const uint64_t maxFrames_;
    int fd_ = -1;
    uint64_t frames_ = 0;       // whole frames in the file
    uint64_t headerFrames_ = 0; // frames the header last described
};

} // namespace

std::unique_ptr<FormatEncoder> MakeWavEncoder(uint32_t sampleRate, int channels,
                                              uint64_t maxDataBytes, const RecordTags &tags) {
    return std::make_unique<WavEncoder>(sampleRate, channels, maxDataBytes, tags);
}

} // namespace audio
