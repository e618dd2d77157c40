// HLS stations through audio.h on the null device, against the loopback HLS
// server: every segment kind, master playlists, titles from ID3 tags, the
// faults a live station shows and bad input; and the pure parts (playlist
// text, ID3 tags) with tables of cases.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/format/hls_id3.h"
#include "audio/format/hls_playlist.h"
#include "tests/audio/stream_test_support.h"
#include "tests/support/hls_server.h"

namespace {

using namespace streamtest;
using testsupport::HlsServer;
using testsupport::HlsStation;
using testsupport::HlsVariant;
using testsupport::SegmentKind;

// Views the string's bytes without copying; the span lives only as long as the string.
std::span<const uint8_t> bytesOf(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// ---- Playlist text ----------------------------------------------------

TEST(HlsPlaylist, TellsHlsFromOtherPlaylists) {
    // hls requires the #EXTM3U header together with an HLS tag; a plain M3U that has only #EXTINF
    // is not HLS, and master depends on #EXT-X-STREAM-INF.
    const struct {
        const char *name;
        std::string text;
        bool hls;
        bool master;
    } cases[] = {
        {"media", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\na.ts\n", true, false},
        {"master", "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nv.m3u8\r\n", true, true},
        {"byte order mark", "\xEF\xBB\xBF#EXTM3U\n#EXT-X-TARGETDURATION:2\n", true, false},
        {"plain M3U", "#EXTM3U\n#EXTINF:-1,Radio\nhttp://radio.example/live\n", false, false},
        {"tag without the header", "#EXT-X-TARGETDURATION:6\na.ts\n", false, false},
        {"empty", "", false, false},
    };
    // The byte order mark and CRLF line ends must not hide the header.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio::IsHlsPlaylist(c.text), c.hls);
        EXPECT_EQ(audio::IsMasterPlaylist(c.text), c.master);
    }
}

// A relative variant URI is resolved against the master's directory, so high.m3u8 becomes
// .../hls/high.m3u8.
TEST(HlsPlaylist, ChoosesTheAudioVariantOfTheHighestBandwidth) {
    const std::string base = "http://radio.example/hls/master.m3u8";
    const struct {
        const char *name;
        std::string text;
        std::optional<std::string> chosen;
    } cases[] = {
        {"highest bandwidth",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nlow.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=256000\nhigh.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=128000\nmid.m3u8\n",
         "http://radio.example/hls/high.m3u8"},
        {"audio before video",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000,CODECS=\"avc1.42e00a,mp4a.40.2\"\n"
         "video.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n",
         "http://radio.example/hls/audio.m3u8"},
        {"only video", "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"avc1.4d401f,mp4a.40.2\"\nv.m3u8\n",
         "http://radio.example/hls/v.m3u8"},
        {"the only one, absolute",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://cdn.example/a.m3u8\n",
         "http://cdn.example/a.m3u8"},
        {"not http", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n", std::nullopt},
        {"no address", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", std::nullopt},
        {"bogus bandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=x,CODECS=\"mp4a\nonly.m3u8\n",
         "http://radio.example/hls/only.m3u8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio::ChooseVariant(c.text, base), c.chosen);
    }
}

TEST(HlsPlaylist, ListsTheSegmentsOfAMediaPlaylist) {
    // The base's query string is dropped when resolving, while a segment's own query stays as
    // written.
    const auto playlist = audio::ParseMediaPlaylist(
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:41\n#EXTINF:2,\nseg41.aac\n"
        "#EXTINF:2,\n/other/seg42.aac\n#EXTINF:2,\nchunks/43.ts?token=a%20b&x=1\n"
        "#EXTINF:2,\n../up/44.aac\n#EXTINF:2,\nHTTPS://cdn.example/45.aac\n"
        "#EXTINF:2,\nftp://cdn.example/46.aac\n#EXT-X-ENDLIST\n",
        "http://radio.example/live/index.m3u8?session=7");
    // sequence comes from #EXT-X-MEDIA-SEQUENCE, so segments[0] is number 41.
    EXPECT_EQ(playlist.sequence, 41u);
    // Scheme case folds to lowercase (HTTPS becomes https), "../up" climbs out of /live, and the
    // ftp entry is left empty rather than removed, so there are still six entries.
    EXPECT_EQ(playlist.segments,
              (std::vector<std::string>{
                  "http://radio.example/live/seg41.aac", "http://radio.example/other/seg42.aac",
                  "http://radio.example/live/chunks/43.ts?token=a%20b&x=1",
                  "http://radio.example/up/44.aac", "https://cdn.example/45.aac", ""}));
    // #EXT-X-ENDLIST marks the playlist as ended.
    EXPECT_TRUE(playlist.ended);
    EXPECT_EQ(playlist.target_seconds, 2.0);
    EXPECT_EQ(playlist.init, "");
    EXPECT_FALSE(playlist.encrypted);
    EXPECT_FALSE(playlist.byte_ranges);
}

// What tells whether a station's segments can go into a time-shift buffer.
TEST(HlsPlaylist, TellsTheInitSectionEncryptionAndByteRanges) {
    // A fixed header with one segment; each case adds tags before that segment.
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n";
    const struct {
        const char *name;
        std::string tags;
        std::string init;
        bool encrypted;
        bool byte_ranges;
    } cases[] = {
        {"init section", "#EXT-X-MAP:URI=\"init.mp4\"\n", "http://radio.example/live/init.mp4",
         false, false},
        {"AES-128", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n", "", true, false},
        {"sample AES", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n", "", true, false},
        {"key turned off", "#EXT-X-KEY:METHOD=NONE\n", "", false, false},
        {"byte range", "#EXT-X-BYTERANGE:1000@0\n", "", false, true},
        {"init section's byte range", "#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"720@0\"\n",
         "http://radio.example/live/all.mp4", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto playlist = audio::ParseMediaPlaylist(head + c.tags + "#EXTINF:6,\na.ts\n",
                                                        "http://radio.example/live/index.m3u8");
        EXPECT_EQ(playlist.init, c.init);
        EXPECT_EQ(playlist.encrypted, c.encrypted);
        EXPECT_EQ(playlist.byte_ranges, c.byte_ranges);
        EXPECT_EQ(playlist.segments.size(), 1u);
    }
}

// ---- ID3 tags -----------------------------------------------------------

// A tag of version `version` around `frames`, its size as given or true.
std::string tag(int version, const std::string &frames, std::optional<uint32_t> size = {}) {
    // A size given as an argument replaces the true one, so tests can write tags that claim more
    // bytes than they hold.
    const uint32_t n = size.value_or(static_cast<uint32_t>(frames.size()));
    // The header is "ID3", the major version, a zero revision byte and a zero flags byte.
    std::string out = std::string("ID3") + static_cast<char>(version) + std::string(2, '\0');
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((n >> (7 * i)) & 0x7F);
    return out + frames;
}

// A frame is a 4-character id, a size, two zero flag bytes, then the body; the body's first byte
// is the text encoding.
std::string frame(const std::string &id, const std::string &body, int version = 4,
                  std::optional<uint32_t> size = {}) {
    const uint32_t n = size.value_or(static_cast<uint32_t>(body.size()));
    std::string out = id;
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>(version == 4 ? (n >> (7 * i)) & 0x7F : (n >> (8 * i)) & 0xFF);
    return out + std::string(2, '\0') + body;
}

TEST(HlsId3, TakesTheTitleAndArtistOfATag) {
    // Encoding byte 3 is UTF-8; 0 (used below) is ISO-8859-1 and 1 is UTF-16 with a byte order
    // mark.
    const std::string artist = frame("TPE1", "\3Artist");
    const std::string title = frame("TIT2", "\3Song");
    const struct {
        const char *name;
        std::string bytes;
        std::optional<std::string> meta;
    } cases[] = {
        {"2.4, UTF-8", tag(4, artist + title), "StreamTitle='Artist - Song';"},
        {"2.3, ISO-8859-1",
         tag(3, frame("TIT2", std::string("\0Caf\xE9", 5), 3) +
                    frame("TPE1", std::string("\0Band", 5), 3)),
         "StreamTitle='Band - Caf\xC3\xA9';"},
        {"UTF-16 with a byte order mark",
         tag(3, frame("TIT2", std::string("\1\xFF\xFEH\0i\0", 7), 3)), "StreamTitle='Hi';"},
        {"2.2", tag(2, std::string("TT2\0\0\5\0Song", 11)), "StreamTitle='Song';"},
        {"title alone", tag(4, title), "StreamTitle='Song';"},
        {"no title", tag(4, artist), std::nullopt},
        {"not a tag", "\xFF\xF1\x50\x80", std::nullopt},
        {"header cut short", std::string("ID3\4\0", 5), std::nullopt},
        {"frame larger than the tag", tag(4, frame("TIT2", "\3Song", 4, 0x0FFFFFFF)), std::nullopt},
        {"frame larger than the bytes", tag(4, title + frame("TPE1", "\3A", 4, 5000)),
         "StreamTitle='Song';"},
        {"tag larger than the bytes", tag(4, artist + title, 0x0FFFFFFF),
         "StreamTitle='Artist - Song';"},
        {"size not syncsafe", tag(4, title).replace(6, 1, "\x80"), std::nullopt},
        {"frame cut in its header", tag(4, title + std::string("TPE1\0\0", 6)),
         "StreamTitle='Song';"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio::Id3TitleMeta(bytesOf(c.bytes)), c.meta);
    }
}

TEST(HlsId3, MeasuresTheTagsAtTheStart) {
    const std::string tagged = tag(4, frame("TIT2", "\3Song"));
    std::string withFooter = tagged;
    // Byte 5 holds the flags; 0x10 marks a footer, which adds 10 bytes after the frames.
    withFooter[5] = '\x10';
    const struct {
        const char *name;
        std::string bytes;
        std::size_t tagBytes;
    } cases[] = {
        {"one tag", tagged + "\xFF\xF1", tagged.size()},
        {"two tags", tagged + tagged + "\xFF\xF1", 2 * tagged.size()},
        {"a footer", withFooter + std::string(10, '\0') + "\xFF", withFooter.size() + 10},
        {"larger than the bytes", tag(4, "", 5000) + "\xFF\xF1", 12},
        {"none", "\xFF\xF1\x50", 0},
        {"size not syncsafe", tag(4, "").replace(6, 1, "\x80"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio::Id3TagBytes(bytesOf(c.bytes)), c.tagBytes);
    }
}

// One TS packet with `payload` (a PES packet) on `pid`, starting a unit.
std::string tsPacket(uint16_t pid, const std::string &payload, bool unit_start = true) {
    // Sync byte 0x47, the unit-start bit 0x40 joined to the top 5 bits of the 13-bit PID, the
    // PID's low byte, then 0x10 for payload only.
    std::string packet{'\x47', static_cast<char>((unit_start ? 0x40 : 0) | (pid >> 8)),
                       static_cast<char>(pid & 0xFF), '\x10'};
    packet += payload;
    // Pads to the fixed 188-byte packet, so a payload of up to 184 bytes fits.
    packet.resize(188, '\xFF');
    return packet;
}

std::string pesOf(const std::string &body) {
    // PES start code 00 00 01, stream id 0xBD, a zero packet length, flag bytes 0x80 and 0, and a
    // header data length of 0, so the ID3 tag follows at once.
    return std::string("\0\0\1\xBD\0\0\x80\0\0", 9) + body;
}

TEST(HlsId3, TakesTheLastTimedTagOfATransportStream) {
    const std::string first = tag(4, frame("TIT2", "\3One"));
    const std::string second = tag(4, frame("TIT2", "\3Two"));
    // A tag longer than one packet, continued in the next of its PID.
    const std::string longTitle(300, 'x');
    const std::string spanning = pesOf(tag(4, frame("TIT2", "\3" + longTitle)));
    const struct {
        const char *name;
        std::string bytes;
        std::optional<std::string> meta;
    } cases[] = {
        {"two tags",
         tsPacket(0x102, pesOf(first)) + tsPacket(0x100, "") + tsPacket(0x102, pesOf(second)),
         "StreamTitle='Two';"},
        {"over two packets",
         tsPacket(0x102, spanning.substr(0, 184)) + tsPacket(0x101, "") +
             tsPacket(0x102, spanning.substr(184), false),
         "StreamTitle='" + longTitle + "';"},
        {"cut short", tsPacket(0x102, spanning.substr(0, 184)), std::nullopt},
        {"no tag", tsPacket(0x100, pesOf("\xFF\xF1")), std::nullopt},
        {"not a stream", "<html>", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio::TimedId3TitleMeta(bytesOf(c.bytes)), c.meta);
    }
}

// ---- Stations -------------------------------------------------------------

enum class Call { Mpeg, Aac };

// Opens a URL through the generic creation call or the AAC one, both with status tags and no
// callback.
uint32_t open(Call call, const std::string &url) {
    return call == Call::Mpeg
               ? BASS_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr)
               : BASS_AAC_StreamCreateURL(url.c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
}

// Returns the reason for the current reconnect attempts, or "" when the call leaves it null, and
// writes their count through `count`.
std::string reasonOf(uint32_t channel, uint32_t &count) {
    const char *reason = nullptr;
    count = BASS_StreamGetReconnects(channel, &reason);
    return reason != nullptr ? reason : "";
}

class HlsTest : public streamtest::NullDeviceTest {
protected:
    // A fatal ASSERT in the base SetUp only returns from that function, so it is checked here
    // before going on.
    void SetUp() override {
        streamtest::NullDeviceTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // Playlist reading is turned on for every test; one test switches it off and on itself.
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1));
#ifdef HLS_TEST_SHIFT_MINUTES
        // Every station through a time-shift buffer, in a folder of the
        // program's own. setenv is not thread-safe: no channel, whose
        // threads may read the environment, exists here.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        setenv("XDG_CACHE_HOME", ::testing::TempDir().c_str(), 1);
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, HLS_TEST_SHIFT_MINUTES));
#endif
    }
    // Frees each channel that play() opened; channels from open() directly are freed by their
    // tests.
    void TearDown() override {
        for (const uint32_t channel : channels_)
            BASS_StreamFree(channel);
    }

    // Opens and plays `url` with a tap on it; 0 when it does not open.
    uint32_t play(const std::string &url, Call call = Call::Mpeg) {
        // open() leaves the error code in BASS, where the caller can read it when this returns 0.
        const uint32_t channel = open(call, url);
        if (channel == 0)
            return 0;
        // Recorded before the tap is attached, so TearDown frees the channel even if attaching
        // fails.
        channels_.push_back(channel);
        EXPECT_TRUE(tap_.AttachTo(channel));
        EXPECT_TRUE(BASS_ChannelPlay(channel, false));
        return channel;
    }

    // Waits for `seconds` more of play, then checks that it is the
    // station's tone.
    void expectTone(double hz, double seconds = 1.5) {
        // The samples gathered since the last call are taken and discarded, then the count is read
        // again as the starting point.
        tap_.TakeLeft();
        const std::size_t from = tap_.TakeLeft().size();
        // Waits for `seconds` of samples at the output rate past that starting point, up to 10 s.
        ASSERT_TRUE(WaitFor(
            [&] {
                return tap_.TakeLeft().size() >=
                       from + static_cast<std::size_t>(seconds * audio::kOutputRateHz);
            },
            10s));
        const std::vector<float> left = tap_.TakeLeft();
        const std::size_t last = from;
        // The pitch must be within 5% of `hz`, and the RMS above 0.25, to rule out near-silence at
        // the right pitch.
        EXPECT_NEAR(ToneHz(left, last), hz, hz * 0.05);
        EXPECT_GT(Rms(left, last), 0.25);
    }

    // The loopback HLS server that every test's stations are added to.
    HlsServer server;
    // Records the left channel of whatever play() attached it to.
    CaptureTap tap_;
    // Channels opened through play(), freed in TearDown.
    std::vector<uint32_t> channels_;
};

struct KindCase {
    const char *name;
    SegmentKind kind;
    Call call;
};

void PrintTo(const KindCase &c, std::ostream *out) {
    *out << c.name;
}

// Each segment kind played through a creation call that should open it.
class HlsKindTest : public HlsTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(HlsKindTest, PlaysTheTone) {
    HlsStation station;
    station.kind = GetParam().kind;
    const uint32_t channel = play(server.AddStation("/live", station), GetParam().call);
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
    expectTone(testsupport::kToneHz, 2.5);
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PLAYING);
}

// Fragmented MP4 is tried only through the AAC call.
INSTANTIATE_TEST_SUITE_P(
    Segments, HlsKindTest,
    ::testing::Values(KindCase{"AdtsGeneric", SegmentKind::AdtsAac, Call::Mpeg},
                      KindCase{"AdtsAacCall", SegmentKind::AdtsAac, Call::Aac},
                      KindCase{"TransportStream", SegmentKind::TsAac, Call::Mpeg},
                      KindCase{"TransportStreamAacCall", SegmentKind::TsAac, Call::Aac},
                      KindCase{"Mp3", SegmentKind::Mp3, Call::Mpeg},
                      KindCase{"FragmentedMp4", SegmentKind::Fmp4, Call::Aac}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(HlsTest, ASlowSegmentDoesNotInterruptTheSound) {
    // Each segment takes three quarters of its length to come: fetched only
    // once the one before is read, it would come 1.5 s late (the output
    // holds 1.5 s); fetched while the one before plays, it is in time.
    HlsStation station;
    // With 4-second segments and a 3-second delay, the arithmetic in the comment above applies: 3
    // s late by fetching, less 1.5 s held in the output, gives 1.5 s late.
    station.segment_seconds = 4.0;
    station.segment_delay = 3s;
    const uint32_t channel = play(server.AddStation("/slow", station));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetText();
    // Sticky, so a stall seen at any poll is still reported after play resumes.
    bool stalled = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            stalled = stalled || BASS_ChannelIsActive(channel) == BASS_ACTIVE_STALLED;
            // 2.5 segment lengths, 10 s of play, needs several slow fetches to go by.
            return PlayedSeconds(channel) >= 2.5 * station.segment_seconds;
        },
        30s));
    EXPECT_FALSE(stalled);
}

TEST_F(HlsTest, OpensWhateverTheTypeAndThePlaylistOption) {
    HlsStation station;
    // The playlist is served as text/plain, so neither its type nor the playlist option may decide
    // whether it opens.
    station.playlist_type = "text/plain";
    const std::string url = server.AddStation("/live", station);
    for (const int readPlaylists : {0, 1}) {
        SCOPED_TRACE(readPlaylists);
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, readPlaylists));
        const uint32_t channel = open(Call::Mpeg, url);
        ASSERT_NE(channel, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
        // The HTTP tags must hold the server's 200 OK reply, showing the station's own answer was
        // read.
        EXPECT_NE(std::string(BASS_ChannelGetTags(channel, BASS_TAG_HTTP)).find("200 OK"),
                  std::string::npos);
        EXPECT_TRUE(BASS_StreamFree(channel));
    }
}

TEST_F(HlsTest, MasterPlaylistPlaysTheHighestBandwidth) {
    HlsStation low;
    // The low variant plays 330 Hz, so hearing kToneHz shows the high one was chosen.
    low.tone.hz = 330.0;
    low.bitrate_kbps = 64;
    server.AddStation("/low", low);
    server.AddStation("/high", HlsStation{});
    const std::string master =
        server.AddMaster("/master.m3u8", {{128000, "mp4a.40.2", "high/index.m3u8"},
                                          {64000, "mp4a.40.2", "low/index.m3u8"}});
    const uint32_t channel = play(master);
    ASSERT_NE(channel, 0u) << BASS_ErrorGetText();
    expectTone(testsupport::kToneHz);
    // No request may go under /low/: the low variant must not even be fetched.
    for (const std::string &path : server.RequestedPaths())
        EXPECT_FALSE(path.starts_with("/low/")) << path;
}

TEST_F(HlsTest, TitlesFollowTheSegments) {
    const uint32_t channel = play(server.AddStation("/live", HlsStation{}));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetText();
    // The title must change back to the first as well as away from it.
    for (const char *title : {"First Song", "Second Song", "First Song"}) {
        const std::string meta = std::string("StreamTitle='Artist - ") + title + "';";
        EXPECT_TRUE(WaitFor([&] { return Meta(channel) == meta; }, 5s)) << meta;
    }
}

TEST_F(HlsTest, TransportStreamTitlesFollowTheSegments) {
    HlsStation station;
    station.kind = SegmentKind::TsAac;
    const uint32_t channel = play(server.AddStation("/live", station));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetText();
    for (const char *title : {"First Song", "Second Song"}) {
        const std::string meta = std::string("StreamTitle='Artist - ") + title + "';";
        EXPECT_TRUE(WaitFor([&] { return Meta(channel) == meta; }, 5s)) << meta;
    }
}

// A fault that leaves the station without audio for a while: the channel
// stalls with a count of attempts and their reason, then plays on.
struct FaultCase {
    const char *name;
    void (*begin)(HlsServer &);
    void (*end)(HlsServer &);
    const char *reason;
};

void PrintTo(const FaultCase &c, std::ostream *out) {
    *out << c.name;
}

class HlsFaultTest : public HlsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HlsFaultTest, StallsThenPlaysOn) {
    const uint32_t channel = play(server.AddStation("/live", HlsStation{}));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetText();
    expectTone(testsupport::kToneHz, 0.5);

    // The tone plays before the fault, so the stall can only come from the fault.
    GetParam().begin(server);
    uint32_t count = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Stalled alone is not enough: the attempts must be counted and their reason must
            // match the fault.
            const std::string reason = reasonOf(channel, count);
            return BASS_ChannelIsActive(channel) == BASS_ACTIVE_STALLED && count > 0 &&
                   reason == GetParam().reason;
        },
        15s))
        << reasonOf(channel, count) << " " << count;

    GetParam().end(server);
    ASSERT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_PLAYING; }, 20s));
    expectTone(testsupport::kToneHz, 1.0);
    // Once playing again, the reason and the count go back to empty and zero.
    EXPECT_EQ(reasonOf(channel, count), "");
    EXPECT_EQ(count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HlsFaultTest,
    ::testing::Values(
        FaultCase{"SegmentsFail", [](HlsServer &s) { s.FailSegments("/live", true); },
                  [](HlsServer &s) { s.FailSegments("/live", false); }, "HTTP/1.1 404 Not Found"},
        FaultCase{"PlaylistStopsUpdating", [](HlsServer &s) { s.Freeze("/live", true); },
                  [](HlsServer &s) { s.Freeze("/live", false); }, "No new segments from 127.0.0.1"},
        FaultCase{"ServerGone", [](HlsServer &s) { s.SetGone(true); },
                  [](HlsServer &s) { s.SetGone(false); }, "No answer from 127.0.0.1"}),
    [](const auto &c) { return std::string(c.param.name); });

TEST_F(HlsTest, APlaylistThatEndsEndsTheStream) {
    server.AddStation("/live", HlsStation{});
    const uint64_t latest = server.LatestSegment("/live");
    std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    // Two 1-second entries for the station's last two segments, then ENDLIST, so the stream must
    // stop after about 2 s.
    for (const uint64_t n : {latest - 1, latest})
        body += "#EXTINF:1.0,\n/live/seg" + std::to_string(n) + ".aac\n";
    body += "#EXT-X-ENDLIST\n";
    const uint32_t channel =
        play(server.AddFixed("/vod.m3u8", "application/vnd.apple.mpegurl", body));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetText();
    ASSERT_TRUE(WaitFor([&] { return BASS_ChannelIsActive(channel) == BASS_ACTIVE_STOPPED; }, 10s));
    EXPECT_NEAR(PlayedSeconds(channel), 2.0, 0.1);
}

TEST_F(HlsTest, BadInputFailsWithACode) {
    HlsStation html;
    html.html_segments = true;
    const struct {
        const char *name;
        std::string url;
        int error;
    } cases[] = {
        {"master that lists itself", server.AddMaster("/self.m3u8", {{128000, "", "self.m3u8"}}),
         BASS_ERROR_PLAYLIST},
        {"endless master",
         server.AddEndless("/endless.m3u8", "#EXTM3U\n", "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"),
         BASS_ERROR_FORMAT},
        {"segments that are HTML", server.AddStation("/html", html), BASS_ERROR_FORMAT},
        {"media playlist with no segment",
         server.AddFixed("/empty.m3u8", "application/vnd.apple.mpegurl",
                         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"),
         BASS_ERROR_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(Call::Mpeg, c.url), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.error) << BASS_ErrorGetText();
        // A failed opening must leave no stream thread running.
        EXPECT_TRUE(StreamThreadsEnded());
    }
}

TEST_F(HlsTest, PlaysTheLiveEdgeOfAHugePlaylist) {
#ifdef __SANITIZE_THREAD__
    // A case of speed, not of threads: under ThreadSanitizer reading the
    // 100 000 entries can outlast the wait for first audio on a busy machine.
    GTEST_SKIP() << "too slow under ThreadSanitizer to open in time";
#endif
    HlsStation station;
    // The station keeps three segments; the playlist below names only those three, over and over.
    station.window = 3;
    const std::string live = server.AddStation("/live", station);
    // 100 000 entries; the last three are the station's segments now.
    const uint64_t latest = server.LatestSegment("/live");
    std::string body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n";
    for (uint64_t n = 0; n < 100000; ++n) {
        // 100000 % 3 is 1, so this is latest − 2 + (n + 2) % 3: the entries at n = 99997, 99998
        // and 99999 are latest − 2, latest − 1 and latest.
        const uint64_t segment = latest - 2 + (n + 3 - 100000 % 3) % 3;
        body += "#EXTINF:1.0,\n/live/seg" + std::to_string(segment) + ".aac\n";
    }
    const uint32_t channel = play(server.AddFixed("/huge.m3u8", "audio/mpegurl", body));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetCode() << " " << BASS_ErrorGetText();
    expectTone(testsupport::kToneHz, 1.0);
}

TEST_F(HlsTest, CancelEndsAnOpeningWaitingOnASegment) {
    // The only segment is the silent one, so the opening waits on it.
    server.AddSilent("/silent/seg1.aac");
    const std::string url =
        server.AddFixed("/stuck.m3u8", "application/vnd.apple.mpegurl",
                        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n/silent/seg1.aac\n");
    auto opening = std::async(std::launch::async, [&] {
        const uint32_t channel = open(Call::Mpeg, url);
        return std::make_pair(channel, BASS_ErrorGetCode());
    });
    // One connection means the opening has reached the segment wait, so the cancel hits that wait.
    ASSERT_TRUE(WaitFor([&] { return server.ActiveConnections() == 1; }));
    BASS_StreamCancelOpenings();
    // A fifth of the head timeout: the result must come from the cancel, not from the timeout.
    ASSERT_EQ(opening.wait_for(audio::kHeadTimeout / 5), std::future_status::ready);
    const auto [channel, error] = opening.get();
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(error, BASS_ERROR_CANCEL);
    EXPECT_TRUE(StreamThreadsEnded());
    EXPECT_TRUE(WaitFor([&] { return server.ActiveConnections() == 0; }));
}

TEST_F(HlsTest, FreeEndsTheThreadsAndConnections) {
    HlsStation station;
    station.kind = SegmentKind::TsAac;
    const uint32_t channel = open(Call::Mpeg, server.AddStation("/live", station));
    ASSERT_NE(channel, 0u) << BASS_ErrorGetText();
    // A transport-stream station has stream threads running once open returns, so the checks after
    // the free mean something.
    EXPECT_GT(StreamThreads(), 0);
    EXPECT_TRUE(BASS_StreamFree(channel));
    EXPECT_TRUE(StreamThreadsEnded());
    EXPECT_TRUE(WaitFor([&] { return server.ActiveConnections() == 0; }));
}

} // namespace
