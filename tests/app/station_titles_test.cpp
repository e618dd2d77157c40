// Stations that send their titles and names in 8-bit charsets, heard through
// the real window set and audio library (null output) from a loopback
// station: the main window's title label and the stream info window show
// them in the station's charset, a short title as the station's earlier ones,
// and the title log keeps them under the station's name.

#include <ostream>
#include <string>
#include <vector>

#include <QString>
#include <QTest>
#include <gtest/gtest.h>

#include "app/main.h"
#include "playback/stream_player.h"
#include "playback/strinfo.h"
#include "playback/title_log.h"
#include "tests/support/current_channel.h"
#include "tests/support/radio_server.h"
#include "tests/support/window_set_fixture.h"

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

class StationTitlesTest : public testsupport::WindowSetTest,
                          public ::testing::WithParamInterface<Station> {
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

} // namespace
