#pragma once

// A recording that starts a new file at every title change of what is
// heard: one file per song, "ARTIST - TITLE.mp3", tagged (record_tags.h),
// in one folder, in WAV, MP3 or Ogg Vorbis (format_encoder.h).
//
// The cut: a station sends a title seconds before or after its song
// starts, so the writer holds back `before_s` of audio and, once `after_s`
// past a change has arrived, cuts at the quietest moment between the two
// (quiet_cut.h); the file of the song before ends there and the song's own
// file begins. A title that changes only its case or spacing (TitleKey) is
// no change. Every change makes one file, however close the changes come;
// a change's window then ends at the next change.
//
// Names (title_names.h): a file is never replaced (" (2)", " (3)"...). The
// first file, joined mid-song, and the file that Stop ends are partial:
// " (partial)" in the name, or deleted once closed unless `keep_partial`.
// A file with no title (the station sent none, or only blanks) is named
// after the station and the time, and is kept whole whatever it holds.
//
// Faults: a failed write (disk full) leaves the file readable up to the
// last whole unit (as FileWriter does) and ends the recording; so does a
// file that cannot be created (the folder gone), after the file before it
// was finished. Fault() then says why.
//
// Threads: one producer (the output callback) calls Push, which only copies
// into a lock-free ring: it never blocks, allocates, encodes or does I/O.
// The writer's own thread (one for the whole recording, however many files)
// wakes every `poll`, asks the title source what is heard, drains the
// ring, cuts, encodes and writes. Close, from any thread, ends the current
// file at once (partial) with everything pushed before. An exit handler
// closes every split writer still open, as FileWriter's does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/base/spsc_ring.h"
#include "audio/record/file_writer.h"
#include "audio/record/format_encoder.h"

namespace audio {

// A title and the frame from which it is heard, counted as Push counts the
// frames it took (FramesTaken).
struct HeardTitle {
    std::string metadata; // the metadata text (StreamTitleOf reads the title)
    uint64_t frame = 0;
};

// Writer thread: what is heard as of `taken` frames taken; nullopt while
// the station has sent no title.
using TitleSource = std::function<std::optional<HeardTitle>(uint64_t taken)>;

struct SplitOptions {
    RecordFormat format = RecordFormat::kMp3;
    // The files' folder: the folder of this path (a file's path, or a
    // folder's with a trailing "/").
    std::string path;
    std::string station; // the album tag, and the name of untitled files
    double before_s = 6.0;
    double after_s = 6.0;
    bool keep_partial = true;
    uint32_t sample_rate = 44100;
    int channels = 2;
    // How often the writer thread wakes; what the ring holds meanwhile.
    std::chrono::milliseconds poll{800};
    double ring_seconds = 2.0;
};

class SplitWriter {
public:
    // The first file is created at once (its title as `titles` gives it at
    // 0 frames); null with `error` set as FileWriter::Open sets it when it
    // cannot be, `fault` saying why. Any thread.
    static std::unique_ptr<SplitWriter> Open(const SplitOptions &options, TitleSource titles,
                                             FileOpenError &error, std::string &fault);

    // Closes.
    ~SplitWriter();

    SplitWriter(const SplitWriter &) = delete;
    SplitWriter &operator=(const SplitWriter &) = delete;

    // Producer thread, wait-free: as FileWriter::Push.
    std::size_t Push(const float *interleaved, std::size_t frames);

    // Any thread, idempotent: writes what was pushed before into the files,
    // ends the current one (partial) and the writer thread.
    void Close();

    // Any thread.
    bool IsWriting() const { return !closed_.load() && !failed_.load(); }
    // The frames Push took, and the bytes in the files kept, over the whole
    // recording.
    uint64_t FramesTaken() const { return taken_.load(std::memory_order_relaxed); }
    uint64_t BytesWritten() const { return bytes_.load(); }
    // Files created so far (deleted partial ones included).
    uint64_t Files() const { return files_.load(); }
    // The path the recording was started with.
    const std::string &Path() const { return options_.path; }
    // Why the recording stopped before Close: "" while it goes well.
    std::string Fault() const;

    // Closes every split writer that is open, as at process exit.
    static void CloseAll();

private:
    struct Change {
        std::string title;
        uint64_t frame = 0;
    };

    SplitWriter(SplitOptions options, TitleSource titles, std::string folder);

    // Writer thread, or Open before it starts: makes the file of `title`
    // (partial: the first); false with the fault set when it cannot.
    bool startFile(const std::string &title, bool partial, std::string &fault,
                   FileOpenError &error);
    // Writer thread: writes held frames up to absolute frame `upTo`.
    bool writeUpTo(uint64_t upTo);
    // Writer thread: finishes the current file; `partial` names it so, or
    // deletes it unless partial songs are kept.
    void endFile(bool partial);
    void run();
    void drain();
    void pollTitle();
    // Writer thread: cuts where the changes' windows have arrived (`last`:
    // all the audio there will be has), then writes what need not be held.
    void advance(bool last);
    void fail(std::string why);

    const SplitOptions options_;
    const TitleSource titles_;
    const std::string folder_; // with its trailing "/"
    const uint64_t beforeFrames_;
    const uint64_t afterFrames_;

    SpscRing<float> ring_;
    std::atomic<bool> accepting_{true};
    std::atomic<uint64_t> taken_{0};

    // Writer thread: the frames held back from heldStart_ on, the changes
    // not cut yet, the last title's key, the file being written.
    std::vector<float> held_;
    uint64_t heldStart_ = 0;
    std::deque<Change> changes_;
    std::string lastKey_;
    std::unique_ptr<FormatEncoder> encoder_;
    int fd_ = -1;
    std::string fileName_;
    std::string fileStem_;
    bool filePartial_ = false; // named partial already
    bool fileTitled_ = false;  // has a title: may be ended partial
    std::vector<unsigned char> pcm16_;
    uint64_t keptBytes_ = 0; // of the files finished and kept

    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> files_{0};
    std::atomic<bool> failed_{false};
    mutable std::mutex faultMutex_;
    std::string fault_; // under faultMutex_

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stop_ = false; // guarded by wakeMutex_

    std::mutex closeMutex_;
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

} // namespace audio
