/*
 * Helpers for benchmark runs. Spawn starts a child with a merged environment, redirected output
 * and an optional report descriptor on fd 3, and Stop ends it with a grace period. While the child
 * runs, its CPU time, memory, threads and open descriptors are sampled from /proc. The rest are
 * small utilities: timing conversions, a higher open-file limit, a temporary folder removed on
 * destruction, environment counts, a median and a free loopback port.
 */
#include "bench/bench_process.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace benchsupport {

long long NanosOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Paired with NanosOf: 2,500,000 ns and 4,000,000 ns are 1.5 ms apart.
double MillisBetween(long long from_ns, long long to_ns) {
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

Spawned Spawn(const SpawnOptions &options) {
    // The added variables replace this process's of the same name.
    std::vector<std::string> env = options.extra_env;
    // name keeps its "=", so an added "PATH=/bin" replaces PATH but not PATHEXT. An entry with no
    // "=" gives an empty name, which every added variable matches.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string &added) {
            return added.rfind(name, 0) == 0;
        });
        if (!replaced)
            env.push_back(entry);
    }
    // The spawn call needs char pointers ending in a null entry. These point into env and argv,
    // which outlive the spawn.
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = options.argv;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in order in the child: stdin from /dev/null, stdout appended to output_path,
    // then stderr made a copy of that stdout.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A copy above 3, so that the dup2 to 3 always clears close-on-exec.
    const int report = options.report_fd >= 0 ? fcntl(options.report_fd, F_DUPFD_CLOEXEC, 10) : -1;
    if (report >= 0)
        posix_spawn_file_actions_adddup2(&actions, report, 3);
    Spawned spawned;
    // Taken before the spawn, so the start time includes creating the process.
    spawned.started = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (report >= 0)
        close(report);
    // pid is set only when posix_spawnp succeeded.
    if (rc == 0)
        spawned.pid = pid;
    return spawned;
}

namespace {

// User plus system CPU seconds from a /proc stat file (a process's or a
// thread's).
std::optional<double> statCpuSeconds(const std::filesystem::path &path) {
    std::ifstream file(path);
    std::string text;
    if (!std::getline(file, text))
        return std::nullopt;
    // The command name (field 2) may hold blanks; count from after it.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // close + 2 skips ") ", so the first field read is field 3, the state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3..13 come first; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::stoull(field);
        if (n == 15)
            stime = std::stoull(field);
    }
    // For example, utime 150 and stime 50 at 100 ticks a second give 2.0 seconds. Fields missing
    // from a short line stay 0.
    const long ticks = sysconf(_SC_CLK_TCK);
    return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

} // namespace

std::optional<double> CpuSeconds(pid_t pid) {
    return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<double> MemoryMiB(pid_t pid, const char *field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ':';
    // With field "VmRSS", the line "VmRSS:   20480 kB" gives 20.0; strtod skips the blanks.
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0; // kB
    }
    return std::nullopt;
}

std::vector<ThreadSample> ThreadsOf(pid_t pid) {
    std::vector<ThreadSample> threads;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // If the task directory cannot be read, error is set and no threads are returned instead of an
    // exception. A thread that exits mid-read keeps zero counts and 0 CPU seconds.
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        ThreadSample thread;
        thread.tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        std::getline(std::ifstream(task.path() / "comm"), thread.name);
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            const std::size_t colon = line.find(':');
            const std::string key = line.substr(0, colon);
            const uint64_t value = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
            if (key == "voluntary_ctxt_switches")
                thread.voluntary = value;
            else if (key == "nonvoluntary_ctxt_switches")
                thread.involuntary = value;
        }
        thread.cpuSeconds = statCpuSeconds(task.path() / "stat").value_or(0.0);
        threads.push_back(std::move(thread));
    }
    return threads;
}

std::optional<int> OpenDescriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return std::nullopt;
    int count = 0;
    // Advancing with increment(error) keeps a read error from throwing; any error makes the count
    // unknown.
    for (auto entry = fds; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (error)
            return std::nullopt;
        ++count;
    }
    return count;
}

void Stop(pid_t pid, std::chrono::milliseconds grace) {
    // pid must be positive, because kill treats 0 and negative values as process groups.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    int status = 0;
    // Polls every 10 ms until the child is reaped. Past the grace period it sends SIGKILL and
    // waits without limit. A waitpid error also ends the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

unsigned long RaiseOpenFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one. Reading it back returns the old soft limit if
    // setrlimit failed.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<unsigned long>(limit.rlim_cur);
}

TempFolder::TempFolder(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the created path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Errors are ignored, so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

int EnvCount(const char *name, int fallback) {
    const char *value = std::getenv(name);
    // A missing, non-numeric, zero or negative value gives fallback; "0" and "abc" both do.
    const int count = value != nullptr ? std::atoi(value) : fallback;
    return count > 0 ? count : fallback;
}

int BenchSeconds(int fallback) {
    return EnvCount("VELOTUNE_BENCH_SECONDS", fallback);
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // {1, 3, 5, 7} gives (3 + 5) / 2 = 4; an empty list gives 0.
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

uint16_t FreeLoopbackPort() {
    // Binding port 0 lets the kernel choose; getsockname reads the choice back, and the socket is
    // closed before returning.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 &&
                       bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    if (fd >= 0)
        close(fd);
    if (!bound)
        throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

} // namespace benchsupport
