/*
 * Runs a private pulseaudio daemon from a generated default.pa in a temporary folder and lets
 * tests record what reaches its null sinks. SoundServer makes the folder. Start writes the config,
 * spawns the daemon, polls until a record stream on the first sink's monitor opens, then starts
 * one Keeper per sink. The destructor stops the keepers before it kills the daemon and deletes the
 * folder. Keeper and SinkRecorder each own a pa_simple stream and a thread that writes silence or
 * reads a monitor until a stop flag is set, and SinkRecorder stamps each read on the steady clock
 * so FirstSampleNs can estimate when its first sample played.
 */
#include "tests/support/sound_server.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// The steady clock in nanoseconds, the scale of the timestamps SinkRecorder keeps.
long long steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Plays silence into a sink with 20 ms of latency, as a sound card's other
// streams do: an idle null sink would otherwise run at its largest latency
// (2 s) and hand its monitor audio long before it counts as played.
class SoundServer::Keeper {
public:
    Keeper(const std::string &server, const std::string &sink) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, kSoundServerRateHz, 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        // A 20 ms target: 44100 / 50 = 882 frames of 4 bytes (two 16-bit channels), 3528 bytes.
        // The -1 fields leave PulseAudio's defaults.
        attributes.tlength = kSoundServerRateHz / 50 * 4;
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        simple_ = pa_simple_new(server.c_str(), "keeper", PA_STREAM_PLAYBACK, sink.c_str(),
                                "low latency", &format, nullptr, &attributes, nullptr);
        // When the stream cannot open, no thread starts and Playing reports false, which makes
        // Start fail.
        if (simple_ != nullptr)
            thread_ = std::thread([this] { run(); });
    }
    ~Keeper() {
        // The flag is read only between writes, so the join waits for the write under way.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (simple_ != nullptr)
            pa_simple_free(simple_);
    }
    Keeper(const Keeper &) = delete;
    Keeper &operator=(const Keeper &) = delete;

    bool Playing() const { return simple_ != nullptr; }

private:
    void run() {
        // 44100 / 200 = 220 frames by integer division, 440 samples, about 5 ms per write;
        // pa_simple_write blocks until the stream takes the data, which paces the loop.
        const std::vector<int16_t> silence(kSoundServerRateHz / 200 * 2, 0);
        while (!stop_ && pa_simple_write(simple_, silence.data(), silence.size() * sizeof(int16_t),
                                         nullptr) == 0) {
        }
    }

    pa_simple *simple_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

SoundServer::SoundServer(std::vector<SinkSpec> sinks) : sinks_(std::move(sinks)) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velotune-sound-XXXXXX").string();
    // mkdtemp replaces the Xs in place and creates the folder; failure throws with errno.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
}

SoundServer::~SoundServer() {
    // Keepers go first, so their streams close while the daemon still runs. A daemon that has not
    // exited is then killed and waited for.
    keepers_.clear();
    reap();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string SoundServer::Address() const {
    return "unix:" + (folder_ / "native").string();
}

bool SoundServer::Start(std::chrono::milliseconds deadline) {
    const std::string config = (folder_ / "default.pa").string();
    {
        std::ofstream out(config);
        // The socket lives in the private folder and takes anonymous clients, so no cookie is
        // needed.
        out << "load-module module-native-protocol-unix socket=" << (folder_ / "native").string()
            << " auth-anonymous=1\n";
        for (const SinkSpec &sink : sinks_) {
            // Each sink runs at 44100 Hz, the rate of every stream opened here.
            out << "load-module module-null-sink sink_name=" << sink.name << " rate=44100";
            if (!sink.description.empty())
                out << " sink_properties=device.description=" << sink.description;
            out << "\n";
        }
    }
    const std::string folder = folder_.string();
    // Only the listed variables reach the daemon, all pointing at the folder, so it reads no user
    // configuration; its output goes to pulseaudio.log for Diagnosis.
    pid_ =
        SpawnLogged({"/usr/bin/pulseaudio", "--system=false", "--daemonize=no", "--use-pid-file=no",
                     "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                     "--disallow-exit=yes", "-n", "-F", config, "--log-target=stderr"},
                    {"HOME=" + folder, "XDG_RUNTIME_DIR=" + folder, "XDG_CONFIG_HOME=" + folder,
                     "XDG_STATE_HOME=" + folder, "PATH=/usr/bin:/bin"},
                    (folder_ / "pulseaudio.log").string(), false);
    if (pid_ < 0) {
        history_ += "fork failed\n";
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    const std::string address = Address();
    const std::string firstMonitor = sinks_.empty() ? "" : sinks_.front().name + ".monitor";
    while (std::chrono::steady_clock::now() < until) {
        // A daemon that has already exited ends the wait early, with reap's record in history_.
        reap();
        if (pid_ < 0)
            return false;
        const pa_sample_spec format{PA_SAMPLE_S16LE, kSoundServerRateHz, 2};
        // Opening a record stream shows that the socket answers and the first sink exists; with no
        // sinks it records from the default source.
        if (pa_simple *probe = pa_simple_new(address.c_str(), "probe", PA_STREAM_RECORD,
                                             firstMonitor.empty() ? nullptr : firstMonitor.c_str(),
                                             "probe", &format, nullptr, nullptr, nullptr)) {
            pa_simple_free(probe);
            for (const SinkSpec &sink : sinks_) {
                // A keeper that cannot play ends Start with false; keepers made before it stay
                // until destruction.
                keepers_.push_back(std::make_unique<Keeper>(address, sink.name));
                if (!keepers_.back()->Playing()) {
                    history_ += "could not play into " + sink.name + "\n";
                    return false;
                }
            }
            return true;
        }
        // Retries every 50 ms until the deadline.
        std::this_thread::sleep_for(50ms);
    }
    history_ += "not ready within " + std::to_string(deadline.count()) + " ms\n";
    return false;
}

// Start treats a negative pid_ after this as the daemon having ended.
void SoundServer::reap() {
    ReapIfEnded(pid_, "pulseaudio", history_);
}

std::string SoundServer::Diagnosis() {
    reap();
    std::string text = history_;
    if (pid_ > 0)
        text += "pulseaudio (pid " + std::to_string(pid_) + ") is running\n";
    // The last 40 lines of the log follow the history.
    return text + "the end of its log:\n" + LastLines(ReadFile(folder_ / "pulseaudio.log"), 40);
}

SinkRecorder::SinkRecorder(const std::string &server_address, const std::string &sink) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kSoundServerRateHz, 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    // 220 frames of 8 bytes (two floats), about 5 ms per fragment, so reads come back often and
    // each timestamp lies close to its data.
    attributes.fragsize = kSoundServerRateHz / 200 * 8; // 5 ms
    int error = 0;
    const std::string monitor = sink + ".monitor";
    simple_ = pa_simple_new(server_address.c_str(), "recorder", PA_STREAM_RECORD, monitor.c_str(),
                            "monitor", &format, nullptr, &attributes, &error);
    // The message carries PulseAudio's own error text from pa_strerror.
    if (simple_ == nullptr)
        throw std::runtime_error("cannot record " + monitor + ": " + pa_strerror(error));
    thread_ = std::thread([this] { run(); });
}

SinkRecorder::~SinkRecorder() {
    stop_ = true;
    thread_.join();
    pa_simple_free(simple_);
}

void SinkRecorder::run() {
    std::vector<float> block(kSoundServerRateHz / 200 * 2);
    while (!stop_) {
        int error = 0;
        // A failed read ends recording; the samples gathered so far stay readable.
        if (pa_simple_read(simple_, block.data(), block.size() * sizeof(float), &error) < 0)
            return;
        const long long now = steadyNs();
        const pa_usec_t latency = pa_simple_get_latency(simple_, &error);
        std::lock_guard lock(mutex_);
        // frames includes this block, since samples_ holds one value per frame. On the first read
        // it is 220, and 220 * 1e9 / 44100 gives 4988662 ns, so the start is the read time less
        // the latency less about 5 ms.
        const auto frames =
            static_cast<long long>(samples_.size()) + static_cast<long long>(block.size() / 2);
        const long long latencyNs = static_cast<long long>(latency) * 1000;
        starts_.push_back(now - latencyNs - frames * 1'000'000'000LL / kSoundServerRateHz);
        // Only even indices, the left channel of each interleaved pair, are kept.
        for (std::size_t i = 0; i < block.size(); i += 2)
            samples_.push_back(block[i]);
    }
}

std::vector<float> SinkRecorder::Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::size_t SinkRecorder::Count() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

long long SinkRecorder::FirstSampleNs() const {
    std::lock_guard lock(mutex_);
    // 0 until a read has completed.
    if (starts_.empty())
        return 0;
    // The median is taken on a copy; with an even count the upper middle is returned, index 2 of
    // 4.
    std::vector<long long> starts = starts_;
    std::nth_element(starts.begin(),
                     starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2), starts.end());
    return starts[starts.size() / 2];
}

float PeakOf(const std::vector<float> &samples, std::size_t from) {
    // 0 when `from` is at or past the end.
    float peak = 0.0f;
    for (std::size_t i = from; i < samples.size(); ++i)
        peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

} // namespace testsupport
