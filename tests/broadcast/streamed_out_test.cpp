/*
 * Drives TWMStreamedOut end to end on loopback, with a ToneSource standing in for the capture
 * device. The StreamedOut fixture wires in the tone, starts the output on a system-chosen port and
 * waits for status changes through the status callback and a condition variable. The tests talk to
 * the output through RawClient and DecodeStream and check the HTTP answer to each kind of request
 * and the listener limit shared by the Windows Media and MP3 streams. They also check
 * reconfiguration against a LoopbackServer that refuses every Icecast source, failed starts,
 * pausing and archiving. Further tests drop slow, stalled and malformed clients while the good
 * listeners keep receiving.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broadcast/listener_server.h"
#include "broadcast/streamed_out.h"
#include "stream_client.h"
#include "tests/support/loopback_server.h"
#include "tone_source.h"

namespace {

using namespace std::chrono_literals;
using broadcast::OutputState;
using broadcast::OutputStatus;
using broadcasttest::RawClient;
using broadcasttest::ToneSource;

// Bounds every wait in these tests, so a hang fails the test instead of blocking it.
constexpr auto kDeadline = 10s;

// Below 1000 the value is taken as kilobits per second, and from 1000 on as bits per second: 64
// gives 64000, 999 gives 999000 and 1000 stays 1000. The largest uint32_t comes back unchanged.
TEST(DesiredBitsPerSecond, BelowThousandCountsKilobits) {
    struct Case {
        uint32_t desired;
        uint64_t bps;
    };
    for (const Case &c : {Case{0, 0}, Case{64, 64000}, Case{320, 320000}, Case{999, 999000},
                          Case{1000, 1000}, Case{64000, 64000}, Case{0xffffffff, 0xffffffff}}) {
        EXPECT_EQ(broadcast::DesiredBitsPerSecond(c.desired), c.bps) << c.desired;
    }
}

// One output on a loopback port with a generated tone as its capture, and
// a way to wait for its status.
class StreamedOut : public testing::Test {
protected:
    // Port 0 lets the system choose a free port, which StartRunning reads back from the status.
    // MaxClients 0 shows up in the status as kDefaultMaxClients. tone_ is the ToneSource owned by
    // input_, downcast so that tests can set and read its counters.
    explicit StreamedOut(double tone_hz = 1000.0) : input_(std::make_unique<ToneSource>(tone_hz)) {
        tone_ = static_cast<ToneSource *>(&input_.Source());
        out_.Input = &input_;
        out_.DesiredBitrate = 64;
        out_.Port = 0;
        out_.MaxClients = 0;
        out_.ListenAddress = "127.0.0.1";
        // Each status change is counted and wakes WaitFor. Taking mutex_ before notifying means a
        // change cannot slip in between WaitFor's check and its sleep.
        out_.SetStatusCallback([this] {
            std::lock_guard lock(mutex_);
            ++changes_;
            changed_.notify_all();
        });
    }
    // Runs before any member is destroyed. mutex_ and changed_, which the status callback uses,
    // are declared after out_ and so are destroyed before it.
    ~StreamedOut() override { out_.Stop(); }

    // Waits until the status satisfies `ready`; the last status either way.
    OutputStatus WaitFor(const std::function<bool(const OutputStatus &)> &ready,
                         std::chrono::milliseconds deadline = kDeadline) {
        std::unique_lock lock(mutex_);
        // The predicate is checked at once and after each wake-up, so a status already reached
        // returns immediately. On timeout the current status is still returned, so the assertions
        // show what it was.
        changed_.wait_for(lock, deadline, [&] { return ready(out_.Status()); });
        return out_.Status();
    }
    OutputStatus WaitRunning() {
        return WaitFor([](const OutputStatus &s) { return s.state == OutputState::Running; });
    }
    OutputStatus WaitIdle() {
        return WaitFor([](const OutputStatus &s) { return s.state == OutputState::Idle; });
    }
    OutputStatus WaitListeners(unsigned count, std::chrono::milliseconds deadline = kDeadline) {
        return WaitFor([count](const OutputStatus &s) { return s.listeners == count; }, deadline);
    }
    // Start reports its failures only through the status, so the wait decides. EXPECT rather than
    // ASSERT lets the caller go on with whatever port the status reports.
    uint16_t StartRunning() {
        out_.Start();
        const OutputStatus status = WaitRunning();
        EXPECT_EQ(status.state, OutputState::Running) << status.error;
        return status.port;
    }

    // out_.Input points at this member. It is declared before out_, so it is destroyed after out_.
    broadcast::TDXAudioIn input_;
    ToneSource *tone_ = nullptr;
    broadcast::TWMStreamedOut out_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
};

// A socket listening on a free loopback port, which the output then cannot take.
struct BusyPort {
    // Binds port 0 on loopback and listens, then reads back the port the system gave. While this
    // socket is open, an output asked for that port finds it in use. A failure here is recorded
    // without ending the test.
    BusyPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback port to hold";
        port = ntohs(address.sin_port);
    }
    ~BusyPort() { close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

TEST_F(StreamedOut, CapturesWithTheComponentSettings) {
    const uint16_t port = StartRunning();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(tone_->open.load());
    EXPECT_EQ(tone_->device_number.load(), 0);
    // The device at its own rate in stereo for the MP3 stream, buffering the
    // component's Latency (100 ms) at the highest rate it may give.
    EXPECT_EQ(tone_->opened_rate_hz.load(), 48000u);
    EXPECT_EQ(tone_->opened_channels.load(), 2);
    EXPECT_EQ(tone_->opened_bits.load(), 16);
    EXPECT_EQ(tone_->buffer_frames.load(), 4800u);
    EXPECT_EQ(input_.PollingInterval(), 50ms);
    const OutputStatus status = out_.Status();
    // DesiredBitrate 64, read as kilobits, gives 64000 bit/s.
    EXPECT_EQ(status.bitrate_bps, 64000u);
    EXPECT_EQ(status.max_listeners, broadcast::kDefaultMaxClients);
    // The status line joins the port and the listener count with a middle dot (U+00B7).
    EXPECT_EQ(broadcast::StatusLine(status),
              "Streaming on port " + std::to_string(port) + " \u00b7 0 listeners");
    out_.Stop();
    EXPECT_EQ(out_.Status().state, OutputState::Idle);
    EXPECT_FALSE(tone_->open.load());
    EXPECT_EQ(broadcast::StatusLine(out_.Status()), "");
}

// What FFmpeg-based players (ffplay, mpv) and Windows Media clients get.
class Players : public StreamedOut, public testing::WithParamInterface<const char *> {};

// Both protocols are decoded through DecodeStream's default asf container. With DesiredBitrate 128
// the stream is expected to be 8000 Hz mono wmav2 at 128000 bit/s.
TEST_P(Players, DecodeTheToneAsWindowsMediaAudio) {
    out_.DesiredBitrate = 128;
    const uint16_t port = StartRunning();
    const std::string url = std::string(GetParam()) + "://127.0.0.1:" + std::to_string(port) + "/";
    const auto decoded = broadcasttest::DecodeStream(url, 3.0, kDeadline);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.codec, "wmav2");
    EXPECT_EQ(decoded.sample_rate_hz, 8000);
    EXPECT_EQ(decoded.channels, 1);
    EXPECT_EQ(decoded.bit_rate, 128000);
    // Three seconds at 8000 Hz is 24000 samples.
    ASSERT_GE(decoded.samples.size(), 8000u * 3);
    // The first 2048 samples (0.256 s) are left out of the measurement, and the 1000 Hz tone must
    // come out within 10 Hz.
    EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(decoded.samples, 8000, 2048), 1000.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Players, testing::Values("http", "mmsh"));

// What a browser gets at /listen.mp3, at each rate a device may give.
class Mp3Listeners : public StreamedOut, public testing::WithParamInterface<uint32_t> {
protected:
    // A 440 Hz tone replaces the fixture's 1000 Hz one.
    Mp3Listeners() : StreamedOut(440.0) {}
};

TEST_P(Mp3Listeners, DecodeTheToneAsStereoMp3AtTheDeviceRate) {
    const auto rate = static_cast<int>(GetParam());
    // Set before Start so that the capture opens at this rate and the MP3 stream carries it.
    tone_->device_rate_hz = GetParam();
    out_.DesiredBitrate = 128;
    const uint16_t port = StartRunning();
    const auto decoded = broadcasttest::DecodeStream(
        "http://127.0.0.1:" + std::to_string(port) + "/listen.mp3", 3.0, kDeadline, "mp3");
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.codec, "mp3");
    EXPECT_EQ(decoded.sample_rate_hz, rate);
    EXPECT_EQ(decoded.channels, 2);
    EXPECT_EQ(decoded.bit_rate, 128000);
    ASSERT_GE(decoded.samples.size(), static_cast<std::size_t>(rate) * 3);
    // Skips half a second (22050 samples at 44100 Hz) and allows an error of 2 Hz.
    EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(decoded.samples, rate,
                                                     static_cast<std::size_t>(rate) / 2),
                440.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, Mp3Listeners, testing::Values(44100u, 48000u));

TEST_F(StreamedOut, AnswersEachKindOfRequest) {
    const uint16_t port = StartRunning();
    struct Case {
        const char *name;
        std::string request;
        std::string status_line;
        std::string content_type;
        std::string body_start;  // "" when no body is expected
        std::string header = ""; // a further header line the answer carries
    };
    // 48000 Hz and 2 channels are the rate and channel count CapturesWithTheComponentSettings saw
    // the tone open with. 64 is the fixture's DesiredBitrate in kilobits.
    const std::string mp3_info =
        "ice-audio-info: ice-samplerate=48000;ice-bitrate=64;ice-channels=2";
    // Each case gives the request, the expected status-line prefix and, where not empty, a
    // Content-Type, one further whole header line and the first body bytes. The garbage case is
    // sent as it stands, with no Host line.
    const Case cases[] = {
        {"plain", broadcasttest::GetRequest(port, "User-Agent: mpv\r\n"), "HTTP/1.1 200",
         "video/x-ms-asf", std::string("\x30\x26\xb2\x75", 4)},
        {"wmp describe",
         broadcasttest::GetRequest(port, "User-Agent: NSPlayer/4.1.0.3856\r\nPragma: no-cache\r\n"),
         "HTTP/1.1 200", "application/x-mms-framed", "$H"},
        {"wmp play",
         broadcasttest::GetRequest(port, "User-Agent: NSPlayer/4.1.0.3856\r\nPragma: "
                                         "no-cache\r\nPragma: xPlayStrm=1\r\n"),
         "HTTP/1.1 200", "application/x-mms-framed", "$H"},
        {"head", broadcasttest::GetRequest(port, "", "HEAD"), "HTTP/1.1 200", "video/x-ms-asf", ""},
        {"post", broadcasttest::GetRequest(port, "Content-Length: 0\r\n", "POST"), "HTTP/1.1 405",
         "", ""},
        {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400", "", ""},
        {"other path", broadcasttest::GetRequest(port, "", "GET", "/stream.asf"), "HTTP/1.1 200",
         "video/x-ms-asf", std::string("\x30\x26\xb2\x75", 4)},
        {"listen page", broadcasttest::GetRequest(port, "", "GET", "/listen"), "HTTP/1.1 200",
         "text/html; charset=utf-8", "<!DOCTYPE html>", "Connection: close"},
        {"listen page head", broadcasttest::GetRequest(port, "", "HEAD", "/listen"), "HTTP/1.1 200",
         "text/html; charset=utf-8", ""},
        // MP3 from a frame's first byte, whatever player asks.
        {"listen mp3",
         broadcasttest::GetRequest(port, "User-Agent: Mozilla/5.0\r\nIcy-MetaData: 1\r\n", "GET",
                                   "/listen.mp3"),
         "HTTP/1.1 200", "audio/mpeg", "\xff", "icy-br: 64"},
        {"listen mp3 from a media player",
         broadcasttest::GetRequest(port, "User-Agent: NSPlayer/4.1.0.3856\r\n", "GET",
                                   "/listen.mp3"),
         "HTTP/1.1 200", "audio/mpeg", "\xff", mp3_info},
        {"listen mp3 head", broadcasttest::GetRequest(port, "", "HEAD", "/listen.mp3"),
         "HTTP/1.1 200", "audio/mpeg", "", mp3_info},
        {"listen mp3 post",
         broadcasttest::GetRequest(port, "Content-Length: 0\r\n", "POST", "/listen.mp3"),
         "HTTP/1.1 405", "", ""},
        {"favicon", broadcasttest::GetRequest(port, "", "GET", "/favicon.ico"), "HTTP/1.1 404",
         "text/plain", "Not Found", "Connection: close"},
        {"robots head", broadcasttest::GetRequest(port, "", "HEAD", "/robots.txt"), "HTTP/1.1 404",
         "text/plain", ""},
        {"an image fetch",
         broadcasttest::GetRequest(port, "Sec-Fetch-Dest: image\r\n", "GET", "/stream.asf"),
         "HTTP/1.1 404", "text/plain", "Not Found"},
        {"a media element",
         broadcasttest::GetRequest(port, "Sec-Fetch-Dest: video\r\n", "GET", "/stream.asf"),
         "HTTP/1.1 200", "video/x-ms-asf", std::string("\x30\x26\xb2\x75", 4)},
    };
    // Each case runs on its own connection, which is closed when the iteration ends.
    for (const Case &c : cases) {
        RawClient client;
        ASSERT_TRUE(client.Connect(port)) << c.name;
        ASSERT_TRUE(client.Send(c.request)) << c.name;
        const std::string headers = client.ReadHeaders(kDeadline);
        // Only the prefix up to the status code is compared, so the reason phrase may be anything.
        EXPECT_EQ(headers.substr(0, c.status_line.size()), c.status_line) << c.name << headers;
        if (!c.content_type.empty()) {
            EXPECT_NE(headers.find("Content-Type: " + c.content_type), std::string::npos)
                << c.name << headers;
        }
        if (!c.header.empty()) {
            // The CRLF after the header makes the match cover the whole value, so icy-br: 64
            // cannot match a longer number.
            EXPECT_NE(headers.find(c.header + "\r\n"), std::string::npos) << c.name << headers;
        }
        if (!c.body_start.empty()) {
            // ReadBody returns all the body bytes so far, which may already exceed what was asked
            // because of ReadHeaders' last read, so only the leading bytes are compared.
            EXPECT_EQ(
                client.ReadBody(c.body_start.size(), kDeadline).substr(0, c.body_start.size()),
                c.body_start)
                << c.name;
        }
        // No answer of any kind may use chunked transfer encoding.
        EXPECT_EQ(headers.find("chunked"), std::string::npos) << c.name;
    }
}

TEST_F(StreamedOut, WindowsMediaPlayerGetsHeaderThenDataChunks) {
    const uint16_t port = StartRunning();
    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(broadcasttest::GetRequest(
        port, "User-Agent: NSPlayer/4.1.0.3856\r\nPragma: xPlayStrm=1\r\n")));
    ASSERT_NE(client.ReadHeaders(kDeadline), "");
    // Each framed chunk opens with a two-byte tag, $H for the header and $D for data, followed by
    // a little-endian 16-bit length.
    std::string body = client.ReadBody(4, kDeadline);
    ASSERT_EQ(body.substr(0, 2), "$H");
    // The chunk is the 4 prefix bytes plus that length: length bytes 0x10 0x02 give 0x0210 = 528,
    // so header_bytes is 532.
    const std::size_t header_bytes =
        4 + (static_cast<uint8_t>(body[2]) | static_cast<std::size_t>(static_cast<uint8_t>(body[3]))
                                                 << 8);
    // Four bytes more reach the prefix of the next chunk, which must be a data chunk.
    body = client.ReadBody(header_bytes + 4, kDeadline);
    ASSERT_EQ(body.size(), header_bytes + 4);
    EXPECT_EQ(body.substr(header_bytes, 2), "$D");
}

TEST_F(StreamedOut, ListenerBeyondTheLimitGets503AndFreedSlotsAreReused) {
    out_.MaxClients = 2;
    const uint16_t port = StartRunning();
    RawClient first, second, third;
    for (RawClient *client : {&first, &second}) {
        ASSERT_TRUE(client->Connect(port));
        ASSERT_TRUE(client->Send(broadcasttest::GetRequest(port)));
        EXPECT_EQ(client->ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    }
    EXPECT_EQ(WaitListeners(2).listeners, 2u);
    EXPECT_EQ(broadcast::StatusLine(out_.Status()),
              "Streaming on port " + std::to_string(port) + " \u00b7 2 listeners");
    ASSERT_TRUE(third.Connect(port));
    ASSERT_TRUE(third.Send(broadcasttest::GetRequest(port)));
    // The third listener, over MaxClients 2, is refused with 503 and its connection is closed; the
    // count stays at 2.
    EXPECT_EQ(third.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 503");
    EXPECT_TRUE(third.WaitClosed(kDeadline));
    EXPECT_EQ(out_.Status().listeners, 2u);

    first.Close();
    // Waiting until the server has seen the close frees the slot before the next request arrives;
    // otherwise the request could be refused.
    EXPECT_EQ(WaitListeners(1).listeners, 1u);
    RawClient again;
    ASSERT_TRUE(again.Connect(port));
    ASSERT_TRUE(again.Send(broadcasttest::GetRequest(port)));
    EXPECT_EQ(again.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(WaitListeners(2).listeners, 2u);
}

TEST_F(StreamedOut, ListenersOfBothKindsCountAgainstMaxClients) {
    out_.MaxClients = 2;
    const uint16_t port = StartRunning();
    // Connects, sends a GET for `path` and returns the 12-character status prefix. EXPECT is used
    // because ASSERT cannot be used in a lambda that returns a value.
    const auto ask = [port](RawClient &client, std::string_view path) {
        EXPECT_TRUE(client.Connect(port));
        EXPECT_TRUE(client.Send(broadcasttest::GetRequest(port, "", "GET", path)));
        return client.ReadHeaders(kDeadline).substr(0, 12);
    };
    RawClient wma, mp3;
    EXPECT_EQ(ask(wma, "/"), "HTTP/1.1 200");
    EXPECT_EQ(ask(mp3, "/listen.mp3"), "HTTP/1.1 200");
    EXPECT_EQ(WaitListeners(2).listeners, 2u);
    // Both kinds of request are refused once both slots are taken, whichever kinds hold them.
    for (const char *path : {"/listen.mp3", "/"}) {
        RawClient refused;
        EXPECT_EQ(ask(refused, path), "HTTP/1.1 503") << path;
        EXPECT_TRUE(refused.WaitClosed(kDeadline)) << path;
    }
    // The page is no listener: it is served while the listeners are full.
    RawClient page;
    EXPECT_EQ(ask(page, "/listen"), "HTTP/1.1 200");
    // The page answer carries Connection: close, so ReadBody returns at the close even when fewer
    // than 4096 bytes came.
    EXPECT_NE(page.ReadBody(4096, kDeadline).find("<audio controls autoplay src=\"/listen.mp3\">"),
              std::string::npos);
    EXPECT_EQ(out_.Status().listeners, 2u);

    // Closing the MP3 listener frees a slot, which the next MP3 request takes.
    mp3.Close();
    EXPECT_EQ(WaitListeners(1).listeners, 1u);
    RawClient again;
    EXPECT_EQ(ask(again, "/listen.mp3"), "HTTP/1.1 200");
    EXPECT_EQ(WaitListeners(2).listeners, 2u);
}

// A browser tab on /listen: the page, its MP3 stream and the icons, robots
// and manifests it may ask for beside them take one listener slot.
TEST_F(StreamedOut, WhatABrowserAsksForBesideThePageTakesNoSlot) {
    out_.MaxClients = 2;
    const uint16_t port = StartRunning();
    const auto ask = [port](RawClient &client, std::string_view path, std::string_view extra) {
        EXPECT_TRUE(client.Connect(port));
        EXPECT_TRUE(client.Send(broadcasttest::GetRequest(port, extra, "GET", path)));
        return client.ReadHeaders(kDeadline).substr(0, 12);
    };
    RawClient page, tab;
    EXPECT_EQ(ask(page, "/listen", "Sec-Fetch-Dest: document\r\n"), "HTTP/1.1 200");
    EXPECT_EQ(ask(tab, "/listen.mp3", "Sec-Fetch-Dest: audio\r\n"), "HTTP/1.1 200");
    EXPECT_EQ(WaitListeners(1).listeners, 1u);
    // Each side request, including a repeated favicon, is answered 404 under Sec-Fetch-Dest: image
    // and then closed, and none of them adds a listener.
    for (const char *path :
         {"/favicon.ico", "/favicon.ico", "/robots.txt", "/apple-touch-icon-precomposed.png",
          "/apple-touch-icon.png", "/site.webmanifest"}) {
        RawClient side;
        EXPECT_EQ(ask(side, path, "Sec-Fetch-Dest: image\r\n"), "HTTP/1.1 404") << path;
        EXPECT_TRUE(side.WaitClosed(kDeadline)) << path;
    }
    EXPECT_EQ(out_.Status().listeners, 1u);
    // The second slot is still free for a player.
    RawClient player;
    // A Windows Media player request takes the remaining slot, which shows the side requests did
    // not hold it.
    EXPECT_EQ(ask(player, "/", "User-Agent: NSPlayer/12.00.19041\r\nPragma: xPlayStrm=1\r\n"),
              "HTTP/1.1 200");
    EXPECT_EQ(WaitListeners(2).listeners, 2u);
}

TEST_F(StreamedOut, TheStationNameNamesTheMp3StreamAndThePage) {
    struct Case {
        const char *name;
        std::string station;
        std::string icy_name; // the header line
        std::string title;    // in the page
    };
    // An empty name gives the default name, and non-ASCII text passes unchanged. Markup goes raw
    // into the header but is HTML-escaped in the title. CR and LF are removed, so the cookie text
    // stays part of the name rather than becoming a header line of its own.
    const Case cases[] = {
        {"default", "", "icy-name: Velotune web radio", "<title>Velotune web radio</title>"},
        {"given", "Night Radio \u00e9t\u00e9", "icy-name: Night Radio \u00e9t\u00e9",
         "<title>Night Radio \u00e9t\u00e9</title>"},
        {"markup", "<b>Rock</b> & \"Roll\"", "icy-name: <b>Rock</b> & \"Roll\"",
         "<title>&lt;b&gt;Rock&lt;/b&gt; &amp; &quot;Roll&quot;</title>"},
        {"a header smuggled", "Radio\r\nSet-Cookie: x=1", "icy-name: RadioSet-Cookie: x=1",
         "<title>RadioSet-Cookie: x=1</title>"},
    };
    for (const Case &c : cases) {
        out_.StationName = c.station;
        // Each case starts afresh with its own StationName and is stopped at the end of the
        // iteration.
        const uint16_t port = StartRunning();
        RawClient mp3, page;
        ASSERT_TRUE(mp3.Connect(port));
        ASSERT_TRUE(mp3.Send(broadcasttest::GetRequest(port, "", "GET", "/listen.mp3")));
        const std::string headers = mp3.ReadHeaders(kDeadline);
        // CRLF on both sides makes the match cover a whole header line.
        EXPECT_NE(headers.find("\r\n" + c.icy_name + "\r\n"), std::string::npos)
            << c.name << headers;
        // No line of the answer may begin with Set-Cookie.
        EXPECT_EQ(headers.find("\r\nSet-Cookie"), std::string::npos) << c.name << headers;
        ASSERT_TRUE(page.Connect(port));
        ASSERT_TRUE(page.Send(broadcasttest::GetRequest(port, "", "GET", "/listen")));
        ASSERT_NE(page.ReadHeaders(kDeadline), "");
        const std::string body = page.ReadBody(4096, kDeadline);
        EXPECT_NE(body.find(c.title), std::string::npos) << c.name << body;
        out_.Stop();
    }
}

// An Icecast server that refuses every source: it shows which mount each
// connection asked for, and the source that it refused waits 30 s.
class Reconfigured : public StreamedOut {
protected:
    // Every source goes to the LoopbackServer at mount /one, and the server answers each request
    // with 401.
    Reconfigured() {
        out_.SendToIcecast = true;
        out_.Icecast.host = "127.0.0.1";
        out_.Icecast.port = icecast_.Port();
        out_.Icecast.mount = "/one";
        out_.Icecast.password = "pw";
    }
    // Whether a source asked Icecast for `mount` (libshout asks more than
    // once on each attempt).
    bool Asked(const std::string &mount) {
        // Scans the requests in arrival order, waiting for each next one to arrive. It returns
        // true at the first request with this target, and false once no further request arrives
        // within kDeadline. Every call starts again from the first request.
        for (std::size_t count = 1; icecast_.WaitForRequests(count, kDeadline); ++count) {
            if (icecast_.Requests()[count - 1].target == mount)
                return true;
        }
        return false;
    }
    // Waits until the source was refused: it then waits 30 s, so each
    // request Icecast gets from now on comes from a new source.
    OutputStatus WaitRefused() {
        // Matches the text the output puts in its Icecast status after a refusal.
        return WaitFor([](const OutputStatus &s) {
            return s.icecast.find("retrying in 30 s") != std::string::npos;
        });
    }

    testsupport::LoopbackServer icecast_{
        testsupport::HttpResponse{401, "Unauthorized", {}, "Unauthorized\n"}};
};

TEST_F(Reconfigured, NewIcecastSettingsReconnectAtOnceAndLocalListenersStay) {
    const uint16_t port = StartRunning();
    RawClient listener;
    ASSERT_TRUE(listener.Connect(port));
    ASSERT_TRUE(listener.Send(broadcasttest::GetRequest(port, "", "GET", "/listen.mp3")));
    ASSERT_NE(listener.ReadHeaders(kDeadline), "");
    EXPECT_EQ(WaitListeners(1).listeners, 1u);
    EXPECT_TRUE(Asked("/one"));
    ASSERT_NE(WaitRefused().icecast.find("retrying in 30 s"), std::string::npos);

    // Refused, the first source waits 30 s; the new one connects now.
    out_.Icecast.mount = "/two";
    out_.StationName = "Renamed";
    out_.Reconfigure();
    EXPECT_TRUE(Asked("/two"));
    const OutputStatus status = out_.Status();
    // The local server survives Reconfigure: the port is the same and the listener connected
    // before it is still counted.
    EXPECT_EQ(status.port, port);
    EXPECT_EQ(status.listeners, 1u);
    // The size after at least one byte is the baseline; more must arrive after it, which shows the
    // listener is still being fed.
    const std::size_t before = listener.ReadBody(1, kDeadline).size();
    EXPECT_GT(listener.ReadBody(before + 4096, kDeadline).size(), before);

    RawClient page;
    ASSERT_TRUE(page.Connect(port));
    ASSERT_TRUE(page.Send(broadcasttest::GetRequest(port, "", "GET", "/listen")));
    ASSERT_NE(page.ReadHeaders(kDeadline), "");
    // The new StationName reaches the page at once.
    EXPECT_NE(page.ReadBody(4096, kDeadline).find("<title>Renamed</title>"), std::string::npos);

    // Sending no more: the source ends and says nothing further.
    out_.SendToIcecast = false;
    out_.Reconfigure();
    // With SendToIcecast off, the Icecast status becomes empty while the local listener remains.
    EXPECT_EQ(WaitFor([](const OutputStatus &s) { return s.icecast.empty(); }).icecast, "");
    EXPECT_EQ(out_.Status().listeners, 1u);
}

TEST_F(Reconfigured, TheLocalServerOpensAndClosesWhileIcecastGoesOn) {
    out_.ServeLocally = false;
    StartRunning();
    // With ServeLocally off nothing listens locally and the port reads 0; only the Icecast source
    // runs.
    EXPECT_EQ(out_.Status().port, 0);
    ASSERT_NE(WaitRefused().icecast.find("retrying in 30 s"), std::string::npos);
    // The number of requests so far. An equal count later shows that no new source was started.
    const std::size_t asked = icecast_.Requests().size();

    out_.ServeLocally = true;
    out_.Reconfigure();
    // The local server opens on a system-chosen port while the output keeps running.
    const uint16_t port = WaitFor([](const OutputStatus &s) { return s.port != 0; }).port;
    ASSERT_NE(port, 0);
    EXPECT_EQ(broadcast::StatusLine(out_.Status()),
              "Streaming on port " + std::to_string(port) + " \u00b7 0 listeners");
    RawClient listener;
    ASSERT_TRUE(listener.Connect(port));
    ASSERT_TRUE(listener.Send(broadcasttest::GetRequest(port)));
    EXPECT_EQ(listener.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(WaitListeners(1).listeners, 1u);

    out_.ServeLocally = false;
    out_.Reconfigure();
    // Closing the local server drops its listeners, and the port goes back to 0.
    EXPECT_EQ(WaitFor([](const OutputStatus &s) { return s.port == 0; }).listeners, 0u);
    EXPECT_TRUE(listener.WaitClosed(kDeadline));
    EXPECT_EQ(broadcast::StatusLine(out_.Status()), "Streaming to Icecast");
    // The same source goes on waiting: Icecast heard from no new one.
    EXPECT_EQ(icecast_.Requests().size(), asked);

    // A local server that cannot open: Icecast goes on, the line says why.
    BusyPort busy;
    // The held port makes the local server fail, while the output keeps running for Icecast.
    out_.Port = busy.port;
    out_.ServeLocally = true;
    out_.Reconfigure();
    const std::string in_use = "Port " + std::to_string(busy.port) + " is in use";
    // The failure shows as an error while the state is still Running, and the status line adds it
    // after the middle dot.
    const OutputStatus failed = WaitFor([](const OutputStatus &s) { return !s.error.empty(); });
    EXPECT_EQ(failed.state, OutputState::Running);
    EXPECT_EQ(broadcast::StatusLine(failed), "Streaming to Icecast \u00b7 " + in_use);

    // Nothing left to serve to: the stream ends with the reason.
    out_.SendToIcecast = false;
    out_.Reconfigure();
    const OutputStatus ended = WaitIdle();
    EXPECT_EQ(ended.state, OutputState::Idle);
    // The local server's error is kept as the reason the output went idle.
    EXPECT_EQ(ended.error, in_use);
}

TEST_F(Reconfigured, UnusableSettingsThrowAndChangeNothing) {
    StartRunning();
    // Waits until a source has reached Icecast, so that its status is not empty before the failed
    // Reconfigure.
    EXPECT_TRUE(Asked("/one"));
    // A mount with a space in it is refused. Reconfigure throws broadcast::Error, and the running
    // output and its source are left as they were.
    out_.Icecast.mount = "/a b";
    EXPECT_THROW(out_.Reconfigure(), broadcast::Error);
    EXPECT_EQ(out_.Status().state, OutputState::Running);
    EXPECT_NE(out_.Status().icecast, "");
}

// A thousand page requests at once, beyond the connections the server
// accepts: each is answered with the whole page or closed unanswered, and
// the server goes on serving.
TEST_F(StreamedOut, AThousandPageRequestsAtOnceAreServedOrRefusedCleanly) {
    // Page requests take no listener slot, so this limit of 10 refuses none of them. Any refusal
    // comes from the connections the server accepts.
    out_.MaxClients = 10;
    const uint16_t port = StartRunning();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // All threads capture by reference. Each thread opens its 250 connections and sends on
        // them before reading any answer, so up to 1000 requests are pending together.
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<RawClient>> clients;
            for (int i = 0; i < kPerThread; ++i) {
                auto client = std::make_unique<RawClient>();
                // A client whose connect fails sends nothing and reads no headers, so it counts as
                // refused.
                if (client->Connect(port))
                    client->Send(broadcasttest::GetRequest(port, "", "GET", "/listen"));
                clients.push_back(std::move(client));
            }
            for (auto &client : clients) {
                const std::string headers = client->ReadHeaders(kDeadline);
                if (headers.empty()) {
                    ++refused;
                } else if (headers.rfind("HTTP/1.1 200", 0) == 0 &&
                           client->ReadBody(65536, kDeadline).find("</html>") !=
                               std::string::npos) {
                    ++served;
                } else {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Every request ended in one of the two clean ways, and at least one was served.
    EXPECT_EQ(served + refused, kThreads * kPerThread);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(out_.Status().state, OutputState::Running);
    // The page requests left no listener behind.
    EXPECT_EQ(WaitListeners(0).listeners, 0u);

    // Afterwards the server still answers both a page request and an MP3 listener.
    RawClient page, mp3;
    ASSERT_TRUE(page.Connect(port));
    ASSERT_TRUE(page.Send(broadcasttest::GetRequest(port, "", "GET", "/listen")));
    EXPECT_EQ(page.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    ASSERT_TRUE(mp3.Connect(port));
    ASSERT_TRUE(mp3.Send(broadcasttest::GetRequest(port, "", "GET", "/listen.mp3")));
    EXPECT_EQ(mp3.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(WaitListeners(1).listeners, 1u);
}

TEST_F(StreamedOut, StartWhileRunningIsBusyAndChangesNothing) {
    const uint16_t port = StartRunning();
    // The changed settings must not take effect from the refused Start.
    out_.Port = port + 1;
    out_.DesiredBitrate = 320;
    try {
        out_.Start();
        FAIL() << "Start while running succeeded";
    } catch (const broadcast::Error &e) {
        EXPECT_STREQ(e.what(), "Component is Busy");
    }
    const OutputStatus status = out_.Status();
    EXPECT_EQ(status.state, OutputState::Running);
    EXPECT_EQ(status.port, port);
    EXPECT_EQ(status.bitrate_bps, 64000u);
    // The capture was opened only once, by the first Start.
    EXPECT_EQ(tone_->opens.load(), 1);
}

TEST_F(StreamedOut, StartWithoutInputFails) {
    out_.Input = nullptr;
    // Without an Input, Start throws at once instead of failing through the status.
    EXPECT_THROW(out_.Start(), broadcast::Error);
    EXPECT_EQ(out_.Status().state, OutputState::Idle);
}

TEST_F(StreamedOut, FailuresLeaveTheOutputIdleAndStartable) {
    BusyPort busy;
    struct Case {
        const char *name;
        uint32_t port;
        const char *capture_failure;
        std::string error;
    };
    // Port is a uint32_t, so 70000 and 0xfffffff6 reach the range check and appear unsigned in the
    // message. An empty capture_failure lets the tone open; a non-empty one is the failure text.
    const Case cases[] = {
        {"port in use", busy.port, "", "Port " + std::to_string(busy.port) + " is in use"},
        {"port above 65535", 70000, "", "Port 70000 is out of range"},
        {"negative port", 0xfffffff6u, "", "Port 4294967286 is out of range"},
        {"no capture device", 0, "No capture device", "No capture device"},
    };
    for (const Case &c : cases) {
        out_.Port = c.port;
        tone_->open_failure = c.capture_failure;
        const int closes_before = tone_->closes.load();
        const int opens_before = tone_->opens.load();
        // These failures do not throw. Start returns, and the output reports each failure by going
        // Idle with an error.
        out_.Start();
        const OutputStatus failed = WaitFor(
            [](const OutputStatus &s) { return s.state == OutputState::Idle && !s.error.empty(); });
        EXPECT_EQ(failed.state, OutputState::Idle) << c.name;
        EXPECT_EQ(failed.error, c.error) << c.name;
        EXPECT_EQ(broadcast::StatusLine(failed), c.error) << c.name;
        // The capture is tried once per start, whether the start fails or not.
        EXPECT_EQ(tone_->opens.load(), opens_before + 1) << c.name;
        // The capture opened for a failed start is closed again.
        EXPECT_FALSE(tone_->open.load()) << c.name;
        // A close is expected only when the capture opened; when the open itself fails, there is
        // nothing to close.
        if (c.capture_failure[0] == '\0') {
            EXPECT_EQ(tone_->closes.load(), closes_before + 1) << c.name;
        }

        // A later start with a good port and device works.
        tone_->open_failure = "";
        // With port 0 and no failure set, the output must start again from its failed state.
        out_.Port = 0;
        const uint16_t port = StartRunning();
        EXPECT_NE(port, 0) << c.name;
        EXPECT_EQ(out_.Status().error, "") << c.name;
        out_.Stop();
    }
}

// The status callback is called outside every lock of the output's and of
// its server's: a window slow to take the status holds up no listener.
TEST_F(StreamedOut, AStatusCallbackThatTakesItsTimeHoldsUpNoListener) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool open = false;
    } gate;
    // Calls made on the test thread itself pass the gate, so nothing the test calls blocks on it.
    const std::thread::id test_thread = std::this_thread::get_id();
    // Held on the output's threads until the gate opens.
    out_.SetStatusCallback([&] {
        if (std::this_thread::get_id() != test_thread) {
            std::unique_lock lock(gate.mutex);
            gate.held = true;
            gate.changed.notify_all();
            // Holds the output's calling thread blocked until the test opens the gate.
            gate.changed.wait(lock, [&] { return gate.open; });
        }
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    // Opening the gate releases every held callback.
    const auto open = [&gate] {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    };
    // However the test ends, the output stops without the gate's callback.
    struct Release {
        std::function<void()> open;
        broadcast::TWMStreamedOut &out;
        // Declared after gate, so it runs while gate still exists. It opens the gate so that Stop
        // cannot block on a held callback, then removes the callback that refers to the test's
        // locals.
        ~Release() {
            open();
            out.Stop();
            out.SetStatusCallback(nullptr);
        }
    } release{open, out_};

    out_.Start();
    {
        std::unique_lock lock(gate.mutex);
        // The output has made a status change on its own thread and is now held there.
        ASSERT_TRUE(gate.changed.wait_for(lock, kDeadline, [&] { return gate.held; }));
    }
    // The port is read directly, because StartRunning would wait on notifications that the held
    // callback has not yet sent.
    const uint16_t port = out_.Status().port;
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<RawClient>> listeners;
    // Two Windows Media listeners and one MP3 listener are answered while the callback is held.
    for (const char *path : {"/", "/listen.mp3", "/"}) {
        auto client = std::make_unique<RawClient>();
        ASSERT_TRUE(client->Connect(port)) << path;
        ASSERT_TRUE(client->Send(broadcasttest::GetRequest(port, "", "GET", path))) << path;
        EXPECT_EQ(client->ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200") << path;
        listeners.push_back(std::move(client));
    }
    EXPECT_EQ(out_.Status().state, OutputState::Running);

    open();
    // Once released, the held notifications arrive and the count reaches three.
    EXPECT_EQ(WaitListeners(3).listeners, 3u);
}

TEST_F(StreamedOut, StopEndsListenersPromptlyAndAllowsAStartAgain) {
    const uint16_t port = StartRunning();
    RawClient plain, mms;
    ASSERT_TRUE(plain.Connect(port));
    ASSERT_TRUE(plain.Send(broadcasttest::GetRequest(port)));
    ASSERT_TRUE(mms.Connect(port));
    ASSERT_TRUE(mms.Send(broadcasttest::GetRequest(port, "Pragma: xPlayStrm=1\r\n")));
    ASSERT_NE(plain.ReadHeaders(kDeadline), "");
    ASSERT_NE(mms.ReadHeaders(kDeadline), "");
    EXPECT_EQ(WaitListeners(2).listeners, 2u);

    // Stop is synchronous: by the time it returns, the state and the listener count are already
    // reset.
    out_.Stop();
    EXPECT_EQ(out_.Status().state, OutputState::Idle);
    EXPECT_EQ(out_.Status().listeners, 0u);
    // Stop has returned: the connections are already closed.
    EXPECT_TRUE(plain.WaitClosed(1s));
    EXPECT_TRUE(mms.WaitClosed(1s));
    // After Stop nothing answers on the old port: connecting, sending or getting headers fails.
    RawClient late;
    EXPECT_FALSE(late.Connect(port) && late.Send(broadcasttest::GetRequest(port)) &&
                 !late.ReadHeaders(1s).empty());

    // The same output starts again, on a port the system chooses.
    StartRunning();
}

TEST_F(StreamedOut, PauseSendsSilenceAndResumes) {
    const uint16_t port = StartRunning();
    out_.SetPaused(true);
    EXPECT_TRUE(out_.Status().paused);
    // The status line mentions the pause.
    EXPECT_NE(broadcast::StatusLine(out_.Status()).find("paused"), std::string::npos);
    // Listeners joining now start at the live edge, which is silent once
    // the packets muxed before the pause have left the log.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const auto silent = broadcasttest::DecodeStream(url, 2.0, kDeadline);
    ASSERT_EQ(silent.error, "");
    ASSERT_GE(silent.samples.size(), 8000u * 2);
    // The first second may still hold tone muxed before the pause.
    EXPECT_LT(broadcasttest::Rms(silent.samples, 8000), 0.01);

    out_.SetPaused(false);
    EXPECT_FALSE(out_.Status().paused);
    const auto tone = broadcasttest::DecodeStream(url, 3.0, kDeadline);
    ASSERT_EQ(tone.error, "");
    // After resuming the tone is back: the RMS past the first second is above 0.2, against below
    // 0.01 while paused.
    EXPECT_GT(broadcasttest::Rms(tone.samples, 8000), 0.2);
}

// A format is encoded only while something takes it. A player who comes
// to the Windows Media stream after none, while the browsers' MP3 goes on,
// gets it from an encoder started for it on the last moments of the
// capture: time stamps from those moments, not from the start of the
// stream, and nothing of the sound from before them.
TEST_F(StreamedOut, AFormatNobodyTakesIsNotEncodedAndStartsAfreshForItsNextListener) {
    const uint16_t port = StartRunning();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const auto tone = broadcasttest::DecodeStream(url, 1.0, kDeadline);
    ASSERT_EQ(tone.error, "");
    // One second of tone from the Windows Media stream confirms there was sound before the pause.
    EXPECT_GT(broadcasttest::Rms(tone.samples, 0), 0.2);
    // The decoder's connection is gone, so nobody takes the Windows Media format any more.
    EXPECT_EQ(WaitListeners(0).listeners, 0u);

    // Silence from now on. A browser listens meanwhile; what it receives
    // measures the stream's time: its burst of 1 s, then 3 s more.
    out_.SetPaused(true);
    RawClient browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.Send(broadcasttest::GetRequest(port, "", "GET", "/listen.mp3")));
    ASSERT_EQ(browser.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    // 4 s at 64 kbit/s: 4 × 64000 / 8 = 32000 bytes.
    const std::size_t mp3_bytes = 4 * 64000 / 8;
    ASSERT_GE(browser.ReadBody(mp3_bytes, kDeadline).size(), mp3_bytes);

    const auto next = broadcasttest::DecodeStream(url, 1.0, kDeadline);
    ASSERT_EQ(next.error, "");
    ASSERT_GE(next.samples.size(), 8000u);
    EXPECT_LT(broadcasttest::Rms(next.samples, 0), 0.01);
    // first_seconds is the time stamp of the new listener's first packet.
    EXPECT_GE(next.first_seconds, 0.0);
    EXPECT_LT(next.first_seconds, 3.0);
}

TEST_F(StreamedOut, FileNameArchivesTheStream) {
    // The process id in the name keeps parallel runs from sharing the file.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("broadcast_archive_" + std::to_string(getpid()) + ".asf");
    out_.FileName = path.string();
    StartRunning();
    // Two seconds of audio have been muxed once the log's live edge is past
    // them; wait on the listeners' view of the stream instead of a clock.
    const uint16_t port = out_.Status().port;
    ASSERT_EQ(broadcasttest::DecodeStream("http://127.0.0.1:" + std::to_string(port) + "/", 2.0,
                                          kDeadline)
                  .error,
              "");
    // Stopping ends the archive so that the whole file can be read.
    out_.Stop();
    // 60 s is more than was recorded, so decoding runs to the end of the file.
    const auto archived = broadcasttest::DecodeStream(path.string(), 60.0, kDeadline);
    // The file is removed before the assertions, so a failed assertion leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_EQ(archived.error, "");
    EXPECT_EQ(archived.codec, "wmav2");
    EXPECT_GT(archived.samples.size(), 8000u * 2);
    EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(archived.samples, 8000, 2048), 1000.0, 10.0);
}

TEST_F(StreamedOut, UnwritableArchiveFailsTheStart) {
    out_.FileName = "/nonexistent-dir/archive.asf";
    out_.Start();
    const OutputStatus status = WaitIdle();
    EXPECT_EQ(status.state, OutputState::Idle);
    // rfind at position 0 tests the message as a prefix, so any text may follow the path.
    EXPECT_EQ(status.error.rfind("Cannot write /nonexistent-dir/archive.asf", 0), 0u)
        << status.error;
}

// The largest DesiredBitrate: the encoder refuses it once its codec, frame and
// packet exist. Each failed start closes the capture again and, as the
// sanitizer build checks, leaks nothing.
TEST_F(StreamedOut, ABitrateTheEncoderRefusesFailsEveryStart) {
    // The largest uint32_t, which DesiredBitsPerSecond passes through unchanged as bits per
    // second.
    out_.DesiredBitrate = 0xffffffff;
    for (int start = 0; start < 20; ++start) {
        out_.Start();
        const OutputStatus status = WaitIdle();
        EXPECT_EQ(status.state, OutputState::Idle) << start;
        EXPECT_EQ(status.error.rfind("No suitable Windows Media Audio encoding", 0), 0u)
            << status.error;
        EXPECT_FALSE(tone_->open.load()) << start;
    }
    // One close for each of the 20 starts: the capture opened on every attempt and was closed
    // again.
    EXPECT_EQ(tone_->closes.load(), 20);
}

TEST_F(StreamedOut, SlowAndSilentClientsAreDisconnected) {
    // 320 kbit/s fills a stalled client's buffers sooner than the default rate.
    out_.DesiredBitrate = 320;
    const uint16_t port = StartRunning();
    // Sends half a request line and then nothing.
    RawClient slow;
    ASSERT_TRUE(slow.Connect(port));
    // Half a request line, with no end of headers.
    ASSERT_TRUE(slow.Send("GET / HT"));
    // Asks for the stream and never reads it.
    RawClient stalled;
    // A 4096-byte receive buffer, set before connecting, keeps the window small, so the server's
    // sends back up sooner.
    ASSERT_TRUE(stalled.Connect(port, 4096));
    ASSERT_TRUE(stalled.Send(broadcasttest::GetRequest(port)));
    // The stalled client counts as a listener once its request is taken.
    EXPECT_EQ(WaitListeners(1).listeners, 1u);
    // A good listener meanwhile keeps getting the stream.
    RawClient good;
    ASSERT_TRUE(good.Connect(port));
    ASSERT_TRUE(good.Send(broadcasttest::GetRequest(port)));
    ASSERT_NE(good.ReadHeaders(kDeadline), "");

    // The partial request is closed once kHeaderDeadline passes; kDeadline is added as a margin.
    EXPECT_TRUE(slow.WaitClosed(broadcast::ListenerServer::kHeaderDeadline + kDeadline));
    // Dropped once it is further behind than the log keeps (after the
    // socket buffers have filled); the good one stays.
    const OutputStatus status = WaitListeners(1, 30s);
    EXPECT_EQ(status.listeners, 1u);
    // A count of 0 returns at once without reading, giving how much the good client already holds.
    std::size_t before = good.ReadBody(0, 0ms).size();
    // Of the 40000 further bytes asked for, more than 20000 must arrive within kDeadline.
    EXPECT_GT(good.ReadBody(before + 40000, kDeadline).size(), before + 20000);
    EXPECT_TRUE(stalled.WaitClosed(kDeadline));
}

TEST_F(StreamedOut, Mp3ListenerThatNeverReadsIsDisconnected) {
    out_.DesiredBitrate = 320;
    const uint16_t port = StartRunning();
    RawClient stalled;
    ASSERT_TRUE(stalled.Connect(port, 4096));
    ASSERT_TRUE(stalled.Send(broadcasttest::GetRequest(port, "", "GET", "/listen.mp3")));
    EXPECT_EQ(WaitListeners(1).listeners, 1u);
    RawClient good;
    ASSERT_TRUE(good.Connect(port));
    ASSERT_TRUE(good.Send(broadcasttest::GetRequest(port, "", "GET", "/listen.mp3")));
    ASSERT_NE(good.ReadHeaders(kDeadline), "");
    // Both MP3 listeners are counted before the stalled one is dropped.
    EXPECT_EQ(WaitListeners(2).listeners, 2u);
    // Dropped once it is further behind than the log keeps; the good one stays.
    EXPECT_EQ(WaitListeners(1, 30s).listeners, 1u);
    std::size_t before = good.ReadBody(0, 0ms).size();
    EXPECT_GT(good.ReadBody(before + 40000, kDeadline).size(), before + 20000);
    EXPECT_TRUE(stalled.WaitClosed(kDeadline));
}

TEST_F(StreamedOut, MaliciousClientsDoNotDisturbPlayingListeners) {
    // Ten good listeners fill MaxClients, so every later connection comes beyond the limit.
    out_.MaxClients = 10;
    const uint16_t port = StartRunning();
    std::vector<std::unique_ptr<RawClient>> good;
    for (int i = 0; i < 10; ++i) {
        auto client = std::make_unique<RawClient>();
        ASSERT_TRUE(client->Connect(port));
        ASSERT_TRUE(client->Send(broadcasttest::GetRequest(port)));
        ASSERT_EQ(client->ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
        good.push_back(std::move(client));
    }
    EXPECT_EQ(WaitListeners(10).listeners, 10u);

    // The good listeners read all the while, on a thread of their own.
    std::atomic<bool> attacking{true};
    // Atomics can be neither copied nor moved, so the vector is built at its final size and never
    // resized.
    std::vector<std::atomic<std::size_t>> received(good.size());
    // On each pass, asks every listener for 64 KiB more than it holds, waiting at most 20 ms each,
    // and stores the listener's running total.
    std::thread readers([&] {
        while (attacking.load()) {
            for (std::size_t i = 0; i < good.size(); ++i)
                received[i] = good[i]->ReadBody(received[i] + 65536, 20ms).size();
        }
    });
    // Undisturbed: every good listener goes on receiving. At each stage of
    // the attack, waits until each has more than at the stage before.
    std::vector<std::size_t> seen(good.size(), 0);
    const auto expectEveryListenerReceives = [&](const char *stage) {
        for (std::size_t i = 0; i < good.size(); ++i) {
            const auto until = std::chrono::steady_clock::now() + kDeadline;
            // Polls every 10 ms, for up to kDeadline per listener, until the listener's total
            // grows past what the previous stage saw.
            while (received[i] <= seen[i] && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            EXPECT_GT(received[i], seen[i]) << "listener " << i << " " << stage;
            seen[i] = received[i];
        }
    };
    // Ends the readers also when an assertion below returns early.
    struct JoinReaders {
        std::atomic<bool> &attacking;
        std::thread &readers;
        void Join() {
            attacking = false;
            if (readers.joinable())
                readers.join();
        }
        // join_readers is declared after readers, so this runs first. A joinable std::thread
        // destroyed without a join would call std::terminate.
        ~JoinReaders() { Join(); }
    } join_readers{attacking, readers};

    std::vector<std::unique_ptr<RawClient>> slowloris;
    for (int i = 0; i < 5; ++i) {
        auto client = std::make_unique<RawClient>();
        ASSERT_TRUE(client->Connect(port));
        // An unfinished header line followed by nothing, which keeps the connection open until
        // kHeaderDeadline.
        ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        slowloris.push_back(std::move(client));
    }
    expectEveryListenerReceives("among idle clients");
    // Five malformed requests: a binary record, a request line with no path or version, an unknown
    // HTTP version, a header line with no colon, and a 3000-byte line. Each such connection must
    // be closed.
    const std::string garbage[] = {
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nBroken header line\r\n\r\n",
        std::string(3000, 'A') + "\r\n\r\n",
    };
    for (int i = 0; i < 1000; ++i) {
        RawClient client;
        ASSERT_TRUE(client.Connect(port)) << i;
        // The send result is ignored, because the server may close before all of it arrives.
        client.Send(garbage[i % std::size(garbage)]);
        ASSERT_TRUE(client.WaitClosed(kDeadline)) << i;
        // After every 250 connections the good listeners are checked again.
        if (i % 250 == 249)
            expectEveryListenerReceives("among garbage requests");
    }
    // Headers beyond what a request may take.
    RawClient oversized;
    ASSERT_TRUE(oversized.Connect(port));
    // A single 64 KiB header line. The server may close while it is being sent, so the send result
    // is ignored.
    oversized.Send(
        broadcasttest::GetRequest(port, "X-Big: " + std::string(64 * 1024, 'b') + "\r\n"));
    EXPECT_TRUE(oversized.WaitClosed(kDeadline));
    expectEveryListenerReceives("after oversized headers");
    for (auto &client : slowloris)
        EXPECT_TRUE(client->WaitClosed(broadcast::ListenerServer::kHeaderDeadline + kDeadline));
    expectEveryListenerReceives("after the idle clients were dropped");

    // The readers are stopped before the last check, which expects all ten listeners still
    // connected.
    join_readers.Join();
    EXPECT_EQ(out_.Status().listeners, 10u);
}

} // namespace
