#pragma once

// What every stream source shares once FFmpeg has opened its input: the
// audio stream's decoder, the resampling to the output format (float stereo
// at kOutputRateHz), the queueing into the channel's ChannelOutput with its
// counts, the report of the first audio, and the titles the input carries in
// its metadata. Runs on the source's decode thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "audio/base/ffmpeg_holders.h"
#include "audio/base/stream_state.h"
#include "audio/dsp/levelling.h"
#include "audio/format/title_text.h"
#include "audio/output/channel_output.h"

struct AVDictionary;

namespace audio {

// The start of a connection's audio that does not continue the last's. A
// decoder starting mid-stream makes its first frame without what came
// before it (an MP3 frame's bit reservoir, the overlap of a transform
// codec's last frame): a frame of near silence, which is dropped, and so is
// digital silence that follows, up to kMaxLeadingSilenceFrames (longer
// silence is the station's): either would be a hole between the last
// connection's audio and this one's. From its first sound the gain then
// rises from 0 to 1 over kSegmentFadeFrames (10 ms).
inline constexpr std::size_t kSegmentFadeFrames = 441;
inline constexpr std::size_t kMaxLeadingSilenceFrames = 4410;
class SegmentFade {
public:
    // The next audio starts a new connection's.
    void Start() {
        warmUp_ = true;
        silent_ = 0;
        done_ = 0;
    }
    // The next audio is what was heard before at this place (a seek in the
    // time-shift buffer, its first decoded frames dropped by the caller):
    // it fades in, nothing more is dropped.
    void StartAfterSeek() {
        warmUp_ = false;
        silent_ = kMaxLeadingSilenceFrames;
        done_ = 0;
    }
    // Whether Apply now queues all it is given.
    bool Settled() const { return !warmUp_ && (done_ > 0 || silent_ >= kMaxLeadingSilenceFrames); }
    // Applies the fade to a decoded frame's interleaved stereo frames, frame
    // by frame in order; returns the part of them to queue.
    std::span<float> Apply(std::span<float> interleaved) {
        if (warmUp_) {
            warmUp_ = false;
            return {};
        }
        std::size_t from = 0;
        while (done_ == 0 && silent_ < kMaxLeadingSilenceFrames && from + 1 < interleaved.size() &&
               interleaved[from] == 0.0f && interleaved[from + 1] == 0.0f) {
            from += 2;
            ++silent_;
        }
        for (std::size_t i = from; i + 1 < interleaved.size() && done_ < kSegmentFadeFrames;
             i += 2) {
            const float gain = static_cast<float>(done_) / static_cast<float>(kSegmentFadeFrames);
            interleaved[i] *= gain;
            interleaved[i + 1] *= gain;
            ++done_;
        }
        return interleaved.subspan(from);
    }

private:
    bool warmUp_ = false;    // the next piece is the decoder's first
    std::size_t silent_ = 0; // leading silent frames dropped
    std::size_t done_ = kSegmentFadeFrames;
};

// What the decode thread has queued into the output since the stream opened,
// for any thread to read: output-format frames (those a restart dropped
// included) and the bytes of the packets they were decoded from (frame
// headers included; metadata, container boxes and bytes read ahead not).
// A packet's frames are counted before its bytes, so that a reader that
// loads the bytes first finds at least the frames they decoded to.
struct DecodeCounts {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
};

// Converts decoded frames to the output format, rebuilding itself when the
// stream's format changes (HE-AAC may switch mid-stream).
class PcmResampler {
public:
    PcmResampler() = default;
    ~PcmResampler();
    PcmResampler(const PcmResampler &) = delete;
    PcmResampler &operator=(const PcmResampler &) = delete;

    // Converts `frame`; the result stays valid until the next call.
    std::optional<std::span<float>> Convert(const AVFrame *frame);
    // What the resampler still holds at the end of the stream.
    std::optional<std::span<float>> Drain();
    // After a Drain: the next frame builds the resampler afresh.
    void Reset() { swr_.reset(); }

private:
    bool matches(const AVFrame *frame) const;
    bool rebuild(const AVFrame *frame);
    std::optional<std::span<float>> run(uint8_t *const *in, int samples);

    ffmpeg::ResampleContext swr_;
    AVChannelLayout layout_{};
    int format_ = -1;
    int rateHz_ = 0;
    std::vector<float> converted_;
};

// The metadata text (title_text.h) of a title carried in `tags` (Vorbis
// comments, ID3 frames as FFmpeg names them: ARTIST and TITLE, keys in any
// case); nullopt when `tags` holds no title.
std::optional<std::string> TitleMeta(const AVDictionary *tags);

// The channel a source decodes for. `late`, when set, says whether the
// audio decoded now comes too late to be heard: it is counted, not queued.
// What is queued is measured for the channel's `levelling` on the way.
struct DecodeTarget {
    ChannelOutput &output;
    Levelling &levelling;
    StreamState &state;
    DecodeCounts &counts;
    const std::atomic<bool> &abort;
    std::function<bool()> late{};
    // Told a packet's position in its input before the packet is decoded,
    // when all its audio is queued from the output's Timeline() on (the
    // time-shift buffer's index).
    std::function<void(int64_t position)> packet_at{};
    // A seek: the input starts at a frame of what was heard before; its
    // first `skip_frames` decoded frames go unqueued, the rest fades in.
    bool seek = false;
    uint64_t skip_frames = 0;
};

// Decodes the first audio stream of the opened `input` until its end, an
// abort or a container error, and queues the audio into the target's output,
// faded in when `fade_in` (after a splice: ChannelOutput::MarkSplice).
// `first_audio` says whether the state has heard of
// the channel's first audio: it is told once kOpenAudioFrames are queued, or
// sooner when `more_at_hand` says no more bytes wait to be read. A title in
// the input's, its stream's or a packet's metadata becomes the state's
// metadata text (TitleMeta). False when the input had no audio stream that
// decodes or the output was aborted.
bool DecodeInput(AVFormatContext &input, PcmResampler &resampler, const DecodeTarget &target,
                 bool fade_in, bool &first_audio, const std::function<bool()> &more_at_hand);

} // namespace audio
