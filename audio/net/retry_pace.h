#pragma once

// The pace of a channel's attempts to connect again once its audio stopped
// coming, the same for every source: a stream's network thread and an HLS
// station's decode thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

#include "audio/base/back_off.h"

namespace audio {

class ChannelOutput;
struct StreamState;

// The waits before the first attempts in a row to connect again after a
// connection was lost, as RetryPace gives them; the last repeats.
inline constexpr std::array<std::chrono::seconds, 7> kRetryDelays = [] {
    std::array<std::chrono::seconds, 7> delays{};
    for (std::size_t i = 0; i < delays.size(); ++i)
        delays[i] = BackOff(i + 1, FirstRetry::AtOnce);
    return delays;
}();
// A connection whose audio flowed this long starts the delays over.
inline constexpr std::chrono::seconds kSteadyConnection{30};

// The pace of a channel's attempts to connect again: the back-off with its
// first attempt at once, starting over after a connection that held for
// kSteadyConnection. One thread.
class RetryPace {
public:
    // The wait before the next attempt, after a connection that held `held`.
    std::chrono::seconds Next(std::chrono::steady_clock::duration held) {
        if (held >= kSteadyConnection)
            retries_ = 0;
        ++retries_;
        return BackOff(retries_, FirstRetry::AtOnce);
    }

private:
    std::size_t retries_ = 0; // attempts in a row, this one included
};

// Waits `delay` while the channel's `output` plays (or is paused, when
// `paused_listens`: its time-shift buffer keeps listening), and while it
// does not, until it plays again (its next play goes at once). Woken
// through `state.changed`; false once `abort` is set.
bool WaitToRetry(StreamState &state, const ChannelOutput &output, const std::atomic<bool> &abort,
                 std::chrono::seconds delay, bool paused_listens = false);

} // namespace audio
