#pragma once

// The bytes between a channel's network thread (writer) and its decode
// thread (reader). Both ends may wait: the writer for room, the reader for
// data; Close (end of stream) and Abort (the channel is being freed) end
// every wait at once. Neither end is the output thread, so a mutex and
// condition variable serve for the waiting.
//
// Two stores: a bounded ring in memory (SpscRing), or the time-shift
// buffer, a ShiftFile on disk that keeps what was received after it was
// read, so that the reader can go back (Seek). Every byte has its absolute
// offset in the stream, counted from the first byte written.
//
// With the time-shift buffer the writer does not wait for the reader while
// the pipe keeps (SetKeeping): it takes what the station sends, the ring on
// disk giving up its oldest bytes when full; a reader that those bytes
// still waited for is moved on to the oldest kept (Jumped). While it does
// not keep (the channel stopped), the writer waits as with the memory ring,
// once kHoldBytes are unread.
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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/base/shift_file.h"
#include "audio/base/spsc_ring.h"

namespace audio {

class BytePipe {
public:
    // Unread bytes the time-shift buffer lets the writer have while it does
    // not keep.
    static constexpr std::size_t kHoldBytes = 128 * 1024;

    // A memory ring of `capacity_bytes`.
    explicit BytePipe(std::size_t capacity_bytes) : ring_(std::in_place, capacity_bytes) {}
    // The time-shift buffer in `file`; it keeps from the start.
    explicit BytePipe(std::unique_ptr<ShiftFile> file) : file_(std::move(file)), keeping_(true) {}

    BytePipe(const BytePipe &) = delete;
    BytePipe &operator=(const BytePipe &) = delete;

    // Writer: copies all of `bytes`, waiting for room; false once aborted.
    bool Write(std::span<const uint8_t> bytes);

    // Writer: waits until `deadline`, or until the reader waits for bytes
    // (at once if it already does), or Abort; false once aborted.
    bool Rest(std::chrono::steady_clock::time_point deadline);

    // Writer: the bytes written so far belong to a segment that has ended.
    // Nothing happens when no byte came since the last boundary.
    void EndSegment();

    // Any thread: the bytes written and not yet read.
    std::size_t Buffered() const;

    // Writer: no more bytes will come.
    void Close();

    // Any thread: ends both ends' waits for good.
    void Abort();

    enum class ReadResult { Data, SegmentEnd, End, Aborted, Jumped };

    // Reader: waits for at least one byte, then copies up to `out.size()`,
    // never past the end of the segment being read. Jumped, once, when the
    // reading was moved (Seek, Discard, or the time-shift buffer gave up
    // the bytes it would have read): the next bytes do not follow the last.
    ReadResult Read(std::span<uint8_t> out, std::size_t &got);

    // Reader: the absolute offset of the next byte Read gives.
    uint64_t ReadOffset() const;
    // Reader: a jump not read yet is not told (the reader has heard of the
    // seek by other means).
    void ForgetJump();

    // Time-shift buffer only. Any thread.
    bool Shifts() const { return file_ != nullptr; }
    // The absolute offsets kept: the oldest byte's and one past the newest.
    struct Span {
        uint64_t oldest = 0;
        uint64_t end = 0;
    };
    Span Kept() const;
    // Copies the kept bytes at absolute `offset` onwards into `out`, the
    // reading left where it is; false when some of them are no longer
    // kept (or never were) or the disk failed.
    bool CopyKept(uint64_t offset, std::span<uint8_t> out) const;
    // Moves the reading to `offset`, held within what is kept; returns
    // where it goes. The reader's next Read says Jumped.
    uint64_t Seek(uint64_t offset);
    // Drops every byte received so far, the reading going on from the
    // next byte to come (Jumped), and stops keeping.
    void Discard();
    // Whether the writer may run ahead of the reader without a bound.
    void SetKeeping(bool keeping);
    bool Keeping() const;
    // The buffer holds at most `bytes` (at least a ShiftFile chunk), once
    // the writer next writes; no less than it holds already.
    void Bound(uint64_t bytes);
    // Why the buffer stopped growing or failed, "" while it has not.
    std::string Fault() const;

private:
    // Under mutex_: the oldest offset the store still holds.
    uint64_t oldestLocked() const;
    // Under mutex_: the next boundary at or after the reading, if any.
    std::optional<uint64_t> nextBoundaryLocked() const;
    bool writeFile(std::span<const uint8_t> bytes);
    std::size_t readFile(std::span<uint8_t> out, std::unique_lock<std::mutex> &lock);

    std::optional<SpscRing<uint8_t>> ring_;
    const std::unique_ptr<ShiftFile> file_;
    mutable std::mutex mutex_;
    std::condition_variable wroteSome_;
    std::condition_variable readSome_;
    std::condition_variable restEnd_;
    uint64_t written_ = 0;            // bytes written in all
    uint64_t read_ = 0;               // the offset of the next byte the reader gets
    std::deque<uint64_t> boundaries_; // segment ends the reader may still reach
    uint64_t lastEnd_ = 0;            // the latest boundary added
    uint64_t told_ = 0;               // the boundary the reader was last told of
    uint64_t discarded_ = 0;          // nothing before this offset is kept
    bool jumped_ = false;             // the reading was moved since the last Read
    bool keeping_ = false;
    std::optional<uint64_t> bound_; // for the writer to apply
    std::string fault_;
    bool closed_ = false;
    bool aborted_ = false;
    bool readerWaiting_ = false;  // in Read, for bytes
    std::size_t writerNeeds_ = 0; // the room Write waits for; 0 while it does not
};

} // namespace audio
