/*
 * Records interleaved float audio into a series of files, one per title heard, passing it from a
 * producer thread through a ring to one writer thread. Open checks the options and the folder,
 * creates the first file and starts run. On each pass, run drains the ring into held_, turns title
 * changes into Change entries, and has advance write held frames through the current encoder up to
 * a cut chosen by QuietestCut, ending one file and starting the next. Frame numbers are absolute
 * counts of frames Push took, and held_ holds frames from heldStart_ on. Once the thread runs, a
 * failed write, finish, checkpoint or file creation goes through fail, after which audio is only
 * discarded until Close.
 */
#include "audio/record/split_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/record/quiet_cut.h"
#include "audio/record/record_tags.h"
#include "audio/record/song_file.h"
#include "audio/record/title_names.h"
#include "audio/record/writer_registry.h"

namespace audio {

namespace {

constexpr double kMaxWindowSeconds = 60.0;
constexpr double kMaxRingSeconds = 60.0;

const char *extensionOf(RecordFormat format) {
    switch (format) {
    case RecordFormat::kWav:
        return ".wav";
    case RecordFormat::kMp3:
        return ".mp3";
    case RecordFormat::kOgg:
        return ".ogg";
    }
    return "";
}

std::string message(int error) {
    return std::generic_category().message(error);
}

// Truncates toward zero: 6.0 s at 44100 Hz gives 264600 frames.
uint64_t framesOf(double seconds, uint32_t rate) {
    return static_cast<uint64_t>(seconds * rate);
}

} // namespace

// Validation comes first, so bad options or a missing folder return null with no file made; a
// startFile failure also returns null, before any thread or registry entry exists.
std::unique_ptr<SplitWriter> SplitWriter::Open(const SplitOptions &options, TitleSource titles,
                                               FileOpenError &error, std::string &fault) {
    error = FileOpenError::kNone;
    fault.clear();
    const auto inRange = [](double s, double most) {
        return s >= 0.0 && s <= most;
    };
    if (options.path.empty() || !titles || options.sample_rate < 1000 ||
        options.sample_rate > 768000 || options.channels < 1 || options.channels > 8 ||
        !inRange(options.before_s, kMaxWindowSeconds) ||
        !inRange(options.after_s, kMaxWindowSeconds) ||
        !(options.ring_seconds > 0.0 && options.ring_seconds <= kMaxRingSeconds) ||
        options.poll.count() <= 0) {
        error = FileOpenError::kInvalidArgument;
        fault = "Invalid recording options";
        return nullptr;
    }
    // The folder keeps its trailing slash ("music/a.mp3" gives "music/"); with no slash it is "",
    // checked as "." and joined to names with no prefix.
    const std::size_t slash = options.path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : options.path.substr(0, slash + 1);
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = FileOpenError::kNoFolder;
        fault = "No folder " + folder;
        return nullptr;
    }
    std::unique_ptr<SplitWriter> writer(new SplitWriter(options, std::move(titles), folder));
    std::string title;
    // Asked at frame 0 so the first file is named after what is heard as recording begins; with no
    // title it is untitled.
    if (const std::optional<HeardTitle> heard = writer->titles_(0))
        title = StreamTitleOf(heard->metadata);
    writer->lastKey_ = TitleKey(title);
    // The first file is asked for as partial since recording joins a song part way; startFile
    // drops that for an untitled stem.
    if (!writer->startFile(title, true, fault, error))
        return nullptr;
    auto &reg = WriterRegistry<SplitWriter>::Instance();
    std::lock_guard lock(reg.mutex);
    reg.writers.reserve(reg.writers.size() + 1);
    SplitWriter *const w = writer.get();
    writer->thread_ = std::thread([w] { w->run(); });
    reg.writers.push_back(w);
    return writer;
}

// Uses options_, not the moved-from parameter, which relies on options_ being declared before
// these members. The ring holds ring_seconds of frames plus one, in floats: 2.0 s at 44100 Hz
// stereo gives (88200 + 1) * 2 = 176402.
SplitWriter::SplitWriter(SplitOptions options, TitleSource titles, std::string folder)
    : options_(std::move(options)), titles_(std::move(titles)), folder_(std::move(folder)),
      beforeFrames_(framesOf(options_.before_s, options_.sample_rate)),
      afterFrames_(framesOf(options_.after_s, options_.sample_rate)),
      ring_(static_cast<std::size_t>(options_.ring_seconds * options_.sample_rate + 1) *
            static_cast<std::size_t>(options_.channels)) {}

SplitWriter::~SplitWriter() {
    WriterRegistry<SplitWriter>::Instance().Remove(this);
    Close();
}

// Takes only whole frames that fit: with 10 float slots free and 2 channels, at most 5; 0 once
// accepting_ is cleared.
std::size_t SplitWriter::Push(const float *interleaved, std::size_t frames) {
    if (!accepting_.load(std::memory_order_relaxed))
        return 0;
    const auto ch = static_cast<std::size_t>(options_.channels);
    const std::size_t fit = std::min(frames, ring_.WriteAvailable() / ch);
    ring_.Write(interleaved, fit * ch);
    // A plain load and store rather than an atomic add, since only the one producer writes taken_.
    taken_.store(taken_.load(std::memory_order_relaxed) + fit, std::memory_order_relaxed);
    return fit;
}

// closeMutex_ makes a concurrent call wait for the first; once joined, or with no thread started,
// it returns at once.
void SplitWriter::Close() {
    std::lock_guard lock(closeMutex_);
    if (closed_.load() || !thread_.joinable())
        return;
    accepting_.store(false, std::memory_order_relaxed);
    {
        // Set under wakeMutex_ so run's wait predicate cannot miss it between checking and
        // sleeping.
        std::lock_guard wakeLock(wakeMutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    closed_.store(true);
}

std::string SplitWriter::Fault() const {
    std::lock_guard lock(faultMutex_);
    return fault_;
}

void SplitWriter::CloseAll() {
    WriterRegistry<SplitWriter>::Instance().CloseEach();
}

bool SplitWriter::startFile(const std::string &title, bool partial, std::string &fault,
                            FileOpenError &error) {
    const std::time_t now = std::time(nullptr);
    const SongStem stem = StemOf(title, options_.station, now);
    partial = partial && stem.titled;
    EncoderSetupError setupError = EncoderSetupError::kNone;
    // Before the file exists, so that a missing encoder leaves nothing.
    std::unique_ptr<FormatEncoder> encoder = MakeFormatEncoder(
        options_.format, options_.sample_rate, options_.channels, kWavMaxDataBytes, setupError,
        TagsFor(stem.titled ? title : stem.stem, options_.station, now));
    if (!encoder) {
        error = setupError == EncoderSetupError::kMemory ? FileOpenError::kSystem
                                                         : FileOpenError::kNoEncoder;
        fault = "No encoder for the format";
        return false;
    }
    const SongFile file = CreateSongFile(folder_, stem, partial, extensionOf(options_.format));
    if (file.fd < 0) {
        error = file.error == EEXIST ? FileOpenError::kSystem : FileOpenErrorOf(file.error);
        fault = "Cannot create " + file.name + ": " + message(file.error);
        return false;
    }
    const int fd = file.fd;
    const std::string &name = file.name;
    // Begin writes the format's header; if it fails the new file is closed and removed so nothing
    // half-made is left.
    if (const int written = encoder->Begin(fd); written != 0) {
        ::close(fd);
        ::unlink((folder_ + name).c_str());
        error = FileOpenError::kWriteFailed;
        fault = "Cannot write " + name + ": " + message(written);
        return false;
    }
    encoder_ = std::move(encoder);
    fd_ = fd;
    fileName_ = name;
    fileStem_ = stem.stem;
    filePartial_ = partial;
    fileTitled_ = stem.titled;
    files_.fetch_add(1);
    bytes_.store(keptBytes_ + encoder_->Bytes());
    return true;
}

// Writes at most the held frames, none when upTo is at or before heldStart_: with heldStart_ 1000,
// 500 held and upTo 1200, 200 go out and heldStart_ becomes 1200. With no encoder the frames are
// dropped.
bool SplitWriter::writeUpTo(uint64_t upTo) {
    const auto ch = static_cast<std::size_t>(options_.channels);
    const auto frames = static_cast<std::size_t>(
        std::min<uint64_t>(upTo > heldStart_ ? upTo - heldStart_ : 0, held_.size() / ch));
    if (frames == 0)
        return true;
    if (encoder_) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(held_.data());
        // A 16-bit encoder gets the floats converted into pcm16_, two bytes per sample; any other
        // gets the float bytes as held.
        if (encoder_->Input() == EncoderInput::kPcm16) {
            pcm16_.resize(frames * ch * 2);
            ToPcm16(held_.data(), frames * ch, pcm16_.data());
            bytes = pcm16_.data();
        }
        int error = 0;
        encoder_->Write(bytes, frames, error);
        bytes_.store(keptBytes_ + encoder_->Bytes());
        if (error != 0) {
            encoder_->Abandon();
            fail("Recording stopped: " + message(error) + " (" + fileName_ + ")");
            return false;
        }
    }
    // Frames leave held_ only after a successful write.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(frames * ch));
    heldStart_ += frames;
    return true;
}

// The encoder is finished, closed and released before EndSongFile renames or deletes the file.
void SplitWriter::endFile(bool partial) {
    if (!encoder_)
        return;
    if (const int error = encoder_->Finish(); error != 0) {
        encoder_->Abandon();
        fail("Recording stopped: " + message(error) + " (" + fileName_ + ")");
        return;
    }
    ::close(fd_);
    fd_ = -1;
    const uint64_t size = encoder_->Bytes();
    encoder_.reset();
    const bool kept = EndSongFile(folder_, fileName_, fileStem_, extensionOf(options_.format),
                                  fileTitled_, partial, filePartial_, options_.keep_partial);
    if (kept)
        keptBytes_ += size;
    bytes_.store(keptBytes_);
}

// Leaves the current file as written: its fd is closed without Finish and its bytes count as kept;
// pending changes are dropped so nothing more is cut.
void SplitWriter::fail(std::string why) {
    accepting_.store(false, std::memory_order_relaxed);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (encoder_)
        keptBytes_ += encoder_->Bytes();
    encoder_.reset();
    bytes_.store(keptBytes_);
    changes_.clear();
    {
        std::lock_guard lock(faultMutex_);
        fault_ = std::move(why);
    }
    // fault_ is stored before failed_, so whoever sees IsWriting turn false finds the reason in
    // Fault.
    failed_.store(true);
}

// Each pass waits up to poll or until stop_. On stop, advance gets last so every pending change is
// cut with whatever window has arrived, and the open file then ends as partial.
void SplitWriter::run() {
    pthread_setname_np(pthread_self(), "audio-writer");
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(wakeMutex_);
            wake_.wait_for(lock, options_.poll, [this] { return stop_; });
            stopping = stop_;
        }
        drain();
        if (failed_.load()) {
            held_.clear();
        } else {
            pollTitle();
            advance(stopping);
        }
        if (stopping) {
            if (!failed_.load())
                endFile(true);
            return;
        }
        if (encoder_) {
            if (const int error = encoder_->Checkpoint(); error != 0) {
                encoder_->Abandon();
                fail("Recording stopped: " + message(error) + " (" + fileName_ + ")");
            }
        }
    }
}

// Reads only whole frames; samples of a partly pushed frame wait for the next pass.
void SplitWriter::drain() {
    const auto ch = static_cast<std::size_t>(options_.channels);
    const std::size_t count = ring_.ReadAvailable() / ch * ch;
    if (count == 0)
        return;
    const std::size_t at = held_.size();
    held_.resize(at + count);
    ring_.Read(held_.data() + at, count);
}

void SplitWriter::pollTitle() {
    const std::optional<HeardTitle> heard = titles_(FramesTaken());
    if (!heard)
        return;
    std::string title = StreamTitleOf(heard->metadata);
    std::string key = TitleKey(title);
    if (key == lastKey_)
        return;
    lastKey_ = std::move(key);
    // A change is never placed before the held audio, and lands at least one frame after the one
    // before, so frames in changes_ strictly increase: two changes heard at 5000 land at 5000 and
    // 5001.
    uint64_t frame = std::max(heard->frame, heldStart_);
    if (!changes_.empty())
        frame = std::max(frame, changes_.back().frame + 1);
    changes_.push_back({std::move(title), frame});
}

// With before and after of 264600 frames and a change at 1000000, it waits until end reaches
// 1264600, searches 735400 to 1264600 with the hint at 1000000, writes up to the cut, ends the old
// file and starts the new one.
void SplitWriter::advance(bool last) {
    const auto ch = static_cast<std::size_t>(options_.channels);
    const uint64_t end = heldStart_ + held_.size() / ch;
    while (!changes_.empty()) {
        const Change change = changes_.front();
        // A window stops at the next change, so cuts cannot cross and every change still gets its
        // own file.
        uint64_t to = change.frame + afterFrames_;
        if (changes_.size() > 1)
            to = std::min(to, changes_[1].frame);
        if (end < to && !last)
            break;
        to = std::min(to, end);
        const uint64_t from =
            std::max(heldStart_, change.frame > beforeFrames_ ? change.frame - beforeFrames_ : 0);
        // The change's frame, kept inside the window, is the fallback cut and the hint QuietestCut
        // receives as an offset from `from`; an empty window cuts there unsearched.
        uint64_t cut = std::clamp(change.frame, from, std::max(from, to));
        if (to > from)
            cut = from + QuietestCut(held_.data() + (from - heldStart_) * ch,
                                     static_cast<std::size_t>(to - from), options_.channels,
                                     options_.sample_rate, static_cast<std::size_t>(cut - from));
        if (!writeUpTo(cut))
            return;
        endFile(false);
        if (failed_.load())
            return;
        std::string fault;
        FileOpenError error = FileOpenError::kNone;
        if (!startFile(change.title, false, fault, error)) {
            fail("Recording stopped: " + fault);
            return;
        }
        // Popped only once the new file exists.
        changes_.pop_front();
    }
    // Writes what can no longer fall in a cut window: everything when last, else all but
    // beforeFrames_ at the end, and never past the next change's window start.
    uint64_t keep = last ? end : (end > beforeFrames_ ? end - beforeFrames_ : 0);
    if (!changes_.empty())
        keep = std::min(keep, changes_.front().frame > beforeFrames_
                                  ? changes_.front().frame - beforeFrames_
                                  : 0);
    writeUpTo(keep);
}

} // namespace audio
