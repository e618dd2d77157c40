/*
 * Applies loudness levelling to channels and remembers, per station, the loudness each one
 * measured. LoudnessMemory holds a list with the most recent station first: it is loaded once from
 * a text file and written out whole on each Remember. RememberedLoudness owns the one instance.
 * LevelNewChannel gives a new channel its station's remembered loudness and the switch;
 * RememberLoudness reads the measurement back from a channel; LoudnessLine formats both for
 * display. The switch is a flag in this file, which SetLevelling also applies to CurrentChannel.
 */
#include "playback/levelling.h"

#include <cmath>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "audio/audio.h"
#include "platform/station_text.h"
#include "playback/stream_player.h"

namespace playback {

namespace {

bool levellingOn = false; // until the settings are read

// One decimal, and never "-0.0".
QString oneDecimal(double value) {
    // Rounds to tenths, so 5.36 becomes 5.4. A value such as -0.04 rounds to -0.0, which compares
    // equal to 0.0 and is replaced by +0.0, so it prints as "0.0".
    const double rounded = std::round(value * 10.0) / 10.0;
    return QString::number(rounded == 0.0 ? 0.0 : rounded, 'f', 1);
}

} // namespace

LoudnessMemory::LoudnessMemory(QString file) : file_(std::move(file)) {
    QFile in(file_);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    // Reading stops once kMaxRememberedStations entries are kept, so the tail of a longer file,
    // its least recent stations, is dropped.
    while (!in.atEnd() && Size() < kMaxRememberedStations) {
        const QString line = QString::fromUtf8(in.readLine()).trimmed();
        // The number runs up to the first space and the key is everything after it, so a key may
        // itself hold spaces. A line with no space, or one that starts with a space, is skipped.
        const qsizetype space = line.indexOf(u' ');
        if (space <= 0)
            continue;
        bool number = false;
        const double lufs = line.left(space).toDouble(&number);
        const QString key = line.mid(space + 1);
        // A key that appears twice in the file is kept twice; Recall finds the earlier, more
        // recent entry.
        if (number && std::isfinite(lufs) && !key.isEmpty())
            stations_.emplace_back(key, lufs);
    }
}

std::optional<double> LoudnessMemory::Recall(const QString &url) {
    const QString key = platform::StationKey(url);
    for (auto it = stations_.begin(); it != stations_.end(); ++it) {
        if (it->first == key) {
            // splice moves the node to the front without copying it, which keeps the recency
            // order. The file is not rewritten here, so the new order reaches disk only with the
            // next Remember.
            stations_.splice(stations_.begin(), stations_, it);
            return stations_.front().second;
        }
    }
    return std::nullopt;
}

void LoudnessMemory::Remember(const QString &url, double lufs) {
    const QString key = platform::StationKey(url);
    if (key.isEmpty() || !std::isfinite(lufs))
        return;
    // Any older entry for the key is dropped, so after a Remember each key appears once.
    stations_.remove_if([&key](const auto &station) { return station.first == key; });
    stations_.emplace_front(key, lufs);
    while (Size() > kMaxRememberedStations)
        stations_.pop_back();
    write();
}

void LoudnessMemory::write() const {
    // The file is rewritten whole each time. Through QSaveFile the old file stays in place unless
    // commit succeeds.
    QDir().mkpath(QFileInfo(file_).absolutePath());
    QSaveFile out(file_);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return; // a cache: the next play adapts from 0 dB instead
    for (const auto &[key, lufs] : stations_)
        out.write((oneDecimal(lufs) + u' ' + key + u'\n').toUtf8());
    out.commit();
}

LoudnessMemory &RememberedLoudness() {
    static LoudnessMemory memory(
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
            .filePath(QStringLiteral("velotune/loudness")));
    return memory;
}

bool LevellingOn() {
    return levellingOn;
}

void SetLevelling(bool on) {
    levellingOn = on;
    // With no channel, only the flag changes; the next channel picks it up in LevelNewChannel.
    if (CurrentChannel != 0)
        BASS_ChannelSetAttribute(CurrentChannel, BASS_ATTRIB_LEVELLING, on ? 1.0f : 0.0f);
}

void LevelNewChannel(uint32_t channel, const QString &url) {
    if (const std::optional<double> lufs = RememberedLoudness().Recall(url))
        BASS_ChannelSetAttribute(channel, BASS_ATTRIB_LEVELLING_LOUDNESS,
                                 static_cast<float>(*lufs));
    BASS_ChannelSetAttribute(channel, BASS_ATTRIB_LEVELLING, levellingOn ? 1.0f : 0.0f);
}

void RememberLoudness(uint32_t channel, const QString &url) {
    float lufs = 0.0f;
    // Nothing is stored for channel 0, or when the library gives no loudness.
    if (channel != 0 && BASS_ChannelGetAttribute(channel, BASS_ATTRIB_LEVELLING_LOUDNESS, &lufs))
        RememberedLoudness().Remember(url, static_cast<double>(lufs));
}

QString LoudnessLine(uint32_t channel) {
    float lufs = 0.0f;
    if (channel == 0 || !BASS_ChannelGetAttribute(channel, BASS_ATTRIB_LEVELLING_LOUDNESS, &lufs))
        return QStringLiteral("Loudness:");
    QString line = QStringLiteral("Loudness: %1 LUFS, ").arg(oneDecimal(static_cast<double>(lufs)));
    float on = 0.0f;
    float gain = 0.0f;
    // Levelling switched off, or a switch or gain that cannot be read, all show as "not levelled".
    if (!BASS_ChannelGetAttribute(channel, BASS_ATTRIB_LEVELLING, &on) || on == 0.0f ||
        !BASS_ChannelGetAttribute(channel, BASS_ATTRIB_LEVELLING_GAIN, &gain))
        return line + QStringLiteral("not levelled");
    const QString db = oneDecimal(static_cast<double>(gain));
    // A positive gain gets a "+". Zero and negative gains print as they are: 5.36 gives "+5.4",
    // -0.02 gives "0.0" and -3 gives "-3.0".
    return line + QStringLiteral("gain ") +
           (db.startsWith(u'-') || db == QStringLiteral("0.0") ? db : u'+' + db) +
           QStringLiteral(" dB");
}

} // namespace playback
