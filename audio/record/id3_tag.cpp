#include "audio/record/id3_tag.h"

#include <cstdint>

namespace audio {

namespace {

// A 28-bit size in four bytes of seven bits each, as ID3v2.4 writes sizes.
void appendSyncsafe(std::string &out, uint32_t value) {
    for (int shift = 21; shift >= 0; shift -= 7)
        out += static_cast<char>((value >> shift) & 0x7F);
}

void appendTextFrame(std::string &out, const char *id, const std::string &text) {
    if (text.empty())
        return;
    out += id;
    appendSyncsafe(out, static_cast<uint32_t>(text.size() + 1));
    out += std::string(2, '\0'); // no flags
    out += '\x03';               // UTF-8
    out += text;
}

} // namespace

std::string Id3v2Tag(const RecordTags &tags) {
    std::string frames;
    appendTextFrame(frames, "TIT2", tags.title);
    appendTextFrame(frames, "TPE1", tags.artist);
    appendTextFrame(frames, "TALB", tags.album);
    appendTextFrame(frames, "TDRC", tags.date);
    if (frames.empty())
        return {};
    std::string tag = "ID3";
    tag += '\x04'; // version 2.4.0
    tag += '\0';
    tag += '\0'; // no flags
    appendSyncsafe(tag, static_cast<uint32_t>(frames.size()));
    return tag + frames;
}

} // namespace audio
