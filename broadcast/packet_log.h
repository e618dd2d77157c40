#pragma once

// The muxed stream of one framing as listeners read it: its header and its
// newest packets, numbered from 0 in the order they were muxed. Encoded once
// by the output's worker thread, read without waiting by the server's threads
// for every listener; a listener that falls further behind than the log
// keeps is told so and is dropped, so a slow listener never holds up the
// capture or the others. The log knows how many listeners read it, so that
// the worker feeds only a log somebody reads.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace broadcast {

class PacketLog {
public:
    // Keeps the newest `capacity_packets` packets (at least one) after `header`.
    PacketLog(std::string header, std::size_t capacity_packets);

    // Fixed for the log's life; any thread.
    const std::string &Header() const { return header_; }

    // Adds the next packet. Worker thread.
    void Append(std::string packet);
    // No packet follows; readers get Closed once they have read the rest.
    void Close();

    // Worker: when no reader has joined, stops the log and returns true. A
    // stopped log need not be fed: a reader who joins it, even once it is
    // heard again, starts with the packet appended next, never with one
    // appended before it stopped. The next Append starts it again.
    bool StopIfUnheard();

    // A reader joins: the number of the packet it starts with, Recent(packets),
    // or the next one appended while the log is stopped. It counts as a reader
    // until it Leaves. Any thread.
    uint64_t Join(std::size_t packets) const;
    void Leave() const;

    // The number of the packet `packets` before the end, or of the oldest
    // one kept when the log holds fewer. 1: the newest packet, with which a
    // player gets whole packets at once; more: a burst of recent packets
    // that fills a player's buffer at once.
    uint64_t Recent(std::size_t packets) const;
    // The number of the oldest packet still kept.
    uint64_t Oldest() const;
    // The number the next appended packet will have.
    uint64_t End() const;

    enum class Result { Packet, Pending, Behind, Closed };
    // Stores packet `number` in `packet` if the log has it. Pending: it has
    // not been appended yet; Behind: it has already been discarded; Closed:
    // it never will be appended. Any thread, never waits.
    Result Read(uint64_t number, std::shared_ptr<const std::string> &packet) const;

private:
    uint64_t recent(std::size_t packets) const;

    const std::string header_;
    const std::size_t capacity_;
    mutable std::mutex mutex_; // guards the members below
    std::deque<std::shared_ptr<const std::string>> packets_;
    uint64_t firstNumber_ = 0; // number of packets_.front()
    bool closed_ = false;
    bool stopped_ = false;
    // Joining and leaving change who reads the log, not what it holds.
    mutable unsigned readers_ = 0;
};

} // namespace broadcast
