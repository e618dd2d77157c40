// The library through audio.h on the null device, against the loopback
// radio server: every format, tags, positions, playlists, redirects and the
// faults a real server may show.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/audio.h"
#include "audio/channel/stream_channel.h"
#include "audio/net/http_stream.h"
#include "audio/net/transfer.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/radio_server.h"
#include "tests/support/tls_front.h"

namespace {

using namespace streamtest;
using testsupport::AudioCodec;
using testsupport::Fault;
using testsupport::RadioServer;
using testsupport::RadioStream;
using testsupport::StatusLine;

// Chooses which of the three URL create calls a test opens with; open maps each value to its call.
enum class Call { Mpeg, Aac, Ac3 };

// Every call passes BASS_STREAM_STATUS, so the HTTP header tags are kept; a create call without it
// returns no BASS_TAG_HTTP block. An unknown value yields 0, the same as a failed open.
uint32_t open(Call call, const std::string &url) {
    switch (call) {
    case Call::Mpeg:
        return BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
    case Call::Aac:
        return BASS_AAC_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
    case Call::Ac3:
        return BASS_AC3_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
    }
    return 0;
}

// The tag block is a run of zero-terminated lines, so building a string from its pointer keeps
// only the first, the status line. A null block becomes an empty string, and the comparison then
// fails with a readable value.
std::string firstHeaderLine(uint32_t channel) {
    const char *tags = BASS_ChannelGetTags(channel, BASS_TAG_HTTP);
    return tags != nullptr ? tags : "";
}

// Builds the metadata text the channel is expected to report for a title, with an empty StreamUrl.
std::string title(const std::string &name) {
    return "StreamTitle='" + name + "';StreamUrl='';";
}

class StreamTest : public streamtest::NullDeviceTest {
protected:
    // Base SetUp runs first, and the fatal-failure check stops here if it could not ready the null
    // device. Playlist handling is switched on for every test; the tests that need it off turn it
    // off themselves.
    void SetUp() override {
        streamtest::NullDeviceTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1));
    }

    // A member, so each test gets its own server, built before SetUp and destroyed after TearDown.
    RadioServer server;
};

// One format run: the codec and bitrate the server encodes, the create call that opens it, the
// status line the server answers with, and that line as the channel must report it. The name
// labels the instance through PrintTo and the name generator.
struct FormatCase {
    const char *name;
    AudioCodec codec;
    int kbps;
    Call call;
    StatusLine status;
    const char *firstLine;
};

void PrintTo(const FormatCase &c, std::ostream *os) {
    *os << c.name;
}

class EachFormat : public StreamTest, public ::testing::WithParamInterface<FormatCase> {};

// Steps in order: open and check the head, and that the first request sent Icy-MetaData: 1. Attach
// the tap before playing so capture starts with the first render, then play past 0.8 s and see
// both titles arrive in turn. Pause and let over 2000 more bytes arrive while the position stands
// still; a second pause fails with BASS_ERROR_ALREADY. Resume, check CPU use, check the captured
// tone, then free.
TEST_P(EachFormat, OpensPlaysHoldsAndShowsTagsAndPositions) {
    const FormatCase &c = GetParam();
    RadioStream stream;
    stream.codec = c.codec;
    stream.bitrate_kbps = c.kbps;
    stream.status = c.status;
    stream.seconds_encoded = 10.0;
    stream.metaint_bytes = 4000;
    stream.blocks_per_title = 2;
    const uint32_t channel = open(c.call, server.AddStream("/live", stream));
    ASSERT_NE(channel, 0u) << "error " << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(firstHeaderLine(channel), c.firstLine);
    EXPECT_EQ(server.Loopback().Requests().front().Header("Icy-MetaData"), "1");

    CaptureTap tap;
    ASSERT_TRUE(tap.AttachTo(channel));
    EXPECT_EQ(BASS_ChannelGetPosition(channel, BASS_POS_BYTE), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 0.8; }));

    // The titles change as the server sends them.
    EXPECT_TRUE(WaitFor([&] { return Meta(channel) == title("Artist - First Song"); }));
    EXPECT_TRUE(WaitFor([&] { return Meta(channel) == title("Artist - Second Song"); }));

    // Paused, the position holds while the stream keeps arriving.
    ASSERT_TRUE(BASS_ChannelPause(channel));
    const uint64_t held = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    // BASS_FILEPOS_END serves here as the count of bytes received so far, so its growth while
    // paused shows the download keeps running.
    const uint64_t received = BASS_StreamGetFilePosition(channel, BASS_FILEPOS_END);
    EXPECT_TRUE(WaitFor(
        [&] { return BASS_StreamGetFilePosition(channel, BASS_FILEPOS_END) > received + 2000; }));
    EXPECT_EQ(BASS_ChannelGetPosition(channel, BASS_POS_BYTE), held);
    EXPECT_FALSE(BASS_ChannelPause(channel));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);

    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelGetPosition(channel, BASS_POS_BYTE) > held; }));
    // The CPU figure only has to turn positive and stay below 1.0.
    EXPECT_TRUE(WaitFor([] { return BASS_GetCPU() > 0.0f; }));
    EXPECT_LT(BASS_GetCPU(), 1.0f);

    // What played is the server's tone, decoded and resampled.
    std::vector<float> left;
    // The left samples are fetched afresh on each poll until more than 44100 are held.
    EXPECT_TRUE(WaitFor([&] {
        left = tap.TakeLeft();
        return left.size() > 44100;
    }));
    const std::size_t settled = 8192; // past encoder delay and the fade-in
    // The checks need at least 4410 samples after the settled point.
    ASSERT_GT(left.size(), settled + 4410);
    // A sine of amplitude A has an RMS of A divided by √2; the tolerances are 0.05 on that level
    // and 10 Hz on the measured pitch.
    EXPECT_NEAR(Rms(left, settled), testsupport::kToneAmplitude / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(ToneHz(left, settled), testsupport::kToneHz, 10.0);

    ASSERT_TRUE(BASS_StreamFree(channel));
    // A freed handle reads as all ones, static_cast<uint64_t>(-1), which is also the failure value
    // for every stale handle in later tests.
    EXPECT_EQ(BASS_ChannelGetPosition(channel, BASS_POS_BYTE), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// Eight formats. Two AAC codecs are opened with the Mpeg call, so that call has to accept them,
// and the expected first line follows each case's status setting. The last argument names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Formats, EachFormat,
    ::testing::Values(
        FormatCase{"mp3_icy", AudioCodec::Mp3, 128, Call::Mpeg, StatusLine::Icy, "ICY 200 OK"},
        FormatCase{"mp2_http10", AudioCodec::Mp2, 192, Call::Mpeg, StatusLine::Http10,
                   "HTTP/1.0 200 OK"},
        FormatCase{"aac_adts", AudioCodec::AacAdts, 64, Call::Aac, StatusLine::Http11,
                   "HTTP/1.1 200 OK"},
        FormatCase{"aac_adts_by_content_type", AudioCodec::AacAdts, 64, Call::Mpeg,
                   StatusLine::Http10, "HTTP/1.0 200 OK"},
        FormatCase{"aac_latm", AudioCodec::AacLatm, 64, Call::Aac, StatusLine::Icy, "ICY 200 OK"},
        FormatCase{"aac_mp4_by_content_type", AudioCodec::AacMp4, 64, Call::Mpeg,
                   StatusLine::Http10, "HTTP/1.0 200 OK"},
        FormatCase{"ac3", AudioCodec::Ac3, 192, Call::Ac3, StatusLine::Http10, "HTTP/1.0 200 OK"},
        FormatCase{"eac3", AudioCodec::Eac3, 96, Call::Ac3, StatusLine::Icy, "ICY 200 OK"}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(StreamTest, TagsFollowTheirContracts) {
    RadioStream stream;
    // Since no block has come yet, a META request is answered as not available, which the next
    // lines set apart from an unknown tag type.
    stream.metaint_bytes = 64000; // the first block comes seconds after the open
    stream.content_type = "audio/mpeg";
    const uint32_t channel = open(Call::Mpeg, server.AddStream("/late-meta", stream));
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(BASS_ChannelGetTags(channel, BASS_TAG_META), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_EQ(BASS_ChannelGetTags(channel, 99), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);

    // The header block: zero-terminated lines, the status line first, an
    // empty line last.
    const char *block = BASS_ChannelGetTags(channel, BASS_TAG_HTTP);
    ASSERT_NE(block, nullptr);
    std::vector<std::string> lines;
    // Each step moves past a line and its terminating zero; an empty line, a zero at the start,
    // ends the walk, so the empty last line is not collected.
    for (const char *line = block; *line != '\0'; line += std::strlen(line) + 1)
        lines.emplace_back(line);
    // The status line, Content-Type and icy-metaint make three, so the four required lines mean at
    // least one header beyond them.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "HTTP/1.0 200 OK");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: audio/mpeg"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "icy-metaint: 64000"), lines.end());
    // The same pointer stays valid while other tags are asked for.
    const std::string copy = block;
    EXPECT_EQ(BASS_ChannelGetTags(channel, BASS_TAG_META), nullptr);
    EXPECT_EQ(std::string(block), copy);

    const uint32_t plain = BASS_StreamCreateURL(server.AddStream("/plain", RadioStream{}).c_str(),
                                                0, 0, nullptr, nullptr);
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(BASS_ChannelGetTags(plain, BASS_TAG_HTTP), nullptr); // no BASS_STREAM_STATUS
    EXPECT_TRUE(BASS_StreamFree(plain));
    EXPECT_TRUE(BASS_StreamFree(channel));
    EXPECT_EQ(BASS_ChannelGetTags(channel, BASS_TAG_HTTP), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

// Checks that calls on handles that are not live fail without output, then checks type, range and
// clamping rules on a live channel.
TEST_F(StreamTest, CallsOnNoOrStaleChannelsFailAndChangeNothing) {
    const uint32_t channel = open(Call::Mpeg, server.AddStream("/s", RadioStream{}));
    ASSERT_NE(channel, 0u);
    ASSERT_TRUE(BASS_StreamFree(channel));
    // The route registered at 355 still serves, so the same address opens again without a second
    // AddStream.
    const uint32_t next = open(Call::Mpeg, server.Url("/s"));
    ASSERT_NE(next, 0u);
    // The new handle must differ from the freed one, or that value would not be stale in the loop
    // below.
    EXPECT_NE(next, channel);
    // The stale set is zero, the freed handle, a handle one past the live one and the all-ones
    // value. Every call must fail with BASS_ERROR_HANDLE, leave the 7.0 out-value untouched, and
    // report 0.0 seconds.
    for (uint32_t stale : {0u, channel, next + 1, 0xFFFFFFFFu}) {
        EXPECT_FALSE(BASS_ChannelPlay(stale, false));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_FALSE(BASS_ChannelStop(stale));
        EXPECT_FALSE(BASS_ChannelPause(stale));
        EXPECT_FALSE(BASS_ChannelSetAttribute(stale, BASS_ATTRIB_VOL, 0.5f));
        float volume = 7.0f;
        EXPECT_FALSE(BASS_ChannelGetAttribute(stale, BASS_ATTRIB_VOL, &volume));
        EXPECT_EQ(volume, 7.0f);
        EXPECT_EQ(BASS_ChannelGetTags(stale, BASS_TAG_HTTP), nullptr);
        EXPECT_EQ(BASS_ChannelGetPosition(stale, BASS_POS_BYTE), static_cast<uint64_t>(-1));
        EXPECT_EQ(BASS_StreamGetFilePosition(stale, BASS_FILEPOS_END), static_cast<uint64_t>(-1));
        EXPECT_EQ(BASS_ChannelBytes2Seconds(stale, 352800), 0.0);
        EXPECT_FALSE(BASS_StreamFree(stale));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    }
    // On a live channel 352800 bytes come to exactly one second.
    EXPECT_EQ(BASS_ChannelBytes2Seconds(next, 352800), 1.0);
    EXPECT_EQ(BASS_ChannelGetPosition(next, 1), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_EQ(BASS_StreamGetFilePosition(next, 7), static_cast<uint64_t>(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_FALSE(BASS_ChannelSetAttribute(next, 1, 0.5f));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    // A NaN volume is refused with BASS_ERROR_ILLPARAM, while 2.0 below is accepted and read back
    // as 1.0.
    EXPECT_FALSE(BASS_ChannelSetAttribute(next, BASS_ATTRIB_VOL, std::nanf("")));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    float volume = 0.0f;
    EXPECT_TRUE(BASS_ChannelGetAttribute(next, BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(volume, 1.0f); // a new channel's
    EXPECT_TRUE(BASS_ChannelSetAttribute(next, BASS_ATTRIB_VOL, 0.25f));
    EXPECT_TRUE(BASS_ChannelGetAttribute(next, BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(volume, 0.25f);
    EXPECT_TRUE(BASS_ChannelSetAttribute(next, BASS_ATTRIB_VOL, 2.0f));
    EXPECT_TRUE(BASS_ChannelGetAttribute(next, BASS_ATTRIB_VOL, &volume));
    EXPECT_EQ(volume, 1.0f); // clamped
    EXPECT_FALSE(BASS_ChannelGetAttribute(next, 1, &volume));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_FALSE(BASS_ChannelGetAttribute(next, BASS_ATTRIB_VOL, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    // An unknown config number is a type error, the same code as an unknown tag, position or
    // attribute type.
    EXPECT_FALSE(BASS_SetConfig(99, 1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    EXPECT_TRUE(BASS_StreamFree(next));
}

// An MP3 and an AAC channel play together; freeing the first must leave the second advancing by
// more than 0.2 s.
TEST_F(StreamTest, SeveralChannelsPlayAtOnce) {
    RadioStream aac;
    aac.codec = AudioCodec::AacAdts;
    aac.bitrate_kbps = 64;
    const uint32_t a = open(Call::Mpeg, server.AddStream("/a", RadioStream{}));
    const uint32_t b = open(Call::Aac, server.AddStream("/b", aac));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(a, false));
    ASSERT_TRUE(BASS_ChannelPlay(b, false));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(a) > 0.5 && PlayedSeconds(b) > 0.5; }));
    EXPECT_TRUE(BASS_StreamFree(a));
    const double bAt = PlayedSeconds(b);
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(b) > bAt + 0.2; }));
    EXPECT_TRUE(BASS_StreamFree(b));
}

TEST_F(StreamTest, StopSilencesAndTheNextPlayStartsFromTheNewestAudio) {
    RadioStream fast;
    fast.pace = 0; // the buffers fill at once
    const uint32_t channel = open(Call::Mpeg, server.AddStream("/fast", fast));
    ASSERT_NE(channel, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 0.3; }));
    ASSERT_TRUE(BASS_ChannelStop(channel));
    // The position at stop must stand through a second stop, and the next play must move beyond
    // it.
    const uint64_t stopped = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    EXPECT_TRUE(BASS_ChannelStop(channel)); // stopping again is harmless
    EXPECT_EQ(BASS_ChannelGetPosition(channel, BASS_POS_BYTE), stopped);
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelGetPosition(channel, BASS_POS_BYTE) > stopped; }));
    // Play with the restart flag is accepted on a channel that is already playing.
    EXPECT_TRUE(BASS_ChannelPlay(channel, true));
    EXPECT_TRUE(BASS_StreamFree(channel));
}

// The chain is /r1 to /r2 with the default status, /r2 to /r3 by a full address with 307, and /r3
// to /stream with 301. That makes four requests, three redirects and the stream. The reported head
// is the stream's, not a redirect's.
TEST_F(StreamTest, FollowsRedirectsAndKeepsTheFinalHead) {
    server.AddStream("/stream", RadioStream{});
    server.AddRedirect("/r3", "/stream", 301);
    server.AddRedirect("/r2", server.Url("/r3"), 307);
    const std::string first = server.AddRedirect("/r1", "/r2");
    const uint32_t channel = open(Call::Mpeg, first);
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(firstHeaderLine(channel), "HTTP/1.0 200 OK");
    EXPECT_EQ(server.Loopback().Requests().size(), 4u);
    EXPECT_TRUE(BASS_StreamFree(channel));
}

// No announced length: END counts received audio and must stop at exactly the 20000 sent before
// the stall, with the 1000-byte metaint blocks left out. With an announced length of 30000, END
// gives that figure at once, with no wait for the body.
TEST_F(StreamTest, FilePositionCountsAudioBytesOrTheAnnouncedLength) {
    RadioStream withMeta;
    withMeta.metaint_bytes = 1000;
    withMeta.pace = 0;
    withMeta.content_length.reset();
    withMeta.fault = Fault::StallAfter;
    withMeta.fault_after_bytes = 20000;
    const uint32_t counted = open(Call::Mpeg, server.AddStream("/counted", withMeta));
    ASSERT_NE(counted, 0u);
    // Metadata excluded: exactly the audio bytes the server sent.
    EXPECT_TRUE(
        WaitFor([&] { return BASS_StreamGetFilePosition(counted, BASS_FILEPOS_END) == 20000u; }));

    RadioStream announced;
    announced.content_length = 30000;
    const uint32_t sized = open(Call::Mpeg, server.AddStream("/sized", announced));
    ASSERT_NE(sized, 0u);
    EXPECT_EQ(BASS_StreamGetFilePosition(sized, BASS_FILEPOS_END), 30000u);
    EXPECT_TRUE(BASS_StreamFree(counted));
    EXPECT_TRUE(BASS_StreamFree(sized));
}

TEST_F(StreamTest, TheDownloadCallbackSeesTheBodyAndItsEnd) {
    // Atomics, so the polling test thread can read what the callback writes, whichever thread runs
    // it.
    struct Seen {
        std::atomic<uint64_t> bytes{0};
        std::atomic<bool> ended{false};
    } seen;
    RadioStream stream;
    stream.content_length = 30000; // a file: its end is the stream's
    stream.pace = 0;
    const std::string url = server.AddStream("/dl", stream);
    // The callback is a captureless lambda, so it converts to the plain function pointer the call
    // takes, and it reaches the counters through the user pointer &seen.
    const uint32_t channel = BASS_StreamCreateURL(
        url.c_str(), 0, 0,
        [](const void *buffer, uint32_t length, void *user) {
            auto *s = static_cast<Seen *>(user);
            // A null buffer marks the end of the download; its length is still added, and the
            // total must match the announced 30000.
            if (buffer == nullptr)
                s->ended = true;
            s->bytes += length;
        },
        &seen);
    ASSERT_NE(channel, 0u);
    EXPECT_TRUE(WaitFor([&] { return seen.ended.load(); }));
    EXPECT_EQ(seen.bytes.load(), 30000u);
    EXPECT_TRUE(BASS_StreamFree(channel));
}

// Open succeeds; the stream then carries bad metadata, and plays on.
TEST_F(StreamTest, StreamsWithBadMetadataPlayOn) {
    // One case makes a metadata block run past the data; three give a bad icy-metaint header text:
    // zero, too large for any integer, and not a number. Each must open and play.
    const struct {
        const char *name;
        std::size_t metaint;
        std::string metaintHeader;
        Fault fault;
    } cases[] = {
        {"metadata longer than the data left", 8000, "", Fault::MetaOverflow},
        {"metaint 0", 0, "0", Fault::None},
        {"metaint absurdly large", 0, "99999999999999999999", Fault::None},
        {"metaint not a number", 0, "lots", Fault::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RadioStream stream;
        stream.metaint_bytes = c.metaint;
        stream.metaint_header = c.metaintHeader;
        stream.fault = c.fault;
        stream.titles = {"cut"};
        const uint32_t channel = open(Call::Mpeg, server.AddStream("/end", stream));
        ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
        ASSERT_TRUE(BASS_ChannelPlay(channel, false));
        EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 0.5; }));
        // In the overflow case the server must see a second request, and END must reach at least
        // 16000 bytes.
        if (c.fault == Fault::MetaOverflow) {
            // The connection is dropped at the bad block and made again.
            EXPECT_TRUE(WaitFor([&] { return server.RequestTimes("/end").size() >= 2; }));
            EXPECT_GE(BASS_StreamGetFilePosition(channel, BASS_FILEPOS_END), 16000u);
        }
        // The cut-off block never shows; no metadata where the header was bad.
        if (c.fault == Fault::MetaOverflow)
            EXPECT_EQ(Meta(channel), title("cut"));
        else
            EXPECT_EQ(BASS_ChannelGetTags(channel, BASS_TAG_META), nullptr);
        EXPECT_TRUE(BASS_StreamFree(channel));
    }
}

TEST_F(StreamTest, FreeStopsAtOnceWhileTheServerStalls) {
    RadioStream stream;
    stream.pace = 0;
    stream.fault = Fault::StallAfter;
    // Stalling at 70001 bytes leaves the final byte count uneven.
    stream.fault_after_bytes = 70001; // a small tail after the last full piece
    const uint32_t channel = open(Call::Mpeg, server.AddStream("/stall", stream));
    ASSERT_NE(channel, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    // Everything sent before the stall arrives, the tail included.
    ASSERT_TRUE(
        WaitFor([&] { return BASS_StreamGetFilePosition(channel, BASS_FILEPOS_END) == 70001u; }));
    ASSERT_EQ(server.ActiveStreams(), 1);
    // At once: Free cancels the stalled transfer rather than waiting until the
    // stall time-out ends it. Freed on a thread of its own, so that a Free
    // that waits fails here instead of holding up the test; the deadline is
    // far beyond a cancel and well short of that time-out.
    auto freed = std::async(std::launch::async, [channel] { return BASS_StreamFree(channel); });
    // The Free runs on its own thread, and the deadline, a sixth of audio::kIdleTimeout, decides
    // the test.
    ASSERT_EQ(freed.wait_for(audio::kIdleTimeout / 6), std::future_status::ready);
    EXPECT_TRUE(freed.get());
    // The connection is closed: the server's stalled handler sees it go.
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }));
}

TEST_F(StreamTest, FreeStopsAChannelWhoseBuffersAreFull) {
    RadioStream stream;
    stream.pace = 0; // never played: the decoder and the network wait for room
    const uint32_t channel = open(Call::Mpeg, server.AddStream("/full", stream));
    ASSERT_NE(channel, 0u);
    uint64_t last = 0;
    ASSERT_TRUE(WaitFor([&] {
        const uint64_t now = BASS_StreamGetFilePosition(channel, BASS_FILEPOS_END);
        // Full means two polls in a row read the same count and that count is at least
        // audio::kNetRingBytes, so reception has stopped for lack of room.
        const bool full = now == last && now >= audio::kNetRingBytes;
        last = now;
        return full;
    }));
    ASSERT_TRUE(BASS_StreamFree(channel));
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }));
}

struct PlaylistCase {
    const char *name;
    // Registers what the case needs on the server and returns the address to open.
    std::function<std::string(RadioServer &)> serve; // returns the address to open
};

void PrintTo(const PlaylistCase &c, std::ostream *os) {
    *os << c.name;
}

class Playlists : public StreamTest, public ::testing::WithParamInterface<PlaylistCase> {};

// /live is registered before serve, so every playlist entry that points at it can open.
TEST_P(Playlists, OpenTheFirstEntryThatOpens) {
    server.AddStream("/live", RadioStream{});
    const uint32_t channel = open(Call::Mpeg, GetParam().serve(server));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(firstHeaderLine(channel), "HTTP/1.0 200 OK");
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 0.2; }));
    EXPECT_TRUE(BASS_StreamFree(channel));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Playlists,
    ::testing::Values(
        PlaylistCase{"pls_dead_entry_first",
                     [](RadioServer &s) {
                         // A PLS whose first entry is a path with no route; the second, /live,
                         // must be taken.
                         return s.AddPlaylist("/radio.pls", "audio/x-scpls",
                                              "[playlist]\r\nFile1=" + s.Url("/gone") +
                                                  "\r\nFile2=" + s.Url("/live") +
                                                  "\r\nNumberOfEntries=2\r\n");
                     }},
        PlaylistCase{"m3u_relative_entry",
                     [](RadioServer &s) {
                         // The M3U sits under /lists, so ../live must be resolved against the
                         // playlist's own address to reach /live.
                         return s.AddPlaylist("/lists/radio", "audio/x-mpegurl",
                                              "#EXTM3U\n#EXTINF:-1,Live\n../live\n");
                     }},
        PlaylistCase{"asx",
                     [](RadioServer &s) {
                         return s.AddPlaylist("/radio.asx", "video/x-ms-asf",
                                              "<asx version=\"3.0\"><entry><ref href=\"" +
                                                  s.Url("/live") + "\"/></entry></asx>");
                     }},
        PlaylistCase{"xspf_dead_track_then_relative_location",
                     [](RadioServer &s) {
                         // An XSPF playlist whose first location has no route and whose second is
                         // relative to the playlist's folder.
                         return s.AddPlaylist(
                             "/lists/radio.xspf", "application/xspf+xml",
                             "<?xml version=\"1.0\"?>\n<playlist version=\"1\" "
                             "xmlns=\"http://xspf.org/ns/0/\"><trackList>\n<track><location>" +
                                 s.Url("/gone") +
                                 "</location></track>\n<track><title>Live</title>"
                                 "<location>../live</location></track>\n</trackList></playlist>");
                     }},
        PlaylistCase{"nested_pls_m3u",
                     [](RadioServer &s) {
                         // The outer PLS names the inner M3U by a root path, and the inner one
                         // lists /live, so the lists are followed two deep.
                         s.AddPlaylist("/inner.m3u", "text/plain", s.Url("/live") + "\n");
                         return s.AddPlaylist("/outer.pls", "audio/x-scpls",
                                              "[playlist]\nFile1=/inner.m3u\n");
                     }},
        PlaylistCase{"redirect_to_playlist",
                     [](RadioServer &s) {
                         // The redirect leads to a playlist rather than to audio.
                         s.AddPlaylist("/radio.m3u", "audio/mpegurl", "/live\r\n");
                         return s.AddRedirect("/go", "/radio.m3u");
                     }}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(StreamTest, WithPlaylistsOffAPlaylistIsNotAudio) {
    server.AddStream("/live", RadioStream{});
    const std::string url = server.AddPlaylist("/radio.pls", "audio/x-scpls",
                                               "[playlist]\nFile1=" + server.Url("/live") + "\n");
    // With playlists off, the same PLS is taken as audio and fails as BASS_ERROR_FORMAT; switched
    // back on, it opens.
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 0));
    EXPECT_EQ(open(Call::Mpeg, url), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT);
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1));
    const uint32_t channel = open(Call::Mpeg, url);
    EXPECT_NE(channel, 0u);
    EXPECT_TRUE(BASS_StreamFree(channel));
}

// Points the library at an authority for the test's length, as a user does
// with SSL_CERT_FILE. setenv is not thread-safe: set while no stream opens.
class TrustedAuthority {
public:
    // Overwrites any SSL_CERT_FILE already set; the destructor removes the variable. Copying is
    // deleted, so only one object removes it.
    explicit TrustedAuthority(const std::string &ca_file) {
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    }
    ~TrustedAuthority() { unsetenv("SSL_CERT_FILE"); } // NOLINT(concurrency-mt-unsafe)
    TrustedAuthority(const TrustedAuthority &) = delete;
    TrustedAuthority &operator=(const TrustedAuthority &) = delete;
};

TEST_F(StreamTest, PlaysOverTlsWithItsAuthorityAndRefusesWhatItCannotTrust) {
    server.AddStream("/live", RadioStream{});
    testsupport::TestAuthority authority;
    constexpr long kHour = 3600;
    const testsupport::TlsFront good(
        server.Port(), authority.Issue("good", {"127.0.0.1", "localhost"}, -kHour, kHour));
    const testsupport::TlsFront otherName(
        server.Port(), authority.Issue("other", {"radio.example"}, -kHour, kHour));
    const testsupport::TlsFront expired(
        server.Port(), authority.Issue("expired", {"127.0.0.1"}, -2 * kHour, -kHour));

    // Verification stays on without the authority: the system's store does
    // not know it.
    EXPECT_EQ(open(Call::Mpeg, good.Url("/live")), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CONNECT);
    EXPECT_STREQ(BASS_ErrorGetText(), "Certificate of 127.0.0.1 refused: unknown authority");

    const TrustedAuthority trusted(authority.CaFile());
    const uint32_t channel = open(Call::Mpeg, good.Url("/live"));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_TRUE(WaitFor([&] { return PlayedSeconds(channel) > 0.2; }));
    EXPECT_TRUE(BASS_StreamFree(channel));

    const struct {
        const testsupport::TlsFront &front;
        const char *text;
    } refused[] = {
        {otherName, "Certificate of 127.0.0.1 refused: made out to another name"},
        {expired, "Certificate of 127.0.0.1 refused: expired"},
    };
    // Trusting the authority does not lift name or date checks: each of these fronts is still
    // refused with its own line.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(open(Call::Mpeg, c.front.Url("/live")), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_CONNECT);
        EXPECT_STREQ(BASS_ErrorGetText(), c.text);
    }
}

// A local playlist file, as the program gets one from its command line or
// the desktop: a file:// address.
class LocalPlaylists : public StreamTest {
protected:
    // mkdtemp replaces the X characters in the buffer itself, so pattern holds the created
    // folder's unique path afterwards.
    void SetUp() override {
        StreamTest::SetUp();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velotune-lists-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    // The folder and its files are removed before the base TearDown runs.
    void TearDown() override {
        std::filesystem::remove_all(folder);
        StreamTest::TearDown();
    }
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(folder / name, std::ios::binary) << text;
        return "file://" + (folder / name).string();
    }

    std::filesystem::path folder;
};

TEST_F(LocalPlaylists, OpenTheFirstEntryThatOpens) {
    server.AddStream("/live", RadioStream{});
    // The first entry is a relative local name and the second has no route, so only the third,
    // /live, can open.
    const std::string url =
        write("my radio.pls", "[playlist]\nFile1=relative.mp3\nFile2=" + server.Url("/gone") +
                                  "\nFile3=" + server.Url("/live") + "\n");
    // A space in the name, escaped in the address.
    const std::string escaped = "file://" + (folder / "my%20radio.pls").string();
    // The raw path with a space and its %20 form must both open the same file.
    for (const std::string &address : {url, escaped}) {
        SCOPED_TRACE(address);
        const uint32_t channel = open(Call::Mpeg, address);
        ASSERT_NE(channel, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
        EXPECT_TRUE(BASS_StreamFree(channel));
    }
}

TEST_F(LocalPlaylists, FailCleanlyWhenTheyCannotBeRead) {
    const std::string missing = "file://" + (folder / "missing.pls").string();
    const std::string fifo = (folder / "fifo.m3u").string();
    // A FIFO, whose opening for reading waits for a writer, so this case returns only if the
    // library refuses it without waiting.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both entries are relative local names; per the last case below, such entries are not played.
    const std::string relativeOnly = write("relative.m3u", "one.mp3\n../two.mp3\n");
    const struct {
        const char *name;
        std::string url;
        int error;
        std::string text;
    } cases[] = {
        {"missing", missing, BASS_ERROR_FILEOPEN,
         "Cannot read " + (folder / "missing.pls").string() + ": No such file or directory"},
        {"folder", "file://" + folder.string(), BASS_ERROR_FILEOPEN,
         "Not a playlist file: " + folder.string()},
        {"fifo", "file://" + fifo, BASS_ERROR_FILEOPEN, "Not a playlist file: " + fifo},
        {"another computer's", "file://radio.example/x.pls", BASS_ERROR_FILEOPEN,
         "Not a file on this computer: file://radio.example/x.pls"},
        {"entries that are local files", relativeOnly, BASS_ERROR_PLAYLIST,
         "Playlist has no entry that plays"},
    };
    // Each case needs the code and the exact text: a missing file, a folder and a FIFO give
    // BASS_ERROR_FILEOPEN. So does a file address naming another host. A playlist of local names
    // gives BASS_ERROR_PLAYLIST.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(Call::Mpeg, c.url), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.error);
        EXPECT_EQ(std::string(BASS_ErrorGetText()), c.text);
    }
    // With playlists off, the same file address is refused as a bad address, BASS_ERROR_URL. The
    // setting is restored afterwards for the rest of the test.
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 0));
    EXPECT_EQ(open(Call::Mpeg, relativeOnly), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_URL);
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1));
}

struct FaultCase {
    const char *name;
    Call call;
    int error;
    const char *text; // BASS_ErrorGetText's line
    // Takes the fixture as well as the server, so a case can keep extra servers alive on it for as
    // long as the test runs.
    std::function<std::string(StreamTest &, RadioServer &)> serve;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

// Answers every connection at once with a plain HTTP line, as a server
// that speaks no TLS answers a TLS greeting, and closes.
class PlainGreeter {
public:
    PlainGreeter() {
        // The port field is left zero, so bind takes any free loopback port, and getsockname reads
        // the chosen one back into address.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "PlainGreeter: no socket";
        port_ = ntohs(address.sin_port);
        // The thread accepts one connection, sends the line without the array's terminating zero,
        // and closes. MSG_NOSIGNAL stops a peer that has already gone from raising SIGPIPE.
        thread_ = std::thread([this] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            static constexpr char kAnswer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            (void)::send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            ::close(client);
        });
    }
    // Shutdown comes before join, since the thread may still be blocked in accept; the descriptor
    // is closed only after the thread is done with it.
    ~PlainGreeter() {
        ::shutdown(fd_, SHUT_RDWR); // ends a pending accept
        thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Declared in the derived fixture, so these are destroyed before the base's radio server.
class Faults : public StreamTest, public ::testing::WithParamInterface<FaultCase> {
public:
    // Servers a case needs beyond the radio server.
    std::vector<std::unique_ptr<testsupport::LoopbackServer>> extra;
    std::unique_ptr<PlainGreeter> plain;
};

TEST_P(Faults, FailCleanlyWithAnErrorCode) {
    const FaultCase &c = GetParam();
    // The address is built per test, so the servers a case starts live only for this test.
    const std::string url = c.serve(*this, server);
    EXPECT_EQ(open(c.call, url), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), c.error);
    EXPECT_STREQ(BASS_ErrorGetText(), c.text);
    // The line lasts until the thread's next call, which clears it.
    EXPECT_EQ(BASS_ErrorGetCode(), c.error);
    EXPECT_STREQ(BASS_ErrorGetText(), c.text);
    // A cheap call on handle 0 serves as the thread's next call, and it must leave the text empty.
    EXPECT_EQ(BASS_ChannelIsActive(0), BASS_ACTIVE_STOPPED);
    EXPECT_STREQ(BASS_ErrorGetText(), "");
    // Nothing of the failed attempt is left talking to the server.
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }));
}

// All fault streams share the path /faulty; after counts bytes, 0 by default.
std::string faultyStream(RadioServer &s, Fault fault, std::size_t after = 0) {
    RadioStream stream;
    stream.fault = fault;
    stream.fault_after_bytes = after;
    return s.AddStream("/faulty", stream);
}

std::string codecStream(RadioServer &s, AudioCodec codec, int kbps) {
    RadioStream stream;
    stream.codec = codec;
    stream.bitrate_kbps = kbps;
    return s.AddStream("/other", stream);
}

std::string rawAnswer(StreamTest &test, const std::string &bytes) {
    // The cast holds because every FaultCase runs in the Faults fixture.
    auto &self = static_cast<Faults &>(test);
    // The handler sends the same bytes to any request, unchanged, and the server is kept in extra
    // so it is still listening when the open connects.
    self.extra.push_back(std::make_unique<testsupport::LoopbackServer>(
        [bytes](const testsupport::HttpRequest &, testsupport::Connection &c) { c.Send(bytes); }));
    return self.extra.back()->Url("/");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(FaultCase{"connection_refused", Call::Mpeg, BASS_ERROR_CONNECT,
                                "Connection refused",
                                [](StreamTest &, RadioServer &) {
                                    uint16_t port = 0;
                                    {
                                        // The server is destroyed at the end of the block, so the
                                        // port it held is left with nothing listening and the
                                        // connection is refused.
                                        testsupport::LoopbackServer closed(
                                            testsupport::HttpResponse{});
                                        port = closed.Port();
                                    }
                                    return "http://127.0.0.1:" + std::to_string(port) + "/";
                                }},
                      FaultCase{"cannot_reach", Call::Mpeg, BASS_ERROR_CONNECT,
                                "Cannot reach 255.255.255.255",
                                // Refused on this host before a packet leaves.
                                [](StreamTest &, RadioServer &) {
                                    return std::string("http://255.255.255.255:1/");
                                }},
                      FaultCase{"not_found", Call::Mpeg, BASS_ERROR_HTTP, "HTTP/1.1 404 Not Found",
                                [](StreamTest &, RadioServer &s) {
                                    return s.Url("/missing");
                                }},
                      FaultCase{"server_error", Call::Mpeg, BASS_ERROR_HTTP,
                                "HTTP/1.1 500 Internal Server Error",
                                [](StreamTest &, RadioServer &s) {
                                    testsupport::HttpResponse error;
                                    error.status = 500;
                                    error.reason = "Internal Server Error";
                                    return s.AddResponse("/error", error);
                                }},
                      FaultCase{"icy_error_status", Call::Mpeg, BASS_ERROR_HTTP,
                                "ICY 404 Resource Not Found",
                                [](StreamTest &fixture, RadioServer &) {
                                    return rawAnswer(fixture, "ICY 404 Resource Not Found\r\n\r\n");
                                }},
                      FaultCase{"not_http_at_all", Call::Mpeg, BASS_ERROR_HTTP, "",
                                [](StreamTest &fixture, RadioServer &) {
                                    return rawAnswer(fixture, "SSH-2.0-OpenSSH_9.2\r\n");
                                }},
                      FaultCase{"redirect_loop", Call::Mpeg, BASS_ERROR_HTTP, "HTTP/1.1 302 Found",
                                [](StreamTest &, RadioServer &s) {
                                    // /a and /b send to each other, so the chain never ends in a
                                    // stream, and the failure reports the last 302 line.
                                    s.AddRedirect("/b", "/a");
                                    return s.AddRedirect("/a", "/b");
                                }},
                      FaultCase{"six_redirects", Call::Mpeg, BASS_ERROR_HTTP, "HTTP/1.1 302 Found",
                                [](StreamTest &, RadioServer &s) {
                                    s.AddStream("/r6", RadioStream{});
                                    // Routes /r0 to /r5 each send on to the next, which makes six
                                    // redirects before the stream at /r6. The test that follows
                                    // three redirects succeeds; here six must fail, showing the
                                    // last redirect's line.
                                    for (int i = 5; i >= 0; --i)
                                        s.AddRedirect("/r" + std::to_string(i),
                                                      "/r" + std::to_string(i + 1));
                                    return s.Url("/r0");
                                }},
                      FaultCase{"never_answers", Call::Mpeg, BASS_ERROR_TIMEOUT,
                                "No answer from 127.0.0.1",
                                [](StreamTest &, RadioServer &s) {
                                    return faultyStream(s, Fault::NoAnswer);
                                }},
                      FaultCase{"head_but_no_audio", Call::Mpeg, BASS_ERROR_TIMEOUT,
                                "No audio from 127.0.0.1",
                                [](StreamTest &, RadioServer &s) {
                                    // The head arrives but no audio byte follows, which gives a
                                    // time-out with its own text, set apart from the no-answer
                                    // case above.
                                    return faultyStream(s, Fault::StallAfter, 0);
                                }},
                      FaultCase{"empty_body", Call::Mpeg, BASS_ERROR_FORMAT, "Not an MP3 stream",
                                [](StreamTest &, RadioServer &s) {
                                    return faultyStream(s, Fault::DropAfter, 0);
                                }},
                      FaultCase{"garbage_instead_of_audio", Call::Mpeg, BASS_ERROR_FORMAT,
                                "Not an MP3 stream",
                                [](StreamTest &, RadioServer &s) {
                                    return faultyStream(s, Fault::Garbage);
                                }},
                      FaultCase{"header_line_of_a_megabyte", Call::Mpeg, BASS_ERROR_HTTP, "",
                                [](StreamTest &, RadioServer &s) {
                                    return faultyStream(s, Fault::HugeHeaderLine);
                                }},
                      FaultCase{"aac_call_on_mp3", Call::Aac, BASS_ERROR_FORMAT,
                                "Not an AAC stream: it sends MP3, choose Format → MP3/MP4",
                                [](StreamTest &, RadioServer &s) {
                                    return s.AddStream("/mp3", RadioStream{});
                                }},
                      FaultCase{"ac3_call_on_mp3", Call::Ac3, BASS_ERROR_FORMAT,
                                "Not an AC3 stream: it sends MP3, choose Format → MP3/MP4",
                                [](StreamTest &, RadioServer &s) {
                                    return s.AddStream("/mp3", RadioStream{});
                                }},
                      FaultCase{"mp3_call_on_ac3", Call::Mpeg, BASS_ERROR_FORMAT,
                                "Not an MP3 stream: it sends AC3, choose Format → AC3",
                                [](StreamTest &, RadioServer &s) {
                                    return codecStream(s, AudioCodec::Ac3, 192);
                                }},
                      FaultCase{"playlist_of_garbage", Call::Mpeg, BASS_ERROR_PLAYLIST,
                                "Playlist has no entry that plays",
                                [](StreamTest &, RadioServer &s) {
                                    // The length 12 is passed so the string keeps its embedded
                                    // zero and the byte after it, which a plain C-string
                                    // constructor would cut off.
                                    return s.AddPlaylist(
                                        "/radio.pls", "audio/x-scpls",
                                        std::string("\x01\x02garbage\xff\x00\x7f", 12));
                                }},
                      FaultCase{"playlist_pointing_at_itself", Call::Mpeg, BASS_ERROR_PLAYLIST,
                                "Playlist has no entry that plays",
                                [](StreamTest &, RadioServer &s) {
                                    return s.AddPlaylist("/self.m3u", "audio/x-mpegurl",
                                                         "/self.m3u\n");
                                }},
                      FaultCase{"playlist_of_dead_entries", Call::Mpeg, BASS_ERROR_PLAYLIST,
                                "Playlist has no entry that plays",
                                [](StreamTest &, RadioServer &s) {
                                    // Two entries are paths with no route and the third is a local
                                    // file, so no entry plays.
                                    return s.AddPlaylist("/dead.pls", "audio/x-scpls",
                                                         "[playlist]\nFile1=/gone\nFile2=/gone2\n"
                                                         "File3=file:///etc/passwd\n");
                                }},
                      FaultCase{"web_page", Call::Mpeg, BASS_ERROR_PLAYLIST,
                                "Playlist has no entry that plays",
                                [](StreamTest &, RadioServer &s) {
                                    return s.AddPlaylist("/index.html", "text/html",
                                                         "<html><body>Not a stream</body></html>");
                                }},
                      FaultCase{"https_to_a_plain_server", Call::Mpeg, BASS_ERROR_CONNECT,
                                "Secure connection failed to 127.0.0.1",
                                [](StreamTest &fixture, RadioServer &) {
                                    // The greeter is kept on the fixture so it outlives the open
                                    // that connects to it.
                                    auto &self = static_cast<Faults &>(fixture);
                                    self.plain = std::make_unique<PlainGreeter>();
                                    return "https://127.0.0.1:" +
                                           std::to_string(self.plain->Port()) + "/";
                                }},
                      FaultCase{"unsupported_scheme", Call::Mpeg, BASS_ERROR_URL, "",
                                [](StreamTest &, RadioServer &) {
                                    return std::string("ftp://127.0.0.1/x");
                                }},
                      FaultCase{"not_an_address", Call::Mpeg, BASS_ERROR_URL, "",
                                [](StreamTest &, RadioServer &) {
                                    return std::string("radio");
                                }},
                      FaultCase{"malformed_address", Call::Mpeg, BASS_ERROR_URL, "",
                                [](StreamTest &, RadioServer &) {
                                    return std::string("http://[::1/x");
                                }}),
    [](const auto &c) { return std::string(c.param.name); });

// Maps a curl code, an OS errno and a certificate check result to the user's line with the host.
// ECONNREFUSED gives a line with no host; unreach errors and a reset while receiving give Cannot
// reach. The certificate results are sorted into another name, expired, not valid yet, unknown
// authority, or a plain refusal for any other. A malformed address and an odd server reply give an
// empty line.
TEST(FailureText, NamesTheFaultAndTheHost) {
    const struct {
        CURLcode code;
        long osErrno;
        long verifyResult;
        const char *text;
    } cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, 0, "Unknown host radio.example"},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, "Connection refused"},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, "Cannot reach radio.example"},
        {CURLE_COULDNT_CONNECT, EHOSTUNREACH, 0, "Cannot reach radio.example"},
        {CURLE_RECV_ERROR, ECONNRESET, 0, "Cannot reach radio.example"},
        {CURLE_OPERATION_TIMEDOUT, 0, 0, "No answer from radio.example"},
        {CURLE_SSL_CONNECT_ERROR, 0, 0, "Secure connection failed to radio.example"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNSPECIFIED,
         "Certificate of radio.example refused: made out to another name"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_HOSTNAME_MISMATCH,
         "Certificate of radio.example refused: made out to another name"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED,
         "Certificate of radio.example refused: expired"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_NOT_YET_VALID,
         "Certificate of radio.example refused: not valid yet"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         "Certificate of radio.example refused: unknown authority"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "Certificate of radio.example refused: unknown authority"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_REVOKED,
         "Certificate of radio.example refused"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, 0, "Certificate of radio.example refused"},
        {CURLE_URL_MALFORMAT, 0, 0, ""},
        {CURLE_WEIRD_SERVER_REPLY, 0, 0, ""},
    };
    for (const auto &c : cases) {
        // curl's own text for each code labels any failure that shows.
        SCOPED_TRACE(curl_easy_strerror(c.code));
        EXPECT_EQ(audio::FailureText({c.code, c.osErrno, c.verifyResult}, "radio.example"), c.text);
    }
    // HostOf drops the scheme, port, path and query, and gives an empty string for a text that is
    // not an address.
    EXPECT_EQ(audio::HostOf("https://radio.example:8443/live?x=1"), "radio.example");
    EXPECT_EQ(audio::HostOf("not an address"), "");
}

TEST_F(StreamTest, CancelEndsTheOpeningsUnderWayAndNoLaterOne) {
    RadioStream silent;
    silent.fault = Fault::NoAnswer;
    const std::string direct = server.AddStream("/silent", silent);
    const std::string listed =
        server.AddPlaylist("/radio.m3u", "audio/x-mpegurl", server.Url("/silent") + "\n");
    // Each opening runs on its own thread and reads the error code there, so the result pair holds
    // that thread's error rather than the test thread's.
    const auto opening = [](const std::string &url) {
        return std::async(std::launch::async, [url] {
            const uint32_t channel = open(Call::Mpeg, url);
            return std::make_pair(channel, BASS_ErrorGetCode());
        });
    };
    auto first = opening(direct);
    auto second = opening(listed); // waits on the playlist's entry
    // Both connections have to be open before the cancel, so the playlist opening is caught
    // waiting on its entry, not before it starts.
    ASSERT_TRUE(WaitFor([&] { return server.ActiveStreams() == 2; }));
    // The cancel call itself must leave the calling thread's error at BASS_OK.
    BASS_StreamCancelOpenings();
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    // Far beyond a cancel, well short of the time-out that would end them.
    for (auto *result : {&first, &second}) {
        // The deadline is a fifth of audio::kHeadTimeout; each opening must give 0 and
        // BASS_ERROR_CANCEL.
        ASSERT_EQ(result->wait_for(audio::kHeadTimeout / 5), std::future_status::ready);
        const auto [channel, error] = result->get();
        EXPECT_EQ(channel, 0u);
        EXPECT_EQ(error, BASS_ERROR_CANCEL);
    }
    // StreamThreadsEnded and StreamThreads come from the support header; here the cancelled
    // openings must leave no stream thread running.
    EXPECT_TRUE(StreamThreadsEnded());
    // Their connections are closed: the server's handlers see them go.
    EXPECT_TRUE(WaitFor([&] { return server.ActiveStreams() == 0; }));

    // An opening after the cancel goes on as ever.
    const uint32_t later = open(Call::Mpeg, server.AddStream("/live", RadioStream{}));
    // The later opening succeeds with an empty error text, so the cancel does not carry over to
    // openings begun after it.
    ASSERT_NE(later, 0u) << BASS_ErrorGetCode();
    EXPECT_STREQ(BASS_ErrorGetText(), "");
    EXPECT_GT(StreamThreads(), 0);
    EXPECT_TRUE(BASS_StreamFree(later));
    EXPECT_TRUE(StreamThreadsEnded());
}

// Traces each state change: a new channel is stopped; play, pause, play and stop report their
// states. A freed handle reads as stopped and sets BASS_ERROR_HANDLE.
TEST_F(StreamTest, IsActiveFollowsPlayPauseStopAndFree) {
    const uint32_t channel = open(Call::Mpeg, server.AddStream("/live", RadioStream{}));
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(BASS_ChannelPause(channel));
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PAUSED);
    ASSERT_TRUE(BASS_ChannelPlay(channel, false));
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(BASS_ChannelStop(channel));
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_STOPPED);
    ASSERT_TRUE(BASS_StreamFree(channel));
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(StreamTest, IsActiveStallsWhileNothingArrivesAndStopsAtTheEndOfAFile) {
    RadioStream stalling;
    stalling.fault = Fault::StallAfter;
    stalling.fault_after_bytes = 24000; // 1.5 s, then the server goes quiet
    const uint32_t stalled = open(Call::Mpeg, server.AddStream("/stall", stalling));
    RadioStream file;
    file.content_length = 24000;
    const uint32_t finite = open(Call::Mpeg, server.AddStream("/file.mp3", file));
    ASSERT_NE(stalled, 0u);
    ASSERT_NE(finite, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stalled, false));
    ASSERT_TRUE(BASS_ChannelPlay(finite, false));
    // The stalled channel must turn STALLED after playing what arrived, and it stays STALLED
    // below. The channel with a length of 24000 must end as STOPPED.
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(stalled) == BASS_ACTIVE_STALLED; }));
    EXPECT_GT(PlayedSeconds(stalled), 1.0); // it played what came first
    EXPECT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(finite) == BASS_ACTIVE_STOPPED; }));
    EXPECT_GT(PlayedSeconds(finite), 1.0);
    // A file's end is no drop: it is not fetched again.
    EXPECT_EQ(server.RequestTimes("/file.mp3").size(), 1u);
    // A stall is no end: the stalled channel holds, ready for more.
    EXPECT_EQ(BASS_ChannelIsActive(stalled), BASS_ACTIVE_STALLED);
    EXPECT_TRUE(BASS_StreamFree(stalled));
    EXPECT_TRUE(BASS_StreamFree(finite));
}

TEST_F(StreamTest, ReconnectsAreNoneWhileTheAudioFlows) {
    const uint32_t channel = open(Call::Mpeg, server.AddStream("/live", RadioStream{}));
    ASSERT_NE(channel, 0u);
    const char *reason = "unset";
    // A live channel that has not reconnected reports zero, with the reason set to an empty string
    // and BASS_OK; a null reason pointer is accepted.
    EXPECT_EQ(BASS_StreamGetReconnects(channel, &reason), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(BASS_StreamGetReconnects(channel, nullptr), 0u);
    ASSERT_TRUE(BASS_StreamFree(channel));
    // After free the count is zero with BASS_ERROR_HANDLE, and the reason is still set to an empty
    // string.
    EXPECT_EQ(BASS_StreamGetReconnects(channel, &reason), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_STREQ(reason, "");
}

TEST_F(StreamTest, RejectsArgumentsItDoesNotSupport) {
    EXPECT_EQ(BASS_StreamCreateURL(nullptr, 0, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    const std::string url = server.AddStream("/s", RadioStream{});
    // A nonzero offset is refused as a parameter error, as a null address is.
    EXPECT_EQ(BASS_StreamCreateURL(url.c_str(), 100, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    // No request reached the server, so both refusals come before any connection.
    EXPECT_TRUE(server.Loopback().Requests().empty());
}

// Holds the output thread inside its render of the channel it is attached
// to, from Close until Open: meanwhile every wait for a render boundary of
// that device (a hold's, a stop's, a new chain's, a free's) waits too.
class RenderGate final : public audio::OutputTap {
public:
    // Runs on the output thread for each render of the attached channel. Open, it returns at once.
    // Closed, it marks the render held, wakes WaitHeld, and blocks until Open. The one condition
    // variable serves both directions, hence notify_all.
    void Played(const float *, std::size_t) noexcept override {
        std::unique_lock lock(mutex_);
        if (open_)
            return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        held_ = false;
    }

    bool AttachTo(uint32_t channel) {
        return audio::Engine::Instance().AddTap(channel, *this) == BASS_OK;
    }
    // Only clears the flag; the hold begins at the next render of the channel.
    void Close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Whether a render is held within a few seconds.
    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        // True once a render is held; false if five seconds pass first.
        return changed_.wait_for(lock, 5s, [this] { return held_; });
    }
    // The flag is set under the lock and the wake-up sent after it is released, so the held render
    // sees open_ when it wakes.
    void Open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool held_ = false;
};

// A call on another channel than the one whose hold waits; true when it
// did what it was asked.
struct OtherChannelCall {
    const char *name;
    // A plain function pointer, so the captureless lambdas in the instantiation convert to it.
    bool (*call)(uint32_t channel);
};

void PrintTo(const OtherChannelCall &c, std::ostream *os) {
    *os << c.name;
}

class WaitForSilence : public StreamTest, public ::testing::WithParamInterface<OtherChannelCall> {};

// A hold returns once the channel has faded out, which needs a render of its
// device to end; here one never ends while the gate is closed. Two holds of
// the channel at once: one changes its state and waits, the other finds it
// held and returns at once. While the first still waits, a call on another
// channel comes back.
TEST_P(WaitForSilence, HoldsUpNoCallOnAnotherChannel) {
    const uint32_t held = open(Call::Mpeg, server.AddStream("/held", RadioStream{}));
    const uint32_t other = open(Call::Mpeg, server.AddStream("/other", RadioStream{}));
    ASSERT_NE(held, 0u);
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(BASS_ChannelPlay(held, false));
    ASSERT_TRUE(BASS_ChannelPlay(other, false));
    RenderGate gate;
    ASSERT_TRUE(gate.AttachTo(held));
    // Closed before waiting, so from WaitHeld on the output thread is parked inside a render of
    // the held channel.
    gate.Close();
    ASSERT_TRUE(gate.WaitHeld());

    std::atomic<int> holds{0};
    std::atomic<int> refused{0};
    // The hold is a pause: success counts in holds, and a refusal with BASS_ERROR_ALREADY counts
    // in refused.
    const auto hold = [&] {
        if (BASS_ChannelPause(held))
            ++holds;
        else if (BASS_ErrorGetCode() == BASS_ERROR_ALREADY)
            ++refused;
    };
    std::array<std::thread, 2> holders{std::thread(hold), std::thread(hold)};
    // One refusal means the other pause has already changed the state and is waiting for silence.
    const bool oneWaits = WaitFor([&] { return refused.load() == 1; });
    EXPECT_TRUE(oneWaits) << "one hold waited behind the other's wait for silence";
    std::atomic<bool> done{false};
    bool succeeded = false;
    std::thread caller;
    // The other call is made only when the wait was seen, so caller may never be started, which
    // the joinable check below allows for.
    if (oneWaits) {
        caller = std::thread([&] {
            succeeded = GetParam().call(other);
            done = true;
        });
        EXPECT_TRUE(WaitFor([&] { return done.load(); }))
            << "the call waited behind a hold of another channel";
    }
    // No pause can have returned yet, since the render it waits on is still held by the gate.
    EXPECT_EQ(holds.load(), 0); // the render it waits for has not ended
    // Opening the gate ends the held render, which lets the waiting pause return.
    gate.Open();
    for (std::thread &holder : holders)
        holder.join();
    if (caller.joinable())
        caller.join();
    // succeeded is a plain bool and is read only after the join, which orders it after the
    // caller's write; if the call never ran it stays false and fails here.
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(holds.load(), 1);
    EXPECT_TRUE(BASS_StreamFree(held));
    EXPECT_TRUE(BASS_StreamFree(other));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WaitForSilence,
    ::testing::Values(OtherChannelCall{"GetPosition",
                                       [](uint32_t channel) {
                                           // A position other than all ones counts as success.
                                           return BASS_ChannelGetPosition(channel, BASS_POS_BYTE) !=
                                                  static_cast<uint64_t>(-1);
                                       }},
                      OtherChannelCall{"GetTags",
                                       [](uint32_t channel) {
                                           // Every channel in this file is opened with
                                           // BASS_STREAM_STATUS, so a live one always has an HTTP
                                           // tag block.
                                           return BASS_ChannelGetTags(channel, BASS_TAG_HTTP) !=
                                                  nullptr;
                                       }},
                      OtherChannelCall{"GetData",
                                       [](uint32_t channel) {
                                           std::array<float, 512> bins{};
                                           // An FFT1024 request fills 512 floats, and a nonzero
                                           // return counts as success.
                                           return BASS_ChannelGetData(channel, bins.data(),
                                                                      BASS_DATA_FFT1024) != 0;
                                       }},
                      OtherChannelCall{"SetVolume",
                                       [](uint32_t channel) {
                                           return BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL,
                                                                           0.5f);
                                       }},
                      OtherChannelCall{"Play",
                                       [](uint32_t channel) {
                                           // The other channel is already playing, so this call
                                           // must return true while the held channel's pause still
                                           // waits.
                                           return BASS_ChannelPlay(channel, false);
                                       }}),
    [](const auto &c) { return std::string(c.param.name); });

} // namespace
