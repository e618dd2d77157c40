#pragma once

// One listener of the local server (listener_server.h): its own descriptor
// of the connection libmicrohttpd handed over, the log it reads and how far
// it has been sent. The server creates it on its polling thread when it
// answers the request, sends it what its socket takes in every Sweep on the
// output's worker, and destroys it when it goes; always under the server's
// lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "broadcast/packet_log.h"

namespace broadcast {

class Listener {
public:
    // Takes `fd` and joins `log` `packets` back from its live edge (see
    // PacketLog::Join). Sends `start` (the answer's header lines and the
    // log's header) and then the log's packets.
    Listener(int fd, const PacketLog &log, std::size_t packets, std::string start);
    // Leaves the log, shuts the connection down and closes the descriptor.
    ~Listener();

    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    const PacketLog &Log() const { return log_; }
    // Whether everything before packet `end` has been sent.
    bool SentBefore(uint64_t end) const { return piece_.empty() && next_ >= end; }
    // Whether the next packet it needs comes before packet `oldest`, which
    // the log no longer keeps.
    bool Behind(uint64_t oldest) const { return next_ < oldest; }

    // Sends what the socket takes now, without waiting. False when the
    // listener is to go: it closed, or its next packet is no longer logged.
    bool Pump();

private:
    const int fd_;
    const PacketLog &log_;
    uint64_t next_;                             // the log's next packet to send
    std::string start_;                         // until it has been sent
    std::string_view piece_;                    // what is left of start_ or of packet_
    std::shared_ptr<const std::string> packet_; // keeps piece_ alive
};

} // namespace broadcast
