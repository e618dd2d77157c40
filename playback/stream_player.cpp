/*
 * Holds the run's one current stream and the steps of opening another. StreamOpener::Open frees
 * the current channel and runs CreateStream on a worker thread, and the worker posts deliver back
 * to the opener's thread. Each opening carries a sequence number, and deliver makes its channel
 * current only if latest_ still holds that number; otherwise it frees the channel. The sweep timer
 * cancels again any worker that slipped into the library after a Cancel. The remaining functions
 * build status, header and metadata text and read and write playlist and station files.
 */
#include "playback/stream_player.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <QFile>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include "audio/audio.h"
#include "platform/error.h"
#include "platform/formats.h"
#include "platform/station_text.h"
#include "platform/text.h"
#include "playback/levelling.h"

uint32_t CurrentChannel = 0;
QString CurrentURL;

namespace playback {

OpenOutcome CreateStream(const QByteArray &url, StreamFormat format) {
    OpenOutcome outcome;
    switch (format) {
    case StreamFormat::Mp3Mp4:
        outcome.channel =
            BASS_StreamCreateURL(url.constData(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
        break;
    case StreamFormat::Aac:
        outcome.channel =
            BASS_AAC_StreamCreateURL(url.constData(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
        break;
    case StreamFormat::Ac3:
        outcome.channel =
            BASS_AC3_StreamCreateURL(url.constData(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
        break;
    }
    if (outcome.channel == 0) {
        outcome.code = BASS_ErrorGetCode();
        const char *text = BASS_ErrorGetText();
        // A missing text is kept as empty, so FailureLine falls back to the short line for the
        // code.
        outcome.text = text ? text : "";
    }
    return outcome;
}

QString FailureLine(int code, const QString &text) {
    // An opening that was cancelled shows no failure line at all.
    if (code == BASS_ERROR_CANCEL)
        return QString();
    if (!text.isEmpty())
        return text;
    switch (code) {
    case BASS_ERROR_INIT:
        return QStringLiteral("No sound output");
    case BASS_ERROR_URL:
        return QStringLiteral("Not a stream address");
    case BASS_ERROR_CONNECT:
        return QStringLiteral("Cannot connect");
    case BASS_ERROR_HTTP:
        return QStringLiteral("The server refused the stream");
    case BASS_ERROR_TIMEOUT:
        return QStringLiteral("No answer in time");
    case BASS_ERROR_FORMAT:
        return QStringLiteral("Not audio of the chosen format");
    case BASS_ERROR_PLAYLIST:
        return QStringLiteral("Playlist has no entry that plays");
    case BASS_ERROR_MEMORY:
        return QStringLiteral("Out of memory");
    default:
        return QStringLiteral("Cannot open the stream (error %1)").arg(code);
    }
}

QString ConnectingLine(const QString &url) {
    const QString host = QUrl(url).host();
    return QStringLiteral("Connecting to %1...").arg(host.isEmpty() ? url : host);
}

QString StallLine(uint32_t tries, uint32_t wait_ms, const QString &reason) {
    if (tries == 0)
        return QStringLiteral("Buffering...");
    // The wait is rounded up to whole seconds: 15001 ms gives (15001 + 999) / 1000 = 16. The try
    // count appears only past kQuietTries, so try 3 reads "Reconnecting..." and try 4 reads
    // "Reconnecting (try 4)...".
    QString line = wait_ms > 0
                       ? QStringLiteral("Reconnecting in %1 s...").arg((wait_ms + 999) / 1000)
                   : tries > kQuietTries ? QStringLiteral("Reconnecting (try %1)...").arg(tries)
                                         : QStringLiteral("Reconnecting...");
    if (!reason.isEmpty())
        line += u' ' + reason;
    return line;
}

// One worker's opening. The worker writes `outcome` and then sets
// `finished` (release); the user-interface thread reads the outcome only
// after joining the worker.
struct StreamOpener::Opening {
    // The sequence number this opening was given; deliver compares it with latest_.
    uint64_t sequence = 0;
    QString url;
    // The worker reads this flag only once, before it calls into the library.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    OpenOutcome outcome;
    std::thread thread;
};

StreamOpener::StreamOpener(QObject *parent) : QObject(parent), sweep_(new QTimer(this)) {
    // A worker cancelled just before it entered the library still opens;
    // while no opening is current, cancelling again costs nothing.
    sweep_->setInterval(kSweep_ms);
    connect(sweep_, &QTimer::timeout, this, [this] {
        // The library call cancels every opening in progress, so it runs only while none is
        // current, and the timer stops itself as soon as an opening is current again or no worker
        // remains.
        if (latest_ == 0 && !openings_.empty())
            BASS_StreamCancelOpenings();
        else
            sweep_->stop();
    });
}

StreamOpener::~StreamOpener() {
    // The loudness is stored while the channel still exists, before cancelAndWait and before the
    // openings are freed.
    RememberLoudness(CurrentChannel, currentUrl_);
    latest_ = 0;
    cancelAndWait();
    // Every worker has ended by now, so any channel it made is freed here.
    for (const auto &opening : openings_)
        BASS_StreamFree(opening->outcome.channel);
}

bool StreamOpener::Open(StreamFormat format) {
    // Cancelling first clears latest_, so the delivery of an older opening finds its sequence
    // superseded and frees its channel.
    Cancel();
    RememberLoudness(CurrentChannel, currentUrl_);
    BASS_StreamFree(CurrentChannel);
    CurrentChannel = 0;
    // The old channel is already freed, so an empty address leaves nothing playing.
    if (CurrentURL.isEmpty())
        return false;
    // This is set on this thread before the worker starts, so the worker's opening follows
    // playlists.
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    auto opening = std::make_unique<Opening>();
    opening->sequence = sequence_ + 1;
    opening->url = CurrentURL;
    // The Opening stays owned by openings_ until deliver or the destructor joins its thread, so
    // the worker's raw pointer outlives its use.
    Opening *const started = opening.get();
    // The outcome is delivered by a queued call, so after this returns.
    started->thread = std::thread([this, started, url = CurrentURL.toUtf8(), format] {
        // This catches a Cancel made before this point; a Cancel that arrives between this check
        // and the library call is left to the sweep timer.
        if (started->cancelled.load())
            started->outcome.code = BASS_ERROR_CANCEL;
        else
            started->outcome = CreateStream(url, format);
        // The flag is set before posting, so Cancel and cancelAndWait no longer treat this worker
        // as running.
        started->finished.store(true);
        QMetaObject::invokeMethod(
            this, [this, started] { deliver(started); }, Qt::QueuedConnection);
    });
    sequence_ = started->sequence;
    // deliver runs only from the event loop, after Open has returned, so latest_ already holds
    // this sequence by then.
    latest_ = sequence_;
    openings_.push_back(std::move(opening));
    return true;
}

bool StreamOpener::Cancel() {
    const bool current = latest_ != 0;
    latest_ = 0;
    bool running = false;
    for (const auto &opening : openings_) {
        opening->cancelled.store(true);
        running |= !opening->finished.load();
    }
    // The library is asked to cancel only while some worker may still be inside it.
    if (running) {
        BASS_StreamCancelOpenings();
        sweep_->start();
    }
    return current;
}

void StreamOpener::cancelAndWait() {
    for (const auto &opening : openings_)
        opening->cancelled.store(true);
    const auto running = [this] {
        return std::any_of(openings_.begin(), openings_.end(),
                           [](const auto &opening) { return !opening->finished.load(); });
    };
    // Cancelling again every kWait_ms also cuts short a worker that entered the library after the
    // first cancel; the joins that follow no longer block for long.
    while (running()) {
        BASS_StreamCancelOpenings();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWait_ms));
    }
    for (const auto &opening : openings_)
        opening->thread.join();
}

void StreamOpener::deliver(Opening *opening) {
    const auto found = std::find_if(openings_.begin(), openings_.end(),
                                    [opening](const auto &each) { return each.get() == opening; });
    // An opening no longer in the list is ignored.
    if (found == openings_.end())
        return;
    const std::unique_ptr<Opening> done = std::move(*found);
    openings_.erase(found);
    // The worker has already posted this call and is at its end, so the join returns promptly.
    done->thread.join();
    const OpenOutcome &outcome = done->outcome;
    if (done->sequence != latest_) {
        // A superseded outcome is dropped, and its channel, if it made one, is freed.
        BASS_StreamFree(outcome.channel);
        return;
    }
    latest_ = 0;
    if (outcome.channel == 0) {
        // The library's text is decoded from its raw bytes with platform::DecodeText before
        // FailureLine chooses between it and the code's line.
        emit Failed(outcome.code,
                    FailureLine(outcome.code, platform::DecodeText(QByteArray(
                                                  outcome.text.data(),
                                                  static_cast<qsizetype>(outcome.text.size())))));
        return;
    }
    CurrentChannel = outcome.channel;
    currentUrl_ = done->url;
    LevelNewChannel(CurrentChannel, currentUrl_);
    emit ChannelEvents::Instance().ChannelOpened(CurrentChannel);
    // Playback starts only after ChannelOpened has been emitted.
    BASS_ChannelPlay(CurrentChannel, false);
    emit Opened(CurrentChannel);
}

ChannelEvents &ChannelEvents::Instance() {
    static ChannelEvents events;
    return events;
}

QString HeaderLine(uint32_t channel) {
    const char *tags = BASS_ChannelGetTags(channel, BASS_TAG_HTTP);
    // The HTTP tags are a run of zero-terminated lines, so QByteArray stops at the first zero and
    // keeps only the first line.
    return tags ? platform::DecodeText(QByteArray(tags)) : QString();
}

QString MetadataText(uint32_t channel, const QString &url) {
    const char *meta = BASS_ChannelGetTags(channel, BASS_TAG_META);
    return meta ? platform::DecodeStationText(url, QByteArray(meta)) : QString();
}

QString IcyName(uint32_t channel, const QString &url) {
    const char *tags = channel != 0 ? BASS_ChannelGetTags(channel, BASS_TAG_HTTP) : nullptr;
    if (tags == nullptr)
        return QString();
    // One zero-terminated line after another, an empty one last.
    for (const char *line = tags; *line != '\0'; line += std::strlen(line) + 1) {
        const QByteArray text(line);
        const qsizetype colon = text.indexOf(':');
        // The header name is trimmed and compared case-insensitively, so "ICY-Name : x" matches; a
        // line that starts with a colon is skipped.
        if (colon > 0 && text.left(colon).trimmed().compare("icy-name", Qt::CaseInsensitive) == 0) {
            QString name = platform::DecodeStationText(url, text.mid(colon + 1).trimmed());
            // An icy-name whose value decodes to nothing is passed over in favour of a later one.
            if (!name.isEmpty())
                return name;
        }
    }
    return QString();
}

QString ServerText(uint32_t channel, const QString &url) {
    if (channel == 0)
        return QString();
    if (QString name = IcyName(channel, url); !name.isEmpty())
        return name;
    const QUrl address(url);
    if (address.host().isEmpty())
        return QString();
    const int port = address.port(
        address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    // An IPv6 host is bracketed, so "::1" gives "[::1]:80".
    const QString host =
        address.host().contains(u':') ? u'[' + address.host() + u']' : address.host();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

QString HistoryLine(const QDate &date, const QString &address) {
    return platform::FormatShortDate(date) + QStringLiteral(" Added ") + address;
}

QString PlaylistEntryText(const QString &entry) {
    for (qsizetype i = entry.size() - 1; i >= 0; --i) {
        const QChar c = entry[i];
        if (c == u'/' || c == u'\\' || c == u':')
            return entry;
        if (c == u'.')
            return entry.left(i);
    }
    return entry;
}

QStringList ReadPlaylistFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw platform::Error(
            QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString()));
    const QByteArray data = file.readAll();
    // A read that fails partway is reported like a failure to open.
    if (file.error() != QFileDevice::NoError)
        throw platform::Error(
            QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString()));

    QStringList entries;
    qsizetype begin = 0;
    while (begin < data.size()) {
        qsizetype end = begin;
        while (end < data.size() && data[end] != '\r' && data[end] != '\n')
            ++end;
        entries.append(PlaylistEntryText(platform::DecodeText(data.mid(begin, end - begin))));
        // CR LF counts as one break, and a lone CR or LF as one each. A trailing break adds no
        // entry, but "a\n\nb" gives "a", "" and "b".
        if (end < data.size() && data[end] == '\r' && end + 1 < data.size() &&
            data[end + 1] == '\n')
            ++end;
        begin = end + 1;
    }
    return entries;
}

void WriteStationList(const QString &path, const QStringList &stations) {
    QByteArray data;
    for (const QString &station : stations)
        data += station.toUtf8() + "\r\n";
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed or
    // short write leaves the old list in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw platform::Error(
            QStringLiteral("Cannot create file \"%1\". %2").arg(path, file.errorString()));
}

} // namespace playback
