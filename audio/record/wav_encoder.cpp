// 16-bit PCM WAV: a 44-byte header whose two sizes are rewritten at each
// checkpoint and at the end, then the samples, rounded and clipped.

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/record/format_encoder.h"

namespace audio {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kBytesPerSample = 2;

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

void buildHeader(unsigned char *h, uint32_t sampleRate, int channels, uint32_t dataBytes) {
    const uint32_t blockAlign = static_cast<uint32_t>(channels) * kBytesPerSample;
    putTag(h, "RIFF");
    putLe32(h + 4, 36 + dataBytes);
    putTag(h + 8, "WAVE");
    putTag(h + 12, "fmt ");
    putLe32(h + 16, 16);
    putLe16(h + 20, 1); // integer PCM
    putLe16(h + 22, static_cast<uint32_t>(channels));
    putLe32(h + 24, sampleRate);
    putLe32(h + 28, sampleRate * blockAlign);
    putLe16(h + 32, blockAlign);
    putLe16(h + 34, 8 * kBytesPerSample);
    putTag(h + 36, "data");
    putLe32(h + 40, dataBytes);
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
    WavEncoder(uint32_t sampleRate, int channels, uint64_t maxDataBytes)
        : sampleRate_(sampleRate), channels_(channels),
          blockAlign_(static_cast<std::size_t>(channels) * kBytesPerSample),
          maxFrames_(std::min(maxDataBytes, kWavMaxDataBytes) / blockAlign_) {}

    EncoderInput Input() const override { return EncoderInput::kPcm16; }

    int Begin(int fd) override {
        fd_ = fd;
        unsigned char header[kHeaderBytes];
        buildHeader(header, sampleRate_, channels_, 0);
        const int error = PwriteAll(fd_, header, kHeaderBytes, 0, nullptr);
        if (error == 0)
            bytes_.store(kHeaderBytes, std::memory_order_release);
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
    int64_t dataEnd() const { return static_cast<int64_t>(kHeaderBytes + frames_ * blockAlign_); }

    int updateHeader() {
        if (frames_ == headerFrames_)
            return 0;
        const auto dataBytes = static_cast<uint32_t>(frames_ * blockAlign_);
        unsigned char header[kHeaderBytes];
        buildHeader(header, sampleRate_, channels_, dataBytes);
        // The sizes are the only fields that change; the 32 bytes between
        // them are written again as they are, to need one call.
        const int error = PwriteAll(fd_, header + 4, kHeaderBytes - 4, 4, nullptr);
        if (error == 0)
            headerFrames_ = frames_;
        return error;
    }

    const uint32_t sampleRate_;
    const int channels_;
    const std::size_t blockAlign_;
    const uint64_t maxFrames_;
    int fd_ = -1;
    uint64_t frames_ = 0;       // whole frames in the file
    uint64_t headerFrames_ = 0; // frames the header last described
};

} // namespace

std::unique_ptr<FormatEncoder> MakeWavEncoder(uint32_t sampleRate, int channels,
                                              uint64_t maxDataBytes) {
    return std::make_unique<WavEncoder>(sampleRate, channels, maxDataBytes);
}

} // namespace audio
