// The frame checks of audio/format/frame_sniffer.h on any bytes and any set of
// accepted formats. A frame's length must come from its HeaderBytes alone
// (read from a copy of exactly those, so AddressSanitizer sees any read
// past them); a chain found must be of an accepted format and consist of
// ChainFrames well-formed frames that follow one another; and as the bytes
// grow, as they do while a stream arrives, the first chain may only move
// earlier, and a chain that lies within the shorter bytes is found there too.
// The Ogg link finder, fed the bytes in pieces of the shorter length, passes
// no byte it was not given, and passes them all but an unfinished header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "audio/format/frame_sniffer.h"
#include "fuzz/check.h"

namespace {

using audio::FrameFormat;

constexpr FrameFormat kFormats[] = {FrameFormat::MpegAudio, FrameFormat::Adts, FrameFormat::Latm,
                                    FrameFormat::Ac3,       FrameFormat::Eac3, FrameFormat::OggPage,
                                    FrameFormat::FlacHead};

// The end of the chain's last header: how many bytes it needs.
std::size_t chainEnd(const audio::FrameChain &chain, std::span<const uint8_t> bytes) {
    std::size_t at = chain.offset_bytes;
    for (int frame = 1; frame < audio::ChainFrames(chain.format); ++frame)
        at += audio::FrameLength(chain.format, bytes.subspan(at));
    return at + audio::HeaderBytes(chain.format, bytes.subspan(at));
}

void checkChain(const audio::FrameChain &chain, std::span<const uint8_t> bytes,
                std::span<const FrameFormat> accepted) {
    FUZZ_CHECK(std::find(accepted.begin(), accepted.end(), chain.format) != accepted.end());
    std::size_t at = chain.offset_bytes;
    for (int frame = 0; frame < audio::ChainFrames(chain.format); ++frame) {
        FUZZ_CHECK(at <= bytes.size());
        FUZZ_CHECK(at + audio::HeaderBytes(chain.format, bytes.subspan(at)) <= bytes.size());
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

    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const auto rest = bytes.subspan(at);
        for (const FrameFormat format : kFormats) {
            const std::size_t headerBytes = audio::HeaderBytes(format, rest);
            const std::size_t length = audio::FrameLength(format, rest);
            if (rest.size() < headerBytes) {
                FUZZ_CHECK(length == 0);
                continue;
            }
            const std::vector<uint8_t> header(
                rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(headerBytes));
            FUZZ_CHECK(length == audio::FrameLength(format, header));
        }
    }

    audio::OggLinkFinder finder;
    const std::size_t piece = std::max<std::size_t>(1, shorter);
    std::size_t passed = 0;
    std::size_t arrived = 0;
    while (passed < bytes.size()) {
        arrived = std::min(bytes.size(), std::max(arrived, passed) + piece);
        const auto pending = bytes.subspan(passed, arrived - passed);
        const audio::OggLinkFinder::Step step = finder.Next(pending);
        FUZZ_CHECK(step.pass_bytes <= pending.size());
        FUZZ_CHECK(!step.link_starts || step.pass_bytes == 0);
        if (step.too_long)
            break;
        passed += step.pass_bytes;
        if (step.pass_bytes == 0 && !step.link_starts && arrived == bytes.size()) {
            FUZZ_CHECK(bytes.size() - passed < 27 + 255);
            break;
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
