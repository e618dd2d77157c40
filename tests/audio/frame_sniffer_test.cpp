#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/frame_sniffer.h"
#include "audio/stream_decoder.h"
#include "tests/support/encoded_audio.h"

namespace {

using audio::FrameFormat;
using testsupport::AudioCodec;

std::span<const uint8_t> bytesOf(const std::string &s) {
    return std::span(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Random bytes, the same on every run.
std::string noise(std::size_t bytes, uint32_t seed) {
    std::string out(bytes, '\0');
    for (char &c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

const FrameFormat kAll[] = {FrameFormat::MpegAudio, FrameFormat::Adts, FrameFormat::Latm,
                            FrameFormat::Ac3, FrameFormat::Eac3};

struct Encoded {
    AudioCodec codec;
    FrameFormat format;
    int kbps;
};
const Encoded kEncoded[] = {
    {AudioCodec::Mp3, FrameFormat::MpegAudio, 128}, {AudioCodec::Mp2, FrameFormat::MpegAudio, 192},
    {AudioCodec::AacAdts, FrameFormat::Adts, 64},   {AudioCodec::AacLatm, FrameFormat::Latm, 64},
    {AudioCodec::Ac3, FrameFormat::Ac3, 192},       {AudioCodec::Eac3, FrameFormat::Eac3, 96},
};

TEST(FrameSniffer, FindsEachFormatFromAFrameBoundaryAndFromMidFrame) {
    for (const Encoded &e : kEncoded) {
        const std::string stream = testsupport::EncodeTone(e.codec, e.kbps, 0.5);
        const auto atStart = audio::FindFrameChain(bytesOf(stream), kAll);
        ASSERT_TRUE(atStart) << static_cast<int>(e.codec);
        EXPECT_EQ(atStart->format, e.format);
        EXPECT_EQ(atStart->offset_bytes, 0u);

        // A radio stream joined mid-frame: the chain starts at the next frame.
        const std::string joined = stream.substr(101);
        const auto midFrame = audio::FindFrameChain(bytesOf(joined), kAll);
        ASSERT_TRUE(midFrame) << static_cast<int>(e.codec);
        EXPECT_EQ(midFrame->format, e.format);
        EXPECT_GT(midFrame->offset_bytes, 0u);
        EXPECT_LT(midFrame->offset_bytes, 4096u);
        EXPECT_GT(audio::FrameLength(e.format, bytesOf(joined).subspan(midFrame->offset_bytes)),
                  0u);
    }
}

TEST(FrameSniffer, RefusesOtherFormatsAndGarbage) {
    for (const Encoded &e : kEncoded) {
        const std::string stream = testsupport::EncodeTone(e.codec, e.kbps, 0.5);
        for (FrameFormat other : kAll) {
            if (other == e.format)
                continue;
            const FrameFormat only[] = {other};
            EXPECT_FALSE(audio::FindFrameChain(bytesOf(stream), only))
                << static_cast<int>(e.codec) << " read as " << static_cast<int>(other);
        }
    }
    EXPECT_FALSE(audio::FindFrameChain(bytesOf(noise(audio::kMaxSniffBytes, 12345)), kAll));
    EXPECT_FALSE(audio::FindFrameChain(bytesOf("<html><body>Not a stream</body></html>"), kAll));
}

TEST(FrameSniffer, NeedsAWholeChainBeforeDeciding) {
    const std::string stream = testsupport::EncodeTone(AudioCodec::Mp3, 128, 0.5);
    const std::size_t first = audio::FrameLength(FrameFormat::MpegAudio, bytesOf(stream));
    ASSERT_GT(first, 0u);
    const FrameFormat mpeg[] = {FrameFormat::MpegAudio};
    EXPECT_FALSE(audio::FindFrameChain(bytesOf(stream.substr(0, first + 10)), mpeg));
}

struct ScanCase {
    const char *name;
    std::optional<Encoded> stream; // none: noise only
    std::size_t noise_bytes;       // before the stream
    std::size_t skip_bytes;        // of the stream's start: joined mid-frame
    std::vector<FrameFormat> accepted;
    bool found;
};

void PrintTo(const ScanCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameSnifferScan : public testing::TestWithParam<ScanCase> {};

// The decoder scans the buffer again after every read; a server that sends
// one byte at a time must get the verdict of one that sends them all at once.
TEST_P(FrameSnifferScan, ByteByByteGivesTheVerdictOfTheWholeBuffer) {
    const ScanCase &c = GetParam();
    std::string bytes = noise(c.noise_bytes, 2024);
    if (c.stream)
        bytes += testsupport::EncodeTone(c.stream->codec, c.stream->kbps, 1.0).substr(c.skip_bytes);
    bytes.resize(std::min(bytes.size(), audio::kMaxSniffBytes));

    const auto whole = audio::FindFrameChain(bytesOf(bytes), c.accepted);
    ASSERT_EQ(whole.has_value(), c.found);

    audio::FrameSniffer sniffer(c.accepted);
    std::optional<audio::FrameChain> trickled;
    std::size_t read = 0;
    while (!trickled && read < bytes.size())
        trickled = sniffer.Scan(bytesOf(bytes).first(++read));
    ASSERT_EQ(trickled.has_value(), c.found);
    if (c.found) {
        EXPECT_EQ(trickled->format, whole->format);
        EXPECT_EQ(trickled->offset_bytes, whole->offset_bytes);
    }
}

const Encoded kMp3{AudioCodec::Mp3, FrameFormat::MpegAudio, 128};
const Encoded kAdts{AudioCodec::AacAdts, FrameFormat::Adts, 64};
const Encoded kLatm{AudioCodec::AacLatm, FrameFormat::Latm, 64};
const Encoded kAc3{AudioCodec::Ac3, FrameFormat::Ac3, 640};
const Encoded kEac3{AudioCodec::Eac3, FrameFormat::Eac3, 96};
const std::vector<FrameFormat> kAac = {FrameFormat::Adts, FrameFormat::Latm};
const std::vector<FrameFormat> kDolby = {FrameFormat::Ac3, FrameFormat::Eac3};
const std::vector<FrameFormat> kMpeg = {FrameFormat::MpegAudio};

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameSnifferScan,
    testing::Values(ScanCase{"Mp3FromAFrame", kMp3, 0, 0, kMpeg, true},
                    ScanCase{"Mp3MidFrame", kMp3, 0, 101, kMpeg, true},
                    ScanCase{"Mp3AfterNoise", kMp3, 6000, 0, kMpeg, true},
                    ScanCase{"AdtsMidFrame", kAdts, 0, 101, kAac, true},
                    ScanCase{"LatmMidFrame", kLatm, 0, 101, kAac, true},
                    ScanCase{"Ac3LongFramesMidFrame", kAc3, 0, 101, kDolby, true},
                    ScanCase{"Eac3MidFrame", kEac3, 0, 101, kDolby, true},
                    ScanCase{"Mp3ThroughTheAc3Call", kMp3, 0, 101, kDolby, false},
                    ScanCase{"AdtsThroughTheMp3Call", kAdts, 0, 101, kMpeg, false},
                    ScanCase{"NoiseAnyFormat", std::nullopt, audio::kMaxSniffBytes, 0,
                             std::vector<FrameFormat>(std::begin(kAll), std::end(kAll)), false}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(FrameSniffer, TheCreationCallAndContentTypePickTheFormats) {
    using audio::StreamKind;
    const struct {
        StreamKind kind;
        const char *mediaType;
        std::vector<FrameFormat> frames;
        bool mp4;
    } cases[] = {
        {StreamKind::MpegOrAac, "audio/mpeg", {FrameFormat::MpegAudio}, false},
        {StreamKind::MpegOrAac, "", {FrameFormat::MpegAudio}, false},
        {StreamKind::MpegOrAac, "audio/aacp", {FrameFormat::Adts, FrameFormat::Latm}, false},
        {StreamKind::MpegOrAac, "audio/mp4", {}, true},
        {StreamKind::Aac, "audio/mpeg", {FrameFormat::Adts, FrameFormat::Latm}, false},
        {StreamKind::Ac3, "audio/aacp", {FrameFormat::Ac3, FrameFormat::Eac3}, false},
    };
    for (const auto &c : cases) {
        const audio::StreamFormats formats = audio::FormatsFor(c.kind, c.mediaType);
        EXPECT_EQ(formats.frames, c.frames) << c.mediaType;
        EXPECT_EQ(formats.mp4, c.mp4) << c.mediaType;
    }
}

} // namespace
