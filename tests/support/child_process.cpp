#include "tests/support/child_process.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

namespace testsupport {

std::string Ending(int status) {
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               sigdescr_np(WTERMSIG(status)) + ")";
    return "ended with wait status " + std::to_string(status);
}

void ReapIfEnded(pid_t &pid, const std::string &name, std::string &history) {
    if (pid <= 0)
        return;
    int status = 0;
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
