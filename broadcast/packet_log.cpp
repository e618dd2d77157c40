/*
 * Keeps the numbered ring of muxed packets that the worker appends to and server threads read.
 * Every member except the fixed header and capacity is touched under mutex_. Packets are held by
 * shared pointer, so a reader keeps its packet alive after it leaves the deque. Numbers are
 * absolute: firstNumber_ rises by one for each packet dropped from the front, so packet n sits at
 * index n - firstNumber_.
 */
#include "broadcast/packet_log.h"

#include <algorithm>
#include <utility>

namespace broadcast {

// A capacity of 0 becomes 1, so the log always holds the newest packet.
PacketLog::PacketLog(std::string header, std::size_t capacity_packets)
    : header_(std::move(header)), capacity_(std::max<std::size_t>(1, capacity_packets)) {}

void PacketLog::Append(std::string packet) {
    // The allocation is done before taking the lock to keep the lock short.
    auto shared = std::make_shared<const std::string>(std::move(packet));
    std::lock_guard lock(mutex_);
    // Any append restarts a stopped log.
    stopped_ = false;
    packets_.push_back(std::move(shared));
    // Capacity 3: the fourth append drops packet 0 and firstNumber_ becomes 1.
    if (packets_.size() > capacity_) {
        packets_.pop_front();
        ++firstNumber_;
    }
}

void PacketLog::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool PacketLog::StopIfUnheard() {
    std::lock_guard lock(mutex_);
    if (readers_ == 0)
        stopped_ = true;
    return readers_ == 0;
}

uint64_t PacketLog::Join(std::size_t packets) const {
    std::lock_guard lock(mutex_);
    ++readers_;
    // A stopped log starts a new reader at End(), the packet appended next, never at an older one.
    return stopped_ ? firstNumber_ + packets_.size() : recent(packets);
}

void PacketLog::Leave() const {
    std::lock_guard lock(mutex_);
    --readers_;
}

uint64_t PacketLog::Recent(std::size_t packets) const {
    std::lock_guard lock(mutex_);
    return recent(packets);
}

uint64_t PacketLog::recent(std::size_t packets) const {
    // With firstNumber_ 10 and 5 packets kept, 2 gives 13; 8 is capped at 5 and gives 10, the
    // oldest.
    return firstNumber_ + packets_.size() - std::min(packets, packets_.size());
}

uint64_t PacketLog::Oldest() const {
    std::lock_guard lock(mutex_);
    return firstNumber_;
}

uint64_t PacketLog::End() const {
    std::lock_guard lock(mutex_);
    return firstNumber_ + packets_.size();
}

PacketLog::Result PacketLog::Read(uint64_t number,
                                  std::shared_ptr<const std::string> &packet) const {
    std::lock_guard lock(mutex_);
    // Discarded numbers are checked first, so they are never mistaken for pending ones.
    if (number < firstNumber_)
        return Result::Behind;
    if (number < firstNumber_ + packets_.size()) {
        packet = packets_[number - firstNumber_];
        return Result::Packet;
    }
    // Closed is reported only once the reader is past the last packet; until then an open log says
    // Pending.
    return closed_ ? Result::Closed : Result::Pending;
}

} // namespace broadcast
