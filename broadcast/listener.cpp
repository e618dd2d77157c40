/*
 * Sends one listener its start text and then each logged packet in order, without blocking; piece_
 * views what is still unsent, so a partial send resumes mid-piece on the next Pump.
 */
#include "broadcast/listener.h"

#include <cerrno>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace broadcast {

Listener::Listener(int fd, const PacketLog &log, std::size_t packets, std::string start)
    : fd_(fd), log_(log), next_(log.Join(packets)), start_(std::move(start)), piece_(start_) {}

Listener::~Listener() {
    log_.Leave();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
}

bool Listener::Pump() {
    for (;;) {
        if (piece_.empty()) {
            // An empty piece here means start_ has been sent in full; swapping it with an empty
            // string frees its memory.
            std::string().swap(start_);
            switch (log_.Read(next_, packet_)) {
            case PacketLog::Result::Packet:
                piece_ = *packet_;
                ++next_;
                break;
            case PacketLog::Result::Pending:
                packet_.reset();
                return true;
            case PacketLog::Result::Behind:
            case PacketLog::Result::Closed:
                return false;
            }
        }
        const ssize_t sent = send(fd_, piece_.data(), piece_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket or an interrupted send keeps the listener; any other error drops it.
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        piece_.remove_prefix(static_cast<std::size_t>(sent));
    }
}

} // namespace broadcast
