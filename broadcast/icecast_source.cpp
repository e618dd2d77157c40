#include "broadcast/icecast_source.h"

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include <netdb.h>
#include <pthread.h>
#include <shout/shout.h>

#include "broadcast/error.h"

namespace broadcast {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLongestBackOff{30};
// How often the thread looks at the clock and the connection while it has
// nothing else to do.
constexpr auto kIdleTick = 100ms;
constexpr auto kBusyTick = 20ms;

// libshout 2.4.6 frees only a handle that has a connection; after
// shout_close the handle itself stays allocated, once per source.
struct ShoutFree {
    void operator()(shout_t *shout) const { shout_free(shout); }
};
using Shout = std::unique_ptr<shout_t, ShoutFree>;

// The host and port an address names: "host", or "http://host[:port][/...]".
struct Address {
    std::string host;
    uint32_t port = 0;
    std::string error;
};

Address ParseAddress(const std::string &text, uint32_t port) {
    Address address{text, port, ""};
    const std::size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const std::string name = text.substr(0, scheme);
        if (name == "https")
            return {"", 0, "Icecast: TLS addresses are not supported"};
        if (name != "http")
            return {"", 0, "Icecast: not an http:// address"};
        address.host = text.substr(scheme + 3);
        address.host = address.host.substr(0, address.host.find('/'));
        if (const std::size_t colon = address.host.rfind(':'); colon != std::string::npos) {
            const std::string digits = address.host.substr(colon + 1);
            address.host.resize(colon);
            if (digits.empty() || digits.size() > 5 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                return {"", 0, "Icecast: invalid port in the address"};
            address.port = static_cast<uint32_t>(std::stoul(digits));
        }
    }
    if (address.host.empty())
        return {"", 0, "Icecast: no server address"};
    if (std::any_of(address.host.begin(), address.host.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '/'; }))
        return {"", 0, "Icecast: invalid server address"};
    if (address.port == 0 || address.port > 65535)
        return {"", 0, "Icecast: port " + std::to_string(address.port) + " is out of range"};
    return address;
}

bool ValidMount(const std::string &mount) {
    if (mount.size() < 2 || mount.size() > 255 || mount[0] != '/' ||
        mount.find("..") != std::string::npos)
        return false;
    return std::all_of(mount.begin(), mount.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '~' || c == '-' || c == '/';
    });
}

// `connecting`: the failure came before the mount was ours, where a socket
// error means the connection never came about.
std::string Reason(int code, shout_t *shout, const std::string &server, bool connecting) {
    switch (code) {
    case SHOUTERR_NOLOGIN:
        return "wrong user or password, or mount in use";
    case SHOUTERR_NOCONNECT:
        return "cannot connect to " + server;
    case SHOUTERR_SOCKET:
        return (connecting ? "cannot connect to " : "connection lost to ") + server;
    default:
        return shout != nullptr ? shout_get_error(shout) : "libshout error";
    }
}

// The system's resolver: every address of `host`, as numeric text for
// libshout, which then connects without a lookup of its own.
std::vector<std::string> LookUp(const std::string &host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return addresses;
    for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

using Lookup = std::future<std::vector<std::string>>;

// Runs `resolve` on a detached thread that owns copies of what it uses; the
// caller may drop the future and go on without waiting for the answer.
Lookup StartLookup(const IcecastSource::Resolver &resolve, const std::string &host) {
    std::packaged_task<std::vector<std::string>()> task([resolve, host] { return resolve(host); });
    Lookup lookup = task.get_future();
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error &) {
        std::promise<std::vector<std::string>> none;
        none.set_value({});
        return none.get_future();
    }
    return lookup;
}

// Everything but the host, which changes with the address tried; `port` is
// the one the address names. "" when libshout takes it all, else its
// complaint.
std::string Configure(shout_t *s, const IcecastSettings &settings, uint32_t port,
                      const std::string &name, const std::string &description, uint32_t bitrate_bps,
                      uint32_t sample_rate_hz, uint16_t channels) {
    const std::string kbps = std::to_string(bitrate_bps / 1000);
    const std::string rate = std::to_string(sample_rate_hz);
    const std::string channel_count = std::to_string(channels);
    if (shout_set_port(s, static_cast<unsigned short>(port)) != SHOUTERR_SUCCESS ||
        shout_set_protocol(s, SHOUT_PROTOCOL_HTTP) != SHOUTERR_SUCCESS ||
        shout_set_tls(s, SHOUT_TLS_DISABLED) != SHOUTERR_SUCCESS ||
        shout_set_mount(s, settings.mount.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_user(s, settings.user.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_password(s, settings.password.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_agent(s, "Velotune") != SHOUTERR_SUCCESS ||
        shout_set_content_format(
            s, settings.format == IcecastFormat::OggOpus ? SHOUT_FORMAT_OGG : SHOUT_FORMAT_MP3,
            SHOUT_USAGE_AUDIO, nullptr) != SHOUTERR_SUCCESS ||
        shout_set_meta(s, SHOUT_META_NAME, name.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_meta(s, SHOUT_META_DESCRIPTION, description.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_audio_info(s, SHOUT_AI_BITRATE, kbps.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_audio_info(s, SHOUT_AI_SAMPLERATE, rate.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_audio_info(s, SHOUT_AI_CHANNELS, channel_count.c_str()) != SHOUTERR_SUCCESS ||
        shout_set_public(s, 0) != SHOUTERR_SUCCESS ||
        shout_set_nonblocking(s, 1) != SHOUTERR_SUCCESS)
        return shout_get_error(s);
    return "";
}

} // namespace

std::string HeaderText(std::string_view text) {
    std::string clean;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= ' ' && c != '\x7f')
            clean.push_back(c);
    }
    if (clean.size() > kMaxTextBytes) {
        std::size_t cut = kMaxTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xc0) == 0x80)
            --cut;
        clean.resize(cut);
    }
    return clean;
}

std::string CheckIcecastSettings(const IcecastSettings &settings) {
    if (Address address = ParseAddress(settings.host, settings.port); !address.error.empty())
        return address.error;
    if (!ValidMount(settings.mount))
        return "Icecast: invalid mount name";
    if (settings.user.empty())
        return "Icecast: no user";
    if (settings.password.empty())
        return "Icecast: no password";
    return "";
}

std::chrono::seconds IcecastBackOff(unsigned failures, bool refused) {
    const unsigned doublings = std::min(std::max(failures, 1u) - 1, 5u);
    const std::chrono::seconds wait =
        std::min(std::chrono::seconds(1u << doublings), kLongestBackOff);
    return refused ? kLongestBackOff : wait;
}

IcecastSource::IcecastSource(IcecastSettings settings, uint32_t bitrate_bps,
                             uint32_t sample_rate_hz, uint16_t channels, std::string header,
                             std::function<void(const IcecastStatus &)> on_change, Clock clock,
                             Resolver resolve)
    : settings_(std::move(settings)), bitrateBps_(bitrate_bps), sampleRateHz_(sample_rate_hz),
      channels_(channels), header_(std::move(header)), onChange_(std::move(on_change)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      resolve_(resolve ? std::move(resolve) : Resolver(&LookUp)) {
    if (std::string error = CheckIcecastSettings(settings_); !error.empty())
        throw Error(error);
    static std::once_flag initialised;
    std::call_once(initialised, [] { shout_init(); });
    thread_ = std::thread(&IcecastSource::run, this);
}

IcecastSource::~IcecastSource() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void IcecastSource::Push(const std::vector<std::string> &frames) {
    {
        std::lock_guard lock(mutex_);
        if (status_.state != IcecastState::Sending)
            return;
        for (const std::string &frame : frames) {
            queue_.push_back(frame);
            queuedBytes_ += frame.size();
        }
        // A thread that cannot keep up loses the oldest audio, never the capture.
        const std::size_t limit = std::size_t{bitrateBps_} / 8 * kStallSeconds.count();
        while (queuedBytes_ > limit && !queue_.empty()) {
            queuedBytes_ -= queue_.front().size();
            queue_.pop_front();
        }
    }
    wake_.notify_all();
}

IcecastStatus IcecastSource::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void IcecastSource::Poke() {
    {
        std::lock_guard lock(mutex_);
        poked_ = true;
    }
    wake_.notify_all();
}

IcecastSource::TimePoint IcecastSource::Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void IcecastSource::setStatus(IcecastState state, std::string line) {
    IcecastStatus now;
    {
        std::lock_guard lock(mutex_);
        status_.state = state;
        status_.line = std::move(line);
        if (state != IcecastState::Sending) {
            queue_.clear();
            queuedBytes_ = 0;
        }
        now = status_;
    }
    if (onChange_)
        onChange_(now);
}

void IcecastSource::run() {
    // A write to a connection the server closed fails with EPIPE instead of
    // ending the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const Address address = ParseAddress(settings_.host, settings_.port);
    const std::string server = address.host + ":" + std::to_string(address.port);
    const std::string where = server + settings_.mount;
    const std::string name = HeaderText(settings_.name);
    const std::string description = HeaderText(settings_.description);

    enum class Phase { Idle, Resolving, Opening, Connecting, Sending } phase = Phase::Idle;
    unsigned failures = 0;
    TimePoint next_attempt = clock_();
    TimePoint lookup_until{};
    auto connect_until = std::chrono::steady_clock::now();
    Lookup lookup;
    // The server's addresses, best first, and the one being tried.
    std::vector<std::string> addresses;
    std::size_t tried = 0;
    std::deque<std::string> batch;

    // One handle for the source's life, closed after every attempt: freeing
    // a handle that has a connection leaves the connection and its socket
    // behind (libshout 2.4), and a source that retries for hours would run
    // out of descriptors.
    Shout shout(shout_new());
    bool opened = false; // shout_open called since the last shout_close
    const std::string setup_error =
        shout ? Configure(shout.get(), settings_, address.port, name, description, bitrateBps_,
                          sampleRateHz_, channels_)
              : "out of memory";
    const auto disconnect = [&] {
        if (opened)
            shout_close(shout.get());
        opened = false;
    };

    const auto fail = [&](const std::string &reason, bool refused) {
        disconnect();
        lookup = {};
        phase = Phase::Idle;
        ++failures;
        const std::chrono::seconds wait = IcecastBackOff(failures, refused);
        next_attempt = clock_() + wait;
        setStatus(IcecastState::Waiting,
                  "Icecast: " + reason + ", retrying in " + std::to_string(wait.count()) + " s");
    };
    const auto connected = [&] {
        if (!header_.empty()) {
            const int rc =
                shout_send(shout.get(), reinterpret_cast<const unsigned char *>(header_.data()),
                           header_.size());
            if (rc != SHOUTERR_SUCCESS && rc != SHOUTERR_BUSY) {
                fail(Reason(rc, shout.get(), server, false), false);
                return;
            }
        }
        phase = Phase::Sending;
        failures = 0;
        setStatus(IcecastState::Sending, "Icecast: sending to " + where);
    };
    // A connection that could not be made moves on to the server's next
    // address before the attempt fails.
    const auto unreachable = [&](int rc) {
        if (++tried < addresses.size())
            phase = Phase::Opening;
        else
            fail(Reason(rc, shout.get(), server, true), false);
    };
    // Opens a connection to addresses[tried].
    const auto open = [&] {
        disconnect();
        shout_t *s = shout.get();
        if (shout_set_host(s, addresses[tried].c_str()) != SHOUTERR_SUCCESS) {
            fail(shout_get_error(s), false);
            return;
        }
        opened = true;
        const int rc = shout_open(s);
        if (rc == SHOUTERR_SUCCESS || rc == SHOUTERR_CONNECTED) {
            connected();
        } else if (rc == SHOUTERR_BUSY) {
            phase = Phase::Connecting;
            connect_until = std::chrono::steady_clock::now() + kConnectDeadline;
        } else if (rc == SHOUTERR_NOCONNECT || rc == SHOUTERR_SOCKET) {
            unreachable(rc);
        } else {
            fail(Reason(rc, s, server, true), rc == SHOUTERR_NOLOGIN);
        }
    };
    const auto attempt = [&] {
        {
            std::lock_guard lock(mutex_);
            ++status_.attempts;
        }
        setStatus(IcecastState::Connecting, "Icecast: connecting to " + where);
        if (!setup_error.empty()) {
            fail(setup_error, false);
            return;
        }
        // The deadline is set before the lookup starts, so that whatever
        // sees the lookup begun (a resolver that is called at once, a clock
        // moved on meanwhile) also finds its deadline.
        lookup_until = clock_() + kConnectDeadline;
        lookup = StartLookup(resolve_, address.host);
        phase = Phase::Resolving;
    };
    const std::size_t stalled_bytes = std::size_t{bitrateBps_} / 8 * kStallSeconds.count();

    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, phase == Phase::Idle ? kIdleTick : kBusyTick, [&] {
                return stop_ || poked_ || (phase == Phase::Sending && !queue_.empty());
            });
            if (stop_)
                break;
            poked_ = false;
            batch.swap(queue_);
            queue_.clear();
            queuedBytes_ = 0;
        }
        const TimePoint now = clock_();
        switch (phase) {
        case Phase::Idle:
            if (now >= next_attempt)
                attempt();
            break;
        case Phase::Resolving:
            if (lookup.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                addresses = lookup.get();
                tried = 0;
                if (addresses.empty())
                    fail("server " + address.host + " not found", false);
                else
                    open();
            } else if (now >= lookup_until) {
                fail("no answer looking up " + address.host, false);
            }
            break;
        case Phase::Opening:
            open();
            break;
        case Phase::Connecting: {
            const int rc = shout_get_connected(shout.get());
            if (rc == SHOUTERR_CONNECTED)
                connected();
            else if (rc == SHOUTERR_NOCONNECT || rc == SHOUTERR_SOCKET)
                unreachable(rc);
            else if (rc != SHOUTERR_BUSY && rc != SHOUTERR_UNCONNECTED && rc != SHOUTERR_RETRY)
                fail(Reason(rc, shout.get(), server, true), rc == SHOUTERR_NOLOGIN);
            else if (std::chrono::steady_clock::now() > connect_until)
                fail("no answer from " + server, false);
            break;
        }
        case Phase::Sending:
            for (const std::string &frame : batch) {
                const int rc =
                    shout_send(shout.get(), reinterpret_cast<const unsigned char *>(frame.data()),
                               frame.size());
                if (rc != SHOUTERR_SUCCESS && rc != SHOUTERR_BUSY) {
                    fail(Reason(rc, shout.get(), server, false), false);
                    break;
                }
            }
            if (phase == Phase::Sending &&
                shout_queuelen(shout.get()) > static_cast<ssize_t>(stalled_bytes))
                fail(server + " stopped reading", false);
            break;
        }
        batch.clear();
        std::lock_guard lock(mutex_);
        seen_ = now;
    }
    disconnect();
}

} // namespace broadcast
