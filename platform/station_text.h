#pragma once

// Text a station sends (ICY titles, its name in the response head) decoded
// for display, with the charset remembered per station for the run: a short
// title says little about its charset, the station's earlier ones say more.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <QByteArray>
#include <QList>
#include <QString>

namespace platform {

// What a station is known by: scheme, host, port (the scheme's default when
// the address has none) and path of its address, lower-case where case does
// not matter; the query and the rest of the address are not part of it. An
// address without a host is its own key.
QString StationKey(const QString &address);

// The charsets of the stations heard in this run. Any thread: one lock
// guards it, held while a text is decoded: a few microseconds for a text the
// station sent before, and for a new one libuchardet on at most
// kEvidenceBytes, well under a millisecond.
class StationCharsets {
public:
    // Valid UTF-8 is UTF-8 and pure ASCII says nothing about the charset;
    // other bytes join the station's evidence, its most recent distinct texts
    // up to kEvidenceBytes, and are decoded in the charset DetectCharset
    // (platform/text.h) names for all of it. A station's newest text counts
    // even when it alone is longer. At most kStations stations are kept; the
    // one unused longest goes first.
    QString Decode(const QString &address, const QByteArray &bytes);

    // The charset decided for the station of `address`; empty while it has
    // sent nothing but UTF-8 or ASCII.
    QByteArray Charset(const QString &address) const;

    static constexpr qsizetype kEvidenceBytes = 2048;
    static constexpr std::size_t kStations = 64;

private:
    struct Station {
        QList<QByteArray> texts; // oldest first, distinct
        qsizetype size = 0;      // bytes in texts
        QByteArray charset;
        std::uint64_t used = 0; // clock_ when last decoded for
    };

    Station &station(const QString &key);

    mutable std::mutex mutex_;
    std::unordered_map<QString, Station> stations_;
    std::uint64_t clock_ = 0;
};

// Station text as every window shows it: through the program's one
// StationCharsets.
QString DecodeStationText(const QString &address, const QByteArray &bytes);

} // namespace platform
