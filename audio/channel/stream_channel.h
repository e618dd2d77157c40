#pragma once

// One stream channel: its network thread, its decode thread, the pipe
// between them, its output path (with its effects and encoders) and the
// tags. Open does everything the creation calls promise: connects, follows
// playlists, waits for the first decoded audio, all within bounded times; a
// failed Open leaves nothing running.
//
// Cancelling: CancelOpenings (any thread) ends every Open that began
// before it: its waits end at once, it fails with BASS_ERROR_CANCEL and its
// channel closes on the way out. A counter of cancels tells each Open
// whether one came since it began; the Opens that wait register their
// state so that a cancel can wake them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/base/byte_pipe.h"
#include "audio/base/shift_index.h"
#include "audio/base/stream_state.h"
#include "audio/channel/as_received.h"
#include "audio/decode/stream_decoder.h"
#include "audio/format/stream_formats.h"
#include "audio/hls/hls_feed.h"
#include "audio/hls/hls_source.h"
#include "audio/net/http_stream.h"
#include "audio/output/channel_output.h"
#include "audio/output/mixer.h"
#include "audio/output/output_path.h"

namespace audio {

// Bytes between the network and the decode thread (8 s at 128 kbps).
inline constexpr std::size_t kNetRingBytes = 128 * 1024;
// The time-shift buffer's file is sized for this rate until the stream's
// own is known (320 kbps).
inline constexpr uint64_t kShiftMaxBytesPerSecond = 40000;
// A seek starts decoding at an index point at least this far before its
// place (0.1 s), and decodes its way there from the point when that is
// at most kSeekDecodeFrames (30 s) on, else starts where the bitrate says.
inline constexpr uint64_t kSeekLeadFrames = 4410;
inline constexpr uint64_t kSeekDecodeFrames = 30 * 44100;
// How long a seek waits for the decoder to drop the audio of the old place
// and queue kSeekStartFrames (a quarter second) of the new one's, looking
// every kSeekPoll.
inline constexpr std::chrono::milliseconds kSeekWait{500};
inline constexpr std::size_t kSeekStartFrames = 11025;
inline constexpr std::chrono::milliseconds kSeekPoll{2};
// From the open call to the head of the answer (redirects included).
inline constexpr std::chrono::milliseconds kHeadTimeout{5000};
// From the head to the first decoded audio.
inline constexpr std::chrono::milliseconds kFirstAudioTimeout{5000};
// An open never takes longer than this in all, playlists included.
inline constexpr std::chrono::milliseconds kOpenTimeout{10000};

struct OpenOptions {
    StreamKind kind = StreamKind::MpegOrAac;
    bool read_playlists = false;
    bool keep_http_tags = false;
    DownloadCallback download;
    // Minutes of the time-shift buffer; 0: none.
    uint32_t shift_minutes = 0;
};

class StreamChannel {
public:
    // Opens `url` for output through `mixer`; null with `error` set (a
    // BASS_ERROR_* code) and `text` (BASS_ErrorGetText's line) on failure.
    static std::unique_ptr<StreamChannel> Open(const std::string &url, const OpenOptions &options,
                                               const Mixer &mixer, int &error, std::string &text);
    // Ends the Opens under way; returns at once.
    static void CancelOpenings();
    // Closes.
    ~StreamChannel();

    StreamChannel(const StreamChannel &) = delete;
    StreamChannel &operator=(const StreamChannel &) = delete;

    // Ends the threads, closes the connection and the output path (effects
    // go, encoders finish their files). Call once the output no longer
    // renders the channel; idempotent. Any thread, but not two at once. The
    // tags and counts stay readable.
    void Close();

    OutputPath &Path() { return path_; }
    ChannelOutput &Output() { return path_.Output(); }
    // The head as a tag block (nullopt unless kept), the last metadata text.
    std::optional<std::string> HttpTags();
    std::optional<std::string> Meta();
    // Audio bytes received (metadata excluded), or the announced length.
    uint64_t FilePosition();
    // What the decoder has queued (see DecodeCounts).
    uint64_t DecodedFrames() const { return decoded_.frames.load(); }
    uint64_t DecodedBytes() const { return decoded_.bytes.load(); }
    // The channel plays again (call after ChannelOutput::Play): a
    // reconnection held while it did not play goes at once.
    void Resume();
    // The channel stopped: its time-shift buffer drops what it holds and
    // holds no more until it plays again.
    void Stopped();
    // Whether the decoder has queued the stream's last audio.
    bool Ended();

    // The time-shift buffer, in frames of the time line (ChannelOutput's
    // Position): the oldest kept, and live, where playing would be had it
    // never been held or moved back; whether Seek can move it; `fault`: why
    // the buffer stopped growing or failed ("" while it has not).
    // BASS_ERROR_NOTAVAIL without a buffer.
    int TimeShift(uint64_t &oldest, uint64_t &live, bool &seekable, std::string &fault);
    // Moves playing to the time line's `frames` (held within what the
    // buffer keeps; at or past live: back to live). BASS_ERROR_NOTAVAIL
    // without a buffer, or for a stream whose frames do not decode from
    // any frame on (Ogg, FLAC, MP4) or before its first second is decoded.
    int Seek(uint64_t frames);
    // After a Seek, once the output has been asked to render: waits until
    // it has dropped the old place's audio and the new place's first
    // kSeekStartFrames are queued (kSeekWait at most).
    void AwaitRestart();
    // Whether the pipe is a time-shift buffer the channel's audio goes
    // through.
    bool Shifts() const { return pipe_->Shifts() && !hls_; }
    // A title the time-shift buffer keeps: its metadata text, where it
    // starts and ends on the time line (the next title's start; live for
    // the latest), and whether it is kept whole: its start is still kept
    // and the next title came.
    struct KeptTitle {
        std::string text;
        uint64_t start = 0;
        uint64_t end = 0;
        bool whole = false;
    };
    // Oldest first; none without a buffer.
    std::vector<KeptTitle> KeptTitles();
    // Writes kept title `index` (of KeptTitles) as the station sent it into
    // a new file in `folder` (ending in "/"), cut at the frames nearest the
    // quietest moments within the window (`before_s`, `after_s`) around its
    // changes (FrameCut), named
    // from its title (" (partial)" unless whole; song_file.h) and tagged
    // from it and `station` (ID3v2 ahead of MP3 and AAC). `name` is the
    // file's name. BASS_ERROR_NOTAVAIL without a buffer, for a stream not
    // of MP3, AAC or AC-3 frames, or a title no longer kept;
    // BASS_ERROR_CREATE, `fault` saying why, when the file failed.
    int SaveTitle(std::size_t index, const std::string &folder, const std::string &station,
                  double before_s, double after_s, std::string &name, std::string &fault);
    // Starts recording the station's own bytes (as_received.h) under
    // encoder handle `encoder` on the channel's output path, from about
    // what is heard; `options`' format, before it, is the stream's.
    // BASS_ERROR_NOTAVAIL without a buffer or for a stream not of MP3, AAC or
    // AC-3 frames; as OutputPath::AddEncoder otherwise.
    int StartAsReceived(uint32_t encoder, AsReceivedOptions options, uint32_t &running,
                        std::string &fault);
    // Attempts to connect again since the audio last flowed, why the latest
    // failed ("" while none has), and in `wait_ms` the time left before the
    // next one (0 while one runs or none waits).
    uint32_t Reconnects(std::string &reason, uint32_t &wait_ms);

private:
    // What one Open carries through its playlists: its limits, the cancels
    // counted when it began, and the failure it reports.
    struct Attempt {
        std::chrono::steady_clock::time_point deadline;
        uint64_t cancels = 0;
        int attempts = 0;
        int error = 0;
        std::string text;
    };

    StreamChannel(const OpenOptions &options, const Mixer &mixer);
    // One address, no playlist handling: waits for the head, then either
    // returns the playlist body or waits for the first audio (of the
    // stream, or of the HLS playlist it answered with).
    static std::unique_ptr<StreamChannel> openOne(const std::string &url,
                                                  const OpenOptions &options, const Mixer &mixer,
                                                  Attempt &attempt, std::string &playlist,
                                                  std::string &playlist_url);
    static std::unique_ptr<StreamChannel> openNested(const std::string &url,
                                                     const OpenOptions &options, const Mixer &mixer,
                                                     int depth, Attempt &attempt);
    // A playlist's first entry that opens (the playlist is at `depth`).
    static std::unique_ptr<StreamChannel>
    openEntries(const std::string &playlist, const std::string &playlist_url,
                const OpenOptions &options, const Mixer &mixer, int depth, Attempt &attempt);

    // The pipe: with the time-shift buffer when one is asked for and its
    // file opens (else `fault` says why not).
    static std::unique_ptr<BytePipe> makePipe(const OpenOptions &options, std::string &fault);
    // The absolute offset of the frame to cut at for a title that changed
    // at `change` (FrameCut over the window around it); `change` itself
    // when the bytes there are not kept or do not decode.
    uint64_t cutAround(uint64_t change, FrameFormat format, double before_s, double after_s);
    // The format of the frames the stream's bytes hold, when they are kept
    // as they came (MP3, AAC, AC-3 in the time-shift buffer).
    std::optional<FrameFormat> keptFrames() const;
    // Seek's choice of a place, told to the decoder.
    int seekTo(uint64_t frames);
    // What lies ahead of the position: the frames decoded up to the latest
    // packet (StreamDecoder::Reached), and the bytes received after it.
    struct Ahead {
        uint64_t frames = 0;
        uint64_t bytes = 0;
    };
    Ahead ahead();
    // In frames, the bytes counted at the stream's rate as known now.
    double framesOf(const Ahead &ahead) const;
    // framesOf(lead_), 0 before the first play.
    double leadFrames();
    // Frames of the time line per byte of the stream, as decoded so far.
    double framesPerByte() const;

    const OpenOptions options_;
    StreamState state_;
    std::string shiftFault_; // why the time-shift buffer did not open
    const std::unique_ptr<BytePipe> pipe_;
    ShiftIndex index_;
    // What lay ahead of the position when the channel first played: a
    // station's opening burst, which playing live keeps in hand.
    std::mutex leadMutex_;
    std::optional<Ahead> lead_; // under leadMutex_
    OutputPath path_;
    std::atomic<bool> abort_{false};
    std::atomic<uint64_t> audioBytes_{0};
    DecodeCounts decoded_;
    // Last: their threads use everything above.
    std::unique_ptr<HttpStream> net_;
    std::unique_ptr<StreamDecoder> decoder_;
    // An HLS station's: its segments into the pipe for the decoder, with a
    // time-shift buffer; without one, or when they do not fit, HlsSource
    // instead of the decoder.
    std::unique_ptr<HlsFeed> feed_;
    std::unique_ptr<HlsSource> hls_;
};

} // namespace audio
