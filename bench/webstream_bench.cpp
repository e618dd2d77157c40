// Web streaming under load, beside Icecast, everything on loopback:
//   - one running streaming output (broadcast/, a generated 1000 Hz tone as
//     its capture, 64 kbps) in a child process of its own, and this process
//     holding 10, then 100, then 1000 listeners that read the stream: first
//     the Windows Media stream, then, from a new output, the MP3 one;
//   - Debian's icecast2 started here with a configuration in a temporary
//     folder, fed the same tone by ffmpeg as a 64 kbps MP3 source, with the
//     same numbers of listeners.
// At each step: the server's CPU over the step, its resident set, and
// whether every listener stayed connected and kept receiving.
//
// VELOTUNE_BENCH_STEP_SECONDS: the measured time of each step (default 20).

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_process.h"
#include "broadcast/streamed_out.h"
#include "tests/broadcast/tone_source.h"

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;

constexpr int kBitrate_kbps = 64;
constexpr int kSteps[] = {10, 100, 1000};
constexpr int kMaxListeners = 1000;
constexpr auto kWarmUp = 3s; // listeners connected and past the opening burst

int stepSeconds() {
    return benchsupport::EnvCount("VELOTUNE_BENCH_STEP_SECONDS", 20);
}

// The child: runs the streaming output until SIGTERM, writing "port N" once
// it serves and "listeners N" every second to descriptor 3.
int serve() {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // Blocked before any thread starts, so that only sigtimedwait takes it.
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    RaiseOpenFileLimit();

    broadcast::TDXAudioIn input(std::make_unique<broadcasttest::ToneSource>(1000.0));
    broadcast::TWMStreamedOut output;
    output.Input = &input;
    output.DesiredBitrate = kBitrate_kbps;
    output.Port = 0;
    output.MaxClients = kMaxListeners;
    output.ListenAddress = "127.0.0.1";
    output.Start();
    const auto deadline = Clock::now() + 10s;
    while (output.Status().state == broadcast::OutputState::Starting && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const broadcast::OutputStatus started = output.Status();
    if (started.state != broadcast::OutputState::Running) {
        dprintf(3, "error %s\n", started.error.c_str());
        return 1;
    }
    dprintf(3, "port %u\n", started.port);
    const timespec second{1, 0};
    while (sigtimedwait(&terminate, nullptr, &second) < 0)
        dprintf(3, "listeners %u\n", output.Status().listeners);
    output.Stop();
    return 0;
}

// Listeners held by this process, read by one thread with epoll. Slots are
// allocated up front so that the reading thread never sees them move.
class Listeners {
public:
    Listeners() : slots_(kMaxListeners) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        reader_ = std::thread([this] { readLoop(); });
    }
    ~Listeners() {
        stopping_ = true;
        reader_.join();
        for (int n = 0; n < count_.load(); ++n)
            if (slots_[static_cast<std::size_t>(n)].fd >= 0)
                close(slots_[static_cast<std::size_t>(n)].fd);
        close(epoll_);
    }
    Listeners(const Listeners &) = delete;
    Listeners &operator=(const Listeners &) = delete;

    // Connects listeners until there are `total`; false when one could not.
    // At most a few wait for their first bytes at a time: Icecast listens
    // with a short accept queue, and a connection beyond it waits a second
    // for the kernel's SYN retry.
    bool GrowTo(int total, uint16_t port, const std::string &path) {
        const std::string request = "GET " + path +
                                    " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: velotune-bench\r\n"
                                    "Accept: */*\r\n\r\n";
        while (count_.load() < total) {
            const auto deadline = Clock::now() + 5s;
            while (waitingForFirstBytes() >= kConnectingAtOnce && Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (fd < 0 ||
                connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                if (fd >= 0)
                    close(fd);
                return false;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            const int index = count_.load();
            slots_[static_cast<std::size_t>(index)].fd = fd;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<uint32_t>(index);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
            count_.store(index + 1);
        }
        return true;
    }

    struct Snapshot {
        std::vector<uint64_t> bytes;
        int closed = 0;
    };
    Snapshot Take() const {
        Snapshot snapshot;
        for (int n = 0; n < count_.load(); ++n) {
            const Slot &slot = slots_[static_cast<std::size_t>(n)];
            snapshot.bytes.push_back(slot.bytes.load());
            if (slot.closed.load())
                ++snapshot.closed;
        }
        return snapshot;
    }

    void CloseAll() {
        for (int n = 0; n < count_.load(); ++n) {
            Slot &slot = slots_[static_cast<std::size_t>(n)];
            if (slot.fd >= 0)
                shutdown(slot.fd, SHUT_RDWR);
        }
    }

private:
    static constexpr int kConnectingAtOnce = 4;

    int waitingForFirstBytes() const {
        int waiting = 0;
        for (int n = 0; n < count_.load(); ++n) {
            const Slot &slot = slots_[static_cast<std::size_t>(n)];
            if (slot.bytes.load() == 0 && !slot.closed.load())
                ++waiting;
        }
        return waiting;
    }

    struct Slot {
        int fd = -1;
        std::atomic<uint64_t> bytes{0};
        std::atomic<bool> closed{false};
    };

    void readLoop() {
        std::vector<epoll_event> events(256);
        std::vector<char> buffer(65536);
        while (!stopping_.load()) {
            const int ready =
                epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            for (int e = 0; e < ready; ++e) {
                Slot &slot = slots_[events[static_cast<std::size_t>(e)].data.u32];
                for (;;) {
                    const ssize_t n = read(slot.fd, buffer.data(), buffer.size());
                    if (n > 0) {
                        slot.bytes += static_cast<uint64_t>(n);
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        slot.closed = true;
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, slot.fd, nullptr);
                    }
                    break;
                }
            }
        }
    }

    std::vector<Slot> slots_;
    std::atomic<int> count_{0};
    std::atomic<bool> stopping_{false};
    int epoll_ = -1;
    std::thread reader_;
};

struct StepFigures {
    int listeners = 0;
    double cpuSeconds = 0.0;       // the server over the step
    double sourceCpuSeconds = 0.0; // Icecast's ffmpeg source over the step
    double rssMiB = 0.0;
    int closed = 0;
    int starved = 0; // received less than half the stream's bytes in the step
    double meanKbps = 0.0;
    double connectSeconds = 0.0; // to connect this step's new listeners
    bool ok = false;
};

StepFigures measureStep(Listeners &listeners, int total, uint16_t port, const std::string &path,
                        pid_t server, pid_t source, int seconds) {
    StepFigures figures;
    figures.listeners = total;
    const auto connecting = Clock::now();
    if (!listeners.GrowTo(total, port, path))
        return figures;
    figures.connectSeconds = std::chrono::duration<double>(Clock::now() - connecting).count();
    std::this_thread::sleep_for(kWarmUp);
    const auto cpuBefore = CpuSeconds(server);
    const auto sourceBefore = source > 0 ? CpuSeconds(source) : std::optional<double>(0.0);
    const Listeners::Snapshot before = listeners.Take();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpuAfter = CpuSeconds(server);
    const auto sourceAfter = source > 0 ? CpuSeconds(source) : std::optional<double>(0.0);
    const Listeners::Snapshot after = listeners.Take();
    const auto rss = MemoryMiB(server, "VmRSS");
    if (!cpuBefore || !cpuAfter || !sourceBefore || !sourceAfter || !rss)
        return figures;
    figures.cpuSeconds = *cpuAfter - *cpuBefore;
    figures.sourceCpuSeconds = *sourceAfter - *sourceBefore;
    figures.rssMiB = *rss;
    figures.closed = after.closed;
    const double expected = kBitrate_kbps * 1000.0 / 8.0 * seconds;
    double received = 0.0;
    for (std::size_t n = 0; n < after.bytes.size(); ++n) {
        const auto got = static_cast<double>(after.bytes[n] - before.bytes[n]);
        received += got;
        if (got < expected / 2.0)
            ++figures.starved;
    }
    figures.meanKbps = received / static_cast<double>(after.bytes.size()) * 8.0 / 1000.0 / seconds;
    figures.ok = true;
    return figures;
}

void printSteps(const char *title, const std::vector<StepFigures> &steps, int seconds,
                bool withSource) {
    std::printf("\n## %s, %d s per step\n\n", title, seconds);
    std::printf("| listeners | CPU per step | CPU per listener per 60 s |%s RSS | dropped | "
                "starved | mean rate | connecting the step's new ones |\n"
                "|---|---|---|%s---|---|---|---|---|\n",
                withSource ? " ffmpeg source CPU per step |" : "", withSource ? "---|" : "");
    for (const StepFigures &s : steps) {
        if (!s.ok) {
            std::printf("| %d | failed: could not connect or the server ended |\n", s.listeners);
            continue;
        }
        const double perListener = s.cpuSeconds / seconds * 60.0 / s.listeners;
        std::printf("| %d | %.2f s | %.4f s |", s.listeners, s.cpuSeconds, perListener);
        if (withSource)
            std::printf(" %.2f s |", s.sourceCpuSeconds);
        std::printf(" %.1f MiB | %d | %d | %.1f kbps | %.2f s |\n", s.rssMiB, s.closed, s.starved,
                    s.meanKbps, s.connectSeconds);
    }
    std::fflush(stdout);
}

std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// The streaming output with its listeners on `path`: "/" for the Windows
// Media stream, "/listen.mp3" for the browsers' MP3.
std::vector<StepFigures> ourOutput(int seconds, const std::string &path) {
    std::vector<StepFigures> steps;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return steps;
    SpawnOptions options;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return steps;
    options.argv = {self, "--serve"};
    options.report_fd = fds[1];
    const Spawned server = Spawn(options);
    close(fds[1]);
    const std::string first = readLine(fds[0]);
    unsigned port = 0;
    if (server.pid < 0 || std::sscanf(first.c_str(), "port %u", &port) != 1) {
        std::printf("\nThe streaming output did not start: %s\n", first.c_str());
        Stop(server.pid);
        close(fds[0]);
        return steps;
    }
    // The child's listener counts are not needed while it runs; the pipe is
    // drained so that its writes never block.
    std::thread drain([fd = fds[0]] {
        while (!readLine(fd).empty()) {
        }
    });
    {
        Listeners listeners;
        for (int total : kSteps)
            steps.push_back(measureStep(listeners, total, static_cast<uint16_t>(port), path,
                                        server.pid, -1, seconds));
        listeners.CloseAll();
    }
    Stop(server.pid, 5000ms);
    drain.join();
    close(fds[0]);
    return steps;
}

std::string icecastConfig(const std::string &folder, uint16_t port, bool asRoot) {
    std::string owner;
    if (asRoot) // Icecast refuses to run as root
        owner = "<changeowner><user>icecast2</user><group>icecast</group></changeowner>";
    return "<icecast><location>loopback</location><admin>bench@localhost</admin>"
           "<limits><clients>" +
           std::to_string(kMaxListeners + 100) +
           "</clients><sources>2</sources><queue-size>524288</queue-size>"
           "<client-timeout>30</client-timeout><header-timeout>15</header-timeout>"
           "<source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>"
           "<authentication><source-password>benchsource</source-password>"
           "<relay-password>benchrelay</relay-password><admin-user>admin</admin-user>"
           "<admin-password>benchadmin</admin-password></authentication>"
           "<hostname>127.0.0.1</hostname><listen-socket><port>" +
           std::to_string(port) +
           "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
           "<fileserve>0</fileserve><paths><basedir>/usr/share/icecast2</basedir><logdir>" +
           folder +
           "/log</logdir><webroot>/usr/share/icecast2/web</webroot>"
           "<adminroot>/usr/share/icecast2/admin</adminroot></paths>"
           "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
           "<loglevel>2</loglevel></logging><security><chroot>0</chroot>" +
           owner + "</security></icecast>\n";
}

// Waits until the mount serves audio: one listener receives bytes.
bool mountServes(uint16_t port, const std::string &path) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        {
            Listeners probe;
            if (probe.GrowTo(1, port, path)) {
                std::this_thread::sleep_for(300ms);
                const Listeners::Snapshot seen = probe.Take();
                if (!seen.bytes.empty() && seen.bytes[0] > 0 && seen.closed == 0) {
                    probe.CloseAll();
                    return true;
                }
            }
            probe.CloseAll();
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

std::vector<StepFigures> icecast(int seconds) {
    std::vector<StepFigures> steps;
    const TempFolder folder("velotune-icecast");
    const bool asRoot = geteuid() == 0;
    std::filesystem::create_directories(folder.Path() + "/log");
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    if (asRoot) {
        passwd entry{};
        passwd *user = nullptr;
        std::array<char, 4096> names{};
        if (getpwnam_r("icecast2", &entry, names.data(), names.size(), &user) != 0 ||
            user == nullptr) {
            std::printf("\nIcecast: no icecast2 user (is icecast2 installed?)\n");
            return steps;
        }
        if (chown((folder.Path() + "/log").c_str(), user->pw_uid, user->pw_gid) != 0)
            return steps;
    }
    const uint16_t port = benchsupport::FreeLoopbackPort();
    const std::string config = folder.Path() + "/icecast.xml";
    std::ofstream(config) << icecastConfig(folder.Path(), port, asRoot);

    SpawnOptions server;
    server.argv = {"icecast2", "-c", config};
    server.output_path = folder.Path() + "/icecast.out";
    const Spawned icecastProcess = Spawn(server);
    std::this_thread::sleep_for(500ms);
    SpawnOptions source;
    source.argv = {"ffmpeg",
                   "-nostdin",
                   "-loglevel",
                   "error",
                   "-re",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=frequency=1000:sample_rate=8000",
                   "-ac",
                   "1",
                   "-c:a",
                   "libmp3lame",
                   "-b:a",
                   std::to_string(kBitrate_kbps) + "k",
                   "-content_type",
                   "audio/mpeg",
                   "-f",
                   "mp3",
                   "icecast://source:benchsource@127.0.0.1:" + std::to_string(port) + "/tone.mp3"};
    source.output_path = folder.Path() + "/ffmpeg.out";
    const Spawned ffmpeg = Spawn(source);
    if (icecastProcess.pid < 0 || ffmpeg.pid < 0 || !mountServes(port, "/tone.mp3")) {
        std::printf("\nIcecast did not serve the mount (are icecast2 and ffmpeg installed?)\n");
    } else {
        Listeners listeners;
        for (int total : kSteps)
            steps.push_back(measureStep(listeners, total, port, "/tone.mp3", icecastProcess.pid,
                                        ffmpeg.pid, seconds));
        listeners.CloseAll();
    }
    Stop(ffmpeg.pid);
    Stop(icecastProcess.pid, 5000ms);
    return steps;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0)
        return serve();
    std::signal(SIGPIPE, SIG_IGN);
    const unsigned long files = RaiseOpenFileLimit();
    if (files < 2 * kMaxListeners + 100) {
        std::fprintf(stderr, "webstream_bench: only %lu open files allowed\n", files);
        return 1;
    }
    const int seconds = stepSeconds();
    const std::vector<StepFigures> wma = ourOutput(seconds, "/");
    printSteps("Streaming output, WMA listeners (ASF, 64 kbps), encoders in the same process", wma,
               seconds, false);
    const std::vector<StepFigures> ours = ourOutput(seconds, "/listen.mp3");
    printSteps("Streaming output, MP3 listeners (/listen.mp3, 64 kbps), encoders in the same "
               "process",
               ours, seconds, false);
    const std::vector<StepFigures> theirs = icecast(seconds);
    printSteps("Icecast 2.4 (MP3, 64 kbps), fed by an ffmpeg source process", theirs, seconds,
               true);
    if (ours.size() == theirs.size()) {
        std::printf("\n| MP3 listeners | CPU per listener, ours / Icecast's (target at most 1) | "
                    "ours / Icecast's plus its source |\n|---|---|---|\n");
        for (std::size_t n = 0; n < ours.size(); ++n)
            if (ours[n].ok && theirs[n].ok && theirs[n].cpuSeconds > 0.0)
                std::printf("| %d | %.2f | %.2f |\n", ours[n].listeners,
                            ours[n].cpuSeconds / theirs[n].cpuSeconds,
                            ours[n].cpuSeconds /
                                (theirs[n].cpuSeconds + theirs[n].sourceCpuSeconds));
    }
    return 0;
}
