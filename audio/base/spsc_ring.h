#pragma once

// A fixed-size ring of trivially copyable elements for exactly one producer
// thread and one consumer thread. Storage is allocated once, in the
// constructor; Write and Read never allocate, lock or wait, so the output
// callback may use either end. Waiting for space or data, where a thread
// needs it, is the caller's business (see the users of this class).
//
// The consumer may keep the latest elements it read from the producer
// (Retain) and take them back (Unread): the output thread re-renders audio
// that a sound server holds but has not played yet.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace audio {

template <typename T> class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // Holds up to `capacity` elements (rounded up to a power of two).
    explicit SpscRing(std::size_t capacity)
        : capacity_(roundUp(capacity)), mask_(capacity_ - 1),
          data_(std::make_unique<T[]>(capacity_)) {}

    SpscRing(const SpscRing &) = delete;
    SpscRing &operator=(const SpscRing &) = delete;

    std::size_t Capacity() const { return capacity_; }

    // Producer: how many elements fit now.
    std::size_t WriteAvailable() const {
        return capacity_ -
               (head_.load(std::memory_order_relaxed) - free_.load(std::memory_order_acquire));
    }

    // Consumer: from now on, the latest `count` elements read stay out of the
    // producer's reach until more are read, so that Unread can take them
    // back. They count against the capacity.
    void Retain(std::size_t count) { retain_ = std::min(count, capacity_); }

    // Consumer: the elements read that Unread can take back now.
    std::size_t Retained() const {
        return tail_.load(std::memory_order_relaxed) - free_.load(std::memory_order_relaxed);
    }

    // Consumer: makes up to `count` of the latest elements read readable
    // again, in order, as if never read; returns how many.
    std::size_t Unread(std::size_t count) {
        const std::size_t n = std::min(count, Retained());
        tail_.store(tail_.load(std::memory_order_relaxed) - n, std::memory_order_release);
        return n;
    }

    // Consumer: how many elements can be read now.
    std::size_t ReadAvailable() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
    }

    // Producer: copies up to `count` elements in; returns how many fitted.
    std::size_t Write(const T *items, std::size_t count) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(count, WriteAvailable());
        copyIn(head, items, n);
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Producer: free room for up to `count` elements where it lies, as far
    // as it runs on without wrapping, to be filled in place; Commit
    // publishes what was filled.
    std::span<T> Room(std::size_t count) {
        const std::size_t start = head_.load(std::memory_order_relaxed) & mask_;
        return {data_.get() + start, std::min({count, WriteAvailable(), capacity_ - start})};
    }

    // Producer: publishes the first `count` elements of the last Room.
    void Commit(std::size_t count) {
        head_.store(head_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

    // Consumer: up to `count` readable elements where they lie, as far as
    // they run on without wrapping; Skip releases them once used. The
    // producer does not touch them until then.
    std::span<const T> Peek(std::size_t count) const {
        const std::size_t start = tail_.load(std::memory_order_relaxed) & mask_;
        return {data_.get() + start, std::min({count, ReadAvailable(), capacity_ - start})};
    }

    // Consumer: copies up to `count` elements out; returns how many.
    std::size_t Read(T *items, std::size_t count) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(count, ReadAvailable());
        copyOut(tail, items, n);
        advance(tail + n);
        return n;
    }

    // Consumer: drops up to `count` elements; returns how many.
    std::size_t Skip(std::size_t count) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(count, ReadAvailable());
        advance(tail + n);
        return n;
    }

private:
    // Consumer: moves the read position to `tail` and frees for the
    // producer what is no longer retained.
    void advance(std::size_t tail) {
        tail_.store(tail, std::memory_order_release);
        if (tail - free_.load(std::memory_order_relaxed) > retain_)
            free_.store(tail - retain_, std::memory_order_release);
    }

    static std::size_t roundUp(std::size_t n) {
        std::size_t c = 1;
        while (c < n)
            c <<= 1;
        return c;
    }

    // memcpy must not see a null pointer, not even for no bytes (an empty
    // vector's data() may be one).
    void copyIn(std::size_t at, const T *items, std::size_t n) {
        if (n == 0)
            return;
        const std::size_t start = at & mask_;
        const std::size_t first = std::min(n, capacity_ - start);
        std::memcpy(data_.get() + start, items, first * sizeof(T));
        std::memcpy(data_.get(), items + first, (n - first) * sizeof(T));
    }

    void copyOut(std::size_t at, T *items, std::size_t n) const {
        if (n == 0)
            return;
        const std::size_t start = at & mask_;
        const std::size_t first = std::min(n, capacity_ - start);
        std::memcpy(items, data_.get() + start, first * sizeof(T));
        std::memcpy(items + first, data_.get(), (n - first) * sizeof(T));
    }

    const std::size_t capacity_;
    const std::size_t mask_;
    std::unique_ptr<T[]> data_;
    // Free-running counts of elements written, read, and given back to the
    // producer (read and not retained); head_ - tail_ is the fill. Each on
    // its own cache line so the two threads do not contend.
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> free_{0};
    std::size_t retain_ = 0; // consumer only
};

} // namespace audio
