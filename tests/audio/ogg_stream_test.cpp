// Ogg Vorbis, Ogg Opus, Ogg FLAC and native FLAC stations through the generic
// creation call, on the null device against the loopback radio server: the
// bytes decide the format whatever the Content-Type says, titles come from
// each link's Vorbis comments, and one link of a chain follows another
// without a gap even when its codec setup differs.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/format/frame_sniffer.h"
#include "audio/format/title_text.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/encoded_audio.h"
#include "tests/support/radio_server.h"

namespace {

using namespace streamtest;
using testsupport::AudioCodec;
using testsupport::RadioServer;
using testsupport::RadioStream;
using testsupport::StreamTags;
using testsupport::Tone;

constexpr double kToneRms = testsupport::kToneAmplitude / std::numbers::sqrt2;
constexpr std::size_t kSettled = 8192; // output frames past the encoder delay and the fade-in

uint32_t open(const std::string &url) {
    return BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
}

std::string titleMeta(const StreamTags &tags) {
    return "StreamTitle='" + tags.artist + " - " + tags.title + "';";
}

Tone toneAt(double hz, int rate_hz, int channels) {
    Tone tone;
    tone.hz = hz;
    tone.rate_hz = rate_hz;
    tone.channels = channels;
    return tone;
}

// The rate Opus takes for a tone otherwise at 44100 Hz.
Tone toneFor(AudioCodec codec, double hz = testsupport::kToneHz) {
    return toneAt(hz, codec == AudioCodec::OggOpus ? 48000 : 44100, 2);
}

// The titles a channel showed, in order, each once.
class TitleLog {
public:
    explicit TitleLog(uint32_t channel) : channel_(channel) {}
    void Look() {
        const std::string meta = Meta(channel_);
        if (!meta.empty() && (seen_.empty() || seen_.back() != meta))
            seen_.push_back(meta);
    }
    // Whether `first` was shown, and `second` some time after it.
    bool SawInOrder(const std::string &first, const std::string &second) const {
        const auto at = std::find(seen_.begin(), seen_.end(), first);
        return at != seen_.end() && std::find(at, seen_.end(), second) != seen_.end();
    }
    const std::vector<std::string> &Seen() const { return seen_; }

private:
    uint32_t channel_;
    std::vector<std::string> seen_;
};

class OggStreamTest : public streamtest::NullDeviceTest {
protected:
    // Serves `clip` (`seconds` of audio) again and again as a live station,
    // a little faster than it plays so that the decoder never waits.
    std::string serve(const std::string &path, std::string clip, double seconds,
                      const std::string &content_type, AudioCodec codec = AudioCodec::OggVorbis) {
        RadioStream stream;
        stream.codec = codec;
        stream.content_type = content_type;
        stream.bitrate_kbps =
            static_cast<int>(static_cast<double>(clip.size()) * 8.0 / seconds / 1000.0 * 1.25) + 1;
        stream.clip = std::make_shared<const std::string>(std::move(clip));
        return server.AddStream(path, std::move(stream));
    }

    // Plays `channel` until `seconds` have played, looking at its titles all
    // the while; what played, on the left.
    static std::vector<float> playFor(uint32_t channel, double seconds, TitleLog &titles) {
        CaptureTap tap;
        EXPECT_TRUE(tap.AttachTo(channel));
        titles.Look();
        EXPECT_TRUE(BASS_ChannelPlay(channel, false));
        EXPECT_TRUE(WaitFor(
            [&] {
                titles.Look();
                return PlayedSeconds(channel) > seconds;
            },
            std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000)));
        std::vector<float> left = tap.TakeLeft();
        EXPECT_TRUE(BASS_StreamFree(channel));
        return left;
    }

    RadioServer server;
};

const StreamTags kTags{"Loopback Artist", "Ogg Tone"};

struct FormatCase {
    const char *name;
    AudioCodec codec;
    int kbps;
    const char *contentType;
    bool tagged; // the stream's header carries kTags
};

void PrintTo(const FormatCase &c, std::ostream *os) {
    *os << c.name;
}

class EachOggFormat : public OggStreamTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EachOggFormat, PlaysTheToneWithTheTitleOfItsComments) {
    const FormatCase &c = GetParam();
    const std::string clip = testsupport::EncodeTone(c.codec, c.kbps, 4.0, toneFor(c.codec), kTags);
    const uint32_t channel = open(serve("/live", clip, 4.0, c.contentType, c.codec));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    TitleLog titles(channel);
    const std::vector<float> left = playFor(channel, 1.5, titles);

    ASSERT_GT(left.size(), kSettled + 22050);
    EXPECT_NEAR(Rms(left, kSettled), kToneRms, 0.05);
    EXPECT_NEAR(ToneHz(left, kSettled), testsupport::kToneHz, 10.0);
    if (c.tagged)
        EXPECT_EQ(titles.Seen(), std::vector<std::string>{titleMeta(kTags)});
    else
        EXPECT_TRUE(titles.Seen().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EachOggFormat,
    ::testing::Values(
        FormatCase{"vorbis", AudioCodec::OggVorbis, 128, "audio/ogg", true},
        FormatCase{"opus", AudioCodec::OggOpus, 96, "audio/opus", true},
        FormatCase{"ogg_flac", AudioCodec::OggFlac, 0, "application/ogg", true},
        FormatCase{"native_flac", AudioCodec::Flac, 0, "audio/flac", true},
        FormatCase{"vorbis_said_to_be_mpeg", AudioCodec::OggVorbis, 128, "audio/mpeg", true},
        FormatCase{"native_flac_said_to_be_ogg", AudioCodec::Flac, 0, "audio/ogg", true},
        FormatCase{"opus_of_no_stated_type", AudioCodec::OggOpus, 64, "application/octet-stream",
                   true},
        FormatCase{"mp3_said_to_be_ogg", AudioCodec::Mp3, 128, "audio/ogg", false}),
    [](const auto &c) { return std::string(c.param.name); });

// One link of a chain, `seconds` long.
struct Link {
    AudioCodec codec;
    int kbps;
    Tone tone;
    StreamTags tags;
};

std::string encode(const Link &link, double seconds) {
    return testsupport::EncodeTone(link.codec, link.kbps, seconds, link.tone, link.tags);
}

struct ChainCase {
    const char *name;
    Link first;
    Link second;
};

void PrintTo(const ChainCase &c, std::ostream *os) {
    *os << c.name;
}

class OggChain : public OggStreamTest, public ::testing::WithParamInterface<ChainCase> {};

// Links of 1.5 s hold whole periods of 440 and 660 Hz, so the signal itself
// goes on without a jump from one to the next: any gap, fade or step in the
// output is the player's.
TEST_P(OggChain, EachLinkPlaysOnFromTheLastWithItsOwnTitle) {
    const ChainCase &c = GetParam();
    constexpr double kLinkSeconds = 1.5;
    const uint32_t channel =
        open(serve("/chain", encode(c.first, kLinkSeconds) + encode(c.second, kLinkSeconds),
                   2 * kLinkSeconds, "audio/ogg"));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    TitleLog titles(channel);
    // Three seams: into the second link, into the first again, the second.
    const std::vector<float> left = playFor(channel, 3 * kLinkSeconds + 0.5, titles);
    ASSERT_GT(left.size(), kSettled + static_cast<std::size_t>(3 * kLinkSeconds * 44100));

    EXPECT_TRUE(titles.SawInOrder(titleMeta(c.first.tags), titleMeta(c.second.tags)))
        << ::testing::PrintToString(titles.Seen());

    // Both tones, one after the other, in 50 ms windows.
    int first = 0;
    int second = 0;
    constexpr std::size_t kWindow = 2205;
    for (std::size_t at = kSettled; at + kWindow <= left.size(); at += kWindow) {
        const std::vector<float> window(left.begin() + static_cast<std::ptrdiff_t>(at),
                                        left.begin() + static_cast<std::ptrdiff_t>(at + kWindow));
        const double hz = ToneHz(window, 0);
        first += std::abs(hz - c.first.tone.hz) < 15.0;
        second += std::abs(hz - c.second.tone.hz) < 15.0;
    }
    EXPECT_GT(first, 20);
    EXPECT_GT(second, 20);

    // No silence and no fade: every 6 ms holds the tone at nearly its level.
    constexpr std::size_t kShort = 256;
    double quietest = 1.0;
    for (std::size_t at = kSettled; at + kShort <= left.size(); at += kShort / 4) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + kShort; ++i)
            sum += static_cast<double>(left[i]) * static_cast<double>(left[i]);
        quietest = std::min(quietest, std::sqrt(sum / kShort));
    }
    EXPECT_GT(quietest, 0.7 * kToneRms);

    // No step: from one sample to the next the output moves no further than
    // the 660 Hz tone does (0.047 of full scale), with room for the codec's
    // error.
    float steepest = 0.0f;
    for (std::size_t i = kSettled + 1; i < left.size(); ++i)
        steepest = std::max(steepest, std::abs(left[i] - left[i - 1]));
    EXPECT_LT(steepest, 0.07f);
}

const StreamTags kFirstTags{"First Artist", "Four Forty"};
const StreamTags kSecondTags{"Second Artist", "Six Sixty"};

INSTANTIATE_TEST_SUITE_P(
    Chains, OggChain,
    ::testing::Values(ChainCase{"vorbis_then_vorbis_at_48k_mono",
                                {AudioCodec::OggVorbis, 128, toneAt(440, 44100, 2), kFirstTags},
                                {AudioCodec::OggVorbis, 96, toneAt(660, 48000, 1), kSecondTags}},
                      ChainCase{"opus_then_opus_in_mono",
                                {AudioCodec::OggOpus, 96, toneAt(440, 48000, 2), kFirstTags},
                                {AudioCodec::OggOpus, 64, toneAt(660, 48000, 1), kSecondTags}},
                      ChainCase{"ogg_flac_then_ogg_flac_at_48k",
                                {AudioCodec::OggFlac, 0, toneAt(440, 44100, 2), kFirstTags},
                                {AudioCodec::OggFlac, 0, toneAt(660, 48000, 2), kSecondTags}},
                      ChainCase{"vorbis_then_opus",
                                {AudioCodec::OggVorbis, 128, toneAt(440, 44100, 2), kFirstTags},
                                {AudioCodec::OggOpus, 96, toneAt(660, 48000, 2), kSecondTags}}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(OggStreamTest, AHugeCommentBlockGivesAClippedTitle) {
    const StreamTags huge{"Loopback Artist", std::string(200000, 'x')};
    const std::string clip = testsupport::EncodeTone(AudioCodec::OggVorbis, 128, 4.0,
                                                     toneFor(AudioCodec::OggVorbis), huge);
    const uint32_t channel = open(serve("/huge", clip, 4.0, "audio/ogg"));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    TitleLog titles(channel);
    const std::vector<float> left = playFor(channel, 1.0, titles);
    ASSERT_EQ(titles.Seen().size(), 1u);
    const std::string expected =
        "StreamTitle='" + (huge.artist + " - " + huge.title).substr(0, audio::kMaxTitleBytes) +
        "';";
    EXPECT_EQ(titles.Seen().front(), expected);
    ASSERT_GT(left.size(), kSettled + 22050);
    EXPECT_NEAR(ToneHz(left, kSettled), testsupport::kToneHz, 10.0);
}

TEST_F(OggStreamTest, ALinkWithAPacketTooLongToHoldIsPassedOver) {
    const Link endless{AudioCodec::OggVorbis,
                       128,
                       toneAt(440, 44100, 2),
                       {"Loopback Artist", std::string(audio::kMaxOggPacketBytes + 1, 'x')}};
    const Link next{AudioCodec::OggVorbis, 128, toneAt(440, 44100, 2), kSecondTags};
    // Paced as if it were one second, so that the long link comes quickly.
    const uint32_t channel =
        open(serve("/long", encode(endless, 1.5) + encode(next, 1.5), 1.0, "audio/ogg"));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    TitleLog titles(channel);
    const std::vector<float> left = playFor(channel, 1.0, titles);
    ASSERT_FALSE(titles.Seen().empty());
    EXPECT_EQ(titles.Seen().front(), titleMeta(kSecondTags));
    ASSERT_GT(left.size(), kSettled + 22050);
    EXPECT_NEAR(ToneHz(left, kSettled), testsupport::kToneHz, 10.0);
}

TEST_F(OggStreamTest, GarbageBetweenLinksIsPassedOver) {
    const Link first{AudioCodec::OggVorbis, 128, toneAt(440, 44100, 2), kFirstTags};
    const Link second{AudioCodec::OggVorbis, 128, toneAt(440, 44100, 2), kSecondTags};
    std::string garbage(5000, '\0');
    uint32_t seed = 99;
    for (char &byte : garbage) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 24);
    }
    const uint32_t channel = open(
        serve("/garbage", encode(first, 1.5) + garbage + encode(second, 1.5), 3.0, "audio/ogg"));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    TitleLog titles(channel);
    const std::vector<float> left = playFor(channel, 3.5, titles);
    EXPECT_TRUE(titles.SawInOrder(titleMeta(kFirstTags), titleMeta(kSecondTags)))
        << ::testing::PrintToString(titles.Seen());
    ASSERT_GT(left.size(), 44100u);
    EXPECT_NEAR(ToneHz(left, left.size() - 44100), testsupport::kToneHz, 10.0);
}

TEST_F(OggStreamTest, AStreamCutMidPageEndsCleanly) {
    const std::string clip = testsupport::EncodeTone(AudioCodec::OggVorbis, 128, 2.0,
                                                     toneFor(AudioCodec::OggVorbis), kTags);
    RadioStream stream;
    stream.content_type = "audio/ogg";
    stream.clip = std::make_shared<const std::string>(clip);
    stream.content_length = clip.size() - 700; // within the last page
    stream.pace = 0;
    const uint32_t channel = open(server.AddStream("/cut", stream));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_STOPPED; }));
    EXPECT_GT(PlayedSeconds(channel), 1.0);
    EXPECT_EQ(BASS_StreamGetReconnects(channel, nullptr), 0u);
    EXPECT_TRUE(BASS_StreamFree(channel));
}

TEST_F(OggStreamTest, AConnectionCutMidPageIsFollowedByTheNext) {
    const std::string clip = testsupport::EncodeTone(AudioCodec::OggVorbis, 128, 2.0,
                                                     toneFor(AudioCodec::OggVorbis), kTags);
    RadioStream stream;
    stream.content_type = "audio/ogg";
    stream.clip = std::make_shared<const std::string>(clip);
    stream.bitrate_kbps =
        static_cast<int>(static_cast<double>(clip.size()) * 8.0 / 2.0 / 1000.0) + 1;
    stream.fault = testsupport::Fault::DropAfter;
    stream.fault_after_bytes = clip.size() * 3 / 4; // mid-page, 1.5 s in
    // Each connection starts the clip afresh, its headers first: a small
    // burst keeps the bytes heard last from turning up before the search for
    // them ends, so it is a stream of its own and not a resumption.
    stream.burst_bytes = 1024;
    const uint32_t channel = open(server.AddStream("/dropping", stream));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    TitleLog titles(channel);
    CaptureTap tap;
    ASSERT_TRUE(tap.AttachTo(channel));
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    // Two connections cut, and the third one's audio playing.
    EXPECT_TRUE(WaitFor([&] { return server.RequestTimes("/dropping").size() >= 3; }, 15s));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 3.5; }, 15s));
    const std::vector<float> left = tap.TakeLeft();
    ASSERT_GT(left.size(), 22050u);
    EXPECT_NEAR(ToneHz(left, left.size() - 22050), testsupport::kToneHz, 10.0);
    titles.Look();
    EXPECT_EQ(titles.Seen(), std::vector<std::string>{titleMeta(kTags)});
    EXPECT_TRUE(BASS_StreamFree(channel));
}

} // namespace
