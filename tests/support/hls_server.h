#pragma once

// A loopback HLS server for tests and benchmarks, on top of LoopbackServer:
// live stations whose media playlist slides on a clock of its own (a
// segment every segment duration, a window of the latest ones), segments
// made with FFmpeg at test time from a tone (ADTS AAC, AAC in MPEG-TS, MP3,
// fragmented MP4 with its init section), each carrying an ID3 title of its
// own that changes from one segment to the next; master playlists; fixed
// answers for bad input; and faults on request (a playlist that stops
// updating, segments that fail, the whole server gone).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/encoded_audio.h"
#include "tests/support/loopback_server.h"

namespace testsupport {

enum class SegmentKind {
    AdtsAac, // packed audio: ADTS frames after an ID3 tag
    TsAac,   // AAC in MPEG-TS, the title in a timed ID3 PES packet
    Mp3,     // packed audio: MP3 frames after an ID3 tag
    Fmp4,    // AAC in fragmented MP4 after an EXT-X-MAP init section
};

struct SegmentTitle {
    std::string artist;
    std::string title;
};

struct HlsStation {
    SegmentKind kind = SegmentKind::AdtsAac;
    Tone tone;
    int bitrate_kbps = 128;
    double segment_seconds = 1.0;
    std::size_t window = 4;      // segments the playlist lists
    uint64_t first_sequence = 1; // the first segment's number
    // Segment n carries titles[n % size]; none when empty.
    std::vector<SegmentTitle> titles = {{"Artist", "First Song"}, {"Artist", "Second Song"}};
    std::string playlist_type = "application/vnd.apple.mpegurl";
    // Each segment's body is an HTML page instead.
    bool html_segments = false;
    // Each segment's answer waits this long first (a slow server).
    std::chrono::milliseconds segment_delay{0};
};

struct HlsVariant {
    uint64_t bandwidth = 0;
    std::string codecs; // "" leaves CODECS out
    std::string uri;    // as the master lists it
};

class HlsServer {
public:
    HlsServer();
    ~HlsServer();

    HlsServer(const HlsServer &) = delete;
    HlsServer &operator=(const HlsServer &) = delete;

    // A live station under `prefix` ("/live"): its playlist at
    // prefix + "/index.m3u8", returned; segments beside it.
    std::string AddStation(const std::string &prefix, HlsStation station);
    // A master playlist at `path` listing `variants`.
    std::string AddMaster(const std::string &path, const std::vector<HlsVariant> &variants);
    // A fixed answer at `path`.
    std::string AddFixed(const std::string &path, const std::string &content_type,
                         std::string body);
    // An answer at `path` that never ends: `head_lines` once, then `line`
    // again and again until the client goes.
    std::string AddEndless(const std::string &path, const std::string &head_lines,
                           const std::string &line);
    // An address at `path` that reads the request and never answers.
    std::string AddSilent(const std::string &path);

    std::string Url(const std::string &path) const { return server_->Url(path); }

    // The station's playlist stops moving on (true), or moves on again,
    // catching up with its clock.
    void Freeze(const std::string &prefix, bool frozen);
    // Its segments answer 404 while failing.
    void FailSegments(const std::string &prefix, bool failing);
    // While gone, every connection is closed without an answer.
    void SetGone(bool gone);

    // The number of the latest segment the station lists now.
    uint64_t LatestSegment(const std::string &prefix) const;
    // The paths requested so far, in order.
    std::vector<std::string> RequestedPaths() const;
    // Connections whose handler still runs.
    int ActiveConnections() const;
    // When the first segment after `since` was sent in full.
    std::optional<std::chrono::steady_clock::time_point>
    FirstSegmentSentAfter(std::chrono::steady_clock::time_point since) const;

private:
    struct Station;
    void handle(const HttpRequest &request, Connection &connection);
    uint64_t latest(const Station &station) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Station>> stations_;
    std::map<std::string, std::pair<std::string, std::string>> fixed_; // type, body
    std::map<std::string, std::pair<std::string, std::string>> endless_;
    std::map<std::string, bool> silent_;
    std::vector<std::string> requested_;
    std::vector<std::chrono::steady_clock::time_point> segmentsSent_;
    bool gone_ = false;
    int active_ = 0;
    std::unique_ptr<LoopbackServer> server_; // last: stops before the rest goes
};

// An ID3v2.4 tag with the station's transport-stream timestamp (`pts`, in
// 90 kHz units), TPE1 `artist` and TIT2 `title` (UTF-8).
std::string Id3Tag(const std::string &artist, const std::string &title, uint64_t pts);

} // namespace testsupport
