/*
 * Talks to the station directory over HTTP: builds search paths, checks and bounds every field of
 * a JSON answer, and runs each search, logo fetch or click report as a job on a worker thread of
 * its own. start() gives each job a Worker with its own HttpClient, kept in workers_ until reap()
 * finds it done and joins it. All jobs share one Shared record, under its mutex, holding the
 * server list, the preferred server, the lookup in flight and the timeouts. serversFor supplies
 * the servers to try and starts a background lookup when none are known. Results return to the
 * owner's thread as queued calls, which are dropped there once searches_ or cancels_ has moved on
 * since the job began.
 */
#include "platform/station_directory.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <QUrlQuery>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/http_client.h"

namespace platform {

namespace {

// The directory's documented round-robin name: one address per server.
constexpr char kRoundRobinName[] = "all.api.radio-browser.info";
// No station address is longer.
constexpr qsizetype kMaxAddressChars = 4096;
// A click report is small; its answer is read no further.
constexpr qsizetype kMaxClickAnswer_bytes = 64 * 1024;
// How often a worker waiting for the server lookup checks for cancelling.
constexpr std::chrono::milliseconds kLookupPoll{50};
// Whole numbers past these are damage, not figures.
constexpr qint64 kMaxBitrate_kbps = 100000;
constexpr qint64 kMaxVotes = 1000000000;

// Printable text in one line, at most `limit` characters.
QString cleanText(const QJsonValue &value, qsizetype limit) {
    if (!value.isString())
        return {};
    QString text = value.toString();
    // U+2028, the line separator, is not in the Other_Control category, so it is named here to
    // keep the text on one line.
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Control || c == u'\u2028'; });
    text = text.trimmed();
    // Cut to limit - 1 characters plus an ellipsis, so the result is exactly `limit` long: with
    // limit 2, "DEU" becomes "D…".
    if (text.size() > limit)
        text = text.left(limit - 1) + u'\u2026';
    return text;
}

// A number the directory sends as a number (some mirrors send strings of
// digits); anything else, negative or absurd, is 0.
int soundNumber(const QJsonValue &value, qint64 limit) {
    qint64 number = 0;
    // A number that is not whole falls back to toInteger's default of 0, and a string that is not
    // all digits gives toLongLong's failure value of 0: "128" gives 128, "128k" gives 0.
    if (value.isDouble())
        number = value.toInteger(0);
    else if (value.isString())
        number = value.toString().toLongLong();
    // The range is checked on the 64-bit value before narrowing, so a huge figure becomes 0
    // instead of wrapping.
    return number < 0 || number > limit ? 0 : static_cast<int>(number);
}

bool soundUuid(const QString &uuid) {
    // Hex digits and hyphens only, 1 to 64 of them, so the id can go into a request path as it is.
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f-]{1,64}$"));
    return pattern.match(uuid).hasMatch();
}

QString wording(const HttpFailure &failure) {
    switch (failure.kind()) {
    case HttpFailureKind::Connect:
        return QStringLiteral("Cannot connect");
    case HttpFailureKind::Timeout:
        return QStringLiteral("No answer in time");
    default:
        return failure.message();
    }
}

// The directory's servers by its documented way: every address of the
// round-robin name, named back by reverse lookup, in random order. Blocks
// for as long as the system's resolver takes.
QStringList discoverServers() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(kRoundRobinName, "443", &hints, &list) != 0)
        return {};
    QStringList servers;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        char host[NI_MAXHOST] = {};
        // NI_NAMEREQD makes an address that has no reverse name fail, so it is skipped and never
        // used as a bare number.
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof host, nullptr, 0,
                        NI_NAMEREQD) != 0)
            continue;
        const QString server = QStringLiteral("https://") + QString::fromLatin1(host);
        if (!servers.contains(server))
            servers.append(server);
    }
    freeaddrinfo(list);
    // Seeded anew on each call, so the first server tried varies from one lookup to the next.
    std::shuffle(servers.begin(), servers.end(), std::mt19937(std::random_device()()));
    return servers;
}

// The picture in `bytes` scaled to fit `side_px` square; null when it is no
// picture or larger than kMaxLogoSide_px on a side.
QImage decodeLogo(QByteArray bytes, int side_px) {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // reader.size() comes from the image header, so an oversized picture is refused before any
    // pixels are decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxLogoSide_px || size.height() > kMaxLogoSide_px)
        return {};
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    // KeepAspectRatio: a 400x200 logo at side_px 64 becomes 64x32.
    return image.scaled(side_px, side_px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// One server lookup, shared by the workers that wait for it; the thread
// that runs it holds it too, so a lookup abandoned by everyone ends alone.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    // Set under mutex by the lookup thread, together with servers, before finished is notified;
    // waiters read servers only once it is true.
    bool done = false;
    QStringList servers;
};

} // namespace

// A field is added only when it is non-blank after trimming. The fixed fields ask for the most
// voted stations first, one page of kDirectoryPageSize from offset (a negative offset becomes 0),
// with broken stations hidden unless includeBroken is set. Example: countryCode "de" and offset
// 200 give countrycode=DE and offset=200.
QString DirectorySearchPath(const DirectoryQuery &query) {
    QUrlQuery fields;
    const auto add = [&fields](const char *key, const QString &value) {
        if (!value.trimmed().isEmpty())
            fields.addQueryItem(QString::fromLatin1(key),
                                QString::fromLatin1(QUrl::toPercentEncoding(value.trimmed())));
    };
    add("name", query.name);
    add("tag", query.tag);
    add("countrycode", query.countryCode.toUpper());
    add("language", query.language.toLower());
    add("codec", query.codec);
    // A minimum of 0 or less sends no bitrate filter at all.
    if (query.minBitrate_kbps > 0)
        add("bitrateMin", QString::number(query.minBitrate_kbps));
    add("order", QStringLiteral("votes"));
    add("reverse", QStringLiteral("true"));
    add("offset", QString::number(std::max(0, query.offset)));
    add("limit", QString::number(kDirectoryPageSize));
    add("hidebroken", query.includeBroken ? QStringLiteral("false") : QStringLiteral("true"));
    return QStringLiteral("/json/stations/search?") + fields.query(QUrl::FullyEncoded);
}

bool PlayableDirectoryAddress(const QString &address) {
    if (address.isEmpty() || address.size() > kMaxAddressChars)
        return false;
    // Any space, control character or DEL rejects the whole address before it is parsed.
    for (QChar c : address)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return false;
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The scheme is compared case-insensitively, and an address with a scheme but no host is
    // refused.
    return url.isValid() &&
           (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) &&
           !url.host().isEmpty();
}

QStringList DirectoryServers(const QString &setting) {
    QStringList servers;
    for (QString server : setting.split(u' ', Qt::SkipEmptyParts)) {
        while (server.endsWith(u'/'))
            server.chop(1);
        if (PlayableDirectoryAddress(server))
            servers.append(server);
    }
    return servers;
}

std::optional<std::vector<DirectoryStation>> ReadDirectoryStations(const QByteArray &json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A parse error, or a top level that is not an array, makes the whole answer unreadable;
    // inside the array, entries that are not objects are skipped.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray entries = document.array();
    std::vector<DirectoryStation> stations;
    stations.reserve(static_cast<std::size_t>(entries.size()));
    for (const QJsonValue entry : entries) {
        if (!entry.isObject())
            continue;
        const QJsonObject fields = entry.toObject();
        DirectoryStation station;
        const QString uuid = fields.value(QStringLiteral("stationuuid")).toString();
        // An id that fails the pattern leaves uuid empty.
        if (soundUuid(uuid))
            station.uuid = uuid;
        station.name = cleanText(fields.value(QStringLiteral("name")), kMaxStationTextChars);
        const QString resolved = fields.value(QStringLiteral("url_resolved")).toString();
        const QString given = fields.value(QStringLiteral("url")).toString();
        // url_resolved is used only when it is playable itself; otherwise url is kept even when it
        // is not playable, and playable below records which case applies.
        station.address = PlayableDirectoryAddress(resolved) ? resolved : given;
        station.playable = PlayableDirectoryAddress(station.address);
        // The cut comes after the playable check, and only unplayable addresses can reach it,
        // because playable ones are at most kMaxAddressChars long.
        if (station.address.size() > kMaxAddressChars)
            station.address = station.address.left(kMaxAddressChars);
        station.tags = cleanText(fields.value(QStringLiteral("tags")), kMaxStationTextChars);
        // The value is cut to two characters first, so "DEU" becomes "D…", fails the letter test
        // and leaves countryCode empty.
        const QString country = cleanText(fields.value(QStringLiteral("countrycode")), 2);
        if (country.size() == 2 && country.at(0).isLetter() && country.at(1).isLetter())
            station.countryCode = country.toUpper();
        station.language =
            cleanText(fields.value(QStringLiteral("language")), kMaxStationTextChars);
        station.codec = cleanText(fields.value(QStringLiteral("codec")), 16);
        const QString favicon = fields.value(QStringLiteral("favicon")).toString();
        if (PlayableDirectoryAddress(favicon))
            station.favicon = favicon;
        station.bitrate_kbps =
            soundNumber(fields.value(QStringLiteral("bitrate")), kMaxBitrate_kbps);
        station.votes = soundNumber(fields.value(QStringLiteral("votes")), kMaxVotes);
        const QJsonValue check = fields.value(QStringLiteral("lastcheckok"));
        // A missing or null field counts as passed. Otherwise the number 1, the digit string "1"
        // or JSON true means passed, and anything else means failed.
        station.lastCheckOk = check.isUndefined() || check.isNull() || soundNumber(check, 1) == 1 ||
                              check.toBool(false);
        // A station without a usable name is listed under its address, cut to
        // kMaxStationTextChars.
        if (station.name.isEmpty())
            station.name = station.address.left(kMaxStationTextChars);
        stations.push_back(std::move(station));
    }
    return stations;
}

// Every job reads this state and the owner's thread writes it, always under mutex; each job thread
// holds it by a shared_ptr in its capture.
struct StationDirectory::Shared {
    std::mutex mutex;
    QStringList servers; // given, or found by the last lookup that found any
    // Set once, at construction: true only when no servers were given.
    bool discover = false;
    std::shared_ptr<Lookup> lookup; // the lookup in flight
    qsizetype preferred = 0;        // the server that answered last
    QByteArray userAgent;
    std::chrono::milliseconds connectTimeout = kDirectoryConnectTimeout;
    std::chrono::milliseconds timeout = kDirectoryTimeout;

    // The bounds of a request starting now.
    std::pair<std::chrono::milliseconds, std::chrono::milliseconds> Timeouts() {
        // Read anew for each request, so SetTimeouts also applies to later servers tried by a
        // search that is already running.
        const std::lock_guard lock(mutex);
        return {connectTimeout, timeout};
    }
};

// One job's thread and HttpClient. The owner's thread writes cancelled through Cancel and reads
// done, the job reads cancelled and writes done, and search is touched only on the owner's thread.
struct StationDirectory::Worker {
    std::thread thread;
    std::shared_ptr<HttpClient> client;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    bool search = false;

    void Cancel() {
        cancelled.store(true);
        // cancelled stops a worker still waiting in serversFor; client->Abort is for a request in
        // progress, and every job ends on an Aborted failure without reporting.
        client->Abort();
    }
};

namespace {

// The servers to try, in order, or none when the lookup found none or the
// worker was cancelled meanwhile.
template <typename SharedState>
QStringList serversFor(SharedState &shared, const std::atomic<bool> &cancelled) {
    std::shared_ptr<Lookup> lookup;
    {
        const std::lock_guard lock(shared.mutex);
        // Known servers, given or found earlier, need no lookup and are returned rotated to start
        // at preferred: [A, B, C] with preferred 1 gives [B, C, A]. The modulo keeps a preferred
        // index taken from a longer earlier list in range.
        if (!shared.discover || !shared.servers.isEmpty()) {
            QStringList servers = shared.servers;
            const qsizetype first = servers.isEmpty() ? 0 : shared.preferred % servers.size();
            std::rotate(servers.begin(), servers.begin() + first, servers.end());
            return servers;
        }
        // Only the first worker that needs servers starts a lookup, and later ones wait on the
        // same Lookup. The detached thread holds its own shared_ptr, so the Lookup outlives every
        // worker that stops waiting.
        if (!shared.lookup) {
            shared.lookup = std::make_shared<Lookup>();
            std::thread([lookup = shared.lookup] {
                QStringList found = discoverServers();
                const std::lock_guard done(lookup->mutex);
                lookup->servers = std::move(found);
                lookup->done = true;
                lookup->finished.notify_all();
            }).detach();
        }
        lookup = shared.lookup;
    }
    // Waits in kLookupPoll slices because nothing notifies finished on cancel; a cancelled worker
    // notices within one slice.
    std::unique_lock wait(lookup->mutex);
    while (!lookup->done && !cancelled.load())
        lookup->finished.wait_for(wait, kLookupPoll);
    // Cancelled before the lookup finished: the worker gets no servers, and the lookup keeps
    // running for the others.
    if (!lookup->done)
        return {};
    QStringList found = lookup->servers;
    wait.unlock();
    const std::lock_guard lock(shared.mutex);
    // Only the first waiter to arrive here clears shared.lookup; a later one finds it cleared or
    // replaced and just returns its own copy.
    if (shared.lookup == lookup) {
        shared.lookup.reset(); // a lookup that found nothing is tried again next time
        if (!found.isEmpty())
            shared.servers = found;
    }
    return found;
}

} // namespace

// An empty list turns discovery on for the object's whole life; a non-empty one is used as given,
// in order.
StationDirectory::StationDirectory(QStringList servers, QByteArray userAgent, QObject *parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->discover = servers.isEmpty();
    shared_->servers = std::move(servers);
    shared_->userAgent = std::move(userAgent);
}

StationDirectory::~StationDirectory() {
    // CancelAll comes first so that every worker leaves its wait or its request before join blocks
    // on it.
    CancelAll();
    for (const std::unique_ptr<Worker> &worker : workers_)
        worker->thread.join();
}

void StationDirectory::CancelAll() {
    // Bumping both counters makes any search or logo report already queued fail its check when
    // delivered.
    ++searches_;
    ++cancels_;
    for (const std::unique_ptr<Worker> &worker : workers_)
        worker->Cancel();
}

void StationDirectory::SetTimeouts(std::chrono::milliseconds connect,
                                   std::chrono::milliseconds total) {
    const std::lock_guard lock(shared_->mutex);
    shared_->connectTimeout = connect;
    shared_->timeout = total;
}

// Joins and removes only workers whose job has returned, so a join here waits at most for the
// thread's last steps after done is set.
void StationDirectory::reap() {
    std::erase_if(workers_, [](const std::unique_ptr<Worker> &worker) {
        if (!worker->done.load())
            return false;
        worker->thread.join();
        return true;
    });
}

void StationDirectory::start(
    const std::function<void(const std::shared_ptr<Shared> &, Worker &)> &job) {
    reap();
    auto worker = std::make_unique<Worker>();
    worker->client = std::make_shared<HttpClient>(
        HttpHeaders{shared_->userAgent, QByteArrayLiteral("application/json"), {}});
    // The job holds running by reference. The Worker keeps its address while its unique_ptr sits
    // in workers_, and is freed only after a join, in reap or the destructor.
    Worker &running = *worker;
    workers_.push_back(std::move(worker));
    running.thread = std::thread([job, shared = shared_, &running] {
        job(shared, running);
        // done is set after every return path of the job, so reap never joins a thread still
        // inside it.
        running.done.store(true);
    });
}

int StationDirectory::Search(const DirectoryQuery &query) {
    // Only search workers are cancelled, so logo fetches and click reports keep running.
    const int search = ++searches_;
    for (const std::unique_ptr<Worker> &worker : workers_)
        if (worker->search)
            worker->Cancel();
    const QString path = DirectorySearchPath(query);
    start([this, search, path](const std::shared_ptr<Shared> &shared, Worker &worker) {
        // Every report is queued to the owner's thread and dropped there unless searches_ still
        // equals this search's number. A newer Search or a CancelAll therefore silences it even
        // after it was posted.
        const auto post = [this, search](auto report) {
            QMetaObject::invokeMethod(
                this,
                [this, search, report = std::move(report)] {
                    if (search == searches_)
                        report();
                },
                Qt::QueuedConnection);
        };
        const QStringList servers = serversFor(*shared, worker.cancelled);
        // Checked before the empty list so that a cancelled search does not report Unreachable.
        if (worker.cancelled.load())
            return;
        if (servers.isEmpty()) {
            post([this, search] {
                emit Failed(search, DirectoryFailure::Unreachable,
                            QStringLiteral("Cannot find the directory's servers"));
            });
            return;
        }
        QString reason;
        for (qsizetype i = 0; i < servers.size(); ++i) {
            QByteArray body;
            try {
                const auto [connect, total] = shared->Timeouts();
                body = worker.client->GetWhole(servers[i] + path, connect, total,
                                               kMaxDirectoryAnswer_bytes);
            } catch (const HttpFailure &failure) {
                // An aborted request means this search was cancelled, so the job stops without a
                // report.
                if (failure.kind() == HttpFailureKind::Aborted)
                    return;
                // An oversized answer is reported as Unreadable at once, and the other servers are
                // not tried.
                if (failure.kind() == HttpFailureKind::TooLarge) {
                    post([this, search] { emit Failed(search, DirectoryFailure::Unreadable, {}); });
                    return;
                }
                // Any other failure moves on to the next server; the wording of the last failure
                // becomes the reason if no server answers.
                reason = wording(failure);
                continue;
            }
            {
                const std::lock_guard lock(shared->mutex);
                // preferred indexes shared->servers, not the rotated copy: with [A, B, C] tried as
                // [B, C, A], an answer from C sets preferred to 2.
                const qsizetype answered = shared->servers.indexOf(servers[i]);
                if (answered >= 0)
                    shared->preferred = answered;
            }
            std::optional<std::vector<DirectoryStation>> stations = ReadDirectoryStations(body);
            // A server that answered with something unreadable ends the search, and the next
            // server is not tried.
            if (!stations) {
                post([this, search] { emit Failed(search, DirectoryFailure::Unreadable, {}); });
                return;
            }
            post([this, search, found = std::move(*stations)] { emit Found(search, found); });
            return;
        }
        post(
            [this, search, reason] { emit Failed(search, DirectoryFailure::Unreachable, reason); });
    });
    // Marked after start returns: only a later Search reads the flag, on this thread, so it does
    // not matter that the new thread may already be running.
    workers_.back()->search = true;
    return search;
}

void StationDirectory::FetchLogo(const QString &address, const QString &cacheDir, int side_px) {
    // An address that may not be fetched is reported at once, by a direct emit instead of a queued
    // call, with a null image.
    if (!PlayableDirectoryAddress(address)) {
        emit LogoReady(address, QImage());
        return;
    }
    // The cache file is named by the hex SHA-1 of the address's UTF-8, so each address maps to one
    // fixed-length name in cacheDir.
    const QString cached = QDir(cacheDir).filePath(
        QString::fromLatin1(
            QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha1).toHex()) +
        QStringLiteral(".png"));
    // Logo reports are dropped only after a CancelAll; a new Search does not change cancels_.
    const int cancels = cancels_;
    start([this, address, cacheDir, cached, side_px, cancels](const std::shared_ptr<Shared> &shared,
                                                              Worker &worker) {
        const auto post = [this, address, cancels](const QImage &logo) {
            QMetaObject::invokeMethod(
                this,
                [this, address, cancels, logo] {
                    if (cancels == cancels_)
                        emit LogoReady(address, logo);
                },
                Qt::QueuedConnection);
        };
        // A cached file larger than kMaxLogo_bytes, or one that does not decode, is ignored and
        // the logo is fetched again. A cached logo stored at one size is rescaled to side_px.
        if (QFile stored(cached);
            stored.open(QIODevice::ReadOnly) && stored.size() <= kMaxLogo_bytes) {
            const QImage logo = decodeLogo(stored.readAll(), side_px);
            if (!logo.isNull()) {
                post(logo);
                return;
            }
        }
        QImage logo;
        try {
            const auto [connect, total] = shared->Timeouts();
            logo = decodeLogo(worker.client->GetWhole(address, connect, total, kMaxLogo_bytes),
                              side_px);
        } catch (const HttpFailure &failure) {
            // Any other failure leaves logo null: it is reported as no logo, and nothing is
            // cached.
            if (failure.kind() == HttpFailureKind::Aborted)
                return;
        }
        // QSaveFile replaces the cached file only on commit, so a failed save leaves no partial
        // PNG behind.
        if (!logo.isNull() && QDir().mkpath(cacheDir)) {
            QSaveFile file(cached);
            if (file.open(QIODevice::WriteOnly) && logo.save(&file, "PNG"))
                file.commit();
        }
        post(logo);
    });
}

void StationDirectory::ReportClick(const QString &uuid) {
    // Ids that fail the pattern are refused, so the path stays a single plain segment.
    if (!soundUuid(uuid))
        return;
    const QString path = QStringLiteral("/json/url/") + uuid;
    start([path](const std::shared_ptr<Shared> &shared, Worker &worker) {
        const QStringList servers = serversFor(*shared, worker.cancelled);
        // Servers are tried until one answers. Its answer is read up to kMaxClickAnswer_bytes and
        // discarded, and no outcome is posted.
        for (const QString &server : servers) {
            try {
                const auto [connect, total] = shared->Timeouts();
                worker.client->GetWhole(server + path, connect, total, kMaxClickAnswer_bytes);
                return;
            } catch (const HttpFailure &failure) {
                if (failure.kind() == HttpFailureKind::Aborted)
                    return;
            }
        }
    });
}

} // namespace platform
