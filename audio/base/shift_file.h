#pragma once

// The time-shift buffer's storage: a ring of bytes on disk, addressed by the
// absolute offset of each byte in the stream (byte X lives at X modulo the
// capacity). The file has no name: it is created unlinked in its folder, so
// it goes with its descriptor, whether the channel is freed, the process
// exits or it crashes, and never outlives the player.
//
// The file grows a chunk at a time as the ring fills, each chunk reserved
// before it is written; a chunk that cannot be reserved (a full disk, a file
// size limit) ends the growth: the ring then wraps at the size reached.
//
// Threads: Write on the writer's thread, Read on any; the caller orders a
// read of a range against the writes that may reuse it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace audio {

class ShiftFile {
public:
    // The first chunk reserved, and the step the file grows by.
    static constexpr uint64_t kChunkBytes = 1 << 20;

    // A ring of at most `capacity` bytes (at least one chunk) in `folder`,
    // created with its parents when missing. Null, with `fault` set to the
    // reason, when the folder or the first chunk cannot be had.
    static std::unique_ptr<ShiftFile> Open(const std::string &folder, uint64_t capacity,
                                           std::string &fault);
    ~ShiftFile();

    ShiftFile(const ShiftFile &) = delete;
    ShiftFile &operator=(const ShiftFile &) = delete;

    // The size the ring wraps at now: the capacity asked for, or less once
    // the growth ended.
    uint64_t Capacity() const { return capacity_.load(); }

    // Writer: lowers the capacity to `capacity` (at least what is reserved
    // already) while the ring has not wrapped yet; nothing after.
    void Bound(uint64_t capacity);
    // Stores `bytes` at absolute `offset` onwards, which must follow the
    // bytes stored last; grows the file as it goes. False when the disk
    // failed a write; `fault` then says why. A growth that ended sets
    // `fault` but returns true: the ring just wraps sooner.
    bool Write(uint64_t offset, std::span<const uint8_t> bytes, std::string &fault);
    // Gives the disk space of the bytes at absolute offsets [from, to) back
    // (they read as zeros after); the file keeps its size.
    void Drop(uint64_t from, uint64_t to);
    // Copies the bytes at absolute `offset` onwards into `out`; false on a
    // read error.
    bool Read(uint64_t offset, std::span<uint8_t> out) const;

private:
    ShiftFile(int fd, uint64_t capacity) : fd_(fd), capacity_(capacity) {}

    int fd_;
    std::atomic<uint64_t> capacity_;
    uint64_t reserved_ = 0; // bytes of the file reserved so far
    bool grows_ = true;
};

// The folder of the time-shift buffers: $XDG_CACHE_HOME/velotune, else
// $HOME/.cache/velotune.
std::string ShiftFolder();

} // namespace audio
