#pragma once

// A recording of the station's own bytes, as received: its MP3, AAC or AC-3
// frames copied out of the channel's time-shift buffer by a thread of the
// recording's own, never decoded and encoded again. One file, or a file per
// title: every change of title starts a file, cut at the frame nearest the
// quietest moment around the change (the channel's cut, as StreamChannel::
// SaveTitle cuts a song it saves), so each file plays from its first byte.
// Files per title are named and tagged as song_file.h and id3_tag.h make
// them, the first (joined mid-song) and the one Close ends being partial; a
// title that the next one followed within the same pause, and so has no
// frames of its own, leaves no file.
//
// The writer follows the bytes from where it started (about what was heard
// then), not the listener's later moves. It holds back what a title change
// still to come could cut into (`before_s` of bytes), and cuts once
// `after_s` past a change has been received. A title that changes only its
// case or spacing does not cut.
//
// Faults: a failed write (disk full) or a file that cannot be created ends
// the recording, the file in progress kept as far as it was written;
// Fault() says why. So does a buffer that gave up the bytes not yet
// written (the channel stopped).
//
// Threads: Open and Close from any thread; the writer wakes every
// kAsReceivedPoll.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/base/byte_pipe.h"
#include "audio/base/shift_index.h"
#include "audio/format/frame_sniffer.h"
#include "audio/output/output_path.h"

namespace audio {

inline constexpr std::chrono::milliseconds kAsReceivedPoll{800};

struct AsReceivedOptions {
    FrameFormat format = FrameFormat::MpegAudio;
    // A file per title in this folder (ending in "/"); "" for one file.
    std::string folder;
    // The one file's path, exactly as given; with a file per title, the
    // path the recording was started with.
    std::string path;
    std::string station; // the album tag, and the name of untitled files
    double before_s = 6.0;
    double after_s = 6.0;
    bool keep_partial = true;
};

class AsReceivedWriter {
public:
    // Where to cut for a title that changed at an absolute offset.
    using Cut = std::function<uint64_t(uint64_t change)>;

    // Starts copying `pipe`'s kept bytes from absolute `start` on (the first
    // byte of a frame); `index` tells the titles, `bytes_per_second` the
    // stream's rate. The first file is created at once: null when it cannot
    // be, `fault` saying why.
    static std::unique_ptr<AsReceivedWriter> Open(AsReceivedOptions options, const BytePipe &pipe,
                                                  const ShiftIndex &index, Cut cut,
                                                  double bytes_per_second, uint64_t start,
                                                  std::string &fault);
    ~AsReceivedWriter();

    AsReceivedWriter(const AsReceivedWriter &) = delete;
    AsReceivedWriter &operator=(const AsReceivedWriter &) = delete;

    // Idempotent: writes every byte received so far, ends the file in
    // progress (partial) and the thread.
    void Close();

    bool IsWriting() const { return !closed_.load() && !failed_.load(); }
    // The stream's bytes copied, and the bytes in the files kept (tags
    // included).
    uint64_t BytesTaken() const { return taken_.load(); }
    uint64_t BytesWritten() const { return written_.load(); }
    double BytesPerSecond() const { return bytesPerSecond_; }
    const AsReceivedOptions &Options() const { return options_; }
    // Why the recording stopped before Close; "" while it goes well.
    std::string Fault() const;

private:
    AsReceivedWriter(AsReceivedOptions options, const BytePipe &pipe, const ShiftIndex &index,
                     Cut cut, double bytes_per_second, uint64_t start);

    bool startFile(const std::string &metadata, bool partial, std::string &fault);
    void endFile(bool partial);
    // Copies the kept bytes up to absolute `upTo` into the file.
    bool copyUpTo(uint64_t upTo);
    // Cuts where the changes' windows have arrived (`last`: all there is
    // has), then copies what need not be held.
    void advance(bool last);
    void fail(std::string why);
    void run();

    const AsReceivedOptions options_;
    const BytePipe &pipe_;
    const ShiftIndex &index_;
    const Cut cut_;
    const double bytesPerSecond_;
    const uint64_t start_; // the absolute offset the recording starts at

    // Writer thread (Open before it starts).
    uint64_t copied_;     // the absolute offset copied up to
    uint64_t lastChange_; // the offset of the title of the file in progress
    std::string lastKey_; // its TitleKey
    int fd_ = -1;
    std::string fileName_;
    std::string fileStem_; // for its partial name
    bool fileTitled_ = false;
    bool filePartial_ = false; // named partial already
    uint64_t fileBytes_ = 0;
    bool fileHasFrames_ = false;
    uint64_t keptBytes_ = 0; // of the files finished and kept

    std::atomic<uint64_t> taken_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> failed_{false};
    mutable std::mutex faultMutex_;
    std::string fault_; // under faultMutex_

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stop_ = false; // under wakeMutex_
    std::mutex closeMutex_;
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// The recording as one of its channel's encoders, for the encoder calls:
// it takes nothing from the output.
struct AsReceivedEncoder final : OutputPath::Encoder {
    AsReceivedEncoder(uint32_t handle_, std::unique_ptr<AsReceivedWriter> writer_);
    void Played(const float * /*interleaved*/, std::size_t /*frames*/) noexcept override {}
    bool IsWriting() const override { return writer->IsWriting(); }
    uint64_t FramesTaken() const override;
    uint64_t BytesWritten() const override { return writer->BytesWritten(); }
    bool Records(const char *file, bool split) const override;
    std::string Fault() const override { return writer->Fault(); }
    const std::unique_ptr<AsReceivedWriter> writer;
};

} // namespace audio
