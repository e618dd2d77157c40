/*
 * Keeps the time-shift ring in an unnamed file and maps absolute stream offsets onto it by modulo
 * the capacity. Open reserves the first chunk; Write reserves more ahead of the bytes it stores
 * and, when a reservation fails, freezes the capacity at what is reserved. Read and Drop take the
 * same modulo from capacity_, which is atomic because readers on other threads load it while the
 * writer may lower it.
 */
#include "audio/base/shift_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace audio {

namespace {

std::string ErrorText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else
// a named one unlinked at once.
int OpenUnnamed(const std::string &folder) {
    // Only the errors that mean O_TMPFILE is not supported here fall back to a named file; any
    // other failure is returned as it is.
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name = folder + "/timeshift-XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    // Unlinked at once, the file is reachable only through its descriptor, as an O_TMPFILE one
    // would be.
    if (named >= 0)
        unlink(name.c_str());
    return named;
}

} // namespace

std::unique_ptr<ShiftFile> ShiftFile::Open(const std::string &folder, uint64_t capacity,
                                           std::string &fault) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        fault = "Cannot create " + folder + ": " + error.message();
        return nullptr;
    }
    const int fd = OpenUnnamed(folder);
    if (fd < 0) {
        fault = "Cannot write to " + folder + ": " + ErrorText(errno);
        return nullptr;
    }
    // A capacity below one chunk is raised to a chunk, so the first reservation never exceeds it:
    // asking for 100 KB gives 1 MiB.
    std::unique_ptr<ShiftFile> file(new ShiftFile(fd, std::max(capacity, kChunkBytes)));
    // posix_fallocate returns its error code rather than setting errno; on failure the
    // unique_ptr's destructor closes the descriptor.
    if (const int rc = posix_fallocate(fd, 0, static_cast<off_t>(kChunkBytes)); rc != 0) {
        fault = "Cannot write to " + folder + ": " + ErrorText(rc);
        return nullptr;
    }
    file->reserved_ = kChunkBytes;
    return file;
}

ShiftFile::~ShiftFile() {
    close(fd_);
}

void ShiftFile::Bound(uint64_t capacity) {
    // Never below reserved_, so once the file is reserved up to capacity_ (and the ring may wrap)
    // this changes nothing; after a failed growth grows_ bars it as well.
    if (grows_ && capacity < capacity_.load())
        capacity_.store(std::max(capacity, reserved_));
}

bool ShiftFile::Write(uint64_t offset, std::span<const uint8_t> bytes, std::string &fault) {
    while (!bytes.empty()) {
        // The growth follows the writing; the first lap sets the ring's size.
        const uint64_t end = offset + bytes.size();
        if (grows_ && end > reserved_ && reserved_ < capacity_.load()) {
            // Reserves at least a chunk past what is reserved: reserved 1 MiB, capacity 10 MiB, a
            // write ending at 1 MiB + 4 KB gives want = 2 MiB.
            const uint64_t want =
                std::min(capacity_.load(), std::max(end, reserved_ + kChunkBytes));
            if (const int rc = posix_fallocate(fd_, static_cast<off_t>(reserved_),
                                               static_cast<off_t>(want - reserved_));
                rc != 0) {
                grows_ = false;
                // From here the ring wraps at what was reserved; the fault is reported but this
                // write still goes on.
                capacity_ = reserved_;
                fault = "Time-shift buffer stopped at " + std::to_string(reserved_ >> 20) +
                        " MB: " + ErrorText(rc);
            } else {
                reserved_ = want;
            }
        }
        const uint64_t capacity = capacity_.load();
        // Capacity 4 MiB and offset 9 MiB give position 1 MiB; n stops at the file's end, so a
        // write across the wrap takes two pwrites.
        const uint64_t at = offset % capacity;
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), capacity - at));
        const ssize_t written = pwrite(fd_, bytes.data(), n, static_cast<off_t>(at));
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            // A write of zero bytes is reported as ENOSPC.
            fault = "Time-shift buffer failed: " + ErrorText(written < 0 ? errno : ENOSPC);
            return false;
        }
        offset += static_cast<uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

void ShiftFile::Drop(uint64_t from, uint64_t to) {
    const uint64_t capacity = capacity_.load();
    // Only the last `capacity` bytes before `to` still occupy the file: with 4 MiB and [1 MiB, 10
    // MiB), punching starts at 6 MiB.
    from = std::max(from, to > capacity ? to - capacity : 0);
    while (from < to) {
        const uint64_t at = from % capacity;
        const uint64_t n = std::min(to - from, capacity - at);
        fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                  static_cast<off_t>(n));
        from += n;
    }
}

bool ShiftFile::Read(uint64_t offset, std::span<uint8_t> out) const {
    while (!out.empty()) {
        const uint64_t capacity = capacity_.load();
        const uint64_t at = offset % capacity;
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(out.size(), capacity - at));
        const ssize_t got = pread(fd_, out.data(), n, static_cast<off_t>(at));
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
        offset += static_cast<uint64_t>(got);
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return true;
}

std::string ShiftFolder() {
    // A relative XDG_CACHE_HOME is ignored and the HOME path is used instead.
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        return std::string(cache) + "/velotune";
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/.cache/velotune";
}

} // namespace audio
