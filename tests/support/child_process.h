#pragma once

// What the tests' helpers that run a real server (Icecast, PulseAudio) say
// about it when it misbehaves: how it ended, its files' last lines.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// Starts the program `argv[0]` (a full path) with `argv` and exactly
// `environment` (NAME=value), its standard input /dev/null and its output
// and errors appended to the file `log`; when the tests run as root and
// `as_nobody` is set, as uid and gid 65534. Returns the child's pid, or -1
// with errno set. Between the fork and the exec the child (of a threaded
// process) only makes calls that are safe there.
pid_t SpawnLogged(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                  const std::string &log, bool as_nobody);

// A wait status in words: "exited with status 1", "was ended by signal 9
// (Killed)".
std::string Ending(int status);

// When the child `pid` (> 0) has ended: reaps it, appends "NAME (pid N)
// ENDING" and a newline to `history`, and sets `pid` to -1.
void ReapIfEnded(pid_t &pid, const std::string &name, std::string &history);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path &path);

// The last `count` lines of `text`.
std::string LastLines(const std::string &text, std::size_t count);

} // namespace testsupport
