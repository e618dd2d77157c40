// The calls of audio.h: each runs the engine, records the calling thread's
// error code and turns the engine's result into the call's. No exception
// leaves a call: an allocation failure becomes BASS_ERROR_MEMORY.

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/dsp/fft_magnitudes.h"
#include "audio/engine/engine.h"

namespace {

using audio::Engine;

// Apart from the two error getters, each function wraps its engine call in run(). The engine's
// code becomes the function's return: a handle, count or position on success, and 0, -1 or nullptr
// on failure. Strings handed to callers live in thread_local storage, one slot per function, or
// one per channel and tag type for tags, so a pointer stays valid until the same thread calls that
// function again. Openings, title saving and encoder starts also store the engine's reason in
// lastText for BASS_ErrorGetText. Because lastError is per thread, BASS_ErrorGetCode must be asked
// on the thread that made the failing call.
thread_local int lastError = BASS_OK;
// BASS_ErrorGetText's line; cleared by every call, filled by a failed opening.
thread_local std::string lastText;

// Runs `call` (returning an error code) and records its outcome.
template <typename Call> bool run(Call &&call) noexcept {
    // Clearing first means a call that sets no text leaves BASS_ErrorGetText empty, so an earlier
    // opening's message never outlives the thread's next call.
    lastText.clear();
    try {
        lastError = call();
    } catch (const std::bad_alloc &) {
        lastError = BASS_ERROR_MEMORY;
    } catch (...) {
        // Any other exception is reduced to BASS_ERROR_UNKNOWN and its message is lost; this is
        // what keeps the noexcept promise.
        lastError = BASS_ERROR_UNKNOWN;
    }
    // Callers that ignore this result, such as BASS_StreamGetReconnects, BASS_ChannelIsActive and
    // BASS_GetCPU, still leave the code for BASS_ErrorGetCode.
    return lastError == BASS_OK;
}

// The texts BASS_ChannelGetTags hands out, per thread: each stays valid
// until the same thread asks again for the same channel and type. Entries
// of freed channels are dropped as new ones come.
struct TagCopy {
    uint32_t channel;
    uint32_t type;
    std::string text;
};
// Searched linearly; a pair of channel and tag type appears at most once, because keepTag
// overwrites a matching entry instead of adding one.
thread_local std::vector<TagCopy> tagCopies;
constexpr std::size_t kTagCopiesBeforePrune = 16;

const char *keepTag(uint32_t channel, uint32_t type, std::string text) {
    auto found = std::find_if(tagCopies.begin(), tagCopies.end(), [&](const TagCopy &c) {
        return c.channel == channel && c.type == type;
    });
    if (found == tagCopies.end()) {
        // Pruning runs only when a new pair is about to be added to a list this long, so the list
        // can grow past 16 entries while all their channels still exist.
        if (tagCopies.size() >= kTagCopiesBeforePrune) {
            std::erase_if(tagCopies,
                          [](const TagCopy &c) { return !Engine::Instance().Exists(c.channel); });
        }
        tagCopies.push_back({channel, type, std::move(text)});
        return tagCopies.back().text.c_str();
    }
    // Overwriting the text replaces the pointer handed out earlier for the same channel and type.
    found->text = std::move(text);
    return found->text.c_str();
}

// Shared by the three URL openers, which differ only in the stream kind passed on. The engine's
// text goes into lastText whatever the outcome, after run has cleared it.
uint32_t create(audio::StreamKind kind, const char *url, uint32_t offset, uint32_t flags,
                DownloadProc *proc, void *user) {
    uint32_t handle = 0;
    const bool ok = run([&] {
        std::string text;
        const int rc =
            Engine::Instance().Create(url, offset, flags, kind, {proc, user}, handle, text);
        lastText = std::move(text);
        return rc;
    });
    return ok ? handle : 0;
}

} // namespace

// Only the device index reaches the engine; the other four arguments are accepted and dropped.
bool BASS_Init(int device, uint32_t, uint32_t, void *, const void *) {
    return run([&] { return Engine::Instance().Init(device); });
}

bool BASS_SetConfig(uint32_t option, uint32_t value) {
    return run([&] { return Engine::Instance().SetConfig(option, value); });
}

uint32_t BASS_StreamCreateURL(const char *url, uint32_t offset, uint32_t flags, DownloadProc *proc,
                              void *user) {
    return create(audio::StreamKind::MpegOrAac, url, offset, flags, proc, user);
}

uint32_t BASS_AAC_StreamCreateURL(const char *url, uint32_t offset, uint32_t flags,
                                  DownloadProc *proc, void *user) {
    return create(audio::StreamKind::Aac, url, offset, flags, proc, user);
}

uint32_t BASS_AC3_StreamCreateURL(const char *url, uint32_t offset, uint32_t flags,
                                  DownloadProc *proc, void *user) {
    return create(audio::StreamKind::Ac3, url, offset, flags, proc, user);
}

void BASS_StreamCancelOpenings() {
    // CancelOpenings returns nothing, so the lambda reports BASS_OK; the call only resets the
    // thread's error, or records an exception.
    run([] {
        Engine::Instance().CancelOpenings();
        return static_cast<int>(BASS_OK);
    });
}

uint32_t BASS_StreamGetReconnects(uint32_t stream, const char **reason, uint32_t *wait_ms) {
    // Per thread, valid until the thread's next call of this function.
    thread_local std::string kept;
    uint32_t count = 0;
    uint32_t left_ms = 0;
    std::string found;
    // The result of run is not checked: on failure the caller gets count 0, a 0 wait and an empty
    // reason.
    run([&] { return Engine::Instance().Reconnects(stream, count, found, left_ms); });
    kept = std::move(found);
    if (reason != nullptr)
        *reason = kept.c_str();
    if (wait_ms != nullptr)
        *wait_ms = left_ms;
    return count;
}

bool BASS_StreamGetTimeShift(uint32_t stream, TimeShiftInfo *info) {
    // Per thread, valid until the thread's next call of this function.
    thread_local std::string kept;
    TimeShiftInfo found;
    std::string why;
    const bool ok = run([&] {
        return Engine::Instance().TimeShift(stream, found.oldest, found.live, found.seekable, why);
    });
    kept = std::move(why);
    // fault points into kept even when the call fails, so a caller with a non-null info gets a
    // readable string, possibly empty.
    found.fault = kept.c_str();
    if (info != nullptr)
        *info = found;
    return ok;
}

// Returns the engine's full count, which may exceed max, but writes at most max entries, and none
// when titles is null. For example, with 300 kept titles and max 256 it returns 300 and fills 256,
// which is why keptTitleOf clamps the count.
uint32_t BASS_StreamGetKeptTitles(uint32_t stream, KeptTitle *titles, uint32_t max) {
    // Per thread, valid until the thread's next call of this function.
    thread_local std::vector<std::string> texts;
    std::vector<audio::StreamChannel::KeptTitle> kept;
    if (!run([&] { return Engine::Instance().KeptTitles(stream, kept); }))
        return 0;
    // Refilled only after a successful call, since the pointers written into titles point into
    // texts; this replaces the pointers from the thread's previous call.
    texts.clear();
    for (const auto &title : kept)
        texts.push_back(title.text);
    for (std::size_t i = 0; i < kept.size() && i < max && titles != nullptr; ++i)
        titles[i] = {kept[i].start, kept[i].end, kept[i].whole, texts[i].c_str()};
    return static_cast<uint32_t>(kept.size());
}

const char *BASS_StreamSaveTitle(uint32_t stream, uint32_t index, const char *folder,
                                 const EncodeSplit *split) {
    // Per thread, valid until the thread's next call of this function.
    thread_local std::string saved;
    std::string name;
    std::string why;
    const bool ok =
        run([&] { return Engine::Instance().SaveTitle(stream, index, folder, split, name, why); });
    // The reason is kept for either outcome. On failure, the name saved by the previous successful
    // call stays valid.
    lastText = std::move(why);
    if (!ok)
        return nullptr;
    saved = std::move(name);
    return saved.c_str();
}

bool BASS_ChannelSetPosition(uint32_t channel, uint64_t pos, uint32_t mode) {
    return run([&] { return Engine::Instance().SetPosition(channel, pos, mode); });
}

bool BASS_StreamFree(uint32_t stream) {
    return run([&] { return Engine::Instance().Free(stream); });
}

bool BASS_ChannelPlay(uint32_t channel, bool restart) {
    return run([&] { return Engine::Instance().Play(channel, restart); });
}

bool BASS_ChannelStop(uint32_t channel) {
    return run([&] { return Engine::Instance().Stop(channel); });
}

bool BASS_ChannelPause(uint32_t channel) {
    return run([&] { return Engine::Instance().Pause(channel); });
}

uint32_t BASS_ChannelIsActive(uint32_t channel) {
    uint32_t state = BASS_ACTIVE_STOPPED;
    // state starts as BASS_ACTIVE_STOPPED, which the caller gets if the engine leaves it unset;
    // any error code stays readable through BASS_ErrorGetCode.
    run([&] { return Engine::Instance().IsActive(channel, state); });
    return state;
}

bool BASS_ChannelSetAttribute(uint32_t channel, uint32_t attrib, float value) {
    return run([&] { return Engine::Instance().SetAttribute(channel, attrib, value); });
}

bool BASS_ChannelGetAttribute(uint32_t channel, uint32_t attrib, float *value) {
    return run([&] {
        // The null check runs inside run, so it is recorded like an engine error.
        if (value == nullptr)
            return static_cast<int>(BASS_ERROR_ILLPARAM);
        return Engine::Instance().GetAttribute(channel, attrib, *value);
    });
}

const char *BASS_ChannelGetTags(uint32_t channel, uint32_t tags) {
    const char *text = nullptr;
    run([&] {
        std::string found;
        const int rc = Engine::Instance().Tags(channel, tags, found);
        // Only a successful lookup replaces the cached copy; a failed one returns nullptr and
        // leaves that pair's earlier text valid.
        if (rc == BASS_OK)
            text = keepTag(channel, tags, std::move(found));
        return rc;
    });
    return text;
}

uint64_t BASS_ChannelGetPosition(uint32_t channel, uint32_t mode) {
    uint64_t bytes = 0;
    const bool ok = run([&] { return Engine::Instance().Position(channel, mode, bytes); });
    // Failure is marked by all bits set, since 0 is a valid position.
    return ok ? bytes : static_cast<uint64_t>(-1);
}

double BASS_ChannelBytes2Seconds(uint32_t channel, uint64_t pos) {
    double seconds = 0.0;
    const bool ok = run([&] { return Engine::Instance().Seconds(channel, pos, seconds); });
    return ok ? seconds : 0.0;
}

uint64_t BASS_StreamGetFilePosition(uint32_t stream, uint32_t mode) {
    uint64_t bytes = 0;
    const bool ok = run([&] { return Engine::Instance().FilePosition(stream, mode, bytes); });
    return ok ? bytes : static_cast<uint64_t>(-1);
}

float BASS_GetCPU() {
    float load = 0.0f;
    run([&] {
        load = Engine::Instance().Cpu();
        return BASS_OK;
    });
    return load;
}

bool BASS_GetDeviceInfo(uint32_t device, DeviceInfo *info) {
    return run([&] {
        if (info == nullptr)
            return static_cast<int>(BASS_ERROR_ILLPARAM);
        DeviceInfo filled{};
        const int rc = Engine::Instance().GetDeviceInfo(device, filled);
        if (rc == BASS_OK)
            *info = filled;
        return rc;
    });
}

bool BASS_SetDevice(uint32_t device) {
    return run([&] { return Engine::Instance().SetDevice(device); });
}

uint32_t BASS_ChannelGetData(uint32_t channel, void *buffer, uint32_t length) {
    constexpr std::size_t kFrames = audio::kSpectrumFftSize;
    uint32_t used = 0;
    const bool ok = run([&] {
        if (buffer == nullptr)
            return static_cast<int>(BASS_ERROR_ILLPARAM);
        // Only the 1024-point FFT request is served; any other length flag yields
        // BASS_ERROR_ILLTYPE.
        if (length != BASS_DATA_FFT1024)
            return static_cast<int>(BASS_ERROR_ILLTYPE);
        // Per thread, allocated on a thread's first call.
        thread_local audio::Spectrum spectrum;
        thread_local std::vector<float> frames(kFrames * audio::kOutputChannels);
        thread_local std::vector<float> mono(kFrames);
        // Takes the latest kFrames interleaved frames of kOutputChannels, mixed down to mono
        // before the transform.
        const int rc = Engine::Instance().LatestFrames(channel, frames.data(), kFrames);
        if (rc != BASS_OK)
            return rc;
        audio::MixStereoToMono(frames.data(), kFrames, mono.data());
        spectrum.Compute(mono.data(), static_cast<float *>(buffer));
        // The return value counts the sample bytes consumed, kFrames times the output frame size,
        // not the floats written to buffer.
        used = static_cast<uint32_t>(kFrames * audio::kOutputBytesPerFrame);
        return static_cast<int>(BASS_OK);
    });
    return ok ? used : 0;
}

uint32_t BASS_ChannelSetFX(uint32_t channel, uint32_t type, int priority) {
    uint32_t fx = 0;
    const bool ok = run([&] { return Engine::Instance().AddEffect(channel, type, priority, fx); });
    return ok ? fx : 0;
}

bool BASS_FXSetParameters(uint32_t fx, const void *params) {
    return run([&] {
        if (params == nullptr)
            return static_cast<int>(BASS_ERROR_ILLPARAM);
        ParamEq values{};
        // params is copied bytewise as a ParamEq, so the caller must supply at least
        // sizeof(ParamEq) readable bytes.
        std::memcpy(&values, params, sizeof values);
        return Engine::Instance().SetEffectParameters(fx, values);
    });
}

// The encode callback and its user pointer are accepted but not passed to the engine.
uint32_t BASS_Encode_Start(uint32_t channel, const char *file, uint32_t flags, EncodeProc *,
                           void *) {
    uint32_t encoder = 0;
    std::string why;
    const bool ok =
        run([&] { return Engine::Instance().StartEncoder(channel, file, flags, encoder, why); });
    lastText = std::move(why);
    return ok ? encoder : 0;
}

uint32_t BASS_Encode_StartSplit(uint32_t channel, const char *file, uint32_t flags,
                                const EncodeSplit *split) {
    uint32_t encoder = 0;
    std::string why;
    const bool ok = run([&] {
        return Engine::Instance().StartSplitEncoder(channel, file, flags, split, encoder, why);
    });
    lastText = std::move(why);
    return ok ? encoder : 0;
}

bool BASS_Encode_Stop(uint32_t channel) {
    return run([&] { return Engine::Instance().StopEncoders(channel); });
}

uint32_t BASS_Encode_IsActive(uint32_t handle) {
    uint32_t state = BASS_ACTIVE_STOPPED;
    run([&] { return Engine::Instance().EncoderActive(handle, state); });
    return state;
}

uint64_t BASS_Encode_GetCount(uint32_t handle, uint32_t count) {
    uint64_t value = 0;
    const bool ok = run([&] { return Engine::Instance().EncoderCount(handle, count, value); });
    return ok ? value : static_cast<uint64_t>(-1);
}

const char *BASS_Encode_GetFault(uint32_t handle) {
    // Per thread, valid until the thread's next call of this function.
    thread_local std::string kept;
    std::string found;
    const bool ok = run([&] { return Engine::Instance().EncoderFault(handle, found); });
    kept = std::move(found);
    // kept is replaced even on failure, which ends the validity of the fault text from the
    // thread's previous call; failure returns nullptr.
    return ok ? kept.c_str() : nullptr;
}

int BASS_ErrorGetCode() {
    return lastError;
}

const char *BASS_ErrorGetText() {
    return lastText.c_str();
}
