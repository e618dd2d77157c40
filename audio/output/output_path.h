#pragma once

// A channel's output path, created and destroyed with its channel (see
// StreamChannel): the ChannelOutput that the decoder fills and the output
// thread plays (run state, volume, played history), the channel's loudness
// levelling (the decoder measures, the chain applies), and what the program
// adds to it, equalizer effects (BASS_ChannelSetFX) and WAV, MP3 and Ogg
// encoders (BASS_Encode_Start). Every change publishes a new chain to the
// ChannelOutput: the levelling gain while it is on (BASS_ATTRIB_LEVELLING),
// then the effects in priority order (higher first, equal
// priorities in order of creation) as one cascade, then the path's limiter,
// the one stage after every stage that may raise the level, so that nothing
// the path does pushes the channel into clipping (its ceiling is
// kLevellingCeiling while levelling, else kLimiterCeiling); then the encoders' taps,
// which record what the path made of the sound. The chain is published from
// the path's creation on, so the limiter's delay is there from the first
// frame played and never enters in the middle of the sound.
//
// The effects that have been given parameters are solved together as one
// graphic equalizer where they are spread like one (SolveGraphicEq): each
// one's gain is what the sound gets at its centre.
//
// Handles: the engine hands out the effects' and encoders' handles and
// knows which channel each belongs to; the path holds the objects behind
// them. A handle the path does not hold, and every call once the path is
// closed, fails with BASS_ERROR_HANDLE.
//
// Threads: any thread may call any member. The path's lock guards its
// effects and encoders and is held while a chain is published (through the
// render boundary, see mixer.h), so chains are published in order; encoders
// taken out finish their files after it is released. The output thread sees
// only the published chains.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/dsp/levelling.h"
#include "audio/dsp/limiter.h"
#include "audio/dsp/peaking_eq.h"
#include "audio/output/channel_output.h"
#include "audio/output/mixer.h"
#include "audio/record/format_encoder.h"
#include "audio/record/split_writer.h"

namespace audio {

// The channel attributes the path answers: BASS_ATTRIB_LEVELLING and its
// figures (audio.h).
bool IsLevellingAttribute(uint32_t attribute);

class OutputPath {
public:
    // `mixer` tells when the output has let go of a chain.
    explicit OutputPath(const Mixer &mixer);
    // Closes.
    ~OutputPath();

    OutputPath(const OutputPath &) = delete;
    OutputPath &operator=(const OutputPath &) = delete;

    ChannelOutput &Output() { return output_; }
    // What the decode thread measures the channel's audio with.
    Levelling &Levelled() { return levelling_; }

    // Each returns a BASS_* error code and fills its result.
    // Adds a flat effect under handle `fx`.
    int AddEffect(uint32_t fx, int priority);
    // Sets the effect's parameters, and solves anew what every effect given
    // parameters runs with.
    int SetEffectParameters(uint32_t fx, const PeakingEqParams &params);
    // Starts encoder `encoder` writing `file` in `format`. When one of the
    // path's encoders writes that file already, nothing starts and
    // `running` is that encoder; otherwise `running` is `encoder`.
    int StartEncoder(uint32_t encoder, RecordFormat format, const char *file, uint32_t &running);
    // Starts encoder `encoder` writing a file per title (split_writer.h) at
    // the output's rate and channels; as StartEncoder when one of the path's
    // split encoders was started with `options.path`. `fault` says why it
    // could not start.
    int StartSplitEncoder(uint32_t encoder, SplitOptions options, TitleSource titles,
                          uint32_t &running, std::string &fault);
    // Stops every encoder, their files finished and closed on return; their
    // handles go into `stopped`.
    int StopEncoders(std::vector<uint32_t> &stopped);
    // `encoder` 0: whether any encoder writes.
    int EncoderActive(uint32_t encoder, uint32_t &state);
    // `encoder` 0: the newest encoder's count (BASS_ERROR_NOTAVAIL with none).
    int EncoderCount(uint32_t encoder, uint32_t count, uint64_t &value);
    // `encoder` 0: the newest encoder's. Why it stopped writing before its
    // Stop, "" while it writes (BASS_ERROR_NOTAVAIL with none).
    int EncoderFault(uint32_t encoder, std::string &fault);

    // A levelling attribute (IsLevellingAttribute), as the channel
    // attribute calls of audio.h set and read it.
    int SetLevelling(uint32_t attribute, float value);
    int GetLevelling(uint32_t attribute, float &value);

    // Puts `tap` after the encoders until the path closes; it must outlive
    // the path. The tests watch (and hold) what a channel plays through one.
    int AddTap(OutputTap &tap);

    // Takes the chain off the output, drops the effects and finishes the
    // encoders' files. Idempotent.
    void Close();

    // An encoder: a tap on what the channel plays, and its recording's
    // state for the encoder calls.
    struct Encoder : OutputTap {
        explicit Encoder(uint32_t handle_) : handle(handle_) {}
        virtual ~Encoder() = default;
        Encoder(const Encoder &) = delete;
        Encoder &operator=(const Encoder &) = delete;
        virtual bool IsWriting() const = 0;
        // Frames of the output's format the recording holds.
        virtual uint64_t FramesTaken() const = 0;
        virtual uint64_t BytesWritten() const = 0;
        // Whether starting a recording of `file` means this one.
        virtual bool Records(const char *file, bool split) const = 0;
        virtual std::string Fault() const = 0;
        const uint32_t handle;
    };
    // Makes a recording that is not of what the output plays (the
    // station's own bytes), or fails with a BASS_* code, `fault` saying why.
    using MakeEncoder = std::function<std::unique_ptr<Encoder>(int &error, std::string &fault)>;
    // Starts the recording `make` makes, under its handle; as StartEncoder
    // when one of the path's encoders records `file` (`split`) already:
    // then `make` is not called.
    int AddEncoder(const char *file, bool split, const MakeEncoder &make, uint32_t &running,
                   std::string &fault);

private:
    struct Effect;
    struct Chain;

    // With mutex_ held: publishes the chain of the present effects and
    // encoders and frees the one it replaces.
    void publish();
    // With mutex_ held.
    Effect *findEffect(uint32_t fx);
    Encoder *findEncoder(uint32_t encoder);
    // The encoder that a start of `file` (split or not) means, if any.
    Encoder *recording(const char *file, bool split);
    // `encoder`, or the newest with 0; BASS_ERROR_NOTAVAIL with none.
    int chosen(uint32_t encoder, const Encoder *&one);

    const Mixer &mixer_;
    ChannelOutput output_;

    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::unique_ptr<Effect>> effects_;   // in order of creation
    std::vector<std::unique_ptr<Encoder>> encoders_; // in order of creation
    std::vector<OutputTap *> taps_;
    bool levelled_ = false; // levelling on
    // Outlives the chains that use it, so that its delay and gain go on from
    // one published chain to the next.
    Limiter limiter_;
    // Measures on the decode thread while levelling is on.
    Levelling levelling_;
    std::unique_ptr<Chain> chain_; // the one published
};

} // namespace audio
