// The frame checks of audio/frame_sniffer.h on any bytes and any set of
// accepted formats. A frame's length must come from its 7 header bytes alone
// (read from a copy of exactly those, so AddressSanitizer sees any read
// past them); a chain found must be of an accepted format and consist of
// kChainFrames well-formed frames that follow one another; and as the bytes
// grow, as they do while a stream arrives, the first chain may only move
// earlier, and a chain that lies within the shorter bytes is found there too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "audio/frame_sniffer.h"
#include "fuzz/check.h"

namespace {

using audio::FrameFormat;

constexpr FrameFormat kFormats[] = {FrameFormat::MpegAudio, FrameFormat::Adts, FrameFormat::Latm,
                                    FrameFormat::Ac3, FrameFormat::Eac3};
constexpr std::size_t kHeaderBytes = 7;

// The end of the chain's last header: how many bytes it needs.
std::size_t chainEnd(const audio::FrameChain &chain, std::span<const uint8_t> bytes) {
    std::size_t at = chain.offset_bytes;
    for (int frame = 1; frame < audio::kChainFrames; ++frame)
        at += audio::FrameLength(chain.format, bytes.subspan(at));
    return at + kHeaderBytes;
}

void checkChain(const audio::FrameChain &chain, std::span<const uint8_t> bytes,
                std::span<const FrameFormat> accepted) {
    FUZZ_CHECK(std::find(accepted.begin(), accepted.end(), chain.format) != accepted.end());
    std::size_t at = chain.offset_bytes;
    for (int frame = 0; frame < audio::kChainFrames; ++frame) {
        FUZZ_CHECK(at + kHeaderBytes <= bytes.size());
        const std::size_t length = audio::FrameLength(chain.format, bytes.subspan(at));
        FUZZ_CHECK(length > 0);
        at += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto mask = input.ConsumeIntegral<uint8_t>();
    std::vector<FrameFormat> accepted;
    for (std::size_t i = 0; i < std::size(kFormats); ++i) {
        if (mask & (1u << i))
            accepted.push_back(kFormats[i]);
    }
    const std::size_t shorter = input.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();
    const std::span<const uint8_t> bytes(stream);

    std::vector<uint8_t> header(kHeaderBytes);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const auto rest = bytes.subspan(at);
        std::copy_n(rest.begin(), std::min(rest.size(), kHeaderBytes), header.begin());
        for (const FrameFormat format : kFormats) {
            const std::size_t length = audio::FrameLength(format, rest);
            FUZZ_CHECK(length ==
                       (rest.size() < kHeaderBytes ? 0 : audio::FrameLength(format, header)));
        }
    }

    const auto chain = audio::FindFrameChain(bytes, accepted);
    if (chain)
        checkChain(*chain, bytes, accepted);
    const auto prefix = bytes.first(std::min(shorter, bytes.size()));
    const auto early = audio::FindFrameChain(prefix, accepted);
    if (early) {
        checkChain(*early, prefix, accepted);
        FUZZ_CHECK(chain && chain->offset_bytes <= early->offset_bytes);
    }
    if (chain && chainEnd(*chain, bytes) <= prefix.size()) {
        FUZZ_CHECK(early && early->offset_bytes == chain->offset_bytes &&
                   early->format == chain->format);
    }
    return 0;
}
