/*
 * Serves listeners over HTTP with libmicrohttpd. Its polling thread records each connection in
 * clients_, reads the request, and either answers it outright (page, 404, 405, HEAD, describe) or,
 * in stream(), duplicates the socket into a Listener with a hand-written response header and
 * returns no response, so libmicrohttpd lets go of its side. Sweep, on the worker, then pushes
 * logged packets to every listener and cuts clients that stall. mutex_ is shared by both threads
 * and guards the client map, the listener list, the name and the client ids; onChange_ is only
 * called once that lock is released.
 */
#include "broadcast/listener_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broadcast/error.h"
#include "broadcast/icecast_source.h"
#include "broadcast/listener.h"
#include "broadcast/request.h"

namespace broadcast {

namespace {

// Kernel send buffer per connection (the kernel doubles it): enough for a
// distant listener at the highest bitrate, small enough that a listener who
// stops reading falls behind the log within seconds instead of minutes.
constexpr int kSendBufferBytes = 32 * 1024;

constexpr std::string_view kPlainType = "video/x-ms-asf";
constexpr std::string_view kMmsType = "application/x-mms-framed";

// The browsers' page: an <audio> element on the MP3 stream, in the
// streaming window's colours, titled with the station's name.
constexpr std::string_view kListenPageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>";
constexpr std::string_view kListenPageMiddle =
    "</title>\n"
    "<style>body{background:#000;color:#fff;font-family:Tahoma,sans-serif;margin:0}"
    "h1{background:teal;font-size:1.1em;margin:0 0 1em;padding:.5em}"
    "audio{margin:0 .5em}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>";
constexpr std::string_view kListenPageTail =
    "</h1>\n"
    "<audio controls autoplay src=\"/listen.mp3\"></audio>\n"
    "</body>\n"
    "</html>\n";

// Escapes one character at a time, so an escape is never escaped again: "R&B <live>" becomes
// "R&amp;B &lt;live&gt;".
std::string HtmlText(std::string_view text) {
    std::string html;
    for (char c : text) {
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        default:
            html.push_back(c);
        }
    }
    return html;
}

// Whether `port` can be bound at `address` right now; the errno of the
// failure otherwise. libmicrohttpd only reports that it could not start.
int ProbeBind(const sockaddr_in &address) {
    // The probe socket is closed before libmicrohttpd binds, so it only tells why a bind would
    // fail now; SO_REUSEADDR keeps a port held only by connections in TIME_WAIT from being
    // reported in use.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int error =
        bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// MHD_RESPMEM_MUST_COPY has libmicrohttpd copy the text, so a temporary view is enough; a null
// response is passed on, and Answer then refuses the connection.
MHD_Response *TextResponse(std::string_view text) {
    MHD_Response *response = MHD_create_response_from_buffer(
        text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response != nullptr)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    return response;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers StreamHeaders(bool mms, uint64_t client_id) {
    Headers headers = {{MHD_HTTP_HEADER_CONTENT_TYPE, std::string(mms ? kMmsType : kPlainType)},
                       {MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache"},
                       {MHD_HTTP_HEADER_PRAGMA, "no-cache"}};
    if (mms) {
        headers.emplace_back(MHD_HTTP_HEADER_PRAGMA, "client-id=" + std::to_string(client_id));
        headers.emplace_back(MHD_HTTP_HEADER_PRAGMA, "features=\"broadcast\"");
    }
    return headers;
}

MHD_Response *PageResponse(std::string_view station_name) {
    // The escaped name is put in twice, as the title and as the heading.
    const std::string name = HtmlText(station_name);
    std::string page;
    page.append(kListenPageHead).append(name).append(kListenPageMiddle).append(name);
    page.append(kListenPageTail);
    MHD_Response *response =
        MHD_create_response_from_buffer(page.size(), page.data(), MHD_RESPMEM_MUST_COPY);
    if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        // A page is one request: its connection does not hold a slot idle.
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    return response;
}

// The answer to what a browser asks for beside a page: nothing, at once, on
// a connection that then closes.
MHD_Response *NotFoundResponse() {
    MHD_Response *response = TextResponse("Not Found\n");
    if (response != nullptr)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    return response;
}

// What SHOUTcast and Icecast send, which players and browsers recognise;
// no icy-metaint, as the stream carries no titles. `name` is header-safe.
Headers Mp3Headers(const Mp3Stream &mp3, const std::string &name) {
    // The bitrate goes out in whole kbps: 128000 bps gives icy-br 128.
    const std::string kbps = std::to_string(mp3.bitrate_bps / 1000);
    return {{MHD_HTTP_HEADER_CONTENT_TYPE, "audio/mpeg"},
            {MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache, no-store"},
            {MHD_HTTP_HEADER_PRAGMA, "no-cache"},
            {"icy-br", kbps},
            {"icy-name", name},
            {"icy-pub", "0"},
            {"ice-audio-info", "ice-samplerate=" + std::to_string(mp3.sample_rate_hz) +
                                   ";ice-bitrate=" + kbps +
                                   ";ice-channels=" + std::to_string(mp3.channels)}};
}

// A null response passes through, so callers can wrap a create call directly. HTTP/1.0-only mode
// keeps libmicrohttpd from chunking a body of unknown length and closes the connection after the
// answer.
MHD_Response *WithHeaders(MHD_Response *response, const Headers &headers) {
    if (response == nullptr)
        return nullptr;
    MHD_set_response_options(response, MHD_RF_HTTP_VERSION_1_0_ONLY, MHD_RO_END);
    for (const auto &[name, value] : headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    return response;
}

// The answer to HEAD: a stream's headers. Of unknown length, as the stream
// itself (no Content-Length); libmicrohttpd sends no body.
MHD_Response *HeadResponse(const Headers &headers) {
    // The reader ends the stream on its first call, so no body is ever produced and the 256-byte
    // block size never matters.
    return WithHeaders(MHD_create_response_from_callback(
                           MHD_SIZE_UNKNOWN, 256,
                           [](void *, uint64_t, char *, std::size_t) -> ssize_t {
                               return MHD_CONTENT_READER_END_OF_STREAM;
                           },
                           nullptr, nullptr),
                       headers);
}

// The same headers as the start of a stream sent on a socket of our own,
// as libmicrohttpd would write them.
std::string StreamStart(const Headers &headers) {
    // The Date is formatted in UTC with gmtime_r, which, unlike gmtime, keeps no buffer shared
    // between threads.
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    std::string text =
        "HTTP/1.1 200 OK\r\nDate: " + std::string(date) + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : headers)
        text.append(name).append(": ").append(value).append("\r\n");
    // The empty line ends the header block, and stream() appends the log's header right after it,
    // e.g. "HTTP/1.1 200 OK\r\nDate: ...\r\nConnection: close\r\nContent-Type:
    // audio/mpeg\r\n...\r\n\r\n".
    return text + "\r\n";
}

MHD_Result CollectPragma(void *cls, MHD_ValueKind, const char *key, const char *value) {
    if (value != nullptr && strcasecmp(key, MHD_HTTP_HEADER_PRAGMA) == 0)
        static_cast<std::vector<std::string> *>(cls)->emplace_back(value);
    return MHD_YES;
}

} // namespace

// Static entry points that libmicrohttpd calls with the server as cls; as a friend they reach its
// private handlers.
struct ServerCallbacks {
    static MHD_Result Answer(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *, const char *, std::size_t *,
                             void **request_context) {
        // libmicrohttpd may call Answer again for the same request; the first call marks the
        // context and answers, and later calls just go on.
        if (*request_context != nullptr)
            return MHD_YES;
        *request_context = cls;
        unsigned status = MHD_HTTP_OK;
        MHD_Response *response =
            static_cast<ListenerServer *>(cls)->respond(connection, url, method, status);
        // No response: the connection is a listener's now, or cannot be
        // answered; libmicrohttpd lets go of it either way.
        if (response == nullptr)
            return MHD_NO;
        // The queue takes its own reference, so the response can be destroyed at once.
        MHD_Result queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    static void Notify(void *cls, MHD_Connection *connection, void **,
                       MHD_ConnectionNotificationCode code) {
        auto *server = static_cast<ListenerServer *>(cls);
        // Any code but started counts as the connection's end and removes it from clients_.
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server->started(connection);
        else
            server->closed(connection);
    }
};

ListenerServer::ListenerServer(const ServerSettings &settings, const PacketLog &plain,
                               const PacketLog &mms, Mp3Stream mp3, std::function<void()> on_change)
    : plain_(plain), mms_(mms), mp3_(std::move(mp3)), onChange_(std::move(on_change)),
      maxListeners_(std::max<uint32_t>(1, settings.max_listeners)), name_(HeaderText(mp3_.name)) {
    const std::string port_text = "Port " + std::to_string(settings.port);
    // Checked before the cast below, which would otherwise wrap 70000 to 4464.
    if (settings.port > 65535)
        throw Error(port_text + " is out of range");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Without an address INADDR_ANY stays; inet_pton returns 1 only for a well-formed dotted
    // address.
    if (!settings.address.empty() &&
        inet_pton(AF_INET, settings.address.c_str(), &address.sin_addr) != 1)
        throw Error("Invalid listening address " + settings.address);
    // Probing first turns a failure to start into a reason the window can show, such as the port
    // being in use.
    if (int error = ProbeBind(address); error != 0) {
        if (error == EADDRINUSE)
            throw Error(port_text + " is in use");
        throw Error(port_text + " cannot be opened: " + std::generic_category().message(error));
    }
    // Counted in 64 bits so that a huge max cannot overflow: max 100 gives 116 connections, and
    // any max above 65520 is capped at 65536.
    const unsigned connection_limit = static_cast<unsigned>(
        std::min<uint64_t>(uint64_t{maxListeners_} + kExtraConnections, 65536));
    // MHD_USE_TURBO: a connection handed to a listener is let go without a
    // shutdown(), which would end the listener's copy too.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO,
        static_cast<uint16_t>(settings.port), nullptr, nullptr, &ServerCallbacks::Answer, this,
        MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, connection_limit,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        kRequestBytes, MHD_OPTION_NOTIFY_CONNECTION, &ServerCallbacks::Notify, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr)
        throw Error(port_text + " cannot be opened");
    // Asking the daemon gives the port actually bound, which differs from the setting when that is
    // 0.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : static_cast<uint16_t>(settings.port);
}

// Under the lock, stopping_ makes stream() refuse newcomers, clearing listeners_ closes their
// descriptors, and shutting client sockets down lets the polling thread end them without waiting
// for timeouts. The daemon is stopped only after the lock is released, because its thread's
// callbacks take that same lock.
ListenerServer::~ListenerServer() {
    bool had_listeners = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        had_listeners = !listeners_.empty();
        listeners_.clear();
        for (auto &[connection, client] : clients_)
            shutdown(client.fd, SHUT_RDWR);
    }
    MHD_stop_daemon(daemon_);
    if (had_listeners)
        changed();
}

void ListenerServer::SetStationName(std::string_view name) {
    std::string clean = HeaderText(name);
    std::lock_guard lock(mutex_);
    name_ = std::move(clean);
}

unsigned ListenerServer::Listeners() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(listeners_.size());
}

void ListenerServer::Sweep() {
    // Each log's oldest and end are read once, before the lock, so every listener of a log is
    // judged against the same bounds in this sweep.
    const auto now = std::chrono::steady_clock::now();
    struct Ends {
        const PacketLog *log;
        uint64_t oldest;
        uint64_t end;
    };
    const std::array<Ends, 3> ends = {{
        {&plain_, plain_.Oldest(), plain_.End()},
        {&mms_, mms_.Oldest(), mms_.End()},
        {mp3_.log, mp3_.log->Oldest(), mp3_.log->End()},
    }};
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        for (auto &[connection, client] : clients_) {
            // The socket is only shut down here; the polling thread then sees the connection end,
            // and closed() erases it from clients_.
            if (!client.requested && now - client.accepted > kHeaderDeadline)
                shutdown(client.fd, SHUT_RDWR);
        }
        // Suppose a log has oldest 40 and end 100. A listener at 30 is dropped, one at 100 with
        // nothing pending stays without a send, and one at 70 is pumped and stays unless its
        // socket failed or it fell behind. Erasing destroys the Listener, which leaves the log and
        // closes its descriptor.
        std::erase_if(listeners_, [&](const std::unique_ptr<Listener> &listener) {
            const Ends &log = *std::find_if(
                ends.begin(), ends.end(), [&](const Ends &e) { return e.log == &listener->Log(); });
            // A listener that has everything logged so far waits for more.
            const bool stays = !listener->Behind(log.oldest) &&
                               (listener->SentBefore(log.end) || listener->Pump());
            dropped = dropped || !stays;
            return !stays;
        });
    }
    if (dropped)
        changed();
}

// The send buffer is shrunk before any byte goes out; a missing descriptor is stored as -1, which
// stream() then refuses.
void ListenerServer::started(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? info->connect_fd : -1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    std::lock_guard lock(mutex_);
    // The accept time starts the header deadline, which Sweep enforces until respond() marks the
    // client requested.
    clients_[connection] = Client{fd, std::chrono::steady_clock::now(), false};
}

void ListenerServer::closed(MHD_Connection *connection) {
    std::lock_guard lock(mutex_);
    clients_.erase(connection);
}

MHD_Response *ListenerServer::respond(MHD_Connection *connection, const char *url,
                                      const char *method, unsigned &status) {
    std::vector<std::string> pragmas;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectPragma, &pragmas);
    const char *agent =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_USER_AGENT);
    const Reply reply = ClassifyRequest(method, agent != nullptr ? agent : "", pragmas);
    const char *fetch_dest =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Dest");
    const Resource resource =
        ResourceFor(url != nullptr ? url : "", fetch_dest != nullptr ? fetch_dest : "");

    // An id is taken under the lock for every request, streamed or not, so ids are unique but
    // stream clients' ids can skip numbers.
    uint64_t client_id = 0;
    int fd = -1;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = name_;
        auto client = clients_.find(connection);
        if (client != clients_.end()) {
            client->second.requested = true;
            fd = client->second.fd;
        }
        client_id = nextClientId_++;
    }

    // A refused method is answered before the path is looked at, so it holds for every path.
    if (reply == Reply::MethodNotAllowed) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        MHD_Response *response = TextResponse("Method Not Allowed\n");
        if (response != nullptr)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return response;
    }
    const bool head = reply == Reply::PlainHead || reply == Reply::MmsHead;
    switch (resource) {
    case Resource::ListenPage:
        // libmicrohttpd leaves the body out of an answer to HEAD.
        return PageResponse(name);
    case Resource::ListenMp3:
        if (head)
            return HeadResponse(Mp3Headers(mp3_, name));
        // An MP3 listener starts burst_packets back from the live edge, with the ICY headers and
        // the log's header as its start.
        return stream(fd, *mp3_.log, mp3_.burst_packets, Mp3Headers(mp3_, name), status);
    case Resource::NotFound:
        status = MHD_HTTP_NOT_FOUND;
        return NotFoundResponse();
    case Resource::WindowsMedia:
        break;
    }

    // Reached only for the remaining paths; the two stream replies break out and are served after
    // the switch.
    switch (reply) {
    case Reply::MethodNotAllowed:
    case Reply::PlainStream:
    case Reply::MmsStream:
        break;
    case Reply::PlainHead:
    case Reply::MmsHead:
        return HeadResponse(StreamHeaders(reply == Reply::MmsHead, client_id));
    // A describe request gets the MMS log's header as its whole body, with the MMS stream headers;
    // the buffer is handed over without a copy.
    case Reply::MmsDescribe: {
        const std::string &header = mms_.Header();
        return WithHeaders(MHD_create_response_from_buffer(header.size(),
                                                           const_cast<char *>(header.data()),
                                                           MHD_RESPMEM_PERSISTENT),
                           StreamHeaders(true, client_id));
    }
    }

    // From the newest packet: a player gets whole packets at once.
    const bool mms = reply == Reply::MmsStream;
    return stream(fd, mms ? mms_ : plain_, 1, StreamHeaders(mms, client_id), status);
}

// Holding the lock from the capacity check to push_back keeps the count against maxListeners_
// exact while Sweep runs on the worker.
MHD_Response *ListenerServer::stream(int fd, const PacketLog &log, std::size_t packets,
                                     const Headers &headers, unsigned &status) {
    std::unique_lock lock(mutex_);
    // With max 100, the 101st stream request gets 503 while the 100 listeners stay.
    if (stopping_ || listeners_.size() >= maxListeners_) {
        status = MHD_HTTP_SERVICE_UNAVAILABLE;
        MHD_Response *response = TextResponse("Service Unavailable\n");
        if (response != nullptr)
            MHD_set_response_options(response, MHD_RF_HTTP_VERSION_1_0_ONLY, MHD_RO_END);
        return response;
    }
    // The listener's own descriptor of the socket; libmicrohttpd closes its
    // one once this returns no response.
    const int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    // Without a descriptor there is nothing to write on; returning null has libmicrohttpd drop the
    // connection unanswered.
    if (own < 0)
        return nullptr;
    auto listener =
        std::make_unique<Listener>(own, log, packets, StreamStart(headers) + log.Header());
    // The first Pump sends the start and whatever the socket takes at once; if it fails, the
    // Listener is destroyed here, closing the duplicate, and the connection simply ends.
    if (!listener->Pump())
        return nullptr;
    listeners_.push_back(std::move(listener));
    // Unlocked first so that on_change may call Listeners(), which takes the same lock.
    lock.unlock();
    changed();
    return nullptr;
}

void ListenerServer::changed() {
    if (onChange_)
        onChange_();
}

} // namespace broadcast
