/*
 * Keeps the title log. Heard filters out empty titles and repeats of a station's last title, then
 * writes the row through insert; Find reads rows back newest first through search. Both call open
 * first, which opens the SQLite file once and moves state_ from Closed to Open. If the driver is
 * missing or the file is locked or unwritable, state_ becomes MemoryOnly and rows go to the
 * bounded memory_ vector instead. Every SQL failure is classed by failureOf and handed to giveUp,
 * which either switches to memory or, for damage, has setAside rename the file and open a fresh
 * one. setNotice reports each switch through NoticeChanged.
 */
#include "playback/title_log.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

namespace playback {

namespace {

// SQLite's primary result codes that are no damage of the file.
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;

const QString kDriver = QStringLiteral("QSQLITE");

// What searches compare: case folded, runs of blanks made one, trimmed.
QString searchKey(const QString &text) {
    // Each row stores this form beside it as station_key and title_key, so the database's LIKE
    // compares the same folded text that TitleMatches uses in memory.
    return text.toCaseFolded().simplified();
}

// What tells a title from the station's previous one: case folded, blanks
// left out altogether ("Artist -Song" is "artist - song").
QString repeatKey(const QString &title) {
    QString key = title.toCaseFolded();
    // Only repeat detection uses this key; search uses searchKey, which keeps single blanks.
    key.removeIf([](QChar c) { return c.isSpace(); });
    return key;
}

// A LIKE pattern that finds `key` anywhere, its own % _ and \ taken as
// they are (ESCAPE '\').
QString containsPattern(const QString &key) {
    QString pattern;
    pattern.reserve(key.size() + 2);
    pattern += u'%';
    for (const QChar c : key) {
        // Escaping the wildcards keeps them literal: the key 50% becomes the pattern %50\%%.
        if (c == u'%' || c == u'_' || c == u'\\')
            pattern += u'\\';
        pattern += c;
    }
    pattern += u'%';
    return pattern;
}

// The local time with its offset, as stored ("2026-12-14T10:23:45.123+01:00").
QString storedTime(const QDateTime &heard) {
    return heard.toOffsetFromUtc(heard.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace

bool TitleMatches(const TitleRow &row, const QString &filter) {
    const QString key = searchKey(filter);
    // A filter of only blanks folds to empty and so matches every row.
    return key.isEmpty() || searchKey(row.station).contains(key) ||
           searchKey(row.title).contains(key);
}

QString TitleLog::DefaultPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("velotune/titles.sqlite"));
}

TitleLog::TitleLog(QString path, int bound_rows, QObject *parent)
    : QObject(parent), path_(std::move(path)), bound_rows_(std::max(1, bound_rows)) {}

TitleLog::~TitleLog() {
    // Drops the connection this log registered, if it has one.
    closeDatabase();
}

bool TitleLog::Heard(const QString &station, const QString &address, const QString &title,
                     const QDateTime &heard) {
    auto last = last_.find(station);
    // Exactly the same text as last time returns at once, before any folding or database work;
    // this is the common case on each refresh.
    if (last != last_.end() && last->title == title)
        return false;
    // A blank title never makes a row and does not replace the station's last title.
    if (title.trimmed().isEmpty())
        return false;
    const QString key = repeatKey(title);
    // This is the station's first title in the run, so its last row in the database seeds last_;
    // that way a repeat across runs is still caught.
    if (last == last_.end()) {
        open();
        if (state_ == State::Open) {
            Failure failure = Failure::None;
            if (const std::optional<QString> stored = lastTitleStored(station, failure))
                last_.insert(station, Last{*stored, repeatKey(*stored)});
            // A failure here may switch to memory or set the file aside; either way, the title is
            // still judged below.
            giveUp(failure);
        }
        // Looked up again because the insert above may have added the station, and a setAside
        // inside giveUp clears last_.
        last = last_.find(station);
    }
    if (last != last_.end() && last->key == key) {
        // The same title, spelt otherwise: later refreshes compare at once.
        last->title = title;
        return false;
    }

    // The id is fixed before the write, so the same id serves the database row, a memory row and
    // Added.
    TitleRow row{lastId_ + 1, heard, station, address, title};
    open();
    if (state_ == State::Open) {
        Failure failure = insert(row);
        // A damaged file is set aside and the row goes into the new one; a
        // new file that fails at once is not damaged but unusable here.
        if (failure == Failure::Damaged) {
            setAside();
            // If setAside fell back to memory, the row is not retried and goes to memory below.
            failure = state_ == State::Open ? insert(row) : Failure::None;
            // Damage again on a fresh file is classed as Unwritable, so giveUp switches to memory
            // instead of setting the file aside once more.
            if (failure == Failure::Damaged)
                failure = Failure::Unwritable;
        }
        giveUp(failure);
    }
    // Reached both when the database was never usable and when this very insert gave it up, so the
    // title is not lost.
    if (state_ != State::Open) {
        memory_.push_back(row);
        // Past the bound, the oldest row at the front goes: with a bound of 3, a fourth row drops
        // the first.
        if (memory_.size() > static_cast<std::size_t>(bound_rows_))
            memory_.erase(memory_.begin());
    }
    // lastId_ advances for memory rows too, so their ids continue past the database's.
    lastId_ = row.id;
    last_.insert(station, Last{title, key});
    emit Added(row);
    return true;
}

std::vector<TitleRow> TitleLog::Find(const QString &filter, int64_t before_id, int limit) {
    std::vector<TitleRow> rows;
    open();
    if (state_ == State::Open) {
        giveUp(search(filter, before_id, limit, rows));
        return rows;
    }
    // Memory rows are held oldest first, so walking in reverse yields newest first and stops at
    // limit.
    for (auto row = memory_.rbegin(); row != memory_.rend() && std::ssize(rows) < limit; ++row) {
        if (row->id < before_id && TitleMatches(*row, filter))
            rows.push_back(*row);
    }
    return rows;
}

void TitleLog::open() {
    if (state_ != State::Closed)
        return;
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        keepInMemory(QStringLiteral("SQLite is not installed (Qt's QSQLITE driver): this run's "
                                    "titles are kept in memory only."));
        return;
    }
    const Failure failure = openDatabase();
    if (failure == Failure::None)
        state_ = State::Open;
    else
        giveUp(failure);
}

TitleLog::Failure TitleLog::openDatabase() {
    const QFileInfo file(path_);
    // The folder is made first; if that fails, nothing else is tried.
    if (!QDir().mkpath(file.absolutePath()))
        return Failure::Unwritable;
    // The object's address in hex gives each live log its own connection name.
    connection_ = QStringLiteral("titles-%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, connection_);
    db.setDatabaseName(path_);
    // A lock held by another process is waited on for kBusyTimeout_ms before a busy error comes
    // back.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeout_ms));
    if (!db.open())
        return failureOf(db.lastError());
    QSqlQuery query(db);
    // The journal first: a file that is no database fails here.
    for (const char *statement : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
        if (!query.exec(QString::fromLatin1(statement)))
            return failureOf(query.lastError());
    }
    if (!query.exec(QStringLiteral("PRAGMA quick_check")))
        return failureOf(query.lastError());
    // quick_check answers with one row, "ok" when it finds nothing wrong; no row or any other
    // answer marks the file as damaged.
    if (!query.next() || query.value(0).toString() != QStringLiteral("ok"))
        return Failure::Damaged;
    for (const char *statement :
         {"CREATE TABLE IF NOT EXISTS titles (id INTEGER PRIMARY KEY, heard TEXT NOT NULL, "
          "station TEXT NOT NULL, address TEXT NOT NULL, title TEXT NOT NULL, "
          "station_key TEXT NOT NULL, title_key TEXT NOT NULL)",
          "CREATE INDEX IF NOT EXISTS titles_by_station ON titles (station, id)",
          "SELECT COUNT(*), MAX(id) FROM titles"}) {
        if (!query.exec(QString::fromLatin1(statement)))
            return failureOf(query.lastError());
    }
    // The count and the maximum come back as one row; on an empty table MAX is NULL and reads as
    // 0.
    if (!query.next())
        return failureOf(query.lastError());
    rows_ = query.value(0).toLongLong();
    // After setAside the new file has no rows, so ids continue from the last one given out rather
    // than restarting at 1.
    lastId_ = std::max<int64_t>(lastId_, query.value(1).toLongLong());
    return Failure::None;
}

void TitleLog::closeDatabase() {
    if (connection_.isEmpty())
        return;
    // The false argument fetches the handle without opening it again.
    QSqlDatabase::database(connection_, false).close();
    QSqlDatabase::removeDatabase(connection_);
    connection_.clear();
}

TitleLog::Failure TitleLog::failureOf(const QSqlError &error) {
    if (error.type() == QSqlError::NoError)
        return Failure::None;
    // Extended result codes carry the primary one in their low byte. An
    // error SQLite did not report (no code) is no sign of damage: the file
    // is left alone.
    bool sqlite = false;
    const int code = error.nativeErrorCode().toInt(&sqlite);
    if (!sqlite)
        return Failure::Unwritable;
    // Only the low byte is compared: an extended code of 261 gives 5, kSqliteBusy, and so Locked.
    switch (code & 0xff) {
    case kSqliteBusy:
    case kSqliteLocked:
        return Failure::Locked;
    case kSqliteReadOnly:
    case kSqliteFull:
    case kSqliteCantOpen:
        return Failure::Unwritable;
    default:
        return Failure::Damaged;
    }
}

void TitleLog::giveUp(Failure failure) {
    switch (failure) {
    case Failure::None:
        return;
    case Failure::Locked:
        keepInMemory(QStringLiteral("The title log is in use by another program: this run's "
                                    "titles are kept in memory only."));
        return;
    case Failure::Unwritable:
        keepInMemory(QStringLiteral("The title log cannot be written in %1: this run's titles "
                                    "are kept in memory only.")
                         .arg(QDir::toNativeSeparators(QFileInfo(path_).absolutePath())));
        return;
    case Failure::Damaged:
        // Damage leads to a fresh file rather than memory; setAside falls back to memory itself
        // when it cannot make one.
        setAside();
        return;
    }
}

void TitleLog::setAside() {
    closeDatabase();
    state_ = State::Closed;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path_ + QStringLiteral(".damaged-") + stamp;
    // A name already taken gets a counter: a second set-aside within the same second ends in -2,
    // then -3.
    for (int n = 2; QFile::exists(aside); ++n)
        aside = path_ + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    // The journal goes with its file: left behind, it would be read into
    // the new one.
    if (QFile::exists(path_) && !QFile::rename(path_, aside)) {
        // If the rename fails, the damaged file stays in place and this run keeps its titles in
        // memory.
        giveUp(Failure::Unwritable);
        return;
    }
    for (const char *companion : {"-wal", "-shm"}) {
        const QString name = path_ + QLatin1String(companion);
        if (QFile::exists(name) && !QFile::rename(name, aside + QLatin1String(companion))) {
            giveUp(Failure::Unwritable);
            return;
        }
    }
    // The new file holds nothing, so the cached last titles and the old row count would mislead
    // repeat checks and the trim in insert.
    last_.clear();
    rows_ = 0;
    const Failure failure = openDatabase();
    if (failure != Failure::None) {
        closeDatabase();
        // Damaged again at once: not worth another file; keep this run's.
        giveUp(failure == Failure::Damaged ? Failure::Unwritable : failure);
        return;
    }
    state_ = State::Open;
    setNotice(QStringLiteral("The title log was damaged: it was set aside as %1 and a new one "
                             "begun.")
                  .arg(QFileInfo(aside).fileName()));
}

void TitleLog::keepInMemory(const QString &notice) {
    closeDatabase();
    state_ = State::MemoryOnly;
    setNotice(notice);
}

void TitleLog::setNotice(const QString &notice) {
    // Emits only when the text changes, so repeated failures of the same kind signal once.
    if (notice == notice_)
        return;
    notice_ = notice;
    emit NoticeChanged(notice_);
}

TitleLog::Failure TitleLog::insert(const TitleRow &row) {
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    // The row and the trim commit together or not at all.
    if (!db.transaction())
        return failureOf(db.lastError());
    const Failure failure = [&] {
        QSqlQuery query(db);
        query.prepare(QStringLiteral("INSERT INTO titles (id, heard, station, address, title, "
                                     "station_key, title_key) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        query.addBindValue(QVariant::fromValue(static_cast<qlonglong>(row.id)));
        query.addBindValue(storedTime(row.heard));
        query.addBindValue(row.station);
        query.addBindValue(row.address);
        query.addBindValue(row.title);
        query.addBindValue(searchKey(row.station));
        query.addBindValue(searchKey(row.title));
        if (!query.exec())
            return failureOf(query.lastError());
        // With rows_ at the bound, say 100000 of 100000, the new row makes an excess of 1 and the
        // oldest id goes. A file of 120000 rows under that bound loses the 20001 oldest.
        const int64_t excess = rows_ + 1 - bound_rows_;
        if (excess > 0) {
            query.prepare(QStringLiteral(
                "DELETE FROM titles WHERE id IN (SELECT id FROM titles ORDER BY id LIMIT ?)"));
            query.addBindValue(QVariant::fromValue(static_cast<qlonglong>(excess)));
            if (!query.exec())
                return failureOf(query.lastError());
        }
        return Failure::None;
    }();
    // A failed statement or commit rolls back, leaving rows_ as it was.
    if (failure != Failure::None || !db.commit()) {
        const Failure why = failure != Failure::None ? failure : failureOf(db.lastError());
        db.rollback();
        return why;
    }
    // After the trim the table holds at most the bound, so the count is capped there.
    rows_ = std::min<int64_t>(rows_ + 1, bound_rows_);
    return Failure::None;
}

std::optional<QString> TitleLog::lastTitleStored(const QString &station, Failure &failure) {
    QSqlQuery query(QSqlDatabase::database(connection_, false));
    query.prepare(
        QStringLiteral("SELECT title FROM titles WHERE station = ? ORDER BY id DESC LIMIT 1"));
    query.addBindValue(station);
    if (!query.exec()) {
        failure = failureOf(query.lastError());
        return std::nullopt;
    }
    // No row for the station leaves failure at None and gives no title.
    if (query.next())
        return query.value(0).toString();
    return std::nullopt;
}

TitleLog::Failure TitleLog::search(const QString &filter, int64_t before_id, int limit,
                                   std::vector<TitleRow> &rows) {
    const QString key = searchKey(filter);
    QSqlQuery query(QSqlDatabase::database(connection_, false));
    query.setForwardOnly(true);
    // The %1 slot takes only the fixed filter clause; the user's text goes in through bound
    // values.
    query.prepare(QStringLiteral("SELECT id, heard, station, address, title FROM titles "
                                 "WHERE id < ? %1 ORDER BY id DESC LIMIT ?")
                      .arg(key.isEmpty() ? QString()
                                         : QStringLiteral("AND (station_key LIKE ? ESCAPE '\\' "
                                                          "OR title_key LIKE ? ESCAPE '\\')")));
    // Values are bound in the order the placeholders appear: before_id, then the two patterns when
    // filtering, then limit.
    query.addBindValue(QVariant::fromValue(static_cast<qlonglong>(before_id)));
    if (!key.isEmpty()) {
        const QString pattern = containsPattern(key);
        query.addBindValue(pattern);
        query.addBindValue(pattern);
    }
    query.addBindValue(limit);
    if (!query.exec())
        return failureOf(query.lastError());
    while (query.next()) {
        rows.push_back(TitleRow{query.value(0).toLongLong(),
                                QDateTime::fromString(query.value(1).toString(), Qt::ISODateWithMs),
                                query.value(2).toString(), query.value(3).toString(),
                                query.value(4).toString()});
    }
    // An error while stepping through the rows is also reported, after the rows already read.
    return failureOf(query.lastError());
}

} // namespace playback
