#include "audio/net/retry_pace.h"

#include <mutex>

#include "audio/base/stream_state.h"
#include "audio/output/channel_output.h"

namespace audio {

bool WaitToRetry(StreamState &state, const ChannelOutput &output, const std::atomic<bool> &abort,
                 std::chrono::seconds delay, bool paused_listens) {
    std::unique_lock lock(state.mutex);
    const auto deadline = std::chrono::steady_clock::now() + delay;
    bool held = false;
    while (!abort.load()) {
        // Play stores the run state, then passes through this mutex to wake
        // this wait: no wake-up is lost.
        const RunState run = output.State();
        if (run == RunState::Stopped || (run == RunState::Paused && !paused_listens)) {
            held = true;
            state.next_try.reset();
            state.changed.wait(lock);
            continue;
        }
        if (held || std::chrono::steady_clock::now() >= deadline)
            break;
        state.next_try = deadline;
        state.changed.wait_until(lock, deadline);
    }
    state.next_try.reset();
    return !abort.load();
}

} // namespace audio
