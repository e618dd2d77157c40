#pragma once

// A private PulseAudio server (Debian's `pulseaudio`) for the tests and
// benchmarks of the sound-server output: its own runtime folder and socket,
// no real-time priority, never the user's server, one null sink per name
// given (a sink plays nothing; its monitor records what it was given), each
// kept at a low latency by a silent 20 ms stream as a sound card's other
// streams would keep it; and a recorder of a sink's monitor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

struct pa_simple;

namespace testsupport {

inline constexpr int kSoundServerRateHz = 44100;

struct SinkSpec {
    std::string name;
    std::string description; // empty: PulseAudio's own ("Null Output")
};

class SoundServer {
public:
    explicit SoundServer(std::vector<SinkSpec> sinks);
    ~SoundServer();

    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;

    // Starts the server and waits until its sinks record; false (see
    // Diagnosis) when it did not come up within `deadline`.
    bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // "unix:PATH", as PULSE_SERVER takes it.
    std::string Address() const;
    // What happened to the server, and the end of its log.
    std::string Diagnosis();

private:
    class Keeper;

    void reap();

    std::vector<SinkSpec> sinks_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::string history_;
    std::vector<std::unique_ptr<Keeper>> keepers_;
};

// Records a sink's monitor (the left channel, float) on a thread of its own
// from construction to destruction.
class SinkRecorder {
public:
    SinkRecorder(const std::string &server_address, const std::string &sink);
    ~SinkRecorder();

    SinkRecorder(const SinkRecorder &) = delete;
    SinkRecorder &operator=(const SinkRecorder &) = delete;

    // The samples so far.
    std::vector<float> Samples() const;
    std::size_t Count() const;
    // Where the first sample lies on the steady clock, in ns: the median of
    // what each read says (its time less the latency the server reports and
    // the samples read so far), which evens out the reads that came late.
    long long FirstSampleNs() const;

private:
    void run();

    pa_simple *simple_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<long long> starts_;
    std::thread thread_;
};

// The largest magnitude among `samples` from `from` on.
float PeakOf(const std::vector<float> &samples, std::size_t from = 0);

} // namespace testsupport
