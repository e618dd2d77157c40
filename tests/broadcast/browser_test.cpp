// A real browser on the local server: headless Chromium (Debian `chromium`)
// opens /listen and its <audio> element plays /listen.mp3. Chromium runs
// with a temporary profile and is driven through the DevTools protocol over
// its pipe (--remote-debugging-pipe: commands on its fd 3, answers on its
// fd 4, each message ended by a NUL byte), so no port is opened for it.
// Besides the page and its stream, Chromium asks for /favicon.ico on its
// own; the tab must still count as one listener.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "broadcast/streamed_out.h"
#include "stream_client.h"
#include "tone_source.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 30s;
constexpr const char *kChromium = "/usr/bin/chromium";

// The text of `"key":"value"` or `"key":number` after `from` in `message`.
std::optional<std::string> JsonValue(std::string_view message, std::string_view key,
                                     std::size_t from = 0) {
    const std::string quoted = "\"" + std::string(key) + "\":";
    std::size_t at = message.find(quoted, from);
    if (at == std::string_view::npos)
        return std::nullopt;
    at += quoted.size();
    if (at < message.size() && message[at] == '"') {
        const std::size_t end = message.find('"', at + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        return std::string(message.substr(at + 1, end - at - 1));
    }
    const std::size_t end = message.find_first_of(",}", at);
    return std::string(message.substr(at, end - at));
}

class HeadlessChromium {
public:
    // Starts Chromium on `url`; Running() says whether it did.
    explicit HeadlessChromium(const std::string &url) {
        profile_ = std::filesystem::temp_directory_path() /
                   ("velotune-chromium-" + std::to_string(getpid()));
        std::filesystem::create_directories(profile_);
        int commands[2];
        int answers[2];
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args = {
            kChromium,
            "--headless=new",
            "--user-data-dir=" + profile_.string(),
            "--remote-debugging-pipe",
            "--autoplay-policy=no-user-gesture-required",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-gpu",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--proxy-server=direct://",
        };
        // Chromium refuses to run as root with its sandbox, as CI runs.
        if (geteuid() == 0)
            args.emplace_back("--no-sandbox");
        args.push_back(url);
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(commands[0], 3);
            dup2(answers[1], 4);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(kChromium, argv.data());
            _exit(127);
        }
        close(commands[0]);
        close(answers[1]);
        to_ = commands[1];
        from_ = answers[0];
    }

    ~HeadlessChromium() {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto until = Clock::now() + 10s;
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                poll(nullptr, 0, 20);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
    }

    HeadlessChromium(const HeadlessChromium &) = delete;
    HeadlessChromium &operator=(const HeadlessChromium &) = delete;

    bool Running() const { return pid_ > 0 && to_ >= 0; }

    // Sends one command (`params` a JSON object, `session` "" for the
    // browser itself) and returns its answer, "" at the deadline.
    std::string Call(const std::string &method, const std::string &params,
                     const std::string &session, Clock::time_point until) {
        const int id = ++next_id_;
        std::string message = "{\"id\":" + std::to_string(id) + ",";
        if (!session.empty())
            message += "\"sessionId\":\"" + session + "\",";
        message += "\"method\":\"" + method + "\",\"params\":" + params + "}";
        message.push_back('\0');
        for (std::size_t sent = 0; sent < message.size();) {
            const ssize_t n = write(to_, message.data() + sent, message.size() - sent);
            if (n <= 0)
                return "";
            sent += static_cast<std::size_t>(n);
        }
        const std::string tag = "{\"id\":" + std::to_string(id) + ",";
        for (;;) {
            const std::size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                std::string answer = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (answer.rfind(tag, 0) == 0)
                    return answer;
                continue; // an event, or the answer to an earlier call
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd readable{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::filesystem::path profile_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int next_id_ = 0;
    std::string buffer_;
};

// The value of `expression` evaluated in the page, awaited when it is a
// promise; "" when there is none.
std::string Evaluate(HeadlessChromium &browser, const std::string &session,
                     const std::string &expression, Clock::time_point until) {
    const std::string answer = browser.Call("Runtime.evaluate",
                                            "{\"expression\":\"" + expression +
                                                "\",\"awaitPromise\":true,\"returnByValue\":true}",
                                            session, until);
    return JsonValue(answer, "value").value_or("");
}

TEST(Browser, ListenPagePlaysTheMp3StreamAsOneListener) {
    if (access(kChromium, X_OK) != 0)
        GTEST_FAIL() << kChromium << " is missing: scripts/install-deps installs it";
    broadcast::TDXAudioIn input(std::make_unique<broadcasttest::ToneSource>(440.0));
    broadcast::TWMStreamedOut out;
    out.Input = &input;
    out.DesiredBitrate = 128;
    out.ListenAddress = "127.0.0.1";
    // The tab and one player; the tab's side requests must leave room.
    out.MaxClients = 2;
    out.StationName = "Browser radio";
    out.Start();
    const auto until = Clock::now() + kDeadline;
    while (out.Status().state == broadcast::OutputState::Starting && Clock::now() < until)
        poll(nullptr, 0, 10);
    const broadcast::OutputStatus status = out.Status();
    ASSERT_EQ(status.state, broadcast::OutputState::Running) << status.error;

    HeadlessChromium browser("http://127.0.0.1:" + std::to_string(status.port) + "/listen");
    ASSERT_TRUE(browser.Running());
    // The page's target, then a session on it.
    std::string session;
    while (session.empty() && Clock::now() < until) {
        const std::string targets = browser.Call("Target.getTargets", "{}", "", until);
        const std::size_t page = targets.find("\"type\":\"page\"");
        if (page != std::string::npos) {
            const std::size_t start = targets.rfind('{', page);
            if (auto target = JsonValue(targets, "targetId", start)) {
                const std::string attached =
                    browser.Call("Target.attachToTarget",
                                 "{\"targetId\":\"" + *target + "\",\"flatten\":true}", "", until);
                session = JsonValue(attached, "sessionId").value_or("");
            }
        }
        if (session.empty())
            poll(nullptr, 0, 50);
    }
    ASSERT_FALSE(session.empty()) << "no page in Chromium";

    // The element's clock moves on while the stream plays.
    const std::string expression =
        "(() => { const a = document.querySelector('audio');"
        " return a ? (a.error ? -a.error.code : a.currentTime) : -100; })()";
    double first = -1.0;
    double latest = -1.0;
    while (Clock::now() < until) {
        const std::string answer = browser.Call(
            "Runtime.evaluate", "{\"expression\":\"" + expression + "\",\"returnByValue\":true}",
            session, until);
        if (auto value = JsonValue(answer, "value"))
            latest = std::strtod(value->c_str(), nullptr);
        // -100 until the page has loaded.
        ASSERT_TRUE(latest >= 0.0 || latest <= -100.0)
            << "the <audio> element failed: MediaError " << -latest;
        if (first < 0.0 && latest > 0.0)
            first = latest;
        if (first > 0.0 && latest >= first + 1.0)
            break;
        poll(nullptr, 0, 100);
    }
    ASSERT_GT(latest, -100.0) << "the page with its <audio> element never loaded";
    EXPECT_GT(first, 0.0) << "the <audio> element never started";
    EXPECT_GE(latest, first + 1.0) << "currentTime stopped at " << latest;
    EXPECT_EQ(Evaluate(browser, session, "document.title", until), "Browser radio");

    // What the browser asks for beside the page, from the page itself (the
    // icon as an image, as Chromium fetches it), answered with nothing.
    EXPECT_EQ(Evaluate(browser, session,
                       "Promise.all(['/favicon.ico', '/robots.txt',"
                       " '/apple-touch-icon-precomposed.png'].map(p => fetch(p,"
                       " {cache: 'no-store'}).then(r => r.status))).then(s => s.join(' '))",
                       until),
              "404 404 404");
    EXPECT_EQ(Evaluate(browser, session,
                       "new Promise(done => { const i = new Image();"
                       " i.onload = () => done('loaded'); i.onerror = () => done('none');"
                       " i.src = '/favicon.ico?' + Date.now(); })",
                       until),
              "none");
    EXPECT_EQ(out.Status().listeners, 1u);

    // The second slot is free for a player.
    const uint16_t port = out.Status().port;
    broadcasttest::RawClient player;
    ASSERT_TRUE(player.Connect(port));
    ASSERT_TRUE(player.Send(broadcasttest::GetRequest(
        port, "User-Agent: NSPlayer/12.00.19041\r\nPragma: xPlayStrm=1\r\n")));
    EXPECT_EQ(player.ReadHeaders(kDeadline).substr(0, 12), "HTTP/1.1 200");
    while (out.Status().listeners < 2 && Clock::now() < until)
        poll(nullptr, 0, 10);
    EXPECT_EQ(out.Status().listeners, 2u);
    out.Stop();
}

} // namespace
