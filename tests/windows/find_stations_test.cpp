// The "Find stations" window against a loopback stand-in of the station
// directory: searches by name, genre and country, the pause in typing,
// Play through the main window's opening path with its click report, Add
// across a restart, the bad answers, the failover, Exit during a hanging
// search, the logos and their cache, and the captions in Russian.

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/window_set.h"
#include "playback/stream_player.h"
#include "program/main_window.h"
#include "settings/language.h"
#include "settings/settings.h"
#include "tests/support/current_channel.h"
#include "tests/support/directory_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"
#include "tests/support/window_set_fixture.h"
#include "windows/find_stations.h"
#include "windows/links.h"

namespace {

using testsupport::DirectoryEntry;
using testsupport::DirectoryFault;
using testsupport::DirectoryServer;

// Directory identifiers of the four sample stations; the directory counts clicks for each
// identifier.
constexpr char kUuidJazz[] = "96062a7b-0601-11e8-ae97-52543be04c81";
constexpr char kUuidRock[] = "9617a958-0601-11e8-ae97-52543be04c81";
constexpr char kUuidNews[] = "a1f2c3d4-0601-11e8-ae97-52543be04c81";
constexpr char kUuidScript[] = "c0c0c0c0-0601-11e8-ae97-52543be04c81";

// `stream`: the address the first station (most votes) resolves to.
std::vector<DirectoryEntry> sampleStations(const std::string &stream = "http://127.0.0.1:1/") {
    // Ordered by votes (2000, 500, 10, 1), the order a search sorted by votes returns. Only the
    // first station has a resolved stream address. The last has a javascript: address and a
    // bitrate of -5, which the window shows as unknown.
    return {
        {kUuidRock, "Rock Antenne", "http://rock.example/listen.pls", stream, "rock,classic rock",
         "DE", "german", "MP3", 128, 2000, 1, ""},
        {kUuidJazz, "Smooth Jazz Lounge", "http://jazz.example/stream", "", "jazz,smooth jazz",
         "US", "english", "AAC", 96, 500, 1, ""},
        {kUuidNews, "Radio Nachrichten", "https://news.example/live", "", "news", "DE", "german",
         "MP3", 64, 10, 1, ""},
        {kUuidScript, "Script Radio", "javascript:alert(1)", "", "rock", "FR", "french", "MP3", -5,
         1, 1, ""},
    };
}

// A solid red picture of the given size, encoded as PNG bytes for the directory to serve as a
// logo.
std::string pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

class FindStationsTest : public testsupport::WindowSetTest {
protected:
    // Starts the player with the directory at `servers` (root addresses).
    void start(const std::string &servers, const QByteArray &more = {}) {
        // `servers` may hold several roots separated by a space, as the failover case passes;
        // `more` is appended verbatim as further sections.
        ASSERT_NO_FATAL_FAILURE(
            putSettings("[directory]\nServer=" + QByteArray::fromStdString(servers) + "\n" + more));
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::start());
        ASSERT_NE(Form14, nullptr);
    }

    // Opens the window from the main menu and waits for its first answer.
    void openWindow() {
        // The same action the main menu runs; it shows the window and starts its first search.
        Form1->Findstations1->trigger();
        ASSERT_TRUE(Form14->isVisible());
        waitForAnswer();
    }

    // The status reads "Searching..." while a search runs, so any other text means an answer or an
    // error has arrived.
    static void waitForAnswer() {
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return Form14->StatusLabel->text() != QStringLiteral("Searching..."); }, 10000));
    }

    // Reads the Name column in display order, so a sort shows up in the list it returns.
    static QStringList shownNames() {
        QStringList names;
        for (int i = 0; i < Form14->ResultList->topLevelItemCount(); ++i)
            names.append(Form14->ResultList->topLevelItem(i)->text(TForm14::Name));
        return names;
    }
};

TEST_F(FindStationsTest, OpensWithThePopularStationsAndLeavesTheMainWindowFree) {
    DirectoryServer directory(sampleStations());
    start(directory.Root());
    openWindow();
    EXPECT_EQ(Form14->windowTitle(), QStringLiteral("Find stations"));
    EXPECT_FALSE(Form14->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(Form14->SearchEdit->accessibleName(), QStringLiteral("Search"));
    EXPECT_EQ(shownNames(),
              (QStringList{QStringLiteral("Rock Antenne"), QStringLiteral("Smooth Jazz Lounge"),
                           QStringLiteral("Radio Nachrichten"), QStringLiteral("Script Radio")}));
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("4 stations"));
    EXPECT_EQ(Form14->SelectedStation()->name, QStringLiteral("Rock Antenne"));
    ASSERT_EQ(directory.Searches().size(), 1u);
    // The opening search asks for the most voted stations first and leaves out broken ones.
    EXPECT_NE(directory.Searches().front().find("order=votes&reverse=true"), std::string::npos);
    EXPECT_NE(directory.Searches().front().find("hidebroken=true"), std::string::npos);
    // rfind with position 0 finds the prefix only at the start, so the User-Agent has to begin
    // with it.
    EXPECT_EQ(directory.Loopback().Requests().front().Header("User-Agent").rfind("Velotune/", 0),
              0u);

    // Opening it again raises it; it does not search again.
    Form1->Findstations1->trigger();
    EXPECT_TRUE(Form14->isVisible());
    EXPECT_EQ(directory.Searches().size(), 1u);

    // Sorting by a column the listener picks; numbers sort as numbers.
    Form14->ResultList->sortByColumn(TForm14::Bitrate, Qt::AscendingOrder);
    // Numeric order puts -5 (shown as unknown) first and 128 last; text order would give "128" <
    // "64" < "96" and put Rock Antenne first.
    EXPECT_EQ(shownNames().front(), QStringLiteral("Script Radio")); // unknown bitrate
    EXPECT_EQ(shownNames().back(), QStringLiteral("Rock Antenne"));
}

// `field` is a pointer to a member of TForm14, so one test body can type into any of the three
// edits.
struct FilterCase {
    const char *name;
    QLineEdit *TForm14::*field;
    const char *typed;
    QStringList expected;
    const char *status;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const FilterCase &c, std::ostream *out) {
    *out << c.name;
}

class FindStationsFilterTest : public FindStationsTest,
                               public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FindStationsFilterTest, EnterSearchesAndSelectsTheFirstResult) {
    DirectoryServer directory(sampleStations());
    start(directory.Root());
    openWindow();
    // Applies the member pointer to the live Form14 to get that case's edit.
    QLineEdit *field = Form14->*GetParam().field;
    field->setFocus();
    QTest::keyClicks(field, QString::fromUtf8(GetParam().typed));
    QTest::keyClick(field, Qt::Key_Return);
    waitForAnswer();
    EXPECT_EQ(shownNames(), GetParam().expected);
    EXPECT_EQ(Form14->StatusLabel->text(), QString::fromUtf8(GetParam().status));
    if (!GetParam().expected.isEmpty()) {
        ASSERT_NE(Form14->SelectedStation(), nullptr);
        EXPECT_EQ(Form14->SelectedStation()->name, GetParam().expected.front());
    }
    // Enter searched at once; the typing pause that followed did not search again.
    QTest::qWait(600);
    // One search on opening and one for Enter; a further one started by the typing pause would
    // make three.
    EXPECT_EQ(directory.Searches().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FindStationsFilterTest,
    ::testing::Values(
        FilterCase{"ByName",
                   &TForm14::SearchEdit,
                   "jazz",
                   {QStringLiteral("Smooth Jazz Lounge")},
                   "1 station"},
        FilterCase{"ByGenre",
                   &TForm14::GenreEdit,
                   "rock",
                   {QStringLiteral("Rock Antenne"), QStringLiteral("Script Radio")},
                   "2 stations"},
        FilterCase{"ByCountry",
                   &TForm14::CountryEdit,
                   "de",
                   {QStringLiteral("Rock Antenne"), QStringLiteral("Radio Nachrichten")},
                   "2 stations"},
        FilterCase{"NothingFound", &TForm14::SearchEdit, "zzz", {}, "No stations found"}),
    [](const ::testing::TestParamInfo<FilterCase> &param) { return param.param.name; });

// Typing "smooth" starts no search between keystrokes; exactly one follows after the pause, and
// its query carries name=smooth.
TEST_F(FindStationsTest, TypingSearchesOnceAfterAPause) {
    DirectoryServer directory(sampleStations());
    start(directory.Root());
    openWindow();
    Form14->SearchEdit->setFocus();
    QTest::keyClicks(Form14->SearchEdit, QStringLiteral("smooth"));
    EXPECT_EQ(directory.Searches().size(), 1u); // not while typing
    ASSERT_TRUE(QTest::qWaitFor([&directory] { return directory.Searches().size() == 2; }, 5000));
    waitForAnswer();
    EXPECT_NE(directory.Searches().back().find("name=smooth"), std::string::npos);
    EXPECT_EQ(shownNames(), QStringList{QStringLiteral("Smooth Jazz Lounge")});
}

// Play passes the station's resolved stream, not its listed .pls address, into the main window's
// address field and opens it through the main window's opening path. The stream has to become
// active and go into Form11's history, and the directory has to get exactly one click for the
// station.
TEST_F(FindStationsTest, PlayOpensTheStationThroughTheMainWindowAndCountsOneClick) {
    testsupport::RadioServer radio;
    const std::string stream = radio.AddStream("/rock", testsupport::RadioStream{});
    DirectoryServer directory(sampleStations(stream));
    start(directory.Root());
    Form1->show();
    openWindow();
    ASSERT_EQ(Form14->SelectedStation()->name, QStringLiteral("Rock Antenne"));
    QTest::mouseClick(Form14->PlayButton, Qt::LeftButton);
    EXPECT_EQ(Form1->JvEdit1->text(), QString::fromStdString(stream));
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_NE(CurrentChannel, 0u);
    EXPECT_EQ(CurrentURL, QString::fromStdString(stream));
    EXPECT_TRUE(QTest::qWaitFor([&radio] { return radio.ActiveStreams() == 1; }, 5000));
    ASSERT_EQ(Form11->History().size(), 1);
    EXPECT_TRUE(Form11->History().front().endsWith(QString::fromStdString(stream)));
    // The click report arrives on its own time; after it comes, a further 100 ms must bring no
    // second report.
    ASSERT_TRUE(QTest::qWaitFor([&directory] { return directory.Clicks(kUuidRock) == 1; }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(directory.Clicks(kUuidRock), 1);
}

// Row 3 holds the javascript: address: Play and Add are disabled, and Enter in the list opens
// nothing and reports no click, but shows the reason in the status line.
TEST_F(FindStationsTest, AStationWhoseAddressIsNoStreamCannotBePlayedOrAdded) {
    DirectoryServer directory(sampleStations());
    start(directory.Root());
    openWindow();
    Form14->ResultList->setCurrentItem(Form14->ResultList->topLevelItem(3));
    ASSERT_EQ(Form14->SelectedStation()->name, QStringLiteral("Script Radio"));
    EXPECT_FALSE(Form14->PlayButton->isEnabled());
    EXPECT_FALSE(Form14->AddButton->isEnabled());
    Form14->ResultList->setFocus();
    QTest::keyClick(Form14->ResultList, Qt::Key_Return);
    EXPECT_FALSE(Form1->Opener()->Connecting());
    EXPECT_TRUE(CurrentURL.isEmpty());
    EXPECT_EQ(Form14->StatusLabel->text(),
              QStringLiteral("Not playable: the address is not http or https"));
    EXPECT_EQ(directory.Clicks(kUuidScript), 0);
}

// With one stored station in Item mode, Add stores the resolved address together with its name,
// and a second Add is refused as a duplicate. After the windows are rebuilt, the box lists both,
// and only the new entry carries a name under kStationNameRole.
TEST_F(FindStationsTest, AddKeepsTheStationWithItsNameAcrossARestart) {
    DirectoryServer directory(sampleStations("http://rock.example:8000/live"));
    start(directory.Root(), "[main]\nURLMode=Item\n[stations]\nStation1=http://old.example/\n"
                            "Count=1\n");
    openWindow();
    QTest::mouseClick(Form14->AddButton, Qt::LeftButton);
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("Added to my stations: Rock Antenne"));
    QTest::mouseClick(Form14->AddButton, Qt::LeftButton);
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("Already in my stations: Rock Antenne"));

    // Rebuilt rather than torn down, so the override still points at the same settings file and
    // the new windows read what the old ones wrote.
    DestroyWindowSet();
    CreateWindowSet();
    ASSERT_EQ(Form1->JvComboBox1->count(), 2);
    EXPECT_EQ(Form1->JvComboBox1->itemText(0), QStringLiteral("http://old.example/"));
    EXPECT_EQ(Form1->JvComboBox1->itemText(1), QStringLiteral("http://rock.example:8000/live"));
    EXPECT_EQ(Form1->JvComboBox1->itemData(1, program::kStationNameRole).toString(),
              QStringLiteral("Rock Antenne"));
    EXPECT_FALSE(Form1->JvComboBox1->itemData(0, program::kStationNameRole).isValid());

    // The addresses keep their keys, as an older version reads them; the
    // name sits beside its station.
    QFile file(settingsPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("Station1=http://old.example/\n"));
    EXPECT_TRUE(text.contains("Station2=http://rock.example:8000/live\n"));
    EXPECT_TRUE(text.contains("Name2=Rock Antenne\n"));
    EXPECT_FALSE(text.contains("Name1="));
    EXPECT_TRUE(text.contains("Count=2\n"));
}

// Play in Item mode puts the address first in the box for this run; Add then stores it as Station1
// with its name, ahead of the old station, and a second Add is refused.
TEST_F(FindStationsTest, AStationPlayedInItemModeCanStillBeAdded) {
    // Play puts the address into the list for the run without storing it.
    DirectoryServer directory(sampleStations("http://127.0.0.1:1/"));
    start(directory.Root(), "[main]\nURLMode=Item\n[stations]\nStation1=http://old.example/\n"
                            "Count=1\n");
    openWindow();
    QTest::mouseClick(Form14->PlayButton, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_EQ(Form1->JvComboBox1->findText(QStringLiteral("http://127.0.0.1:1/")), 0);
    QTest::mouseClick(Form14->AddButton, Qt::LeftButton);
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("Added to my stations: Rock Antenne"));
    const QByteArray text = storedSettings();
    EXPECT_TRUE(text.contains("Station1=http://127.0.0.1:1/\n"));
    EXPECT_TRUE(text.contains("Name1=Rock Antenne\n"));
    EXPECT_TRUE(text.contains("Station2=http://old.example/\n"));
    QTest::mouseClick(Form14->AddButton, Qt::LeftButton);
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("Already in my stations: Rock Antenne"));
}

TEST_F(FindStationsTest, ANameLeftFromAnEarlierListDoesNotStickToANewStation) {
    DirectoryServer directory(sampleStations("http://rock.example:8000/live"));
    start(directory.Root(),
          "[stations]\nStation1=http://gone.example/\nName1=Gone Radio\nCount=0\n");
    openWindow();
    // Row 2 is chosen; Add stores it as Station1 with its own name. An address then typed into
    // Form2's edit and confirmed with JvBitBtn1Click becomes Station2 with no name, and the
    // leftover name must appear nowhere.
    Form14->ResultList->setCurrentItem(Form14->ResultList->topLevelItem(2));
    ASSERT_EQ(Form14->SelectedStation()->name, QStringLiteral("Radio Nachrichten"));
    QTest::mouseClick(Form14->AddButton, Qt::LeftButton);
    Form2->JvEdit1->setText(QStringLiteral("http://typed.example/"));
    Form2->JvEdit1->setModified(true);
    Form2->JvBitBtn1Click();
    QFile file(settingsPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("Station1=https://news.example/live\n"));
    EXPECT_TRUE(text.contains("Name1=Radio Nachrichten\n"));
    EXPECT_TRUE(text.contains("Station2=http://typed.example/\n"));
    EXPECT_FALSE(text.contains("Name2="));
    EXPECT_FALSE(text.contains("Gone Radio"));
}

struct BadAnswerCase {
    const char *name;
    DirectoryFault fault;
    const char *status;
};

void PrintTo(const BadAnswerCase &c, std::ostream *out) {
    *out << c.name;
}

class FindStationsBadAnswerTest : public FindStationsTest,
                                  public ::testing::WithParamInterface<BadAnswerCase> {};

// After a good first answer, a search that meets the fault shows that fault's status text, keeps
// the four rows already shown and writes nothing to the settings file.
TEST_P(FindStationsBadAnswerTest, SaysSoAndKeepsWhatItShowed) {
    DirectoryServer directory(sampleStations());
    start(directory.Root());
    openWindow();
    ASSERT_EQ(Form14->ResultList->topLevelItemCount(), 4);
    // Taken after the window has opened, so only writes caused by the failing search could differ.
    const QByteArray settingsBefore = storedSettings();
    directory.SetFault(GetParam().fault);
    Form14->SearchEdit->setText(QStringLiteral("jazz"));
    // SearchNow searches at once, without waiting for the typing pause.
    Form14->SearchNow();
    waitForAnswer();
    EXPECT_EQ(Form14->StatusLabel->text(), QString::fromUtf8(GetParam().status));
    EXPECT_EQ(Form14->ResultList->topLevelItemCount(), 4);
    EXPECT_EQ(storedSettings(), settingsBefore); // nothing written
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FindStationsBadAnswerTest,
    ::testing::Values(
        BadAnswerCase{"Refuses500", DirectoryFault::Refuse500,
                      "Directory unreachable: HTTP/1.1 500 Internal Server Error"},
        BadAnswerCase{"Html", DirectoryFault::Html, "The directory's answer could not be read"},
        BadAnswerCase{"Truncated", DirectoryFault::Truncated,
                      "The directory's answer could not be read"},
        BadAnswerCase{"DeepNested", DirectoryFault::DeepNested,
                      "The directory's answer could not be read"},
        BadAnswerCase{"Huge", DirectoryFault::Huge, "The directory's answer could not be read"}),
    [](const ::testing::TestParamInfo<BadAnswerCase> &param) { return param.param.name; });

TEST_F(FindStationsTest, AnUnreachableDirectorySaysWhy) {
    std::string gone;
    {
        // The server exists only inside this scope, to yield a loopback address whose port no
        // longer listens once it is gone.
        const testsupport::LoopbackServer closed(testsupport::HttpResponse{});
        gone = closed.Url("");
    }
    start(gone);
    openWindow();
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("Directory unreachable: Cannot connect"));
    EXPECT_EQ(Form14->ResultList->topLevelItemCount(), 0);
}

TEST_F(FindStationsTest, FailsOverToTheSecondServer) {
    DirectoryServer failing(sampleStations());
    failing.SetFault(DirectoryFault::Refuse500);
    DirectoryServer second(sampleStations());
    // The first root answers 500, so the search goes on to the second; each server gets exactly
    // one search.
    start(failing.Root() + " " + second.Root());
    openWindow();
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("4 stations"));
    EXPECT_EQ(failing.Searches().size(), 1u);
    EXPECT_EQ(second.Searches().size(), 1u);
}

// The opening search hangs; a new search replaces it, and the hanging one must never overwrite the
// newer results.
TEST_F(FindStationsTest, ANewSearchCancelsTheOneInFlight) {
    DirectoryServer directory(sampleStations());
    directory.SetFault(DirectoryFault::Hang);
    start(directory.Root());
    Form1->Findstations1->trigger();
    // Waiting for the request means the first search really is in flight when the second starts.
    ASSERT_TRUE(directory.Loopback().WaitForRequests(1, std::chrono::seconds(5)));
    directory.SetFault(DirectoryFault::None);
    Form14->SearchEdit->setText(QStringLiteral("jazz"));
    Form14->SearchNow();
    waitForAnswer();
    EXPECT_EQ(shownNames(), QStringList{QStringLiteral("Smooth Jazz Lounge")});
    QTest::qWait(100); // the first search, had it not ended, would answer meanwhile
    EXPECT_EQ(shownNames(), QStringList{QStringLiteral("Smooth Jazz Lounge")});
}

TEST_F(FindStationsTest, ExitDuringAHangingSearchEndsAtOnce) {
    DirectoryServer directory(sampleStations());
    directory.SetFault(DirectoryFault::Hang);
    start(directory.Root());
    Form1->Findstations1->trigger();
    ASSERT_TRUE(directory.Loopback().WaitForRequests(1, std::chrono::seconds(5)));
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("Searching..."));
    // Exit from the running program's event loop, then what the program
    // does once that loop has ended.
    QTimer::singleShot(0, [] { Form1->Exit1->trigger(); });
    // If Exit does not end the loop, the deadline ends it with 1 after 5 seconds, so the test
    // fails instead of blocking.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    deadline.start(5000);
    // 0 means Exit ended the loop itself, before the deadline.
    EXPECT_EQ(QApplication::exec(), 0);
    deadline.stop();
    // Form14 has to be null once the window set is destroyed after the loop ended.
    DestroyWindowSet();
    EXPECT_EQ(Form14, nullptr);
}

TEST_F(FindStationsTest, ClosingEndsTheSearchAndOpeningAgainSearchesAnew) {
    DirectoryServer directory(sampleStations());
    directory.SetFault(DirectoryFault::Hang);
    start(directory.Root());
    Form1->Findstations1->trigger();
    ASSERT_TRUE(directory.Loopback().WaitForRequests(1, std::chrono::seconds(5)));
    // Closing ends the hanging search and clears the status; reopening with the fault cleared
    // searches anew and shows the four stations.
    Form14->close();
    EXPECT_TRUE(Form14->StatusLabel->text().isEmpty());
    directory.SetFault(DirectoryFault::None);
    openWindow();
    EXPECT_EQ(Form14->StatusLabel->text(), QStringLiteral("4 stations"));
}

TEST_F(FindStationsTest, LogosComeForTheRowsInViewBoundedAndStayInTheCache) {
    QDir cache(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                   .filePath(QStringLiteral("velotune/logos")));
    cache.removeRecursively(); // what earlier cases of this run left
    DirectoryServer directory;
    std::vector<DirectoryEntry> stations = sampleStations();
    const std::vector<std::string> paths = {"/logo/rock.png", "/logo/large.png", "/logo/text.png",
                                            "/logo/long.png"};
    // AddFile serves the bytes at the path and returns their address, which becomes the station's
    // favicon.
    stations[0].favicon = directory.AddFile(paths[0], "image/png", pngOf(64, 48));
    // Past the bound on a side, on bytes, and no picture at all.
    stations[1].favicon = directory.AddFile(paths[1], "image/png", pngOf(3000, 3000));
    stations[2].favicon = directory.AddFile(paths[2], "image/png", "<html>not a picture</html>");
    // 1 << 20 = 1,048,576 bytes, past the byte bound.
    stations[3].favicon = directory.AddFile(paths[3], "image/png", std::string(1 << 20, 'x'));
    directory.SetStations(stations);
    start(directory.Root());
    openWindow();
    const auto icon = [](int row) {
        return Form14->ResultList->topLevelItem(row)->icon(TForm14::Name);
    };
    ASSERT_TRUE(QTest::qWaitFor([&icon] { return !icon(0).isNull(); }, 10000));
    // Every logo, the rejected ones included, is requested exactly once.
    for (const std::string &path : paths)
        ASSERT_TRUE(QTest::qWaitFor(
            [&directory, &path] { return directory.RequestsFor(path) == 1; }, 10000))
            << path;
    QTest::qWait(200); // what the bad ones would show by now
    // The 64x48 picture is shown scaled to 16x12, keeping its ratio (48 * 16 / 64 = 12);
    // actualSize reports that because it is within the 64x64 asked for.
    EXPECT_EQ(icon(0).actualSize(QSize(64, 64)), QSize(16, 12));
    for (int row = 1; row < 4; ++row)
        EXPECT_TRUE(icon(row).isNull()) << row;
    // Only the one good logo is written to the cache.
    EXPECT_EQ(cache.entryList(QDir::Files).size(), 1);

    // After a restart the logo comes from the cache.
    DestroyWindowSet();
    CreateWindowSet();
    openWindow();
    ASSERT_TRUE(QTest::qWaitFor([&icon] { return !icon(0).isNull(); }, 10000));
    // Still one request after the restart, so the icon came from the cache.
    EXPECT_EQ(directory.RequestsFor(paths[0]), 1u);
}

// 100 stations with votes 1000 - i, so row i shows station i; each has its own logo path.
TEST_F(FindStationsTest, OnlyTheRowsInViewFetchTheirLogos) {
    DirectoryServer directory;
    std::vector<DirectoryEntry> stations;
    const std::string png = pngOf(16, 16);
    for (int i = 0; i < 100; ++i) {
        char uuid[40];
        // "%08x" gives 8 characters and the fixed tail 28, so 36 plus the terminator fits in 40
        // bytes.
        std::snprintf(uuid, sizeof uuid, "%08x-0601-11e8-ae97-52543be04c81", i);
        const std::string number = std::to_string(i);
        stations.push_back({uuid, "Station " + number, "http://s" + number + ".example/", "", "pop",
                            "DE", "german", "MP3", 128, 1000 - i, 1,
                            directory.AddFile("/logo/" + number + ".png", "image/png", png)});
    }
    directory.SetStations(stations);
    start(directory.Root());
    openWindow();
    ASSERT_EQ(Form14->ResultList->topLevelItemCount(), 100);
    const auto fetched = [&directory](int row) {
        return directory.RequestsFor("/logo/" + std::to_string(row) + ".png") == 1;
    };
    // Row 0's logo shows that fetching has begun; 200 ms later row 99's logo, out of view, must
    // still not have been requested.
    ASSERT_TRUE(QTest::qWaitFor([&fetched] { return fetched(0); }, 10000));
    QTest::qWait(200);
    EXPECT_FALSE(fetched(99));
    // Scrolling brings row 99 into view, and its logo is fetched then.
    Form14->ResultList->scrollToBottom();
    EXPECT_TRUE(QTest::qWaitFor([&fetched] { return fetched(99); }, 10000));
}

TEST_F(FindStationsTest, TheMenuItemAndTheCaptionFollowTheLanguage) {
    DirectoryServer directory(sampleStations());
    start(directory.Root());
    // ApplyLanguage renames the menu item and the window caption of windows that already exist,
    // and switching back restores the English texts.
    settings::ApplyLanguage(settings::Language::Russian);
    EXPECT_EQ(Form1->Findstations1->text(), QStringLiteral("Найти станции..."));
    EXPECT_EQ(Form14->windowTitle(), QStringLiteral("Найти станции"));
    settings::ApplyLanguage(settings::Language::English);
    EXPECT_EQ(Form1->Findstations1->text(), QStringLiteral("Find stations..."));
    EXPECT_EQ(Form14->windowTitle(), QStringLiteral("Find stations"));
}

} // namespace
