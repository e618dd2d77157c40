#pragma once

// Titles in the ID3v2 tags an HLS segment carries: at the start of a packed
// audio segment (ADTS, MP3), or as timed metadata in the PES packets of an
// MPEG-TS segment. Pure functions of their input; every length read from
// the bytes is checked against what is there, so a tag or frame with a
// bogus size ends the reading instead of overreading.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace audio {

// The title of the ID3v2 tag (versions 2.2 to 2.4) at the start of `bytes`,
// as the metadata text TitleMeta (title_text.h) makes of it
// ("StreamTitle='ARTIST - TITLE';", text in UTF-8); nullopt when no tag is
// there or it names no title.
std::optional<std::string> Id3TitleMeta(std::span<const uint8_t> bytes);

// The bytes of the ID3v2 tags at the start of `bytes` (header, frames and
// footer of each, one after another), at most all of them; 0 when none.
std::size_t Id3TagBytes(std::span<const uint8_t> bytes);

// The title, as Id3TitleMeta gives it, of the last ID3v2 tag carried in a
// PES packet of the MPEG-TS
// `bytes` (188-byte packets), whose tag starts within its packet's payload.
std::optional<std::string> TimedId3TitleMeta(std::span<const uint8_t> bytes);

// The title an HLS segment carries, as Id3TitleMeta gives it: its leading
// tag's (packed audio), else a timed tag's when it is an MPEG-TS.
std::optional<std::string> SegmentTitleMeta(std::span<const uint8_t> bytes);

} // namespace audio
