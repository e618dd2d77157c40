// The player's program body: reads its command line, hands a station to a
// player already running in the session, or else sets the application
// title, creates the thirteen windows in their fixed order before any is
// shown (later creation handlers rely on what earlier ones set up), plays
// the station it was given, and runs the message loop until "Exit" is chosen
// or the main window is closed.

#include <cstdio>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>

#include "app/command_line.h"
#include "app/main.h"
#include "app/window_set.h"
#include "desktop/mpris.h"
#include "desktop/open_request.h"
#include "platform/text.h"
#include "program/identity.h"

namespace {

// How long a second start waits for the running player's answer.
constexpr int kHandOverTimeout_ms = 1000;

void print(FILE *stream, const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

QStringList argumentsOf(int argc, char **argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// What ends the program before any window: help, version, a bad option.
std::optional<int> answered(const CommandLine &line) {
    switch (line.action) {
    case CommandLine::Action::Help:
        print(stdout, UsageText());
        return 0;
    case CommandLine::Action::Version:
        print(stdout, VersionText());
        return 0;
    case CommandLine::Action::Usage:
        print(stderr, QStringLiteral("velotune: unknown option %1\n")
                          .arg(platform::EscapeControls(line.unknown)));
        print(stderr, UsageText());
        return 2;
    case CommandLine::Action::Run:
        break;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    // Help, version and a bad option need no display: answered before Qt
    // starts, unless the option is Qt's own, which it takes out of argv.
    if (const CommandLine early = ParseCommandLine(argumentsOf(argc, argv));
        early.action != CommandLine::Action::Usage || !IsToolkitOption(early.unknown)) {
        if (const auto code = answered(early))
            return *code;
    }
    QApplication application(argc, argv);
    const CommandLine line = ParseCommandLine(argumentsOf(argc, argv));
    if (const auto code = answered(line))
        return *code;
    if (line.ignored > 0)
        print(stderr, IgnoredText(line.ignored));
    // A station goes to the player already running in the session, if any;
    // one it cannot play is said here, and nothing changes there.
    std::optional<desktop::OpenRequest> request;
    if (line.station) {
        request = desktop::ReadOpenRequest(*line.station, QDir::currentPath());
        const QDBusConnection bus = QDBusConnection::sessionBus();
        QString refusal = request->refusal;
        desktop::HandOver handed = desktop::HandOver::NoPlayer;
        if (refusal.isEmpty())
            handed = desktop::HandToRunningPlayer(bus, request->url, kHandOverTimeout_ms, refusal);
        else if (desktop::PlayerRunning(bus))
            handed = desktop::HandOver::Refused;
        if (handed == desktop::HandOver::Taken)
            return 0;
        if (handed == desktop::HandOver::Refused) {
            print(stderr, QStringLiteral("velotune: %1\n").arg(platform::EscapeControls(refusal)));
            return 1;
        }
    }

    QApplication::setApplicationName(QStringLiteral("velotune"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velotune Player"));
    QApplication::setWindowIcon(program::Icon());
    // The program ends with its main window, not with the last visible one:
    // the main window may be hidden in the tray while a dialog closes.
    QApplication::setQuitOnLastWindowClosed(false);

    CreateWindowSet();
    if (!Form1)
        return 1;
    Form1->show();
    if (request)
        Form1->OpenStation(*request);
    const int result = QApplication::exec();
    DestroyWindowSet();
    return result;
}
