/*
 * Runs the player as a child process and collects its probe's report lines. ProbeReports opens a
 * pipe whose write end goes into the spawn options. After the child exists, Start closes the
 * parent's copy and starts a reader thread that splits incoming bytes into lines under a mutex and
 * wakes waiters. PlayerInstall gives a copy of the player its own folder, settings and XDG
 * folders, and builds the environment that preloads the probe. Player joins these and stops the
 * child when destroyed.
 */
#include "bench/player_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace benchsupport {

ProbeReports::ProbeReports() {
    int fds[2];
    // Both ends are close-on-exec, so an exec'd program keeps neither unless it is handed over
    // explicitly.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    read_ = fds[0];
    write_ = fds[1];
}

ProbeReports::~ProbeReports() {
    // The reader sees end of file only when no write end is open, so the parent's copy goes before
    // the join.
    closeWriteEnd();
    if (reader_.joinable())
        reader_.join();
    close(read_);
}

void ProbeReports::Start() {
    // Without this, read never returns 0 even after the child exits, and WaitFor would always wait
    // out its timeout.
    closeWriteEnd();
    reader_ = std::thread([this] { readLines(); });
}

std::optional<std::string> ProbeReports::WaitFor(const std::string &word,
                                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Returns as soon as a matching line is stored or the pipe has ended; otherwise it comes back
    // empty on timeout.
    arrived_.wait_for(lock, timeout, [&] {
        for (const std::string &line : lines_)
            if (line.rfind(word + ' ', 0) == 0) {
                found = line;
                return true;
            }
        return ended_;
    });
    return found;
}

std::string ProbeReports::Last(const std::string &word) {
    std::lock_guard lock(mutex_);
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line)
        if (line->rfind(word + ' ', 0) == 0)
            return *line;
    return {};
}

void ProbeReports::closeWriteEnd() {
    if (write_ >= 0)
        close(write_);
    write_ = -1;
}

void ProbeReports::readLines() {
    std::string pending;
    char buffer[4096];
    ssize_t n = 0;
    // A line split across reads waits in pending for its newline; text after the last newline
    // never becomes a line.
    while ((n = read(read_, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = 0;
        std::lock_guard lock(mutex_);
        while ((end = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Lets WaitFor stop waiting for lines that can no longer come.
    ended_ = true;
    arrived_.notify_all();
}

long long TimeIn(const std::string &line) {
    return std::atoll(line.c_str() + line.find(' ') + 1);
}

PlayerInstall::PlayerInstall(const std::string &player_path) : folder_("velotune-bench") {
    player_ = folder_.Path() + "/velotune";
    std::filesystem::copy_file(player_path, player_);
    std::filesystem::create_directories(folder_.Path() + "/config");
    std::filesystem::create_directories(folder_.Path() + "/runtime");
    // Owner-only access, as XDG_RUNTIME_DIR requires.
    std::filesystem::permissions(folder_.Path() + "/runtime", std::filesystem::perms::owner_all);
}

std::string PlayerInstall::DefaultPlayerPath() {
    return VELOTUNE_PLAYER_PATH;
}

void PlayerInstall::WriteSettings(const std::string &text) const {
    std::ofstream(folder_.Path() + "/rsettings.ini", std::ios::trunc) << text;
}

SpawnOptions PlayerInstall::Options(int report_fd, const std::string &play_address,
                                    const std::vector<std::string> &extra_env) const {
    SpawnOptions options;
    options.argv = {player_};
    options.extra_env = {"QT_QPA_PLATFORM=offscreen",
                         "SDL_AUDIODRIVER=dummy",
                         std::string("LD_PRELOAD=") + VELOTUNE_PROBE_PATH,
                         "VELOTUNE_PROBE_FD=3",
                         "VELOTUNE_PROBE_PLAY=" + play_address,
                         "XDG_CONFIG_HOME=" + folder_.Path() + "/config",
                         "XDG_RUNTIME_DIR=" + folder_.Path() + "/runtime"};
    options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
    options.output_path = folder_.Path() + "/player.log";
    options.report_fd = report_fd;
    return options;
}

std::string SettingsFor(const std::string &server, bool check) {
    return "[main]\nAutoUpdate=" + std::string(check ? "1" : "0") +
           "\n[updates]\nServer=" + server + "\n[Volume]\nDefault=100\n";
}

Player::Player(const PlayerInstall &install, const std::string &play_address,
               const std::vector<std::string> &extra_env) {
    // reports_ is declared first, so its pipe exists before this runs. Start runs even after a
    // failed spawn, so the exception still leaves a reader that ends.
    spawned_ = Spawn(install.Options(reports_.WriteEnd(), play_address, extra_env));
    reports_.Start();
    if (spawned_.pid < 0)
        throw std::runtime_error("the player did not start");
}

Player::~Player() {
    // The child stops before the members go, so ~ProbeReports can join its reader.
    Stop(spawned_.pid);
}

} // namespace benchsupport
