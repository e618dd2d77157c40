#pragma once

// The HTTP server that hands the muxed stream to listeners. libmicrohttpd,
// with one internal epoll thread for every connection, reads and answers
// the requests; a listener's connection is then taken from it, and the
// output's worker sends the logged packets on it in each Sweep, so that a
// listener costs a socket and a position in the log, as in Icecast, rather
// than libmicrohttpd's memory for a connection. Every listener gets a fresh
// header and then whole packets from the live edge of the log of its
// framing. Listener number max + 1 gets "503 Service Unavailable".
// "/listen.mp3" serves the browsers' MP3 stream the same way (listeners of
// both kinds count against max), "/listen" a page that plays it, what a
// browser asks for beside a page ("/favicon.ico", "/robots.txt", ...) a 404
// that takes no slot, and every other path the Windows Media stream
// (request.h says which is which). Only GET and HEAD are served;
// requests are bounded in size and in the time their headers may take, and
// a listener that falls behind the log is disconnected.
//
// Threads: created, swept and destroyed by the output's worker thread;
// requests are answered on libmicrohttpd's polling thread, which also sends
// a new listener what it can take at once; packets go out on the worker.
// Both call `on_change` after the listener count changed, never under the
// server's lock; Listeners() then tells the count.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broadcast/packet_log.h"

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

namespace broadcast {

class Listener;

struct ServerSettings {
    std::string address;          // dotted IPv4 address to listen on; "": every interface
    uint32_t port = 0;            // 0: any free port
    uint32_t max_listeners = 100; // at least 1
};

// The browsers' MP3 stream: its log's packets whole frames (one or more
// each), its header empty, and what its ICY headers announce.
struct Mp3Stream {
    const PacketLog *log = nullptr; // required; must outlive the server
    std::string name;               // icy-name and the page's title; see SetStationName
    uint32_t bitrate_bps = 0;       // icy-br, ice-audio-info
    uint32_t sample_rate_hz = 0;
    uint16_t channels = 0;
    // Packets a new listener is sent at once from before the live edge, so
    // that a browser fills its buffer and starts without waiting.
    std::size_t burst_packets = 0;
};

class ListenerServer {
public:
    // Time a client has to send its request headers.
    static constexpr std::chrono::seconds kHeaderDeadline{5};
    // A connection whose request or answer does not move for this long is
    // closed. A listener is not timed: one that stops reading falls behind
    // the log and is dropped.
    static constexpr unsigned kIdleTimeoutSeconds = 15;
    // Bytes a request may take: request line and headers.
    static constexpr std::size_t kRequestBytes = 16 * 1024;
    // Connections beyond max_listeners that are accepted to be answered 503
    // (or to be refused once they prove malformed); beyond those the server
    // resets new connections.
    static constexpr unsigned kExtraConnections = 16;

    // Listens at once; throws Error "Port 8080 is in use", "Port 70000 is out
    // of range", ... The logs must outlive the server.
    ListenerServer(const ServerSettings &settings, const PacketLog &plain, const PacketLog &mms,
                   Mp3Stream mp3, std::function<void()> on_change);
    // Disconnects everyone and returns once the polling thread has ended.
    ~ListenerServer();

    ListenerServer(const ListenerServer &) = delete;
    ListenerServer &operator=(const ListenerServer &) = delete;

    uint16_t Port() const { return port_; }

    // Names the station in the answers to requests from now on: icy-name of
    // /listen.mp3 (without control characters, cut to kMaxTextBytes) and
    // the title of /listen. Any thread.
    void SetStationName(std::string_view name);
    unsigned Listeners() const;

    // Sends every listener what it can take of the packets logged,
    // disconnects clients past their header deadline, listeners that have
    // gone and listeners whose next packet the log no longer keeps. Worker
    // thread, after every batch of packets appended to the logs and at
    // least every polling interval.
    void Sweep();

private:
    struct Client {
        int fd = -1;
        std::chrono::steady_clock::time_point accepted;
        bool requested = false; // its request headers are complete
    };

    friend struct ServerCallbacks;

    // Polling thread: the response for a request whose headers are in.
    MHD_Response *respond(MHD_Connection *connection, const char *url, const char *method,
                          unsigned &status);
    // Polling thread: takes the connection on `fd` as a listener of `log`
    // from `packets` back from its live edge, answered with `headers`, and
    // returns no response (libmicrohttpd then lets go of it); or the 503
    // answer when the server is full.
    MHD_Response *stream(int fd, const PacketLog &log, std::size_t packets,
                         const std::vector<std::pair<std::string, std::string>> &headers,
                         unsigned &status);
    void started(MHD_Connection *connection);
    void closed(MHD_Connection *connection);
    void changed();

    const PacketLog &plain_;
    const PacketLog &mms_;
    const Mp3Stream mp3_;
    const std::function<void()> onChange_;
    const uint32_t maxListeners_;
    MHD_Daemon *daemon_ = nullptr;
    uint16_t port_ = 0;

    mutable std::mutex mutex_; // guards the members below
    bool stopping_ = false;
    std::string name_;
    std::unordered_map<MHD_Connection *, Client> clients_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    uint64_t nextClientId_ = 1;
};

} // namespace broadcast
