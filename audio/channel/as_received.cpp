/*
 * Records a stream's bytes as they were received, copying them from the pipe's kept range on a
 * worker thread into one file at a path or, with a folder, into one file per title. Open names the
 * first file and creates it before it starts the thread; run wakes every kAsReceivedPoll or on
 * Close and calls advance, which copies what is safe and holds back the bytes a title still to
 * come could cut into. startFile and endFile keep the per-file count and the kept total published
 * through written_, and fail closes the file and records the first reason.
 */
#include "audio/channel/as_received.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "audio/output/channel_output.h"
#include "audio/record/song_file.h"
#include "audio/record/title_names.h"

namespace audio {

namespace {

constexpr std::size_t kCopyChunkBytes = 64 * 1024;

std::string message(int error) {
    return std::generic_category().message(error);
}

} // namespace

AsReceivedWriter::AsReceivedWriter(AsReceivedOptions options, const BytePipe &pipe,
                                   const ShiftIndex &index, Cut cut, double bytes_per_second,
                                   uint64_t start)
    : options_(std::move(options)), pipe_(pipe), index_(index), cut_(std::move(cut)),
      bytesPerSecond_(bytes_per_second), start_(start), copied_(start), lastChange_(start) {}

std::unique_ptr<AsReceivedWriter>
AsReceivedWriter::Open(AsReceivedOptions options, const BytePipe &pipe, const ShiftIndex &index,
                       Cut cut, double bytes_per_second, uint64_t start, std::string &fault) {
    std::unique_ptr<AsReceivedWriter> writer(new AsReceivedWriter(
        std::move(options), pipe, index, std::move(cut), bytes_per_second, start));
    // The title in force where the writing starts; else one that came just
    // after (a station's first title follows its first bytes): the song
    // joined is that one.
    std::string title = index.TitleAt(start).value_or(std::string());
    if (title.empty()) {
        // With before_s 5 at 16000 bytes a second, a title arriving within 80000 bytes after start
        // names the file, and lastChange_ moves to it so advance does not split there.
        const auto within = static_cast<uint64_t>(writer->options_.before_s * bytes_per_second);
        for (const ShiftIndex::Title &next : index.Titles()) {
            if (next.offset > start && next.offset <= start + within) {
                title = next.text;
                writer->lastChange_ = next.offset;
                break;
            }
        }
    }
    if (!writer->startFile(title, true, fault))
        return nullptr;
    // The thread holds a raw pointer; Close, which the destructor calls, joins it before the
    // writer goes.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
    return writer;
}

AsReceivedWriter::~AsReceivedWriter() {
    Close();
}

void AsReceivedWriter::Close() {
    // closeMutex_ serialises Close and the destructor, so the thread is joined once.
    std::lock_guard closeLock(closeMutex_);
    if (closed_.load())
        return;
    {
        std::lock_guard lock(wakeMutex_);
        // stop_ is set under wakeMutex_ so that run's wait predicate cannot miss it.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    closed_.store(true);
}

std::string AsReceivedWriter::Fault() const {
    std::lock_guard lock(faultMutex_);
    return fault_;
}

bool AsReceivedWriter::startFile(const std::string &metadata, bool partial, std::string &fault) {
    const std::string title = StreamTitleOf(metadata);
    lastKey_ = TitleKey(title);
    fileBytes_ = 0;
    fileHasFrames_ = false;
    if (options_.folder.empty()) {
        // Without a folder every byte goes to the one path, truncated, with no tag and no title.
        fileName_ = options_.path;
        fileTitled_ = false;
        fd_ = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            fault = "Cannot create " + options_.path + ": " + message(errno);
            return false;
        }
        return true;
    }
    const std::time_t now = std::time(nullptr);
    const SongStem stem = StemOf(title, options_.station, now);
    const SongFile file =
        CreateSongFile(options_.folder, stem, partial, SongExtension(options_.format));
    if (file.fd < 0) {
        fault = "Cannot create " + file.name + ": " + message(file.error);
        return false;
    }
    fd_ = file.fd;
    fileName_ = file.name;
    fileStem_ = stem.stem;
    fileTitled_ = stem.titled;
    filePartial_ = partial && stem.titled;
    const std::string tag = SongTag(options_.format, stem, title, options_.station, now);
    if (!tag.empty()) {
        // When the tag cannot be written, the file is closed and removed so no empty file stays
        // behind.
        if (!WriteAll(fd_, std::span(reinterpret_cast<const uint8_t *>(tag.data()), tag.size()))) {
            fault = "Cannot write " + fileName_ + ": " + message(errno);
            ::close(fd_);
            fd_ = -1;
            ::unlink((options_.folder + fileName_).c_str());
            return false;
        }
        fileBytes_ = tag.size();
    }
    // The total counts the kept earlier files plus this file's bytes, tag included.
    written_.store(keptBytes_ + fileBytes_);
    return true;
}

void AsReceivedWriter::endFile(bool partial) {
    if (fd_ < 0)
        return;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    bool kept = true;
    // When a file received no stream bytes it is removed, and its bytes count as kept only if the
    // unlink fails.
    if (!options_.folder.empty() && !fileHasFrames_) {
        // A title the next one followed within the same pause: no song.
        kept = ::unlink((options_.folder + fileName_).c_str()) != 0;
    } else if (!options_.folder.empty()) {
        kept = EndSongFile(options_.folder, fileName_, fileStem_, SongExtension(options_.format),
                           fileTitled_, partial, filePartial_, options_.keep_partial);
    }
    if (kept)
        keptBytes_ += fileBytes_;
    fileBytes_ = 0;
    written_.store(keptBytes_);
    if (!closed)
        fail("Recording stopped: " + message(errno) + " (" + fileName_ + ")");
}

bool AsReceivedWriter::copyUpTo(uint64_t upTo) {
    std::vector<uint8_t> chunk;
    while (copied_ < upTo) {
        // At most 64 KiB per pass: a 150 KiB range goes as 64, 64 and 22 KiB.
        chunk.resize(static_cast<std::size_t>(std::min<uint64_t>(upTo - copied_, kCopyChunkBytes)));
        if (!pipe_.CopyKept(copied_, chunk)) {
            fail("Recording stopped: the buffer no longer holds the station's bytes");
            return false;
        }
        if (!WriteAll(fd_, chunk)) {
            fail("Recording stopped: " + message(errno) + " (" + fileName_ + ")");
            return false;
        }
        copied_ += chunk.size();
        fileBytes_ += chunk.size();
        fileHasFrames_ = true;
        // taken_ counts every stream byte copied, across files; FramesTaken converts it to frames.
        taken_.fetch_add(chunk.size());
        written_.store(keptBytes_ + fileBytes_);
    }
    return true;
}

void AsReceivedWriter::advance(bool last) {
    if (failed_.load() || fd_ < 0)
        return;
    const uint64_t end = pipe_.Kept().end;
    const auto before = static_cast<uint64_t>(options_.before_s * bytesPerSecond_);
    const auto after = static_cast<uint64_t>(options_.after_s * bytesPerSecond_);
    // What a title still to come could cut into is held back.
    const bool split = !options_.folder.empty();
    // Without a folder, or on the last pass, everything up to end is copied; otherwise the last
    // `before` bytes wait, since a title arriving later may cut up to that far back: end 1000000
    // and before 80000 give 920000.
    uint64_t hold = last || !split ? end : end - std::min(end, before);
    if (split) {
        for (const ShiftIndex::Title &title : index_.Titles()) {
            if (title.offset <= lastChange_)
                continue;
            // A title with the current title's key moves lastChange_ but starts no new file.
            if (TitleKey(StreamTitleOf(title.text)) == lastKey_) {
                lastChange_ = title.offset;
                continue;
            }
            // The cut needs bytes up to `after` past the title, so until they have come, copying
            // stops `before` bytes short of the title.
            if (!last && title.offset + after > end) {
                // Its window has not all come: nothing it may cut into goes.
                hold = std::min(hold, title.offset - std::min(title.offset, before));
                break;
            }
            // Never below copied_: bytes already written to the previous file cannot be taken
            // back.
            const uint64_t cut = std::max(cut_(title.offset), copied_);
            if (!copyUpTo(cut))
                return;
            endFile(false);
            lastChange_ = title.offset;
            std::string fault;
            // endFile may have failed on close.
            if (failed_.load())
                return;
            // Nothing copied yet: this song too was joined mid-way.
            if (!startFile(title.text, copied_ == start_, fault)) {
                fail("Recording stopped: " + fault);
                return;
            }
        }
    }
    copyUpTo(std::max(hold, copied_));
}

void AsReceivedWriter::fail(std::string why) {
    if (failed_.exchange(true))
        return;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        keptBytes_ += fileBytes_;
        written_.store(keptBytes_);
    }
    std::lock_guard lock(faultMutex_);
    fault_ = std::move(why);
}

void AsReceivedWriter::run() {
    pthread_setname_np(pthread_self(), "audio-writer");
    std::unique_lock lock(wakeMutex_);
    for (;;) {
        // wait_for returns the predicate, true once stop_ is set; a timeout returns false and the
        // loop polls again.
        const bool stopping = wake_.wait_for(lock, kAsReceivedPoll, [this] { return stop_; });
        // Unlocked while copying, so Close can set stop_ without waiting for the disk.
        lock.unlock();
        // On stopping, advance runs with last true and copies everything up to the kept end,
        // holding nothing back.
        advance(stopping);
        if (stopping) {
            if (!failed_.load())
                endFile(true);
            return;
        }
        lock.lock();
    }
}

AsReceivedEncoder::AsReceivedEncoder(uint32_t handle_, std::unique_ptr<AsReceivedWriter> writer_)
    : Encoder(handle_), writer(std::move(writer_)) {}

uint64_t AsReceivedEncoder::FramesTaken() const {
    // Bytes over bytes per second give seconds, times the output rate: 160000 bytes at 16000 B/s
    // is 10 s, or 10 × kOutputRateHz frames.
    return static_cast<uint64_t>(static_cast<double>(writer->BytesTaken()) /
                                 writer->BytesPerSecond() * kOutputRateHz);
}

bool AsReceivedEncoder::Records(const char *file, bool split) const {
    // Matches only when `split` agrees with whether a folder is set and the path equals `file`.
    return split == !writer->Options().folder.empty() && writer->Options().path == file;
}

} // namespace audio
