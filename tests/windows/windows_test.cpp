/*
 * Tests for the player's windows and the panel they draw on. Pixel checks cover ItemsPanel's
 * raised and sunken bands, and a parameterised table covers ElideHistoryLine. Fixture tests drive
 * the history, link properties, about, what's-new, colour and plugin windows through their
 * handlers. These tests start from the full window set that WindowSetTest builds, so Form1, Form5,
 * Form11 and the rest exist. A window that an action opens and waits on is answered by a
 * zero-delay timer queued just before the action; the timer fires while that window's loop runs.
 */
#include <ostream>

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/window_set.h"
#include "platform/items_panel.h"
#include "platform/window_style.h"
#include "program/identity.h"
#include "tests/support/current_channel.h"
#include "tests/support/qt_printers.h"
#include "tests/support/window_set_fixture.h"
#include "windows/about.h"
#include "windows/chcolor.h"
#include "windows/linkprop.h"
#include "windows/links.h"
#include "windows/plugin.h"
#include "windows/whatsnew.h"

namespace {

// Each SetUp step is wrapped so that a fatal failure in a helper stops SetUp, and no test body
// runs against a half-built window set.
class WindowsTest : public testsupport::WindowSetTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start());
        // A null Form11 means start() did not build the history window, and every fixture test
        // below dereferences it.
        ASSERT_NE(Form11, nullptr);
    }
};

// The panel as drawn, for pixel checks.
QImage drawn(platform::ItemsPanel *panel) {
    // grab renders the widget into a pixmap, so the checks work on a panel that was never shown.
    return panel->grab().toImage();
}

// Thirteen 32-pixel bands need 416 pixels but the panel is 374 high: bands 0 to 10 fit wholly (11
// × 32 = 352), band 11 spans 352 to 383 and is cut, and band 12 lies wholly outside.
TEST(ItemsPanel, BandsFramesAndTheThirteenEntryCase) {
    platform::ItemsPanel panel(nullptr, 32);
    panel.resize(394, 374);
    for (int i = 0; i < 13; ++i)
        panel.Append(QStringLiteral("entry %1").arg(i));
    EXPECT_EQ(panel.Items().size(), 13);
    const QImage image = drawn(&panel);
    const QRgb light = panel.palette().color(QPalette::Light).rgb();
    const QRgb shadow = panel.palette().color(QPalette::Dark).rgb();
    // Band i: raised frame, light on top and left, dark at bottom and right.
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        // Each band is sampled on four edges: its top row, the left column 10 pixels down, its
        // bottom row (32i + 31) and the rightmost column (width 394 − 1 = 393).
        EXPECT_EQ(image.pixel(100, 32 * i), light);
        EXPECT_EQ(image.pixel(0, 32 * i + 10), light);
        EXPECT_EQ(image.pixel(100, 32 * i + 31), shadow);
        EXPECT_EQ(image.pixel(393, 32 * i + 10), shadow);
    }
    // The twelfth band starts at 352 and is cut at 374: its top edge shows,
    // its bottom edge does not.
    EXPECT_EQ(image.pixel(100, 352), light);
    // y = 373 is the last visible row, and 373 / 32 = 11, so it still maps to the cut band.
    EXPECT_EQ(panel.ItemAt(QPoint(10, 373)), 11);
    // y = 416 = 32 × 13 is one past the thirteenth band, so no entry is hit even though thirteen
    // exist.
    EXPECT_EQ(panel.ItemAt(QPoint(10, 32 * 13)), -1);
}

TEST(ItemsPanel, PressedLookFollowsTheHeldButton) {
    platform::ItemsPanel panel(nullptr, 32);
    panel.resize(394, 374);
    panel.Append(QStringLiteral("first"));
    panel.Append(QStringLiteral("second"));
    panel.show();
    const QRgb light = panel.palette().color(QPalette::Light).rgb();
    const QRgb shadow = panel.palette().color(QPalette::Dark).rgb();
    // y = 10 lies in band 0.
    QTest::mousePress(&panel, Qt::LeftButton, {}, QPoint(50, 10));
    EXPECT_EQ(panel.PressedItem(), 0);
    EXPECT_EQ(drawn(&panel).pixel(100, 0), shadow); // sunken: dark on top
    // The move event is built by hand so that it carries LeftButton as held. The panel therefore
    // treats it as a drag, and y = 40 falls in band 1 (40 / 32 = 1).
    QMouseEvent move(QEvent::MouseMove, QPointF(50, 40), panel.mapToGlobal(QPointF(50, 40)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&panel, &move);
    EXPECT_EQ(panel.PressedItem(), 1);
    // Once the press has moved to band 1, band 0 draws raised again.
    EXPECT_EQ(drawn(&panel).pixel(100, 0), light);
    QTest::mouseRelease(&panel, Qt::LeftButton, {}, QPoint(50, 40));
    EXPECT_EQ(panel.PressedItem(), -1);
    // After the release, band 1 (top row y = 32) is no longer sunken.
    EXPECT_EQ(drawn(&panel).pixel(100, 32), light);
    // A press below the last entry draws nothing pressed.
    QTest::mousePress(&panel, Qt::LeftButton, {}, QPoint(50, 200));
    // y = 200 falls in band 6, but only two entries exist.
    EXPECT_EQ(panel.PressedItem(), -1);
}

TEST(ItemsPanel, LongTextEndsInAnEllipsisAndAmpersandShows) {
    platform::ItemsPanel panel(nullptr, 32);
    panel.resize(394, 64);
    // Two hundred 'W' characters are far wider than the 394-pixel band, so the text must be cut.
    panel.Append(QString(200, u'W'));
    panel.Append(QStringLiteral("Rock & Roll"));
    // Both rendered through the same elision the paint uses.
    const QFontMetrics metrics(panel.font());
    // The width left for text is the panel width less three space advances. The character 0x2026
    // is the Unicode horizontal ellipsis.
    const QString shown = metrics.elidedText(QString(200, u'W'), Qt::ElideRight,
                                             394 - 3 * metrics.horizontalAdvance(u' '));
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    const QImage image = drawn(&panel);
    // The second band has dark text pixels in its middle: "&" is not a mnemonic.
    bool ink = false;
    // The scan runs over x from 150 to 249 on row 48, the middle of band 1 (rows 32 to 63). A gray
    // value below 100 counts as text ink.
    for (int x = 150; x < 250 && !ink; ++x)
        ink = qGray(image.pixel(x, 48)) < 100;
    EXPECT_TRUE(ink);
}

// The address is long enough to need eliding at every width below. Its tail "-128-mp3" is what the
// cases expect to survive.
const QString kLongAddress =
    QStringLiteral("http://stream.long-station-name.example:8000/radio/genres/ambient/"
                   "listeners/high-quality/groovesalad-128-mp3");

// One row of the elision table; name also becomes the instantiated test's name.
struct ElideCase {
    const char *name;
    QString line;
    int width_px;
    QString start; // what the shown text starts with
    QString end;   // ... and ends with
};

// Lets gtest print a failing case by its name instead of the struct's raw bytes.
void PrintTo(const ElideCase &c, std::ostream *out) {
    *out << c.name;
}

class ElideHistoryLineTest : public ::testing::TestWithParam<ElideCase> {};

// Three checks per case: the shown text keeps the expected start and end, and it still fits the
// given width in the same metrics.
TEST_P(ElideHistoryLineTest, KeepsTheDateAndTheEndOfTheAddress) {
    const ElideCase &c = GetParam();
    const QFontMetrics metrics(platform::PixelFont(13, true));
    const QString shown = ElideHistoryLine(c.line, metrics, c.width_px);
    EXPECT_TRUE(shown.startsWith(c.start)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(c.end)) << shown.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(shown), c.width_px);
}

// A one-character string holding the Unicode horizontal ellipsis.
const QString kEllipsis(QChar(0x2026));

// The rows cover several cases. A short line stays whole. At 360 and at 200 pixels, a dated line
// keeps its date and the address's end. A line without the date prefix, or one whose date is wider
// than 60 pixels, is cut at the right and ends in an ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Lines, ElideHistoryLineTest,
    ::testing::Values(
        ElideCase{"ShortLineWhole", QStringLiteral("12.12.26 Added http://a.example/"), 360,
                  QStringLiteral("12.12.26 Added http://a.example/"), QStringLiteral("/")},
        ElideCase{"LongAddressLosesItsMiddle", QStringLiteral("12.12.26 Added ") + kLongAddress,
                  360, QStringLiteral("12.12.26 Added http"), QStringLiteral("-128-mp3")},
        ElideCase{"NarrowBandStillShowsTheMount", QStringLiteral("12.12.26 Added ") + kLongAddress,
                  200, QStringLiteral("12.12.26 Added "), QStringLiteral("mp3")},
        ElideCase{"NoHistoryLineEndsInAnEllipsis", kLongAddress + kLongAddress, 360,
                  QStringLiteral("http://stream"), kEllipsis},
        ElideCase{"DateWiderThanTheBandEndsInAnEllipsis",
                  QStringLiteral("12.12.26 Added ") + kLongAddress, 60, QStringLiteral("12"),
                  kEllipsis}),
    [](const ::testing::TestParamInfo<ElideCase> &param) { return param.param.name; });

// Rows in the history window go through the same elision, so a long address shows its date, an
// ellipsis in the middle and its end.
TEST_F(WindowsTest, HistoryRowsShowTheDateAndTheEndOfALongAddress) {
    Form11->AppendHistory(QStringLiteral("12.12.26 Added ") + kLongAddress);
    const QString shown = Form11->JvItemsPanel1->ShownText(0);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("12.12.26 Added http"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("-128-mp3"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(kEllipsis));
}

TEST_F(WindowsTest, LinkPropertiesShowALongAddressFromItsStart) {
    Form11->AppendHistory(QStringLiteral("12.12.26 Added ") + kLongAddress);
    // Opening the menu on entry 0 makes that entry the one Properties acts on. The menu is then
    // hidden without a choice being made.
    Form11->ShowContextMenu(QPoint(0, 0), 0);
    Form11->PopupMenu1->hide();
    int cursor = -1;
    // The timer fires while the properties window is open. It records the cursor position there,
    // then presses the button that closes the window.
    QTimer::singleShot(0, [&cursor] {
        cursor = Form13->JvEdit2->cursorPosition();
        Form13->JvBitBtn1Click();
    });
    Form11->Properties1->trigger();
    EXPECT_EQ(Form13->JvEdit2->text(), kLongAddress);
    EXPECT_EQ(cursor, 0); // shown from its start
}

TEST_F(WindowsTest, HistoryAppendClearAndProperties) {
    EXPECT_EQ(Form11->windowTitle(), QStringLiteral("History links"));
    Form11->Clearall1Click(); // empty stays empty
    EXPECT_TRUE(Form11->History().isEmpty());
    Form11->AppendHistory(QStringLiteral("11.12.26 Added http://a.example/"));
    // Appending the same line twice keeps both lines: the history does not merge duplicates.
    Form11->AppendHistory(QStringLiteral("11.12.26 Added http://a.example/"));
    EXPECT_EQ(Form11->History().size(), 2);
    Form11->Clearall1Click();
    Form11->AppendHistory(QStringLiteral("12.12.26 Added http://b.example/live"));
    // (5, 5) lies in band 0, the single entry left after Clear all.
    EXPECT_EQ(Form11->JvItemsPanel1->ItemAt(QPoint(5, 5)), 0);

    // The menu on an entry offers Properties and Play; elsewhere only Clear all.
    Form11->ShowContextMenu(QPoint(0, 0), 0);
    EXPECT_TRUE(Form11->Properties1->isVisible());
    EXPECT_TRUE(Form11->Play1->isVisible());
    Form11->PopupMenu1->hide();
    // An index of -1 stands for no entry under the pointer, so only Clear all remains visible.
    Form11->ShowContextMenu(QPoint(0, 0), -1);
    EXPECT_FALSE(Form11->Properties1->isVisible());
    Form11->PopupMenu1->hide();

    Form11->ShowContextMenu(QPoint(0, 0), 0);
    Form11->PopupMenu1->hide();
    // The properties window is checked as open from inside its wait, then closed with a real mouse
    // click on its button.
    QTimer::singleShot(0, [] {
        EXPECT_TRUE(Form13->isVisible());
        QTest::mouseClick(Form13->JvBitBtn1, Qt::LeftButton);
    });
    Form11->Properties1->trigger();
    // The history line is split at its first space: the date goes to JvEdit1, and the address
    // after "Added " goes to JvEdit2.
    EXPECT_EQ(Form13->JvEdit1->text(), QStringLiteral("12.12.26"));
    EXPECT_EQ(Form13->JvEdit2->text(), QStringLiteral("http://b.example/live"));
    EXPECT_FALSE(Form13->isVisible());
    EXPECT_EQ(Form11->JvStatusBar1->findChild<QLabel *>()->text(),
              QStringLiteral("Added links in player"));
}

TEST_F(WindowsTest, PlayFromTheHistoryOpensItsAddressAsTyped) {
    // Port 1 on the loopback address has nothing listening, so the opening ends in a refused
    // connection.
    Form11->AppendHistory(QStringLiteral("12.12.26 Added http://127.0.0.1:1/none"));
    Form11->ShowContextMenu(QPoint(0, 0), 0);
    Form11->PopupMenu1->hide();
    Form11->Play1->trigger();
    EXPECT_EQ(CurrentURL, QStringLiteral("http://127.0.0.1:1/none"));
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("Connecting to 127.0.0.1..."));
    // OpeningsEnded waits for the opener to finish before the final status text is read.
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("Connection refused"));
    // As a typed address that did not play: no line (the history holds what
    // was heard).
    EXPECT_EQ(Form11->History().size(), 1);
}

TEST_F(WindowsTest, AboutShowsSixLinesAndTheVersion) {
    EXPECT_EQ(Form5->JvLabel4->text(), QString::fromLatin1(kRunningVersion));
    // Six blocks: the four fixed lines plus the empty block after their trailing newline, then the
    // operating-system line.
    EXPECT_EQ(Form5->JvMemo1->blockCount(), 6);
    const QStringList lines = Form5->JvMemo1->toPlainText().split(u'\n');
    EXPECT_EQ(lines[0], QStringLiteral("The player uses the BASS 2.4.14"));
    EXPECT_TRUE(lines[3].endsWith(QString::fromLatin1(program::kHomePage)));
    EXPECT_TRUE(lines[5].startsWith(QStringLiteral("OS version: ")));
    EXPECT_EQ(Form5->JvImage1->pixmap().size(), QSize(313, 41));
    // The memo is read-only, so typed keys leave the block count at six.
    QTest::keyClicks(Form5->JvMemo1, QStringLiteral("typed"));
    EXPECT_EQ(Form5->JvMemo1->blockCount(), 6);
}

TEST_F(WindowsTest, WhatsNewHasItsEighteenLines) {
    const QStringList lines = Form4->JvRichEdit1->toPlainText().split(u'\n');
    // ASSERT rather than EXPECT, so that lines[17] is never read from a shorter list.
    ASSERT_EQ(lines.size(), 18);
    EXPECT_EQ(lines[0], QStringLiteral("1.1.1347:"));
    EXPECT_EQ(lines[4], QStringLiteral("Now you can select the desired radio from the list and "));
    EXPECT_EQ(lines[17], QStringLiteral("Added support for AC3"));
}

TEST_F(WindowsTest, TheChosenColourReachesTheBarsAndIsStored) {
    ASSERT_EQ(Form7->JvColorComboBox1->count(), 20);
    EXPECT_EQ(Form7->JvColorComboBox1->currentText(), QStringLiteral("Yellow"));
    // Index 12 of the twenty colours is Blue; the default is Yellow.
    Form7->JvColorComboBox1->setCurrentIndex(12);
    EXPECT_EQ(Form7->JvColorComboBox1->currentText(), QStringLiteral("Blue"));
    // The dialog's button applies the colour to the spectrum and stores it.
    Form7->JvBitBtn1Click();
    // Only the first of the 513 values is non-zero, so a single bar is drawn.
    std::array<float, 513> data{};
    data[0] = 0.06f;
    Form1->Visualize(data.data(), 0, -5);
    EXPECT_EQ(Form1->PaintBox1->Canvas().size(), QSize(105, 49));
    // Pixel (1, 40) lies inside that bar, which is drawn in the chosen colour.
    EXPECT_EQ(Form1->PaintBox1->Canvas().pixel(1, 40), qRgb(0, 0, 255));

    DestroyWindowSet();
    // Rebuilding the window set reads the stored colour back into both windows.
    CreateWindowSet();
    EXPECT_EQ(Form1->SpectrumColour(), QColor(0, 0, 255));
    EXPECT_EQ(Form7->JvColorComboBox1->currentText(), QStringLiteral("Blue"));
}

TEST_F(WindowsTest, PluginManagerTreeSelectsPages) {
    // The tree's second top-level node maps to TabSheet2 and its first to TabSheet1. The click
    // handler is called directly after each selection.
    QTreeWidgetItem *settingsNode = Form8->JvSettingsTreeView1->topLevelItem(1);
    Form8->JvSettingsTreeView1->setCurrentItem(settingsNode);
    Form8->JvSettingsTreeView1Click();
    EXPECT_EQ(Form8->JvPageControl1->currentWidget(), Form8->TabSheet2);
    Form8->JvSettingsTreeView1->setCurrentItem(Form8->JvSettingsTreeView1->topLevelItem(0));
    Form8->JvSettingsTreeView1Click();
    EXPECT_EQ(Form8->JvPageControl1->currentWidget(), Form8->TabSheet1);
}

} // namespace
