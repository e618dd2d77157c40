#pragma once

// Every recording writer of one kind alive, so that a normal process exit
// finishes their files: the first use installs an exit handler that calls
// Writer::CloseAll, which closes each one registered (CloseEach). Never
// destroyed: writers owned by static objects may outlive any static here.
// Any thread, under `mutex`.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace audio {

template <typename Writer> struct WriterRegistry {
    std::mutex mutex;
    std::vector<Writer *> writers;

    static WriterRegistry &Instance() {
        static WriterRegistry *const registry = [] {
            auto *made = new WriterRegistry;
            std::atexit([] { Writer::CloseAll(); });
            return made;
        }();
        return *registry;
    }

    void Remove(Writer *writer) {
        std::lock_guard lock(mutex);
        std::erase(writers, writer);
    }

    void CloseEach() {
        std::lock_guard lock(mutex);
        for (Writer *writer : writers)
            writer->Close();
    }
};

} // namespace audio
