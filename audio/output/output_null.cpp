// The null output: a thread that plays by the steady clock, an ideal sound
// card without the drift of SDL's dummy driver, and throws the audio away.
// Like a sound server it holds audio ahead of the clock, so that it wakes
// only every 100 ms: it renders up to a period ahead, says how far ahead it
// is (`delay`, what the spectrum leaves out), and takes back and renders
// again what it holds when asked (`rewrite`), so that what the listener
// changes counts at once. Every render and rewind runs on its thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "audio/output/output_backend.h"

namespace audio {

namespace {

using Clock = std::chrono::steady_clock;

// One render; a rewrite goes back by whole ones.
constexpr std::size_t kChunkFrames = 1024;
constexpr std::chrono::milliseconds kPeriod{100};
// A rewrite leaves this much ahead of the clock as it is.
constexpr std::chrono::milliseconds kKeep{20};
// After a longer stall (a suspended machine) the clock skips ahead rather
// than racing through the backlog.
constexpr std::chrono::milliseconds kMaxCatchUp{200};

uint64_t framesIn(Clock::duration span, uint32_t rate_hz) {
    return static_cast<uint64_t>(std::chrono::duration<double>(span).count() * rate_hz);
}

struct NullOutput {
    RenderCallbacks callbacks;
    uint32_t rateHz;
    std::unique_ptr<float[]> chunk = std::make_unique<float[]>(kChunkFrames * 2);
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool rewriteAsked = false;
    // Under `mutex`: when frame 0 was due, and the frames rendered since.
    Clock::time_point start = Clock::now();
    uint64_t rendered = 0;
    std::thread thread;

    uint64_t dueLocked() const { return framesIn(Clock::now() - start, rateHz); }

    void run() {
        pthread_setname_np(pthread_self(), "audio-null-out");
        const uint64_t period = framesIn(kPeriod, rateHz);
        const uint64_t keep = framesIn(kKeep, rateHz);
        const uint64_t max_behind = framesIn(kMaxCatchUp, rateHz);
        std::unique_lock lock(mutex);
        while (!stopping) {
            uint64_t due = dueLocked();
            if (due > rendered + max_behind) {
                start = Clock::now();
                rendered = 0;
                due = 0;
            }
            if (rewriteAsked) {
                rewriteAsked = false;
                if (rendered > due + keep) {
                    const uint64_t held = rendered - due - keep;
                    const auto back = static_cast<std::size_t>(held - held % kChunkFrames);
                    if (back > 0)
                        rendered -= callbacks.rewind(callbacks.context, back);
                }
            }
            while (rendered < due + period && !stopping) {
                lock.unlock();
                callbacks.render(callbacks.context, chunk.get(), kChunkFrames);
                lock.lock();
                rendered += kChunkFrames;
                if (rewriteAsked)
                    break;
            }
            if (!rewriteAsked)
                wake.wait_for(lock, kPeriod, [this] { return stopping || rewriteAsked; });
        }
    }

    std::size_t delay() {
        std::lock_guard lock(mutex);
        const uint64_t due = dueLocked();
        return static_cast<std::size_t>(rendered > due ? rendered - due : 0);
    }
};

void *openNull(const char *, uint32_t rate_hz, const RenderCallbacks &callbacks) {
    auto output = std::make_unique<NullOutput>();
    output->callbacks = callbacks;
    output->rateHz = rate_hz;
    output->thread = std::thread([raw = output.get()] { raw->run(); });
    return output.release();
}

void closeNull(void *backend) {
    std::unique_ptr<NullOutput> output(static_cast<NullOutput *>(backend));
    {
        std::lock_guard lock(output->mutex);
        output->stopping = true;
    }
    output->wake.notify_all();
    output->thread.join();
}

void rewriteNull(void *backend) {
    auto *output = static_cast<NullOutput *>(backend);
    {
        std::lock_guard lock(output->mutex);
        output->rewriteAsked = true;
    }
    output->wake.notify_all();
}

std::size_t delayNull(void *backend) {
    return static_cast<NullOutput *>(backend)->delay();
}

} // namespace

const OutputBackendOps kNullOutput = {"null", openNull, closeNull, rewriteNull, delayNull};

} // namespace audio
