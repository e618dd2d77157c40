/*
 * Saves a song received whole into a folder under a name made from its title, or from the station
 * and time when it has none. The file gets an extension from its frame format and the first unused
 * numbered name, found by exclusive create. MP3 and ADTS files get an ID3v2 tag before the frames,
 * and a failed write or close removes the file. EndSongFile then keeps, removes or renames a file
 * by whether its song was partial.
 */
#include "audio/record/song_file.h"

#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "audio/record/id3_tag.h"
#include "audio/record/record_tags.h"
#include "audio/record/title_names.h"

namespace audio {

namespace {

// Names tried for one stem before the folder counts as unwritable.
constexpr int kMaxAttempts = 9999;

} // namespace

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    const uint8_t *data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        // A write cut by a signal is retried; an error or a write of nothing gives false.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

const char *SongExtension(FrameFormat format) {
    switch (format) {
    case FrameFormat::MpegAudio:
        return ".mp3";
    case FrameFormat::Adts:
        return ".aac";
    case FrameFormat::Latm:
        return ".loas";
    case FrameFormat::Ac3:
        return ".ac3";
    case FrameFormat::Eac3:
        return ".eac3";
    // Ogg and FLAC get the empty extension.
    case FrameFormat::OggPage:
    case FrameFormat::FlacHead:
        break;
    }
    return "";
}

SongStem StemOf(std::string_view title, std::string_view station, std::time_t now) {
    SongStem stem;
    // A title with an empty TitleKey gets the station-and-time stem, and titled stays false.
    stem.stem = TitleKey(title).empty() ? std::string() : SafeStem(title);
    stem.titled = !stem.stem.empty();
    if (!stem.titled)
        stem.stem = UntitledStem(station, now);
    return stem;
}

SongFile CreateSongFile(const std::string &folder, const SongStem &stem, bool partial,
                        std::string_view extension) {
    SongFile file;
    // O_EXCL fails on an existing name instead of truncating it, so attempts 1, 2, … run until one
    // is free. Any error other than EEXIST stops at once with its errno. Only titled stems get the
    // partial form of the name.
    for (int attempt = 1; file.fd < 0 && attempt <= kMaxAttempts; ++attempt) {
        file.name = NumberedName(stem.stem, partial && stem.titled, attempt, extension);
        file.fd =
            ::open((folder + file.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file.fd < 0 && errno != EEXIST) {
            file.error = errno;
            return file;
        }
    }
    // Every one of the kMaxAttempts names was taken: EEXIST, with `name` left as the last one
    // tried.
    if (file.fd < 0)
        file.error = EEXIST;
    return file;
}

bool EndSongFile(const std::string &folder, const std::string &name, std::string_view stem,
                 std::string_view extension, bool titled, bool partial, bool named_partial,
                 bool keep_partial) {
    const std::string path = folder + name;
    // Untitled files, and titled ones neither partial nor named as partial, stay as they are.
    if (!titled || !(partial || named_partial))
        return true;
    if (!keep_partial)
        return ::unlink(path.c_str()) != 0;
    // Already under a partial name: nothing to rename.
    if (named_partial)
        return true;
    // Under a name of its own: a link fails rather than replace a file.
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        const std::string to = folder + NumberedName(stem, true, attempt, extension);
        // Once linked, the old name is removed. An error other than EEXIST, or running out of
        // names, leaves the file under its first name.
        if (::link(path.c_str(), to.c_str()) == 0) {
            ::unlink(path.c_str());
            break;
        }
        if (errno != EEXIST)
            break;
    }
    return true;
}

std::string SongTag(FrameFormat format, const SongStem &stem, std::string_view title,
                    std::string_view station, std::time_t now) {
    if (format != FrameFormat::MpegAudio && format != FrameFormat::Adts)
        return {};
    // An untitled song's tag takes its made-up stem as the title.
    return Id3v2Tag(TagsFor(stem.titled ? title : std::string_view(stem.stem), station, now));
}

std::string WriteSongFile(const std::string &folder, std::string_view title,
                          std::string_view station, bool partial, FrameFormat format,
                          std::span<const uint8_t> body, std::string &fault) {
    const std::time_t now = std::time(nullptr);
    const SongStem stem = StemOf(title, station, now);
    const SongFile file = CreateSongFile(folder, stem, partial, SongExtension(format));
    if (file.fd < 0) {
        fault = "Cannot create " + file.name + ": " + std::generic_category().message(file.error);
        return {};
    }
    const std::string head = SongTag(format, stem, title, station, now);
    const bool written =
        WriteAll(file.fd, std::span(reinterpret_cast<const uint8_t *>(head.data()), head.size())) &&
        WriteAll(file.fd, body);
    // Kept before close, which may change errno.
    const int error = errno;
    // A failed close also removes the file. The message gives close's errno if the writes went
    // well, and the write's errno otherwise.
    if (::close(file.fd) != 0 || !written) {
        ::unlink((folder + file.name).c_str());
        fault = "Cannot write " + file.name + ": " +
                std::generic_category().message(written ? errno : error);
        return {};
    }
    // Only the name, not the path; an empty result means failure, with `fault` set.
    return file.name;
}

} // namespace audio
