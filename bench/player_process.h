#pragma once

// The unchanged player program run by a benchmark as a user runs it: a copy
// of it in a temporary folder (so that the settings file beside it is the
// benchmark's own), under Qt's offscreen platform with SDL's placeholder
// audio driver (the library then plays into its null output), with
// player_probe loaded (LD_PRELOAD) to report its main window and to press
// Play, and the probe's report lines read on a thread of their own. For
// player_bench and soak_bench; used from one thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"

namespace benchsupport {

// The report lines of one player process (see player_probe.cpp).
class ProbeReports {
public:
    ProbeReports();
    ~ProbeReports();
    ProbeReports(const ProbeReports &) = delete;
    ProbeReports &operator=(const ProbeReports &) = delete;

    int WriteEnd() const { return write_; }

    // After the child has been created: the pipe ends when the child does.
    void Start();

    // The first line starting with `word` (and a blank), waiting up to `timeout`.
    std::optional<std::string> WaitFor(const std::string &word, std::chrono::milliseconds timeout);
    // The latest such line; "" when none came.
    std::string Last(const std::string &word);

private:
    void closeWriteEnd();
    void readLines();

    int read_ = -1;
    int write_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The steady-clock time, in nanoseconds, of a report line ("shown <ns>").
long long TimeIn(const std::string &line);

// A copy of the player (`player_path`, by default this build's) in a
// folder of its own, with its settings file and private configuration and
// runtime folders.
class PlayerInstall {
public:
    explicit PlayerInstall(const std::string &player_path = DefaultPlayerPath());

    void WriteSettings(const std::string &text) const;
    // `extra_env` (NAME=value) goes to the player and its probe besides the
    // private desktop's variables.
    SpawnOptions Options(int report_fd, const std::string &play_address,
                         const std::vector<std::string> &extra_env = {}) const;

    static std::string DefaultPlayerPath();

private:
    TempFolder folder_;
    std::string player_;
};

// A settings file with the update check on or off against `server`, and
// the volume at 100.
std::string SettingsFor(const std::string &server, bool check);

// A running player with its reports; stopped by the destructor.
class Player {
public:
    explicit Player(const PlayerInstall &install, const std::string &play_address = "",
                    const std::vector<std::string> &extra_env = {});
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    pid_t Pid() const { return spawned_.pid; }
    long long StartedNs() const { return NanosOf(spawned_.started); }
    ProbeReports &Reports() { return reports_; }

private:
    ProbeReports reports_;
    Spawned spawned_;
};

} // namespace benchsupport
