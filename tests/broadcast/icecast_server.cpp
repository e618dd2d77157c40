#include "icecast_server.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace broadcasttest {

using testsupport::LastLines;
using testsupport::ReadFile;

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port free on loopback below the kernel's ephemeral range (32768 up), so
// that no outgoing connection of this machine takes it before Icecast binds.
uint16_t FreeLoopbackPort(uint16_t other_than = 0) {
    std::random_device random;
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<uint16_t>(ports(random));
        if (port == other_than)
            continue;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(port);
        const bool free =
            bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

// Whether an HTTP server answers on `port`: a bare TCP connect could also
// be the kernel connecting a socket to itself.
bool Answers(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    constexpr std::string_view request = "GET /nothing-here HTTP/1.0\r\n\r\n";
    char reply[5] = {};
    const bool ok =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()) &&
        recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
        std::string_view(reply, sizeof reply) == "HTTP/";
    close(fd);
    return ok;
}

// Whether Icecast's statistics thread has registered the server's counters;
// a connection accepted before that crashes Icecast 2.4.4. The thread is the
// first Icecast creates, so its thread id is the lowest after the process's
// own; it queues and applies the counters before it first sleeps, and it
// sleeps nowhere else, so once it is seen in nanosleep they are in place.
// (Icecast logs nothing that shows it: at that time its log takes warnings
// only.)
bool StatsThreadStarted(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    pid_t stats = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(tasks, error)) {
        const pid_t tid = std::stoi(entry.path().filename().string());
        if (tid != pid && (stats == 0 || tid < stats))
            stats = tid;
    }
    if (stats == 0)
        return false;
    std::ifstream syscall(tasks / std::to_string(stats) / "syscall");
    long number = -1;
    syscall >> number;
    return syscall && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

} // namespace

// Listens on its port while open and joins each connection it accepts to a
// new connection to Icecast, one thread for each direction. When either side
// ends, both connections are shut down, as a crashed or restarted server's
// would be; Close ends every connection and stops listening.
class IcecastServer::Gate {
public:
    Gate(uint16_t port, uint16_t upstream) : port_(port), upstream_(upstream) { reserve(); }
    ~Gate() {
        Close();
        if (reserved_ >= 0)
            close(reserved_);
    }

    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    uint16_t Port() const { return port_; }

    // False when the port could not be listened on.
    bool Open() {
        if (listener_ >= 0)
            return true;
        if (reserved_ < 0)
            reserve();
        if (reserved_ < 0 || listen(reserved_, 64) != 0)
            return false;
        listener_ = std::exchange(reserved_, -1);
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }

    void Close() {
        if (listener_ < 0)
            return;
        // Wakes the blocked accept (EINVAL on Linux).
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        close(listener_);
        listener_ = -1;
        for (Link &link : links_) {
            link.Cut();
            for (std::thread &thread : link.threads)
                thread.join();
        }
        links_.clear();
        reserve();
    }

private:
    // Binds the port without listening on it: it stays this gate's while
    // closed (other tests pick ports from the same range meanwhile), and a
    // connection to it is refused, as by a server that is not running.
    void reserve() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = Loopback(port_);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            reserved_ = fd;
        else
            close(fd);
    }

    struct Link {
        std::mutex mutex;
        int fds[2] = {-1, -1}; // the client's, Icecast's
        int running = 2;
        std::thread threads[2];

        // Both connections shut down both ways: the other thread's read ends.
        void Cut() {
            std::lock_guard lock(mutex);
            for (int fd : fds)
                if (fd >= 0)
                    shutdown(fd, SHUT_RDWR);
        }
        // The last thread out closes the sockets, so that what the client
        // sends next is answered with a reset, as by a server that is gone.
        void Finished() {
            std::lock_guard lock(mutex);
            if (--running > 0)
                return;
            for (int &fd : fds) {
                close(fd);
                fd = -1;
            }
        }
    };

    void acceptLoop() {
        for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = Loopback(upstream_);
            if (connect(upstream, reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
                0) {
                close(upstream);
                close(client);
                continue;
            }
            Link &link = links_.emplace_back();
            link.fds[0] = client;
            link.fds[1] = upstream;
            link.threads[0] =
                std::thread([&link, client, upstream] { Pass(link, client, upstream); });
            link.threads[1] =
                std::thread([&link, client, upstream] { Pass(link, upstream, client); });
        }
    }

    static void Pass(Link &link, int from, int to) {
        char buffer[16384];
        for (;;) {
            const ssize_t got = recv(from, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            ssize_t sent = 0;
            while (sent < got) {
                const ssize_t n =
                    send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                sent += n;
            }
            if (sent < got)
                break;
        }
        link.Cut();
        link.Finished();
    }

    const uint16_t port_;
    const uint16_t upstream_;
    int reserved_ = -1; // bound, not listening, while closed
    int listener_ = -1;
    std::thread acceptor_;
    // Written by the acceptor only, read by Close after it has joined it.
    std::list<Link> links_;
};

IcecastServer::IcecastServer(const std::string &source_password, Front front) {
    folder_ = std::filesystem::temp_directory_path() /
              ("velotune-icecast-" + std::to_string(getpid()) + "-" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
    if (geteuid() == 0 && chown(folder_.c_str(), kNobody, kNobody) != 0)
        std::filesystem::permissions(folder_, std::filesystem::perms::all);
    port_ = FreeLoopbackPort();
    if (front == Front::Gate)
        gate_ = std::make_unique<Gate>(FreeLoopbackPort(port_), port_);
    std::ofstream config(folder_ / "icecast.xml");
    config << "<icecast>\n"
              "<location>test</location><admin>test@localhost</admin>\n"
              "<limits><clients>2000</clients><sources>4</sources>"
              "<queue-size>524288</queue-size><client-timeout>30</client-timeout>"
              "<header-timeout>5</header-timeout><source-timeout>5</source-timeout>"
              "<burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size></limits>\n"
              "<authentication><source-password>"
           << source_password
           << "</source-password><admin-user>admin</admin-user>"
              "<admin-password>admin-secret</admin-password></authentication>\n"
              "<hostname>127.0.0.1</hostname>\n"
              "<listen-socket><port>"
           << port_
           << "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
              "<fileserve>1</fileserve>\n"
              "<paths><basedir>/usr/share/icecast2</basedir><logdir>"
           << folder_.string()
           << "</logdir><webroot>/usr/share/icecast2/web</webroot>"
              "<adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
              "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
              "<loglevel>4</loglevel></logging>\n"
              "<security><chroot>0</chroot></security>\n"
              "</icecast>\n";
}

IcecastServer::~IcecastServer() {
    Kill();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool IcecastServer::Start(std::chrono::milliseconds deadline) {
    const std::string config = (folder_ / "icecast.xml").string();
    const std::string output = (folder_ / "output.log").string();
    std::vector<std::string> variables = environment_;
    for (char **variable = environ; *variable != nullptr; ++variable)
        variables.emplace_back(*variable);
    pid_ = testsupport::SpawnLogged({"/usr/bin/icecast2", "-c", config}, variables, output, true);
    if (pid_ < 0) {
        history_ +=
            "fork failed: " + std::error_code(errno, std::generic_category()).message() + "\n";
        return false;
    }
    // Nothing connects before the statistics thread has started, not even
    // the probe for an answer; the gate opens after both.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        reap();
        if (pid_ < 0)
            return false;
        if (StatsThreadStarted(pid_) && Answers(port_)) {
            if (gate_ && !gate_->Open()) {
                history_ +=
                    "the gate could not listen on port " + std::to_string(gate_->Port()) + "\n";
                return false;
            }
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    history_ += "not ready within " + std::to_string(deadline.count()) + " ms\n";
    return false;
}

void IcecastServer::StartThreadsLate(const std::string &late_threads_module,
                                     std::chrono::milliseconds by) {
    environment_ = {"LD_PRELOAD=" + late_threads_module,
                    "VELOTUNE_LATE_THREADS_MS=" + std::to_string(by.count())};
}

void IcecastServer::Kill() {
    if (gate_)
        gate_->Close();
    reap();
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    history_ += "icecast2 (pid " + std::to_string(pid_) + ") was killed by the test\n";
    pid_ = -1;
}

void IcecastServer::reap() {
    testsupport::ReapIfEnded(pid_, "icecast2", history_);
}

uint16_t IcecastServer::Port() const {
    return gate_ ? gate_->Port() : port_;
}

std::string IcecastServer::Url(const std::string &mount) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + mount;
}

std::string IcecastServer::ErrorLog() const {
    return ReadFile(folder_ / "error.log");
}

std::string IcecastServer::Diagnosis() {
    reap();
    std::string text = history_;
    if (pid_ > 0)
        text += "icecast2 (pid " + std::to_string(pid_) + ") is running\n";
    else if (history_.empty())
        text += "icecast2 was never started\n";
    text += "the end of its error log:\n" + LastLines(ErrorLog(), 20);
    const std::string output = ReadFile(folder_ / "output.log");
    if (!output.empty())
        text += "its output:\n" + LastLines(output, 20);
    return text;
}

std::size_t CountOf(const std::string &text, const std::string &needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace broadcasttest
