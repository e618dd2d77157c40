#pragma once

// The player's command line: `velotune [ADDRESS | FILE]`, --help and
// --version. With no argument the program starts as it always has.

#include <optional>

#include <QString>
#include <QStringList>

struct CommandLine {
    enum class Action {
        Run,     // start (and play `station` when given)
        Help,    // print UsageText() to standard output, exit 0
        Version, // print VersionText() to standard output, exit 0
        Usage,   // `unknown` is no option of ours: usage to standard error, exit 2
    };
    Action action = Action::Run;
    std::optional<QString> station; // the first argument that is not an option
    qsizetype ignored = 0;          // arguments after it, which are not played
    QString unknown;
};

// `arguments` without the program's name. "--" ends the options; "-" alone
// is an argument.
CommandLine ParseCommandLine(const QStringList &arguments);

// Whether `option` is one QApplication takes itself (-platform, -style,
// -display and the like, with one dash or two, with or without "=value").
bool IsToolkitOption(const QString &option);

QString UsageText();
QString VersionText();
// The line said on standard error when arguments after the first are not
// played.
QString IgnoredText(qsizetype ignored);
