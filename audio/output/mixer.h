#pragma once

// The one output callback for all channels, and the devices it runs on.
//
// Locking scheme. The output threads (one per open device) never lock or
// wait. They find channels through a fixed table of atomic pointers and
// render those whose `device` is their own. Everything that would pull
// something away from an output thread (a channel on free, a channel's ring
// on a device move, a chain of effects and encoders on a change) is done in
// two steps by an API thread: first unpublish (null the slot, set device -1,
// exchange the chain pointer), then WaitForRenderBoundary, which returns
// once any render that might still see the old value has ended. Only then
// is the old object freed or given to the next device. A render marks itself
// by making its device's count odd on entry and even on exit.
//
// Ordering. The unpublishing stores, the waiter's loads of the counts, a
// render's increments of its count and its loads of the slots, of `device`
// and of the chain (ChannelOutput::RenderAdd) are all seq_cst, so they fall
// into one order. A render whose entry comes after the waiter's load of its
// count comes after the unpublishing store too, and loads the new value; a
// render whose entry comes before it leaves the count odd, or moved on, and
// the waiter waits until that render has ended. Acquire and release alone
// would let a render load the old pointer while the waiter reads an even
// count that does not yet show the render's entry.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include <time.h>

#include "audio/output/channel_output.h"
#include "audio/output/output_backend.h"

namespace audio {

inline constexpr std::size_t kMaxChannels = 256;
inline constexpr int kMaxDevices = 64;

class Mixer {
public:
    void Attach(std::size_t slot, ChannelOutput *channel) { slots_[slot].store(channel); }
    void Detach(std::size_t slot) { slots_[slot].store(nullptr); }

    // Output thread of `device_number` (0..kMaxDevices-1): `out` gets the sum
    // of every channel of that device.
    void Render(int device_number, float *out, std::size_t frames, float *scratch) noexcept;
    // Output thread of `device_number`: takes back the latest `frames` frames
    // rendered, or as many as every channel of the device can (whole render
    // calls; see ChannelOutput::Rewind); returns how many.
    std::size_t Rewind(int device_number, std::size_t frames, float *scratch) noexcept;

    // API thread: returns once no render of `device_number` that began
    // before the call runs. A render takes microseconds and never waits, so
    // this ends soon.
    void WaitForRenderBoundary(int device_number) const;
    // The same for every device.
    void WaitForRenderBoundary() const;

private:
    std::array<std::atomic<ChannelOutput *>, kMaxChannels> slots_{};
    std::array<std::atomic<uint64_t>, kMaxDevices> renders_{};
};

// One open device: its backend and the state of its output thread.
class OutputDevice {
public:
    // Opens `backend` (device_name null: the default); null when it fails.
    static std::unique_ptr<OutputDevice>
    Open(Mixer &mixer, int number, const OutputBackendOps &backend, const char *device_name);
    ~OutputDevice();

    OutputDevice(const OutputDevice &) = delete;
    OutputDevice &operator=(const OutputDevice &) = delete;

    const OutputBackendOps &Backend() const { return backend_; }

    // Any thread: the backend renders again what it holds and has not
    // played, so that a change the listener made is heard at once (a no-op
    // for a backend that holds little).
    void Rewrite() const;
    // Any thread: about how many frames rendered have not been heard yet.
    std::size_t Delay() const;

    // The CPU clock of the thread that renders, once it has rendered; lets
    // the load figure count the output thread.
    bool RenderClock(clockid_t &clock) const;

private:
    OutputDevice(Mixer &mixer, int number, const OutputBackendOps &backend);
    static void render(void *context, float *out, std::size_t frames) noexcept;
    static std::size_t rewind(void *context, std::size_t frames) noexcept;

    Mixer &mixer_;
    const int number_;
    const OutputBackendOps &backend_;
    void *handle_ = nullptr;
    std::unique_ptr<float[]> scratch_;
    std::atomic<bool> hasClock_{false};
    clockid_t clock_{};
};

} // namespace audio
