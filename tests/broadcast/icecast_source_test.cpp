/*
 * Tests the Icecast source against a real Icecast server that the fixture starts, kills and
 * restarts. The first two tests check the back-off table and the settings check. The rest are full
 * runs: a ToneFeeder encodes a 440 Hz tone and pushes it while the test waits on the source's
 * status. Every status callback wakes the fixture's condition variable, and WaitFor re-reads
 * Status() under the fixture's mutex until a predicate holds or kDeadline passes. Where retry
 * timing matters, a ManualClock drives the back-off and Poke makes the source look at it again.
 * OutputToIcecast repeats the checks through the streaming output, which also serves local
 * listeners.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broadcast/error.h"
#include "broadcast/icecast_source.h"
#include "broadcast/mp3_encoder.h"
#include "broadcast/streamed_out.h"
#include "icecast_server.h"
#include "stream_client.h"
#include "tone_source.h"

namespace {

using namespace std::chrono_literals;
using broadcast::IcecastSettings;
using broadcast::IcecastSource;
using broadcast::IcecastState;
using broadcast::IcecastStatus;
using Clock = std::chrono::steady_clock;

// Bound on every wait for a status, a decode or a resolver call. A wait that runs out returns the
// status as it stands, and the assertion after it then reports the failure.
constexpr auto kDeadline = 20s;
// The password the fixture's server is configured with. The tests also check that it never appears
// in a status line or in ffprobe's output.
constexpr const char *kPassword = "s3cret-source";

// The cases give 2^(n-1) seconds for n failures, so 5 failures wait 16 s and 6 would wait 32,
// capped at 30. A refusal waits 30 s whatever the count.
TEST(IcecastBackOff, DoublesFromOneSecondToThirtyAndRefusalsWaitThirty) {
    struct Case {
        unsigned failures;
        bool refused;
        long seconds;
    };
    // 1000 failures must still give 30: a plain doubling that many times would overflow any
    // integer type.
    const Case cases[] = {{1, false, 1},  {2, false, 2},  {3, false, 4},  {4, false, 8},
                          {5, false, 16}, {6, false, 30}, {7, false, 30}, {1000, false, 30},
                          {1, true, 30},  {3, true, 30}};
    for (const Case &c : cases) {
        // The message names the case by its failure count and "refused", so a failing row
        // identifies itself.
        EXPECT_EQ(broadcast::IcecastBackOff(c.failures, c.refused).count(), c.seconds)
            << c.failures << (c.refused ? " refused" : "");
    }
}

// Each case sets only host, port, mount and password on otherwise default settings. An empty
// expected error means the settings are accepted.
TEST(CheckIcecastSettings, RefusesWhatCannotBeSent) {
    struct Case {
        const char *name;
        std::string host;
        uint32_t port;
        std::string mount;
        std::string password;
        std::string error;
    };
    const Case cases[] = {
        {"good", "radio.example", 8000, "/live", "pw", ""},
        {"http address with port", "http://radio.example:8443/", 8000, "/live.mp3", "pw", ""},
        {"tls address", "https://radio.example", 8000, "/live", "pw",
         "Icecast: TLS addresses are not supported"},
        {"other scheme", "ftp://radio.example", 8000, "/live", "pw",
         "Icecast: not an http:// address"},
        {"empty host", "", 8000, "/live", "pw", "Icecast: no server address"},
        {"space in host", "radio example", 8000, "/live", "pw", "Icecast: invalid server address"},
        {"port 0", "radio.example", 0, "/live", "pw", "Icecast: port 0 is out of range"},
        {"port 70000", "radio.example", 70000, "/live", "pw",
         "Icecast: port 70000 is out of range"},
        {"mount with a space", "radio.example", 8000, "/my live", "pw",
         "Icecast: invalid mount name"},
        {"mount with ..", "radio.example", 8000, "/../admin", "pw", "Icecast: invalid mount name"},
        {"mount without slash", "radio.example", 8000, "live", "pw", "Icecast: invalid mount name"},
        {"bare slash", "radio.example", 8000, "/", "pw", "Icecast: invalid mount name"},
        {"empty password", "radio.example", 8000, "/live", "", "Icecast: no password"},
    };
    for (const Case &c : cases) {
        IcecastSettings settings;
        settings.host = c.host;
        settings.port = c.port;
        settings.mount = c.mount;
        settings.password = c.password;
        EXPECT_EQ(broadcast::CheckIcecastSettings(settings), c.error) << c.name;
    }
}

// Encodes a 440 Hz tone to MP3 at the pace of the clock and pushes the
// frames to a source, as the streaming output's worker does.
class ToneFeeder {
public:
    // The thread starts in the constructor body, after source_ and stop_ are initialised, so
    // pushing begins as soon as the feeder exists.
    explicit ToneFeeder(IcecastSource &source) : source_(source) {
        thread_ = std::thread([this] { run(); });
    }
    // The stop flag is read once per round, so destruction can wait for one Encode, one Push and
    // the 50 ms sleep.
    ~ToneFeeder() {
        stop_ = true;
        thread_.join();
    }
    ToneFeeder(const ToneFeeder &) = delete;
    ToneFeeder &operator=(const ToneFeeder &) = delete;

private:
    void run() {
        // 48 kHz, two channels, 16 bits. The encoder is given the same 128000 that MakeSource
        // passes to the source.
        const broadcast::CaptureFormat format{48000, 2, 16};
        broadcast::Mp3Encoder encoder(format, 128000);
        const auto started = Clock::now();
        uint64_t produced = 0;
        std::vector<uint8_t> pcm;
        std::vector<std::string> frames;
        while (!stop_) {
            // Samples due are elapsed seconds times 48000, e.g. 0.05 s gives 2400. A round that
            // starts late therefore generates more samples, and the stream keeps the pace of the
            // clock.
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            const auto due = static_cast<uint64_t>(elapsed * format.sample_rate_hz);
            pcm.clear();
            for (; produced < due; ++produced) {
                // The phase comes from the absolute sample index, so the tone is continuous across
                // rounds. The amplitude is 16000, within int16_t; sample 0 is 0.
                const auto sample = static_cast<int16_t>(std::lround(
                    16000.0 * std::sin(2.0 * std::numbers::pi * 440.0 *
                                       static_cast<double>(produced) / format.sample_rate_hz)));
                // The same sample goes to both channels, low byte first, making four bytes per
                // sample frame.
                for (int c = 0; c < 2; ++c) {
                    pcm.push_back(static_cast<uint8_t>(sample & 0xff));
                    pcm.push_back(static_cast<uint8_t>((sample >> 8) & 0xff));
                }
            }
            // Cleared each round so that Push receives only this round's frames.
            frames.clear();
            encoder.Encode(pcm.data(), pcm.size(), false, frames);
            source_.Push(frames);
            std::this_thread::sleep_for(50ms);
        }
    }

    // A reference: in every test the feeder is declared after its source, so it is destroyed, and
    // its thread joined, before the source goes.
    IcecastSource &source_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The test's clock for the back-off: moves only when told.
struct ManualClock {
    // Guards now: the source's thread reads it through Now while the test calls Advance.
    std::mutex mutex;
    Clock::time_point now = Clock::now();
    Clock::time_point Now() {
        std::lock_guard lock(mutex);
        return now;
    }
    void Advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex);
        now += by;
    }
};

class Icecast : public testing::Test {
protected:
    // Uses the default Gate front, so Port() is the gate's port. That port is bound at
    // construction, so Settings can use it before Start.
    Icecast() : server_(kPassword) {}

    // A failure says what became of the server: a server that died is the
    // first thing to rule out.
    void TearDown() override {
        // The diagnosis is added only on failure. It comes before the fixture's members are
        // destroyed, so the server and its logs still exist.
        if (HasFailure())
            ADD_FAILURE() << server_.Diagnosis();
    }

    IcecastSettings Settings(const std::string &password = kPassword) const {
        IcecastSettings settings;
        settings.host = "127.0.0.1";
        settings.port = server_.Port();
        settings.mount = "/velotune.mp3";
        settings.password = password;
        settings.name = "Velotune Test Radio";
        settings.description = "A tone";
        return settings;
    }

    // The status callback takes mutex_ before notifying. A change therefore cannot land between
    // WaitFor's check of the predicate and its sleep, where the notification would be lost.
    std::unique_ptr<IcecastSource> MakeSource(const IcecastSettings &settings,
                                              IcecastSource::Clock clock = {},
                                              IcecastSource::Resolver resolve = {}) {
        return std::make_unique<IcecastSource>(
            settings, 128000, 48000, 2, "",
            [this](const IcecastStatus &) {
                std::lock_guard lock(mutex_);
                changed_.notify_all();
            },
            std::move(clock), std::move(resolve));
    }

    IcecastStatus WaitFor(const IcecastSource &source,
                          const std::function<bool(const IcecastStatus &)> &ready) {
        std::unique_lock lock(mutex_);
        // The predicate is checked first and on every wake. The status is returned whether or not
        // it held, and callers assert on it.
        changed_.wait_for(lock, kDeadline, [&] { return ready(source.Status()); });
        return source.Status();
    }
    IcecastStatus WaitState(const IcecastSource &source, IcecastState state) {
        return WaitFor(source, [state](const IcecastStatus &s) { return s.state == state; });
    }

    // ffprobe's view of the mount: the codec and the station's name.
    std::string Probe(const std::string &mount) const {
        // timeout bounds a hung ffprobe. Stderr is merged so that a failed probe's error appears
        // in the expectation's message. The URL is single-quoted for the shell.
        const std::string command =
            "timeout 20 ffprobe -v error -show_entries stream=codec_name:format_tags=icy-name "
            "-of default=noprint_wrappers=1 '" +
            server_.Url(mount) + "' 2>&1";
        std::string output;
        // If popen fails, output stays empty and the caller's find expectations fail on it.
        if (FILE *pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            pclose(pipe);
        }
        return output;
    }

    void ExpectTheToneOnTheMount(const std::string &mount) const {
        const auto decoded = broadcasttest::DecodeStream(server_.Url(mount), 2.0, kDeadline, "mp3");
        ASSERT_EQ(decoded.error, "");
        EXPECT_EQ(decoded.codec, "mp3");
        // At least 96000 samples must be decoded before the frequency is measured. The tone must
        // come out within 2 Hz of 440.
        ASSERT_GE(decoded.samples.size(), 48000u * 2);
        EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(decoded.samples, 48000, 24000), 440.0,
                    2.0);
    }

    broadcasttest::IcecastServer server_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

TEST_F(Icecast, MountCarriesMp3WithTheStationNameAndTheTone) {
    ASSERT_TRUE(server_.Start());
    auto source = MakeSource(Settings());
    ToneFeeder feeder(*source);
    const IcecastStatus sending = WaitState(*source, IcecastState::Sending);
    ASSERT_EQ(sending.state, IcecastState::Sending) << sending.line;
    EXPECT_EQ(sending.line,
              "Icecast: sending to 127.0.0.1:" + std::to_string(server_.Port()) + "/velotune.mp3");
    // One attempt: the first connection to the ready server succeeded.
    EXPECT_EQ(sending.attempts, 1u);
    const std::string probed = Probe("/velotune.mp3");
    EXPECT_NE(probed.find("codec_name=mp3"), std::string::npos) << probed;
    EXPECT_NE(probed.find("TAG:icy-name=Velotune Test Radio"), std::string::npos) << probed;
    ExpectTheToneOnTheMount("/velotune.mp3");
    // The password appears nowhere the user or a listener reads.
    EXPECT_EQ(source->Status().line.find(kPassword), std::string::npos);
    EXPECT_EQ(probed.find(kPassword), std::string::npos);
}

TEST_F(Icecast, MountComesBackAfterIcecastIsKilledAndRestarted) {
    ASSERT_TRUE(server_.Start());
    auto source = MakeSource(Settings());
    ToneFeeder feeder(*source);
    ASSERT_EQ(WaitState(*source, IcecastState::Sending).state, IcecastState::Sending);

    // Kill closes the gate first, so the source's connection is cut as by a crash rather than by
    // an orderly end of stream.
    server_.Kill();
    const IcecastStatus lost = WaitState(*source, IcecastState::Waiting);
    ASSERT_EQ(lost.state, IcecastState::Waiting);
    // rfind at position 0 is a prefix test: the retry delay that follows is not fixed.
    EXPECT_EQ(lost.line.rfind("Icecast: connection lost to 127.0.0.1:" +
                                  std::to_string(server_.Port()) + ", retrying in ",
                              0),
              0u)
        << lost.line;

    ASSERT_TRUE(server_.Start());
    const IcecastStatus back = WaitState(*source, IcecastState::Sending);
    ASSERT_EQ(back.state, IcecastState::Sending) << back.line;
    // At least one failed attempt lies between the two sends.
    EXPECT_GE(back.attempts, 2u);
    ExpectTheToneOnTheMount("/velotune.mp3");
}

TEST_F(Icecast, ASourceRetryingWhileTheServerStartsSlowlyGetsThrough) {
    // Made before the server starts, so its first attempts meet the gate's port bound but not
    // listening, and are refused.
    auto source = MakeSource(Settings());
    ToneFeeder feeder(*source);
    ASSERT_EQ(WaitState(*source, IcecastState::Waiting).state, IcecastState::Waiting);
    // Icecast 2.4.4 crashes on a connection it accepts before its statistics
    // thread has run; with that thread a second late, the source's next
    // retries fall while the server starts.
    server_.StartThreadsLate(VELOTUNE_LATE_THREADS_MODULE, 1s);
    ASSERT_TRUE(server_.Start());
    const IcecastStatus back = WaitState(*source, IcecastState::Sending);
    ASSERT_EQ(back.state, IcecastState::Sending) << back.line;
    ExpectTheToneOnTheMount("/velotune.mp3");
}

TEST_F(Icecast, WrongPasswordShowsItsLineAndIsRetriedNoFasterThanEveryThirtySeconds) {
    ASSERT_TRUE(server_.Start());
    ManualClock clock;
    // Only the back-off clock is manual. The connection itself runs in real time, so the first
    // refusal arrives without any Advance.
    auto source = MakeSource(Settings("wrong"), [&clock] { return clock.Now(); });
    const IcecastStatus refused = WaitState(*source, IcecastState::Waiting);
    ASSERT_EQ(refused.state, IcecastState::Waiting);
    // A refusal waits 30 s even on the first attempt, as in the back-off table.
    EXPECT_EQ(refused.line, "Icecast: wrong user or password, or mount in use, retrying in 30 s");
    EXPECT_EQ(refused.attempts, 1u);
    // The server logs every source request (loglevel 4), so the count of mount mentions grows with
    // each attempt that reaches it.
    const auto logged = [this] {
        return broadcasttest::CountOf(server_.ErrorLog(), "/velotune.mp3");
    };
    const std::size_t after_one = logged();
    EXPECT_GT(after_one, 0u) << server_.ErrorLog();

    // 29 s later on the back-off clock: the source has looked and not retried.
    clock.Advance(29s);
    const auto at_29 = clock.Now();
    source->Poke();
    const auto until = Clock::now() + kDeadline;
    // Polled because a look that does not retry changes no status, and so gives no notification to
    // wait on.
    while (source->Seen() < at_29 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(source->Seen(), at_29);
    EXPECT_EQ(source->Status().attempts, 1u);
    // No new request reached the server at 29 s.
    EXPECT_EQ(logged(), after_one);

    // At 30 s it tries again, and is refused again.
    clock.Advance(1s);
    source->Poke();
    const IcecastStatus again = WaitFor(*source, [](const IcecastStatus &s) {
        return s.attempts == 2 && s.state == IcecastState::Waiting;
    });
    EXPECT_EQ(again.attempts, 2u);
    EXPECT_EQ(again.state, IcecastState::Waiting);
    EXPECT_GT(logged(), after_one);
}

TEST_F(Icecast, AMountInUseIsRefusedAndWaitsThirtySeconds) {
    ASSERT_TRUE(server_.Start());
    auto first = MakeSource(Settings());
    ToneFeeder feeder(*first);
    const IcecastStatus sending = WaitState(*first, IcecastState::Sending);
    ASSERT_EQ(sending.state, IcecastState::Sending) << sending.line << "\n" << server_.ErrorLog();
    // Same settings and mount as the first source, which already holds it.
    auto second = MakeSource(Settings());
    const IcecastStatus refused = WaitState(*second, IcecastState::Waiting);
    EXPECT_EQ(refused.line, "Icecast: wrong user or password, or mount in use, retrying in 30 s");
    // The first source keeps the mount.
    EXPECT_EQ(first->Status().state, IcecastState::Sending);
    ExpectTheToneOnTheMount("/velotune.mp3");
}

TEST_F(Icecast, AServerThatNeverAnswersGivesALineWithinTenSeconds) {
    // Listens and lets the kernel accept, but never reads or answers.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    IcecastSettings settings = Settings();
    settings.port = ntohs(address.sin_port);
    auto source = MakeSource(settings);
    const IcecastStatus silent = WaitState(*source, IcecastState::Waiting);
    // Closed only after the wait, so the source met a listening port for the whole attempt.
    close(fd);
    ASSERT_EQ(silent.state, IcecastState::Waiting);
    // The connection succeeded but no reply came. As a first failure, it waits 1 s.
    EXPECT_EQ(silent.line, "Icecast: no answer from 127.0.0.1:" + std::to_string(settings.port) +
                               ", retrying in 1 s");
}

TEST_F(Icecast, NothingListeningGivesALineAndRetries) {
    // The server is not started, so the connection to the gate's reserved port is refused.
    auto source = MakeSource(Settings());
    const IcecastStatus refused = WaitState(*source, IcecastState::Waiting);
    ASSERT_EQ(refused.state, IcecastState::Waiting);
    EXPECT_EQ(refused.line, "Icecast: cannot connect to 127.0.0.1:" +
                                std::to_string(server_.Port()) + ", retrying in 1 s");
    // Once the server is there, the back-off brings the source in.
    ASSERT_TRUE(server_.Start());
    const IcecastStatus back = WaitState(*source, IcecastState::Sending);
    EXPECT_EQ(back.state, IcecastState::Sending) << back.line;
}

// Sockets this process has open.
std::size_t OpenSockets() {
    std::size_t sockets = 0;
    // Counts descriptors whose link target starts with "socket:". The error_code overload turns a
    // descriptor that closed during the scan into an empty path rather than an exception.
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0)
            ++sockets;
    }
    return sockets;
}

TEST_F(Icecast, FailedAttemptsReleaseTheirSockets) {
    ManualClock clock;
    // Counted before the source exists. The gate's reserved socket is already open and stays open,
    // so it is in both counts.
    const std::size_t before = OpenSockets();
    auto source = MakeSource(Settings(), [&clock] { return clock.Now(); });
    // Nothing is started, so every attempt is refused. 30 s per round exceeds each back-off of 1,
    // 2, 4, 8 and 16 s, so every Poke starts the next attempt.
    for (unsigned attempt = 1; attempt <= 5; ++attempt) {
        const IcecastStatus failed = WaitFor(*source, [attempt](const IcecastStatus &s) {
            return s.attempts == attempt && s.state == IcecastState::Waiting;
        });
        ASSERT_EQ(failed.attempts, attempt) << failed.line;
        clock.Advance(30s);
        source->Poke();
    }
    EXPECT_LE(OpenSockets(), before);
}

TEST_F(Icecast, AServerNameThatDoesNotResolveGivesALineAndRetries) {
    IcecastSettings settings = Settings();
    // Names under .invalid never resolve, so the system resolver fails without a server being
    // involved.
    settings.host = "nonexistent.invalid";
    auto source = MakeSource(settings);
    const IcecastStatus missing = WaitState(*source, IcecastState::Waiting);
    ASSERT_EQ(missing.state, IcecastState::Waiting);
    // "not found", or "no answer looking up" where the name server is silent.
    EXPECT_NE(missing.line.find(" nonexistent.invalid"), std::string::npos) << missing.line;
    EXPECT_NE(missing.line.find(", retrying in 1 s"), std::string::npos) << missing.line;
}

TEST_F(Icecast, ALookupThatNeverAnswersGivesUpAndNeverHoldsTheSource) {
    // A resolver that answers only once the test lets it; it holds nothing
    // of the test's but the shared gate.
    struct Gate {
        // Local to this test and unrelated to IcecastServer's gate. asked counts resolver calls,
        // and opened wakes both the test and the blocked resolver.
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int asked = 0;
    };
    const auto gate = std::make_shared<Gate>();
    // Captures the gate by shared_ptr, so a resolver still blocked after the test ends does not
    // touch freed memory. Once released it returns no addresses.
    const auto resolve = [gate](const std::string &) {
        std::unique_lock lock(gate->mutex);
        ++gate->asked;
        gate->opened.notify_all();
        gate->opened.wait(lock, [&] { return gate->open; });
        return std::vector<std::string>{};
    };
    ManualClock clock;
    IcecastSettings settings = Settings();
    settings.host = "radio.example";
    auto source = MakeSource(
        settings, [&clock] { return clock.Now(); }, resolve);
    {
        // In its own block so that the mutex is released before the source is used again; the next
        // resolver call needs it to count itself.
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->opened.wait_for(lock, kDeadline, [&] { return gate->asked == 1; }));
    }
    // Still looking up: a lookup that has not answered does not by itself end the attempt.
    EXPECT_EQ(source->Status().state, IcecastState::Connecting);

    // Only the manual clock passing the connect deadline, plus a Poke, ends the stuck attempt.
    clock.Advance(IcecastSource::kConnectDeadline);
    source->Poke();
    const IcecastStatus silent = WaitState(*source, IcecastState::Waiting);
    EXPECT_EQ(silent.line, "Icecast: no answer looking up radio.example, retrying in 1 s");

    // The next attempt asks again, and the source ends while that lookup
    // still hangs: destroying it does not wait for the resolver.
    clock.Advance(1s);
    // The attempt after the first failure comes 1 s later, so this starts the second lookup.
    source->Poke();
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->opened.wait_for(lock, kDeadline, [&] { return gate->asked == 2; }));
    }
    // Must return while the resolver is still blocked; otherwise the test hangs here.
    source.reset();
    // Releases the resolver thread that is still waiting, after the source has gone.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->opened.notify_all();
}

TEST_F(Icecast, AnAddressThatRefusesMovesOnToTheServersNextOne) {
    ASSERT_TRUE(server_.Start());
    IcecastSettings settings = Settings();
    settings.host = "radio.example";
    // Nothing listens on the server's port at 127.0.0.2; Icecast is on 127.0.0.1.
    auto source = MakeSource(settings, {}, [](const std::string &host) {
        return host == "radio.example" ? std::vector<std::string>{"127.0.0.2", "127.0.0.1"}
                                       : std::vector<std::string>{};
    });
    ToneFeeder feeder(*source);
    const IcecastStatus sending = WaitState(*source, IcecastState::Sending);
    ASSERT_EQ(sending.state, IcecastState::Sending) << sending.line;
    // The line names the host as configured, not the address that answered.
    EXPECT_EQ(sending.line, "Icecast: sending to radio.example:" + std::to_string(server_.Port()) +
                                "/velotune.mp3");
    // Moving to the next address stays within one attempt.
    EXPECT_EQ(sending.attempts, 1u);
    ExpectTheToneOnTheMount("/velotune.mp3");
}

TEST_F(Icecast, UnusableSettingsThrowTheirLine) {
    IcecastSettings settings = Settings();
    settings.password.clear();
    try {
        // The constructor throws the same line that CheckIcecastSettings gives. FAIL is reached
        // only if it does not.
        MakeSource(settings);
        FAIL() << "no error";
    } catch (const broadcast::Error &error) {
        EXPECT_STREQ(error.what(), "Icecast: no password");
    }
}

TEST_F(Icecast, AVeryLongStationNameIsCutNotSent) {
    ASSERT_TRUE(server_.Start());
    IcecastSettings settings = Settings();
    settings.name = std::string(10000, 'n');
    auto source = MakeSource(settings);
    ToneFeeder feeder(*source);
    const IcecastStatus sending = WaitState(*source, IcecastState::Sending);
    ASSERT_EQ(sending.state, IcecastState::Sending) << sending.line << server_.ErrorLog();
    const std::string probed = Probe("/velotune.mp3");
    // The newline after the expected name shows it was cut to exactly kMaxTextBytes, not just to
    // something longer.
    EXPECT_NE(probed.find("TAG:icy-name=" + std::string(broadcast::kMaxTextBytes, 'n') + "\n"),
              std::string::npos)
        << probed.substr(0, 400);
}

// The streaming output with the Icecast source: the same capture goes to
// the mount and to the local listeners.
class OutputToIcecast : public Icecast {
protected:
    // out_ reads the 440 Hz tone through input_. Its status callback wakes the same condition
    // variable that the Icecast waits use.
    OutputToIcecast() : input_(std::make_unique<broadcasttest::ToneSource>(440.0)) {
        out_.Input = &input_;
        out_.DesiredBitrate = 128;
        out_.ListenAddress = "127.0.0.1";
        out_.SendToIcecast = true;
        out_.Icecast = Settings();
        out_.SetStatusCallback([this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
    }
    // Stopped before the members are destroyed, so no worker is left using input_ or calling back
    // into the fixture.
    ~OutputToIcecast() override { out_.Stop(); }

    broadcast::OutputStatus
    WaitOutput(const std::function<bool(const broadcast::OutputStatus &)> &ready) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kDeadline, [&] { return ready(out_.Status()); });
        return out_.Status();
    }
    broadcast::OutputStatus WaitSending() {
        return WaitOutput([](const broadcast::OutputStatus &s) {
            // A prefix test on the Icecast part of the status.
            return s.icecast.rfind("Icecast: sending to ", 0) == 0;
        });
    }

    broadcast::TDXAudioIn input_;
    broadcast::TWMStreamedOut out_;
};

TEST_F(OutputToIcecast, LocalListenersGoOnWhileIcecastIsDownAndTheMountComesBack) {
    ASSERT_TRUE(server_.Start());
    out_.Start();
    const broadcast::OutputStatus sending = WaitSending();
    ASSERT_EQ(sending.state, broadcast::OutputState::Running) << sending.error;
    ASSERT_NE(sending.port, 0);
    ExpectTheToneOnTheMount("/velotune.mp3");

    broadcasttest::RawClient local;
    ASSERT_TRUE(local.Connect(sending.port));
    ASSERT_TRUE(local.Send(broadcasttest::GetRequest(sending.port, "", "GET", "/listen.mp3")));
    ASSERT_EQ(local.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    std::size_t received = local.ReadBody(1, kDeadline).size();

    server_.Kill();
    const broadcast::OutputStatus lost = WaitOutput([](const broadcast::OutputStatus &s) {
        return s.icecast.find("retrying in") != std::string::npos;
    });
    EXPECT_NE(lost.icecast.find("retrying in"), std::string::npos) << lost.icecast;
    // The capture and the local listener go on meanwhile.
    EXPECT_EQ(lost.state, broadcast::OutputState::Running);
    // Bytes keep arriving locally while the mount is down: more than 8000 beyond those already
    // read.
    EXPECT_GT(local.ReadBody(received + 16000, kDeadline).size(), received + 8000);
    received = local.ReadBody(0, 0ms).size();

    ASSERT_TRUE(server_.Start());
    EXPECT_EQ(WaitSending().icecast.rfind("Icecast: sending to ", 0), 0u);
    ExpectTheToneOnTheMount("/velotune.mp3");
    EXPECT_GT(local.ReadBody(received + 16000, kDeadline).size(), received + 8000);
    // The same local client stayed connected across the Icecast restart.
    EXPECT_EQ(out_.Status().listeners, 1u);

    // Stop ends both: the local listener and the mount.
    out_.Stop();
    EXPECT_TRUE(local.WaitClosed(kDeadline));
    // Once stopped, the output reports no Icecast line.
    EXPECT_EQ(out_.Status().icecast, "");
    // Icecast drops the mount once it sees the source's connection close.
    const auto until = Clock::now() + kDeadline;
    std::string gone;
    // Each try is bounded at 5 s, and the whole loop by kDeadline. It ends at the first decode
    // that fails.
    while (gone.empty() && Clock::now() < until)
        gone = broadcasttest::DecodeStream(server_.Url("/velotune.mp3"), 0.1, 5s, "mp3").error;
    EXPECT_NE(gone, "");
}

TEST_F(OutputToIcecast, OggOpusMountCarriesTheNameAndTheToneAcrossARestart) {
    ASSERT_TRUE(server_.Start());
    // Changed before Start, which reads them.
    out_.DesiredBitrate = 96;
    out_.Icecast.mount = "/velotune.opus";
    out_.Icecast.format = broadcast::IcecastFormat::OggOpus;
    out_.Start();
    ASSERT_EQ(WaitSending().state, broadcast::OutputState::Running);
    // Its ASSERTs return only from the lambda, so a failure on the first call still lets the test
    // reach the restart.
    const auto expect_opus = [this] {
        const std::string probed = Probe("/velotune.opus");
        EXPECT_NE(probed.find("codec_name=opus"), std::string::npos) << probed;
        EXPECT_NE(probed.find("TAG:icy-name=Velotune Test Radio"), std::string::npos) << probed;
        const auto decoded =
            broadcasttest::DecodeStream(server_.Url("/velotune.opus"), 2.0, kDeadline, "ogg");
        ASSERT_EQ(decoded.error, "");
        EXPECT_EQ(decoded.codec, "opus");
        ASSERT_GE(decoded.samples.size(), 48000u * 2);
        EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(decoded.samples, 48000, 24000), 440.0,
                    2.0);
    };
    expect_opus();
    // A new connection starts again with the identification pages.
    server_.Kill();
    ASSERT_NE(WaitOutput([](const broadcast::OutputStatus &s) {
                  return s.icecast.find("retrying in") != std::string::npos;
              }).icecast.find("retrying in"),
              std::string::npos);
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(WaitSending().state, broadcast::OutputState::Running);
    // The probe after the restart finding the codec and the name shows the identification was sent
    // again on the new connection.
    expect_opus();
}

TEST_F(OutputToIcecast, IcecastAloneServesNothingLocally) {
    ASSERT_TRUE(server_.Start());
    out_.ServeLocally = false;
    out_.Start();
    const broadcast::OutputStatus sending = WaitSending();
    ASSERT_EQ(sending.state, broadcast::OutputState::Running) << sending.error;
    // With local serving off, no local port is opened, so the port is 0.
    EXPECT_EQ(sending.port, 0);
    EXPECT_EQ(broadcast::StatusLine(sending), "Streaming to Icecast");
    ExpectTheToneOnTheMount("/velotune.mp3");
}

TEST_F(OutputToIcecast, UnusableIcecastSettingsFailTheStartWithTheirLine) {
    // Refused by the settings check, so Start throws before anything runs.
    out_.Icecast.mount = "/a b";
    try {
        out_.Start();
        FAIL() << "started";
    } catch (const broadcast::Error &error) {
        EXPECT_STREQ(error.what(), "Icecast: invalid mount name");
    }
    // The failed Start leaves the output idle, not in a failed or running state.
    EXPECT_EQ(out_.Status().state, broadcast::OutputState::Idle);
}

} // namespace
