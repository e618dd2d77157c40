/*
 * Carries bytes from the writer to the reader through whichever store is set, ring_ or file_, with
 * one mutex over the offsets, boundaries and flags both ends share. The ring is moved without the
 * lock. writeFile and readFile drop the lock around disk calls and check afterwards that their
 * offsets still hold. Read reports, in this order, an abort, a jump, a boundary at the reading,
 * the end of a closed stream, then data. Seek, Discard and a writer that overruns the reader move
 * read_ and set jumped_, which the next Read reports once.
 */
#include "audio/base/byte_pipe.h"

#include <algorithm>
#include <limits>

namespace audio {

bool BytePipe::Write(std::span<const uint8_t> bytes) {
    // The time-shift buffer takes the whole span in one call, with its own rule for room.
    if (file_)
        return writeFile(bytes);
    while (!bytes.empty()) {
        // The producer end of the ring needs no lock, and it may take only part of the span.
        const std::size_t n = ring_->Write(bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(n);
            // The lock orders this with a reader that checks and sets readerWaiting_, so a notify
            // cannot fall between its check and its wait; a reader not waiting costs no wake-up.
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
        writerNeeds_ = std::min(bytes.size(), ring_->Capacity() / 4);
        // The predicate is tried before sleeping, so room the reader freed before the lock was
        // taken is not missed. For example, with a 64 KiB ring and 100 KiB left to write, the
        // writer waits for 16 KiB; with 3 bytes left, for 3.
        readSome_.wait(lock, [&] { return aborted_ || ring_->WriteAvailable() >= writerNeeds_; });
        writerNeeds_ = 0;
        if (aborted_)
            return false;
    }
    // Reports an abort that came during the last ring write.
    std::lock_guard lock(mutex_);
    return !aborted_;
}

bool BytePipe::writeFile(std::span<const uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    const auto room = [&] {
        // Not keeping, 130 KiB unread clamps to kHoldBytes and leaves a room of 0, not a
        // wrapped-around size.
        return keeping_ ? std::numeric_limits<std::size_t>::max()
                        : kHoldBytes - std::min<uint64_t>(kHoldBytes, written_ - read_);
    };
    writerNeeds_ = std::min(bytes.size(), kHoldBytes / 4);
    readSome_.wait(lock, [&] { return aborted_ || room() >= writerNeeds_; });
    writerNeeds_ = 0;
    if (aborted_)
        return false;
    if (bound_) {
        // The writer thread applies the bound, never below the end of this write: a 1 MiB bound
        // with 2 MiB written and 4 KiB to write becomes 2 MiB plus 4 KiB.
        file_->Bound(std::max(*bound_, written_ + bytes.size()));
        bound_.reset();
    }
    // Only this thread moves written_: the file is written without the lock,
    // and a reader reading the bytes this write reuses finds out after.
    const uint64_t at = written_;
    lock.unlock();
    std::string fault;
    const bool stored = file_->Write(at, bytes, fault);
    lock.lock();
    // An empty fault from a later write leaves the earlier one in place.
    if (!fault.empty())
        fault_ = std::move(fault);
    if (!stored) {
        // The bytes are lost: what comes next starts a segment of its own.
        if (written_ != lastEnd_) {
            boundaries_.push_back(written_);
            lastEnd_ = written_;
        }
        // A failed disk write does not stop the writer; only an abort does.
        return !aborted_;
    }
    written_ += bytes.size();
    const uint64_t oldest = oldestLocked();
    // Boundaries before the oldest kept byte can no longer be reached: with capacity 1000 and 1500
    // written, a boundary at 400 goes.
    while (!boundaries_.empty() && boundaries_.front() < oldest)
        boundaries_.pop_front();
    if (read_ < oldest) {
        read_ = oldest;
        // told_ is set to the new reading, so a boundary exactly there is not reported as
        // SegmentEnd.
        told_ = oldest;
        jumped_ = true;
    }
    if (readerWaiting_)
        wroteSome_.notify_one();
    return !aborted_;
}

bool BytePipe::Rest(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns true at the deadline too; only an abort gives false.
    restEnd_.wait_until(lock, deadline, [&] { return aborted_ || readerWaiting_; });
    return !aborted_;
}

void BytePipe::EndSegment() {
    std::lock_guard lock(mutex_);
    // lastEnd_ keeps two boundaries from landing at the same offset.
    if (written_ == lastEnd_)
        return;
    boundaries_.push_back(written_);
    lastEnd_ = written_;
    // Wakes a reader waiting for bytes, so it reports SegmentEnd without new bytes.
    wroteSome_.notify_all();
}

std::size_t BytePipe::Buffered() const {
    if (ring_)
        return ring_->Capacity() - ring_->WriteAvailable();
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(written_ - read_);
}

void BytePipe::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Only the reader is woken: it returns End once nothing is left.
    wroteSome_.notify_all();
}

void BytePipe::Abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    // All three waits end: Read, Write and Rest.
    wroteSome_.notify_all();
    readSome_.notify_all();
    restEnd_.notify_all();
}

uint64_t BytePipe::oldestLocked() const {
    if (!file_)
        return read_;
    const uint64_t capacity = file_->Capacity();
    // The later of the Discard mark and the first byte within the file's capacity. With capacity
    // 1000 and 2500 written, that is 1500; after a Discard at 3000 with 3200 written, 3000.
    return std::max(discarded_, written_ > capacity ? written_ - capacity : 0);
}

std::optional<uint64_t> BytePipe::nextBoundaryLocked() const {
    for (const uint64_t boundary : boundaries_) {
        // A boundary at the reading counts only while not yet told, so SegmentEnd comes once. With
        // boundaries 100 and 250, read_ 100 and told_ 100, it gives 250.
        if (boundary > read_ || (boundary == read_ && told_ != read_))
            return boundary;
    }
    return std::nullopt;
}

BytePipe::ReadResult BytePipe::Read(std::span<uint8_t> out, std::size_t &got) {
    got = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::optional<uint64_t> boundary = nextBoundaryLocked();
        const bool atBoundary = boundary && *boundary == read_;
        const uint64_t available = ring_ ? ring_->ReadAvailable() : written_ - read_;
        if (!(aborted_ || jumped_ || closed_ || atBoundary || available > 0)) {
            readerWaiting_ = true;
            restEnd_.notify_one(); // a resting writer goes back to its socket
            // Every wake-up, spurious or not, goes back to the checks at the top.
            wroteSome_.wait(lock);
            readerWaiting_ = false;
            continue;
        }
        if (aborted_)
            return ReadResult::Aborted;
        if (jumped_) {
            jumped_ = false;
            return ReadResult::Jumped;
        }
        if (atBoundary) {
            told_ = read_;
            if (ring_) {
                // The ring cannot go back, so boundaries already passed are dropped. The file
                // keeps them while their bytes are kept, so reading again after a Seek back meets
                // them again.
                while (!boundaries_.empty() && boundaries_.front() <= read_)
                    boundaries_.pop_front();
            }
            return ReadResult::SegmentEnd;
        }
        // Reaching here with nothing available means the stream was closed.
        if (available == 0)
            return ReadResult::End;
        // No more than is there now: a boundary the writer adds from here on
        // comes after these bytes.
        std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(out.size(), available));
        if (boundary)
            wanted = static_cast<std::size_t>(std::min<uint64_t>(wanted, *boundary - read_));
        if (ring_) {
            lock.unlock();
            got = ring_->Read(out.data(), wanted);
            lock.lock();
            read_ += got;
        } else {
            got = readFile(out.first(wanted), lock);
            // readFile gave nothing because the reading moved; the next pass reports Jumped.
            if (got == 0)
                continue;
        }
        const uint64_t roomNow =
            ring_ ? ring_->WriteAvailable()
                  : kHoldBytes - std::min<uint64_t>(kHoldBytes, written_ - read_);
        // The writer is woken only while it waits and its room is there now; while keeping, its
        // room has no bound.
        if (writerNeeds_ > 0 && (keeping_ || roomNow >= writerNeeds_))
            readSome_.notify_one();
        return ReadResult::Data;
    }
}

std::size_t BytePipe::readFile(std::span<uint8_t> out, std::unique_lock<std::mutex> &lock) {
    const uint64_t from = read_;
    lock.unlock();
    const bool ok = file_->Read(from, out);
    lock.lock();
    // Moved meanwhile by a seek, or the writer has reused the bytes.
    if (jumped_ || read_ != from)
        return 0;
    // A failed read moves the reading past everything written; overwritten bytes move it to the
    // oldest kept. Either way it is a jump.
    if (!ok || from < oldestLocked()) {
        read_ = std::max(oldestLocked(), ok ? from : written_);
        told_ = read_;
        jumped_ = true;
        return 0;
    }
    read_ += out.size();
    return out.size();
}

bool BytePipe::CopyKept(uint64_t offset, std::span<uint8_t> out) const {
    const auto kept = [&] {
        std::lock_guard lock(mutex_);
        return file_ != nullptr && offset >= oldestLocked() && offset + out.size() <= written_;
    };
    // Checked again after: the writer may have reused the bytes meanwhile.
    return kept() && file_->Read(offset, out) && kept();
}

uint64_t BytePipe::ReadOffset() const {
    std::lock_guard lock(mutex_);
    return read_;
}

void BytePipe::ForgetJump() {
    std::lock_guard lock(mutex_);
    jumped_ = false;
}

BytePipe::Span BytePipe::Kept() const {
    std::lock_guard lock(mutex_);
    return {oldestLocked(), written_};
}

uint64_t BytePipe::Seek(uint64_t offset) {
    std::lock_guard lock(mutex_);
    // Held within what is kept: with 1000 to 5000 kept, offset 200 gives 1000.
    read_ = std::clamp(offset, oldestLocked(), written_);
    told_ = read_;
    jumped_ = true;
    wroteSome_.notify_all();
    // The writer is woken too, since its room depends on read_.
    readSome_.notify_all();
    return read_;
}

void BytePipe::Discard() {
    std::lock_guard lock(mutex_);
    // The writer, which may be writing after written_ now, never writes
    // below it: what lies below goes without touching what it writes.
    file_->Drop(oldestLocked(), written_);
    // oldestLocked now returns at least this offset, so nothing before it can be read or sought.
    discarded_ = written_;
    read_ = written_;
    told_ = written_;
    // Along with the cleared boundaries, no boundary falls at the discard point.
    lastEnd_ = written_;
    boundaries_.clear();
    jumped_ = true;
    // Not keeping, the writer waits again once kHoldBytes are unread.
    keeping_ = false;
    wroteSome_.notify_all();
    readSome_.notify_all();
}

void BytePipe::SetKeeping(bool keeping) {
    std::lock_guard lock(mutex_);
    // A memory ring never keeps. The writer is woken since its rule for room has changed.
    keeping_ = keeping && file_ != nullptr;
    readSome_.notify_all();
}

bool BytePipe::Keeping() const {
    std::lock_guard lock(mutex_);
    return keeping_;
}

void BytePipe::Bound(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Held until the writer's next writeFile applies it.
    bound_ = bytes;
}

std::string BytePipe::Fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

} // namespace audio
