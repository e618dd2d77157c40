/*
 * Checks an outside argument in a fixed order: emptiness, length, then control characters. Next it
 * splits on whether the argument starts with a scheme. Without one it is a path, resolved against
 * the working directory, and must be a playlist file. With one it must parse strictly as file
 * (local host only), http, https, icy or icyx. Every accepted result is a fully encoded address
 * with an empty refusal.
 */
#include "desktop/open_request.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace desktop {

namespace {

constexpr qsizetype kShownChars = 80; // of a refused argument, in its line

const QStringList &playlistSuffixes() {
    static const QStringList suffixes{QStringLiteral("pls"), QStringLiteral("m3u"),
                                      QStringLiteral("m3u8"), QStringLiteral("asx"),
                                      QStringLiteral("xspf")};
    return suffixes;
}

QString shown(const QString &argument) {
    // Longer arguments keep their first 80 characters plus an ellipsis, so a 200-character address
    // shows as 81 characters.
    return argument.size() <= kShownChars ? argument : argument.left(kShownChars) + u'\x2026';
}

OpenRequest refused(const QString &why) {
    return {QString(), why};
}

OpenRequest playlistFile(const QString &path) {
    const QFileInfo file(path);
    if (!file.exists())
        return refused(QStringLiteral("No such file: %1").arg(path));
    if (!file.isFile() || !playlistSuffixes().contains(file.suffix().toLower()))
        return refused(QStringLiteral("Not a playlist file: %1").arg(path));
    if (file.size() > kMaxPlaylistFileBytes)
        return refused(QStringLiteral("Playlist file too large: %1").arg(path));
    if (!file.isReadable())
        return refused(QStringLiteral("Cannot read %1").arg(path));
    return {QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded), QString()};
}

} // namespace

OpenRequest ReadOpenRequest(const QString &argument, const QString &working_dir) {
    const QString text = argument.trimmed();
    if (text.isEmpty())
        return refused(QStringLiteral("Nothing to play"));
    if (text.size() > kMaxAddressChars)
        return refused(QStringLiteral("Address too long: %1").arg(shown(text)));
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return refused(QStringLiteral("Not a station address: %1").arg(shown(text)));
    }
    // The pattern needs at least two scheme characters, so "c:x" does not match and is read as a
    // path.
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]+):"));
    const QRegularExpressionMatch match = scheme.match(text);
    if (!match.hasMatch())
        return playlistFile(QDir(working_dir).absoluteFilePath(text));
    const QString name = match.captured(1).toLower();
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return refused(QStringLiteral("Not a station address: %1").arg(shown(text)));
    if (name == QLatin1String("file")) {
        // An empty host or "localhost" counts as this computer; any other host is refused before
        // the file system is read.
        if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
            return refused(QStringLiteral("Not a file on this computer: %1").arg(shown(text)));
        return playlistFile(url.path());
    }
    if (name == QLatin1String("icy"))
        url.setScheme(QStringLiteral("http"));
    else if (name == QLatin1String("icyx"))
        url.setScheme(QStringLiteral("https"));
    else if (name != QLatin1String("http") && name != QLatin1String("https"))
        return refused(QStringLiteral("Not a station address: %1").arg(shown(text)));
    // A scheme alone does not make a station address; "http:/path" parses in strict mode but has
    // no host.
    if (url.host().isEmpty())
        return refused(QStringLiteral("Not a station address: %1").arg(shown(text)));
    return {url.toString(QUrl::FullyEncoded), QString()};
}

QStringList OpenableSchemes() {
    return {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("icy"),
            QStringLiteral("icyx"), QStringLiteral("file")};
}

QStringList OpenableMimeTypes() {
    return {QStringLiteral("audio/x-scpls"),        QStringLiteral("audio/x-mpegurl"),
            QStringLiteral("audio/mpegurl"),        QStringLiteral("application/vnd.apple.mpegurl"),
            QStringLiteral("application/xspf+xml"), QStringLiteral("audio/x-ms-asx")};
}

} // namespace desktop
