#include "audio/output/output_sdl.h"

#include <cstring>
#include <memory>

#include <SDL.h>

#include "audio/base/sdl_audio.h"
#include "audio/output/output_backend.h"

namespace audio {

namespace {

struct SdlOutput {
    RenderFunction render;
    void *context;
    SDL_AudioDeviceID id = 0;
};

// SDL's audio thread.
void SDLCALL fill(void *userdata, Uint8 *stream, int length_bytes) {
    auto *output = static_cast<SdlOutput *>(userdata);
    output->render(output->context, reinterpret_cast<float *>(stream),
                   static_cast<std::size_t>(length_bytes) / (2 * sizeof(float)));
}

void *openSdl(const char *device_name, uint32_t rate_hz, const RenderCallbacks &callbacks) {
    if (!SdlOutputAvailable())
        return nullptr;
    auto output = std::make_unique<SdlOutput>();
    output->render = callbacks.render;
    output->context = callbacks.context;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate_hz);
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = fill;
    want.userdata = output.get();
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to whatever the device takes.
    output->id = SdlAudio::Locked([&] {
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(device_name, 0, &want, &have, 0);
        if (id != 0)
            SDL_PauseAudioDevice(id, 0);
        return id;
    });
    if (output->id == 0)
        return nullptr;
    return output.release();
}

void closeSdl(void *backend) {
    std::unique_ptr<SdlOutput> output(static_cast<SdlOutput *>(backend));
    SdlAudio::Locked([&] { SDL_CloseAudioDevice(output->id); });
}

// The output's reference to SDL's audio subsystem, taken on first use and
// kept to the end of the process, so that what the output lists or opens
// stays valid whatever the capture starts and quits.
const SdlAudio &outputReference() {
    static const SdlAudio *reference = new SdlAudio;
    return *reference;
}

// SDL's driver when it plays; "" when it runs its "dummy" driver, which plays
// nothing and runs slow. Under SdlAudio's lock, with the subsystem started.
std::string playingDriver() {
    const char *driver = SDL_GetCurrentAudioDriver();
    return driver != nullptr && std::strcmp(driver, "dummy") != 0 ? driver : "";
}

} // namespace

bool SdlOutputAvailable() {
    return !SdlDriverName().empty();
}

std::string SdlDriverName() {
    if (!outputReference().Started())
        return {};
    return SdlAudio::Locked(playingDriver);
}

std::vector<std::string> SdlOutputDevices() {
    std::vector<std::string> names;
    if (!outputReference().Started())
        return names;
    SdlAudio::Locked([&] {
        if (playingDriver().empty())
            return;
        const int count = SDL_GetNumAudioDevices(0);
        for (int i = 0; i < count; ++i) {
            if (const char *name = SDL_GetAudioDeviceName(i, 0))
                names.emplace_back(name);
        }
    });
    return names;
}

const OutputBackendOps kSdlOutput = {"sdl", openSdl, closeSdl, nullptr, nullptr};

} // namespace audio
