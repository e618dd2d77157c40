/*
 * Sums every channel attached to a device into one buffer and takes back what was rendered, for
 * the backend thread that runs each open device. Render and Rewind each make the device's render
 * count odd on entry and even on exit, which lets WaitForRenderBoundary tell an API thread when no
 * render can still see a pointer it has unpublished. OutputDevice passes static trampolines with
 * itself as context to the backend. These run on the backend's thread and forward to the Mixer
 * with the device's number and its own scratch buffer.
 */
#include "audio/output/mixer.h"

#include <algorithm>
#include <thread>

#include <pthread.h>

#include "audio/dsp/clip.h"

namespace audio {

void Mixer::Render(int device_number, float *out, std::size_t frames, float *scratch) noexcept {
    std::atomic<uint64_t> &renders = renders_[static_cast<std::size_t>(device_number)];
    renders.fetch_add(1); // odd: rendering
    std::fill(out, out + frames * kOutputChannels, 0.0f);
    for (auto &slot : slots_) {
        ChannelOutput *channel = slot.load();
        if (channel == nullptr || channel->device.load() != device_number)
            continue;
        // RenderAdd takes at most kMaxRenderFrames per call, so a longer request goes in pieces:
        // 5000 frames become 4096 then 904. All channels share the one scratch buffer because the
        // calls run one after another.
        for (std::size_t done = 0; done < frames; done += kMaxRenderFrames) {
            channel->RenderAdd(out + done * kOutputChannels, scratch,
                               std::min(kMaxRenderFrames, frames - done));
        }
    }
    // Whatever the gains of the effects and however many channels: finite
    // samples within full scale reach the device.
    ClipToFullScale(out, frames * kOutputChannels);
    renders.fetch_add(1); // even: done
}

std::size_t Mixer::Rewind(int device_number, std::size_t frames, float *scratch) noexcept {
    std::atomic<uint64_t> &renders = renders_[static_cast<std::size_t>(device_number)];
    renders.fetch_add(1); // odd: the channels' output state is in use
    // The first pass takes the smallest amount any channel can take back, so every channel goes
    // back by the same frames and they stay in step: 3000 asked, channels able to take 2048 and
    // 1024, gives 1024.
    for (auto &slot : slots_) {
        const ChannelOutput *channel = slot.load();
        if (channel != nullptr && channel->device.load() == device_number)
            frames = std::min(frames, channel->Rewindable(frames));
    }
    if (frames > 0) {
        for (auto &slot : slots_) {
            ChannelOutput *channel = slot.load();
            if (channel != nullptr && channel->device.load() == device_number)
                channel->Rewind(frames, scratch);
        }
    }
    renders.fetch_add(1);
    return frames;
}

void Mixer::WaitForRenderBoundary(int device_number) const {
    const std::atomic<uint64_t> &renders = renders_[static_cast<std::size_t>(device_number)];
    const uint64_t seen = renders.load();
    // An even count means no render is running now, so none can hold an old pointer.
    if (seen % 2 == 0)
        return;
    // Any change from the odd value seen means that render has ended, and later ones load the new
    // values.
    while (renders.load() == seen)
        std::this_thread::yield();
}

void Mixer::WaitForRenderBoundary() const {
    for (int device = 0; device < kMaxDevices; ++device)
        WaitForRenderBoundary(device);
}

OutputDevice::OutputDevice(Mixer &mixer, int number, const OutputBackendOps &backend)
    : mixer_(mixer), number_(number), backend_(backend),
      scratch_(std::make_unique<float[]>(kMaxRenderFrames * kOutputChannels)) {}

std::unique_ptr<OutputDevice> OutputDevice::Open(Mixer &mixer, int number,
                                                 const OutputBackendOps &backend,
                                                 const char *device_name) {
    std::unique_ptr<OutputDevice> device(new OutputDevice(mixer, number, backend));
    // The callbacks carry the device before open returns, so the backend's thread may render
    // before handle_ is set; render does not use handle_. On failure the destructor sees a null
    // handle and skips close.
    const RenderCallbacks callbacks{&OutputDevice::render, &OutputDevice::rewind, device.get()};
    device->handle_ = backend.open(device_name, kOutputRateHz, callbacks);
    if (device->handle_ == nullptr)
        return nullptr;
    return device;
}

OutputDevice::~OutputDevice() {
    if (handle_ != nullptr)
        backend_.close(handle_);
}

void OutputDevice::render(void *context, float *out, std::size_t frames) noexcept {
    auto *self = static_cast<OutputDevice *>(context);
    // The first render records its thread's CPU clock. The release store pairs with the acquire in
    // RenderClock, so clock_ is written before any reader sees hasClock_. A failed lookup is tried
    // again on the next render.
    if (!self->hasClock_.load(std::memory_order_relaxed) &&
        pthread_getcpuclockid(pthread_self(), &self->clock_) == 0)
        self->hasClock_.store(true, std::memory_order_release);
    self->mixer_.Render(self->number_, out, frames, self->scratch_.get());
}

std::size_t OutputDevice::rewind(void *context, std::size_t frames) noexcept {
    auto *self = static_cast<OutputDevice *>(context);
    return self->mixer_.Rewind(self->number_, frames, self->scratch_.get());
}

void OutputDevice::Rewrite() const {
    if (backend_.rewrite != nullptr)
        backend_.rewrite(handle_);
}

std::size_t OutputDevice::Delay() const {
    return backend_.delay != nullptr ? backend_.delay(handle_) : 0;
}

bool OutputDevice::RenderClock(clockid_t &clock) const {
    if (!hasClock_.load(std::memory_order_acquire))
        return false;
    clock = clock_;
    return true;
}

} // namespace audio
