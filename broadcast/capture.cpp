/*
 * Captures sound through SDL2's queued capture. SdlCaptureSource takes an SdlAudio reference,
 * opens the numbered capture device under SdlAudio::Locked and unpauses it. Read then drains whole
 * frames from SDL's queue, since no callback is used. Close releases the device before the
 * reference, so Open can be called again. TDXAudioIn holds the source and turns Latency into
 * buffer frames and a polling interval.
 */
#include "broadcast/capture.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <SDL.h>

#include "audio/base/sdl_audio.h"

namespace broadcast {

namespace {

class SdlCaptureSource : public CaptureSource {
public:
    ~SdlCaptureSource() override { Close(); }

    std::string Open(int device_number, CaptureFormat &format, uint32_t buffer_frames) override {
        // Closing first means a repeated Open releases the old device and reference before taking
        // new ones.
        Close();
        sdl_.emplace();
        if (!sdl_->Started()) {
            std::string error = "No capture device: " + sdl_->Error();
            sdl_.reset();
            return error;
        }
        const bool device_rate = format.sample_rate_hz == kDeviceRate;
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(device_rate ? kDeviceRatesHz[1] : format.sample_rate_hz);
        want.format = format.bits_per_sample == 16 ? AUDIO_S16LSB : AUDIO_U8;
        want.channels = static_cast<Uint8>(format.channels);
        // want.samples is a Uint16, hence the clamp. For example, 800 frames pass unchanged and
        // 100000 become 32768.
        want.samples = static_cast<Uint16>(std::clamp<uint32_t>(buffer_frames, 64, 32768));
        want.callback = nullptr; // queued capture: the worker dequeues
        std::string error;
        int rate = want.freq;
        device_ = audio::SdlAudio::Locked([&]() -> SDL_AudioDeviceID {
            if (device_number < 0 || device_number >= SDL_GetNumAudioDevices(1)) {
                error = "No capture device";
                return 0;
            }
            const char *name = SDL_GetAudioDeviceName(device_number, 1);
            SDL_AudioSpec have{};
            // Only the rate may differ, and only when the device's own is
            // asked for; SDL converts everything else to ours.
            SDL_AudioDeviceID id = SDL_OpenAudioDevice(
                name, 1, &want, &have, device_rate ? SDL_AUDIO_ALLOW_FREQUENCY_CHANGE : 0);
            // With kDeviceRate, SDL may pick its own rate, which is kept only if it is listed in
            // kDeviceRatesHz. If the device reports 22050, the device is reopened with no changes
            // allowed, so SDL converts to 48000.
            if (id != 0 && device_rate) {
                rate = have.freq;
                if (std::find(std::begin(kDeviceRatesHz), std::end(kDeviceRatesHz),
                              static_cast<uint32_t>(rate)) == std::end(kDeviceRatesHz)) {
                    SDL_CloseAudioDevice(id);
                    id = SDL_OpenAudioDevice(name, 1, &want, &have, 0);
                    rate = want.freq;
                }
            }
            if (id == 0)
                error = std::string("No capture device: ") + SDL_GetError();
            else
                SDL_PauseAudioDevice(id, 0);
            return id;
        });
        if (device_ == 0) {
            Close();
            return error;
        }
        // The rate actually opened is written back so the caller encodes at the rate of the data.
        // frameBytes_ then sizes every Read.
        format.sample_rate_hz = static_cast<uint32_t>(rate);
        frameBytes_ = format.FrameBytes();
        return "";
    }

    void Read(std::vector<uint8_t> &out) override {
        if (device_ == 0)
            return;
        Uint32 queued = SDL_GetQueuedAudioSize(device_);
        // This rounds down to whole frames. With 16-bit stereo (4 bytes a frame), 1003 queued
        // bytes are read as 1000, and 3 stay queued.
        queued -= queued % frameBytes_;
        if (queued == 0)
            return;
        std::size_t start = out.size();
        out.resize(start + queued);
        Uint32 got = SDL_DequeueAudio(device_, out.data() + start, queued);
        // The buffer is trimmed to what SDL delivered, again cut to whole frames.
        out.resize(start + got - got % frameBytes_);
    }

    void Close() override {
        if (device_ != 0) {
            // The device is closed under the same lock as it was opened, and before sdl_.reset()
            // drops the reference.
            audio::SdlAudio::Locked([&] { SDL_CloseAudioDevice(device_); });
            device_ = 0;
        }
        sdl_.reset();
    }

private:
    std::optional<audio::SdlAudio> sdl_; // the capture's reference while open
    SDL_AudioDeviceID device_ = 0;
    uint32_t frameBytes_ = 1;
};

} // namespace

std::unique_ptr<CaptureSource> MakeSdlCaptureSource() {
    return std::make_unique<SdlCaptureSource>();
}

TDXAudioIn::TDXAudioIn() : source_(MakeSdlCaptureSource()) {}

TDXAudioIn::TDXAudioIn(std::unique_ptr<CaptureSource> source) : source_(std::move(source)) {}

uint32_t TDXAudioIn::BufferFrames() const {
    return BufferFramesAt(InSampleRate);
}

uint32_t TDXAudioIn::BufferFramesAt(uint32_t rate_hz) const {
    // The product is taken in 64 bits, and the result is truncated. For example, 100 ms at 48000
    // Hz gives 4800 frames.
    return static_cast<uint32_t>(uint64_t{Latency} * rate_hz / 1000);
}

std::chrono::milliseconds TDXAudioIn::PollingInterval() const {
    // Latency is halved in integers, so 15 ms gives 7, raised to 10, and 100 ms gives 50.
    return std::chrono::milliseconds(std::max<uint32_t>(Latency / 2, 10));
}

} // namespace broadcast
