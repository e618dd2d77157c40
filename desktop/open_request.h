#pragma once

// What the player is asked to open from outside its window: an argument of
// its command line, an address a second start hands over, an MPRIS OpenUri.
// Turns it into the address Play opens, or says why it will not play, before
// anything reaches the address edit, the history or the library.
// User-interface thread (it reads the file system).

#include <QString>
#include <QStringList>

namespace desktop {

// Longer arguments are refused: no station address is this long.
inline constexpr qsizetype kMaxAddressChars = 4096;
// A playlist file larger than this is refused unread.
inline constexpr qint64 kMaxPlaylistFileBytes = 1024 * 1024;

struct OpenRequest {
    QString url;     // what Play opens: http(s), or file:// of a playlist file
    QString refusal; // why it will not play, for the header line; "" when url is set
};

// `argument` as a user or the desktop gives it: an http, https, icy or icyx
// address (icy plays as http, icyx as https), or a playlist file (.pls,
// .m3u, .m3u8, .asx, .xspf) as a file:// address or a path, relative to
// `working_dir`.
OpenRequest ReadOpenRequest(const QString &argument, const QString &working_dir);

// What ReadOpenRequest takes, as MPRIS lists it: URI schemes, and the media
// types of the playlist files.
QStringList OpenableSchemes();
QStringList OpenableMimeTypes();

} // namespace desktop
