// ID3v2 tags (audio/format/hls_id3.h) as an HLS segment may carry them: at the
// start of packed audio, or in the timed-metadata PES packets of an MPEG-TS
// segment, of any bytes. No length read from the bytes may take the reading
// past them (AddressSanitizer), the tags measured at the start are never
// more than the bytes, and a title is always one metadata text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "audio/format/hls_id3.h"
#include "audio/format/title_text.h"
#include "fuzz/check.h"

namespace {

void checkMeta(const std::optional<std::string> &meta) {
    if (!meta)
        return;
    FUZZ_CHECK(meta->starts_with("StreamTitle='") && meta->ends_with("';"));
    FUZZ_CHECK(meta->size() <= audio::kMaxTitleBytes + 15);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    checkMeta(audio::Id3TitleMeta(bytes));
    checkMeta(audio::TimedId3TitleMeta(bytes));
    FUZZ_CHECK(audio::Id3TagBytes(bytes) <= size);
    return 0;
}
