#pragma once

// A source for an Icecast 2 server, through libshout: sends the encoded
// stream (MP3 frames or Ogg Opus pages) to a mount and keeps it there. When the server goes
// away or refuses, it connects again by itself after a back-off of 1, 2, 4
// ... 30 s, and no sooner than 30 s after a refused login (wrong password,
// mount in use); the status line says why in one short line.
//
// Threads: constructed and destroyed by the streaming output's worker, which
// also calls Push; the source's own thread connects and sends, with
// libshout in non-blocking mode, so no call waits on the server for longer
// than kConnectDeadline. A name lookup cannot be interrupted, so each runs on
// a detached thread of its own, which the source abandons when it gives up
// or stops: destroying the source never waits on the network. Status and
// Poke from any thread; the status callback runs on the source's thread,
// with the new status, never under the source's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace broadcast {

enum class IcecastFormat {
    Mp3,     // the MP3 frames the local server also serves
    OggOpus, // Ogg pages of Opus (OggOpusEncoder)
};

struct IcecastSettings {
    std::string host; // name or address, or "http://host[:port]"
    uint32_t port = 8000;
    std::string mount = "/stream"; // "/" and letters, digits, "._~-/"; no ".."
    std::string user = "source";
    std::string password; // never empty; never shown or logged
    std::string name;     // the station's name (icy-name); cut to kMaxTextBytes
    std::string description;
    IcecastFormat format = IcecastFormat::Mp3;
};

// Bytes of name and description sent; longer ones are cut at a character.
inline constexpr std::size_t kMaxTextBytes = 256;

// `text` fit for an HTTP header line: control characters out (they would
// end the line), cut to kMaxTextBytes without splitting a UTF-8 sequence.
std::string HeaderText(std::string_view text);

// "" when `settings` can be used, else why not, as the window shows it.
std::string CheckIcecastSettings(const IcecastSettings &settings);

// The wait before the next attempt after `failures` failed ones in a row
// (at least 1): 1, 2, 4 ... 30 s; a refused login waits at least 30 s.
std::chrono::seconds IcecastBackOff(unsigned failures, bool refused);

enum class IcecastState {
    Connecting, // an attempt is under way
    Sending,    // the mount is ours and gets the stream
    Waiting,    // the last attempt failed or the connection ended; retrying later
};

struct IcecastStatus {
    IcecastState state = IcecastState::Connecting;
    // "Icecast: sending to host:8000/live", "Icecast: wrong password or
    // mount in use, retrying in 30 s", ...
    std::string line;
    unsigned attempts = 0; // connection attempts made so far
};

class IcecastSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The clock every deadline is counted on: the back-off, the name lookup
    // and the connection. steady_clock's, unless a test injects one it moves.
    using Clock = std::function<TimePoint()>;
    // The numeric addresses of a host name, best first; none when it has
    // none. May block for as long as the system's resolver takes.
    using Resolver = std::function<std::vector<std::string>(const std::string &host)>;

    // How long a name lookup, and then a connection attempt, may take
    // before the attempt counts as failed.
    static constexpr std::chrono::seconds kConnectDeadline{8};
    // Audio the server may leave unread before the connection counts as stalled.
    static constexpr std::chrono::seconds kStallSeconds{10};

    // Throws Error with CheckIcecastSettings' text when the settings are
    // unusable. `bitrate_bps`, `sample_rate_hz` and `channels` describe the
    // stream (ice-audio-info); `header` is sent first on every connection
    // (Ogg's identification pages; "" for MP3). Starts connecting at once.
    // `resolve` defaults to the system's resolver.
    IcecastSource(IcecastSettings settings, uint32_t bitrate_bps, uint32_t sample_rate_hz,
                  uint16_t channels, std::string header,
                  std::function<void(const IcecastStatus &)> on_change, Clock clock = {},
                  Resolver resolve = {});
    // Closes the connection and joins the thread.
    ~IcecastSource();

    IcecastSource(const IcecastSource &) = delete;
    IcecastSource &operator=(const IcecastSource &) = delete;

    // Queues encoded frames for the server; dropped while not connected.
    // Never waits on the network.
    void Push(const std::vector<std::string> &frames);

    IcecastStatus Status() const;

    // Wakes the thread to read the clock again (after a test moved it).
    void Poke();
    // The clock's time the thread last acted on.
    TimePoint Seen() const;

private:
    // The attempts to reach the server and the sending, as the source's
    // thread runs them (icecast_source.cpp).
    class Link;

    void run();
    // Sets the state and its line, counting an attempt on Connecting, and
    // reports the new status. Source thread.
    void setStatus(IcecastState state, std::string line);

    const IcecastSettings settings_;
    const uint32_t bitrateBps_;
    const uint32_t sampleRateHz_;
    const uint16_t channels_;
    const std::string header_;
    const std::function<void(const IcecastStatus &)> onChange_;
    const Clock clock_;
    const Resolver resolve_;
    // Bytes of kStallSeconds of the stream: the most the queue and
    // libshout's buffer may hold.
    const std::size_t stallBytes_;

    mutable std::mutex mutex_; // guards the members below
    std::condition_variable wake_;
    bool stop_ = false;
    bool poked_ = false;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    IcecastStatus status_;
    TimePoint seen_{};

    std::thread thread_;
};

} // namespace broadcast
