#pragma once

// The back-off of everything that connects again by itself: a stream
// channel that lost its station, and the broadcast output's Icecast source
// that lost or could not reach its server. The waits double from a second
// up to kLongestBackOff, which then repeats. Header only, so that
// broadcast/ takes it without linking the library; any thread.

#include <chrono>
#include <cstddef>

namespace audio {

inline constexpr std::chrono::seconds kLongestBackOff{30};

// Whether the first attempt again waits. A channel that was receiving
// tries once at once: the listener hears the gap, and most losses are one
// dropped connection.
enum class FirstRetry { Waits, AtOnce };

// The wait before attempt `retry` in a row (1: the first after a loss or a
// failure; 0 counts as 1): 1, 2, 4, 8, 16 s, then kLongestBackOff each
// time. With FirstRetry::AtOnce the first goes without a wait and the
// doubling starts with the second.
constexpr std::chrono::seconds BackOff(std::size_t retry, FirstRetry first) {
    if (first == FirstRetry::AtOnce) {
        if (retry <= 1)
            return std::chrono::seconds{0};
        --retry;
    }
    std::chrono::seconds wait{1};
    for (std::size_t i = 1; i < retry && wait < kLongestBackOff; ++i)
        wait *= 2;
    return wait < kLongestBackOff ? wait : kLongestBackOff;
}

} // namespace audio
