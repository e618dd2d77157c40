/*
 * Most engine calls check their handle and arguments, fetch the channel under mutex_, then work on
 * the channel, its output or its output path without the lock, so that slow steps such as opening
 * a stream, a device or a file, or waiting for a fade, do not hold up other callers. Effect and
 * encoder handles are first reserved in their tables by reserve; the channel's path is then asked
 * to start them, and the reservation is released when that fails or the path answers with a
 * different handle. A change the listener must hear at once (state, volume, EQ, seek) ends with
 * rewrite, which asks the channel's device to render again; holds and stops then wait for the
 * render boundary and the fade. Device 0 is no sound, 1 the default output, and 2 onward the
 * listed devices, whose list is cached until device 1's info is asked for.
 */
#include "audio/engine/engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <curl/curl.h>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/base/cpu_meter.h"
#include "audio/format/playlist.h"
#include "audio/output/output_pulse.h"
#include "audio/output/output_sdl.h"

namespace audio {

namespace {

using Clock = std::chrono::steady_clock;

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

// Whether `device` is 0, 1, or one of the devices `listed`.
template <typename Listed> bool deviceExists(int device, const std::vector<Listed> &listed) {
    // Devices 0 and 1 exist even when nothing is listed.
    if (device == kNullDevice || device == kDefaultDevice)
        return true;
    // Listed entry i is device i + 2: with three entries, devices 2, 3 and 4 exist and 5 does not.
    return device >= 2 && device < kMaxDevices &&
           static_cast<std::size_t>(device - 2) < listed.size();
}

// The one format flag among `flags`; false when there is none or more.
// A split window's seconds, before or after a title change.
bool splitWindowValid(float seconds) {
    // Accepts 0 to 60 seconds inclusive; NaN and infinities fail the first test.
    return std::isfinite(seconds) && seconds >= 0.0f && seconds <= 60.0f;
}

// The one format flag among `flags`; false when none is set or more than one is.
bool formatOf(uint32_t flags, RecordFormat &format) {
    // Several flags together give a value that matches no case: PCM|MP3 falls to the default and
    // fails, as does 0.
    const uint32_t chosen = flags & (BASS_ENCODE_PCM | BASS_ENCODE_MP3 | BASS_ENCODE_OGG);
    switch (chosen) {
    case BASS_ENCODE_PCM:
        format = RecordFormat::kWav;
        return true;
    case BASS_ENCODE_MP3:
        format = RecordFormat::kMp3;
        return true;
    case BASS_ENCODE_OGG:
        format = RecordFormat::kOgg;
        return true;
    default:
        return false;
    }
}

} // namespace

Engine &Engine::Instance() {
    // The local static runs its initializer once even when threads race for it; the engine is
    // never deleted, so it lives to the end of the process.
    static Engine *engine = [] {
        // libcurl's global setup runs here, before any stream can open a connection.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The player keeps no log: FFmpeg's complaints about damaged frames
        // of a radio stream would otherwise go to stderr.
        av_log_set_level(AV_LOG_QUIET);
        CpuMeter::Instance(); // the load counts from here
        return new Engine;
    }();
    return *engine;
}

Engine::Engine() {
    // Read once, before the library starts a thread of its own.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char *output = std::getenv("VELOTUNE_AUDIO_OUTPUT");
    // Only the exact, case-sensitive text "sdl" selects SDL-only output; any other value, or none,
    // keeps the sound server first.
    sdlOnly_ = output != nullptr && std::string_view(output) == "sdl";
}

// Repeated text finds the element already stored; set elements do not move on later inserts and
// none is erased, so the returned pointer stays valid for callers that keep it.
const char *Engine::intern(const std::string &text) {
    return names_.insert(text).first->c_str();
}

// Needs mutex_ held. The reference returned by value lets the caller keep using the channel after
// the lock is released.
Engine::ChannelRef Engine::findLocked(uint32_t handle) const {
    const ChannelRef *found = channels_.Find(handle);
    return found != nullptr ? *found : nullptr;
}

Engine::ChannelRef Engine::find(uint32_t handle) const {
    std::lock_guard lock(mutex_);
    return findLocked(handle);
}

// Both lookups happen under one lock, so a channel freed between them cannot be returned. Null
// when `handle` is in no table entry or its channel is gone.
template <typename Table>
Engine::ChannelRef Engine::ownerOf(const Table &table, uint32_t handle) const {
    std::lock_guard lock(mutex_);
    const uint32_t *channel = table.Find(handle);
    return channel != nullptr ? findLocked(*channel) : nullptr;
}

// Checks the channel and takes a table slot under one lock; the slow start then runs without the
// lock, and release undoes the slot if it fails.
template <typename Table>
int Engine::reserve(Table &table, uint32_t channel, ChannelRef &found, uint32_t &handle) {
    std::lock_guard lock(mutex_);
    found = findLocked(channel);
    if (!found)
        return BASS_ERROR_HANDLE;
    uint32_t owner = channel;
    handle = table.Insert(owner);
    // Insert gives 0 when the table is full.
    return handle != 0 ? BASS_OK : BASS_ERROR_MEMORY;
}

template <typename Table> void Engine::release(Table &table, uint32_t handle) {
    std::lock_guard lock(mutex_);
    table.Remove(handle);
}

std::vector<Engine::ListedDevice> Engine::listedDevices(bool relist) {
    {
        std::lock_guard lock(mutex_);
        // The cached list serves unless a fresh listing is asked for.
        if (listedOnce_ && !relist)
            return listed_;
    }
    // Listing may reach a sound server, so it runs without the lock; when two callers list at
    // once, the last to store wins.
    std::vector<ListedDevice> listed;
    // Pulse sinks come first unless SDL-only output was chosen or no sink list could be had; then
    // SDL's devices are listed.
    if (const auto sinks = sdlOnly_ ? std::nullopt : PulseSinks()) {
        for (const PulseSink &sink : *sinks)
            listed.push_back({sink.description.empty() ? sink.name : sink.description,
                              &kPulseOutput, sink.name});
    } else {
        for (const std::string &name : SdlOutputDevices())
            listed.push_back({name, &kSdlOutput, name});
    }
    std::lock_guard lock(mutex_);
    listed_ = listed;
    listedOnce_ = true;
    return listed;
}

// Called with mutex_ held (from SetDevice); it may still wait for a render, since the output
// threads never take that lock.
void Engine::moveChannel(ChannelOutput &output, int device) {
    const int old = output.device.load();
    // Moving to the same device does nothing; `old` is -1 for a channel no device plays.
    if (old == device)
        return;
    // No two output threads may read one channel's ring.
    output.device.store(-1);
    if (old >= 0)
        mixer_.WaitForRenderBoundary(old);
    // What the old device holds of the channel goes: it fades out there at
    // once, and the new device goes on from the audio after it.
    output.ForgetRenders();
    output.device.store(device);
    for (const int changed : {old, device}) {
        if (changed >= 0 && devices_[static_cast<std::size_t>(changed)])
            devices_[static_cast<std::size_t>(changed)]->Rewrite();
    }
}

void Engine::rewrite(const ChannelOutput &output) const {
    std::lock_guard lock(mutex_);
    const int device = output.device.load();
    if (device >= 0 && devices_[static_cast<std::size_t>(device)])
        devices_[static_cast<std::size_t>(device)]->Rewrite();
}

// Runs without mutex_. Returns once the output is silent or after kFadeWait: a fade done in 30 ms
// returns after about 30 ms; one still audible returns after 250 ms.
void Engine::waitUntilSilent(const ChannelOutput &output) const {
    const int device = output.device.load();
    if (device < 0)
        return;
    // A render that began before the state changed may still sound it.
    mixer_.WaitForRenderBoundary(device);
    const auto deadline = Clock::now() + kFadeWait;
    while (output.Audible() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Engine::Init(int device) {
    // The default-output number is turned into device 1, and every other number must be a slot
    // below kMaxDevices.
    if (device < BASS_DEVICE_DEFAULT_OUTPUT || device >= kMaxDevices)
        return BASS_ERROR_DEVICE;
    const int number = device == BASS_DEVICE_DEFAULT_OUTPUT ? kDefaultDevice : device;
    const auto slot = static_cast<std::size_t>(number);
    {
        std::lock_guard lock(mutex_);
        // The opening_ mark keeps two callers from opening one slot at once: the second gets
        // BASS_ERROR_ALREADY until the first is done.
        if (devices_[slot] || opening_[slot])
            return BASS_ERROR_ALREADY;
        opening_[slot] = true;
    }
    // Opening a device may take a while (a sound server to reach): without
    // the lock, the slot marked as being opened.
    int result = BASS_OK;
    std::unique_ptr<OutputDevice> opened;
    if (number == kNullDevice) {
        opened = OutputDevice::Open(mixer_, number, kNullOutput, nullptr);
    } else if (number == kDefaultDevice) {
        // The desktop's sound server; SDL's driver where there is none.
        if (!sdlOnly_)
            opened = OutputDevice::Open(mixer_, number, kPulseOutput, nullptr);
        if (!opened)
            opened = OutputDevice::Open(mixer_, number, kSdlOutput, nullptr);
        if (!opened) // no sound card: everything else still works
            opened = OutputDevice::Open(mixer_, number, kNullOutput, nullptr);
    } else if (const auto listed = listedDevices(false); deviceExists(number, listed)) {
        // Device 2 is the first listed entry, hence slot - 2.
        const ListedDevice &chosen = listed[slot - 2];
        opened = OutputDevice::Open(mixer_, number, *chosen.backend, chosen.opens.c_str());
    } else {
        result = BASS_ERROR_DEVICE;
    }
    // A device that exists but could not be opened is a driver error.
    if (result == BASS_OK && !opened)
        result = BASS_ERROR_DRIVER;
    std::lock_guard lock(mutex_);
    // The mark is cleared on every outcome, so a failed open can be retried.
    opening_[slot] = false;
    if (result != BASS_OK)
        return result;
    devices_[slot] = std::move(opened);
    // A newly opened device becomes the one new streams play on.
    current_ = number;
    return BASS_OK;
}

int Engine::SetConfig(uint32_t option, uint32_t value) {
    switch (option) {
    case BASS_CONFIG_NET_PLAYLIST: {
        // Values 1 and 2 both turn playlist reading on; 0 turns it off.
        if (value > 2)
            return BASS_ERROR_ILLPARAM;
        std::lock_guard lock(mutex_);
        readPlaylists_ = value != 0;
        return BASS_OK;
    }
    case BASS_CONFIG_TIMESHIFT_MINUTES: {
        if (value > kMaxShiftMinutes)
            return BASS_ERROR_ILLPARAM;
        std::lock_guard lock(mutex_);
        shiftMinutes_ = value;
        return BASS_OK;
    }
    default:
        return BASS_ERROR_ILLTYPE;
    }
}

// The stream's address must be http, https (either case) or a file URL, and the current device
// must already be open.
int Engine::Create(const char *url, uint32_t offset, uint32_t flags, StreamKind kind,
                   DownloadCallback download, uint32_t &handle, std::string &text) {
    if (url == nullptr || offset != 0)
        return BASS_ERROR_ILLPARAM;
    const std::string address(url);
    const bool local = IsFileUrl(address);
    if (!startsWithIgnoreCase(address, "http://") && !startsWithIgnoreCase(address, "https://") &&
        !local)
        return BASS_ERROR_URL;
    OpenOptions options;
    options.kind = kind;
    options.keep_http_tags = (flags & BASS_STREAM_STATUS) != 0;
    options.download = download;
    int device = -1;
    {
        std::lock_guard lock(mutex_);
        // The device and settings are read under the lock, then the stream opens without it, since
        // opening may take long.
        device = current_;
        if (device < 0 || !devices_[static_cast<std::size_t>(device)])
            return BASS_ERROR_INIT;
        options.read_playlists = readPlaylists_;
        options.shift_minutes = shiftMinutes_;
    }
    // A local file is only ever a playlist.
    if (local && !options.read_playlists)
        return BASS_ERROR_URL;
    int error = BASS_OK;
    // On failure the stream sets `error`; `text` is filled by the stream as well.
    ChannelRef channel = StreamChannel::Open(address, options, mixer_, error, text);
    if (!channel)
        return error;
    {
        std::lock_guard lock(mutex_);
        ChannelRef stored = channel;
        // Insert gives 0 when the channel table is full.
        handle = channels_.Insert(stored);
        if (handle != 0) {
            // The device is set before the mixer gets the output, so no render sees it attached
            // without one.
            channel->Output().device.store(device);
            mixer_.Attach(channels_.IndexOf(handle), &channel->Output());
            return BASS_OK;
        }
    }
    return BASS_ERROR_MEMORY; // `channel` closes as it goes, without the lock
}

void Engine::CancelOpenings() {
    StreamChannel::CancelOpenings();
}

// Order matters: the handle goes and the mixer lets go under the lock, then the wait lets any
// render already running finish before the channel closes.
int Engine::Free(uint32_t handle) {
    ChannelRef channel;
    {
        std::lock_guard lock(mutex_);
        std::optional<ChannelRef> removed = channels_.Remove(handle);
        if (!removed)
            return BASS_ERROR_HANDLE;
        channel = std::move(*removed);
        // The mixer's slot is the channel's index in the table, as in Create.
        mixer_.Detach(channels_.IndexOf(handle));
        channel->Output().device.store(-1);
        const auto owned = [handle](uint32_t owner) {
            return owner == handle;
        };
        // Effects and encoders whose owner is this channel lose their handles with it.
        effects_.RemoveIf(owned);
        encoders_.RemoveIf(owned);
    }
    mixer_.WaitForRenderBoundary(); // no render holds it any more
    channel->Close();               // its threads end, its encoders finish their files
    return BASS_OK;
}

int Engine::Play(uint32_t handle, bool restart) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    // The output's state changes first, then the channel's reading goes on, and the device
    // re-renders so the change is heard now and not at its next request.
    channel->Output().Play(restart);
    channel->Resume();
    rewrite(channel->Output());
    return BASS_OK;
}

int Engine::Stop(uint32_t handle) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    // The stop is rendered as a fade; the channel hears it has stopped only after the fade or the
    // wait's limit.
    channel->Output().Stop();
    rewrite(channel->Output());
    waitUntilSilent(channel->Output());
    channel->Stopped();
    return BASS_OK;
}

int Engine::Pause(uint32_t handle) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    // hold fails only when the output would not pause, and that is reported as already paused.
    return hold(channel->Output()) ? BASS_OK : BASS_ERROR_ALREADY;
}

// True when the output paused; false leaves it as it was, without a rewrite or wait. SetPosition
// uses the result to know whether to play again.
bool Engine::hold(ChannelOutput &output) const {
    if (!output.Pause())
        return false;
    rewrite(output);
    waitUntilSilent(output);
    return true;
}

int Engine::IsActive(uint32_t handle, uint32_t &state) {
    // Set first, so a bad handle also reads as stopped.
    state = BASS_ACTIVE_STOPPED;
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    // Playing with frames queued is playing; with none queued, the stream is stalled while it has
    // not ended, and stopped once it has.
    switch (channel->Output().State()) {
    case RunState::Stopped:
        break;
    case RunState::Paused:
        state = BASS_ACTIVE_PAUSED;
        break;
    case RunState::Playing:
        // Once the stream has ended, the last queued frame played means the end.
        if (channel->Output().QueuedFrames() > 0)
            state = BASS_ACTIVE_PLAYING;
        else if (!channel->Ended())
            state = BASS_ACTIVE_STALLED;
        break;
    }
    return BASS_OK;
}

int Engine::Reconnects(uint32_t handle, uint32_t &count, std::string &reason, uint32_t &wait_ms) {
    // Cleared first, so a bad handle leaves zeros.
    count = 0;
    wait_ms = 0;
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    count = channel->Reconnects(reason, wait_ms);
    return BASS_OK;
}

// The handle is checked before the attribute, so a bad handle reports BASS_ERROR_HANDLE whatever
// the attribute.
int Engine::volumeOf(uint32_t handle, uint32_t attribute, ChannelRef &channel) const {
    channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    if (attribute != BASS_ATTRIB_VOL)
        return BASS_ERROR_ILLTYPE;
    return BASS_OK;
}

int Engine::SetAttribute(uint32_t handle, uint32_t attribute, float value) {
    // Levelling attributes go to the output path; only a successful change re-renders.
    if (const ChannelRef levelled = find(handle); levelled && IsLevellingAttribute(attribute)) {
        const int rc = levelled->Path().SetLevelling(attribute, value);
        if (rc == BASS_OK)
            rewrite(levelled->Output());
        return rc;
    }
    ChannelRef channel;
    if (const int rc = volumeOf(handle, attribute, channel); rc != BASS_OK)
        return rc;
    if (std::isnan(value))
        return BASS_ERROR_ILLPARAM;
    // Volume is kept within 0 to 1: 1.5 becomes 1, -0.2 becomes 0, and an infinity becomes the
    // nearer end.
    channel->Output().SetVolume(std::clamp(value, 0.0f, 1.0f));
    rewrite(channel->Output());
    return BASS_OK;
}

int Engine::GetAttribute(uint32_t handle, uint32_t attribute, float &value) {
    if (const ChannelRef levelled = find(handle); levelled && IsLevellingAttribute(attribute))
        return levelled->Path().GetLevelling(attribute, value);
    ChannelRef channel;
    if (const int rc = volumeOf(handle, attribute, channel); rc != BASS_OK)
        return rc;
    value = channel->Output().Volume();
    return BASS_OK;
}

int Engine::Tags(uint32_t handle, uint32_t type, std::string &tags) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    std::optional<std::string> found;
    if (type == BASS_TAG_HTTP)
        found = channel->HttpTags();
    else if (type == BASS_TAG_META)
        found = channel->Meta();
    else
        return BASS_ERROR_ILLTYPE;
    // A channel without tags of that type gives BASS_ERROR_NOTAVAIL.
    if (!found)
        return BASS_ERROR_NOTAVAIL;
    tags = std::move(*found);
    return BASS_OK;
}

int Engine::Position(uint32_t handle, uint32_t mode, uint64_t &bytes) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    switch (mode) {
    case BASS_POS_BYTE:
        // BASS_POS_BYTE counts frames the output has played, BASS_POS_DECODE frames decoded; both
        // are given in output bytes.
        bytes = channel->Output().Position() * kOutputBytesPerFrame;
        return BASS_OK;
    case BASS_POS_DECODE:
        bytes = channel->DecodedFrames() * kOutputBytesPerFrame;
        return BASS_OK;
    default:
        return BASS_ERROR_ILLTYPE;
    }
}

int Engine::SetPosition(uint32_t handle, uint64_t bytes, uint32_t mode) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    if (mode != BASS_POS_BYTE)
        return BASS_ERROR_ILLTYPE;
    ChannelOutput &output = channel->Output();
    // A playing channel fades out first and in after: the old place's audio
    // never sounds after the new one's.
    const bool playing = hold(output);
    // A partial frame is dropped: 3 frames' bytes plus 1 byte seeks to frame 3.
    const int result = channel->Seek(bytes / kOutputBytesPerFrame);
    if (result == BASS_OK) {
        // The output drops the old place's audio now, not at its next
        // request, so that the decoder can queue the new place's before
        // playing goes on.
        rewrite(output);
        channel->AwaitRestart();
    }
    // A channel that was playing plays again even when the seek failed, from where it was.
    if (playing) {
        output.Play(false);
        rewrite(output);
    }
    return result;
}

int Engine::TimeShift(uint32_t handle, uint64_t &oldest, uint64_t &live, bool &seekable,
                      std::string &fault) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    uint64_t oldestFrames = 0;
    uint64_t liveFrames = 0;
    const int result = channel->TimeShift(oldestFrames, liveFrames, seekable, fault);
    // The frame counts become bytes even when the call fails, and then they read 0 unless the
    // channel set them.
    oldest = oldestFrames * kOutputBytesPerFrame;
    live = liveFrames * kOutputBytesPerFrame;
    return result;
}

int Engine::KeptTitles(uint32_t handle, std::vector<StreamChannel::KeptTitle> &titles) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    titles = channel->KeptTitles();
    for (StreamChannel::KeptTitle &title : titles) {
        title.start *= kOutputBytesPerFrame;
        title.end *= kOutputBytesPerFrame;
    }
    // Only a channel with no kept titles that does not time-shift reports BASS_ERROR_NOTAVAIL; a
    // time-shifting channel with none gets an empty list.
    return titles.empty() && !channel->Shifts() ? BASS_ERROR_NOTAVAIL : BASS_OK;
}

int Engine::SaveTitle(uint32_t handle, uint32_t index, const char *folder, const EncodeSplit *split,
                      std::string &name, std::string &fault) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    if (folder == nullptr || *folder == '\0' || split == nullptr ||
        !splitWindowValid(split->before_seconds) || !splitWindowValid(split->after_seconds))
        return BASS_ERROR_ILLPARAM;
    std::string within = folder;
    // The folder is known not to be empty here, so its last character exists; "rec" becomes
    // "rec/".
    if (within.back() != '/')
        within += '/';
    return channel->SaveTitle(index, within, split->station != nullptr ? split->station : "",
                              static_cast<double>(split->before_seconds),
                              static_cast<double>(split->after_seconds), name, fault);
}

int Engine::Seconds(uint32_t handle, uint64_t bytes, double &seconds) {
    if (!Exists(handle))
        return BASS_ERROR_HANDLE;
    // bytes equal to kOutputRateHz × kOutputBytesPerFrame give 1.0 second. Only the handle is
    // checked; any byte count converts.
    seconds = static_cast<double>(bytes) / (kOutputRateHz * kOutputBytesPerFrame);
    return BASS_OK;
}

int Engine::FilePosition(uint32_t handle, uint32_t mode, uint64_t &bytes) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    switch (mode) {
    // The end is the channel's file position, the current place its decoded bytes.
    case BASS_FILEPOS_END:
        bytes = channel->FilePosition();
        return BASS_OK;
    case BASS_FILEPOS_CURRENT:
        bytes = channel->DecodedBytes();
        return BASS_OK;
    default:
        return BASS_ERROR_ILLTYPE;
    }
}

float Engine::Cpu() {
    // Only open devices that report a render clock take part; the load is computed after the lock
    // is released.
    std::vector<clockid_t> clocks;
    {
        std::lock_guard lock(mutex_);
        for (const auto &device : devices_) {
            clockid_t clock{};
            if (device && device->RenderClock(clock))
                clocks.push_back(clock);
        }
    }
    return CpuMeter::Instance().Load(clocks);
}

int Engine::GetDeviceInfo(uint32_t device, DeviceInfo &info) {
    if (device >= static_cast<uint32_t>(kMaxDevices))
        return BASS_ERROR_DEVICE;
    const int number = static_cast<int>(device);
    // A listing starts at 1: look again for what is plugged in now.
    const std::vector<ListedDevice> listed = listedDevices(number == kDefaultDevice);
    if (!deviceExists(number, listed))
        return BASS_ERROR_DEVICE;
    // Read without the lock, as SDL may take time to answer.
    const std::string sdlDriver = SdlDriverName(); // "" when SDL cannot play
    std::lock_guard lock(mutex_);
    const auto &open = devices_[device];
    // The backend that plays it, or would: for the default device, the one
    // that plays the listed devices.
    const OutputBackendOps *backend = &kNullOutput;
    if (open)
        backend = &open->Backend();
    else if (number >= 2)
        backend = listed[device - 2].backend;
    else if (number == kDefaultDevice && !listed.empty())
        backend = listed.front().backend;
    else if (number == kDefaultDevice && !sdlDriver.empty())
        backend = &kSdlOutput;
    // SDL's own driver name for a device SDL plays.
    std::string driver = backend == &kSdlOutput ? sdlDriver : std::string(backend->driver);
    // Interned texts stay valid after this call returns, so `info` may hold them.
    info.driver = intern(driver);
    info.flags = BASS_DEVICE_ENABLED | (open ? BASS_DEVICE_INIT : 0u);
    if (number == kNullDevice) {
        info.name = intern("No sound");
    } else if (number == kDefaultDevice) {
        info.name = intern("Default");
        info.flags |= BASS_DEVICE_DEFAULT;
    } else {
        info.name = intern(listed[device - 2].name);
    }
    return BASS_OK;
}

int Engine::SetDevice(uint32_t device) {
    if (device >= static_cast<uint32_t>(kMaxDevices))
        return BASS_ERROR_DEVICE;
    const int number = static_cast<int>(device);
    // Devices 0 and 1 are accepted even when not open; a listed number must exist.
    if (number >= 2 && !deviceExists(number, listedDevices(false)))
        return BASS_ERROR_DEVICE;
    std::lock_guard lock(mutex_);
    // The choice holds for later streams even when the device is not open; existing channels move
    // only to an open device.
    current_ = number;
    if (devices_[device]) {
        channels_.ForEach(
            [&](const ChannelRef &channel) { moveChannel(channel->Output(), number); });
    }
    return BASS_OK;
}

int Engine::LatestFrames(uint32_t handle, float *interleaved, std::size_t frames) {
    ChannelRef channel;
    std::size_t unheard = 0;
    {
        // The device's delay is read under the lock; copying the history runs without it.
        std::lock_guard lock(mutex_);
        channel = findLocked(handle);
        if (!channel)
            return BASS_ERROR_HANDLE;
        if (const int device = channel->Output().device.load();
            device >= 0 && devices_[static_cast<std::size_t>(device)])
            unheard = devices_[static_cast<std::size_t>(device)]->Delay();
    }
    // What is heard now, not what was rendered last; when the output kept
    // overwriting what was copied: silence.
    channel->Output().History().Latest(interleaved, frames, unheard);
    return BASS_OK;
}

int Engine::AddEffect(uint32_t channel, uint32_t type, int priority, uint32_t &fx) {
    if (type != BASS_FX_DX8_PARAMEQ)
        return BASS_ERROR_ILLTYPE;
    ChannelRef owner;
    // On success `fx` holds the reserved handle and `owner` its channel.
    if (const int rc = reserve(effects_, channel, owner, fx); rc != BASS_OK)
        return rc;
    const int rc = owner->Path().AddEffect(fx, priority);
    if (rc != BASS_OK) {
        // The handle is taken back and `fx` read as 0, so a failed call hands out no handle.
        release(effects_, fx); // the channel was freed meanwhile
        fx = 0;
    }
    return rc;
}

int Engine::SetEffectParameters(uint32_t fx, const ParamEq &params) {
    const ChannelRef owner = ownerOf(effects_, fx);
    if (!owner)
        return BASS_ERROR_HANDLE;
    const int rc =
        owner->Path().SetEffectParameters(fx, {params.centre, params.bandwidth, params.gain});
    // A successful change re-renders so the new EQ is heard at once.
    if (rc == BASS_OK)
        rewrite(owner->Output());
    return rc;
}

// Reserves an encoder handle, then lets the channel start writing the stream as received; on
// success `encoder` is the handle the channel answers with.
int Engine::startAsReceived(uint32_t channel, AsReceivedOptions options, uint32_t &encoder,
                            std::string &fault) {
    ChannelRef owner;
    uint32_t reserved = 0;
    if (const int rc = reserve(encoders_, channel, owner, reserved); rc != BASS_OK)
        return rc;
    uint32_t running = 0;
    const int rc = owner->StartAsReceived(reserved, std::move(options), running, fault);
    // A different handle means the channel already writes that file; the reserved slot goes and
    // the existing handle is returned.
    if (rc != BASS_OK || running != reserved)
        release(encoders_, reserved);
    encoder = rc == BASS_OK ? running : 0;
    return rc;
}

int Engine::StartEncoder(uint32_t channel, const char *path, uint32_t flags, uint32_t &encoder,
                         std::string &fault) {
    if (path == nullptr || *path == '\0')
        return BASS_ERROR_ILLPARAM;
    if ((flags & BASS_ENCODE_AS_RECEIVED) != 0) {
        // Writing as received cannot take a format flag too.
        if ((flags & (BASS_ENCODE_PCM | BASS_ENCODE_MP3 | BASS_ENCODE_OGG)) != 0)
            return BASS_ERROR_ILLTYPE;
        AsReceivedOptions options;
        options.path = path;
        return startAsReceived(channel, std::move(options), encoder, fault);
    }
    RecordFormat format = RecordFormat::kWav;
    if (!formatOf(flags, format))
        return BASS_ERROR_ILLTYPE;
    ChannelRef owner;
    uint32_t reserved = 0;
    if (const int rc = reserve(encoders_, channel, owner, reserved); rc != BASS_OK)
        return rc;
    uint32_t running = 0;
    // The path may answer with an encoder of this channel that already writes that file; then
    // `running` differs from `reserved`.
    const int rc = owner->Path().StartEncoder(reserved, format, path, running);
    // Not used when it failed (or the channel was freed meanwhile), or when
    // an encoder of the channel writes that file already.
    if (rc != BASS_OK || running != reserved)
        release(encoders_, reserved);
    encoder = rc == BASS_OK ? running : 0;
    return rc;
}

int Engine::StartSplitEncoder(uint32_t channel, const char *path, uint32_t flags,
                              const EncodeSplit *split, uint32_t &encoder, std::string &fault) {
    if (path == nullptr || *path == '\0' || split == nullptr)
        return BASS_ERROR_ILLPARAM;
    if (!splitWindowValid(split->before_seconds) || !splitWindowValid(split->after_seconds))
        return BASS_ERROR_ILLPARAM;
    if ((flags & BASS_ENCODE_AS_RECEIVED) != 0) {
        if ((flags & (BASS_ENCODE_PCM | BASS_ENCODE_MP3 | BASS_ENCODE_OGG)) != 0)
            return BASS_ERROR_ILLTYPE;
        const std::string file = path;
        AsReceivedOptions received;
        received.path = file;
        // The folder is the path up to its last slash: "rec/a.mp3" gives "rec/", and "a.mp3" gives
        // "" (npos + 1 is 0), which becomes "./".
        received.folder = file.substr(0, file.rfind('/') + 1);
        if (received.folder.empty())
            received.folder = "./";
        received.station = split->station != nullptr ? split->station : "";
        received.before_s = static_cast<double>(split->before_seconds);
        received.after_s = static_cast<double>(split->after_seconds);
        received.keep_partial = split->keep_partial;
        return startAsReceived(channel, std::move(received), encoder, fault);
    }
    SplitOptions options;
    if (!formatOf(flags, options.format))
        return BASS_ERROR_ILLTYPE;
    options.path = path;
    options.station = split->station != nullptr ? split->station : "";
    options.before_s = static_cast<double>(split->before_seconds);
    options.after_s = static_cast<double>(split->after_seconds);
    options.keep_partial = split->keep_partial;
    ChannelRef owner;
    uint32_t reserved = 0;
    if (const int rc = reserve(encoders_, channel, owner, reserved); rc != BASS_OK)
        return rc;
    // The title as the output plays it: the channel's title changes as its
    // audio is decoded, so its first frame is heard once the audio queued
    // ahead of the output has played. The writer is closed with the path,
    // before the channel goes.
    StreamChannel *const heard = owner.get();
    // Gives the title and the frame at which it is heard: with `taken` 1000 and 4800 frames queued
    // ahead of the output, the title starts at frame 5800. Null while the channel has no metadata.
    TitleSource titles = [heard](uint64_t taken) -> std::optional<HeardTitle> {
        std::optional<std::string> meta = heard->Meta();
        if (!meta)
            return std::nullopt;
        return HeardTitle{std::move(*meta), taken + heard->Output().QueuedFrames()};
    };
    uint32_t running = 0;
    const int rc = owner->Path().StartSplitEncoder(reserved, std::move(options), std::move(titles),
                                                   running, fault);
    if (rc != BASS_OK || running != reserved)
        release(encoders_, reserved);
    encoder = rc == BASS_OK ? running : 0;
    return rc;
}

int Engine::StopEncoders(uint32_t channel) {
    const ChannelRef owner = find(channel);
    if (!owner)
        return BASS_ERROR_HANDLE;
    std::vector<uint32_t> stopped;
    // The path reports which encoder handles it stopped; only those leave the table, under the
    // lock.
    const int rc = owner->Path().StopEncoders(stopped);
    std::lock_guard lock(mutex_);
    for (uint32_t encoder : stopped)
        encoders_.Remove(encoder);
    return rc;
}

int Engine::EncoderActive(uint32_t handle, uint32_t &state) {
    state = BASS_ACTIVE_STOPPED;
    // A handle first counts as an encoder's; failing that, as a channel's, where 0 asks the path
    // about the channel's encoders together.
    if (const ChannelRef owner = ownerOf(encoders_, handle))
        return owner->Path().EncoderActive(handle, state);
    const ChannelRef owner = find(handle);
    if (!owner)
        return BASS_ERROR_HANDLE;
    return owner->Path().EncoderActive(0, state);
}

int Engine::EncoderCount(uint32_t handle, uint32_t count, uint64_t &value) {
    // Same lookup order as EncoderActive: an encoder handle first, then a channel with 0.
    if (const ChannelRef owner = ownerOf(encoders_, handle))
        return owner->Path().EncoderCount(handle, count, value);
    const ChannelRef owner = find(handle);
    if (!owner)
        return BASS_ERROR_HANDLE;
    return owner->Path().EncoderCount(0, count, value);
}

int Engine::EncoderFault(uint32_t handle, std::string &fault) {
    // Same lookup order: an encoder's own fault, or with a channel handle the one the path gives
    // for 0.
    if (const ChannelRef owner = ownerOf(encoders_, handle))
        return owner->Path().EncoderFault(handle, fault);
    const ChannelRef owner = find(handle);
    if (!owner)
        return BASS_ERROR_HANDLE;
    return owner->Path().EncoderFault(0, fault);
}

int Engine::AddTap(uint32_t handle, OutputTap &tap) {
    const ChannelRef channel = find(handle);
    if (!channel)
        return BASS_ERROR_HANDLE;
    return channel->Path().AddTap(tap);
}

// Checks the channel table only; effect and encoder handles do not count.
bool Engine::Exists(uint32_t handle) const {
    std::lock_guard lock(mutex_);
    return channels_.Find(handle) != nullptr;
}

} // namespace audio
