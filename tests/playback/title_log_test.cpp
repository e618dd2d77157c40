// The title log on real SQLite files in a folder of the case's own: what
// comes back after reopening, the bound, titles that repeat in another
// spelling, searches with LIKE's wildcards in them, and the files it cannot
// use: a damaged one set aside, a locked one left alone with this run's
// titles in memory, a folder where nothing can be written.

#include <functional>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include "playback/title_log.h"
#include "tests/support/qt_printers.h"

namespace {

using playback::TitleLog;
using playback::TitleRow;

// Keeps the rows' order, so comparisons check the newest-first order too.
QStringList titlesOf(const std::vector<TitleRow> &rows) {
    QStringList titles;
    for (const TitleRow &row : rows)
        titles.append(row.title);
    return titles;
}

// A second connection to the log's file, as another program would hold it.
class OtherConnection {
public:
    // Uses its own named connection so it never shares state with the log's. A zero busy timeout
    // makes a locked file fail at once instead of waiting.
    explicit OtherConnection(const QString &path) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kName);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        ok_ = db.open();
    }
    ~OtherConnection() {
        // Closing and then removing the name lets a later OtherConnection add the same name again.
        // For this reason only one may exist at a time.
        QSqlDatabase::database(kName, false).close();
        QSqlDatabase::removeDatabase(kName);
    }
    // Copying would leave two owners that each remove the same named connection.
    OtherConnection(const OtherConnection &) = delete;
    OtherConnection &operator=(const OtherConnection &) = delete;

    // Runs `statement`; its error text, "" on success.
    QString Run(const QString &statement) {
        // A failed open reports a fixed text, so a test asserting an empty result fails visibly.
        if (!ok_)
            return QStringLiteral("not open");
        QSqlQuery query(QSqlDatabase::database(kName, false));
        return query.exec(statement) ? QString() : query.lastError().text();
    }

    // Counts rows from outside the log. Returns nullopt when the table cannot be read, so a
    // comparison with a number then fails.
    std::optional<qlonglong> Count() {
        QSqlQuery query(QSqlDatabase::database(kName, false));
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM titles")) || !query.next())
            return std::nullopt;
        return query.value(0).toLongLong();
    }

private:
    // Fixed name shared by every instance.
    static constexpr const char *kName = "other-connection";
    bool ok_ = false;
};

class TitleLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // The log sits in a subfolder that does not exist yet, so the log must create it. The
    // blocked-folder test relies on this.
    QString path() const { return dir.filePath(QStringLiteral("velotune/titles.sqlite")); }

    // The files beside the log whose names start with "titles.sqlite.damaged".
    QStringList setAside() const {
        return QDir(dir.filePath(QStringLiteral("velotune")))
            .entryList({QStringLiteral("titles.sqlite.damaged*")}, QDir::Files, QDir::Name);
    }

    QTemporaryDir dir;
};

TEST_F(TitleLogTest, KeepsTitlesAcrossReopeningNewestFirstWithTheirTimeAndStation) {
    // A time with an offset of its own: what comes back is the local time
    // as it was heard.
    const QDateTime first(QDate(2026, 3, 1), QTime(23, 59, 58, 250), QTimeZone(3 * 3600));
    {
        TitleLog log(path());
        // Added carries the new row, so a listener can show it without searching.
        QSignalSpy added(&log, &TitleLog::Added);
        EXPECT_TRUE(log.Heard(QStringLiteral("Radio Кино"), QStringLiteral("http://a.example/"),
                              QStringLiteral("Кино - Группа крови"), first));
        EXPECT_TRUE(log.Heard(QStringLiteral("Jazz FM"), QStringLiteral("http://b.example/"),
                              QStringLiteral("Miles Davis - So What"), first.addSecs(60)));
        ASSERT_EQ(added.count(), 2);
        EXPECT_EQ(added.at(1).at(0).value<TitleRow>().title,
                  QStringLiteral("Miles Davis - So What"));
        // An empty notice means the log had no trouble with its file.
        EXPECT_TRUE(log.Notice().isEmpty()) << log.Notice().toStdString();
    }
    TitleLog again(path());
    const std::vector<TitleRow> rows = again.Find(QString());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].station, QStringLiteral("Jazz FM"));
    EXPECT_EQ(rows[0].address, QStringLiteral("http://b.example/"));
    EXPECT_EQ(rows[1].title, QStringLiteral("Кино - Группа крови"));
    // QDateTime equality compares instants only. The two checks after it also require the same
    // wall-clock time and date as recorded, not a conversion to the system's zone.
    EXPECT_EQ(rows[1].heard, first);
    EXPECT_EQ(rows[1].heard.time(), QTime(23, 59, 58, 250));
    EXPECT_EQ(rows[1].heard.date(), QDate(2026, 3, 1));
    // Ids grow with each insert, which the paging in Find relies on.
    EXPECT_GT(rows[0].id, rows[1].id);

    // The station's last title is known across runs, and a new one follows
    // the old ones.
    EXPECT_FALSE(again.Heard(QStringLiteral("Jazz FM"), QStringLiteral("http://b.example/"),
                             QStringLiteral("Miles Davis - So What")));
    // Without a time argument the log stamps the title itself. The repeat check above used the
    // stored last title, since this log instance had heard nothing yet.
    EXPECT_TRUE(again.Heard(QStringLiteral("Jazz FM"), QStringLiteral("http://b.example/"),
                            QStringLiteral("Chet Baker - Alone Together")));
    EXPECT_EQ(titlesOf(again.Find(QString())),
              (QStringList{QStringLiteral("Chet Baker - Alone Together"),
                           QStringLiteral("Miles Davis - So What"),
                           QStringLiteral("Кино - Группа крови")}));
}

// Case differences, including Cyrillic ones, do not make a repeat new. Neither do differences in
// whitespace alone, even its absence around the dash. Titles are only compared with the same
// station's previous one: Station B may repeat A's title, and "Artist - Song" after "Song 2" is
// new. Blank or null titles are never stored.
TEST_F(TitleLogTest, ATitleInAnotherCaseOrSpacingIsNoNewRowOfItsStation) {
    TitleLog log(path());
    const QString a = QStringLiteral("Station A");
    const QString b = QStringLiteral("Station B");
    const QString url = QStringLiteral("http://a.example/");
    struct Case {
        QString station;
        QString title;
        bool added;
    };
    const Case cases[] = {
        {a, QStringLiteral("Artist - Song"), true},
        {a, QStringLiteral("Artist - Song"), false},
        {a, QStringLiteral("ARTIST - song"), false},
        {a, QStringLiteral("  Artist  -\tSong "), false},
        {a, QStringLiteral("Artist-Song"), false},
        {a, QStringLiteral("ГРУППА КРОВИ"), true},
        {a, QStringLiteral("группа крови"), false},
        {b, QStringLiteral("группа крови"), true}, // another station's
        {a, QStringLiteral("Artist - Song 2"), true},
        {a, QStringLiteral("Artist - Song"), true}, // not the previous one
        {a, QStringLiteral("   "), false},
        {a, QString(), false},
    };
    for (const Case &each : cases) {
        EXPECT_EQ(log.Heard(each.station, url, each.title), each.added)
            << each.station.toStdString() << ": " << each.title.toStdString();
    }
    // The stored spelling is the one first heard, so A keeps "ГРУППА КРОВИ" and B keeps "группа
    // крови".
    EXPECT_EQ(titlesOf(log.Find(QString())),
              (QStringList{QStringLiteral("Artist - Song"), QStringLiteral("Artist - Song 2"),
                           QStringLiteral("группа крови"), QStringLiteral("ГРУППА КРОВИ"),
                           QStringLiteral("Artist - Song")}));
}

TEST_F(TitleLogTest, KeepsNoMoreThanItsBoundTheOldestGoingFirst) {
    {
        // The second argument is the bound on stored rows. After five titles only the newest three
        // remain.
        TitleLog log(path(), 3);
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(log.Heard(QStringLiteral("S"), QStringLiteral("http://s.example/"),
                                  QStringLiteral("Song %1").arg(i)));
        EXPECT_EQ(titlesOf(log.Find(QString())),
                  (QStringList{QStringLiteral("Song 5"), QStringLiteral("Song 4"),
                               QStringLiteral("Song 3")}));
    }
    // A smaller bound on a larger file trims it at the next title.
    TitleLog smaller(path(), 2);
    // The new bound takes effect at the next insert, not when opening: 3 rows plus Song 6 are cut
    // to 2.
    ASSERT_TRUE(smaller.Heard(QStringLiteral("S"), QStringLiteral("http://s.example/"),
                              QStringLiteral("Song 6")));
    EXPECT_EQ(titlesOf(smaller.Find(QString())),
              (QStringList{QStringLiteral("Song 6"), QStringLiteral("Song 5")}));
    OtherConnection other(path());
    // Counted from the file itself, so the trim reached the disk and is not just hidden from Find.
    EXPECT_EQ(other.Count(), 2);
}

// LIKE's % and _ and a backslash are matched as plain characters. So "%" finds only the title
// containing it, and "e_c" does not match "eXc". Case is folded beyond ASCII. The station name is
// searched as well as the title, and runs of spaces in the filter and title match each other. A
// quote is plain text too.
TEST_F(TitleLogTest, SearchesStationAndTitleWithWildcardsTakenLiterally) {
    TitleLog log(path());
    const QString url = QStringLiteral("http://a.example/");
    const struct {
        const char *station;
        const char *title;
    } heard[] = {
        {"Hits Radio", "100% Pure Love"}, {"Hits Radio", "1000 Pure Love"},
        {"Code FM", "snake_case blues"},  {"Code FM", "snakeXcase blues"},
        {"Code FM", "back\\slash"},       {"Радио Кино", "Звезда по имени Солнце"},
        {"Other", "Ain't   No Sunshine"},
    };
    for (const auto &each : heard)
        ASSERT_TRUE(log.Heard(QString::fromUtf8(each.station), url, QString::fromUtf8(each.title)));

    const struct {
        const char *filter;
        QStringList found; // newest first
    } cases[] = {
        {"100%", {QStringLiteral("100% Pure Love")}},
        {"%", {QStringLiteral("100% Pure Love")}},
        {"_", {QStringLiteral("snake_case blues")}},
        {"e_c", {QStringLiteral("snake_case blues")}},
        {"\\", {QStringLiteral("back\\slash")}},
        {"PURE love", {QStringLiteral("1000 Pure Love"), QStringLiteral("100% Pure Love")}},
        {"кино", {QStringLiteral("Звезда по имени Солнце")}},
        {"СОЛНЦЕ", {QStringLiteral("Звезда по имени Солнце")}},
        {"  ain't no  ", {QStringLiteral("Ain't   No Sunshine")}},
        {"code fm",
         {QStringLiteral("back\\slash"), QStringLiteral("snakeXcase blues"),
          QStringLiteral("snake_case blues")}},
        {"'", {QStringLiteral("Ain't   No Sunshine")}},
        {"nothing like it", {}},
    };
    const std::vector<TitleRow> all = log.Find(QString());
    ASSERT_EQ(all.size(), std::size(heard));
    for (const auto &each : cases) {
        const QString filter = QString::fromUtf8(each.filter);
        EXPECT_EQ(titlesOf(log.Find(filter)), each.found) << each.filter;
        // The window's test of a title just heard agrees with the search.
        QStringList matching;
        for (const TitleRow &row : all)
            if (playback::TitleMatches(row, filter))
                matching.append(row.title);
        EXPECT_EQ(matching, each.found) << each.filter;
    }

    // Pages: below an id, at most a limit.
    const std::vector<TitleRow> page = log.Find(QString(), all[1].id, 2);
    // Find(filter, id, limit) returns rows with an id strictly below the given one, newest first,
    // at most limit of them: below all[1] that is all[2] and all[3].
    EXPECT_EQ(titlesOf(page), (QStringList{all[2].title, all[3].title}));
}

TEST_F(TitleLogTest, ADamagedFileIsSetAsideAndANewOneBegun) {
    // Pages a quick check finds wrong: a good file, then a page of it
    // overwritten.
    const auto corruptPages = [this] {
        {
            TitleLog log(path());
            // 400 long titles make the file larger than four 4096-byte pages, which the assertion
            // below checks.
            for (int i = 0; i < 400; ++i)
                log.Heard(
                    QStringLiteral("S"), QStringLiteral("http://s.example/"),
                    QStringLiteral("A rather long title to fill the pages, number %1").arg(i));
        }
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_GT(file.size(), 4 * 4096);
        // Overwrites the third page only, leaving the header page intact, so the file still opens
        // but a check of its pages fails.
        file.seek(2 * 4096);
        file.write(QByteArray(4096, '\x5a'));
    };
    const auto garbage = [this] {
        // The log has not created its folder yet in this case, so it is made here.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("this is no database at all, only text\n").repeated(200));
    };
    const struct {
        const char *name;
        std::function<void()> damage;
    } cases[] = {{"garbage", garbage}, {"corrupt pages", corruptPages}};
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        // Removes the log and any earlier set-aside copies, so each case expects exactly one copy.
        QFile::remove(path());
        for (const QString &name : setAside())
            QFile::remove(QDir(QFileInfo(path()).absolutePath()).filePath(name));
        each.damage();
        QFile damaged(path());
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        // The damaged bytes are read first so the set-aside copy can be compared byte for byte.
        const QByteArray bytes = damaged.readAll();
        damaged.close();

        {
            TitleLog log(path());
            // The spy is attached only after the constructor returns, yet it sees exactly one
            // change. So the damage notice is raised after construction, not during it.
            QSignalSpy notices(&log, &TitleLog::NoticeChanged);
            EXPECT_TRUE(log.Heard(QStringLiteral("S"), QStringLiteral("http://s.example/"),
                                  QStringLiteral("After the damage")));
            EXPECT_EQ(titlesOf(log.Find(QString())),
                      QStringList{QStringLiteral("After the damage")});
            const QStringList aside = setAside();
            ASSERT_EQ(aside.size(), 1) << aside.join(u' ').toStdString();
            EXPECT_TRUE(aside[0].startsWith(QStringLiteral("titles.sqlite.damaged-")));
            // The notice names the set-aside file, so the user can find it.
            EXPECT_TRUE(log.Notice().contains(aside[0])) << log.Notice().toStdString();
            EXPECT_EQ(notices.count(), 1);
            // Set aside as it was, not deleted.
            QFile kept(QDir(QFileInfo(path()).absolutePath()).filePath(aside[0]));
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), bytes);
        }
        // The new file is a sound one.
        TitleLog again(path());
        EXPECT_EQ(titlesOf(again.Find(QString())), QStringList{QStringLiteral("After the damage")});
        // A fresh instance on the new file carries no notice over.
        EXPECT_TRUE(again.Notice().isEmpty()) << again.Notice().toStdString();
    }
}

TEST_F(TitleLogTest, ALockedFileIsLeftAloneAndTheRunsTitlesKeptInMemory) {
    const QString url = QStringLiteral("http://s.example/");
    const struct {
        const char *name;
        // When true, the lock is taken before the log has written anything in this run; when
        // false, it is taken after one write.
        bool lockedAtOpening; // else once the log has written
        // What the other program does: holds the file to itself, so that
        // the log can neither read nor write it; or, once the log is
        // open, takes the one writer's lock.
        QStringList lock;
        QStringList unlock;
    } cases[] = {
        {"locked before the log opens",
         true,
         {QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"), QStringLiteral("BEGIN EXCLUSIVE"),
          QStringLiteral("DELETE FROM titles WHERE 0")},
         {QStringLiteral("COMMIT"), QStringLiteral("PRAGMA locking_mode=NORMAL"),
          QStringLiteral("SELECT COUNT(*) FROM titles")}},
        {"locked while the log writes",
         false,
         {QStringLiteral("BEGIN EXCLUSIVE")},
         {QStringLiteral("COMMIT")}},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.name);
        // Each case starts from no folder, so the earlier run's file is recreated fresh.
        QDir(QFileInfo(path()).absolutePath()).removeRecursively();
        {
            // Closed at the brace, so the file exists with one row before the other connection
            // opens it.
            TitleLog earlier(path());
            ASSERT_TRUE(earlier.Heard(QStringLiteral("S"), url, QStringLiteral("Stored before")));
        }
        OtherConnection other(path());
        TitleLog log(path());
        if (!each.lockedAtOpening) {
            ASSERT_TRUE(log.Heard(QStringLiteral("S"), url, QStringLiteral("Written")));
        }
        // In the first case, exclusive locking mode keeps the lock after the transaction. The
        // DELETE matches no row but is a write under that lock. The second case takes the one
        // writer's lock only.
        for (const QString &statement : each.lock)
            ASSERT_EQ(other.Run(statement), QString()) << statement.toStdString();

        QSignalSpy notices(&log, &TitleLog::NoticeChanged);
        EXPECT_TRUE(log.Heard(QStringLiteral("S"), url, QStringLiteral("In memory 1")));
        EXPECT_TRUE(log.Notice().contains(QStringLiteral("memory"))) << log.Notice().toStdString();
        // One notice for the whole run, no matter how many titles follow in memory.
        EXPECT_EQ(notices.count(), 1);
        // A locked file is not mistaken for a damaged one, so nothing is set aside.
        EXPECT_TRUE(setAside().isEmpty());

        // Given up for the run: later titles stay in memory even once the
        // lock has gone, and the file is as the other program left it.
        for (const QString &statement : each.unlock)
            ASSERT_EQ(other.Run(statement), QString()) << statement.toStdString();
        // In the first case the SELECT is needed because SQLite releases an exclusive-mode lock
        // only at the next access after switching back to NORMAL.
        EXPECT_TRUE(log.Heard(QStringLiteral("S"), url, QStringLiteral("In memory 2")));
        // The repeat check still works in memory, with the same case folding.
        EXPECT_FALSE(log.Heard(QStringLiteral("S"), url, QStringLiteral("in MEMORY 2")));
        // Find now returns only this run's in-memory titles. The row stored before and the one
        // written before the lock are not among them.
        EXPECT_EQ(titlesOf(log.Find(QString())),
                  (QStringList{QStringLiteral("In memory 2"), QStringLiteral("In memory 1")}));
        EXPECT_EQ(titlesOf(log.Find(QStringLiteral("2"))),
                  QStringList{QStringLiteral("In memory 2")});
        // The file holds what it had when the lock came: the earlier row, plus "Written" in the
        // second case.
        EXPECT_EQ(other.Count(), each.lockedAtOpening ? 1 : 2);
        EXPECT_EQ(notices.count(), 1);
    }
}

TEST_F(TitleLogTest, AFolderWhereNothingCanBeWrittenKeepsTheTitlesInMemory) {
    // A file where the log's folder would be: no folder can be made (as
    // root too, whom permissions would not stop).
    QFile blocker(dir.filePath(QStringLiteral("velotune")));
    // A file takes the folder's name, so the folder cannot be created whatever the process's
    // permissions.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TitleLog log(path());
    EXPECT_TRUE(log.Heard(QStringLiteral("S"), QStringLiteral("http://s.example/"),
                          QStringLiteral("Heard anyway")));
    EXPECT_EQ(titlesOf(log.Find(QString())), QStringList{QStringLiteral("Heard anyway")});
    // The notice names the location that failed, in the platform's separators, and says titles are
    // kept in memory.
    EXPECT_TRUE(log.Notice().contains(QDir::toNativeSeparators(dir.path())))
        << log.Notice().toStdString();
    EXPECT_TRUE(log.Notice().contains(QStringLiteral("memory")));
}

} // namespace
