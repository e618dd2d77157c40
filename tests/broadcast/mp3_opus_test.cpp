/*
 * Checks the broadcast encoders and converter against synthetic tones: the MP3 bitrate choice, the
 * formats MP3 refuses, MP3 frame headers and bitrate, resampling to 8 kHz mono 8-bit, and Ogg Opus
 * pages that an outside decoder reads back. Each encoder is fed 50 ms slices, as the worker feeds
 * it. Output is judged by measured frequency, level and size rather than by exact bytes.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "broadcast/error.h"
#include "broadcast/mp3_encoder.h"
#include "broadcast/ogg_opus_encoder.h"
#include "broadcast/pcm_converter.h"
#include "stream_client.h"

namespace {

using broadcast::CaptureFormat;
using broadcast::Mp3Encoder;
using broadcast::PcmConverter;

// `seconds` of a 16-bit tone, the same in every channel.
std::vector<uint8_t> Tone16(const CaptureFormat &format, double frequency_hz, double seconds) {
    std::vector<uint8_t> pcm;
    const auto frames = static_cast<std::size_t>(seconds * format.sample_rate_hz);
    for (std::size_t n = 0; n < frames; ++n) {
        // An amplitude of 16000 out of 32767 leaves headroom. Each sample is written low byte
        // first, once per channel, so at n = 0 a stereo frame is four zero bytes.
        const auto sample = static_cast<int16_t>(
            std::lround(16000.0 * std::sin(2.0 * std::numbers::pi * frequency_hz *
                                           static_cast<double>(n) / format.sample_rate_hz)));
        for (int c = 0; c < format.channels; ++c) {
            pcm.push_back(static_cast<uint8_t>(sample & 0xff));
            pcm.push_back(static_cast<uint8_t>((sample >> 8) & 0xff));
        }
    }
    return pcm;
}

TEST(Mp3BitsPerSecond, TakesTheNearestLayerThreeBitrate) {
    struct Case {
        uint64_t desired_bps;
        uint32_t bps;
    };
    // The cases pin the rounding. 100000 lies 4000 from 96000 and 12000 from 112000, so it gives
    // 96000. 118000 lies 6000 from 112000 and 10000 from 128000, so it gives 112000. Zero and
    // values far past the top clamp to 32000 and 320000.
    const Case cases[] = {
        {0, 32000},       {64000, 64000},   {100000, 96000},  {118000, 112000},
        {128000, 128000}, {200000, 192000}, {320000, 320000}, {4294967295000, 320000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(broadcast::Mp3BitsPerSecond(c.desired_bps), c.bps) << c.desired_bps;
}

TEST(Mp3Encoder, RefusesFormatsLayerThreeCannotCarry) {
    // Each case changes one property: 8-bit samples, 22050 Hz, 8000 Hz, or three channels.
    const CaptureFormat refused[] = {{48000, 2, 8}, {22050, 2, 16}, {8000, 1, 16}, {48000, 3, 16}};
    for (const CaptureFormat &format : refused) {
        EXPECT_THROW(Mp3Encoder(format, 128000), broadcast::Error)
            << format.sample_rate_hz << " Hz " << format.channels << " ch";
    }
}

TEST(Mp3Encoder, EmitsWholeFramesAtTheChosenBitrate) {
    const CaptureFormat format{44100, 2, 16};
    Mp3Encoder encoder(format, 128000);
    EXPECT_EQ(encoder.BitsPerSecond(), 128000u);
    const std::vector<uint8_t> pcm = Tone16(format, 440.0, 2.0);
    std::vector<std::string> frames;
    // In slices of a polling interval (50 ms), as the worker feeds it.
    const std::size_t slice = 2205 * format.FrameBytes();
    for (std::size_t at = 0; at < pcm.size(); at += slice)
        encoder.Encode(pcm.data() + at, std::min(slice, pcm.size() - at), false, frames);
    // Two seconds at 1152 samples a frame is about 76.6 frames. The lower bound leaves room for
    // samples still held inside the encoder, since the third argument is never true here.
    ASSERT_GT(frames.size(), 70u);
    std::size_t bytes = 0;
    for (const std::string &frame : frames) {
        // A frame header: sync, MPEG-1 layer III.
        ASSERT_GE(frame.size(), 4u);
        EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0xff);
        // Masking the low bit ignores the protection bit, so frames with or without a CRC both
        // pass.
        EXPECT_EQ(static_cast<uint8_t>(frame[1]) & 0xfe, 0xfa);
        bytes += frame.size();
    }
    // 1152 samples a frame at 44.1 kHz: 417 or 418 bytes at 128 kbps.
    const double seconds = static_cast<double>(frames.size()) * 1152.0 / format.sample_rate_hz;
    EXPECT_NEAR(static_cast<double>(bytes) * 8 / seconds, 128000.0, 1000.0);
}

TEST(PcmConverter, ResamplesTheDeviceCaptureToTheWindowsMediaFormat) {
    const CaptureFormat wide{48000, 2, 16};
    const CaptureFormat narrow{8000, 1, 8};
    PcmConverter converter(wide, narrow);
    const std::vector<uint8_t> pcm = Tone16(wide, 1000.0, 2.0);
    std::vector<uint8_t> out;
    std::vector<float> samples;
    // 2400 frames at 48 kHz is the same 50 ms slice. Each call's output is unsigned 8-bit centred
    // on 128 and is mapped to floats in roughly -1..1.
    const std::size_t slice = 2400 * wide.FrameBytes();
    for (std::size_t at = 0; at < pcm.size(); at += slice) {
        converter.Convert(pcm.data() + at, std::min(slice, pcm.size() - at), out);
        for (uint8_t sample : out)
            samples.push_back((static_cast<float>(sample) - 128.0f) / 128.0f);
    }
    // All but the resampler's few frames of delay.
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 64.0);
    // Two seconds at 8000 Hz mono is 16000 samples. The tone's level must also survive: an
    // amplitude of 16000/32768 ≈ 0.488 has an RMS of about 0.345.
    EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(samples, 8000, 800), 1000.0, 5.0);
    EXPECT_NEAR(broadcasttest::Rms(samples, 800), 16000.0 / 32768.0 / std::numbers::sqrt2, 0.02);
}

TEST(OggOpusEncoder, HeaderPagesThenWholePagesOfTheToneAt48k) {
    const CaptureFormat format{44100, 2, 16};
    broadcast::OggOpusEncoder encoder(format, 96000);
    EXPECT_EQ(encoder.BitsPerSecond(), 96000u);
    // Fed at 44.1 kHz, the encoder still reports 48 kHz, which the decoder check below confirms.
    EXPECT_EQ(encoder.SampleRateHz(), 48000u);
    const std::string &header = encoder.Header();
    ASSERT_EQ(header.substr(0, 4), "OggS");
    EXPECT_NE(header.find("OpusHead"), std::string::npos);
    EXPECT_NE(header.find("OpusTags"), std::string::npos);

    const std::vector<uint8_t> pcm = Tone16(format, 440.0, 3.0);
    std::vector<std::string> pages;
    const std::size_t slice = 2205 * format.FrameBytes();
    for (std::size_t at = 0; at < pcm.size(); at += slice)
        encoder.Encode(pcm.data() + at, std::min(slice, pcm.size() - at), false, pages);
    ASSERT_GT(pages.size(), 5u);
    for (const std::string &page : pages)
        EXPECT_EQ(page.substr(0, 4), "OggS");

    // The process id keeps concurrent test runs from sharing one file. The inner block closes the
    // stream so that every page is written before decoding starts.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ogg_opus_" + std::to_string(getpid()) + ".opus");
    {
        std::ofstream file(path, std::ios::binary);
        file << header;
        for (const std::string &page : pages)
            file << page;
    }
    const auto decoded =
        broadcasttest::DecodeStream(path.string(), 10.0, std::chrono::seconds(10), "ogg");
    std::filesystem::remove(path);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.codec, "opus");
    EXPECT_EQ(decoded.sample_rate_hz, 48000);
    EXPECT_EQ(decoded.channels, 2);
    // More than 96000 samples, one second at 48 kHz in two channels, must come back, and the 440
    // Hz tone must survive resampling and encoding.
    ASSERT_GT(decoded.samples.size(), 48000u * 2);
    EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(decoded.samples, 48000, 4800), 440.0, 2.0);
}

} // namespace
