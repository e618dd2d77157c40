#pragma once

// Helpers of the tests that drive the library through audio.h against the
// loopback radio server, on the null device.

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/base/spsc_ring.h"
#include "audio/engine/engine.h"
#include "audio/output/channel_output.h"
#include "tests/support/no_sound_card.h"

namespace streamtest {

using namespace std::chrono_literals;

// A test of the library's streams on the null device, initialised once and
// made current.
class NullDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(testsupport::kNoSoundCard, 0);
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) ||
                    BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_TRUE(BASS_SetDevice(0));
    }
};

// Waits until `done` holds, looking every 10 ms; false at the deadline.
inline bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Records what a channel plays (after its effects, before its volume).
class CaptureTap final : public audio::OutputTap {
public:
    CaptureTap() : ring_(1 << 20) {}

    void Played(const float *frames, std::size_t count) noexcept override {
        ring_.Write(frames, count * 2);
    }

    // The left channel of everything captured so far.
    std::vector<float> TakeLeft() {
        std::vector<float> interleaved(ring_.ReadAvailable());
        interleaved.resize(ring_.Read(interleaved.data(), interleaved.size()));
        for (std::size_t i = 0; 2 * i < interleaved.size(); ++i)
            left_.push_back(interleaved[2 * i]);
        return left_;
    }

    // Puts the tap on `channel`'s output path; the channel must be freed
    // before the tap goes.
    bool AttachTo(uint32_t channel) {
        return audio::Engine::Instance().AddTap(channel, *this) == BASS_OK;
    }

private:
    audio::SpscRing<float> ring_;
    std::vector<float> left_;
};

inline double Rms(const std::vector<float> &samples, std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        const double v = samples[i];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(samples.size() - from));
}

// The frequency of a tone, from its zero crossings.
inline double ToneHz(const std::vector<float> &samples, std::size_t from) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0.0f) != (samples[i] < 0.0f);
    return crossings / 2.0 / (static_cast<double>(samples.size() - from) / audio::kOutputRateHz);
}

inline double PlayedSeconds(uint32_t channel) {
    return BASS_ChannelBytes2Seconds(channel, BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
}

// The library's own threads now running, by the names they give themselves.
inline int StreamThreads() {
    int count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "audio-net" || name == "audio-decode";
    }
    return count;
}

// Whether the library's threads are gone. A thread that has been joined can
// stay listed in /proc/self/task for a moment (the kernel wakes the joiner
// before it removes the task), so this allows it a second to go; a thread
// left running stays listed.
inline bool StreamThreadsEnded() {
    return WaitFor([] { return StreamThreads() == 0; }, 1s);
}

inline std::string Meta(uint32_t channel) {
    const char *meta = BASS_ChannelGetTags(channel, BASS_TAG_META);
    return meta != nullptr ? meta : "";
}

} // namespace streamtest
