// What a listener hears when the station drops the connection: a loopback
// station (MP3 128 kbps, paced, each connection opened with a 64 KB burst
// of what it sent last, as Icecast does) closes the connection while the
// library plays it on the null device, and comes back at once, after 1 s or
// after 5 s. For each case:
//   - silence heard: the time the output rendered with nothing of the
//     channel to play (wall time since Play less the audio played);
//   - audio repeated or skipped: what played, sample for sample, against
//     the station's clip decoded on its own;
//   - time to audio again: from the drop, and from the station's return, to
//     the new connection's audio flowing (BASS_StreamGetReconnects 0).
// Prints a table.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/base/spsc_ring.h"
#include "audio/engine/engine.h"
#include "tests/audio/decoded_file.h"
#include "tests/support/encoded_audio.h"
#include "tests/support/radio_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::AudioCodec;
using testsupport::RadioServer;
using testsupport::RadioStream;

constexpr double kRate = 44100.0;
// The tone never repeats a stretch exactly within the clip, so a stretch
// of what played is found in one place of it only.
constexpr double kToneHz = 437.3;
constexpr double kClipSeconds = 60.0;

// The left channel of what the channel plays.
class Recorder final : public audio::OutputTap {
public:
    Recorder() : ring_(1 << 22) {}
    void Played(const float *frames, std::size_t count) noexcept override {
        ring_.Write(frames, count * 2);
    }
    const std::vector<float> &Left() {
        std::vector<float> interleaved(ring_.ReadAvailable());
        interleaved.resize(ring_.Read(interleaved.data(), interleaved.size()));
        for (std::size_t i = 0; 2 * i < interleaved.size(); ++i)
            left_.push_back(interleaved[2 * i]);
        return left_;
    }

private:
    audio::SpscRing<float> ring_;
    std::vector<float> left_;
};

std::vector<float> decodedLeft(const std::string &clip) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "velotune-reconnect-bench.mp3";
    std::ofstream(path, std::ios::binary) << clip;
    const auto decoded = audiotest::DecodeFile(path);
    std::filesystem::remove(path);
    std::vector<float> left;
    if (decoded && decoded->channels == 2) {
        for (std::size_t i = 0; i < decoded->Frames(); ++i)
            left.push_back(decoded->samples[2 * i]);
    }
    return left;
}

bool same(float a, float b) {
    return std::abs(a - b) < 1e-6f;
}

// Where the 1024 samples of `played` from `from` are in `reference`.
std::optional<std::size_t> findIn(const std::vector<float> &reference,
                                  const std::vector<float> &played, std::size_t from) {
    constexpr std::size_t kLength = 1024;
    if (from + kLength > played.size())
        return std::nullopt;
    for (std::size_t at = 0; at + kLength <= reference.size(); ++at) {
        std::size_t i = 0;
        while (i < kLength && same(reference[at + i], played[from + i]))
            ++i;
        if (i == kLength)
            return at;
    }
    return std::nullopt;
}

double playedSeconds(uint32_t channel) {
    return BASS_ChannelBytes2Seconds(channel, BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
}

struct Figures {
    double silenceMs = 0.0;
    double repeatedMs = 0.0;
    double skippedMs = 0.0;
    double afterDropMs = 0.0;
    double afterBackMs = 0.0;
    bool ok = false;
};

Figures run(RadioServer &server, const std::vector<float> &reference, const std::string &path,
            std::chrono::milliseconds outage) {
    Figures figures;
    RadioStream station;
    station.seconds_encoded = kClipSeconds;
    station.tone.hz = kToneHz;
    station.burst_bytes = 65536;
    station.station_clock = true;
    station.start_offset_bytes = 70001;
    const std::string url = server.AddStream(path, station);
    const uint32_t channel = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    if (channel == 0)
        return figures;
    Recorder recorder;
    audio::Engine::Instance().AddTap(channel, recorder);
    BASS_ChannelPlay(channel, false);
    const auto started = Clock::now();
    const auto silence = [&] {
        return std::chrono::duration<double>(Clock::now() - started).count() -
               playedSeconds(channel);
    };
    while (playedSeconds(channel) < 3.0)
        std::this_thread::sleep_for(10ms);
    const double silenceBefore = silence();
    const double playedAtDrop = playedSeconds(channel);
    // All the audio received before the drop, at 128 kbps.
    const double receivedAtDrop =
        static_cast<double>(BASS_StreamGetFilePosition(channel, BASS_FILEPOS_END)) / 16000.0;

    const auto dropped = Clock::now();
    if (outage.count() > 0)
        server.SetDown(path, true);
    server.DropConnections(path);
    std::this_thread::sleep_for(outage);
    server.SetDown(path, false);
    const auto back = Clock::now();
    while (BASS_StreamGetReconnects(channel, nullptr) != 0 ||
           server.RequestTimes(path).size() < 2) {
        if (Clock::now() - back > 60s)
            return figures;
        std::this_thread::sleep_for(1ms);
    }
    const auto flowing = Clock::now();
    figures.afterDropMs = std::chrono::duration<double, std::milli>(flowing - dropped).count();
    figures.afterBackMs = std::chrono::duration<double, std::milli>(flowing - back).count();
    // Until what was received before the drop, and 3 s after it, have played.
    while (playedSeconds(channel) < receivedAtDrop + 3.0) {
        recorder.Left();
        std::this_thread::sleep_for(10ms);
    }
    // The null output renders in blocks of 20 ms: the figure is as coarse.
    figures.silenceMs = std::max(0.0, (silence() - silenceBefore) * 1000.0);
    BASS_StreamFree(channel);
    const std::vector<float> &left = recorder.Left();

    // Follow what played through the clip, across the drop.
    const auto from = static_cast<std::size_t>(playedAtDrop * kRate) - 44100;
    const auto at = findIn(reference, left, from);
    if (!at)
        return figures;
    std::size_t i = from;
    while (i < left.size() && *at + (i - from) < reference.size() &&
           same(reference[*at + (i - from)], left[i]))
        ++i;
    figures.ok = true;
    if (i == left.size())
        return figures; // it went on where it stopped
    // A new start: where in the clip it went on, past its fade-in.
    const std::size_t later = i + 8192;
    const auto again = findIn(reference, left, later);
    if (!again) {
        figures.ok = false;
        return figures;
    }
    const double expected = static_cast<double>(*at + (later - from));
    const double jump = (static_cast<double>(*again) - expected) / kRate * 1000.0;
    (jump < 0 ? figures.repeatedMs : figures.skippedMs) = std::abs(jump);
    return figures;
}

} // namespace

int main() {
    if (!BASS_Init(0, 44100, 0, nullptr, nullptr))
        return 1;
    testsupport::Tone tone;
    tone.hz = kToneHz;
    const std::vector<float> reference =
        decodedLeft(testsupport::EncodeTone(AudioCodec::Mp3, 128, kClipSeconds, tone));
    if (reference.empty())
        return 1;
    RadioServer server;
    std::printf("| station back | silence heard | repeated | skipped | audio again after drop "
                "| after return |\n|---|---|---|---|---|---|\n");
    int failed = 0;
    for (const auto outage : {0ms, 1000ms, 5000ms}) {
        const Figures f =
            run(server, reference, "/station-" + std::to_string(outage.count()), outage);
        if (!f.ok) {
            std::printf("| after %lld ms | (failed) |\n", static_cast<long long>(outage.count()));
            ++failed;
            continue;
        }
        std::printf("| after %lld ms | %.0f ms | %.1f ms | %.1f ms | %.0f ms | %.0f ms |\n",
                    static_cast<long long>(outage.count()), f.silenceMs, f.repeatedMs, f.skippedMs,
                    f.afterDropMs, f.afterBackMs);
    }
    return failed == 0 ? 0 : 1;
}
