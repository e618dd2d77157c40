#pragma once

// A real Icecast 2 (Debian icecast2) for the tests, on a free loopback port
// with its own configuration and logs in a temporary folder. When the tests
// run as root it runs as nobody, as Icecast refuses root. Killed with the
// object; Kill and Start again simulate a crash and a restart on the same
// port.
//
// Icecast 2.4.4 crashes (strdup of a null pointer in its statistics thread)
// when it accepts a connection before that thread has registered the server's
// counters: a source or listener that reconnects while the server starts can
// bring it down. So that a source under test retrying in the background never
// meets a server in that state, the port the tests are given belongs by
// default to a gate: a forwarder that listens only while Icecast is ready
// and passes the bytes both ways to Icecast's own port.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace broadcasttest {

class IcecastServer {
public:
    enum class Front {
        Gate, // Port() listens only while Icecast is ready
        None, // Port() is Icecast's own: for a benchmark, whose process must
              // not carry the forwarding, and which connects only after Start
    };

    // Writes the configuration; `source_password` is what sources must give.
    explicit IcecastServer(const std::string &source_password, Front front = Front::Gate);
    ~IcecastServer();

    IcecastServer(const IcecastServer &) = delete;
    IcecastServer &operator=(const IcecastServer &) = delete;

    // Starts the server and waits until it is ready: its statistics thread
    // running, an HTTP answer on its port, the gate open. False when it was
    // not within the deadline; Diagnosis() then says why.
    bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(15));
    // From the next Start on, every thread Icecast starts spins for `by`
    // before it runs, with `late_threads_module` preloaded: a server starting
    // on a busy machine.
    void StartThreadsLate(const std::string &late_threads_module, std::chrono::milliseconds by);
    // Closes the gate, dropping every connection through it, and kills the
    // server at once (SIGKILL), as a crash would; reaps it.
    void Kill();

    uint16_t Port() const;
    std::string Url(const std::string &mount) const;
    // Icecast's error log so far, over every start (loglevel 4: every source
    // request).
    std::string ErrorLog() const;
    // For a failure message: whether the server is running or how it ended
    // (its exit status or the signal that ended it), and the end of its log.
    std::string Diagnosis();

private:
    class Gate;

    // Reaps the server if it has ended by itself, recording how.
    void reap();

    std::filesystem::path folder_;
    uint16_t port_ = 0; // Icecast's own
    std::unique_ptr<Gate> gate_;
    std::vector<std::string> environment_; // added to the test's for Icecast
    pid_t pid_ = -1;
    std::string history_; // how each run ended, and why a start failed; a line each
};

// How many times `needle` occurs in `text`.
std::size_t CountOf(const std::string &text, const std::string &needle);

} // namespace broadcasttest
