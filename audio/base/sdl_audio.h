#pragma once

// The one owner of SDL's audio subsystem in the process. The output devices
// (output_sdl.cpp) and the web streaming's capture (broadcast/capture.cpp)
// start and release the subsystem only through SdlAudio, and make every SDL
// audio call that is not confined to one open device (driver name, device
// lists, opening and closing a device) under its lock: SDL counts the
// subsystem's users without a lock of its own, and a quit on one thread
// would pull the subsystem from under an open on another.
//
// Threads: any. A device's own audio thread never takes the lock. Knows
// nothing of Qt: broadcast/ includes this header.

#include <mutex>
#include <string>

namespace audio {

class SdlAudio {
public:
    // Takes a reference to the subsystem; the first one starts it, with
    // SDL's signal handlers off (SDL would turn SIGINT and SIGTERM into quit
    // events nobody reads, and the program could then be ended only by
    // SIGKILL).
    SdlAudio();
    // Drops the reference; the last one quits the subsystem.
    ~SdlAudio();

    SdlAudio(const SdlAudio &) = delete;
    SdlAudio &operator=(const SdlAudio &) = delete;

    // Whether the subsystem runs for this reference; when not, SDL's text
    // of why. A reference that did not start it holds nothing.
    bool Started() const { return started_; }
    const std::string &Error() const { return error_; }

    // Runs `call` under the owner's lock and returns its result.
    template <typename Call> static auto Locked(Call &&call) {
        std::lock_guard lock(mutex());
        return call();
    }

private:
    static std::mutex &mutex();

    bool started_ = false;
    std::string error_;
};

} // namespace audio
