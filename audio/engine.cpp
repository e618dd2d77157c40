/*
 * Implements the process-wide engine behind the player's C-style calls; each method checks its
 * arguments, takes mutex_ and returns an error code or OK. Init opens an output device into
 * devices_ and makes it current. Create opens a stream channel from an http or https address,
 * stores it in channels_, and attaches its output to the mixer at the same slot index, bound to
 * the current device. Channel calls look the handle up with find and act on the channel's output.
 * Before the engine frees or rebinds anything a render thread may still read, it waits for that
 * device's render boundary.
 */
#include "audio/engine.h"

#include <cmath>
#include <cstring>
#include <thread>

#include <curl/curl.h>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/cpu_meter.h"
#include "audio/output_sdl.h"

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

} // namespace

// The lambda runs once, on the first call. It initialises libcurl, silences FFmpeg's log and
// starts the CPU meter before the engine is built. The engine lives on the heap behind a
// function-local pointer that nothing deletes.
Engine &Engine::Instance() {
    static Engine *engine = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The player keeps no log: FFmpeg's complaints about damaged frames
        // of a radio stream would otherwise go to stderr.
        av_log_set_level(AV_LOG_QUIET);
        CpuMeter::Instance(); // the load counts from here
        return new Engine;
    }();
    return *engine;
}

// Returns a pointer to the stored copy in names_, so each distinct name is kept once and can be
// handed out as a plain C string.
const char *Engine::intern(const std::string &text) {
    return names_.insert(text).first->c_str();
}

// Blocks until every open device has finished the render in progress, so that what those renders
// read (a chain, a mixer slot) can be released afterwards.
void Engine::waitForRenders() const {
    for (const auto &device : devices_) {
        if (device)
            device->WaitForRenderBoundary();
    }
}

// Listed outputs take numbers from 2 on, at index device - 2 of sdlDevices_; with three listed
// outputs, 2, 3 and 4 exist and 5 does not.
bool Engine::deviceExists(int device) const {
    if (device == kNullDevice || device == kDefaultDevice)
        return true;
    return device >= 2 && device < kMaxDevices &&
           static_cast<std::size_t>(device - 2) < sdlDevices_.size();
}

// Unbinding first (-1) and then waiting for the old device's render boundary makes sure the old
// render thread has stopped reading the ring before the new device may start.
void Engine::moveChannel(ChannelOutput &output, int device) {
    const int old = output.device.load();
    if (old == device)
        return;
    // No two output threads may read one channel's ring.
    output.device.store(-1);
    if (old >= 0 && devices_[static_cast<std::size_t>(old)])
        devices_[static_cast<std::size_t>(old)]->WaitForRenderBoundary();
    output.device.store(device);
}

// Returns at once when the channel is unbound or its device is not open. Otherwise it polls every
// millisecond and gives up after kFadeWait, even if the channel is still audible.
void Engine::waitUntilSilent(const ChannelOutput &output) const {
    const int device = output.device.load();
    if (device < 0 || !devices_[static_cast<std::size_t>(device)])
        return;
    // A render that began before the state changed may still sound it.
    devices_[static_cast<std::size_t>(device)]->WaitForRenderBoundary();
    const auto deadline = Clock::now() + kFadeWait;
    while (output.Audible() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The default-output request maps to kDefaultDevice. Opening a device makes it current, so Create
// calls made later bind their channels to it.
int Engine::Init(int device) {
    if (device < BASS_DEVICE_DEFAULT_OUTPUT || device >= kMaxDevices)
        return BASS_ERROR_DEVICE;
    const int number = device == BASS_DEVICE_DEFAULT_OUTPUT ? kDefaultDevice : device;
    std::lock_guard lock(mutex_);
    auto &slot = devices_[static_cast<std::size_t>(number)];
    if (slot)
        return BASS_ERROR_ALREADY;
    if (number == kNullDevice) {
        slot = OutputDevice::Open(mixer_, number, kNullOutput, nullptr);
    } else if (number == kDefaultDevice) {
        slot = OutputDevice::Open(mixer_, number, kSdlOutput, nullptr);
        if (!slot) // no sound card: everything else still works
            slot = OutputDevice::Open(mixer_, number, kNullOutput, nullptr);
    } else {
        // The list is taken only once here; GetDeviceInfo refreshes it.
        if (!sdlListed_) {
            sdlDevices_ = SdlOutputDevices();
            sdlListed_ = true;
        }
        if (!deviceExists(number))
            return BASS_ERROR_DEVICE;
        slot = OutputDevice::Open(mixer_, number, kSdlOutput,
                                  sdlDevices_[static_cast<std::size_t>(number - 2)].c_str());
    }
    if (!slot)
        return BASS_ERROR_DRIVER;
    current_ = number;
    return BASS_OK;
}

// Values 0, 1 and 2 are accepted. Both 1 and 2 simply turn playlist reading on.
int Engine::SetConfig(uint32_t option, uint32_t value) {
    if (option != BASS_CONFIG_NET_PLAYLIST)
        return BASS_ERROR_ILLTYPE;
    if (value > 2)
        return BASS_ERROR_ILLPARAM;
    std::lock_guard lock(mutex_);
    readPlaylists_ = value != 0;
    return BASS_OK;
}

int Engine::Create(const char *url, uint32_t offset, uint32_t flags, StreamKind kind,
                   DownloadCallback download, uint32_t &handle) {
    if (url == nullptr || offset != 0)
        return BASS_ERROR_ILLPARAM;
    const std::string address(url);
    if (!startsWithIgnoreCase(address, "http://") && !startsWithIgnoreCase(address, "https://"))
        return BASS_ERROR_URL;
    OpenOptions options;
    options.kind = kind;
    options.keep_http_tags = (flags & BASS_STREAM_STATUS) != 0;
    options.download = download;
    // The device and the playlist setting are read under the lock, but the stream is opened after
    // it is released, so other calls are not held up while it connects.
    int device = -1;
    {
        std::lock_guard lock(mutex_);
        device = current_;
        if (device < 0 || !devices_[static_cast<std::size_t>(device)])
            return BASS_ERROR_INIT;
        options.read_playlists = readPlaylists_;
    }
    int error = BASS_OK;
    std::unique_ptr<StreamChannel> channel = StreamChannel::Open(address, options, error);
    if (!channel)
        return error;
    std::lock_guard lock(mutex_);
    StreamChannel *raw = channel.get();
    handle = channels_.Insert(channel);
    if (handle == 0)
        return BASS_ERROR_MEMORY; // `channel` still owns it and stops it
    // Clears per-slot state left by an earlier channel in this slot: the restart flag and any old
    // chain.
    const std::size_t slot = channels_.IndexOf(handle);
    restartOnPlay_[slot] = false;
    chains_[slot].reset();
    // Uses the device that was current when Create began, even if SetDevice changed it while the
    // stream was opening.
    raw->Output().device.store(device);
    mixer_.Attach(slot, &raw->Output());
    return BASS_OK;
}

int Engine::Free(uint32_t handle) {
    std::unique_ptr<StreamChannel> channel;
    {
        std::lock_guard lock(mutex_);
        channel = channels_.Remove(handle);
        if (!channel)
            return BASS_ERROR_HANDLE;
        const std::size_t slot = channels_.IndexOf(handle);
        // The order matters: detach, unbind and drop the chain, wait for the renders, and only
        // then free the chain that a render might still have been running.
        mixer_.Detach(slot);
        channel->Output().device.store(-1);
        channel->Output().ExchangeChain(nullptr);
        waitForRenders();
        chains_[slot].reset();
    }
    channel.reset(); // stops its threads and closes the connection
    return BASS_OK;
}

// A Stop sets restartOnPlay_, so the next Play flushes buffered output even without `restart`. A
// Pause leaves the flag alone, so playing after it carries on unflushed.
int Engine::Play(uint32_t handle, bool restart) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    const std::size_t slot = channels_.IndexOf(handle);
    if (restart || restartOnPlay_[slot])
        channel->Output().RequestFlush();
    restartOnPlay_[slot] = false;
    channel->Output().SetRunState(RunState::Playing);
    return BASS_OK;
}

// Runs with mutex_ held, so every other engine call waits up to kFadeWait while the fade runs out.
int Engine::Stop(uint32_t handle) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    restartOnPlay_[channels_.IndexOf(handle)] = true;
    channel->Output().SetRunState(RunState::Stopped);
    waitUntilSilent(channel->Output());
    return BASS_OK;
}

// Only a playing channel can be paused; a paused or stopped one reports ALREADY.
int Engine::Pause(uint32_t handle) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    if (channel->Output().GetRunState() != RunState::Playing)
        return BASS_ERROR_ALREADY;
    channel->Output().SetRunState(RunState::Paused);
    waitUntilSilent(channel->Output());
    return BASS_OK;
}

// The caller holds mutex_. The handle is checked before the attribute, so a bad handle with a bad
// attribute reports the handle error.
int Engine::volumeOf(uint32_t handle, uint32_t attribute, ChannelOutput *&output) {
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    if (attribute != BASS_ATTRIB_VOL)
        return BASS_ERROR_ILLTYPE;
    output = &channel->Output();
    return BASS_OK;
}

int Engine::SetAttribute(uint32_t handle, uint32_t attribute, float value) {
    std::lock_guard lock(mutex_);
    ChannelOutput *output = nullptr;
    if (const int rc = volumeOf(handle, attribute, output); rc != BASS_OK)
        return rc;
    // NaN is refused; other values are clamped, so 1.5 becomes 1 and -0.2 or -infinity becomes 0.
    if (std::isnan(value))
        return BASS_ERROR_ILLPARAM;
    output->SetVolume(std::clamp(value, 0.0f, 1.0f));
    return BASS_OK;
}

int Engine::GetAttribute(uint32_t handle, uint32_t attribute, float &value) {
    std::lock_guard lock(mutex_);
    ChannelOutput *output = nullptr;
    if (const int rc = volumeOf(handle, attribute, output); rc != BASS_OK)
        return rc;
    value = output->Volume();
    return BASS_OK;
}

int Engine::Tags(uint32_t handle, uint32_t type, std::string &tags) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    std::optional<std::string> found;
    if (type == BASS_TAG_HTTP)
        found = channel->HttpTags();
    else if (type == BASS_TAG_META)
        found = channel->Meta();
    else
        return BASS_ERROR_ILLTYPE;
    if (!found)
        return BASS_ERROR_NOTAVAIL;
    tags = std::move(*found);
    return BASS_OK;
}

int Engine::Position(uint32_t handle, uint32_t mode, uint64_t &bytes) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    // Both modes count bytes of the output format (frames times kOutputBytesPerFrame), not bytes
    // of the source stream.
    switch (mode) {
    case BASS_POS_BYTE:
        bytes = channel->Output().PlayedFrames() * kOutputBytesPerFrame;
        return BASS_OK;
    case BASS_POS_DECODE:
        bytes = channel->DecodedFrames() * kOutputBytesPerFrame;
        return BASS_OK;
    default:
        return BASS_ERROR_ILLTYPE;
    }
}

int Engine::Seconds(uint32_t handle, uint64_t bytes, double &seconds) {
    std::lock_guard lock(mutex_);
    if (find(handle) == nullptr)
        return BASS_ERROR_HANDLE;
    // One second of output is kOutputRateHz * kOutputBytesPerFrame bytes; the handle is only
    // checked, not used.
    seconds = static_cast<double>(bytes) / (kOutputRateHz * kOutputBytesPerFrame);
    return BASS_OK;
}

int Engine::FilePosition(uint32_t handle, uint32_t mode, uint64_t &bytes) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    switch (mode) {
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
    // The render clocks are gathered under the lock, and the load is measured after it is
    // released.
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

// Names are interned, so the pointers in `info` stay valid after the call returns.
int Engine::GetDeviceInfo(uint32_t device, DeviceInfo &info) {
    std::lock_guard lock(mutex_);
    if (device >= static_cast<uint32_t>(kMaxDevices))
        return BASS_ERROR_DEVICE;
    const int number = static_cast<int>(device);
    // A listing starts at 1: look again for what is plugged in now.
    if (number == kDefaultDevice || !sdlListed_) {
        sdlDevices_ = SdlOutputDevices();
        sdlListed_ = true;
    }
    if (!deviceExists(number))
        return BASS_ERROR_DEVICE;
    const auto &open = devices_[device];
    // An open device reports its own backend. An unopened entry other than the null device reports
    // SDL if SDL output is available, and the null driver otherwise.
    const bool sdl = open ? std::strcmp(open->Backend().driver, kSdlOutput.driver) == 0
                          : number != kNullDevice && SdlOutputAvailable();
    info.driver = intern(sdl ? SdlDriverName() : std::string(kNullOutput.driver));
    info.flags = BASS_DEVICE_ENABLED | (open ? BASS_DEVICE_INIT : 0u);
    if (number == kNullDevice) {
        info.name = intern("No sound");
    } else if (number == kDefaultDevice) {
        info.name = intern("Default");
        info.flags |= BASS_DEVICE_DEFAULT;
    } else {
        info.name = intern(sdlDevices_[device - 2]);
    }
    return BASS_OK;
}

// Makes the device current. Channels move only if the device is already open; otherwise they stay
// where they are, and Create fails with INIT until that device is initialised.
int Engine::SetDevice(uint32_t device) {
    std::lock_guard lock(mutex_);
    if (device >= static_cast<uint32_t>(kMaxDevices))
        return BASS_ERROR_DEVICE;
    const int number = static_cast<int>(device);
    if (number >= 2 && !sdlListed_) {
        sdlDevices_ = SdlOutputDevices();
        sdlListed_ = true;
    }
    if (!deviceExists(number))
        return BASS_ERROR_DEVICE;
    current_ = number;
    if (devices_[device]) {
        channels_.ForEach([&](StreamChannel &channel) { moveChannel(channel.Output(), number); });
    }
    return BASS_OK;
}

int Engine::LatestFrames(uint32_t handle, float *interleaved, std::size_t frames) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    // Copies the channel's most recent output frames from its history into `interleaved`.
    channel->Output().History().Latest(interleaved, frames);
    return BASS_OK;
}

// The output switches to the new chain first, then the renders are waited for, so that replacing
// chains_ frees the old chain only when no render is running it. A null chain removes the current
// one.
int Engine::SetOutputChain(uint32_t handle, std::unique_ptr<OutputChain> chain) {
    std::lock_guard lock(mutex_);
    StreamChannel *channel = find(handle);
    if (channel == nullptr)
        return BASS_ERROR_HANDLE;
    channel->Output().ExchangeChain(chain.get());
    waitForRenders();
    chains_[channels_.IndexOf(handle)] = std::move(chain);
    return BASS_OK;
}

bool Engine::Exists(uint32_t handle) const {
    std::lock_guard lock(mutex_);
    return find(handle) != nullptr;
}

} // namespace audio
