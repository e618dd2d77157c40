/*
 * Tests the WMA encoder and ASF muxer together: an 8-bit, 8000 Hz, mono tone is encoded, muxed as
 * plain ASF, as MMS-framed chunks or as an archive file, then checked for exact bitrate, fixed
 * packet size, chunk framing, a repeatable header and decodability. EncodeTone is the shared path.
 * The encoder is built first because the muxer takes its codec context and a packet size derived
 * from its frame bytes. The header is taken before any packet, then PCM goes in slices, each muxed
 * packet collected in order. Decoding goes through the test client's DecodeStream on a temporary
 * file named with the process id.
 */
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broadcast/asf_muxer.h"
#include "broadcast/streamed_out.h"
#include "broadcast/wma_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "broadcast/error.h"
#include "stream_client.h"

namespace {

using broadcast::AsfFraming;
using broadcast::AsfMuxer;
using broadcast::CaptureFormat;
using broadcast::WmaEncoder;

// `seconds` of an 8-bit tone at `frequency_hz`, as the capture delivers it.
std::vector<uint8_t> Tone(const CaptureFormat &format, double frequency_hz, double seconds) {
    // Frames are seconds times the rate, so 3 s at 8000 Hz gives 24000 frames. Each frame repeats
    // one byte per channel, and the 0.5 amplitude keeps bytes roughly between 64 and 192 around
    // the unsigned midpoint 128.
    std::vector<uint8_t> pcm;
    const auto frames = static_cast<std::size_t>(seconds * format.sample_rate_hz);
    for (std::size_t n = 0; n < frames; ++n) {
        const double value = 0.5 * std::sin(2.0 * std::numbers::pi * frequency_hz *
                                            static_cast<double>(n) / format.sample_rate_hz);
        for (int c = 0; c < format.channels; ++c)
            pcm.push_back(static_cast<uint8_t>(std::lround(128.0 + value * 127.0)));
    }
    return pcm;
}

// What one run yields: the header to send first, the muxed packets in order, the bitrate the
// encoder settled on and the fixed size the muxer reports for each unit.
struct Encoded {
    std::string header;
    std::vector<std::string> packets;
    uint32_t bitrate_bps = 0;
    uint32_t unit_bytes = 0;
};

Encoded EncodeTone(AsfFraming framing, uint64_t desired_bps, double seconds) {
    const CaptureFormat format{8000, 1, 8};
    WmaEncoder encoder(format, desired_bps);
    AsfMuxer muxer(framing, *encoder.Context(), broadcast::AsfPacketSize(encoder.FrameBytes()));
    Encoded out;
    out.header = muxer.Header();
    out.bitrate_bps = encoder.BitsPerSecond();
    out.unit_bytes = muxer.UnitBytes();
    const std::vector<uint8_t> pcm = Tone(format, 1000.0, seconds);
    // In slices of a polling interval, as the worker feeds it.
    for (std::size_t at = 0; at < pcm.size(); at += 400) {
        // A 400-byte slice is 400 frames for this one-channel 8-bit format, 50 ms at 8000 Hz; min
        // trims the last slice to what remains.
        encoder.Encode(pcm.data() + at, std::min<std::size_t>(400, pcm.size() - at), false,
                       [&](const AVPacket &packet) { muxer.Write(packet, out.packets); });
    }
    return out;
}

// The window offers 64..320 kbps; the encoder must give exactly those, and
// the muxed stream must stay close to them (no padded packets).
class ServedRate : public testing::TestWithParam<uint32_t> {};

TEST_P(ServedRate, MatchesTheChosenBitrate) {
    const uint32_t kbps = GetParam();
    const double seconds = 20.0;
    // Twenty seconds spreads the measurement over many packets, so one partly filled unit moves
    // the average little.
    const Encoded encoded = EncodeTone(AsfFraming::Plain, kbps * 1000ull, seconds);
    EXPECT_EQ(encoded.bitrate_bps, kbps * 1000);
    ASSERT_FALSE(encoded.packets.empty());
    double bytes = 0;
    for (const std::string &packet : encoded.packets) {
        // Every packet must have the one unit size, so the byte total is packet count times
        // unit_bytes.
        EXPECT_EQ(packet.size(), encoded.unit_bytes);
        bytes += static_cast<double>(packet.size());
    }
    // At 64 kbps the ideal is 160000 bytes over 20 s; the bounds below then accept 60800 to 68480
    // bps.
    const double served_bps = bytes * 8.0 / seconds;
    EXPECT_GT(served_bps, kbps * 1000.0 * 0.95);
    EXPECT_LT(served_bps, kbps * 1000.0 * 1.07);
}

INSTANTIATE_TEST_SUITE_P(WindowBitrates, ServedRate, testing::Values(64u, 128u, 192u, 256u, 320u),
                         [](const auto &param) { return std::to_string(param.param) + "kbps"; });

TEST(WmaEncoder, TakesTheNearestBitrateItAccepts) {
    const CaptureFormat format{8000, 1, 8};
    // Both 0 and 1000 come back as the minimum, while 96000 is kept unchanged.
    EXPECT_EQ(WmaEncoder(format, 0).BitsPerSecond(), broadcast::kMinWmaBitsPerSecond);
    EXPECT_EQ(WmaEncoder(format, 1000).BitsPerSecond(), broadcast::kMinWmaBitsPerSecond);
    EXPECT_EQ(WmaEncoder(format, 96000).BitsPerSecond(), 96000u);
}

TEST(WmaEncoder, RefusesFormatsItCannotConvert) {
    // A 24-bit sample size, three channels and a zero rate each make the constructor throw.
    EXPECT_THROW(WmaEncoder(CaptureFormat{8000, 1, 24}, 64000), broadcast::Error);
    EXPECT_THROW(WmaEncoder(CaptureFormat{8000, 3, 8}, 64000), broadcast::Error);
    EXPECT_THROW(WmaEncoder(CaptureFormat{0, 1, 8}, 64000), broadcast::Error);
}

// Every failed start makes an encoder and drops it; nothing it allocated on
// the way may stay behind. The bitrate is the largest a start can ask for,
// which FFmpeg refuses after the codec, frame and packet exist. Under the
// sanitizer build LeakSanitizer fails this case on any leak at exit.
TEST(WmaEncoder, AFailedOpenKeepsNothing) {
    const uint64_t impossible_bps = broadcast::DesiredBitsPerSecond(0xffffffff);
    for (int start = 0; start < 100; ++start) {
        // The attempt number is streamed into the failure message, so a start that did not throw
        // is identified.
        EXPECT_THROW(WmaEncoder(CaptureFormat{8000, 1, 8}, impossible_bps), broadcast::Error)
            << start;
    }
}

TEST(AsfMuxer, PlainStreamDecodesAsTheTone) {
    const Encoded encoded = EncodeTone(AsfFraming::Plain, 64000, 3.0);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("wma_plain_" + std::to_string(getpid()) + ".asf");
    {
        std::ofstream file(path, std::ios::binary);
        file << encoded.header;
        for (const std::string &packet : encoded.packets)
            file << packet;
    }
    const auto decoded = broadcasttest::DecodeStream(path.string(), 10.0, std::chrono::seconds(10));
    // The file is removed before any assertion, so a failing ASSERT still leaves no temporary file
    // behind.
    std::filesystem::remove(path);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.codec, "wmav2");
    EXPECT_EQ(decoded.sample_rate_hz, 8000);
    EXPECT_EQ(decoded.channels, 1);
    EXPECT_EQ(decoded.bit_rate, 64000);
    // More than 16000 samples means over two of the three encoded seconds came back; the tone
    // frequency must then be within 10 Hz of 1000.
    EXPECT_GT(decoded.samples.size(), 8000u * 2);
    EXPECT_NEAR(broadcasttest::ZeroCrossingFrequency(decoded.samples, 8000, 2048), 1000.0, 10.0);
}

// The streaming output makes a new encoder and new muxers for a listener
// who comes after none, and serves them under the header of the first.
TEST(AsfMuxer, TheSameSettingsGiveTheSameHeader) {
    const CaptureFormat format{8000, 1, 8};
    // Each framing builds two independent encoders and muxers with equal settings, and their
    // headers must match byte for byte.
    for (const AsfFraming framing : {AsfFraming::Plain, AsfFraming::Mms}) {
        std::vector<std::string> headers;
        for (int muxer = 0; muxer < 2; ++muxer) {
            WmaEncoder encoder(format, 64000);
            headers.push_back(AsfMuxer(framing, *encoder.Context(),
                                       broadcast::AsfPacketSize(encoder.FrameBytes()))
                                  .Header());
        }
        EXPECT_EQ(headers[0], headers[1]) << (framing == AsfFraming::Mms ? "mms" : "plain");
    }
}

TEST(AsfMuxer, MmsFramingWrapsHeaderAndPacketsInChunks) {
    const Encoded encoded = EncodeTone(AsfFraming::Mms, 64000, 3.0);
    // The size check guards the substr calls on the header below.
    ASSERT_GE(encoded.header.size(), 12u);
    EXPECT_EQ(encoded.header.substr(0, 2), "$H");
    ASSERT_FALSE(encoded.packets.empty());
    for (const std::string &chunk : encoded.packets) {
        ASSERT_EQ(chunk.size(), encoded.unit_bytes);
        EXPECT_EQ(chunk.substr(0, 2), "$D");
        // The length fields count the chunk after its first four bytes.
        const auto length = static_cast<std::size_t>(static_cast<uint8_t>(chunk[2]) |
                                                     static_cast<uint8_t>(chunk[3]) << 8);
        EXPECT_EQ(length, chunk.size() - 4);
    }
}

TEST(AsfMuxer, ArchiveFileIsCompleteAfterFinish) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("wma_archive_" + std::to_string(getpid()) + ".asf");
    {
        const CaptureFormat format{8000, 1, 8};
        WmaEncoder encoder(format, 64000);
        AsfMuxer archive(path.string(), *encoder.Context(),
                         broadcast::AsfPacketSize(encoder.FrameBytes()));
        const std::vector<uint8_t> pcm = Tone(format, 1000.0, 3.0);
        encoder.Encode(pcm.data(), pcm.size(), false,
                       [&](const AVPacket &packet) { archive.Write(packet); });
        archive.Finish();
    }
    const auto decoded = broadcasttest::DecodeStream(path.string(), 10.0, std::chrono::seconds(10));
    std::filesystem::remove(path);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.codec, "wmav2");
    EXPECT_GT(decoded.samples.size(), 8000u * 2);
}

TEST(AsfMuxer, UnwritableArchiveFails) {
    const CaptureFormat format{8000, 1, 8};
    WmaEncoder encoder(format, 64000);
    // The packet size is passed directly here; opening a path inside a directory that does not
    // exist must throw.
    EXPECT_THROW(AsfMuxer("/nonexistent-dir/out.asf", *encoder.Context(), 3186), broadcast::Error);
}

} // namespace
