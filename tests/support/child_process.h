#pragma once

// What the tests' helpers that run a real server (Icecast, PulseAudio) say
// about it when it misbehaves: how it ended, its files' last lines.

#include <cstddef>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace testsupport {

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
