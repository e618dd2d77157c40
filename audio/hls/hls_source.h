#pragma once

// A stream channel's source for an HLS station: the address answered with a
// playlist (hls_playlist.h) instead of audio.
//
// Its decode thread ("audio-decode") picks the variant of a master playlist
// (ChooseVariant, up to kMaxPlaylistDepth masters deep), then hands the
// media playlist to FFmpeg's HLS demuxer, which starts at the live edge
// (three segments back at most), reloads the playlist as it says and reads
// the segments in turn; input_decoder.h decodes them into the channel's
// output. Every request of the demuxer goes through HlsFetcher (its io_open
// and io_close2), not FFmpeg's own HTTP: whole bodies in memory with a byte
// cap, certificates verified, the channel's timeouts and error texts, and
// Abort heard at once. Its network thread ("audio-net") fetches the segment
// after the one being decoded, so that a slow one does not break the sound.
// Segments carry titles as ID3 tags (hls_id3.h), which become the channel's
// metadata text as each segment starts; packed audio reaches the demuxer
// without its tags.
//
// Faults: a fetch that fails, or a segment that is text (a server's error
// page), counts as an attempt (StreamState::reconnects, the failure's text
// its reason) until a segment arrives again; the demuxer passes over such
// a segment. When the demuxer stops (the server gone, the playlist no
// longer updated) the thread opens the playlist again after each of
// kRetryDelays (retry_pace.h) in turn, as HttpStream does, going on after
// the last segment heard; a retry waits while the channel does not play.
// Before the first audio any of these fails the opening instead, as do three
// segments in a row that fail. A playlist that ends (#EXT-X-ENDLIST) ends the stream
// once its last segment played.
//
// Cancellation: Abort, from any thread, ends every wait and fetch at once;
// the destructor joins both threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/base/ffmpeg_holders.h"
#include "audio/base/stream_state.h"
#include "audio/decode/input_decoder.h"
#include "audio/hls/hls_fetch.h"
#include "audio/output/channel_output.h"

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

namespace audio {

class HlsSource {
public:
    // `url` answered with the playlist `body` ("" when it was too long to
    // keep: it is fetched again).
    // `audio_bytes` counts the segments' bytes.
    HlsSource(std::string url, std::string body, StreamState &state, ChannelOutput &output,
              Levelling &levelling, DecodeCounts &counts, std::atomic<uint64_t> &audio_bytes);
    ~HlsSource();

    HlsSource(const HlsSource &) = delete;
    HlsSource &operator=(const HlsSource &) = delete;

    void Abort();

private:
    // How one opening of the playlist ended.
    enum class End { Aborted, Ended, Lost, Failed };
    struct Failure {
        int error = 0;
        std::string text;
    };

    void run();
    End session(bool &first_audio, bool fade_in, Failure &failure);
    // The media playlist to play, from the playlist first answered or
    // fetched again; false with `failure` set when there is none.
    bool mediaPlaylist(std::string &url, std::string &body, Failure &failure);
    // Where FFmpeg's demuxer is to start in `body` (live_start_index): after
    // the last segment heard when it still lists it, else at the live edge;
    // nullopt when it lists nothing new.
    std::optional<int> startIndex(const std::string &url, const std::string &body);
    bool playlistEnded(const std::string &body, const std::string &url) const;
    void prefetchLoop();

    // The demuxer's requests, on the decode thread.
    static int ioOpen(AVFormatContext *format, AVIOContext **pb, const char *url, int flags,
                      AVDictionary **options);
    static int ioClose(AVFormatContext *format, AVIOContext *pb);
    static int interrupted(void *self);
    FetchResult fetchSegment(const std::string &url, const std::optional<ByteRange> &range);
    void notePlaylist(const std::string &url, const std::string &body);
    void noteSegment(const std::string &url, const std::string &body);
    // A fetch failed: an attempt, its text the reason.
    void noteFailure(const Failure &failure);
    void prefetchAfter(const std::string &url);

    const std::string url_;
    std::string body_;
    StreamState &state_;
    ChannelOutput &output_;
    Levelling &levelling_;
    DecodeCounts &counts_;
    std::atomic<uint64_t> &audioBytes_;
    std::atomic<bool> abort_{false};

    // Decode thread only.
    HlsFetcher fetcher_{abort_};
    PcmResampler resampler_;
    std::string mediaUrl_;                   // of the media playlist played
    std::vector<std::string> segments_;      // of the media playlist last read
    uint64_t sequence_ = 0;                  // of its first segment
    bool ended_ = false;                     // it has #EXT-X-ENDLIST
    std::string opened_;                     // the segment last opened
    std::optional<uint64_t> heard_;          // its sequence number
    ffmpeg::MemoryInput *current_ = nullptr; // its bytes while open
    bool fetchFailed_ = false;               // in this session
    Failure lastFailure_;                    // the latest fetch's failure
    int failedInRow_ = 0;                    // segments that failed since one came
    bool givenUp_ = false;                   // the session ends: they keep failing

    // The segment fetched ahead: asked for by the decode thread, fetched by
    // the network thread; guarded by prefetchMutex_.
    std::mutex prefetchMutex_;
    std::condition_variable prefetchChanged_;
    std::string wanted_;   // the address to fetch next ("" none)
    std::string fetching_; // the one under way
    std::string fetched_;  // the one whose result waits
    FetchResult result_;
    HlsFetcher prefetcher_{abort_};

    // Last: they use everything above.
    std::thread prefetchThread_;
    std::thread thread_;
};

} // namespace audio
