// The PulseAudio output (PipeWire's PulseAudio service serves it too), on
// libpulse's asynchronous API. The server holds 0.6 to 1 s of our audio,
// so a processor kept busy by other programs for a few hundred milliseconds
// never starves it, and asks for more in large pieces, so the output thread
// wakes a few times a second. What the listener changes
// (volume, pause, stop, the equalizer) is still heard at once: `rewrite`
// takes back what the server holds and has not played beyond a short margin
// and writes it again, rendered with the change; the server replaces the
// bytes not yet played (and rewinds its own buffer for those it has).
//
// Threads: libpulse's threaded main loop is the output thread; the write
// and timing callbacks run on it. `rewrite` may come from any thread: it
// takes the loop's lock, which keeps the callbacks out, and renders there.
// Every render and rewind so runs under that lock, one at a time.

#include "audio/output/output_pulse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <pulse/pulseaudio.h>

#include "audio/output/output_backend.h"

namespace audio {

namespace {

constexpr std::size_t kChannels = 2;
constexpr std::size_t kBytesPerFrame = kChannels * sizeof(float);
// One render; a rewrite goes back by whole ones.
constexpr std::size_t kChunkFrames = 1024;
// The audio the server holds in all (its own buffer and ours), and the
// least it asks for at once: it wakes us when the fill falls to 600 ms,
// about two and a half times a second (and once more for every 64 KiB
// block of shared memory it has played and hands back). A processor busy
// with other work for up to 600 ms leaves no gap.
constexpr uint32_t kHeldMs = 1000;
constexpr uint32_t kRequestMs = 400;
// A rewrite leaves this much ahead of what is playing as it is: about the
// time the new audio takes to reach the server. Audio it has taken into its
// own buffer meanwhile it takes again (a rewind of its own).
constexpr uint32_t kKeepMs = 20;
// The frames written last, for the crossfade of a rewrite (1.49 s: more than
// the server holds), and the most one request asks for (1.49 s).
constexpr std::size_t kSentFrames = 1 << 16;
constexpr std::size_t kMostRequestedFrames = 1 << 16;
// At a rewrite the audio goes over from what was written to what replaces it
// in this many frames (10 ms at 44.1 kHz): the effects' state and a channel
// that has gone meanwhile make no step.
constexpr std::size_t kCrossfadeFrames = 441;
// How long opening waits for the server before it gives up.
constexpr pa_usec_t kConnectTimeoutUs = 3'000'000;

// A connection to the server on a threaded main loop of its own; the loop
// stops and everything is freed with it (`stream` first, when set).
struct Connection {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    bool timedOut = false; // a wait: the server did not answer in time

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    ~Connection() {
        if (loop != nullptr)
            pa_threaded_mainloop_stop(loop);
        if (stream != nullptr) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr)
            pa_threaded_mainloop_free(loop);
    }

    static void onStateChange(pa_context *, void *userdata) {
        pa_threaded_mainloop_signal(static_cast<Connection *>(userdata)->loop, 0);
    }

    static void onTimeout(pa_mainloop_api *, pa_time_event *, const struct timeval *,
                          void *userdata) {
        auto *self = static_cast<Connection *>(userdata);
        self->timedOut = true;
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    // Under the loop's lock: waits until `state` says the state is good
    // (1), failed (-1), or the server took too long; true for the first.
    template <typename State> bool waitFor(State state) {
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop);
        timeval deadline{};
        pa_gettimeofday(&deadline);
        pa_timeval_add(&deadline, kConnectTimeoutUs);
        pa_time_event *timer = api->time_new(api, &deadline, &Connection::onTimeout, this);
        timedOut = false;
        int settled = 0;
        while ((settled = state()) == 0 && !timedOut)
            pa_threaded_mainloop_wait(loop);
        api->time_free(timer);
        return settled > 0;
    }

    // Connects and starts the loop; true once the context is ready.
    bool connect() {
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr)
            return false;
        pa_proplist *properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velotune Player");
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "velotune");
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "velotune");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop),
                                               "Velotune Player", properties);
        pa_proplist_free(properties);
        if (context == nullptr)
            return false;
        pa_context_set_state_callback(context, &Connection::onStateChange, this);
        // Never starts a server of its own: without one, the next backend.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) != 0 ||
            pa_threaded_mainloop_start(loop) != 0)
            return false;
        pa_threaded_mainloop_lock(loop);
        const bool ready = waitFor([this] {
            const pa_context_state_t state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? 0 : -1;
        });
        pa_threaded_mainloop_unlock(loop);
        return ready;
    }
};

struct PulseOutput {
    RenderCallbacks callbacks;
    uint32_t rateHz = 0;
    Connection server;
    // Loop thread only, after opening.
    std::vector<float> block;
    std::vector<float> sent = std::vector<float>(kSentFrames * kChannels);
    uint64_t written = 0;     // frames written since the stream began
    bool timingAsked = false; // a rewrite's timing request is on its way
    // What the server held just after the latest write, and when (steady
    // clock, ns): the delay reckons on from them without the loop's lock.
    std::atomic<uint64_t> heldAfterWrite{0};
    std::atomic<int64_t> writtenAtNs{0};

    // Loop thread: renders `chunks` chunks into `block` and keeps them in
    // `sent` from frame `at`.
    void renderChunks(uint64_t at, std::size_t chunks) {
        block.resize(chunks * kChunkFrames * kChannels);
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            float *out = block.data() + chunk * kChunkFrames * kChannels;
            callbacks.render(callbacks.context, out, kChunkFrames);
            for (std::size_t i = 0; i < kChunkFrames; ++i) {
                const std::size_t slot =
                    ((at + chunk * kChunkFrames + i) % kSentFrames) * kChannels;
                sent[slot] = out[kChannels * i];
                sent[slot + 1] = out[kChannels * i + 1];
            }
        }
    }

    // Loop thread: the server has room for `bytes` more. One write a
    // request: the server answers each block written once it has played it.
    void fill(std::size_t bytes) {
        const std::size_t chunks = (bytes / kBytesPerFrame + kChunkFrames - 1) / kChunkFrames;
        renderChunks(written, chunks);
        if (pa_stream_write(server.stream, block.data(), block.size() * sizeof(float), nullptr, 0,
                            PA_SEEK_RELATIVE) != 0)
            return;
        written += chunks * kChunkFrames;
        pa_usec_t held_us = 0;
        int negative = 0;
        if (pa_stream_get_latency(server.stream, &held_us, &negative) == 0) {
            heldAfterWrite.store(negative != 0 ? 0 : held_us * rateHz / 1'000'000);
            writtenAtNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
        }
    }

    std::size_t delay() const {
        const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count() -
                              writtenAtNs.load();
        const auto played =
            static_cast<uint64_t>(std::max<int64_t>(since, 0)) * rateHz / 1'000'000'000;
        const uint64_t held = heldAfterWrite.load();
        return static_cast<std::size_t>(held > played ? held - played : 0);
    }

    // Under the loop's lock (on its thread, or on a thread that holds it,
    // which keeps the loop's callbacks out): renders again what the server
    // holds beyond kKeepMs ahead of what plays, by the timing the server
    // last gave and the time since. False when there is no timing yet.
    bool rewriteHeld() {
        pa_usec_t held_us = 0;
        int negative = 0;
        if (pa_stream_get_latency(server.stream, &held_us, &negative) != 0)
            return false;
        const uint64_t held = negative != 0 ? 0 : held_us * rateHz / 1'000'000;
        const uint64_t keep = uint64_t{kKeepMs} * rateHz / 1000;
        if (held <= keep)
            return true;
        std::size_t back = static_cast<std::size_t>(
            std::min<uint64_t>({held - keep, written, kSentFrames - kChunkFrames}));
        back -= back % kChunkFrames;
        if (back == 0)
            return true;
        back = callbacks.rewind(callbacks.context, back);
        if (back == 0)
            return true;
        const uint64_t from = written - back;
        // What was written there, for the crossfade, before it is replaced.
        float old[kCrossfadeFrames * kChannels];
        for (std::size_t i = 0; i < kCrossfadeFrames; ++i) {
            const std::size_t slot = ((from + i) % kSentFrames) * kChannels;
            old[kChannels * i] = sent[slot];
            old[kChannels * i + 1] = sent[slot + 1];
        }
        renderChunks(from, back / kChunkFrames);
        for (std::size_t i = 0; i < kCrossfadeFrames && i < back; ++i) {
            const float weight =
                static_cast<float>(i + 1) / static_cast<float>(kCrossfadeFrames + 1);
            for (std::size_t c = 0; c < kChannels; ++c) {
                float &sample = block[kChannels * i + c];
                sample = old[kChannels * i + c] + (sample - old[kChannels * i + c]) * weight;
                sent[((from + i) % kSentFrames) * kChannels + c] = sample;
            }
        }
        // Written over the taken-back audio, from where it began.
        pa_stream_write(server.stream, block.data(), block.size() * sizeof(float), nullptr,
                        -static_cast<int64_t>(back * kBytesPerFrame), PA_SEEK_RELATIVE);
        return true;
    }

    static void onStreamState(pa_stream *, void *userdata) {
        pa_threaded_mainloop_signal(static_cast<PulseOutput *>(userdata)->server.loop, 0);
    }

    static void onWritable(pa_stream *, std::size_t bytes, void *userdata) {
        static_cast<PulseOutput *>(userdata)->fill(bytes);
    }

    static void onTiming(pa_stream *, int success, void *userdata) {
        auto *self = static_cast<PulseOutput *>(userdata);
        self->timingAsked = false;
        if (success != 0)
            self->rewriteHeld();
    }

    bool open(const char *device_name) {
        if (!server.connect())
            return false;
        pa_threaded_mainloop_lock(server.loop);
        const bool opened = connectStream(device_name);
        pa_threaded_mainloop_unlock(server.loop);
        return opened;
    }

    // Under the loop's lock.
    bool connectStream(const char *device_name) {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rateHz, kChannels};
        pa_proplist *properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
        server.stream =
            pa_stream_new_with_proplist(server.context, "Radio", &format, nullptr, properties);
        pa_proplist_free(properties);
        if (server.stream == nullptr)
            return false;
        pa_stream_set_state_callback(server.stream, &PulseOutput::onStreamState, this);
        pa_stream_set_write_callback(server.stream, &PulseOutput::onWritable, this);
        const auto bytes = [this](uint32_t ms) {
            return static_cast<uint32_t>(uint64_t{ms} * rateHz / 1000 * kBytesPerFrame);
        };
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = bytes(kHeldMs);
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = bytes(kRequestMs);
        attributes.fragsize = static_cast<uint32_t>(-1);
        // The held time counts the server's own buffer too, so a rewrite
        // reaches nearly all of it. The timing is brought up to date now and
        // then (every 1.5 s once settled) and reckoned on in between, so a
        // rewrite need not wait for the server's answer.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(server.stream, device_name, &attributes, flags, nullptr,
                                       nullptr) != 0)
            return false;
        return server.waitFor([this] {
            const pa_stream_state_t state = pa_stream_get_state(server.stream);
            return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? 0 : -1;
        });
    }
};

void *openPulse(const char *device_name, uint32_t rate_hz, const RenderCallbacks &callbacks) {
    auto output = std::make_unique<PulseOutput>();
    output->block.reserve(kMostRequestedFrames * kChannels);
    output->callbacks = callbacks;
    output->rateHz = rate_hz;
    if (!output->open(device_name))
        return nullptr;
    return output.release();
}

void closePulse(void *backend) {
    std::unique_ptr<PulseOutput> output(static_cast<PulseOutput *>(backend));
}

void rewritePulse(void *backend) {
    auto *output = static_cast<PulseOutput *>(backend);
    pa_threaded_mainloop_lock(output->server.loop);
    if (pa_stream_get_state(output->server.stream) == PA_STREAM_READY && !output->rewriteHeld() &&
        !output->timingAsked) {
        // No timing yet (the stream has just begun): ask the server first.
        if (pa_operation *asked = pa_stream_update_timing_info(output->server.stream,
                                                               &PulseOutput::onTiming, output)) {
            output->timingAsked = true;
            pa_operation_unref(asked);
        }
    }
    pa_threaded_mainloop_unlock(output->server.loop);
}

// Lists the sinks on a connection of its own.
struct SinkLister {
    Connection server;
    std::vector<PulseSink> sinks;
    bool listed = false;

    static void onSink(pa_context *, const pa_sink_info *info, int end, void *userdata) {
        auto *self = static_cast<SinkLister *>(userdata);
        if (end != 0 || info == nullptr) {
            self->listed = end > 0;
            pa_threaded_mainloop_signal(self->server.loop, 0);
            return;
        }
        self->sinks.push_back({info->name != nullptr ? info->name : "",
                               info->description != nullptr ? info->description : ""});
    }

    std::optional<std::vector<PulseSink>> list() {
        if (!server.connect())
            return std::nullopt;
        pa_threaded_mainloop_lock(server.loop);
        bool done = false;
        if (pa_operation *asked =
                pa_context_get_sink_info_list(server.context, &SinkLister::onSink, this)) {
            done = server.waitFor([&] {
                if (listed)
                    return 1;
                return pa_operation_get_state(asked) == PA_OPERATION_RUNNING ? 0 : -1;
            });
            pa_operation_unref(asked);
        }
        pa_threaded_mainloop_unlock(server.loop);
        if (!done)
            return std::nullopt;
        return sinks;
    }
};

} // namespace

std::optional<std::vector<PulseSink>> PulseSinks() {
    return SinkLister().list();
}

std::size_t delayPulse(void *backend) {
    return static_cast<const PulseOutput *>(backend)->delay();
}

const OutputBackendOps kPulseOutput = {"pulse", openPulse, closePulse, rewritePulse, delayPulse};

} // namespace audio
