#pragma once

// The pace of a channel's attempts to connect again once its audio stopped
// coming, the same for every source: a stream's network thread and an HLS
// station's decode thread.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>

namespace audio {

class ChannelOutput;
struct StreamState;

// The waits before each attempt to connect again after a connection was
// lost; the last repeats.
inline constexpr std::array<std::chrono::seconds, 7> kRetryDelays{
    std::chrono::seconds{0}, std::chrono::seconds{1}, std::chrono::seconds{2},
    std::chrono::seconds{4}, std::chrono::seconds{8}, std::chrono::seconds{16},
    std::chrono::seconds{30}};
// A connection whose audio flowed this long starts the delays over.
inline constexpr std::chrono::seconds kSteadyConnection{30};

// The pace of a channel's attempts to connect again: the delays of
// kRetryDelays in turn, starting over after a connection that held for
// kSteadyConnection. One thread.
class RetryPace {
public:
    // The wait before the next attempt, after a connection that held `held`.
    std::chrono::seconds Next(std::chrono::steady_clock::duration held) {
        if (held >= kSteadyConnection)
            next_ = 0;
        const auto delay = kRetryDelays[std::min(next_, kRetryDelays.size() - 1)];
        ++next_;
        return delay;
    }

private:
    std::size_t next_ = 0;
};

// Waits `delay` while the channel's `output` plays (or is paused, when
// `paused_listens`: its time-shift buffer keeps listening), and while it
// does not, until it plays again (its next play goes at once). Woken
// through `state.changed`; false once `abort` is set.
bool WaitToRetry(StreamState &state, const ChannelOutput &output, const std::atomic<bool> &abort,
                 std::chrono::seconds delay, bool paused_listens = false);

} // namespace audio
