/*
 * Keeps a channel's equalizer effects, recordings, extra taps and levelling state under one mutex,
 * and turns each change into a newly built Chain that it hands to the ChannelOutput. Each changing
 * call takes the lock, edits effects_, encoders_, taps_ or levelled_, then calls publish. publish
 * sorts the effects, wires in the limiter and the levelling when it is on, and lists the taps. It
 * then swaps the chain in and waits for the mixer's render boundary before freeing the old one.
 * Encoders queue played audio to writers that do the work on their own threads, and starting a
 * recording of a file already being recorded returns the existing handle. Close takes the chain
 * off the output and moves the owned objects into locals, so they are destroyed, and the writers
 * finish, after the lock is released.
 */
#include "audio/output/output_path.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio/audio.h"
#include "audio/record/file_writer.h"
#include "audio/record/split_writer.h"

namespace audio {

// Holds one equalizer effect: its handle, its priority for ordering in the chain, and its band,
// which starts flat at the output's rate and channel count until SetEffectParameters gives it a
// filter.
struct OutputPath::Effect {
    Effect(uint32_t handle_, int priority_)
        : handle(handle_), priority(priority_), eq(kOutputRateHz, kOutputChannels) {}
    const uint32_t handle;
    const int priority;
    PeakingEq eq;
    // What the program asked for; the band runs what the solver made of it.
    PeakingEqParams requested;
    bool given = false; // parameters set since creation
};

// An encoder's tap: a recording to one file, or one split at title
// changes. Its writer's thread does the work; the tap only queues.
namespace {

// Forwards each played buffer straight to its writer's Push, so the output thread only hands off
// samples; the status calls read the writer's own counters.
template <typename Writer> struct PushedEncoder : OutputPath::Encoder {
    PushedEncoder(uint32_t handle_, std::unique_ptr<Writer> writer_)
        : Encoder(handle_), writer(std::move(writer_)) {}
    void Played(const float *interleaved, std::size_t frames) noexcept override {
        writer->Push(interleaved, frames);
    }
    bool IsWriting() const override { return writer->IsWriting(); }
    uint64_t FramesTaken() const override { return writer->FramesTaken(); }
    uint64_t BytesWritten() const override { return writer->BytesWritten(); }
    const std::unique_ptr<Writer> writer;
};

struct FileEncoder final : PushedEncoder<FileWriter> {
    using PushedEncoder::PushedEncoder;
    // Matches only a plain start of the same file; a split start of that path never reuses this
    // encoder.
    bool Records(const char *file, bool split) const override {
        return !split && writer->WritesFile(file);
    }
    std::string Fault() const override {
        // A zero error means the writer has not failed and yields an empty fault; any other value
        // becomes its system message.
        const int error = writer->WriteError();
        return error == 0 ? std::string()
                          : "Recording stopped: " + std::generic_category().message(error);
    }
};

struct SplitEncoder final : PushedEncoder<SplitWriter> {
    using PushedEncoder::PushedEncoder;
    // Matches only a split start whose path compares equal to this writer's path.
    bool Records(const char *file, bool split) const override {
        return split && writer->Path() == file;
    }
    std::string Fault() const override { return writer->Fault(); }
};

} // namespace

// What the output runs for the channel, immutable once published: the
// levelling gain while it is on, the effects in one pass over each buffer
// and the limiter, then the encoders.
struct OutputPath::Chain final : OutputEffect {
    // Runs on the output thread: the levelling gain first when it is on, then all bands as one
    // cascade, then the limiter at this chain's ceiling.
    void Process(float *interleaved, std::size_t frames) noexcept override {
        if (levelling != nullptr)
            levelling->Apply(interleaved, frames);
        PeakingEq::ProcessCascade(bands.data(), bands.size(), interleaved, frames);
        limiter->Process(interleaved, frames, ceiling);
    }
    Levelling *levelling = nullptr; // null: off
    std::vector<PeakingEq *> bands;
    Limiter *limiter = nullptr;
    float ceiling = kLimiterCeiling;
    // What the output actually receives: this chain as its one effect, the limiter's latency, and
    // the taps in order, encoders first and then external taps.
    OutputChain published;
};

// GetLevelling reads all three; SetLevelling sets only the switch and the loudness, so setting the
// gain answers BASS_ERROR_ILLTYPE.
bool IsLevellingAttribute(uint32_t attribute) {
    return attribute == BASS_ATTRIB_LEVELLING || attribute == BASS_ATTRIB_LEVELLING_LOUDNESS ||
           attribute == BASS_ATTRIB_LEVELLING_GAIN;
}

OutputPath::OutputPath(const Mixer &mixer)
    : mixer_(mixer), limiter_(kOutputRateHz, kOutputChannels),
      levelling_(kOutputRateHz, kOutputChannels) {
    // Levelling starts disengaged to match levelled_ being false; the lock is taken because
    // publish requires mutex_ held.
    levelling_.Disengage();
    std::lock_guard lock(mutex_);
    publish();
}

OutputPath::~OutputPath() {
    Close();
}

void OutputPath::publish() {
    auto chain = std::make_unique<Chain>();
    std::vector<Effect *> effects;
    for (const auto &effect : effects_)
        effects.push_back(effect.get());
    // The stable sort on descending priority keeps creation order among equals: effects A, B, C
    // with priorities 2, 5, 2 run as B, A, C.
    std::stable_sort(effects.begin(), effects.end(),
                     [](const Effect *a, const Effect *b) { return a->priority > b->priority; });
    for (Effect *effect : effects)
        chain->bands.push_back(&effect->eq);
    chain->limiter = &limiter_;
    if (levelled_) {
        chain->levelling = &levelling_;
        chain->ceiling = kLevellingCeiling;
    }
    chain->published.effects.push_back(chain.get());
    chain->published.latency_frames = limiter_.LatencyFrames();
    for (const auto &encoder : encoders_)
        chain->published.taps.push_back(encoder.get());
    chain->published.taps.insert(chain->published.taps.end(), taps_.begin(), taps_.end());
    output_.ExchangeChain(&chain->published);
    // The output no longer runs the chain published before.
    mixer_.WaitForRenderBoundary();
    // Only now is the replaced chain freed; freed before the boundary wait, it could still be
    // inside its Process on the output thread.
    chain_ = std::move(chain);
}

OutputPath::Effect *OutputPath::findEffect(uint32_t fx) {
    for (const auto &effect : effects_) {
        if (effect->handle == fx)
            return effect.get();
    }
    return nullptr;
}

OutputPath::Encoder *OutputPath::findEncoder(uint32_t encoder) {
    for (const auto &one : encoders_) {
        if (one->handle == encoder)
            return one.get();
    }
    return nullptr;
}

int OutputPath::AddEffect(uint32_t fx, int priority) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    // A new effect enters flat with given false, so it takes no part in the graphic-EQ solve until
    // its parameters are set.
    effects_.push_back(std::make_unique<Effect>(fx, priority));
    publish();
    return BASS_OK;
}

int OutputPath::SetEffectParameters(uint32_t fx, const PeakingEqParams &params) {
    std::lock_guard lock(mutex_);
    Effect *effect = findEffect(fx);
    if (effect == nullptr)
        return BASS_ERROR_HANDLE;
    // Only the clamped values are stored, so the solve always works on in-range parameters.
    effect->requested = ClampPeakingEqParams(params, kOutputRateHz);
    effect->given = true;
    std::vector<Effect *> given;
    std::vector<PeakingEqParams> requested;
    // Gathers every effect that has parameters, in creation order, so filters[k] from the solver
    // belongs to given[k]; effects never given parameters stay flat and out of the solve.
    for (const auto &one : effects_) {
        if (one->given) {
            given.push_back(one.get());
            requested.push_back(one->requested);
        }
    }
    std::vector<PeakingEqParams> filters(requested.size());
    SolveGraphicEq(requested.data(), requested.size(), kOutputRateHz, filters.data());
    // The bands are the objects the published chain already points to, so no publish follows: the
    // new filters take effect in place.
    for (std::size_t k = 0; k < given.size(); ++k)
        given[k]->eq.SetFilter(filters[k]);
    return BASS_OK;
}

namespace {

// Maps a file-open failure to a BASS code; any error not listed becomes BASS_ERROR_CREATE.
int errorOf(FileOpenError error) {
    switch (error) {
    case FileOpenError::kInvalidArgument:
        return BASS_ERROR_ILLPARAM;
    case FileOpenError::kAlreadyOpen:
        return BASS_ERROR_ALREADY;
    case FileOpenError::kNoEncoder:
        return BASS_ERROR_NOTAVAIL;
    default:
        return BASS_ERROR_CREATE;
    }
}

} // namespace

// Caller holds mutex_. Scans in creation order; the first encoder whose Records accepts this file
// and split kind is returned.
OutputPath::Encoder *OutputPath::recording(const char *file, bool split) {
    for (const auto &existing : encoders_) {
        if (existing->Records(file, split))
            return existing.get();
    }
    return nullptr;
}

int OutputPath::StartEncoder(uint32_t encoder, RecordFormat format, const char *file,
                             uint32_t &running) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    // Two writers on one file would corrupt it: hand back the one writing it.
    if (const Encoder *existing = recording(file, false)) {
        running = existing->handle;
        return BASS_OK;
    }
    // On failure nothing is added, no chain is published and `running` is left untouched.
    FileOpenResult opened = FileWriter::Open(format, file, kOutputRateHz, kOutputChannels);
    if (!opened.writer)
        return errorOf(opened.error);
    encoders_.push_back(std::make_unique<FileEncoder>(encoder, std::move(opened.writer)));
    publish();
    // `running` equals the caller's handle only when a new recording started.
    running = encoder;
    return BASS_OK;
}

int OutputPath::StartSplitEncoder(uint32_t encoder, SplitOptions options, TitleSource titles,
                                  uint32_t &running, std::string &fault) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    if (const Encoder *existing = recording(options.path.c_str(), true)) {
        running = existing->handle;
        return BASS_OK;
    }
    // The caller's rate and channels are overwritten, so the split files always match what the
    // output plays.
    options.sample_rate = kOutputRateHz;
    options.channels = static_cast<int>(kOutputChannels);
    FileOpenError error = FileOpenError::kNone;
    // The writer may fill `fault` on failure; the returned code comes from `error` through
    // errorOf.
    std::unique_ptr<SplitWriter> writer =
        SplitWriter::Open(options, std::move(titles), error, fault);
    if (!writer)
        return errorOf(error);
    encoders_.push_back(std::make_unique<SplitEncoder>(encoder, std::move(writer)));
    publish();
    running = encoder;
    return BASS_OK;
}

int OutputPath::AddEncoder(const char *file, bool split, const MakeEncoder &make, uint32_t &running,
                           std::string &fault) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    if (const Encoder *existing = recording(file, split)) {
        running = existing->handle;
        return BASS_OK;
    }
    int error = BASS_OK;
    // The maker reports its own BASS code through `error`; when it returns null, that code is
    // returned as is.
    std::unique_ptr<Encoder> encoder = make(error, fault);
    if (!encoder)
        return error;
    // Here `running` is the handle the made encoder carries, since AddEncoder receives none of its
    // own.
    running = encoder->handle;
    encoders_.push_back(std::move(encoder));
    publish();
    return BASS_OK;
}

int OutputPath::StopEncoders(std::vector<uint32_t> &stopped) {
    std::vector<std::unique_ptr<Encoder>> encoders;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return BASS_ERROR_HANDLE;
        // With no encoders, `stopped` is left unchanged and no chain is republished.
        if (encoders_.empty())
            return BASS_OK;
        // Swapping empties encoders_, so the republished chain has no encoder taps while external
        // taps stay.
        encoders.swap(encoders_);
        // The output stops feeding them before they go.
        publish();
    }
    // Handles are appended, so `stopped` keeps whatever the caller put in it before.
    for (const auto &encoder : encoders)
        stopped.push_back(encoder->handle);
    encoders.clear(); // each writer drains, finishes its file and closes
    return BASS_OK;
}

int OutputPath::EncoderActive(uint32_t encoder, uint32_t &state) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    // With handle 0 the state is playing when any encoder writes, and stopped when none do or
    // there are none; an unknown nonzero handle fails instead.
    state = BASS_ACTIVE_STOPPED;
    if (encoder != 0) {
        const Encoder *one = findEncoder(encoder);
        if (one == nullptr)
            return BASS_ERROR_HANDLE;
        if (one->IsWriting())
            state = BASS_ACTIVE_PLAYING;
        return BASS_OK;
    }
    for (const auto &one : encoders_) {
        if (one->IsWriting())
            state = BASS_ACTIVE_PLAYING;
    }
    return BASS_OK;
}

// Caller holds mutex_. Handle 0 picks encoders_.back(), the most recently started encoder, since
// encoders are only ever appended.
int OutputPath::chosen(uint32_t encoder, const Encoder *&one) {
    if (closed_)
        return BASS_ERROR_HANDLE;
    if (encoder != 0) {
        one = findEncoder(encoder);
        return one == nullptr ? BASS_ERROR_HANDLE : BASS_OK;
    }
    if (encoders_.empty())
        return BASS_ERROR_NOTAVAIL;
    one = encoders_.back().get();
    return BASS_OK;
}

int OutputPath::EncoderCount(uint32_t encoder, uint32_t count, uint64_t &value) {
    std::lock_guard lock(mutex_);
    const Encoder *one = nullptr;
    if (const int rc = chosen(encoder, one); rc != BASS_OK)
        return rc;
    switch (count) {
    case BASS_ENCODE_COUNT_IN:
        // The input count is reported in bytes of the output format: 1000 frames taken count as
        // 1000 × kOutputBytesPerFrame.
        value = one->FramesTaken() * kOutputBytesPerFrame;
        return BASS_OK;
    case BASS_ENCODE_COUNT_OUT:
        value = one->BytesWritten();
        return BASS_OK;
    default:
        return BASS_ERROR_ILLTYPE;
    }
}

int OutputPath::EncoderFault(uint32_t encoder, std::string &fault) {
    std::lock_guard lock(mutex_);
    const Encoder *one = nullptr;
    if (const int rc = chosen(encoder, one); rc != BASS_OK)
        return rc;
    fault = one->Fault();
    return BASS_OK;
}

int OutputPath::SetLevelling(uint32_t attribute, float value) {
    // NaN is rejected before the lock is taken, for every attribute.
    if (std::isnan(value))
        return BASS_ERROR_ILLPARAM;
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    switch (attribute) {
    case BASS_ATTRIB_LEVELLING: {
        // Any nonzero value turns levelling on, so 0.5 and -1 both count as on; repeating the
        // current state changes nothing and publishes nothing.
        const bool on = value != 0.0f;
        if (on == levelled_)
            return BASS_OK;
        levelled_ = on;
        // Turned on in the middle of the sound, the gain glides in from unity.
        if (on)
            levelling_.Engage(output_.PlayedFrames() > 0);
        else
            levelling_.Disengage();
        publish();
        return BASS_OK;
    }
    case BASS_ATTRIB_LEVELLING_LOUDNESS:
        // The loudness is stored whether or not levelling is on, and needs no new chain since the
        // levelling object itself stays the same.
        levelling_.Recall(value);
        return BASS_OK;
    default:
        return BASS_ERROR_ILLTYPE;
    }
}

int OutputPath::GetLevelling(uint32_t attribute, float &value) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    switch (attribute) {
    case BASS_ATTRIB_LEVELLING:
        value = levelled_ ? 1.0f : 0.0f;
        return BASS_OK;
    case BASS_ATTRIB_LEVELLING_LOUDNESS: {
        const std::optional<double> loudness = levelling_.Loudness();
        // Until a loudness is available the call answers BASS_ERROR_NOTAVAIL.
        if (!loudness)
            return BASS_ERROR_NOTAVAIL;
        value = static_cast<float>(*loudness);
        return BASS_OK;
    }
    case BASS_ATTRIB_LEVELLING_GAIN:
        // The gain reads 0 while levelling is off, whatever the levelling object holds.
        value = levelled_ ? static_cast<float>(levelling_.GainDb()) : 0.0f;
        return BASS_OK;
    default:
        return BASS_ERROR_ILLTYPE;
    }
}

int OutputPath::AddTap(OutputTap &tap) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return BASS_ERROR_HANDLE;
    // The tap is kept by pointer, not owned; Close only forgets it.
    taps_.push_back(&tap);
    publish();
    return BASS_OK;
}

void OutputPath::Close() {
    std::vector<std::unique_ptr<Effect>> effects;
    std::vector<std::unique_ptr<Encoder>> encoders;
    std::unique_ptr<Chain> chain;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        // The chain leaves the output before the objects it points to are moved out, and the
        // boundary wait ensures the output has stopped using them.
        output_.ExchangeChain(nullptr);
        mixer_.WaitForRenderBoundary();
        effects.swap(effects_);
        encoders.swap(encoders_);
        taps_.clear();
        // The locals are destroyed when the function returns, after the lock is released, so
        // encoders finish their files and the last chain is freed outside mutex_; a second Close
        // returns early at closed_.
        chain = std::move(chain_);
    }
}

} // namespace audio
