#include "audio/record/file_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/record/writer_registry.h"

namespace audio {

namespace {

// How often the writer thread wakes to empty the ring into the file and
// checkpoint it. A killed process loses at most this much, which is to stay
// under a second; the ring's default two seconds leave ample room. A wake
// costs more than the writing it does (caches gone cold, the kernel's file
// path taken afresh), so the fewer the better.
constexpr auto kPollInterval = std::chrono::milliseconds(800);
constexpr double kMaxRingSeconds = 60.0;

} // namespace

FileOpenError FileOpenErrorOf(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return FileOpenError::kNoFolder;
    case EISDIR:
        return FileOpenError::kIsFolder;
    case EACCES:
    case EPERM:
    case EROFS:
        return FileOpenError::kAccessDenied;
    case ENXIO:
        return FileOpenError::kNotAFile;
    default:
        return FileOpenError::kSystem;
    }
}

FileOpenResult FileWriter::Open(RecordFormat format, const char *path, uint32_t sampleRate,
                                int channels, const FileWriterOptions &options) {
    FileOpenResult result;
    auto fail = [&result](FileOpenError error, int sysError) {
        result.error = error;
        result.sysError = sysError;
        return std::move(result);
    };
    if (path == nullptr || *path == '\0' || sampleRate < kMinSampleRate ||
        sampleRate > kMaxSampleRate || channels < 1 || channels > kMaxChannels ||
        !(options.ringSeconds > 0 && options.ringSeconds <= kMaxRingSeconds))
        return fail(FileOpenError::kInvalidArgument, EINVAL);

    auto &reg = WriterRegistry<FileWriter>::Instance();
    // Held until the writer is registered, so that two Opens of one file
    // cannot both pass the check below.
    std::lock_guard lock(reg.mutex);
    struct stat st {};
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return fail(FileOpenError::kIsFolder, EISDIR);
        for (const FileWriter *w : reg.writers)
            if (!w->IsClosed() && w->device_ == st.st_dev && w->inode_ == st.st_ino)
                return fail(FileOpenError::kAlreadyOpen, EBUSY);
    }

    // Before the file exists, so that a missing encoder leaves nothing.
    EncoderSetupError setupError = EncoderSetupError::kNone;
    std::unique_ptr<FormatEncoder> encoder =
        MakeFormatEncoder(format, sampleRate, channels, options.maxDataBytes, setupError);
    if (!encoder)
        return setupError == EncoderSetupError::kMemory ? fail(FileOpenError::kSystem, ENOMEM)
                                                        : fail(FileOpenError::kNoEncoder, ENOSYS);

    // O_NONBLOCK keeps the open of a pipe from waiting for a reader.
    constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK;
    bool created = true;
    int fd = ::open(path, kFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path, kFlags);
    }
    if (fd < 0)
        return fail(FileOpenErrorOf(errno), errno);
    auto discard = [&](FileOpenError error, int sysError) {
        ::close(fd);
        if (created)
            ::unlink(path);
        return fail(error, sysError);
    };
    if (::fstat(fd, &st) != 0)
        return discard(FileOpenError::kSystem, errno);
    if (!S_ISREG(st.st_mode))
        return discard(FileOpenError::kNotAFile, EINVAL);
    if (::ftruncate(fd, 0) != 0)
        return discard(FileOpenErrorOf(errno), errno);
    if (const int error = encoder->Begin(fd); error != 0)
        return discard(FileOpenError::kWriteFailed, error);

    try {
        // Reserved first, so that once the writer exists nothing can throw.
        reg.writers.reserve(reg.writers.size() + 1);
        result.writer.reset(new FileWriter(format, std::move(encoder), path, fd, st.st_dev,
                                           st.st_ino, sampleRate, channels, options));
    } catch (const std::bad_alloc &) {
        return discard(FileOpenError::kSystem, ENOMEM);
    } catch (const std::system_error &e) {
        return discard(FileOpenError::kSystem, e.code().value());
    }
    reg.writers.push_back(result.writer.get());
    return result;
}

FileWriter::FileWriter(RecordFormat format, std::unique_ptr<FormatEncoder> encoder,
                       std::string path, int fd, dev_t device, ino_t inode, uint32_t sampleRate,
                       int channels, const FileWriterOptions &options)
    : format_(format), encoder_(std::move(encoder)), path_(std::move(path)), fd_(fd),
      device_(device), inode_(inode), sampleRate_(sampleRate), channels_(channels),
      pcm16_(encoder_->Input() == EncoderInput::kPcm16),
      frameBytes_(static_cast<std::size_t>(channels) * BytesPerSample(encoder_->Input())),
      ring_(static_cast<std::size_t>(std::max(1.0, std::ceil(options.ringSeconds * sampleRate))) *
            frameBytes_) {
    thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() {
    WriterRegistry<FileWriter>::Instance().Remove(this);
    Close();
}

std::size_t FileWriter::Push(const float *interleaved, std::size_t frames) {
    std::size_t fit = 0;
    if (accepting_.load(std::memory_order_relaxed)) {
        fit = std::min(frames, ring_.WriteAvailable() / frameBytes_);
        const std::size_t ch = static_cast<std::size_t>(channels_);
        if (pcm16_) {
            // Converted straight into the ring, so that the stores' wait for
            // the ring's cache lines overlaps the arithmetic. Samples never
            // straddle the ring's end; a frame may, which the writer handles.
            const float *in = interleaved;
            for (std::size_t left = fit * ch; left > 0;) {
                const std::span<unsigned char> room = ring_.Room(2 * left);
                const std::size_t n = room.size() / 2;
                ToPcm16(in, n, room.data());
                ring_.Commit(2 * n);
                in += n;
                left -= n;
            }
        } else {
            ring_.Write(reinterpret_cast<const unsigned char *>(interleaved), fit * frameBytes_);
        }
        // Push is their only writer: plain stores, where a locked add would
        // wait for the ring's stores above to reach the cache.
        taken_.store(taken_.load(std::memory_order_relaxed) + fit, std::memory_order_relaxed);
    }
    if (fit < frames)
        dropped_.store(dropped_.load(std::memory_order_relaxed) + (frames - fit),
                       std::memory_order_relaxed);
    return fit;
}

void FileWriter::Close() {
    std::lock_guard lock(closeMutex_);
    if (closed_.load(std::memory_order_relaxed))
        return;
    accepting_.store(false, std::memory_order_relaxed);
    {
        std::lock_guard wakeLock(wakeMutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    ::close(fd_);
    closed_.store(true, std::memory_order_release);
}

bool FileWriter::WritesFile(const char *path) const {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0)
        return false;
    return st.st_dev == device_ && st.st_ino == inode_;
}

void FileWriter::CloseAll() {
    WriterRegistry<FileWriter>::Instance().CloseEach();
}

void FileWriter::run() {
    pthread_setname_np(pthread_self(), "audio-writer");
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(wakeMutex_);
            wake_.wait_for(lock, kPollInterval, [this] { return stop_; });
            stopping = stop_;
        }
        drain();
        if (stopping) {
            if (WriteError() == 0)
                if (const int error = encoder_->Finish(); error != 0)
                    stopWriting(error);
            return;
        }
        if (WriteError() == 0)
            if (const int error = encoder_->Checkpoint(); error != 0)
                stopWriting(error);
    }
}

void FileWriter::drain() {
    for (;;) {
        // Encoded where the frames lie in the ring; a frame split by the
        // ring's end (odd channel counts) goes through `frame_`.
        const std::span<const unsigned char> run = ring_.Peek(ring_.Capacity());
        std::size_t frames = run.size() / frameBytes_;
        const unsigned char *samples = run.data();
        if (frames == 0) {
            if (ring_.ReadAvailable() < frameBytes_)
                return;
            ring_.Read(frame_.data(), frameBytes_);
            frames = 1;
            samples = frame_.data();
        }
        if (WriteError() == 0) {
            int error = 0;
            const std::size_t written = encoder_->Write(samples, frames, error);
            framesWritten_.fetch_add(written, std::memory_order_release);
            if (error != 0)
                stopWriting(error);
        }
        if (samples == run.data())
            ring_.Skip(frames * frameBytes_);
    }
}

void FileWriter::stopWriting(int error) {
    accepting_.store(false, std::memory_order_relaxed);
    writeError_.store(error, std::memory_order_release);
    encoder_->Abandon();
}

} // namespace audio
