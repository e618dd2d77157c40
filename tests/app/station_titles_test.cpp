// Stations that send their titles and names in 8-bit charsets, heard through
// the real window set and audio library (null output) from a loopback
// station: the main window's title label and the stream info window show
// them in the station's charset, a short title as the station's earlier ones,
// and the title log keeps them under the station's name.

#include <ostream>
#include <string>
#include <vector>

#include <QFile>
#include <QString>
#include <QTest>
#include <gtest/gtest.h>

#include "app/main.h"
#include "playback/rec.h"
#include "playback/stream_player.h"
#include "playback/strinfo.h"
#include "playback/title_log.h"
#include "tests/support/current_channel.h"
#include "tests/support/radio_server.h"
#include "tests/support/window_set_fixture.h"
#include "windows/titles.h"

namespace {

struct Station {
    const char *name;
    std::string icyName; // as sent
    std::string title;   // as sent, long enough to tell the charset
    std::string shortTitle;
    QString icyNameText;
    QString titleText;
    QString shortTitleText;
};

void PrintTo(const Station &station, std::ostream *out) {
    *out << station.name;
}

class StationWindowsTest : public testsupport::WindowSetTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start());
        Form1->show();
    }

    // Refreshes both windows until `done` holds, at most `seconds` of ticks.
    template <typename Done> bool refreshUntil(Done done, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            Form1->JvTimer1Timer();
            Form9->JvTimer1Timer();
            if (done())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    testsupport::RadioServer radio;
};

class StationTitlesTest : public StationWindowsTest,
                          public ::testing::WithParamInterface<Station> {};

TEST_P(StationTitlesTest, TitleLabelAndStreamInfoReadInTheStationsCharset) {
    const Station &station = GetParam();
    testsupport::RadioStream stream;
    stream.metaint_bytes = 8192; // a block every half second at 128 kbps
    stream.titles = {station.title, station.shortTitle};
    stream.blocks_per_title = 6; // the first title outlasts the opening burst
    stream.icy_name = station.icyName;
    Form1->JvComboBox1->addItem(
        QString::fromStdString(radio.AddStream(std::string("/") + station.name, stream)));
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);

    for (const QString &title : {station.titleText, station.shortTitleText}) {
        const QString metadata = QStringLiteral("StreamTitle='%1';StreamUrl='';").arg(title);
        EXPECT_TRUE(refreshUntil(
            [&] {
                return Form1->JvLabel6->text() == metadata &&
                       Form9->JvLabel1->text() == QStringLiteral("Name: ") + metadata;
            },
            15))
            << "main window: " << Form1->JvLabel6->text().toStdString()
            << "\nstream info: " << Form9->JvLabel1->text().toStdString();
    }
    EXPECT_EQ(Form9->JvLabel3->text(), QStringLiteral("Server: ") + station.icyNameText);

    // Both titles are in the title log, under the name the station sends,
    // in its charset, the newest first.
    const std::vector<playback::TitleRow> logged = Form1->Titles()->Find(station.icyNameText);
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0].title, station.shortTitleText);
    EXPECT_EQ(logged[1].title, station.titleText);
    for (const playback::TitleRow &row : logged) {
        EXPECT_EQ(row.station, station.icyNameText);
        EXPECT_EQ(row.address, Form1->JvComboBox1->currentText());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, StationTitlesTest,
    ::testing::Values(
        // "ДДТ" alone would read as KOI8-R's lower case.
        Station{"Windows1251", "\xD0\xE0\xE4\xE8\xEE \xD0\xE5\xEA\xEE\xF0\xE4",
                "\xCA\xE8\xED\xEE - \xC3\xF0\xF3\xEF\xEF\xE0 \xEA\xF0\xEE\xE2\xE8", "\xC4\xC4\xD2",
                QStringLiteral("Радио Рекорд"), QStringLiteral("Кино - Группа крови"),
                QStringLiteral("ДДТ")},
        // And here alone as Windows-1251's.
        Station{"Koi8R", "\xEE\xC1\xDB\xC5 \xF2\xC1\xC4\xC9\xCF",
                "\xF3\xD0\xCC\xC9\xCE - \xF7\xD9\xC8\xCF\xC4\xC1 \xCE\xC5\xD4", "\xE4\xE4\xF4",
                QStringLiteral("Наше Радио"), QStringLiteral("Сплин - Выхода нет"),
                QStringLiteral("ДДТ")},
        Station{"Latin1", "Radio Fr\xE9quence", "Die \xC4rzte - Schrei nach Liebe", "No\xEBl",
                QStringLiteral("Radio Fréquence"), QStringLiteral("Die Ärzte - Schrei nach Liebe"),
                QStringLiteral("Noël")}),
    [](const ::testing::TestParamInfo<Station> &param) { return param.param.name; });

// A song the time-shift buffer still keeps is saved from the titles
// window as the station sent it, under its title in the station's charset,
// into the recording window's folder.
TEST_F(StationWindowsTest, ASongStillInTheBufferIsSavedFromTheTitlesWindow) {
    testsupport::RadioStream stream;
    stream.metaint_bytes = 8192;
    stream.titles = {"Die \xC4rzte - Schrei nach Liebe", "No\xEBl"};
    stream.blocks_per_title = 6; // three seconds each
    stream.icy_name = "Radio Fr\xE9quence";
    Form1->JvComboBox1->addItem(QString::fromStdString(radio.AddStream("/latin1", stream)));
    Form1->JvComboBox1->setCurrentIndex(Form1->JvComboBox1->count() - 1);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);
    Form3->JvFilenameEdit1->setText(dir.filePath(QStringLiteral("recording.mp3")));

    // "Noël" heard whole: the title after it has come.
    ASSERT_TRUE(refreshUntil(
        [] { return Form1->Titles()->Find(QStringLiteral("Schrei")).size() >= 2; }, 20));
    Form15->ShowRaised();
    int row = -1;
    for (int i = 0; i < Form15->TitleList->model()->rowCount(); ++i) {
        if (Form15->TitleList->model()->index(i, TForm15::Title).data().toString() ==
            QStringLiteral("Noël"))
            row = i;
    }
    ASSERT_GE(row, 0);
    Form15->TitleList->selectRow(row);
    ASSERT_TRUE(Form15->SaveButton->isEnabled());
    Form15->SaveButton->click();
    EXPECT_EQ(Form15->StatusLabel->text(), QStringLiteral("Saved as Noël.mp3"));
    QFile saved(dir.filePath(QStringLiteral("Noël.mp3")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.read(3) == "ID3");
    EXPECT_GT(saved.size(), 16000); // seconds of a 128 kbps station
}

} // namespace
