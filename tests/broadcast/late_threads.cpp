// Preloaded into a server under test (LD_PRELOAD), this makes every thread
// the server starts spin for VELOTUNE_LATE_THREADS_MS milliseconds (300 when
// unset) before it runs: runnable but not running, as a thread is on a busy
// machine, so that a test can show what a server does while its threads lag.
// Built without sanitizers: it is loaded into a program that has none.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using StartRoutine = void *(*)(void *);
using Create = int (*)(pthread_t *, const pthread_attr_t *, StartRoutine, void *);

struct Start {
    StartRoutine routine;
    void *argument;
};

std::chrono::milliseconds Lateness() {
    const char *text = std::getenv("VELOTUNE_LATE_THREADS_MS");
    return std::chrono::milliseconds(text != nullptr ? std::atol(text) : 300);
}

void *RunLate(void *raw) {
    const std::unique_ptr<Start> start(static_cast<Start *>(raw));
    const auto until = std::chrono::steady_clock::now() + Lateness();
    while (std::chrono::steady_clock::now() < until) {
    }
    return start->routine(start->argument);
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              StartRoutine routine, void *argument) {
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    auto *start = new (std::nothrow) Start{routine, argument};
    if (start == nullptr)
        return EAGAIN;
    const int error = real(thread, attributes, RunLate, start);
    if (error != 0)
        delete start; // RunLate owns it once the thread exists
    return error;
}
