/*
 * Decodes text that stations send, choosing a charset for each station from the bytes it has sent
 * before. StationKey turns an address into the station's identity. StationCharsets::Decode, under
 * one mutex, adds each non-UTF-8 text to that station's evidence and runs DetectCharset again over
 * all of it. station() finds or creates the record and evicts the least recently used one.
 * DecodeStationText sends every caller through one shared instance.
 */
#include "platform/station_text.h"

#include <algorithm>

#include <QByteArrayView>
#include <QUrl>

#include "platform/text.h"

namespace platform {

QString StationKey(const QString &address) {
    const QUrl url(address.trimmed());
    if (!url.isValid() || url.host().isEmpty())
        return address;
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https")  ? 443
                              : scheme == QLatin1String("http") ? 80
                                                                : -1);
    const QString path = url.path(QUrl::FullyEncoded);
    return QStringLiteral("%1://%2:%3%4")
        .arg(scheme, url.host().toLower())
        .arg(port)
        .arg(path.isEmpty() ? QStringLiteral("/") : path);
}

QString StationCharsets::Decode(const QString &address, const QByteArray &bytes) {
    if (QByteArrayView(bytes).isValidUtf8())
        return DecodeText(bytes);

    const std::lock_guard lock(mutex_);
    Station &known = station(StationKey(address));
    if (!known.texts.contains(bytes)) {
        known.texts.append(bytes);
        known.size += bytes.size();
        // The oldest texts go first until the total fits, but the newest always stays: with texts
        // of 1500 and 800 bytes, the 1500-byte one is dropped.
        while (known.texts.size() > 1 && known.size > kEvidenceBytes) {
            known.size -= known.texts.front().size();
            known.texts.removeFirst();
        }
        QByteArray evidence;
        for (const QByteArray &each : known.texts)
            evidence += each + '\n';
        known.charset = DetectCharset(evidence);
    }
    return DecodeAs(known.charset, bytes);
}

QByteArray StationCharsets::Charset(const QString &address) const {
    const std::lock_guard lock(mutex_);
    const auto found = stations_.find(StationKey(address));
    return found == stations_.end() ? QByteArray() : found->second.charset;
}

StationCharsets::Station &StationCharsets::station(const QString &key) {
    auto found = stations_.find(key);
    if (found == stations_.end()) {
        if (stations_.size() >= kStations)
            stations_.erase(std::min_element(
                stations_.begin(), stations_.end(),
                [](const auto &a, const auto &b) { return a.second.used < b.second.used; }));
        found = stations_.emplace(key, Station{}).first;
    }
    found->second.used = ++clock_;
    return found->second;
}

QString DecodeStationText(const QString &address, const QByteArray &bytes) {
    static StationCharsets charsets;
    return charsets.Decode(address, bytes);
}

} // namespace platform
