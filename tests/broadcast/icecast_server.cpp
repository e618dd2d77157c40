#include "icecast_server.h"

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace broadcasttest {

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A port free on loopback below the kernel's ephemeral range (32768 up), so
// that no outgoing connection of this machine takes it before Icecast binds.
uint16_t FreeLoopbackPort() {
    std::random_device random;
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<uint16_t>(ports(random));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    constexpr std::string_view request = "GET /nothing-here HTTP/1.0\r\n\r\n";
    char reply[5] = {};
    const bool ok =
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()) &&
        recv(fd, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply) &&
        std::string_view(reply, sizeof reply) == "HTTP/";
    close(fd);
    return ok;
}

} // namespace

IcecastServer::IcecastServer(const std::string &source_password) {
    folder_ = std::filesystem::temp_directory_path() /
              ("velotune-icecast-" + std::to_string(getpid()) + "-" +
               std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
    if (geteuid() == 0 && chown(folder_.c_str(), kNobody, kNobody) != 0)
        std::filesystem::permissions(folder_, std::filesystem::perms::all);
    port_ = FreeLoopbackPort();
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
    pid_ = fork();
    if (pid_ == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(126);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl("/usr/bin/icecast2", "icecast2", "-c", config.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid_ < 0)
        return false;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (Answers(port_))
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void IcecastServer::Kill() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string IcecastServer::Url(const std::string &mount) const {
    return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

std::string IcecastServer::ErrorLog() const {
    std::ifstream file(folder_ / "error.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::size_t CountOf(const std::string &text, const std::string &needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace broadcasttest
