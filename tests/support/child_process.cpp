/*
 * Starts logged child processes for the test helpers and reports on them: how each one ended, the
 * files they left, and the last lines of those files. SpawnLogged forks and execs, and ReapIfEnded
 * polls without blocking, recording an ending once and then marking the pid as -1 so it is not
 * polled again.
 */
#include "tests/support/child_process.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

pid_t SpawnLogged(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                  const std::string &log, bool as_nobody) {
    constexpr uid_t kNobody = 65534;
    // Made before the fork.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = environment;
    std::vector<char *> args;
    args.reserve(arguments.size() + 1);
    for (std::string &argument : arguments)
        args.push_back(argument.data());
    args.push_back(nullptr);
    std::vector<char *> envp;
    envp.reserve(variables.size() + 1);
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        // Groups and gid are dropped before uid, because once the uid is no longer root, setgid
        // would be refused.
        if (as_nobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

std::string Ending(int status) {
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               sigdescr_np(WTERMSIG(status)) + ")";
    // Covers statuses that are neither an exit nor a signal, such as a stopped child.
    return "ended with wait status " + std::to_string(status);
}

void ReapIfEnded(pid_t &pid, const std::string &name, std::string &history) {
    if (pid <= 0)
        return;
    int status = 0;
    // WNOHANG returns 0 while the child runs, and -1 on error; both leave pid and history
    // untouched.
    if (waitpid(pid, &status, WNOHANG) != pid)
        return;
    history += name + " (pid " + std::to_string(pid) + ") " + Ending(status) + "\n";
    pid = -1;
}

std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string LastLines(const std::string &text, std::size_t count) {
    std::size_t at = text.size();
    while (count-- > 0 && at > 0) {
        // For "a\nb\nc" with count 2, the newlines at 3 and then 1 are found, at ends as 1, and
        // the result is "b\nc".
        const std::size_t newline = text.rfind('\n', at - 1);
        if (newline == std::string::npos) {
            at = 0;
            break;
        }
        at = newline;
    }
    return text.substr(at == 0 ? 0 : at + 1);
}

} // namespace testsupport
