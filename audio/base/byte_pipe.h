#pragma once

// The bounded byte ring between a channel's network thread (writer) and its
// decode thread (reader), over SpscRing. Both ends may wait: the writer for
// room, the reader for data; Close (end of stream) and Abort (the channel is
// being freed) end every wait at once. Neither end is the output thread, so
// a mutex and condition variable serve for the waiting.
//
// Segments: the bytes of each connection form a segment of their own. The
// writer ends one with EndSegment (its connection was lost); the reader
// then reads up to the boundary, is told SegmentEnd once, and reads the next
// connection's bytes after it, so that it can start decoding afresh.
//
// Few wake-ups: the writer reads its socket in batches, resting between
// them (Rest) while the reader has audio in hand. A reader that finds the
// pipe empty and starts to wait ends the rest at once, so a rest never
// leaves it waiting for bytes the kernel already holds. Each end wakes the
// other only while that one waits: the reader for any byte, the writer,
// when the pipe is full, for a quarter of it to be free.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "audio/base/spsc_ring.h"

namespace audio {

class BytePipe {
public:
    explicit BytePipe(std::size_t capacity_bytes) : ring_(capacity_bytes) {}

    // Writer: copies all of `bytes`, waiting for room; false once aborted.
    bool Write(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t n = ring_.Write(bytes.data(), bytes.size());
            if (n > 0) {
                bytes = bytes.subspan(n);
                std::lock_guard lock(mutex_);
                written_ += n;
                if (readerWaiting_)
                    wroteSome_.notify_one();
                continue;
            }
            std::unique_lock lock(mutex_);
            // Woken once the rest fits or a quarter of the pipe is free: a
            // few times a second while the pipe stays full (the channel
            // held, a station far ahead), not at every read.
            writerNeeds_ = std::min(bytes.size(), ring_.Capacity() / 4);
            readSome_.wait(lock,
                           [&] { return aborted_ || ring_.WriteAvailable() >= writerNeeds_; });
            writerNeeds_ = 0;
            if (aborted_)
                return false;
        }
        std::lock_guard lock(mutex_);
        return !aborted_;
    }

    // Writer: waits until `deadline`, or until the reader waits for bytes
    // (at once if it already does), or Abort; false once aborted.
    bool Rest(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        restEnd_.wait_until(lock, deadline, [&] { return aborted_ || readerWaiting_; });
        return !aborted_;
    }

    // Writer: the bytes written so far belong to a segment that has ended.
    // Nothing happens when no byte came since the last boundary.
    void EndSegment() {
        std::lock_guard lock(mutex_);
        const uint64_t last = boundaries_.empty() ? lastBoundary_ : boundaries_.back();
        if (written_ == last)
            return;
        boundaries_.push_back(written_);
        wroteSome_.notify_all();
    }

    // Any thread: the bytes written and not yet read.
    std::size_t Buffered() const { return ring_.Capacity() - ring_.WriteAvailable(); }

    // Writer: no more bytes will come.
    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wroteSome_.notify_all();
    }

    // Any thread: ends both ends' waits for good.
    void Abort() {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        wroteSome_.notify_all();
        readSome_.notify_all();
        restEnd_.notify_all();
    }

    enum class ReadResult { Data, SegmentEnd, End, Aborted };

    // Reader: waits for at least one byte, then copies up to `out.size()`,
    // never past the end of the segment being read.
    ReadResult Read(std::span<uint8_t> out, std::size_t &got) {
        got = 0;
        std::unique_lock lock(mutex_);
        const auto atBoundary = [&] {
            return !boundaries_.empty() && boundaries_.front() == read_;
        };
        const auto ready = [&] {
            return aborted_ || closed_ || atBoundary() || ring_.ReadAvailable() > 0;
        };
        if (!ready()) {
            readerWaiting_ = true;
            restEnd_.notify_one(); // a resting writer goes back to its socket
            wroteSome_.wait(lock, ready);
            readerWaiting_ = false;
        }
        if (aborted_)
            return ReadResult::Aborted;
        if (atBoundary()) {
            lastBoundary_ = boundaries_.front();
            boundaries_.pop_front();
            return ReadResult::SegmentEnd;
        }
        // No more than is there now: a boundary the writer adds from here on
        // comes after these bytes.
        std::size_t wanted = std::min(out.size(), ring_.ReadAvailable());
        if (!boundaries_.empty())
            wanted = std::min<uint64_t>(wanted, boundaries_.front() - read_);
        lock.unlock();
        got = ring_.Read(out.data(), wanted);
        if (got == 0)
            return ReadResult::End;
        lock.lock();
        read_ += got;
        if (writerNeeds_ > 0 && ring_.WriteAvailable() >= writerNeeds_)
            readSome_.notify_one();
        return ReadResult::Data;
    }

private:
    SpscRing<uint8_t> ring_;
    std::mutex mutex_;
    std::condition_variable wroteSome_;
    std::condition_variable readSome_;
    std::condition_variable restEnd_;
    uint64_t written_ = 0;            // bytes written in all
    uint64_t read_ = 0;               // bytes read in all
    std::deque<uint64_t> boundaries_; // segment ends the reader has not reached
    uint64_t lastBoundary_ = 0;       // the last one it passed
    bool closed_ = false;
    bool aborted_ = false;
    bool readerWaiting_ = false;  // in Read, for bytes
    std::size_t writerNeeds_ = 0; // the room Write waits for; 0 while it does not
};

} // namespace audio
