/*
 * Checks platform::IniFile against files in a temporary folder: reads that fall back to defaults,
 * the rules for names, quotes, integers and booleans, a limit on value length, and writes that
 * change only the bytes they must. The fixture gives each test a fresh folder; put writes raw
 * bytes there and contents reads them back, so tests compare exact file bytes. Writes are checked
 * for where new sections and keys go, kept line ends and byte order mark, how refusals are
 * reported, and whether the file stays whole when a writer is killed. Separate objects on one file
 * see each other's writes.
 */
#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/ini_file.h"
#include "tests/support/qt_printers.h"
#include "tests/support/unprivileged.h"

namespace {

// Each test gets its own QTemporaryDir, removed with the fixture, so no file carries over between
// tests.
class IniFileTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("rsettings.ini")); }

    // Truncates and writes the bytes; an ASSERT in this void helper returns only from put, so the
    // calling test keeps running after a failed open.
    void put(const QByteArray &bytes) const {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QByteArray contents() const {
        QFile file(path());
        // A missing file reads as empty, so tests that need to tell missing from empty check
        // QFileInfo::exists as well.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    QTemporaryDir dir;
};

// Reads never create the file, and every default comes back unchanged.
TEST_F(IniFileTest, MissingFileGivesDefaultsAndIsNotCreated) {
    const platform::IniFile ini(path());
    EXPECT_EQ(ini.ReadString("main", "URLMode", "Edit"), "Edit");
    EXPECT_EQ(ini.ReadInteger("design", "heightform", 618), 618);
    EXPECT_TRUE(ini.ReadBool("design", "playlist", true));
    EXPECT_FALSE(ini.ReadBool("design", "datetime", false));
    EXPECT_FALSE(QFileInfo::exists(path()));
}

// Section and key names match ignoring case, spaces around names and values are cut, one pair of
// matching quotes is removed with the spaces inside kept, an unmatched quote stays, and an empty
// value beats the default. A repeated section adds its keys, but the first occurrence of a key
// wins.
TEST_F(IniFileTest, ReadsWithThePrivateProfileRules) {
    put("; a comment\n"
        "[Main]\n"
        "  urlmode  =  Item  \n"
        "quoted=\"  spaced  \"\n"
        "single='x'\n"
        "half=\"open\n"
        "empty=\n"
        "[design]\n"
        "heightform=0x26A\n"
        "playlist=2\n"
        "datetime=yes\n"
        "[main]\n"
        "URLMode=second section loses\n"
        "late=found in the duplicate section\n");
    const platform::IniFile ini(path());
    EXPECT_EQ(ini.ReadString("MAIN", "URLMODE", "Edit"), "Item");
    EXPECT_EQ(ini.ReadString("main", "quoted", ""), "  spaced  ");
    EXPECT_EQ(ini.ReadString("main", "single", ""), "x");
    EXPECT_EQ(ini.ReadString("main", "half", ""), "\"open");
    EXPECT_EQ(ini.ReadString("main", "empty", "default"), "");
    EXPECT_EQ(ini.ReadString("main", "late", ""), "found in the duplicate section");
    EXPECT_EQ(ini.ReadString("nosuch", "URLMode", "dflt"), "dflt");
    // 0x26A is 2*256 + 6*16 + 10 = 618.
    EXPECT_EQ(ini.ReadInteger("design", "heightform", 0), 618);
    // 2 reads as true; yes is no number, so each of the next two reads returns its own default.
    EXPECT_TRUE(ini.ReadBool("design", "playlist", false));
    EXPECT_TRUE(ini.ReadBool("design", "datetime", true));
    EXPECT_FALSE(ini.ReadBool("design", "datetime", false));
}

// Only a decimal with an optional sign, or 0x or 0X followed by hex digits, that fits in int32 is
// read; empty, overflowing, fractional or trailing text gives the default 99.
TEST_F(IniFileTest, WholeNumberRule) {
    struct Case {
        const char *stored;
        int32_t read;
    };
    const Case cases[] = {
        {"318", 318},  {"-5", -5},         {"+7", 7},   {"0x26A", 618}, {"0X26a", 618},
        {"0x", 99},    {"0xZZ", 99},       {"26A", 99}, {"$26A", 99},   {"", 99},
        {"12abc", 99}, {"2147483648", 99}, {"1.5", 99}, {"-0", 0},      {"0x7FFFFFFF", 2147483647},
    };
    // One object is reused while the file is rewritten each round, so each read must go back to
    // the file.
    const platform::IniFile ini(path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        put(QByteArray("[design]\nheightform=") + c.stored + "\n");
        EXPECT_EQ(ini.ReadInteger("design", "heightform", 99), c.read);
    }
}

TEST_F(IniFileTest, ValuesAreLimitedTo2047Bytes) {
    // The 5000-byte value is cut to 2047 bytes, and the rest of its line must not spill into the
    // next key.
    put("[main]\nlong=" + QByteArray(5000, 'a') + "\nnext=1\n");
    const platform::IniFile ini(path());
    EXPECT_EQ(ini.ReadString("main", "long", "").size(), 2047);
    EXPECT_EQ(ini.ReadInteger("main", "next", 0), 1);
}

// New sections are added in first-write order and new keys at the end of their section, a
// rewritten key keeps its place, and booleans are stored as 1 and 0.
TEST_F(IniFileTest, WritesCreateFileSectionsAndKeysInOrder) {
    platform::IniFile ini(path());
    ini.WriteString("main", "URLMode", "Item");
    ini.WriteBool("main", "AutoUpdate", true);
    ini.WriteBool("design", "playlist", false);
    ini.WriteInteger("design", "heightform", 318);
    ini.WriteBool("design", "datetime", true);
    ini.WriteInteger("Volume", "Default", 75);
    ini.WriteString("lang", "langnow", "RU");
    ini.WriteString("main", "URLMode", "Edit");
    EXPECT_EQ(contents(), "[main]\n"
                          "URLMode=Edit\n"
                          "AutoUpdate=1\n"
                          "[design]\n"
                          "playlist=0\n"
                          "heightform=318\n"
                          "datetime=1\n"
                          "[Volume]\n"
                          "Default=75\n"
                          "[lang]\n"
                          "langnow=RU\n");
}

// second exists before the writes and still reads them; the lower-case write replaces the same
// entry, since names match ignoring case.
TEST_F(IniFileTest, TwoObjectsOnOneFileAgree) {
    platform::IniFile first(path());
    const platform::IniFile second(path());
    first.WriteInteger("Volume", "Default", 40);
    EXPECT_EQ(second.ReadInteger("Volume", "Default", 0), 40);
    first.WriteInteger("volume", "default", -3);
    EXPECT_EQ(second.ReadInteger("Volume", "Default", 0), -3);
}

// A write replaces only the matching line: the comment, blank lines, CR LF, the binary line, the
// second heightform and the 1 MiB value survive byte for byte.
TEST_F(IniFileTest, AWriteKeepsEveryOtherByte) {
    static constexpr char kGarbage[] = "\x01\x02\xff\xfe binary\0bytes";
    const QByteArray garbage(kGarbage, sizeof kGarbage - 1);
    const QByteArray before = "; keep me\r\n"
                              "\r\n"
                              "[main]\r\n"
                              "URLMode=Edit\r\n"
                              "Unknown = stays  \r\n"
                              "\r\n"
                              "[design]\r\n" +
                              garbage +
                              "\r\n"
                              "heightform=618\r\n"
                              "heightform=999\r\n"
                              "long=" +
                              QByteArray(1 << 20, 'z') +
                              "\r\n"
                              "[other]\r\n"
                              "x=1";
    put(before);
    platform::IniFile ini(path());

    // Only the first heightform line is replaced, and it takes the written spelling HeightForm;
    // heightform=999 stays, and the read at the end still gets 318.
    ini.WriteInteger("DESIGN", "HeightForm", 318);
    QByteArray expected = before;
    expected.replace("heightform=618", "HeightForm=318");
    EXPECT_EQ(contents(), expected);

    // A new key goes after the section's last line; CR LF is kept.
    ini.WriteString("main", "AutoUpdate", "0");
    expected.replace("Unknown = stays  \r\n", "Unknown = stays  \r\nAutoUpdate=0\r\n");
    EXPECT_EQ(contents(), expected);

    // A new key in the last section, which has no final line end.
    ini.WriteString("other", "y", "2");
    // The missing line end is added in the file's CR LF style before y=2.
    expected += "\r\ny=2\r\n";
    EXPECT_EQ(contents(), expected);

    // lang is not in the file, so it is appended as a new section at the end.
    ini.WriteString("lang", "langnow", "RU");
    expected += "[lang]\r\nlangnow=RU\r\n";
    EXPECT_EQ(contents(), expected);

    EXPECT_EQ(ini.ReadInteger("design", "heightform", 0), 318);
}

TEST_F(IniFileTest, NewSectionAfterAMissingFinalNewline) {
    // A line end is added before the new header, so [design] does not join the URLMode=Item line.
    put("[main]\nURLMode=Item");
    platform::IniFile ini(path());
    ini.WriteString("design", "playlist", "1");
    EXPECT_EQ(contents(), "[main]\nURLMode=Item\n[design]\nplaylist=1\n");
}

// A final lone CR is completed to CR LF, and the new lines use LF where the file's other line end
// is LF, and CR LF where it is CR LF.
TEST_F(IniFileTest, AFinalLoneCarriageReturnBecomesALineEnd) {
    const struct {
        const char *name;
        QByteArray before;
        const char *section;
        QByteArray after;
    } cases[] = {
        {"new section", "[main]\nURLMode=Item\r", "design",
         "[main]\nURLMode=Item\r\n[design]\nplaylist=1\n"},
        {"new key", "[main]\nURLMode=Item\r", "main", "[main]\nURLMode=Item\r\nplaylist=1\n"},
        {"new section, CR LF", "[main]\r\nURLMode=Item\r", "design",
         "[main]\r\nURLMode=Item\r\n[design]\r\nplaylist=1\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.before);
        platform::IniFile ini(path());
        ini.WriteString(c.section, "playlist", "1");
        EXPECT_EQ(contents(), c.after);
        EXPECT_EQ(ini.ReadString(c.section, "playlist", "0"), "1");
        EXPECT_EQ(ini.ReadString("main", "URLMode", "Edit"), "Item");
    }
}

// U+FEFF stays part of section, key and value, so the same names without it do not match.
TEST_F(IniFileTest, NamesAndValuesMayStartWithU_FEFF) {
    const QString mark(QChar(0xFEFF));
    put("[main]\nURLMode=Item\n");
    platform::IniFile ini(path());
    ini.WriteString(mark + "design", mark + "color", mark + "#FFFF00");
    EXPECT_EQ(ini.ReadString(mark + "design", mark + "color", "none"), mark + "#FFFF00");
    EXPECT_EQ(ini.ReadString("design", "color", "none"), "none");
}

// The UTF-8 byte order mark in front does not stop [main] from matching, and it stays in front
// when the file is rewritten.
TEST_F(IniFileTest, AByteOrderMarkIsNoPartOfTheFirstSection) {
    const QByteArray mark = "\xEF\xBB\xBF";
    put(mark + "[main]\r\nURLMode=Item\r\n[design]\r\nplaylist=0\r\n");
    platform::IniFile ini(path());
    EXPECT_EQ(ini.ReadString("main", "URLMode", "Edit"), "Item");
    ini.WriteString("main", "URLMode", "Edit");
    ini.WriteString("main", "AutoUpdate", "0");
    EXPECT_EQ(contents(), mark + "[main]\r\nURLMode=Edit\r\nAutoUpdate=0\r\n"
                                 "[design]\r\nplaylist=0\r\n");

    // A file that holds nothing but the mark keeps it in front of the first section.
    put(mark);
    // A file holding only the mark gets the new section right after it, with LF line ends.
    ini.WriteString("main", "URLMode", "Item");
    EXPECT_EQ(contents(), mark + "[main]\nURLMode=Item\n");
}

// ReadSection merges every section whose name matches ignoring case; the first occurrence of a key
// wins, spaces and quotes are removed, values are raw undecoded bytes, and each is cut to 2047
// bytes.
TEST_F(IniFileTest, ASectionReadOnceGivesEveryKeyAsItsBytes) {
    put("[stations]\n"
        "Count=3\n"
        "STATION1 = \"http://a.example/\" \n"
        "Station2=\xD0\xE0\xE4\xE8\xEE\n"
        "station1=loses to the first\n"
        "[other]\n"
        "Station3=elsewhere\n"
        "[Stations]\n"
        "Station3=" +
        QByteArray(3000, 'z') + "\n");
    const platform::IniSection section = platform::IniFile(path()).ReadSection("stations");
    EXPECT_EQ(section.Value("count"), QByteArray("3"));
    EXPECT_EQ(section.Value("Station1"), QByteArray("http://a.example/"));
    EXPECT_EQ(section.Value("Station2"), QByteArray("\xD0\xE0\xE4\xE8\xEE"));
    EXPECT_EQ(section.Value("Station3"), QByteArray(2047, 'z'));
    // An absent key, like an absent section below, gives nullopt rather than an empty value.
    EXPECT_EQ(section.Value("Station4"), std::nullopt);
    EXPECT_EQ(platform::IniFile(path()).ReadSection("none").Value("Count"), std::nullopt);
}

TEST_F(IniFileTest, EntriesAreWrittenAsTheirBytesInOneRewrite) {
    put("[stations]\r\nCount=1\r\nStation1=old\r\n[design]\r\nplaylist=1\r\n");
    platform::IniFile ini(path());
    // Existing keys are replaced in place and take the given spelling, as count does, new keys
    // follow them, and CR and LF are dropped from values.
    ini.WriteEntries(
        "stations",
        {{"Station1", "\xD0\xE0\xE4\xE8\xEE"}, {"Station2", "two\r\nlines"}, {"count", "2"}});
    EXPECT_EQ(contents(), "[stations]\r\ncount=2\r\nStation1=\xD0\xE0\xE4\xE8\xEE\r\n"
                          "Station2=twolines\r\n[design]\r\nplaylist=1\r\n");
    // A missing section is appended with its entries in the given order, in the file's CR LF
    // style.
    ini.WriteEntries("new", {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(ini.ReadInteger("new", "b", 0), 2);
    EXPECT_TRUE(contents().endsWith("[new]\r\na=1\r\nb=2\r\n"));
}

TEST_F(IniFileTest, LineBreaksInAValueCannotSplitTheFile) {
    platform::IniFile ini(path());
    // CR and LF are removed from the value, so the text after them cannot start a section or a key
    // of its own.
    ini.WriteString("main", "URL", "http://a\r\n[design]\nheightform=1");
    EXPECT_EQ(ini.ReadString("main", "URL", ""), "http://a[design]heightform=1");
    EXPECT_EQ(ini.ReadInteger("design", "heightform", 618), 618);
}

// The folder and the file are writable by their owner only, and the write runs through
// RunUnprivileged; it must throw an Error that names the path, and the old value must still read
// back.
TEST_F(IniFileTest, RefusedWriteReportsThePathAndKeepsTheFile) {
    put("[main]\nURLMode=Item\n");
    // Readable by everyone, writable by its owner only.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const QString file = path();
    const bool refused = testsupport::RunUnprivileged([&file] {
        platform::IniFile ini(file);
        try {
            ini.WriteString("main", "URLMode", "Edit");
        } catch (const platform::Error &e) {
            return e.message() == "Unable to write to " + file &&
                   ini.ReadString("main", "URLMode", "") == "Item";
        }
        return false;
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(contents(), "[main]\nURLMode=Item\n");
}

TEST_F(IniFileTest, WriteWhereAFileBlocksTheFolderFails) {
    // Works for root too: a regular file where the folder should be.
    put("not a folder");
    // This path goes through the regular file written by put, so neither the folder nor the file
    // can be created.
    const QString blocked = path() + QStringLiteral("/rsettings.ini");
    platform::IniFile ini(blocked);
    try {
        ini.WriteString("main", "URLMode", "Edit");
        FAIL() << "no error";
    } catch (const platform::Error &e) {
        EXPECT_EQ(e.message(), "Unable to write to " + blocked);
    }
    EXPECT_EQ(contents(), "not a folder");
}

TEST_F(IniFileTest, WritesIntoAMissingFolder) {
    // The velotune folder does not exist yet; the write has to create it.
    platform::IniFile ini(dir.filePath(QStringLiteral("velotune/rsettings.ini")));
    ini.WriteString("main", "URLMode", "Item");
    EXPECT_EQ(ini.ReadString("main", "URLMode", ""), "Item");
}

TEST_F(IniFileTest, KilledWriterLeavesTheOldOrTheNewFile) {
    // Children write large values over and over and are killed at random
    // moments; after each kill the file must be one of the complete versions.
    const QByteArray a(300000, 'a');
    const QByteArray b(300000, 'b');
    put("[main]\nvalue=" + a + "\n");
    // Waits grow from 2 ms by 1.5 ms per round, to 30.5 ms at round 19, so the kills land at
    // different points of a write.
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child loops until it is killed, alternating between b and a, and never returns into
        // the test.
        if (child == 0) {
            platform::IniFile ini(path());
            for (int i = 0;; ++i)
                ini.WriteString("main", "value", QString::fromLatin1(i % 2 ? a : b));
        }
        usleep(static_cast<useconds_t>(2000 + round * 1500));
        kill(child, SIGKILL);
        int status = 0;
        // The child is reaped before the file is read, so nothing writes during the check.
        waitpid(child, &status, 0);
        const QByteArray now = contents();
        // Either complete version passes; a mixed or cut file fails and reports its size.
        EXPECT_TRUE(now == "[main]\nvalue=" + a + "\n" || now == "[main]\nvalue=" + b + "\n")
            << "round " << round << ": " << now.size() << " bytes";
    }
}

} // namespace
