// Costs of the signal units, per call or per second of 44.1 kHz stereo audio
// processed in output-callback sized blocks. Divide a per-second figure by
// one second for the share of a core it takes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/base/byte_pipe.h"
#include "audio/base/ffmpeg_holders.h"
#include "audio/base/shift_file.h"
#include "audio/base/shift_index.h"
#include "audio/channel/as_received.h"
#include "audio/decode/frame_cut.h"
#include "audio/decode/input_decoder.h"
#include "audio/dsp/clip.h"
#include "audio/dsp/fft_magnitudes.h"
#include "audio/dsp/levelling.h"
#include "audio/dsp/limiter.h"
#include "audio/dsp/peaking_eq.h"
#include "audio/record/file_writer.h"
#include "audio/record/quiet_cut.h"
#include "bench/bench_process.h"
#include "tests/support/encoded_audio.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kSecond = kRate;

std::vector<float> music() {
    std::vector<float> s(2 * kSecond);
    for (std::size_t n = 0; n < kSecond; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double v = 0.3 * std::sin(2 * std::numbers::pi * 110 * t) +
                         0.2 * std::sin(2 * std::numbers::pi * 1234 * t) +
                         0.1 * std::sin(2 * std::numbers::pi * 7000 * t);
        s[2 * n] = static_cast<float>(v);
        s[2 * n + 1] = static_cast<float>(-v);
    }
    return s;
}

std::string benchPath() {
    return (std::filesystem::temp_directory_path() /
            ("dsp_bench." + std::to_string(::getpid()) + ".out"))
        .string();
}

void SpectrumCompute(benchmark::State &state) {
    audio::Spectrum spectrum;
    const std::vector<float> input = music();
    std::vector<float> mono(audio::kSpectrumFftSize);
    audio::MixStereoToMono(input.data(), mono.size(), mono.data());
    std::vector<float> bins(audio::kSpectrumBins);
    for (auto _ : state) {
        spectrum.Compute(mono.data(), bins.data());
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SpectrumCompute);

// The equalizer window's five bands (80 Hz to 12 kHz, two octaves wide),
// solved as the output path solves them: all boosting (+3 to +15 dB, low to
// high) or all flat, and the limiter after them.
class FiveBands {
public:
    explicit FiveBands(bool boosting) {
        constexpr float kCentres_hz[] = {80.0f, 300.0f, 1000.0f, 3500.0f, 12000.0f};
        std::vector<audio::PeakingEqParams> set;
        for (int i = 0; i < 5; ++i) {
            set.push_back(
                {kCentres_hz[i], 24.0f, boosting ? 3.0f * static_cast<float>(i + 1) : 0.0f});
            owned_.push_back(std::make_unique<audio::PeakingEq>(kRate, 2));
            bands_.push_back(owned_.back().get());
        }
        std::vector<audio::PeakingEqParams> filters(set.size());
        audio::SolveGraphicEq(set.data(), set.size(), kRate, filters.data());
        for (std::size_t k = 0; k < filters.size(); ++k)
            bands_[k]->SetFilter(filters[k]);
        // The glide to the new parameters is over before the timing starts.
        std::vector<float> settle(2 * kRate / 10);
        Run(settle.data(), settle.size() / 2);
    }
    // As the output runs them: the bands in one pass, then the limiter.
    void Run(float *block, std::size_t frames) const {
        audio::PeakingEq::ProcessCascade(bands_.data(), bands_.size(), block, frames);
        limiter_.Process(block, frames);
    }
    auto begin() const { return bands_.begin(); }
    auto end() const { return bands_.end(); }

private:
    std::vector<std::unique_ptr<audio::PeakingEq>> owned_;
    std::vector<audio::PeakingEq *> bands_;
    mutable audio::Limiter limiter_{kRate, 2};
};

// The output thread's share: five equalizer bands, clipping and the
// encoder's Push, for one second of audio. The writer thread drains between
// iterations, outside the timing (the writer wakes every 20 ms, hence the
// fixed count of iterations).
void FiveBandsAndWavPushPerSecond(benchmark::State &state) {
    const std::string path = benchPath();
    auto opened = audio::FileWriter::Open(audio::RecordFormat::kWav, path.c_str(), kRate, 2);
    if (opened.writer == nullptr) {
        state.SkipWithError("cannot open the WAV file");
        return;
    }
    audio::FileWriter &writer = *opened.writer;
    const FiveBands bands(true);
    const std::vector<float> source = music();
    std::vector<float> buffer = source;
    uint64_t pushed = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < kSecond; at += kBlock) {
            const std::size_t n = std::min(kBlock, kSecond - at);
            float *block = buffer.data() + 2 * at;
            bands.Run(block, n);
            audio::ClipToFullScale(block, 2 * n);
            pushed += writer.Push(block, n);
        }
        state.PauseTiming();
        buffer = source;
        while (writer.FramesWritten() < pushed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
    }
    state.counters["dropped"] = static_cast<double>(writer.DroppedFrames());
    writer.Close();
    std::filesystem::remove(path);
}
BENCHMARK(FiveBandsAndWavPushPerSecond)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The parts of the above alone: the five bands (first argument 1: boosting,
// 0: flat) in one pass with the limiter, as the output runs them (second
// argument 1), or one band after another without it (0), and clipping with
// the Push.
void FiveBandsPerSecond(benchmark::State &state) {
    const FiveBands bands(state.range(0) != 0);
    const bool cascade = state.range(1) != 0;
    std::vector<float> buffer = music();
    for (auto _ : state) {
        for (std::size_t at = 0; at < kSecond; at += kBlock) {
            float *block = buffer.data() + 2 * at;
            const std::size_t n = std::min(kBlock, kSecond - at);
            if (cascade) {
                bands.Run(block, n);
                continue;
            }
            for (audio::PeakingEq *band : bands)
                band->Process(block, n);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FiveBandsPerSecond)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

void ClipAndWavPushPerSecond(benchmark::State &state) {
    const std::string path = benchPath();
    auto opened = audio::FileWriter::Open(audio::RecordFormat::kWav, path.c_str(), kRate, 2);
    if (opened.writer == nullptr) {
        state.SkipWithError("cannot open the WAV file");
        return;
    }
    audio::FileWriter &writer = *opened.writer;
    std::vector<float> buffer = music();
    uint64_t pushed = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < kSecond; at += kBlock) {
            const std::size_t n = std::min(kBlock, kSecond - at);
            audio::ClipToFullScale(buffer.data() + 2 * at, 2 * n);
            pushed += writer.Push(buffer.data() + 2 * at, n);
        }
        state.PauseTiming();
        while (writer.FramesWritten() < pushed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
    }
    writer.Close();
    std::filesystem::remove(path);
}
BENCHMARK(ClipAndWavPushPerSecond)->Iterations(300)->Unit(benchmark::kMicrosecond);

// The levelling's two halves for one second of audio: its measure on the
// decode thread (argument 0), in the pieces an MP3 decoder makes (1152
// frames), and its gain on the output thread (1), in output blocks.
void LevellingPerSecond(benchmark::State &state) {
    const bool measure = state.range(0) == 0;
    audio::Levelling levelling(kRate, 2);
    std::vector<float> buffer = music();
    const std::size_t piece = measure ? 1152 : kBlock;
    for (auto _ : state) {
        for (std::size_t at = 0; at < kSecond; at += piece) {
            const std::size_t n = std::min(piece, kSecond - at);
            if (measure)
                levelling.Measure(buffer.data() + 2 * at, n);
            else
                levelling.Apply(buffer.data() + 2 * at, n);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(LevellingPerSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the levelling's measure stands beside on the decode thread: one
// second of a 128 kbps MP3 station decoded and converted to the output
// format as the decode thread does (PcmResampler). The clip is a tone,
// which costs an MP3 decoder about what music does: its filter banks run
// on every frame whatever the frame holds.
void Mp3DecodePerSecond(benchmark::State &state) {
    const std::string path = benchPath() + ".mp3";
    {
        const std::string clip = testsupport::EncodeTone(testsupport::AudioCodec::Mp3, 128, 10.0);
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(clip.data(), 1, clip.size(), file) != clip.size()) {
            state.SkipWithError("cannot write the clip");
            if (file != nullptr)
                std::fclose(file);
            return;
        }
        std::fclose(file);
    }
    audio::ffmpeg::InputFormat input;
    if (audio::ffmpeg::OpenInput(input, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input.get(), nullptr) < 0) {
        state.SkipWithError("cannot open the clip");
        return;
    }
    const AVCodec *codec = avcodec_find_decoder(input->streams[0]->codecpar->codec_id);
    audio::ffmpeg::CodecContext decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), input->streams[0]->codecpar);
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        state.SkipWithError("cannot open the decoder");
        return;
    }
    audio::ffmpeg::Packet packet(av_packet_alloc());
    audio::ffmpeg::Frame frame(av_frame_alloc());
    audio::PcmResampler resampler;
    for (auto _ : state) {
        std::size_t frames = 0;
        while (frames < kSecond) {
            if (av_read_frame(input.get(), packet.get()) < 0) {
                av_seek_frame(input.get(), -1, 0, AVSEEK_FLAG_BACKWARD);
                avcodec_flush_buffers(decoder.get());
                continue;
            }
            if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
                while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
                    if (const auto pcm = resampler.Convert(frame.get()))
                        frames += pcm->size() / 2;
                    av_frame_unref(frame.get());
                }
            }
            av_packet_unref(packet.get());
        }
        benchmark::DoNotOptimize(frames);
    }
    std::filesystem::remove(path);
}
BENCHMARK(Mp3DecodePerSecond)->Unit(benchmark::kMicrosecond);

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An encoder's writer thread, fed as the output feeds it: 20 ms of audio
// every 20 ms (the null device's period) for VELOTUNE_BENCH_WRITER_SECONDS
// (default 10), then until all is in the file. `writer_ms_per_s` is the
// process's CPU less this feeding thread's, per second of audio: the writer
// thread alone, waking and writing at its own pace as in a real recording.
// Argument: 0 WAV, 1 MP3, 2 Ogg Vorbis.
void WriterPerSecond(benchmark::State &state) {
    const auto format = static_cast<audio::RecordFormat>(state.range(0));
    const int seconds = benchsupport::EnvCount("VELOTUNE_BENCH_WRITER_SECONDS", 10);
    constexpr std::size_t kPeriod = kRate / 50;
    const std::string path = benchPath();
    auto opened = audio::FileWriter::Open(format, path.c_str(), kRate, 2);
    if (opened.writer == nullptr) {
        state.SkipWithError("cannot open the file");
        return;
    }
    audio::FileWriter &writer = *opened.writer;
    const std::vector<float> source = music();
    for (auto _ : state) {
        const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double feederBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        uint64_t pushed = 0;
        auto due = std::chrono::steady_clock::now();
        for (int period = 0; period < 50 * seconds; ++period) {
            due += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(due);
            const std::size_t at =
                (static_cast<std::size_t>(period) * kPeriod) % (kSecond - kPeriod);
            pushed += writer.Push(source.data() + 2 * at, kPeriod);
        }
        while (writer.FramesWritten() < pushed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double writerCpu = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) -
                                 (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - feederBefore);
        state.counters["writer_ms_per_s"] = 1000.0 * writerCpu / seconds;
    }
    state.counters["dropped"] = static_cast<double>(writer.DroppedFrames());
    writer.Close();
    std::filesystem::remove(path);
}
BENCHMARK(WriterPerSecond)
    ->Arg(static_cast<int>(audio::RecordFormat::kWav))
    ->Arg(static_cast<int>(audio::RecordFormat::kMp3))
    ->Arg(static_cast<int>(audio::RecordFormat::kOgg))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The cut search of a recording split at titles, once per title change, on
// the writer thread: the window around the change (argument: seconds each
// side; 6 is the player's default) of music with a pause of a second in it.
void QuietCutPerChange(benchmark::State &state) {
    const auto side = static_cast<std::size_t>(state.range(0)) * kSecond;
    const std::vector<float> second = music();
    std::vector<float> window(2 * 2 * side);
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = second[i % second.size()];
    const std::size_t pause = side / 2;
    std::fill_n(window.begin() + static_cast<std::ptrdiff_t>(2 * pause), 2 * kSecond, 0.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(audio::QuietestCut(window.data(), 2 * side, 2, kRate, side));
}
BENCHMARK(QuietCutPerChange)->Arg(3)->Arg(6)->Arg(60)->Unit(benchmark::kMicrosecond);

// The cut between songs kept as received, once per title change on the
// writer thread: the 128 kbps MP3 bytes around the change (argument:
// seconds of the window each side, with the second more either side the
// channel reads) decoded and searched for the quietest moment.
void FrameCutPerChange(benchmark::State &state) {
    const auto side = static_cast<double>(state.range(0));
    testsupport::Tone songs;
    songs.song_s = 2 * side;
    songs.pause_s = 1.0;
    const std::string clip =
        testsupport::EncodeTone(testsupport::AudioCodec::Mp3, 128, 2 * side + 2.0, songs);
    const auto *bytes = reinterpret_cast<const uint8_t *>(clip.data());
    const uint64_t change = clip.size() / 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(audio::FrameCut(std::span(bytes, clip.size()), 0, change,
                                                 audio::FrameFormat::MpegAudio, side, side));
}
BENCHMARK(FrameCutPerChange)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

// A recording as received: the process's CPU per second of a 128 kbps
// station to copy its bytes out of a time-shift buffer into a file (the
// writer's own thread), beside WriterPerSecond's MP3 encoding of the same
// second. The cuts of a file per title come on top, once a song
// (FrameCutPerChange).
void AsReceivedPerSecond(benchmark::State &state) {
    constexpr int kSeconds = 600;
    constexpr std::size_t kBytesPerSecond = 16000;
    std::string fault;
    const std::string folder = benchPath() + ".buffer";
    auto file = audio::ShiftFile::Open(folder, uint64_t{kSeconds} * kBytesPerSecond * 2, fault);
    if (!file) {
        state.SkipWithError(fault.c_str());
        return;
    }
    audio::BytePipe pipe(std::move(file));
    const std::string clip = testsupport::EncodeTone(testsupport::AudioCodec::Mp3, 128, 10.0);
    const auto *bytes = reinterpret_cast<const uint8_t *>(clip.data());
    for (std::size_t written = 0; written < kSeconds * kBytesPerSecond; written += clip.size())
        pipe.Write(std::span(bytes, clip.size()));
    audio::ShiftIndex index;
    const std::string path = benchPath() + ".as-received.mp3";
    for (auto _ : state) {
        const double before = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        audio::AsReceivedOptions options;
        options.path = path;
        auto writer = audio::AsReceivedWriter::Open(
            options, pipe, index, [](uint64_t change) { return change; }, kBytesPerSecond, 0,
            fault);
        if (!writer) {
            state.SkipWithError(fault.c_str());
            break;
        }
        writer->Close();
        const double seconds =
            static_cast<double>(writer->BytesTaken()) / static_cast<double>(kBytesPerSecond);
        state.counters["writer_ms_per_s"] =
            1000.0 * (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - before) / seconds;
    }
    std::filesystem::remove(path);
    std::filesystem::remove_all(folder);
}
BENCHMARK(AsReceivedPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
