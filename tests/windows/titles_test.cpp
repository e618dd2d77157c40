// The titles window over a title log of the case's own: the list newest
// first, the search as one types (wildcards taken as they are), titles that
// come in while it is open, pages read as the list scrolls, Copy by key and
// by the context menu, "Save this song" as the program allows it, the log's
// notice; and, in the whole window set, its menu item and captions.

#include <optional>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/main.h"
#include "playback/title_log.h"
#include "settings/language.h"
#include "tests/support/qt_printers.h"
#include "tests/support/window_set_fixture.h"
#include "windows/titles.h"

namespace {

using playback::TitleLog;
using playback::TitleRow;

// Drives the titles window over a title log that each test opens in its own temporary directory,
// at titles.sqlite. A test first records titles through heard, then builds and shows the window
// with open, and reads the list back through its model with shownRows, shown and shownTitles,
// which give rows top to bottom. TearDown destroys the window before the log it was built over.
// The menu test at the end uses the shared window set instead, where the window is Form15 and its
// log is reached through Form1.
class TitlesWindowTest : public ::testing::Test {
protected:
    // The log is emplaced only once the directory proves valid, since its file path comes from
    // that directory; a failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        log.emplace(dir.filePath(QStringLiteral("titles.sqlite")));
    }

    // The window goes first because it was constructed over *log; resetting the log first would
    // leave the window standing over a destroyed log.
    void TearDown() override {
        window.reset();
        log.reset();
    }

    void heard(const QString &station, const QString &title) {
        ASSERT_TRUE(log->Heard(station, QStringLiteral("http://radio.example/") + station, title));
    }

    // The SongSaving hooks are moved into the window; every test here but the saving one uses the
    // empty default. Waiting for exposure makes later scrolling and key events reach a window that
    // is on screen.
    void open(SongSaving saving = {}) {
        window = std::make_unique<TForm15>(*log, std::move(saving));
        window->ShowRaised();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Counts the rows the model holds now, which for a long log is fewer than the log's rows until
    // the list is scrolled.
    int shownRows() const { return window->TitleList->model()->rowCount(); }

    // Reads one cell as text; column is one of TForm15's column constants, such as Title, Station
    // or Time.
    QString shown(int row, int column) const {
        const QAbstractItemModel *model = window->TitleList->model();
        return model->data(model->index(row, column)).toString();
    }

    // Collects the Title column top to bottom, so a whole list, order included, can be compared in
    // one check.
    QStringList shownTitles() const {
        QStringList titles;
        for (int row = 0; row < shownRows(); ++row)
            titles.append(shown(row, TForm15::Title));
        return titles;
    }

    // Types `text` into the search field and waits for the list to follow.
    void search(const QString &text, const QStringList &expected) {
        // Clearing first makes each search start from nothing; an empty text then only clears the
        // field, which brings back the whole list.
        window->SearchEdit->clear();
        // Key by key, as typed (QTest::keyClicks knows ASCII only).
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, window->SearchEdit, Qt::Key_unknown, QString(c),
                                Qt::NoModifier);
        // The field must hold exactly what was typed, non-ASCII letters included, before the list
        // is judged.
        EXPECT_EQ(window->SearchEdit->text(), text);
        // The list is polled for up to 5 s; on failure the message gives the search and the titles
        // shown, joined by '|'.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shownTitles() == expected; }, 5000))
            << text.toStdString() << ": " << shownTitles().join(u'|').toStdString();
    }

    // Removed with its contents when the fixture is destroyed, after TearDown.
    QTemporaryDir dir;
    // Optional so that it is built in SetUp, once the directory's path is known, and destroyed in
    // TearDown after the window.
    std::optional<TitleLog> log;
    std::unique_ptr<TForm15> window;
};

TEST_F(TitlesWindowTest, ListsTitlesNewestFirstAndNarrowsThemAsOneTypes) {
    // Four titles from three stations, one in Cyrillic; heard in this order, they are listed in
    // reverse.
    heard(QStringLiteral("Hits Radio"), QStringLiteral("100% Pure Love"));
    heard(QStringLiteral("Hits Radio"), QStringLiteral("1000 Pure Love"));
    heard(QStringLiteral("Code FM"), QStringLiteral("snake_case blues"));
    heard(QStringLiteral("Радио Кино"), QStringLiteral("Звезда по имени Солнце"));
    open();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Titles"));
    EXPECT_FALSE(window->isModal());
    EXPECT_EQ(
        shownTitles(),
        (QStringList{QStringLiteral("Звезда по имени Солнце"), QStringLiteral("snake_case blues"),
                     QStringLiteral("1000 Pure Love"), QStringLiteral("100% Pure Love")}));
    // Row 0 holds the title heard last, so its station is Радио Кино; the time column is only
    // checked for being filled.
    EXPECT_EQ(shown(0, TForm15::Station), QStringLiteral("Радио Кино"));
    EXPECT_FALSE(shown(0, TForm15::Time).isEmpty());
    // A readable log with rows to show leaves the status line empty.
    EXPECT_TRUE(window->StatusLabel->text().isEmpty());

    // Were % a wildcard, "100%" would also find "1000 Pure Love"; only the literal match is shown.
    search(QStringLiteral("100%"), {QStringLiteral("100% Pure Love")});
    // Likewise "_" finds only the title with an underscore, not every title.
    search(QStringLiteral("_"), {QStringLiteral("snake_case blues")});
    // The search also looks at stations and ignores case, in Cyrillic too: "кино" finds the title
    // played on Радио Кино.
    search(QStringLiteral("кино"), {QStringLiteral("Звезда по имени Солнце")});
    // "HITS" finds both Hits Radio titles through their station, newest first.
    search(QStringLiteral("HITS"),
           {QStringLiteral("1000 Pure Love"), QStringLiteral("100% Pure Love")});
    search(QStringLiteral("nothing like it"), {});
    // A search that finds nothing says so in the status line.
    EXPECT_EQ(window->StatusLabel->text(), QStringLiteral("No titles found"));

    // Heard while it is open: at the top when the search finds it.
    search(QStringLiteral("love"),
           {QStringLiteral("1000 Pure Love"), QStringLiteral("100% Pure Love")});
    // Checked at once below, with no wait: "Love Is All Around" matches the search and goes on
    // top, while "Segfault Serenade" does not match and stays out.
    heard(QStringLiteral("Hits Radio"), QStringLiteral("Love Is All Around"));
    heard(QStringLiteral("Code FM"), QStringLiteral("Segfault Serenade"));
    EXPECT_EQ(shownTitles(),
              (QStringList{QStringLiteral("Love Is All Around"), QStringLiteral("1000 Pure Love"),
                           QStringLiteral("100% Pure Love")}));
    // An empty search lists all six, the two heard during the search included.
    search(QString(), {QStringLiteral("Segfault Serenade"), QStringLiteral("Love Is All Around"),
                       QStringLiteral("Звезда по имени Солнце"), QStringLiteral("snake_case blues"),
                       QStringLiteral("1000 Pure Love"), QStringLiteral("100% Pure Love")});
}

TEST_F(TitlesWindowTest, ReadsALongLogAPageAtATimeAsItScrolls) {
    constexpr int kRows = 450;
    for (int i = 1; i <= kRows; ++i)
        heard(QStringLiteral("S"), QStringLiteral("Song %1").arg(i));
    open();
    // The first page holds fewer rows than the log.
    EXPECT_LT(shownRows(), kRows);
    // Each poll scrolls to the bottom again, since one scroll may read only one more page; all 450
    // rows must be in within 5 s.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] {
            window->TitleList->scrollToBottom();
            return shownRows() == kRows;
        },
        5000))
        << shownRows();
    // Newest first across the page joins: row r holds Song (450 - r), from Song 450 at row 0 to
    // Song 1 at row 449.
    for (int row = 0; row < shownRows(); ++row)
        ASSERT_EQ(shown(row, TForm15::Title), QStringLiteral("Song %1").arg(kRows - row));
}

TEST_F(TitlesWindowTest, CopiesTheSelectedTitlesByKeyAndByTheContextMenu) {
    heard(QStringLiteral("A"), QStringLiteral("First song"));
    heard(QStringLiteral("B"), QStringLiteral("Second song"));
    heard(QStringLiteral("A"), QStringLiteral("Third song"));
    open();
    // Nothing is selected yet, so Copy is off.
    EXPECT_FALSE(window->CopyButton->isEnabled());

    window->TitleList->setFocus();
    // Newest first, row 1 is "Second song".
    window->TitleList->selectRow(1);
    // Cleared first so the check below cannot pass on what the clipboard held before.
    QApplication::clipboard()->clear();
    QTest::keySequence(window->TitleList, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Second song"));

    // Several rows: one title a line, in the list's order.
    window->TitleList->selectionModel()->select(window->TitleList->model()->index(0, 0),
                                                QItemSelectionModel::Select |
                                                    QItemSelectionModel::Rows);
    // Select adds to the selection instead of replacing it, so rows 0 and 2 join row 1 and all
    // three rows are selected.
    window->TitleList->selectionModel()->select(window->TitleList->model()->index(2, 0),
                                                QItemSelectionModel::Select |
                                                    QItemSelectionModel::Rows);
    EXPECT_TRUE(window->Copy1->isEnabled());
    window->Copy1->trigger();
    // Three rows give three lines in list order, Third to First, with no newline after the last.
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Third song\nSecond song\nFirst song"));
    EXPECT_TRUE(window->PopupMenu1->actions().contains(window->Copy1));
}

TEST_F(TitlesWindowTest, SavesASongOnlyWhileTheProgramSaysItCan) {
    heard(QStringLiteral("A"), QStringLiteral("Long gone"));
    heard(QStringLiteral("A"), QStringLiteral("Still buffered"));
    std::vector<TitleRow> saved;
    SongSaving saving;
    // Only "Still buffered" may be saved; "Long gone" may not.
    saving.canSave = [](const TitleRow &row) {
        return row.title == QStringLiteral("Still buffered");
    };
    // Records each row the hook is given, so the test sees exactly what reached it.
    saving.save = [&saved](const TitleRow &row) {
        saved.push_back(row);
        return QStringLiteral("Saved as Still buffered.mp3");
    };
    open(saving);
    EXPECT_FALSE(window->SaveButton->isEnabled());

    // Row 1 is "Long gone", which canSave refuses.
    window->TitleList->selectRow(1);
    EXPECT_FALSE(window->SaveButton->isEnabled());
    EXPECT_FALSE(window->Savethissong1->isEnabled());
    // Clicking the disabled button must not reach the save hook.
    window->SaveButton->click();
    EXPECT_TRUE(saved.empty());

    // Row 0 is "Still buffered".
    window->TitleList->selectRow(0);
    EXPECT_TRUE(window->SaveButton->isEnabled());
    EXPECT_TRUE(window->Savethissong1->isEnabled());
    window->Savethissong1->trigger();
    // One call, given the whole row: title, station and the address it was heard from.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].title, QStringLiteral("Still buffered"));
    EXPECT_EQ(saved[0].station, QStringLiteral("A"));
    EXPECT_EQ(saved[0].address, QStringLiteral("http://radio.example/A"));
    // What saving did, in the window's own words.
    EXPECT_EQ(window->StatusLabel->text(), QStringLiteral("Saved as Still buffered.mp3"));

    // A title that comes in moves the selection down with its row, and the
    // buttons follow what that row allows.
    heard(QStringLiteral("A"), QStringLiteral("Just now"));
    EXPECT_EQ(window->SelectedRow()->title, QStringLiteral("Still buffered"));
    // Had the selection stayed on row 0, that row would now be "Just now", which canSave refuses,
    // and Save would be off.
    EXPECT_TRUE(window->SaveButton->isEnabled());
}

TEST_F(TitlesWindowTest, ShowsWhatBecameOfTheLogsFile) {
    // The log was already opened in SetUp; its file is now overwritten with 1200 bytes of plain
    // text that are no database.
    QFile damaged(dir.filePath(QStringLiteral("titles.sqlite")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray("no database\n").repeated(100));
    damaged.close();
    open();
    EXPECT_TRUE(window->StatusLabel->text().contains(QStringLiteral("set aside")))
        << window->StatusLabel->text().toStdString();
    // Titles heard after that still reach the log and the list.
    heard(QStringLiteral("A"), QStringLiteral("Into the new file"));
    EXPECT_EQ(shownTitles(), QStringList{QStringLiteral("Into the new file")});
    // The notice stays after a new title comes in.
    EXPECT_TRUE(window->StatusLabel->text().contains(QStringLiteral("set aside")));
}

// Runs in the whole window set, where start() sets up Form1 and Form15.
class TitlesMenuTest : public testsupport::WindowSetTest {};

TEST_F(TitlesMenuTest, TheMenuItemOpensTheWindowAndBothFollowTheLanguage) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NE(Form15, nullptr);
    EXPECT_EQ(Form1->Titles1->text(), QStringLiteral("Titles..."));
    // Triggering the menu item shows the window without making it modal.
    Form1->Titles1->trigger();
    EXPECT_TRUE(Form15->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Nothing can be saved yet.
    ASSERT_TRUE(Form1->Titles()->Heard(QStringLiteral("A"), QStringLiteral("http://a.example/"),
                                       QStringLiteral("A song")));
    // The title heard through Form1's log reaches Form15's list, so row 0 can be selected.
    Form15->TitleList->selectRow(0);
    ASSERT_TRUE(Form15->SelectedRow().has_value());
    EXPECT_FALSE(Form15->SaveButton->isEnabled());

    // Switching the language renames both the menu item and the open window's caption, and
    // switching back restores both.
    settings::ApplyLanguage(settings::Language::Russian);
    EXPECT_EQ(Form1->Titles1->text(), QStringLiteral("Названия..."));
    EXPECT_EQ(Form15->windowTitle(), QStringLiteral("Названия"));
    settings::ApplyLanguage(settings::Language::English);
    EXPECT_EQ(Form1->Titles1->text(), QStringLiteral("Titles..."));
    EXPECT_EQ(Form15->windowTitle(), QStringLiteral("Titles"));
}

} // namespace
