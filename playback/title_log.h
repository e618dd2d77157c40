#pragma once

// The log of the titles heard: every title the main window shows for a
// station, with the local time it came and the station's name, kept across
// runs in an SQLite database (Qt's QSQLITE driver) at
// $XDG_DATA_HOME/velotune/titles.sqlite, newest last, at most a bound of
// rows (the oldest go first).
//
// The log never stops or stalls the player for long:
// - a damaged file (not a database, pages `PRAGMA quick_check` finds wrong
//   at opening, or any other failure SQLite reports for an insert or a
//   search) is renamed aside as "titles.sqlite.damaged-<yyyyMMdd-HHmmss>"
//   (with its -wal and -shm files; never deleted) and a new database begun;
// - a file another process holds locked is waited for kBusyTimeout_ms,
//   then left alone for the rest of the run: the titles are kept in memory;
// - where no database can be made or written (a folder that cannot be
//   written, a read-only file, a full disk), likewise.
// Notice() says in a short line what happened, for the titles window.
//
// The database opens at the first Heard or Find, not at start. Each insert
// is one small transaction in WAL mode (synchronous=NORMAL: no flush to
// disk per title). User-interface thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

class QSqlError;

namespace playback {

// One title heard.
struct TitleRow {
    // Its place in the log: a later title has a higher id. Ids of the
    // titles kept in memory follow those of the database.
    int64_t id = 0;
    QDateTime heard; // local time, with its offset from UTC then
    QString station; // the station's name; its address when it has none
    QString address; // the address it was played from
    QString title;   // as the title label showed it
};

// Whether `row` is one that a search for `filter` finds: its station or
// title holds the filter, without regard to case, runs of blanks read as
// one, blanks around the filter ignored. An empty filter finds every row.
bool TitleMatches(const TitleRow &row, const QString &filter);

class TitleLog : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultBound_rows = 100000;
    // How long an insert or the opening waits for a lock another process
    // holds before the log gives the file up for the run.
    static constexpr int kBusyTimeout_ms = 250;

    // $XDG_DATA_HOME/velotune/titles.sqlite.
    static QString DefaultPath();

    // A log in the database at `path` (its folder is made when missing),
    // keeping at most `bound_rows` rows. Opens nothing yet.
    explicit TitleLog(QString path = DefaultPath(), int bound_rows = kDefaultBound_rows,
                      QObject *parent = nullptr);
    ~TitleLog() override;

    TitleLog(const TitleLog &) = delete;
    TitleLog &operator=(const TitleLog &) = delete;

    // `title` is shown for `station`, played from `address`, at `heard`
    // (local time). A new row unless it is empty or differs from the last
    // row of the same station (across runs) only in case or blanks; the row
    // is announced by Added. Returns whether a row was added. Called on
    // every refresh: a title that did not change costs a comparison.
    bool Heard(const QString &station, const QString &address, const QString &title,
               const QDateTime &heard = QDateTime::currentDateTime());

    // The rows TitleMatches finds for `filter`, newest first, of those with
    // an id below `before_id`, at most `limit`. The database's are searched
    // there (LIKE), not loaded.
    std::vector<TitleRow> Find(const QString &filter, int64_t before_id = INT64_MAX,
                               int limit = 200);

    // "" while the titles are kept as they should be; otherwise a short
    // line on what happened to the file and where this run's titles go.
    QString Notice() const { return notice_; }

signals:
    void Added(const playback::TitleRow &row);
    void NoticeChanged(const QString &notice);

private:
    enum class State { Closed, Open, MemoryOnly };
    // What an SQL call's failure means for the file.
    enum class Failure {
        None,
        Locked,     // another process holds it
        Unwritable, // none can be made or written there (folder, read-only
                    // file, full disk), or a failure SQLite gave no code for
        Damaged,    // any other failure SQLite reports
    };
    static Failure failureOf(const QSqlError &error);

    // Opens the database once, at the first call that needs it.
    void open();
    Failure openDatabase();
    void closeDatabase();
    // Acts on a failure: memory only for this run (Locked, Unwritable), or
    // the file set aside and a new one opened (Damaged).
    void giveUp(Failure failure);
    void setAside();
    void keepInMemory(const QString &notice);
    void setNotice(const QString &notice);
    // One transaction: the row, and the oldest rows past the bound away.
    Failure insert(const TitleRow &row);
    // The last title of `station` in the database, if any.
    std::optional<QString> lastTitleStored(const QString &station, Failure &failure);
    Failure search(const QString &filter, int64_t before_id, int limit,
                   std::vector<TitleRow> &rows);

    QString path_;
    int bound_rows_;
    QString connection_; // the QSqlDatabase connection's name, "" when none
    State state_ = State::Closed;
    int64_t rows_ = 0;             // in the database
    int64_t lastId_ = 0;           // the highest id given out
    std::vector<TitleRow> memory_; // while the database is given up, oldest first
    // The last title seen of each station, and its key (case folded, no
    // blanks); the database is asked once per station and run.
    struct Last {
        QString title;
        QString key;
    };
    QHash<QString, Last> last_;
    QString notice_;
};

} // namespace playback
