#pragma once

// An ID3v2.4 tag to put ahead of a song kept as the station sent it (MP3 or
// AAC frames, which carry no tags of their own): TIT2, TPE1, TALB and TDRC
// from `tags`, UTF-8, the empty ones left out. Players read it before the
// first frame and decoders pass over it. Pure; any thread.

#include <string>

#include "audio/record/record_tags.h"

namespace audio {

// The tag's bytes; "" when `tags` is empty.
std::string Id3v2Tag(const RecordTags &tags);

} // namespace audio
