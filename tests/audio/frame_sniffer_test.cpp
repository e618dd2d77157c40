/*
 * Tests the code that finds where audio frames of an accepted format start in received bytes, and
 * the code around it. The streams are encoded tones: some are cut mid-frame, some follow seeded
 * noise, and some are replaced by noise. FindFrameChain gives a verdict on a whole buffer, and
 * FrameSniffer::Scan must give the same verdict when handed a prefix one byte longer on each call.
 * Other tests check FormatsFor's table of creation call and Content-Type, the text
 * FormatFailureText builds from what a stream really sends, and OggLinkFinder. OggLinkFinder is
 * fed in steps of several sizes and must find each chained link and stop an endless packet.
 */
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/format/frame_sniffer.h"
#include "audio/format/stream_formats.h"
#include "tests/support/encoded_audio.h"

namespace {

using audio::FrameFormat;
using testsupport::AudioCodec;

// Views the string's bytes without copying, so the span is only valid while the string lives; a
// temporary passed in lasts to the end of the full expression that uses it.
std::span<const uint8_t> bytesOf(const std::string &s) {
    return std::span(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Random bytes, the same on every run.
std::string noise(std::size_t bytes, uint32_t seed) {
    // Seeded linear congruential generator (the classic rand constants), so a failing noise case
    // repeats exactly across runs.
    std::string out(bytes, '\0');
    for (char &c : out) {
        seed = seed * 1103515245u + 12345u;
        // Only the top byte of each 32-bit state goes out; the low bits of such a generator repeat
        // on short periods.
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Every format the sniffer knows, used where a test must accept anything.
const FrameFormat kAll[] = {FrameFormat::MpegAudio, FrameFormat::Adts, FrameFormat::Latm,
                            FrameFormat::Ac3,       FrameFormat::Eac3, FrameFormat::OggPage,
                            FrameFormat::FlacHead};

// One encoded test stream: the codec to encode, the frame format the sniffer must report for it,
// and the bitrate handed to EncodeTone.
struct Encoded {
    AudioCodec codec;
    FrameFormat format;
    int kbps;
};
// The three Ogg codecs all report OggPage, because the sniffer sees pages, not the codec inside
// them; FLAC entries pass 0 kbps, as the native FLAC encodings below also do.
const Encoded kEncoded[] = {
    {AudioCodec::Mp3, FrameFormat::MpegAudio, 128},
    {AudioCodec::Mp2, FrameFormat::MpegAudio, 192},
    {AudioCodec::AacAdts, FrameFormat::Adts, 64},
    {AudioCodec::AacLatm, FrameFormat::Latm, 64},
    {AudioCodec::Ac3, FrameFormat::Ac3, 192},
    {AudioCodec::Eac3, FrameFormat::Eac3, 96},
    {AudioCodec::OggVorbis, FrameFormat::OggPage, 128},
    {AudioCodec::OggOpus, FrameFormat::OggPage, 96},
    {AudioCodec::OggFlac, FrameFormat::OggPage, 0},
};

// Opus gets a 48000 Hz tone; every other codec keeps the Tone's default fields.
testsupport::Tone toneFor(AudioCodec codec) {
    testsupport::Tone tone;
    if (codec == AudioCodec::OggOpus)
        tone.rate_hz = 48000;
    return tone;
}

// Each stream must be found at offset 0 when whole, and past 0 once its first 101 bytes are cut
// off.
TEST(FrameSniffer, FindsEachFormatFromAFrameBoundaryAndFromMidFrame) {
    for (const Encoded &e : kEncoded) {
        const std::string stream = testsupport::EncodeTone(e.codec, e.kbps, 2.0, toneFor(e.codec));
        const auto atStart = audio::FindFrameChain(bytesOf(stream), kAll);
        // The codec number in the message tells which table entry failed, since the loop shares
        // one test name.
        ASSERT_TRUE(atStart) << static_cast<int>(e.codec);
        EXPECT_EQ(atStart->format, e.format);
        EXPECT_EQ(atStart->offset_bytes, 0u);

        // A radio stream joined mid-frame: the chain starts at the next frame.
        const std::string joined = stream.substr(101);
        const auto midFrame = audio::FindFrameChain(bytesOf(joined), kAll);
        ASSERT_TRUE(midFrame) << static_cast<int>(e.codec);
        EXPECT_EQ(midFrame->format, e.format);
        EXPECT_GT(midFrame->offset_bytes, 0u);
        EXPECT_LT(midFrame->offset_bytes, 8192u); // the rest of a frame, or of a Vorbis setup page
        // The reported offset must land on a frame whose length FrameLength can read, not merely
        // somewhere plausible.
        EXPECT_GT(audio::FrameLength(e.format, bytesOf(joined).subspan(midFrame->offset_bytes)),
                  0u);
    }
}

// Each stream is offered to every single format but its own, so a pass shows no format claims
// another's frames.
TEST(FrameSniffer, RefusesOtherFormatsAndGarbage) {
    for (const Encoded &e : kEncoded) {
        const std::string stream = testsupport::EncodeTone(e.codec, e.kbps, 0.5, toneFor(e.codec));
        for (FrameFormat other : kAll) {
            // Ogg FLAC's first packet holds a native FLAC head.
            if (other == e.format ||
                (e.codec == AudioCodec::OggFlac && other == FrameFormat::FlacHead))
                continue;
            const FrameFormat only[] = {other};
            EXPECT_FALSE(audio::FindFrameChain(bytesOf(stream), only))
                << static_cast<int>(e.codec) << " read as " << static_cast<int>(other);
        }
    }
    // A full sniff window of noise, so the refusal is not down to running short of bytes.
    EXPECT_FALSE(audio::FindFrameChain(bytesOf(noise(audio::kMaxSniffBytes, 12345)), kAll));
    EXPECT_FALSE(audio::FindFrameChain(bytesOf("<html><body>Not a stream</body></html>"), kAll));
}

// One whole MP3 frame plus 10 bytes of the next is not enough: a lone frame header can occur by
// chance, so the sniffer waits for a chain.
TEST(FrameSniffer, NeedsAWholeChainBeforeDeciding) {
    const std::string stream = testsupport::EncodeTone(AudioCodec::Mp3, 128, 0.5);
    // FrameLength reads the first frame's header to size it; 0 would mean no frame at offset 0.
    const std::size_t first = audio::FrameLength(FrameFormat::MpegAudio, bytesOf(stream));
    ASSERT_GT(first, 0u);
    const FrameFormat mpeg[] = {FrameFormat::MpegAudio};
    EXPECT_FALSE(audio::FindFrameChain(bytesOf(stream.substr(0, first + 10)), mpeg));
}

// One trickle scenario: optional seeded noise, then a stream with its start cut, sniffed for a set
// of formats, with the verdict expected.
struct ScanCase {
    const char *name;
    std::optional<Encoded> stream; // none: noise only
    std::size_t noise_bytes;       // before the stream
    std::size_t skip_bytes;        // of the stream's start: joined mid-frame
    std::vector<FrameFormat> accepted;
    bool found;
};

// Lets gtest print the case name instead of the struct's raw bytes in failure output.
void PrintTo(const ScanCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameSnifferScan : public testing::TestWithParam<ScanCase> {};

// The decoder scans the buffer again after every read; a server that sends
// one byte at a time must get the verdict of one that sends them all at once.
TEST_P(FrameSnifferScan, ByteByByteGivesTheVerdictOfTheWholeBuffer) {
    const ScanCase &c = GetParam();
    // Seed 2024 and noise_bytes 0 give an empty prefix, so the stream starts the buffer.
    std::string bytes = noise(c.noise_bytes, 2024);
    if (c.stream)
        bytes +=
            testsupport::EncodeTone(c.stream->codec, c.stream->kbps, 2.0, toneFor(c.stream->codec))
                .substr(c.skip_bytes);
    // Caps the buffer at the sniff window, so the whole-buffer call and the trickle see the same
    // bytes.
    bytes.resize(std::min(bytes.size(), audio::kMaxSniffBytes));

    const auto whole = audio::FindFrameChain(bytesOf(bytes), c.accepted);
    ASSERT_EQ(whole.has_value(), c.found);

    audio::FrameSniffer sniffer(c.accepted);
    std::optional<audio::FrameChain> trickled;
    std::size_t read = 0;
    // Each call gets the whole prefix received so far, one byte longer than the last, as the
    // decoder's growing buffer would; the first verdict stops the loop.
    while (!trickled && read < bytes.size())
        trickled = sniffer.Scan(bytesOf(bytes).first(++read));
    ASSERT_EQ(trickled.has_value(), c.found);
    if (c.found) {
        EXPECT_EQ(trickled->format, whole->format);
        EXPECT_EQ(trickled->offset_bytes, whole->offset_bytes);
    }
}

// At 640 kbps, the highest AC3 rate, AC3 frames are the longest of the set, so a cut at 101 bytes
// leaves the most of a frame to skip.
const Encoded kMp3{AudioCodec::Mp3, FrameFormat::MpegAudio, 128};
const Encoded kAdts{AudioCodec::AacAdts, FrameFormat::Adts, 64};
const Encoded kLatm{AudioCodec::AacLatm, FrameFormat::Latm, 64};
const Encoded kAc3{AudioCodec::Ac3, FrameFormat::Ac3, 640};
const Encoded kEac3{AudioCodec::Eac3, FrameFormat::Eac3, 96};
const Encoded kVorbis{AudioCodec::OggVorbis, FrameFormat::OggPage, 128};
const Encoded kOpus{AudioCodec::OggOpus, FrameFormat::OggPage, 96};
const Encoded kFlac{AudioCodec::Flac, FrameFormat::FlacHead, 0};
// The format lists tried by each creation call; kAac and kDolby match the AAC and AC3 rows of the
// FormatsFor table below.
const std::vector<FrameFormat> kAac = {FrameFormat::Adts, FrameFormat::Latm};
const std::vector<FrameFormat> kDolby = {FrameFormat::Ac3, FrameFormat::Eac3};
const std::vector<FrameFormat> kMpeg = {FrameFormat::MpegAudio};
// What the generic call tries, for an Ogg Content-Type and for any other.
const std::vector<FrameFormat> kOggFirst = {FrameFormat::OggPage, FrameFormat::FlacHead,
                                            FrameFormat::MpegAudio};
const std::vector<FrameFormat> kMpegFirst = {FrameFormat::MpegAudio, FrameFormat::OggPage,
                                             FrameFormat::FlacHead};

// The false cases check that a stream of another family is not played by the wrong call, and that
// native FLAC, which is found only by its head, is lost once that head is cut.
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
                    ScanCase{"VorbisFromAPage", kVorbis, 0, 0, kMpegFirst, true},
                    ScanCase{"VorbisMidPage", kVorbis, 0, 101, kMpegFirst, true},
                    ScanCase{"OpusAfterNoise", kOpus, 6000, 0, kMpegFirst, true},
                    ScanCase{"FlacHeadAfterNoise", kFlac, 6000, 0, kOggFirst, true},
                    ScanCase{"Mp3WhereOggIsTriedFirst", kMp3, 0, 101, kOggFirst, true},
                    ScanCase{"FlacJoinedPastItsHead", kFlac, 0, 101, kOggFirst, false},
                    ScanCase{"NoiseAnyFormat", std::nullopt, audio::kMaxSniffBytes, 0,
                             std::vector<FrameFormat>(std::begin(kAll), std::end(kAll)), false}),
    [](const auto &param) { return std::string(param.param.name); });

// Aac and Ac3 calls ignore the Content-Type and always try their own two formats; only the
// MpegOrAac call varies. Under that call, an Ogg or FLAC type puts that container first,
// audio/aacp switches to the AAC formats, and audio/mp4 sets the mp4 flag with no frame formats.
// An empty or other type keeps MPEG first.
TEST(FrameSniffer, TheCreationCallAndContentTypePickTheFormats) {
    using audio::StreamKind;
    const struct {
        StreamKind kind;
        const char *mediaType;
        std::vector<FrameFormat> frames;
        bool mp4;
    } cases[] = {
        {StreamKind::MpegOrAac, "audio/mpeg", kMpegFirst, false},
        {StreamKind::MpegOrAac, "", kMpegFirst, false},
        {StreamKind::MpegOrAac, "audio/ogg", kOggFirst, false},
        {StreamKind::MpegOrAac, "application/ogg", kOggFirst, false},
        {StreamKind::MpegOrAac, "audio/opus", kOggFirst, false},
        {StreamKind::MpegOrAac, "audio/vorbis", kOggFirst, false},
        {StreamKind::MpegOrAac,
         "audio/x-flac",
         {FrameFormat::FlacHead, FrameFormat::OggPage, FrameFormat::MpegAudio},
         false},
        {StreamKind::Aac, "audio/ogg", {FrameFormat::Adts, FrameFormat::Latm}, false},
        {StreamKind::Ac3, "audio/flac", {FrameFormat::Ac3, FrameFormat::Eac3}, false},
        {StreamKind::MpegOrAac, "audio/aacp", {FrameFormat::Adts, FrameFormat::Latm}, false},
        {StreamKind::MpegOrAac, "audio/mp4", {}, true},
        {StreamKind::Aac, "audio/mpeg", {FrameFormat::Adts, FrameFormat::Latm}, false},
        {StreamKind::Ac3, "audio/aacp", {FrameFormat::Ac3, FrameFormat::Eac3}, false},
    };
    for (const auto &c : cases) {
        // FormatsFor returns the formats to sniff, in order, plus whether the stream goes to the
        // MP4 reader instead.
        const audio::StreamFormats formats = audio::FormatsFor(c.kind, c.mediaType);
        EXPECT_EQ(formats.frames, c.frames) << c.mediaType;
        EXPECT_EQ(formats.mp4, c.mp4) << c.mediaType;
    }
}

// When the call cannot open a stream, the text names the codec found in the bytes and the Format
// choice that would open it.
TEST(FormatFailureText, SaysWhatTheStreamSendsWhenAnotherCallOpensIt) {
    using audio::StreamKind;
    const struct {
        StreamKind kind;
        const char *mediaType;
        AudioCodec sent; // with kbps 0: noise instead
        int kbps;
        const char *text;
    } cases[] = {
        {StreamKind::MpegOrAac, "audio/mpeg", AudioCodec::Ac3, 192,
         "Not an MP3 stream: it sends AC3, choose Format → AC3"},
        {StreamKind::MpegOrAac, "", AudioCodec::Eac3, 96,
         "Not an MP3 stream: it sends E-AC3, choose Format → AC3"},
        {StreamKind::MpegOrAac, "audio/mpeg", AudioCodec::AacAdts, 64,
         "Not an MP3 stream: it sends AAC, choose Format → AAC"},
        {StreamKind::Aac, "audio/aacp", AudioCodec::OggVorbis, 128,
         "Not an AAC stream: it sends Ogg, choose Format → MP3/MP4"},
        {StreamKind::Ac3, "audio/ac3", AudioCodec::Mp3, 128,
         "Not an AC3 stream: it sends MP3, choose Format → MP3/MP4"},
        // The call that was made would not open it either with another
        // Content-Type: nothing to choose.
        {StreamKind::MpegOrAac, "audio/aacp", AudioCodec::Mp3, 128, "Not an MP3 stream"},
        {StreamKind::Aac, "audio/aac", AudioCodec::AacLatm, 0, "Not an AAC stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A 16384-byte seeded noise buffer stands in for a stream when kbps is 0.
        const std::string bytes =
            c.kbps == 0 ? noise(16384, 7)
                        : testsupport::EncodeTone(c.sent, c.kbps, 0.5, toneFor(c.sent));
        EXPECT_EQ(audio::FormatFailureText(c.kind, bytesOf(bytes), c.mediaType), c.text);
    }
    // Called with no bytes, only the bare refusal is available.
    EXPECT_EQ(audio::FormatFailureText(StreamKind::Ac3), "Not an AC3 stream");
}

// A native FLAC head is accepted only when its STREAMINFO checks out, so stray "fLaC" bytes in
// other data are not taken for a stream.
TEST(FrameSniffer, FindsANativeFlacHeadOnlyWithASaneStreamInfo) {
    const std::string flac = testsupport::EncodeTone(AudioCodec::Flac, 0, 0.5);
    const FrameFormat only[] = {FrameFormat::FlacHead};
    const auto found = audio::FindFrameChain(bytesOf(flac), only);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset_bytes, 0u);

    // Byte of the STREAMINFO block, its value, what it breaks.
    const struct {
        // Offsets count from the stream's start: 4 bytes "fLaC", a 4-byte block header (type at 4,
        // length at 5 to 7), then STREAMINFO from 8.
        std::size_t at;
        uint8_t value;
        const char *what;
    } broken[] = {
        {4, 0x04, "first block a VORBIS_COMMENT"},
        {7, 33, "STREAMINFO of 33 bytes"},
        {8, 0, "minimum block size under 16"},
        {18, 0, "sample rate 0 (high byte)"},
    };
    for (const auto &b : broken) {
        // 64 bytes hold the 42 of the marker, block header and STREAMINFO, so only the head is
        // judged.
        std::string bad = flac.substr(0, 64);
        bad[b.at] = static_cast<char>(b.value);
        // The sample rate is 20 bits across bytes 18, 19 and the high nibble of 20; all three must
        // be cleared to make it 0.
        if (b.at == 18) {
            bad[19] = 0;
            bad[20] = static_cast<char>(bad[20] & 0x0F);
        }
        EXPECT_FALSE(audio::FindFrameChain(bytesOf(bad), only)) << b.what;
    }
}

// Two links of a chain, the second with another codec setup, then garbage
// and a third link.
struct Chain {
    // The concatenated links, then noise, then one more link, all in one buffer.
    std::string bytes;
    std::vector<std::size_t> links; // where each link starts
};

// Vorbis, then Opus with a different tone, rate and channel count, then 3000 noise bytes, then Ogg
// FLAC, so each new link has a new codec setup.
Chain makeChain() {
    Chain chain;
    testsupport::Tone other;
    other.hz = 660.0;
    other.rate_hz = 48000;
    other.channels = 1;
    // Records where each link starts before appending it; the noise is not a link, so it gets no
    // entry.
    chain.links.push_back(chain.bytes.size());
    chain.bytes += testsupport::EncodeTone(AudioCodec::OggVorbis, 128, 0.5);
    chain.links.push_back(chain.bytes.size());
    chain.bytes += testsupport::EncodeTone(AudioCodec::OggOpus, 64, 0.5, other);
    chain.bytes += noise(3000, 77);
    chain.links.push_back(chain.bytes.size());
    chain.bytes += testsupport::EncodeTone(AudioCodec::OggFlac, 0, 0.2);
    return chain;
}

// Feeds `bytes` through a finder `step` bytes at a time, as the decoder's
// reads do: the offsets where links start, and how many bytes passed.
std::vector<std::size_t> linkStarts(const std::string &bytes, std::size_t step,
                                    std::size_t &passed) {
    // One finder carries its state across every call, as across the decoder's reads.
    audio::OggLinkFinder finder;
    std::vector<std::size_t> starts;
    passed = 0;
    // arrived counts bytes received so far; pending is what arrived but has not passed.
    std::size_t arrived = 0;
    while (passed < bytes.size()) {
        // At least `step` new bytes arrive on each round, but never past the end; max() keeps
        // arrived at or ahead of passed.
        arrived = std::min(bytes.size(), std::max(arrived, passed) + step);
        const auto pending = bytesOf(bytes).subspan(passed, arrived - passed);
        const audio::OggLinkFinder::Step next = finder.Next(pending);
        EXPECT_FALSE(next.too_long);
        EXPECT_LE(next.pass_bytes, pending.size());
        // A link start passes no bytes, so the caller notes its offset here and calls again for
        // the same bytes.
        if (next.link_starts) {
            EXPECT_EQ(next.pass_bytes, 0u);
            starts.push_back(passed);
        }
        passed += next.pass_bytes;
        // Stop once all bytes are in and the finder neither passed anything nor saw a link: it is
        // waiting for bytes that will never come.
        if (next.pass_bytes == 0 && !next.link_starts && arrived == bytes.size())
            break;
    }
    return starts;
}

TEST(OggLinkFinder, FindsEachLinkOfAChainHoweverTheBytesArrive) {
    const Chain chain = makeChain();
    // The finder does not report the first link at offset 0, only the ones after it.
    const std::vector<std::size_t> expected(chain.links.begin() + 1, chain.links.end());
    // Steps of 1 and 7 split page headers across calls; 4096 and the whole buffer hand over many
    // pages at once.
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, chain.bytes.size()}) {
        std::size_t passed = 0;
        EXPECT_EQ(linkStarts(chain.bytes, step, passed), expected) << step << " at a time";
        EXPECT_EQ(passed, chain.bytes.size()) << step << " at a time";
    }
}

TEST(OggLinkFinder, LeavesAnUnfinishedHeaderAndSaysWhenAPacketHasNoEnd) {
    // A finder given only 20 bytes, less than the 27-byte Ogg page header, must keep them all for
    // the next call.
    const std::string link = testsupport::EncodeTone(AudioCodec::OggVorbis, 128, 0.2);
    audio::OggLinkFinder finder;
    EXPECT_EQ(finder.Next(bytesOf(link).first(20)).pass_bytes, 0u);

    // Pages of 255 segments of 255 bytes: one packet that never ends.
    std::string page = "OggS";
    // The 22 zero bytes complete the fixed 27-byte page header with the 4-byte "OggS" and the
    // segment count of 255 that follows.
    page += std::string(22, '\0');
    page += static_cast<char>(255);
    // Every lacing value is 255, which in Ogg means the packet continues past the page: 27 + 255 +
    // 65025 = 65307 bytes that never close it.
    page += std::string(255, static_cast<char>(255));
    page += std::string(255 * 255, 'x');
    audio::OggLinkFinder endless;
    std::size_t passed = 0;
    bool tooLong = false;
    // The same page is fed again and again, each time as one more page continuing the packet; the
    // bound of twice the limit stops the loop if too_long never comes.
    while (!tooLong && passed <= 2 * audio::kMaxOggPacketBytes) {
        const auto step = endless.Next(bytesOf(page));
        tooLong = step.too_long;
        passed += step.pass_bytes;
    }
    EXPECT_TRUE(tooLong);
    // The verdict must come before more than one packet's limit has passed.
    EXPECT_LE(passed, audio::kMaxOggPacketBytes);
    // Said once: the page then passes, so that the rest can be passed over.
    EXPECT_EQ(endless.Next(bytesOf(page)).pass_bytes, page.size());
}

} // namespace
