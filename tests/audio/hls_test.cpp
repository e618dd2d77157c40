// HLS playlist text and ID3 tags, with tables of cases.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/hls_id3.h"
#include "audio/hls_playlist.h"

namespace {

std::span<const uint8_t> bytesOf(const std::string &text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// ---- Playlist text ----------------------------------------------------

TEST(HlsPlaylist, TellsHlsFromOtherPlaylists) {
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio::IsHlsPlaylist(c.text), c.hls);
        EXPECT_EQ(audio::IsMasterPlaylist(c.text), c.master);
    }
}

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
    const auto playlist = audio::ParseMediaPlaylist(
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:41\n#EXTINF:2,\nseg41.aac\n"
        "#EXTINF:2,\n/other/seg42.aac\n#EXT-X-ENDLIST\n",
        "http://radio.example/live/index.m3u8");
    EXPECT_EQ(playlist.sequence, 41u);
    EXPECT_EQ(playlist.segments,
              (std::vector<std::string>{"http://radio.example/live/seg41.aac",
                                        "http://radio.example/other/seg42.aac"}));
    EXPECT_TRUE(playlist.ended);
}

// ---- ID3 tags -----------------------------------------------------------

// A tag of version `version` around `frames`, its size as given or true.
std::string tag(int version, const std::string &frames, std::optional<uint32_t> size = {}) {
    const uint32_t n = size.value_or(static_cast<uint32_t>(frames.size()));
    std::string out = std::string("ID3") + static_cast<char>(version) + std::string(2, '\0');
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((n >> (7 * i)) & 0x7F);
    return out + frames;
}

std::string frame(const std::string &id, const std::string &body, int version = 4,
                  std::optional<uint32_t> size = {}) {
    const uint32_t n = size.value_or(static_cast<uint32_t>(body.size()));
    std::string out = id;
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>(version == 4 ? (n >> (7 * i)) & 0x7F : (n >> (8 * i)) & 0xFF);
    return out + std::string(2, '\0') + body;
}

TEST(HlsId3, TakesTheTitleAndArtistOfATag) {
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

// One TS packet with `payload` (a PES packet) on `pid`, starting a unit.
std::string tsPacket(uint16_t pid, const std::string &payload, bool unit_start = true) {
    std::string packet{'\x47', static_cast<char>((unit_start ? 0x40 : 0) | (pid >> 8)),
                       static_cast<char>(pid & 0xFF), '\x10'};
    packet += payload;
    packet.resize(188, '\xFF');
    return packet;
}

std::string pesOf(const std::string &body) {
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

} // namespace
