/*
 * Serves each registered path from a route table that the Add methods fill under one mutex and
 * that handle reads for every request LoopbackServer passes in. handle records the request time
 * and then picks one answer: 503 for a path set down, 404 when there is no route, or the fixed
 * response for a non-stream route. For a stream route it counts an active stream while serveStream
 * writes the head and then the clip in a loop paced at the bitrate, with ICY metadata blocks and
 * the configured Fault. Encoded clips are cached by codec, bitrate, length and tone, so routes
 * with equal settings share one buffer. DropConnections works through a per-path counter that each
 * running stream compares with the value it read at its start.
 */
#include "tests/support/radio_server.h"

#include <algorithm>
#include <cstdint>

namespace testsupport {

// A route is never changed once added: handle copies its shared_ptr under the mutex and serves
// from it unlocked, so a later Add or Remove of the same path leaves running responses on the old
// route. `added` starts the station clock; SetDown leaves it as is, and a new Add resets it.
struct RadioServer::Route {
    enum class Kind { Stream, Response, Redirect } kind = Kind::Response;
    RadioStream stream;
    std::shared_ptr<const std::string> audio;
    HttpResponse response;
    std::chrono::steady_clock::time_point added = std::chrono::steady_clock::now();
};

namespace {

// Values outside the three enumerators fall past the switch to the HTTP/1.0 line.
std::string statusLineOf(StatusLine status) {
    switch (status) {
    case StatusLine::Http10:
        return "HTTP/1.0 200 OK\r\n";
    case StatusLine::Http11:
        return "HTTP/1.1 200 OK\r\n";
    case StatusLine::Icy:
        return "ICY 200 OK\r\n";
    }
    return "HTTP/1.0 200 OK\r\n";
}

// One ICY metadata block: the length byte (in 16-byte units), then the text
// padded with zero bytes.
std::string metaBlock(const std::string &title) {
    // An empty title gives the lone zero length byte of an empty block. Otherwise the text is
    // padded to the next multiple of 16: for title "A" it is 29 bytes, padded to 32, and the
    // length byte is 2.
    if (title.empty())
        return std::string(1, '\0');
    std::string text = "StreamTitle='" + title + "';StreamUrl='';";
    // The cap of 255 units keeps the length in one byte; longer text is cut at 4080 bytes.
    text.resize(std::min<std::size_t>((text.size() + 15) / 16 * 16, 255 * 16), '\0');
    return static_cast<char>(text.size() / 16) + text;
}

// xorshift32: the same "garbage" in every run.
std::string garbage(std::size_t bytes) {
    std::string out(bytes, '\0');
    // A fixed nonzero seed gives equal bytes in every run; xorshift keeps a zero state at zero, so
    // the seed must not be zero.
    uint32_t state = 0x9e3779b9u;
    for (char &c : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    return out;
}

} // namespace

// The handler LoopbackServer calls only forwards to handle, which takes the mutex wherever it
// touches shared state.
RadioServer::RadioServer()
    : server_(std::make_unique<LoopbackServer>(
          [this](const HttpRequest &request, Connection &connection) {
              handle(request, connection);
          })) {}

// Destroys the LoopbackServer before the maps and mutex its handler uses.
RadioServer::~RadioServer() {
    server_.reset();
}

// Replaces any route already at `path`; responses under way keep the route they started with.
std::string RadioServer::add(const std::string &path, std::shared_ptr<const Route> route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
    return server_->Url(path);
}

std::string RadioServer::AddStream(const std::string &path, RadioStream stream) {
    auto route = std::make_shared<Route>();
    route->kind = Route::Kind::Stream;
    if (stream.clip) {
        route->audio = stream.clip;
    } else if (stream.fault == Fault::Garbage) {
        // Garbage replaces the clip with 65536 pseudo-random bytes; a clip, when set, wins over
        // it.
        route->audio = std::make_shared<const std::string>(garbage(1 << 16));
    } else {
        // The key holds every argument EncodeTone takes, so equal settings encode once. Encoding
        // runs under the mutex, so a request arriving meanwhile waits in handle.
        const auto key =
            std::make_tuple(stream.codec, stream.bitrate_kbps, stream.seconds_encoded, stream.tone);
        std::lock_guard lock(mutex_);
        auto &cached = encoded_[key];
        if (!cached) {
            cached = std::make_shared<const std::string>(
                EncodeTone(stream.codec, stream.bitrate_kbps, stream.seconds_encoded, stream.tone));
        }
        route->audio = cached;
    }
    // The default type is filled in before the move so that the head carries it.
    if (stream.content_type.empty())
        stream.content_type = ContentTypeOf(stream.codec);
    route->stream = std::move(stream);
    return add(path, std::move(route));
}

std::string RadioServer::AddResponse(const std::string &path, HttpResponse response) {
    auto route = std::make_shared<Route>();
    route->response = std::move(response);
    return add(path, std::move(route));
}

std::string RadioServer::AddRedirect(const std::string &path, const std::string &location,
                                     int status) {
    HttpResponse response;
    response.status = status;
    // The reason phrase stays "Found" whatever `status` is given.
    response.reason = "Found";
    response.headers = {{"Location", location}};
    return AddResponse(path, std::move(response));
}

std::string RadioServer::AddPlaylist(const std::string &path, const std::string &content_type,
                                     const std::string &body) {
    HttpResponse response;
    response.headers = {{"Content-Type", content_type}};
    response.body = body;
    return AddResponse(path, std::move(response));
}

void RadioServer::Remove(const std::string &path) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
}

void RadioServer::DropConnections(const std::string &path) {
    std::lock_guard lock(mutex_);
    // Running streams compare this counter with the value they read at their start, so only
    // responses under way now end; later requests stream normally.
    ++drops_[path];
}

void RadioServer::SetDown(const std::string &path, bool down) {
    std::lock_guard lock(mutex_);
    // Down is checked before the route lookup, so a removed path also answers 503 while down.
    down_[path] = down;
}

std::vector<std::chrono::steady_clock::time_point>
RadioServer::RequestTimes(const std::string &path) const {
    std::lock_guard lock(mutex_);
    const auto found = requestTimes_.find(path);
    // Returns a copy; empty for a path never requested.
    return found != requestTimes_.end() ? found->second
                                        : std::vector<std::chrono::steady_clock::time_point>();
}

std::optional<std::chrono::steady_clock::time_point> RadioServer::FirstAudioByteTime() const {
    std::lock_guard lock(mutex_);
    return firstAudioByte_;
}

int RadioServer::ActiveStreams() const {
    std::lock_guard lock(mutex_);
    return activeStreams_;
}

void RadioServer::handle(const HttpRequest &request, Connection &connection) {
    // The query is cut off, so "/a?x=1" and "/a" share a route, request times and down state.
    // Times are recorded for every request, including those answered 503 or 404.
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::shared_ptr<const Route> route;
    bool down = false;
    {
        std::lock_guard lock(mutex_);
        requestTimes_[path].push_back(std::chrono::steady_clock::now());
        const auto found = routes_.find(path);
        if (found != routes_.end())
            route = found->second;
        down = down_[path];
    }
    if (down) {
        HttpResponse unavailable;
        unavailable.status = 503;
        unavailable.reason = "Service Unavailable";
        connection.Send(unavailable);
        return;
    }
    if (!route) {
        HttpResponse notFound;
        notFound.status = 404;
        notFound.reason = "Not Found";
        notFound.body = "no such stream";
        connection.Send(notFound);
        return;
    }
    if (route->kind != Route::Kind::Stream) {
        connection.Send(route->response);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Counted only for stream routes, for as long as serveStream runs, stalls included.
        ++activeStreams_;
    }
    serveStream(request, connection, *route, path);
    std::lock_guard lock(mutex_);
    --activeStreams_;
}

void RadioServer::serveStream(const HttpRequest &request, Connection &connection,
                              const Route &route, const std::string &path) {
    const RadioStream &s = route.stream;
    // Reads the counter under the mutex on each call; `drops` keeps the value seen at the start.
    const auto dropsNow = [&] {
        std::lock_guard lock(mutex_);
        return drops_[path];
    };
    const int drops = dropsNow();
    const std::string &audio = *route.audio;
    // A stall ends when the client goes (or the server stops).
    const auto stall = [&] {
        while (!connection.PeerClosed() && connection.Pause(std::chrono::milliseconds(10))) {
        }
    };
    // NoAnswer sends no head at all; the handler only waits for the peer to close.
    if (s.fault == Fault::NoAnswer)
        return stall();
    // Blocks go out only when all three hold; an icy-metaint value from metaint_header is
    // announced with no blocks behind it.
    const bool withMeta =
        s.metaint_bytes > 0 && s.metaint_header.empty() && request.Header("Icy-MetaData") == "1";

    std::string head = statusLineOf(s.status);
    head += "Content-Type: " + s.content_type + "\r\n";
    head += "icy-name: " + s.icy_name + "\r\n";
    head += "icy-br: " + std::to_string(s.bitrate_kbps) + "\r\n";
    if (withMeta)
        head += "icy-metaint: " + std::to_string(s.metaint_bytes) + "\r\n";
    if (!s.metaint_header.empty())
        head += "icy-metaint: " + s.metaint_header + "\r\n";
    if (s.content_length)
        head += "Content-Length: " + std::to_string(*s.content_length) + "\r\n";
    if (s.fault == Fault::HugeHeaderLine)
        head += "X-Padding: " + std::string(1 << 20, 'a') + "\r\n";
    head += "\r\n";
    if (!connection.Send(head))
        return;

    // The limit counts audio bytes only, metadata excluded; no limit means the clip repeats
    // without end.
    std::optional<std::size_t> limit = s.content_length;
    if (s.fault == Fault::StallAfter || s.fault == Fault::DropAfter)
        limit = s.fault_after_bytes;
    if (s.fault == Fault::MetaOverflow)
        limit = withMeta ? 2 * s.metaint_bytes : 0; // one good block first

    // 125 bytes per second per kbps: 128 kbps at pace 1 gives 16000 bytes/s. Pace 0 gives 0, which
    // also freezes the station clock.
    const double bytesPerSecond = s.bitrate_kbps * 125.0 * s.pace;
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0; // audio bytes
    // The offset in the clip.
    std::size_t at = s.start_offset_bytes % audio.size();
    if (s.station_clock) {
        const double playing = std::chrono::duration<double>(start - route.added).count();
        const auto now = s.start_offset_bytes + static_cast<std::size_t>(playing * bytesPerSecond);
        // Example: a 64000-byte clip at 16000 bytes/s, joined 10 s after the Add with a 16384-byte
        // burst. Here now is 160000, so at = (160000 + 64000 - 16384) % 64000 = 15616, the burst's
        // first byte. Adding the clip size before subtracting keeps the unsigned value from
        // wrapping.
        at = (now + audio.size() - s.burst_bytes % audio.size()) % audio.size();
    }
    // Counts down the audio bytes left before the next metadata block.
    std::size_t untilMeta = s.metaint_bytes;
    std::size_t block = 0;
    std::string lastTitle;
    bool first = true;
    while (!limit || sent < *limit) {
        // A DropConnections call since the start ends the response here; this is checked once per
        // chunk.
        if (dropsNow() != drops)
            return;
        std::size_t allowed = SIZE_MAX;
        if (s.pace > 0) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Everything up to `allowed` may be sent now: the burst at once, then the bitrate. At
            // 16000 bytes/s and 0.5 s in, that is 16384 + 8000 = 24384 bytes.
            allowed = s.burst_bytes + static_cast<std::size_t>(elapsed * bytesPerSecond);
        }
        // Each write is at most 4096 bytes and never passes the clip's end (at wraps to 0
        // afterwards), the next metadata block or the limit.
        std::size_t n = std::min<std::size_t>(4096, audio.size() - at);
        if (withMeta)
            n = std::min(n, untilMeta);
        if (limit)
            n = std::min(n, *limit - sent);
        // Ahead of the pace: the loop waits 10 ms and recomputes, and a false Pause ends the
        // response.
        if (allowed <= sent) {
            if (!connection.Pause(std::chrono::milliseconds(10)))
                return;
            continue;
        }
        n = std::min(n, allowed - sent);
        // Set just before the first audio write of every stream response, so the latest response
        // wins.
        if (first) {
            std::lock_guard lock(mutex_);
            firstAudioByte_ = std::chrono::steady_clock::now();
            first = false;
        }
        if (!connection.Send(std::string_view(audio).substr(at, n)))
            return;
        sent += n;
        at = (at + n) % audio.size();
        // Once the limit is reached no block follows, even on a block boundary.
        if (!withMeta || (limit && sent >= *limit))
            continue;
        untilMeta -= n;
        if (untilMeta > 0)
            continue;
        untilMeta = s.metaint_bytes;
        // A blocks_per_title of 0 counts as 1; with no titles the empty last title is reused.
        // Example with titles A, B and 2 blocks per title: blocks 0 and 1 carry A, blocks 2 and 3
        // carry B.
        const std::string &title =
            s.titles.empty() ? lastTitle
                             : s.titles[(block / std::max<std::size_t>(1, s.blocks_per_title)) %
                                        s.titles.size()];
        ++block;
        // The first block always carries its title, later ones only a changed title, else a single
        // zero byte; in the example, block 0 sends A, block 1 an empty block, block 2 B.
        const bool changed = block == 1 || title != lastTitle;
        lastTitle = title;
        if (!connection.Send(changed ? metaBlock(title) : std::string(1, '\0')))
            return;
    }
    if (s.fault == Fault::MetaOverflow) {
        // Announces 4080 bytes of metadata and ends after 100.
        connection.Send(std::string(1, '\xff') + "StreamTitle='cut" + std::string(84, 'x'));
        return;
    }
    // DropAfter and a content_length limit simply return here after their bytes.
    if (s.fault == Fault::StallAfter)
        stall();
}

} // namespace testsupport
