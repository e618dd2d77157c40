/*
 * Tests the command-line parser on a table of argument lists, checking the action chosen, the
 * station taken, how many extra arguments were ignored and which unknown option stopped parsing. A
 * second test checks which options are left for the toolkit to handle.
 */
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "tests/support/qt_printers.h"

namespace {

TEST(CommandLine, ReadsOneStationAndTheUsualOptions) {
    using Action = CommandLine::Action;
    // Only the first plain argument becomes the station: "a b c" gives "a" with 2 ignored. Help
    // after a station keeps that station. An unknown option gives Usage with no station. A lone
    // "-" counts as an argument, and after "--" every word is one.
    const struct {
        const char *name;
        QStringList arguments;
        Action action;
        std::optional<QString> station;
        qsizetype ignored;
        QString unknown;
    } cases[] = {
        {"nothing", {}, Action::Run, std::nullopt, 0, {}},
        {"an address", {"http://h/live"}, Action::Run, QStringLiteral("http://h/live"), 0, {}},
        {"a file", {"radio.pls"}, Action::Run, QStringLiteral("radio.pls"), 0, {}},
        {"three arguments", {"a", "b", "c"}, Action::Run, QStringLiteral("a"), 2, {}},
        {"help", {"--help"}, Action::Help, std::nullopt, 0, {}},
        {"short help after a station", {"x", "-h"}, Action::Help, QStringLiteral("x"), 0, {}},
        {"version", {"--version"}, Action::Version, std::nullopt, 0, {}},
        {"unknown option", {"--loud", "x"}, Action::Usage, std::nullopt, 0, "--loud"},
        {"a dash alone is an argument", {"-"}, Action::Run, QStringLiteral("-"), 0, {}},
        {"after --, options are arguments",
         {"--", "--help"},
         Action::Run,
         QStringLiteral("--help"),
         0,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine line = ParseCommandLine(c.arguments);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.station, c.station);
        EXPECT_EQ(line.ignored, c.ignored);
        EXPECT_EQ(line.unknown, c.unknown);
    }
}

// Toolkit options are recognised with one or two dashes and with an "=value" tail. A near miss
// such as "-platforms", or a short "-p", is not one.
TEST(CommandLine, LeavesTheToolkitsOwnOptionsToIt) {
    for (const char *option : {"-platform", "--platform", "-style=fusion", "-display", "-reverse"})
        EXPECT_TRUE(IsToolkitOption(QString::fromLatin1(option))) << option;
    for (const char *option : {"--help", "--loud", "-p", "-platforms"})
        EXPECT_FALSE(IsToolkitOption(QString::fromLatin1(option))) << option;
}

} // namespace
