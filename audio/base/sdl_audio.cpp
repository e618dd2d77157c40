/*
 * Counts references to SDL's audio subsystem under one process-wide lock: the first reference to
 * arrive starts the subsystem and the last to leave quits it.
 */
#include "audio/base/sdl_audio.h"

#include <SDL.h>

namespace audio {

namespace {

std::mutex sdlLock;
int users = 0; // references that hold the subsystem; under sdlLock

} // namespace

std::mutex &SdlAudio::mutex() {
    return sdlLock;
}

SdlAudio::SdlAudio() {
    std::lock_guard lock(mutex());
    if (users == 0) {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            error_ = SDL_GetError();
            // A failed start takes no reference, so the next constructor tries again and this
            // object's destructor leaves the count alone.
            return;
        }
    }
    ++users;
    started_ = true;
}

SdlAudio::~SdlAudio() {
    if (!started_)
        return;
    std::lock_guard lock(mutex());
    if (--users == 0)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

} // namespace audio
