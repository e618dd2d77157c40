// ICY metadata de-interleaving (audio/net/icy_reader.h) with a random metaint,
// the body fed whole and in random chunks, and a sink that may refuse audio.
// The split must not depend on where the chunks fall, must match the
// format's rule applied to the whole body at once, must never report a
// metadata block cut off by the end, and a refusing sink must stop the
// reader at the chunk it refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "audio/net/icy_reader.h"
#include "fuzz/check.h"

namespace {

struct Split {
    std::string audio;
    std::vector<std::string> meta;
    bool operator==(const Split &) const = default;
};

// After every `metaint` audio bytes: a length byte L and 16 * L bytes of
// zero-padded text, all read from the whole body at once.
Split byTheRule(std::size_t metaint, std::string_view body) {
    Split out;
    if (metaint == 0) {
        out.audio = body;
        return out;
    }
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t audio = std::min(metaint, body.size() - at);
        out.audio += body.substr(at, audio);
        at += audio;
        if (at == body.size())
            break;
        const std::size_t meta = std::size_t{static_cast<uint8_t>(body[at])} * 16;
        ++at;
        if (meta > body.size() - at)
            break;
        if (meta > 0) {
            const std::string_view text = body.substr(at, meta);
            out.meta.emplace_back(text.substr(0, text.find('\0')));
        }
        at += meta;
    }
    return out;
}

// Keeps what it is given; refuses the call that would take its audio past
// `limit_bytes`.
class Collector final : public audio::IcyReader::Sink {
public:
    explicit Collector(std::size_t limit_bytes) : limit_(limit_bytes) {}

    bool Audio(std::span<const uint8_t> bytes) override {
        if (bytes.size() > limit_ - split.audio.size()) {
            refused = true;
            return false;
        }
        split.audio += fuzz::Text(bytes);
        return true;
    }
    void Meta(std::string_view text) override { split.meta.emplace_back(text); }

    Split split;
    bool refused = false;

private:
    const std::size_t limit_;
};

bool startsWith(const Split &whole, const Split &part) {
    return whole.audio.starts_with(part.audio) && part.meta.size() <= whole.meta.size() &&
           std::equal(part.meta.begin(), part.meta.end(), whole.meta.begin());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t metaint = input.ConsumeBool()
                                    ? input.ConsumeIntegralInRange<std::size_t>(0, 40)
                                    : input.ConsumeIntegral<uint16_t>();
    const bool refuses = input.ConsumeBool();
    const std::size_t limit =
        refuses ? input.ConsumeIntegral<uint16_t>() : std::numeric_limits<std::size_t>::max();
    std::vector<uint8_t> pieces =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 16));
    // A cycle of empty chunks alone would never get through the body.
    if (std::all_of(pieces.begin(), pieces.end(), [](uint8_t n) { return n == 0; }))
        pieces.push_back(1);
    const std::string body = input.ConsumeRemainingBytesAsString();
    const Split expected = byTheRule(metaint, body);

    audio::IcyReader whole(metaint);
    Collector wholeSink(limit);
    const bool wholeGoesOn = whole.Feed(fuzz::Bytes(body), wholeSink);
    FUZZ_CHECK(wholeGoesOn != wholeSink.refused);

    audio::IcyReader chunked(metaint);
    Collector chunkedSink(limit);
    bool goesOn = true;
    for (std::size_t at = 0, i = 0; goesOn && at < body.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(pieces[i % pieces.size()], body.size() - at);
        goesOn = chunked.Feed(fuzz::Bytes(body).subspan(at, n), chunkedSink);
        FUZZ_CHECK(goesOn != chunkedSink.refused);
        at += n;
    }

    if (!refuses) {
        FUZZ_CHECK(wholeSink.split == expected);
        FUZZ_CHECK(chunkedSink.split == expected);
        return 0;
    }
    // A refusal ends the channel, so only what came before it must agree.
    FUZZ_CHECK(startsWith(expected, wholeSink.split));
    FUZZ_CHECK(startsWith(expected, chunkedSink.split));
    FUZZ_CHECK(wholeSink.split.audio.size() <= limit);
    FUZZ_CHECK(chunkedSink.split.audio.size() <= limit);
    FUZZ_CHECK(wholeSink.refused == (expected.audio.size() > limit));
    FUZZ_CHECK(chunkedSink.refused == (expected.audio.size() > limit));
    return 0;
}
