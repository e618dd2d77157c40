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

#include "audio/base/back_off.h"
#include "broadcast/error.h"

namespace broadcast {

namespace {

using namespace std::chrono_literals;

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
    return refused ? audio::kLongestBackOff : audio::BackOff(failures, audio::FirstRetry::Waits);
}

// One server as the source's thread sees it: the phase of the current
// attempt, from the name lookup to the sending, or the wait before the
// next one, with what each phase holds. Source thread only.
class IcecastSource::Link {
public:
    // The first attempt is due at `now`.
    Link(IcecastSource &source, TimePoint now);
    ~Link() { disconnect(); }

    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Nothing to do but wait for the next attempt.
    bool Waiting() const { return phase_ == Phase::Waiting; }
    bool Sending() const { return phase_ == Phase::Sending; }

    // Takes the current phase as far as it goes at `now`, sending `frames`
    // (what was pushed since the last step) when the mount is ours.
    void Step(TimePoint now, const std::deque<std::string> &frames);

private:
    enum class Phase {
        Waiting,    // until deadline_, the next attempt
        Resolving,  // until deadline_, the name lookup
        Opening,    // addresses_[tried_] is to be connected to
        Connecting, // until deadline_, the connection and the login
        Sending,    // the mount is ours
    };

    void attempt(TimePoint now);
    void resolving(TimePoint now);
    void open(TimePoint now);
    void connecting(TimePoint now);
    void send(const std::deque<std::string> &frames, TimePoint now);
    void connected(TimePoint now);
    // A connection that could not be made moves on to the server's next
    // address before the attempt fails.
    void unreachable(int rc, TimePoint now);
    void fail(const std::string &reason, bool refused, TimePoint now);
    void disconnect();

    IcecastSource &source_;
    const Address address_;
    const std::string server_; // "host:port", as the status line names it
    const std::string where_;  // "host:port/mount"
    // One handle for the source's life, closed after every attempt: freeing
    // a handle that has a connection leaves the connection and its socket
    // behind (libshout 2.4), and a source that retries for hours would run
    // out of descriptors.
    const Shout shout_;
    const std::string setupError_; // "" when libshout took every setting
    bool opened_ = false;          // shout_open called since the last shout_close

    Phase phase_ = Phase::Waiting;
    TimePoint deadline_;
    unsigned failures_ = 0; // attempts failed in a row
    Lookup lookup_;
    std::vector<std::string> addresses_; // the server's, best first
    std::size_t tried_ = 0;              // the one being tried
};

IcecastSource::Link::Link(IcecastSource &source, TimePoint now)
    : source_(source), address_(ParseAddress(source.settings_.host, source.settings_.port)),
      server_(address_.host + ":" + std::to_string(address_.port)),
      where_(server_ + source.settings_.mount), shout_(shout_new()),
      setupError_(shout_ ? Configure(shout_.get(), source.settings_, address_.port,
                                     HeaderText(source.settings_.name),
                                     HeaderText(source.settings_.description), source.bitrateBps_,
                                     source.sampleRateHz_, source.channels_)
                         : "out of memory"),
      deadline_(now) {}

void IcecastSource::Link::Step(TimePoint now, const std::deque<std::string> &frames) {
    switch (phase_) {
    case Phase::Waiting:
        if (now >= deadline_)
            attempt(now);
        break;
    case Phase::Resolving:
        resolving(now);
        break;
    case Phase::Opening:
        open(now);
        break;
    case Phase::Connecting:
        connecting(now);
        break;
    case Phase::Sending:
        send(frames, now);
        break;
    }
}

void IcecastSource::Link::attempt(TimePoint now) {
    source_.setStatus(IcecastState::Connecting, "Icecast: connecting to " + where_);
    if (!setupError_.empty()) {
        fail(setupError_, false, now);
        return;
    }
    // The deadline is set before the lookup starts, so that whatever sees
    // the lookup begun (a resolver that is called at once, a clock moved on
    // meanwhile) also finds its deadline.
    phase_ = Phase::Resolving;
    deadline_ = now + kConnectDeadline;
    lookup_ = StartLookup(source_.resolve_, address_.host);
}

void IcecastSource::Link::resolving(TimePoint now) {
    if (lookup_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        addresses_ = lookup_.get();
        tried_ = 0;
        if (addresses_.empty())
            fail("server " + address_.host + " not found", false, now);
        else
            open(now);
    } else if (now >= deadline_) {
        fail("no answer looking up " + address_.host, false, now);
    }
}

// Opens a connection to addresses_[tried_].
void IcecastSource::Link::open(TimePoint now) {
    disconnect();
    shout_t *s = shout_.get();
    if (shout_set_host(s, addresses_[tried_].c_str()) != SHOUTERR_SUCCESS) {
        fail(shout_get_error(s), false, now);
        return;
    }
    opened_ = true;
    const int rc = shout_open(s);
    if (rc == SHOUTERR_SUCCESS || rc == SHOUTERR_CONNECTED) {
        connected(now);
    } else if (rc == SHOUTERR_BUSY) {
        phase_ = Phase::Connecting;
        deadline_ = now + kConnectDeadline;
    } else if (rc == SHOUTERR_NOCONNECT || rc == SHOUTERR_SOCKET) {
        unreachable(rc, now);
    } else {
        fail(Reason(rc, s, server_, true), rc == SHOUTERR_NOLOGIN, now);
    }
}

void IcecastSource::Link::connecting(TimePoint now) {
    const int rc = shout_get_connected(shout_.get());
    if (rc == SHOUTERR_CONNECTED)
        connected(now);
    else if (rc == SHOUTERR_NOCONNECT || rc == SHOUTERR_SOCKET)
        unreachable(rc, now);
    else if (rc != SHOUTERR_BUSY && rc != SHOUTERR_UNCONNECTED && rc != SHOUTERR_RETRY)
        fail(Reason(rc, shout_.get(), server_, true), rc == SHOUTERR_NOLOGIN, now);
    else if (now >= deadline_)
        fail("no answer from " + server_, false, now);
}

void IcecastSource::Link::send(const std::deque<std::string> &frames, TimePoint now) {
    for (const std::string &frame : frames) {
        const int rc = shout_send(
            shout_.get(), reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
        if (rc != SHOUTERR_SUCCESS && rc != SHOUTERR_BUSY) {
            fail(Reason(rc, shout_.get(), server_, false), false, now);
            return;
        }
    }
    if (shout_queuelen(shout_.get()) > static_cast<ssize_t>(source_.stallBytes_))
        fail(server_ + " stopped reading", false, now);
}

void IcecastSource::Link::connected(TimePoint now) {
    const std::string &header = source_.header_;
    if (!header.empty()) {
        const int rc = shout_send(
            shout_.get(), reinterpret_cast<const unsigned char *>(header.data()), header.size());
        if (rc != SHOUTERR_SUCCESS && rc != SHOUTERR_BUSY) {
            fail(Reason(rc, shout_.get(), server_, false), false, now);
            return;
        }
    }
    phase_ = Phase::Sending;
    failures_ = 0;
    source_.setStatus(IcecastState::Sending, "Icecast: sending to " + where_);
}

void IcecastSource::Link::unreachable(int rc, TimePoint now) {
    if (++tried_ < addresses_.size())
        phase_ = Phase::Opening;
    else
        fail(Reason(rc, shout_.get(), server_, true), false, now);
}

void IcecastSource::Link::fail(const std::string &reason, bool refused, TimePoint now) {
    disconnect();
    lookup_ = {};
    ++failures_;
    const std::chrono::seconds wait = IcecastBackOff(failures_, refused);
    phase_ = Phase::Waiting;
    deadline_ = now + wait;
    source_.setStatus(IcecastState::Waiting, "Icecast: " + reason + ", retrying in " +
                                                 std::to_string(wait.count()) + " s");
}

void IcecastSource::Link::disconnect() {
    if (opened_)
        shout_close(shout_.get());
    opened_ = false;
}

IcecastSource::IcecastSource(IcecastSettings settings, uint32_t bitrate_bps,
                             uint32_t sample_rate_hz, uint16_t channels, std::string header,
                             std::function<void(const IcecastStatus &)> on_change, Clock clock,
                             Resolver resolve)
    : settings_(std::move(settings)), bitrateBps_(bitrate_bps), sampleRateHz_(sample_rate_hz),
      channels_(channels), header_(std::move(header)), onChange_(std::move(on_change)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      resolve_(resolve ? std::move(resolve) : Resolver(&LookUp)),
      stallBytes_(std::size_t{bitrate_bps} / 8 * kStallSeconds.count()) {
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
        while (queuedBytes_ > stallBytes_ && !queue_.empty()) {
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
        if (state == IcecastState::Connecting)
            ++status_.attempts;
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

    Link link(*this, clock_());
    std::deque<std::string> frames;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, link.Waiting() ? kIdleTick : kBusyTick,
                           [&] { return stop_ || poked_ || (link.Sending() && !queue_.empty()); });
            if (stop_)
                break;
            poked_ = false;
            frames.swap(queue_);
            queue_.clear();
            queuedBytes_ = 0;
        }
        const TimePoint now = clock_();
        link.Step(now, frames);
        frames.clear();
        std::lock_guard lock(mutex_);
        seen_ = now;
    }
}

} // namespace broadcast
