/*
 * Drives the settings window (Form2) through clicks, typed keys and direct setter calls, then
 * checks what the main window (Form1) and the recording window (Form3) show and what the settings
 * file holds when read back. Each case may place a settings file with putSettings before calling
 * start, which builds the windows. restart destroys and rebuilds them on the same file, so a case
 * can show that a stored value comes back. The autostart entry is removed before and after every
 * case, so none carries over between cases. A parameterized suite covers how the stored station
 * list is read: where it ends and its upper bound.
 */
#include <initializer_list>
#include <ostream>

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/window_set.h"
#include "playback/levelling.h"
#include "playback/rec.h"
#include "settings/autostart_entry.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "tests/support/dialogs.h"
#include "tests/support/qt_printers.h"
#include "tests/support/window_set_fixture.h"

namespace {

class SettingsWindowTest : public testsupport::WindowSetTest {
protected:
    void SetUp() override {
        // If the base setup fails fatally, SetUp stops here and the autostart entry is left alone.
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        settings::RemoveAutostartEntry();
    }

    void TearDown() override {
        // The base teardown runs first; the entry is removed even when the case failed partway.
        WindowSetTest::TearDown();
        settings::RemoveAutostartEntry();
    }

    // A new IniFile on the fixture's settings path is made for each check, after the handler under
    // test has already written.
    platform::IniFile ini() const { return platform::IniFile(settingsPath()); }

    // Asserts Form2 exists because every case dereferences it right after start.
    static void start() {
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::start());
        ASSERT_NE(Form2, nullptr);
    }

    // Rebuilds the windows on the same settings file, so they read only what the previous windows
    // stored.
    static void restart() {
        DestroyWindowSet();
        start();
    }
};

TEST_F(SettingsWindowTest, FirstStartWritesNothingAndShowsTheCurrentState) {
    start();
    EXPECT_EQ(Form2->windowTitle(), QStringLiteral("Settings"));
    EXPECT_EQ(Form2->size(), QSize(527, 313));
    EXPECT_FALSE(Form2->JvCheckBox2->isChecked());
    EXPECT_TRUE(Form2->JvRadioButton1->isChecked());
    EXPECT_TRUE(Form2->JvCheckBox3->isChecked()); // the clock is shown
    EXPECT_TRUE(Form2->JvCheckBox6->isChecked()); // automatic updates default on
    EXPECT_FALSE(Form2->JvCheckBox7->isChecked());
    EXPECT_EQ(Form2->JvSpinEdit1->value(), 100); // the volume a new user hears
    EXPECT_EQ(Form2->JvPageControl1->currentIndex(), 0);
    EXPECT_GE(Form2->DevicesBox->count(), 1);
    EXPECT_EQ(Form2->DevicesBox->currentIndex(), 0);
    EXPECT_EQ(Form2->JvComboBox3->count(), 3);
    EXPECT_EQ(Form1->height(), 584);
    EXPECT_FALSE(QFile::exists(settingsPath()));
}

// The playlist is hidden because the file says so, not because of a click, yet heightform is still
// written as 318. That is 34 more than the window height of 284.
TEST_F(SettingsWindowTest, StoredPlaylistAndModeAreAppliedAtStart) {
    putSettings("[main]\nURLMode=Item\n[design]\nplaylist=0\n");
    start();
    EXPECT_TRUE(Form2->JvCheckBox2->isChecked());
    EXPECT_TRUE(Form2->JvRadioButton2->isChecked());
    EXPECT_TRUE(Form1->JvPlaylist1->isHidden());
    EXPECT_EQ(Form1->height(), 318 - 34);
    EXPECT_EQ(Form1->CPULabel->y(), 264);
    EXPECT_TRUE(Form1->JvEdit1->isHidden());
    EXPECT_FALSE(Form1->JvComboBox1->isHidden());
    EXPECT_EQ(ini().ReadInteger("design", "heightform", 0), 318);
}

// Mode names are compared case-sensitively: "item" selects neither mode, so the default radio
// button and the edit field remain.
TEST_F(SettingsWindowTest, LowerCaseModeMatchesNeither) {
    putSettings("[main]\nURLMode=item\n");
    start();
    EXPECT_TRUE(Form2->JvRadioButton1->isChecked());
    EXPECT_FALSE(Form1->JvEdit1->isHidden());
}

// Both directions store the playlist flag and heightform, and heightform stays 34 above the window
// height: 318 for 284, and 618 for 584.
TEST_F(SettingsWindowTest, NoPlaylistBothWays) {
    start();
    QTest::mouseClick(Form2->JvCheckBox2, Qt::LeftButton);
    EXPECT_TRUE(Form1->JvPlaylist1->isHidden());
    EXPECT_EQ(Form1->height(), 318 - 34);
    EXPECT_EQ(Form1->CPULabel->y(), 264);
    EXPECT_FALSE(ini().ReadBool("design", "playlist", true));
    EXPECT_EQ(ini().ReadInteger("design", "heightform", 0), 318);

    Form2->JvCheckBox2->setChecked(false); // set in code: the handler runs too
    EXPECT_FALSE(Form1->JvPlaylist1->isHidden());
    EXPECT_EQ(Form1->height(), 584);
    EXPECT_EQ(Form1->CPULabel->y(), 560);
    EXPECT_TRUE(ini().ReadBool("design", "playlist", false));
    EXPECT_EQ(ini().ReadInteger("design", "heightform", 0), 618);
}

// The mode is stored as the words "Item" and "Edit". The hidden clock is stored as datetime=false
// and is still hidden after a restart.
TEST_F(SettingsWindowTest, UrlModeAndClock) {
    start();
    QTest::mouseClick(Form2->JvRadioButton2, Qt::LeftButton);
    EXPECT_TRUE(Form1->JvEdit1->isHidden());
    EXPECT_FALSE(Form1->JvComboBox1->isHidden());
    EXPECT_EQ(ini().ReadString("main", "URLMode", ""), "Item");
    Form2->JvRadioButton1->setChecked(true);
    EXPECT_FALSE(Form1->JvEdit1->isHidden());
    EXPECT_EQ(ini().ReadString("main", "URLMode", ""), "Edit");

    Form2->JvCheckBox3->setChecked(false);
    EXPECT_TRUE(Form1->DateTimeLbl->isHidden());
    EXPECT_FALSE(ini().ReadBool("design", "datetime", true));
    restart();
    EXPECT_FALSE(Form2->JvCheckBox3->isChecked());
    EXPECT_TRUE(Form1->DateTimeLbl->isHidden());
}

// An empty field adds nothing. The same address added twice gives two entries (3 presets plus 2),
// and both combo boxes get them.
TEST_F(SettingsWindowTest, StationsAddClearAndRestore) {
    start();
    QTest::mouseClick(Form2->JvBitBtn1, Qt::LeftButton); // nothing typed: nothing added
    EXPECT_EQ(Form1->JvComboBox1->count(), 3);
    QTest::keyClicks(Form2->JvEdit1, QStringLiteral("http://radio.example/a"));
    QTest::mouseClick(Form2->JvBitBtn1, Qt::LeftButton);
    QTest::mouseClick(Form2->JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(Form1->JvComboBox1->count(), 5);
    EXPECT_EQ(Form1->JvComboBox1->itemText(4), QStringLiteral("http://radio.example/a"));
    EXPECT_EQ(Form2->JvComboBox3->count(), 5);

    restart();
    EXPECT_EQ(Form1->JvComboBox1->count(), 5);
    EXPECT_EQ(Form1->JvComboBox1->itemText(3), QStringLiteral("http://radio.example/a"));

    // Clear empties the list, and the empty list is also what comes back after a restart.
    QTest::mouseClick(Form2->JvBitBtn2, Qt::LeftButton);
    EXPECT_EQ(Form1->JvComboBox1->count(), 0);
    restart();
    EXPECT_EQ(Form1->JvComboBox1->count(), 0);
    EXPECT_EQ(Form2->JvComboBox3->count(), 0);
}

TEST_F(SettingsWindowTest, ClearTakesEveryStationLineOffTheDisk) {
    // Duplicates and stale lines past the count go too; other lines stay.
    putSettings("[stations]\nCount=2\nStation1=http://a.example/\nName1=A\n; mine\n"
                "Station2=http://b.example/\nstation2=http://dup.example/\n"
                "Station7=http://stale.example/\nName7=Stale\nStationery=kept\n"
                "[main]\nURLMode=Item\n");
    start();
    // Station7 lies past Count=2, so only two stations are loaded.
    ASSERT_EQ(Form1->JvComboBox1->count(), 2);
    QTest::mouseClick(Form2->JvBitBtn2, Qt::LeftButton);
    // Count stays but becomes 0. The comment line and Stationery, which only starts with
    // "Station", are kept. All station and name lines go, including the lower-case station2 and
    // the ones past the count.
    EXPECT_EQ(storedSettings(),
              "[stations]\nCount=0\n; mine\nStationery=kept\n[main]\nURLMode=Item\n");

    // A list made again after a clear numbers from one, with nothing left over.
    QTest::keyClicks(Form2->JvEdit1, QStringLiteral("http://c.example/"));
    // The new station is written after the kept lines, and Count is updated in place.
    QTest::mouseClick(Form2->JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(storedSettings(), "[stations]\nCount=1\n; mine\nStationery=kept\n"
                                "Station1=http://c.example/\n[main]\nURLMode=Item\n");
}

TEST_F(SettingsWindowTest, AStationOpenedFromOutsideJoinsTheListForTheRunOnly) {
    putSettings("[main]\nURLMode=Item\n");
    start();
    const QStringList presets = {Form1->JvComboBox1->itemText(0), Form1->JvComboBox1->itemText(1),
                                 Form1->JvComboBox1->itemText(2)};
    desktop::OpenRequest opened;
    opened.url = QStringLiteral("http://127.0.0.1:1/opened");
    // The opened address joins the list and is selected, making 3 presets plus 1.
    Form1->OpenStation(opened);
    ASSERT_EQ(Form1->JvComboBox1->count(), 4);
    EXPECT_EQ(Form1->JvComboBox1->currentText(), opened.url);

    QTest::keyClicks(Form2->JvEdit1, QStringLiteral("http://radio.example/a"));
    QTest::mouseClick(Form2->JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(Form1->JvComboBox1->count(), 5);
    // The list the user made: the presets and what was added, not the run's address.
    EXPECT_EQ(storedSettings(),
              "[main]\nURLMode=Item\n[stations]\nStation1=" + presets[0].toUtf8() +
                  "\nStation2=" + presets[1].toUtf8() + "\nStation3=" + presets[2].toUtf8() +
                  "\nStation4=http://radio.example/a\nCount=4\n");

    restart();
    // After a restart the list holds the 3 presets plus the added station, and the opened address
    // is gone.
    ASSERT_EQ(Form1->JvComboBox1->count(), 4);
    EXPECT_EQ(Form1->JvComboBox1->findText(opened.url), -1);
}

TEST_F(SettingsWindowTest, StoredStationsWithOddEntries) {
    putSettings("[stations]\nCount=3\nStation1=\nStation2=" + QByteArray(3000, 'x') +
                "\nStation3=http://c.example/\n");
    start();
    // An empty Station1 still takes a place in the list rather than ending it.
    ASSERT_EQ(Form1->JvComboBox1->count(), 3);
    EXPECT_EQ(Form1->JvComboBox1->itemText(0), QString());
    // A 3000-character value comes back cut to 2047 characters.
    EXPECT_EQ(Form1->JvComboBox1->itemText(1).size(), 2047);
    EXPECT_EQ(Form1->JvComboBox1->itemText(2), QStringLiteral("http://c.example/"));
}

// "[stations]" with `count` and Station1..StationN for each number given.
QByteArray stationsSection(const char *count, std::initializer_list<int> numbers) {
    QByteArray text = QByteArray("[stations]\nCount=") + count + "\n";
    for (int n : numbers)
        text +=
            "Station" + QByteArray::number(n) + "=http://s" + QByteArray::number(n) + ".example/\n";
    return text;
}

QByteArray manyStations(int last) {
    // Count is the largest int, so only a missing key or kMaxStations can end the list. Stations
    // 1..last are consecutive.
    QByteArray text = "[stations]\nCount=2147483647\n";
    for (int n = 1; n <= last; ++n)
        text +=
            "Station" + QByteArray::number(n) + "=http://s" + QByteArray::number(n) + ".example/\n";
    return text;
}

// name labels the case in test names and printouts, settings is the whole file placed before
// start, and listed is the expected number of entries.
struct StationListCase {
    const char *name;
    QByteArray settings;
    int listed;
};

// GoogleTest prints a parameter with this when a case fails, instead of dumping the struct's
// bytes.
void PrintTo(const StationListCase &c, std::ostream *out) {
    *out << c.name;
}

class StoredStationListTest : public SettingsWindowTest,
                              public ::testing::WithParamInterface<StationListCase> {};

TEST_P(StoredStationListTest, EndsAtTheFirstMissingStationAndAtTheMaximum) {
    const StationListCase &c = GetParam();
    putSettings(c.settings);
    start();
    ASSERT_EQ(Form1->JvComboBox1->count(), c.listed);
    if (c.listed > 0) {
        // The last entry being s<listed> shows that the list is exactly Station1..Station<listed>,
        // in order.
        EXPECT_EQ(Form1->JvComboBox1->itemText(c.listed - 1),
                  QStringLiteral("http://s%1.example/").arg(c.listed));
        EXPECT_EQ(Form1->JvComboBox1->currentIndex(), 0);
    }
}

// GapEndsTheList stops at the missing Station3 even though 4 and 5 exist. CountEndsTheList ignores
// Station3. HexCount reads "0x3" as 3 and ignores Station4. AtMostTheMaximum gives kMaxStations
// from one more station than that.
INSTANTIATE_TEST_SUITE_P(
    Files, StoredStationListTest,
    ::testing::Values(
        StationListCase{"HugeCountWithoutStations", stationsSection("2147483647", {}), 0},
        StationListCase{"HugeCountWithThree", stationsSection("2147483647", {1, 2, 3}), 3},
        StationListCase{"GapEndsTheList", stationsSection("5", {1, 2, 4, 5}), 2},
        StationListCase{"CountEndsTheList", stationsSection("2", {1, 2, 3}), 2},
        StationListCase{"HexCount", stationsSection("0x3", {1, 2, 3, 4}), 3},
        StationListCase{"AtMostTheMaximum", manyStations(settings::kMaxStations + 1),
                        settings::kMaxStations}),
    [](const ::testing::TestParamInfo<StationListCase> &param) { return param.param.name; });

TEST_F(SettingsWindowTest, StationsInAnotherCharsetKeepTheirBytes) {
    // Windows-1251, as a hand-edited file on a Russian desktop has it.
    const QByteArray russian = "\xD0\xE0\xE4\xE8\xEE \xD0\xE5\xEA\xEE\xF0\xE4 http://r.example/";
    // CRLF line endings are used so that the rewrite can be checked to keep them.
    putSettings("[stations]\r\nCount=2\r\nStation1=" + russian +
                "\r\nStation2=http://b.example/\r\n");
    start();
    ASSERT_EQ(Form1->JvComboBox1->count(), 2);
    EXPECT_EQ(Form1->JvComboBox1->itemText(0), QStringLiteral("Радио Рекорд http://r.example/"));

    // Typed (QTest types ASCII only).
    Form2->JvEdit1->setText(QStringLiteral("http://новое.example/"));
    // setText clears the line edit's modified flag, which typed keys would have set, so it is set
    // here to match typing.
    Form2->JvEdit1->setModified(true);
    QTest::mouseClick(Form2->JvBitBtn1, Qt::LeftButton);
    // Station1 is written back byte for byte, every line keeps CRLF, and the new station is
    // appended as Station3 in the bytes shown.
    EXPECT_EQ(storedSettings(), "[stations]\r\nCount=3\r\nStation1=" + russian +
                                    "\r\nStation2=http://b.example/\r\n"
                                    "Station3=http://\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xB5"
                                    ".example/\r\n");

    restart();
    EXPECT_EQ(Form1->JvComboBox1->itemText(0), QStringLiteral("Радио Рекорд http://r.example/"));
    EXPECT_EQ(Form1->JvComboBox1->itemText(2), QStringLiteral("http://новое.example/"));
}

TEST_F(SettingsWindowTest, DefaultVolume) {
    start();
    // The spin box drives the main window's volume bar and label and stores Volume/Default
    // straight away.
    Form2->JvSpinEdit1->setValue(75);
    EXPECT_EQ(Form1->JvTrackBar1->value(), 75);
    EXPECT_EQ(Form1->VolPerLbl->text(), QStringLiteral("75%"));
    EXPECT_EQ(ini().ReadInteger("Volume", "Default", 0), 75);

    // An emptied field is not a number: the message, and nothing changes.
    const auto shown = testsupport::AnswerMessageBox();
    // The spin box's own line edit receives the keys. Select-all and backspace leave it empty, and
    // the message appears once.
    auto *field = Form2->JvSpinEdit1->findChild<QLineEdit *>();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(shown->count, 1);
    EXPECT_EQ(shown->text, QStringLiteral("'' is not a valid integer value."));
    EXPECT_EQ(Form1->JvTrackBar1->value(), 75);
    EXPECT_EQ(ini().ReadInteger("Volume", "Default", 0), 75);

    // The last valid value, 75, is the one that comes back, not the empty field.
    restart();
    EXPECT_EQ(Form2->JvSpinEdit1->value(), 75);
    EXPECT_EQ(Form1->JvTrackBar1->value(), 75);
}

// On for a new settings file; the switch goes into [Audio] and levels the
// channels from then on.
TEST_F(SettingsWindowTest, LoudnessLevellingOnByDefaultAndStored) {
    start();
    EXPECT_TRUE(Form2->LevellingBox->isChecked());
    EXPECT_TRUE(playback::LevellingOn());
    // Levelling is on by default without anything being written to the file.
    EXPECT_FALSE(QFile::exists(settingsPath()));
    Form2->LevellingBox->setChecked(false);
    EXPECT_FALSE(playback::LevellingOn());
    EXPECT_FALSE(ini().ReadBool("Audio", "Levelling", true));
    restart();
    EXPECT_FALSE(Form2->LevellingBox->isChecked());
    EXPECT_FALSE(playback::LevellingOn());
    Form2->LevellingBox->setChecked(true);
    EXPECT_TRUE(ini().ReadBool("Audio", "Levelling", false));
    EXPECT_TRUE(playback::LevellingOn());
}

TEST_F(SettingsWindowTest, OutputDeviceIsStoredByName) {
    start();
    const QString first = Form2->DevicesBox->itemText(0);
    Form2->DevicesBox->setCurrentIndex(0);
    // setCurrentIndex does not emit activated, which QComboBox sends only for user choices, so the
    // handler is run by emitting it.
    emit Form2->DevicesBox->activated(0);
    EXPECT_EQ(ini().ReadString("Audio", "Device", ""), first);
    restart();
    EXPECT_EQ(Form2->DevicesBox->currentText(), first);

    // A device that went away falls back to the first entry, the default.
    putSettings("[Audio]\nDevice=Unplugged USB headset\n");
    restart();
    EXPECT_EQ(Form2->DevicesBox->currentIndex(), 0);
}

TEST_F(SettingsWindowTest, UpdatesCloseToTrayAndAutostart) {
    start();
    Form2->JvCheckBox6->setChecked(false);
    EXPECT_FALSE(ini().ReadBool("main", "AutoUpdate", true));
    Form2->JvCheckBox1->setChecked(true);
    EXPECT_TRUE(ini().ReadBool("design", "closetotray", false));

    Form2->JvCheckBox7->setChecked(true);
    EXPECT_TRUE(settings::HasAutostartEntry());
    restart();
    EXPECT_FALSE(Form2->JvCheckBox6->isChecked());
    EXPECT_TRUE(Form2->JvCheckBox1->isChecked());
    EXPECT_TRUE(Form2->JvCheckBox7->isChecked());
    Form2->JvCheckBox7->setChecked(false);
    EXPECT_FALSE(settings::HasAutostartEntry());

    // With "Close to tray", the close box keeps the program running.
    Form1->show();
    // close() returning false means the close event was ignored.
    EXPECT_FALSE(Form1->close());
    EXPECT_TRUE(Form1->isMinimized() || Form1->isHidden());
}

TEST_F(SettingsWindowTest, TreeSelectsPages) {
    start();
    // The visiting order means each click moves to a different page. The page index equals the
    // item's index in the tree.
    for (int i : {3, 1, 4, 0}) {
        QTreeWidgetItem *node = Form2->JvSettingsTreeView1->topLevelItem(i);
        const QRect place = Form2->JvSettingsTreeView1->visualItemRect(node);
        QTest::mouseClick(Form2->JvSettingsTreeView1->viewport(), Qt::LeftButton, {},
                          place.center());
        EXPECT_EQ(Form2->JvPageControl1->currentIndex(), i);
    }
}

TEST_F(SettingsWindowTest, RussianAndBack) {
    start();
    Form2->LangsBox->setCurrentIndex(1);
    // Emitted for the same reason as with the device box.
    emit Form2->LangsBox->activated(1);
    EXPECT_EQ(Form1->JvLabel3->text(), QStringLiteral("URL:"));
    EXPECT_EQ(Form1->JvLabel4->text(), QStringLiteral("Плейлист:"));
    EXPECT_EQ(Form1->JvBitBtn1->text(), QStringLiteral("Играть"));
    EXPECT_EQ(Form1->JvBitBtn3->text(), QStringLiteral("Пауза"));
    EXPECT_EQ(Form1->Closetotray1->text(), QStringLiteral("Свернуть в трей"));
    EXPECT_EQ(Form1->Record1->text(), QStringLiteral("Запись"));
    EXPECT_EQ(Form1->History1->text(), QStringLiteral("History")); // not in the table
    EXPECT_EQ(Form2->windowTitle(), QStringLiteral("Настройки"));
    EXPECT_EQ(Form3->windowTitle(), QStringLiteral("Запись радио"));
    EXPECT_EQ(Form3->JvCheckBox1->text(), QStringLiteral("Файл на каждое название"));
    EXPECT_EQ(Form3->JvCheckBox2->text(), QStringLiteral("Сохранять неполные песни"));
    EXPECT_EQ(Form2->JvPageControl1->tabText(3), QStringLiteral("Обновления"));
    // Strings missing from the translation keep their English text, as with History above.
    EXPECT_EQ(Form2->JvPageControl1->tabText(4), QStringLiteral("Advanced"));
    EXPECT_EQ(Form2->JvSettingsTreeView1->topLevelItem(0)->text(0), QStringLiteral("Интерфейс"));
    EXPECT_EQ(Form2->JvSettingsTreeView1->topLevelItem(4)->text(0), QStringLiteral("Advanced"));
    EXPECT_EQ(ini().ReadString("lang", "langnow", ""), "RU");

    restart(); // the stored language comes back
    EXPECT_EQ(Form1->JvBitBtn2->text(), QStringLiteral("Стоп"));
    EXPECT_EQ(Form2->LangsBox->currentIndex(), 1);

    // The menu action switches all three windows back and stores EN.
    Form1->English1->trigger();
    EXPECT_EQ(Form1->JvBitBtn2->text(), QStringLiteral("Stop"));
    EXPECT_EQ(Form2->windowTitle(), QStringLiteral("Settings"));
    EXPECT_EQ(Form2->JvSettingsTreeView1->topLevelItem(0)->text(0), QStringLiteral("Design"));
    EXPECT_EQ(Form3->JvCheckBox1->text(), QStringLiteral("A file per title"));
    EXPECT_EQ(ini().ReadString("lang", "langnow", ""), "EN");
}

TEST_F(SettingsWindowTest, TheRecordingWindowsOptionsComeFromTheSettingsFileAndGoBack) {
    start();
    EXPECT_FALSE(Form3->JvCheckBox1->isChecked());
    EXPECT_TRUE(Form3->JvCheckBox2->isChecked());
    EXPECT_EQ(Form3->CutWindowSeconds(), kDefaultCutWindowSeconds);
    Form3->JvCheckBox1->click();
    Form3->JvCheckBox2->click();
    EXPECT_TRUE(ini().ReadBool("record", "PerTitle", false));
    EXPECT_FALSE(ini().ReadBool("record", "KeepPartial", true));

    // Written directly to the file, since only the restart reads it. A value of 90 comes back as
    // kMaxCutWindowSeconds.
    ini().WriteInteger("record", "CutWindow", 90);
    restart();
    EXPECT_TRUE(Form3->JvCheckBox1->isChecked());
    EXPECT_FALSE(Form3->JvCheckBox2->isChecked());
    EXPECT_TRUE(Form3->JvCheckBox2->isEnabled());
    EXPECT_EQ(Form3->CutWindowSeconds(), kMaxCutWindowSeconds);
}

TEST_F(SettingsWindowTest, AddedLanguagesDoNothing) {
    start();
    Form2->AddLangBox->setCurrentIndex(1);
    QTest::mouseClick(Form2->JvSpeedButton1, Qt::LeftButton);
    QTest::mouseClick(Form2->JvSpeedButton1, Qt::LeftButton);
    // The same language added twice is listed twice. Choosing an added language leaves English on
    // the buttons and writes no file.
    EXPECT_EQ(Form2->LangsBox->count(), 4);
    EXPECT_EQ(Form2->LangsBox->itemText(3), QStringLiteral("German"));
    Form2->LangsBox->setCurrentIndex(2);
    emit Form2->LangsBox->activated(2);
    EXPECT_EQ(Form1->JvBitBtn1->text(), QStringLiteral("Play"));
    EXPECT_FALSE(QFile::exists(settingsPath()));
}

TEST_F(SettingsWindowTest, AFailedWriteStopsTheHandlerAtItsWrite) {
    // The settings folder is replaced by a file while the window is open: no
    // write can succeed, whoever runs the test.
    const QString folder = dir.filePath(QStringLiteral("config"));
    const QString file = folder + QStringLiteral("/rsettings.ini");
    // The path is set before start so that the windows use a file inside the folder that is about
    // to be blocked.
    settings::OverrideSettingsFilePath(file);
    start();
    // Creating a file at the folder's path means the settings file's folder cannot exist.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const auto shown = testsupport::AnswerMessageBox();
    Form2->JvCheckBox2->setChecked(true);
    EXPECT_EQ(shown->text, "Unable to write to " + file + ".");
    EXPECT_TRUE(Form1->JvPlaylist1->isHidden()); // done before the write
    EXPECT_EQ(Form1->CPULabel->y(), 560);        // after it: not done
}

} // namespace
