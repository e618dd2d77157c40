#pragma once

// A song's file, named from its title: a recording split at titles starts
// each of its files here, and a song kept as the station sent it is
// written whole here. Any thread.

#include <cerrno>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "audio/format/frame_sniffer.h"

namespace audio {

// The extension of a file of `format`'s frames as sent: ".mp3", ".aac",
// ".loas" (AAC in LATM), ".ac3", ".eac3"; "" for Ogg and FLAC, which are
// not kept as frames.
const char *SongExtension(FrameFormat format);

// The stem of a song's file: its title as a file name (SafeStem), or, with
// no title, the station's name and the time (UntitledStem).
struct SongStem {
    std::string stem;
    bool titled = false;
};
SongStem StemOf(std::string_view title, std::string_view station, std::time_t now);

// A song's file, created and open for writing.
struct SongFile {
    int fd = -1;      // -1 when it could not be created
    std::string name; // in the folder
    int error = 0;    // errno of the failure
};

// Creates a new file in `folder` (its path, ending in "/") named
// "STEM.ext" from `stem` and `extension`, " (partial)" after a title's
// stem when `partial`, never replacing a file: " (2)", " (3)"... (O_EXCL).
SongFile CreateSongFile(const std::string &folder, const SongStem &stem, bool partial,
                        std::string_view extension);

// Ends the song's file `name` in `folder`, closed already: a partial one
// (`partial`, and not named so at creation: `named_partial`) is named so as
// CreateSongFile names it from `stem` and `extension`, or deleted unless
// `keep_partial`; an untitled file is kept as it is. Returns whether it was
// kept.
bool EndSongFile(const std::string &folder, const std::string &name, std::string_view stem,
                 std::string_view extension, bool titled, bool partial, bool named_partial,
                 bool keep_partial);

// Writes all of `bytes` to `fd`, going on after a signal or a short write;
// false with errno set when a write failed.
bool WriteAll(int fd, std::span<const uint8_t> bytes);

// The tag ahead of a song's frames: ID3v2 (id3_tag.h) for MP3 and AAC in
// ADTS, made from `title` (the stem, when it has no title), `station` and
// the day of `now`; "" for the other formats.
std::string SongTag(FrameFormat format, const SongStem &stem, std::string_view title,
                    std::string_view station, std::time_t now);

// Writes a song titled `title` (the title alone: StreamTitleOf) from
// `station`, `format`'s frames `body` with its tag ahead, into a new file
// made as CreateSongFile makes it, and closes it. Returns its name; "" with
// `fault` set ("Cannot create NAME: REASON", "Cannot write NAME: REASON")
// when it failed, and then leaves no file behind.
std::string WriteSongFile(const std::string &folder, std::string_view title,
                          std::string_view station, bool partial, FrameFormat format,
                          std::span<const uint8_t> body, std::string &fault);

} // namespace audio
