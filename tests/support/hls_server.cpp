/*
 * Serves simulated live HLS audio stations from a LoopbackServer. AddStation encodes a tone with
 * FFmpeg once, splits it into ADTS or MP3 frames or fMP4 fragments, and groups those into a clip
 * of up to kClipSegments segments that repeats forever. Each request reaches handle on a server
 * thread. handle looks the path up under mutex_ in the fixed, silent, endless and station tables,
 * in that order, copies what it needs, and answers outside the lock. A station's playlist window
 * and the segments it accepts follow latest(), which counts segments from its start time unless
 * Freeze pins it.
 */
#include "tests/support/hls_server.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/base/ffmpeg_holders.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
namespace ffmpeg = audio::ffmpeg;

// A station's segments are cut from one encoding this many segments long
// (and a second more, whose start is the encoder's and is not sent), and
// served in turn, so that the tone goes on from one segment to the next.
constexpr std::size_t kClipSegments = 8;
// Frames or fragments dropped at the encoding's start: the encoder's delay.
constexpr std::size_t kSkippedFrames = 2;
constexpr std::size_t kSkippedFragments = 1;
constexpr double kFragmentSeconds = 0.5; // EncodeTone's fragments

// Writes the low `bytes` bytes of value, most significant first; bytes = 8 writes the whole 64-bit
// value.
void appendBigEndian(std::string &out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// ID3v2 syncsafe integer: 28 bits spread over four bytes of seven bits each, so no byte has its
// top bit set. For example, 300 = 2*128 + 44 gives 00 00 02 2C.
void appendSyncsafe(std::string &out, uint32_t value) {
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((value >> (7 * i)) & 0x7F);
}

// An ID3v2.4 frame: the four-character id, the body size as a syncsafe integer, two zero flag
// bytes, then the body.
std::string id3Frame(const std::string &id, const std::string &body) {
    std::string frame = id;
    appendSyncsafe(frame, static_cast<uint32_t>(body.size()));
    frame += std::string(2, '\0');
    return frame + body;
}

// Feeds an in-memory string to an FFmpeg AVIOContext through its read callback; `at` is how far
// has been consumed, and `bytes` must outlive the context.
struct MemoryReader {
    const std::string *bytes;
    std::size_t at = 0;

    static int read(void *opaque, uint8_t *buffer, int size) {
        auto *reader = static_cast<MemoryReader *>(opaque);
        // Copies at most what is left, so the final read may be short.
        const std::size_t n =
            std::min(static_cast<std::size_t>(size), reader->bytes->size() - reader->at);
        // FFmpeg expects AVERROR_EOF, not 0, once the data runs out.
        if (n == 0)
            return AVERROR_EOF;
        std::copy_n(reader->bytes->begin() + static_cast<std::ptrdiff_t>(reader->at), n, buffer);
        reader->at += n;
        return static_cast<int>(n);
    }
};

// ADTS frames remuxed into MPEG-TS, with `tag` (when not empty) in a timed
// ID3 stream, as the PMT declares it, ahead of the audio.
std::string adtsToTs(const std::string &adts, const std::string &tag) {
    // The reader lives on this stack frame, so the demuxer built on it must not escape the
    // function.
    MemoryReader reader{&adts};
    ffmpeg::IoContext io = ffmpeg::MakeIoContext(4096, &reader, MemoryReader::read, nullptr);
    ffmpeg::InputFormat input(avformat_alloc_context());
    if (!io || !input)
        throw std::runtime_error("out of memory");
    input->pb = io.get();
    if (ffmpeg::OpenInput(input, nullptr, av_find_input_format("aac"), nullptr) < 0 ||
        avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams == 0)
        throw std::runtime_error("ADTS input does not open");
    ffmpeg::OutputFormat output = ffmpeg::MakeOutputFormat("mpegts");
    if (!output)
        throw std::runtime_error("no MPEG-TS muxer");
    AVStream *stream = avformat_new_stream(output.get(), nullptr);
    if (stream == nullptr ||
        avcodec_parameters_copy(stream->codecpar, input->streams[0]->codecpar) < 0)
        throw std::runtime_error("out of memory");
    // A zero tag lets the MPEG-TS muxer choose its own tag instead of keeping the ADTS demuxer's.
    stream->codecpar->codec_tag = 0;
    // Timestamps are counted in samples, so one AAC frame of 1024 samples is 1024 ticks at this
    // base.
    const AVRational sampleBase{1, input->streams[0]->codecpar->sample_rate};
    stream->time_base = sampleBase;
    AVStream *timed = nullptr;
    if (!tag.empty()) {
        timed = avformat_new_stream(output.get(), nullptr);
        if (timed == nullptr)
            throw std::runtime_error("out of memory");
        timed->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        timed->codecpar->codec_id = AV_CODEC_ID_TIMED_ID3;
        timed->time_base = sampleBase;
    }
    // The muxer writes into a growing memory buffer, not a file, and the bytes are collected after
    // the trailer.
    if (avio_open_dyn_buf(&output->pb) < 0 || avformat_write_header(output.get(), nullptr) < 0)
        throw std::runtime_error("MPEG-TS header not written");
    ffmpeg::Packet packet(av_packet_alloc());
    // The ID3 packet is written first at pts 0, so the title comes ahead of the audio in the
    // stream.
    if (timed != nullptr) {
        if (av_new_packet(packet.get(), static_cast<int>(tag.size())) < 0)
            throw std::runtime_error("out of memory");
        std::memcpy(packet->data, tag.data(), tag.size());
        packet->stream_index = timed->index;
        packet->pts = packet->dts = 0;
        av_interleaved_write_frame(output.get(), packet.get());
        av_packet_unref(packet.get());
    }
    int64_t samples = 0;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        packet->stream_index = 0;
        // avformat_write_header may replace the stream's time base (MPEG-TS uses 1/90000), so
        // sample counts are rescaled. At 48 kHz, the third frame starts at 2048 samples, which is
        // 3840 ticks, and each frame lasts 1920 ticks.
        packet->pts = packet->dts = av_rescale_q(samples, sampleBase, stream->time_base);
        packet->duration = av_rescale_q(1024, sampleBase, stream->time_base);
        packet->pos = -1;
        samples += 1024;
        av_interleaved_write_frame(output.get(), packet.get());
    }
    av_write_trailer(output.get());
    uint8_t *bytes = nullptr;
    // Closing the dynamic buffer hands over its bytes and frees the AVIOContext, so pb is cleared
    // to keep it from being used again.
    const int size = avio_close_dyn_buf(output->pb, &bytes);
    output->pb = nullptr;
    std::string ts(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(size));
    av_free(bytes);
    return ts;
}

// A fragmented MP4 split at its top-level boxes: the init section (all
// before the first moof) and each fragment (a moof and its mdat).
std::pair<std::string, std::vector<std::string>> splitFragments(const std::string &mp4) {
    std::string init;
    std::vector<std::string> fragments;
    std::size_t at = 0;
    // Each top-level box starts with a 32-bit big-endian size that counts the 8-byte header,
    // followed by a four-character type.
    while (at + 8 <= mp4.size()) {
        const auto *p = reinterpret_cast<const uint8_t *>(mp4.data() + at);
        const std::size_t size =
            (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        const std::string type = mp4.substr(at + 4, 4);
        // A size below 8 (the 0 and 1 forms for "to end" and 64-bit sizes) or a box running past
        // the end stops the split, and everything from there on is dropped.
        if (size < 8 || at + size > mp4.size())
            break;
        // An mdat before any moof goes into init. Other boxes after the first moof, if neither
        // moof nor mdat, are dropped.
        if (type == "moof")
            fragments.push_back(mp4.substr(at, size));
        else if (type == "mdat" && !fragments.empty())
            fragments.back() += mp4.substr(at, size);
        else if (fragments.empty())
            init += mp4.substr(at, size);
        at += size;
    }
    return {init, fragments};
}

// The frames of raw ADTS or MPEG-1 Layer III audio, by their headers.
std::vector<std::string> splitFrames(const std::string &raw, SegmentKind kind) {
    static constexpr int kMp3Kbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                         112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr int kMp3RateHz[4] = {44100, 48000, 32000, 0};
    std::vector<std::string> frames;
    std::size_t at = 0;
    // Seven bytes is the shortest header either format needs to be read. A header that is invalid
    // or cut short ends the list.
    while (at + 7 <= raw.size()) {
        const auto *h = reinterpret_cast<const uint8_t *>(raw.data() + at);
        std::size_t length = 0;
        if (kind == SegmentKind::Mp3) {
            const int kbps = kMp3Kbps[h[2] >> 4];
            const int rate = kMp3RateHz[(h[2] >> 2) & 3];
            if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || kbps == 0 || rate == 0)
                break;
            // MPEG-1 Layer III frame length is 144 * bitrate / sample rate plus the padding bit.
            // For example, 128 kbps at 44100 Hz gives 144000*128/44100 = 417 in integer division,
            // plus 1 when padded.
            length = static_cast<std::size_t>(144000 * kbps / rate) + ((h[2] >> 1) & 1u);
        } else {
            if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
                break;
            // The ADTS frame length is 13 bits spread across header bytes 3 to 5, and it includes
            // the header itself.
            length = (std::size_t{h[3] & 0x03u} << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
        }
        // A length under the 7-byte header, or one past the data, means a bad or truncated frame.
        if (length < 7 || at + length > raw.size())
            break;
        frames.push_back(raw.substr(at, length));
        at += length;
    }
    return frames;
}

// `pieces` joined `per_segment` at a time into up to kClipSegments
// segments, after the first `skip` (the encoder's start).
std::vector<std::string> groupInto(const std::vector<std::string> &pieces, std::size_t per_segment,
                                   std::size_t skip) {
    std::vector<std::string> segments;
    // Only whole segments are formed. For example, with 47 frames per segment and skip 2, eight
    // segments use frames 2 to 377, and any remainder is dropped.
    for (std::size_t at = skip;
         at + per_segment <= pieces.size() && segments.size() < kClipSegments; at += per_segment) {
        std::string segment;
        for (std::size_t i = at; i < at + per_segment; ++i)
            segment += pieces[i];
        segments.push_back(std::move(segment));
    }
    // Not even one full segment after the skipped start means the encoding was too short for this
    // segment length.
    if (segments.empty())
        throw std::runtime_error("clip too short for a segment");
    return segments;
}

const char *extensionOf(SegmentKind kind) {
    switch (kind) {
    case SegmentKind::AdtsAac:
        return "aac";
    case SegmentKind::TsAac:
        return "ts";
    case SegmentKind::Mp3:
        return "mp3";
    case SegmentKind::Fmp4:
        return "m4s";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

const char *segmentTypeOf(SegmentKind kind) {
    switch (kind) {
    case SegmentKind::AdtsAac:
        return "audio/aac";
    case SegmentKind::TsAac:
        return "video/mp2t";
    case SegmentKind::Mp3:
        return "audio/mpeg";
    case SegmentKind::Fmp4:
        return "audio/mp4";
    }
    return "";
}

HttpResponse response(const std::string &type, std::string body) {
    HttpResponse r;
    r.headers = {{"Content-Type", type}};
    r.body = std::move(body);
    return r;
}

HttpResponse notFound() {
    HttpResponse r;
    r.status = 404;
    r.reason = "Not Found";
    r.body = "not found";
    return r;
}

} // namespace

// The PRIV frame carries the segment's 90 kHz timestamp as an 8-byte big-endian value after its
// owner string and a NUL. Players use it to line the ID3 timeline up with the audio.
std::string Id3Tag(const std::string &artist, const std::string &title, uint64_t pts) {
    std::string timestamp = "com.apple.streaming.transportStreamTimestamp";
    timestamp += '\0';
    // MPEG-TS timestamps are 33 bits wide, so higher bits are masked off.
    appendBigEndian(timestamp, pts & ((uint64_t{1} << 33) - 1), 8);
    std::string frames = id3Frame("PRIV", timestamp);
    // In ID3v2.4, the leading text-encoding byte 3 marks the text as UTF-8.
    frames += id3Frame("TPE1", '\3' + artist);
    frames += id3Frame("TIT2", '\3' + title);
    // The 10-byte tag header: "ID3", version 4, revision 0 and no flags; the syncsafe size of all
    // frames follows.
    std::string tag = std::string("ID3\4\0\0", 6);
    appendSyncsafe(tag, static_cast<uint32_t>(frames.size()));
    return tag + frames;
}

struct HlsServer::Station {
    HlsStation config;
    std::string prefix;
    Clock::time_point started;
    // Segment n's audio is media[n % size]; for MPEG-TS, which carries its
    // title inside, media[(n % clip) * titles + n % titles].
    std::vector<std::string> media;
    std::size_t clip = 0; // segments cut from the encoding
    std::string init;     // fMP4 only
    // While set, latest() returns this number instead of following the clock.
    std::optional<uint64_t> frozenAt;
    // While true, every segment request gets 404; the playlist is still served.
    bool failing = false;
};

// The handler runs on the LoopbackServer's per-connection threads, several at once, so handle must
// take mutex_ for any shared state.
HlsServer::HlsServer()
    : server_(std::make_unique<LoopbackServer>(
          [this](const HttpRequest &request, Connection &connection) {
              handle(request, connection);
          })) {}

HlsServer::~HlsServer() {
    server_.reset(); // joins the handlers before the stations go
}

std::string HlsServer::AddStation(const std::string &prefix, HlsStation config) {
    auto station = std::make_shared<Station>();
    station->prefix = prefix;
    // One extra second covers the skipped encoder start. For example, 1 s segments ask for 9 s of
    // audio.
    const double seconds = static_cast<double>(kClipSegments) * config.segment_seconds + 1.0;
    // Frames per segment, rounded. For example, 1 s at 48000 Hz with 1024-sample AAC frames gives
    // lround(46.875) = 47.
    const auto framesPerSegment = [&](double samples_per_frame) {
        return static_cast<std::size_t>(
            std::lround(config.segment_seconds * config.tone.rate_hz / samples_per_frame));
    };
    switch (config.kind) {
    case SegmentKind::AdtsAac:
    case SegmentKind::TsAac: {
        const auto adts = groupInto(
            splitFrames(EncodeTone(AudioCodec::AacAdts, config.bitrate_kbps, seconds, config.tone),
                        SegmentKind::AdtsAac),
            framesPerSegment(1024), kSkippedFrames);
        station->clip = adts.size();
        // Plain ADTS, and MPEG-TS with no titles, keep one media entry per clip segment. ADTS
        // titles are put in front of the audio when the segment is served, each with its real pts.
        if (config.kind == SegmentKind::AdtsAac || config.titles.empty()) {
            for (const std::string &segment : adts)
                station->media.push_back(config.kind == SegmentKind::TsAac ? adtsToTs(segment, {})
                                                                           : segment);
            break;
        }
        // MPEG-TS carries the title inside, so each clip segment is remuxed once per title, laid
        // out clip-major as Station's media comment describes. For example, 8 segments and 2
        // titles give 16 entries.
        for (const std::string &segment : adts) {
            for (const SegmentTitle &title : config.titles)
                station->media.push_back(adtsToTs(segment, Id3Tag(title.artist, title.title, 0)));
        }
        break;
    }
    case SegmentKind::Mp3:
        station->media = groupInto(
            splitFrames(EncodeTone(AudioCodec::Mp3, config.bitrate_kbps, seconds, config.tone),
                        SegmentKind::Mp3),
            framesPerSegment(1152), kSkippedFrames);
        station->clip = station->media.size();
        break;
    case SegmentKind::Fmp4: {
        auto [init, fragments] = splitFragments(
            EncodeTone(AudioCodec::AacMp4, config.bitrate_kbps, seconds, config.tone));
        station->init = std::move(init);
        // Fragments are 0.5 s each, so a 1 s segment takes two whole fragments.
        station->media = groupInto(
            fragments,
            static_cast<std::size_t>(std::lround(config.segment_seconds / kFragmentSeconds)),
            kSkippedFragments);
        station->clip = station->media.size();
        break;
    }
    }
    station->config = std::move(config);
    // The clock starts only after encoding finishes, so slow FFmpeg work does not skip segments.
    station->started = Clock::now();
    std::lock_guard lock(mutex_);
    // Re-adding a prefix replaces the station. Handlers already running keep the old one through
    // their shared_ptr.
    stations_[prefix] = std::move(station);
    return Url(prefix + "/index.m3u8");
}

std::string HlsServer::AddMaster(const std::string &path, const std::vector<HlsVariant> &variants) {
    std::string body = "#EXTM3U\n";
    for (const HlsVariant &variant : variants) {
        body += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(variant.bandwidth);
        if (!variant.codecs.empty())
            body += ",CODECS=\"" + variant.codecs + "\"";
        body += "\n" + variant.uri + "\n";
    }
    return AddFixed(path, "application/vnd.apple.mpegurl", body);
}

std::string HlsServer::AddFixed(const std::string &path, const std::string &content_type,
                                std::string body) {
    std::lock_guard lock(mutex_);
    fixed_[path] = {content_type, std::move(body)};
    return Url(path);
}

std::string HlsServer::AddEndless(const std::string &path, const std::string &head_lines,
                                  const std::string &line) {
    std::lock_guard lock(mutex_);
    endless_[path] = {head_lines, line};
    return Url(path);
}

std::string HlsServer::AddSilent(const std::string &path) {
    std::lock_guard lock(mutex_);
    silent_[path] = true;
    return Url(path);
}

void HlsServer::Freeze(const std::string &prefix, bool frozen) {
    std::lock_guard lock(mutex_);
    Station &station = *stations_.at(prefix);
    // Cleared first so that latest() reads the clock rather than returning the old frozen number.
    // Unfreezing resumes at the clock's current number, skipping the segments missed.
    station.frozenAt.reset();
    if (frozen)
        station.frozenAt = latest(station);
}

void HlsServer::FailSegments(const std::string &prefix, bool failing) {
    std::lock_guard lock(mutex_);
    stations_.at(prefix)->failing = failing;
}

void HlsServer::SetGone(bool gone) {
    std::lock_guard lock(mutex_);
    gone_ = gone;
}

uint64_t HlsServer::LatestSegment(const std::string &prefix) const {
    std::lock_guard lock(mutex_);
    return latest(*stations_.at(prefix));
}

std::vector<std::string> HlsServer::RequestedPaths() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

int HlsServer::ActiveConnections() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::optional<Clock::time_point> HlsServer::FirstSegmentSentAfter(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    for (const Clock::time_point sent : segmentsSent_) {
        if (sent >= since)
            return sent;
    }
    return std::nullopt;
}

uint64_t HlsServer::latest(const Station &station) const {
    if (station.frozenAt)
        return *station.frozenAt;
    const double elapsed = std::chrono::duration<double>(Clock::now() - station.started).count();
    // At the start the playlist already lists a full window. For example, with first_sequence 1
    // and window 4, latest is 4, and after 2.5 s of 1 s segments it is 6.
    return station.config.first_sequence + station.config.window - 1 +
           static_cast<uint64_t>(std::floor(elapsed / station.config.segment_seconds));
}

void HlsServer::handle(const HttpRequest &request, Connection &connection) {
    // The query string is ignored for routing, and the stripped path is also what is logged.
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::shared_ptr<Station> station;
    std::optional<std::pair<std::string, std::string>> fixed;
    std::optional<std::pair<std::string, std::string>> endless;
    bool silent = false;
    uint64_t newest = 0;
    {
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        // The path is logged even while gone, and active_ is left unchanged because nothing is
        // served.
        if (gone_)
            return; // closed without an answer
        // Each path below that returns after this point must decrement active_ once it is done
        // sending.
        ++active_;
        if (auto found = fixed_.find(path); found != fixed_.end())
            fixed = found->second;
        else if (silent_.contains(path))
            silent = true;
        else if (auto again = endless_.find(path); again != endless_.end())
            endless = again->second;
        else if (auto named = stations_.find(path.substr(0, path.rfind('/')));
                 named != stations_.end()) {
            // A segment or playlist belongs to the station named by everything before the last
            // '/': "/live/seg5.ts" goes to "/live". The shared_ptr keeps the station alive outside
            // the lock.
            station = named->second;
            // newest is read under the lock, so the playlist and the segment check use one
            // consistent value.
            newest = latest(*station);
        }
    }
    // Sends outside the lock, so a slow client cannot block other handlers, then marks the
    // connection done.
    const auto served = [&](const HttpResponse &r) {
        connection.Send(r);
        std::lock_guard lock(mutex_);
        --active_;
    };
    if (fixed)
        return served(response(fixed->first, fixed->second));
    if (silent) {
        // Holds the connection without answering until the client hangs up or the server stops;
        // Pause returns false once stopping.
        while (!connection.PeerClosed() && connection.Pause(std::chrono::milliseconds(20))) {
        }
        std::lock_guard lock(mutex_);
        --active_;
        return;
    }
    if (endless) {
        // Written by hand because HttpResponse::Serialize would add a Content-Length, and this
        // body has no end.
        connection.Send("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                        "Connection: close\r\n\r\n" +
                        endless->first);
        while (!connection.Stopping() && connection.Send(endless->second)) {
        }
        std::lock_guard lock(mutex_);
        --active_;
        return;
    }
    if (!station)
        return served(notFound());
    const HlsStation &config = station->config;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name == "index.m3u8") {
        // The window ends at newest and starts window - 1 before it, but never before
        // first_sequence. For example, with newest 6 and window 4, segments 3 to 6 are listed.
        const uint64_t first = newest + 1 >= config.first_sequence + config.window
                                   ? newest + 1 - config.window
                                   : config.first_sequence;
        std::string body =
            "#EXTM3U\n#EXT-X-VERSION:" + std::string(config.kind == SegmentKind::Fmp4 ? "7" : "3") +
            "\n";
        body += "#EXT-X-TARGETDURATION:" +
                std::to_string(static_cast<int>(std::ceil(config.segment_seconds))) + "\n";
        body += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        if (config.kind == SegmentKind::Fmp4)
            body += "#EXT-X-MAP:URI=\"init.mp4\"\n";
        for (uint64_t n = first; n <= newest; ++n) {
            // std::to_string prints six decimals, so a 1 s duration reads "1.000000".
            body += "#EXTINF:" + std::to_string(config.segment_seconds) + ",\n";
            body += "seg" + std::to_string(n) + "." + extensionOf(config.kind) + "\n";
        }
        return served(response(config.playlist_type, body));
    }
    if (name == "init.mp4" && config.kind == SegmentKind::Fmp4)
        return served(response("audio/mp4", station->init));
    const std::string ext = std::string(".") + extensionOf(config.kind);
    if (!name.starts_with("seg") || !name.ends_with(ext) || station->failing)
        return served(notFound());
    // strtoull stops at the '.', so "seg12.ts" gives 12; digits that do not parse give 0.
    const uint64_t n = std::strtoull(name.substr(3).c_str(), nullptr, 10);
    // Accepts the listed window plus older segments down to 2 * window behind newest. For example,
    // with newest 12 and window 4, numbers 4 to 12 are served.
    if (n > newest || n + 2 * config.window < newest)
        return served(notFound());
    if (config.segment_delay.count() > 0)
        connection.Pause(config.segment_delay);
    if (config.html_segments)
        return served(response("text/html", "<!DOCTYPE html><html><body>Sorry</body></html>"));
    // The segment's start in 90 kHz units. For example, segment 3 of 1 s segments starts at
    // 270000.
    const auto pts = static_cast<uint64_t>(static_cast<double>(n) * config.segment_seconds * 90000);
    const std::size_t piece = n % station->clip;
    std::string body;
    if (config.kind == SegmentKind::TsAac && !config.titles.empty()) {
        // For example, with a clip of 8 and 2 titles, n = 13 uses piece 5 and title 1, which is
        // entry 11.
        body = station->media[piece * config.titles.size() + n % config.titles.size()];
    } else {
        body = station->media[piece];
        if (!config.titles.empty() && config.kind != SegmentKind::Fmp4) {
            const SegmentTitle &title = config.titles[n % config.titles.size()];
            // The tag goes in front of the raw frames, as packed audio expects, and each request
            // builds it fresh with this segment's pts.
            body.insert(0, Id3Tag(title.artist, title.title, pts));
        }
    }
    connection.Send(response(segmentTypeOf(config.kind), body));
    std::lock_guard lock(mutex_);
    // The time is taken after the whole body was handed to the socket. HTML and 404 answers are
    // not counted here.
    segmentsSent_.push_back(Clock::now());
    --active_;
}

} // namespace testsupport
