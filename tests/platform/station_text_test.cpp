// Station text decoded for display: the charset of 8-bit titles, and the
// per-station memory that lets a short title follow the station's earlier ones.

#include <ostream>
#include <string>

#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>

#include "platform/station_text.h"
#include "platform/text.h"

namespace {

// Titles as stations send them, in their charsets.
const QByteArray kCp1251Kino = "\xCA\xE8\xED\xEE - \xC3\xF0\xF3\xEF\xEF\xE0 \xEA\xF0\xEE\xE2\xE8";
// Windows-1251 titles named after what they spell. Their KOI8-R twins below decode to the same
// expected text.
const QByteArray kCp1251Bi2 = "\xC1\xE8-2 - \xCF\xEE\xEB\xEA\xEE\xE2\xED\xE8\xEA";
const QByteArray kCp1251Splin = "\xD1\xEF\xEB\xE8\xED - \xC2\xFB\xF5\xEE\xE4\xE0 \xED\xE5\xF2";
const QByteArray kCp1251Ddt = "\xC4\xC4\xD2"; // "ДДТ": all capitals, KOI8-R's lower case
const QByteArray kKoi8Kino = "\xEB\xC9\xCE\xCF - \xE7\xD2\xD5\xD0\xD0\xC1 \xCB\xD2\xCF\xD7\xC9";
const QByteArray kKoi8Splin = "\xF3\xD0\xCC\xC9\xCE - \xF7\xD9\xC8\xCF\xC4\xC1 \xCE\xC5\xD4";

// bytes are what a station sends; text is what must be shown.
struct DecodeCase {
    const char *name;
    QByteArray bytes;
    QString text;
};

void PrintTo(const DecodeCase &c, std::ostream *out) {
    *out << c.name;
}

class StationTitleTest : public ::testing::TestWithParam<DecodeCase> {};

// A station's first title, with nothing remembered yet.
TEST_P(StationTitleTest, DecodesInTheCharsetItWasWrittenIn) {
    // The plain decoder and a StationCharsets with nothing remembered must agree, so a station's
    // first title reads the same either way.
    EXPECT_EQ(platform::DecodeText(GetParam().bytes), GetParam().text);
    platform::StationCharsets charsets;
    EXPECT_EQ(charsets.Decode(QStringLiteral("http://radio.example/live"), GetParam().bytes),
              GetParam().text);
}

// ASCII and valid UTF-8 pass unchanged. Other 8-bit text is read in one of several single-byte
// charsets, here Windows-1251, KOI8-R, Latin-1, Windows-1252 and Windows-1253, chosen from the
// bytes alone, even for one short word. The cut-off UTF-8 case is not read as UTF-8 at all: its
// last byte shows as Ã, not as U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Charsets, StationTitleTest,
    ::testing::Values(
        DecodeCase{"Empty", "", QString()},
        DecodeCase{"Ascii", "Artist - Song (Live)", QStringLiteral("Artist - Song (Live)")},
        DecodeCase{"Utf8", "\xD0\xA0\xD0\xB0\xD0\xB4\xD0\xB8\xD0\xBE", QStringLiteral("Радио")},
        DecodeCase{"Windows1251", kCp1251Kino, QStringLiteral("Кино - Группа крови")},
        DecodeCase{"Windows1251OneWord", "\xCA\xE8\xED\xEE", QStringLiteral("Кино")},
        DecodeCase{"Windows1251Short", "\xCB\xFE\xE1\xFD - \xCA\xEE\xED\xFC",
                   QStringLiteral("Любэ - Конь")},
        DecodeCase{"Koi8R", kKoi8Kino, QStringLiteral("Кино - Группа крови")},
        DecodeCase{"Koi8ROneWord", "\xEB\xC9\xCE\xCF", QStringLiteral("Кино")},
        DecodeCase{"Koi8RLonger",
                   "\xE1\xD2\xC9\xD1 - \xE2\xC5\xD3\xD0\xC5\xDE\xCE\xD9\xCA \xC1\xCE\xC7\xC5\xCC",
                   QStringLiteral("Ария - Беспечный ангел")},
        DecodeCase{"Latin1", "No\xEBl - Caf\xE9", QStringLiteral("Noël - Café")},
        DecodeCase{"Latin1OneAccent", "Beyonc\xE9 - Halo", QStringLiteral("Beyoncé - Halo")},
        DecodeCase{"Latin1Capital", "Die \xC4rzte - Schrei nach Liebe",
                   QStringLiteral("Die Ärzte - Schrei nach Liebe")},
        DecodeCase{"Windows1252CurlyQuotes", "The Beatles \x96 \x93Let It Be\x94",
                   QStringLiteral("The Beatles – “Let It Be”")},
        DecodeCase{"Windows1252Apostrophes", "Guns N\x92 Roses \x96 Don\x92t Cry",
                   QStringLiteral("Guns N’ Roses – Don’t Cry")},
        DecodeCase{"Windows1253Greek",
                   "\xD3\xF9\xEA\xF1\xDC\xF4\xE7\xF2 \xCC\xDC\xEB\xE1\xEC\xE1\xF2 - "
                   "\xD0\xDC\xED\xF4\xE1 \xE3\xE5\xEB\xE1\xF3\xF4\xEF\xDF",
                   QStringLiteral("Σωκράτης Μάλαμας - Πάντα γελαστοί")},
        // Bytes that are wrong for the charset show as U+FFFD, the rest as
        // it reads; control characters are written out, so none reaches a
        // label or a terminal.
        DecodeCase{"Utf8Truncated", "Caf\xC3", QStringLiteral("CafÃ")},
        DecodeCase{"Utf8WithLineBreakAndEscape", "\xD0\xA0\xD0\xB0\r\n\x1B[31m",
                   QStringLiteral("Ра\\r\\n\\x1b[31m")},
        DecodeCase{"Windows1251Undefined",
                   "\xCA\xE8\xED\xEE\x98 - \xC3\xF0\xF3\xEF\xEF\xE0 \xEA\xF0\xEE\xE2\xE8",
                   QStringLiteral("Кино\uFFFD - Группа крови")},
        DecodeCase{"Koi8RControl",
                   "\xEB\xC9\xCE\xCF\x07 - \xE7\xD2\xD5\xD0\xD0\xC1 \xCB\xD2\xCF\xD7\xC9",
                   QStringLiteral("Кино\\x07 - Группа крови")},
        DecodeCase{"Latin1Escape", "Caf\xE9\x1B[2J", QStringLiteral("Café\\x1b[2J")},
        DecodeCase{"Windows1252Undefined",
                   "\x93"
                   "Caf\xE9\x81\x94",
                   QStringLiteral("“Café\uFFFD”")}),
    [](const ::testing::TestParamInfo<DecodeCase> &param) { return param.param.name; });

// Each case is checked: NUL, C0 controls and DEL become escapes, with \n, \r and \t as backslash
// letters and the rest as \x plus two lower-case hex digits. Backslashes, accented letters,
// arrows, characters outside the BMP and the empty string are left unchanged.
TEST(EscapeControls, WritesOutEveryControlCharacterAndLeavesTheRest) {
    struct Case {
        QString text;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("Not a station address: \x1b[31mred"),
         QStringLiteral("Not a station address: \\x1b[31mred")},
        {QStringLiteral("two\nlines\r\tand a tab"), QStringLiteral("two\\nlines\\r\\tand a tab")},
        {QString(QChar(0)) + QStringLiteral("\x01\x7f\x1f"),
         QStringLiteral("\\x00\\x01\\x7f\\x1f")},
        {QStringLiteral("C:\\Music \u00e9\u2192 \U0001F3B5"),
         QStringLiteral("C:\\Music \u00e9\u2192 \U0001F3B5")},
        {QString(), QString()},
    };
    for (const Case &c : cases) {
        // The trace uses the expected text, since the input itself may hold controls.
        SCOPED_TRACE(c.shown.toStdString());
        EXPECT_EQ(platform::EscapeControls(c.text), c.shown);
    }
}

// Both an unknown charset name and an empty one must give the Windows-1252 reading.
TEST(DecodeAs, ACharsetQtDoesNotKnowReadsAsWindows1252) {
    for (const char *charset : {"X-UNHEARD-OF", ""}) {
        EXPECT_EQ(platform::DecodeAs(charset, "\x93"
                                              "Caf\xE9\x94"),
                  QStringLiteral("“Café”"))
            << charset;
    }
}

// Two longer Windows-1251 titles settle the station on that charset, and from then on its short
// all-capitals title follows it. Memory is kept per station key, so another address still gets the
// plain decoder's reading.
TEST(StationCharsets, AShortTitleFollowsTheStationsEarlierOnes) {
    const QString station = QStringLiteral("http://radio.example:8000/russian");
    const QString other = QStringLiteral("http://radio.example:8000/other");
    platform::StationCharsets charsets;
    // On its own, an all-capitals word reads as lower-case KOI8-R.
    ASSERT_NE(charsets.Decode(other, kCp1251Ddt), QStringLiteral("ДДТ"));

    EXPECT_EQ(charsets.Decode(station, kCp1251Kino), QStringLiteral("Кино - Группа крови"));
    EXPECT_EQ(charsets.Decode(station, kCp1251Splin), QStringLiteral("Сплин - Выхода нет"));
    EXPECT_EQ(charsets.Decode(station, kCp1251Ddt), QStringLiteral("ДДТ"));
    // Charset returns the remembered charset name in upper case.
    EXPECT_EQ(charsets.Charset(station), QByteArray("WINDOWS-1251"));
    // Another station is not affected, and the first keeps its charset for it.
    EXPECT_EQ(charsets.Decode(other, kCp1251Ddt), platform::DecodeText(kCp1251Ddt));
    EXPECT_EQ(charsets.Decode(station, kCp1251Ddt), QStringLiteral("ДДТ"));
}

// ASCII and UTF-8 titles leave the charset empty. One KOI8-R title sets it, and 50 plain ASCII
// titles after it do not replace it.
TEST(StationCharsets, PlainAsciiAndUtf8TitlesSayNothing) {
    const QString station = QStringLiteral("http://radio.example/mixed");
    platform::StationCharsets charsets;
    EXPECT_EQ(charsets.Decode(station, "Artist - Song"), QStringLiteral("Artist - Song"));
    EXPECT_EQ(charsets.Decode(station, "\xD0\xA0\xD0\xB0\xD0\xB4\xD0\xB8\xD0\xBE"),
              QStringLiteral("Радио"));
    EXPECT_TRUE(charsets.Charset(station).isEmpty());

    EXPECT_EQ(charsets.Decode(station, kKoi8Kino), QStringLiteral("Кино - Группа крови"));
    for (int i = 0; i < 50; ++i)
        charsets.Decode(station, "News at " + QByteArray::number(i));
    EXPECT_EQ(charsets.Charset(station), QByteArray("KOI8-R"));
}

// Evidence is bounded by kEvidenceBytes. The loop feeds Windows-1251 titles until their estimated
// size reaches twice that bound, so the two KOI8-R titles have dropped out and the charset
// switches.
TEST(StationCharsets, RecentTitlesOutweighOldOnesOnceTheEvidenceIsFull) {
    const QString station = QStringLiteral("http://radio.example/changed");
    platform::StationCharsets charsets;
    EXPECT_EQ(charsets.Decode(station, kKoi8Kino), QStringLiteral("Кино - Группа крови"));
    EXPECT_EQ(charsets.Decode(station, kKoi8Splin), QStringLiteral("Сплин - Выхода нет"));
    // The station moves to Windows-1251. Distinct titles, to fill the bounded
    // evidence; the newest decide once the old ones have gone.
    int title = 0;
    const auto next = [&] {
        return kCp1251Bi2 + " (" + QByteArray::number(title++) + ')';
    };
    while (title * (kCp1251Bi2.size() + 6) < 2 * platform::StationCharsets::kEvidenceBytes)
        charsets.Decode(station, next());
    EXPECT_EQ(charsets.Charset(station), QByteArray("WINDOWS-1251"));
    // next() uses title++, so after the loop title is the number the next call will print; with
    // the loop ending at title n, next() yields "(n)".
    const QString expected = QStringLiteral("Би-2 - Полковник (%1)").arg(title);
    EXPECT_EQ(charsets.Decode(station, next()), expected);
}

// The memory holds at most kStations stations. After it is filled, address 0 is touched again and
// one more station is added, so address 1, the least recently used, is forgotten while 0 and the
// newcomer keep KOI8-R.
TEST(StationCharsets, TheOneUnusedLongestIsForgottenPastTheLimit) {
    platform::StationCharsets charsets;
    const auto address = [](std::size_t i) {
        return QStringLiteral("http://radio.example/%1").arg(i);
    };
    for (std::size_t i = 0; i < platform::StationCharsets::kStations; ++i)
        charsets.Decode(address(i), kKoi8Kino);
    charsets.Decode(address(0), kKoi8Kino); // used again: the 1st is now the oldest
    charsets.Decode(address(platform::StationCharsets::kStations), kKoi8Kino);
    EXPECT_EQ(charsets.Charset(address(0)), QByteArray("KOI8-R"));
    EXPECT_TRUE(charsets.Charset(address(1)).isEmpty());
    EXPECT_EQ(charsets.Charset(address(platform::StationCharsets::kStations)),
              QByteArray("KOI8-R"));
}

// By the cases, scheme and host compare regardless of case, ports 80 and 443 match their omitted
// defaults, the query is ignored and an empty path equals "/". Path case, scheme, port and host
// differences all count, a local file path keys as itself, and the empty text matches no URL.
TEST(StationKey, SchemeHostPortAndPathMakeTheStation) {
    const struct {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"http://radio.example/live", "http://radio.example:80/live", true},
        {"http://radio.example/live", "HTTP://Radio.Example/live", true},
        {"http://radio.example/live?session=1", "http://radio.example/live?session=2", true},
        {"https://radio.example/live", "https://radio.example:443/live", true},
        {"http://radio.example", "http://radio.example/", true},
        {"http://radio.example/live", "https://radio.example/live", false},
        {"http://radio.example/live", "http://radio.example:8000/live", false},
        {"http://radio.example/live", "http://radio.example/Live", false},
        {"http://radio.example/live", "http://other.example/live", false},
        {"/home/user/radio.m3u", "/home/user/radio.m3u", true},
        {"", "http://radio.example/", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::StationKey(QString::fromUtf8(c.a)) ==
                      platform::StationKey(QString::fromUtf8(c.b)),
                  c.same)
            << c.a << " vs " << c.b;
    }
}

} // namespace
