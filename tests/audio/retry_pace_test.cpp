/*
 * Checks the waits a RetryPace hands out across fourteen losses in a row, each one reported with
 * how long the lost connection had been held.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "audio/net/retry_pace.h"

namespace {

using namespace std::chrono_literals;

// The waits go 0, 1, 2, 4, 8, 16 and then stay at 30. A connection held 30 s or a minute restarts
// the series at 0, while one held 5 s or 29 s does not.
TEST(RetryPace, FirstAtOnceThenDoublingToThirtyAndAfreshAfterASteadyConnection) {
    const struct {
        std::chrono::steady_clock::duration held; // by the connection just lost
        long wait_seconds;
    } losses[] = {
        {0s, 0},  {0s, 1},  {5s, 2},  {0s, 4}, {0s, 8}, {29s, 16}, {0s, 30},
        {0s, 30}, {0s, 30}, {30s, 0}, {0s, 1}, {0s, 2}, {1min, 0}, {0s, 1},
    };
    audio::RetryPace pace;
    int loss = 0;
    for (const auto &l : losses) {
        EXPECT_EQ(pace.Next(l.held).count(), l.wait_seconds) << "loss " << loss;
        ++loss;
    }
}

} // namespace
