#pragma once

// A real Icecast 2 (Debian icecast2) for the tests, on a free loopback port
// with its own configuration and logs in a temporary folder. When the tests
// run as root it runs as nobody, as Icecast refuses root. Killed with the
// object; Kill and Start again simulate a crash and a restart on the same
// port.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace broadcasttest {

class IcecastServer {
public:
    // Writes the configuration; `source_password` is what sources must give.
    explicit IcecastServer(const std::string &source_password);
    ~IcecastServer();

    IcecastServer(const IcecastServer &) = delete;
    IcecastServer &operator=(const IcecastServer &) = delete;

    // Starts the server and waits until it accepts connections; false when
    // it did not within the deadline.
    bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(15));
    // Kills it at once (SIGKILL), as a crash would, and reaps it.
    void Kill();

    uint16_t Port() const { return port_; }
    std::string Url(const std::string &mount) const;
    // Icecast's error log so far (loglevel 4: every source request).
    std::string ErrorLog() const;

private:
    std::filesystem::path folder_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// How many times `needle` occurs in `text`.
std::size_t CountOf(const std::string &text, const std::string &needle);

} // namespace broadcasttest
