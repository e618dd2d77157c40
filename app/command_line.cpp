/*
 * Turns the program's arguments into a CommandLine: at most one station to play, a count of the
 * extra arguments, or an action that ends the run. It also says whether an option belongs to the
 * Qt toolkit, and supplies the help, version and ignored-argument texts that a caller prints.
 */
#include "app/command_line.h"

#include "program/version.h"

// Reads the arguments in one pass. The first dash argument decides the result and returns at once,
// so later arguments are not read. For example, ["a", "b", "c"] gives Run with station "a" and
// ignored 2, while ["a", "-x", "b"] gives Usage with unknown "-x".
CommandLine ParseCommandLine(const QStringList &arguments) {
    CommandLine line;
    bool options = true;
    for (const QString &argument : arguments) {
        // After the first "--", every argument counts as a station, even a later "--" or "-h".
        if (options && argument == QLatin1String("--")) {
            options = false;
        } else if (options && argument.size() > 1 && argument.startsWith(u'-')) {
            if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
                line.action = CommandLine::Action::Help;
                return line;
            }
            if (argument == QLatin1String("--version")) {
                line.action = CommandLine::Action::Version;
                return line;
            }
            // Any other dash argument, such as "-v" or "--style", is reported as unknown.
            line.action = CommandLine::Action::Usage;
            line.unknown = argument;
            return line;
        } else if (line.station) {
            // Only the first non-option argument is kept; each later one just raises the count.
            ++line.ignored;
        } else {
            line.station = argument;
        }
    }
    return line;
}

bool IsToolkitOption(const QString &option) {
    static const QStringList kOptions{QStringLiteral("platform"),
                                      QStringLiteral("platformpluginpath"),
                                      QStringLiteral("platformtheme"),
                                      QStringLiteral("plugin"),
                                      QStringLiteral("qwindowgeometry"),
                                      QStringLiteral("qwindowtitle"),
                                      QStringLiteral("qwindowicon"),
                                      QStringLiteral("display"),
                                      QStringLiteral("geometry"),
                                      QStringLiteral("style"),
                                      QStringLiteral("stylesheet"),
                                      QStringLiteral("reverse"),
                                      QStringLiteral("session"),
                                      QStringLiteral("widgetcount"),
                                      QStringLiteral("nograb"),
                                      QStringLiteral("dograb"),
                                      QStringLiteral("sync"),
                                      QStringLiteral("name"),
                                      QStringLiteral("title"),
                                      QStringLiteral("visual"),
                                      QStringLiteral("ncols"),
                                      QStringLiteral("cmap"),
                                      QStringLiteral("qmljsdebugger")};
    // Strips every leading dash, so "-style", "--style" and "---style" all reduce to "style".
    QString name = option;
    while (name.startsWith(u'-'))
        name.remove(0, 1);
    // Only the part before the first '=' is compared, so "--style=fusion" matches "style", and
    // "=x" leaves an empty name that is not in the list.
    return kOptions.contains(name.section(u'=', 0, 0));
}

QString UsageText() {
    return QStringLiteral(
        "Usage: velotune [ADDRESS | FILE]\n"
        "Plays internet radio.\n"
        "\n"
        "  ADDRESS    a station's http, https, icy or icyx address\n"
        "  FILE       a playlist file (.pls, .m3u, .m3u8, .asx, .xspf) or its file:// address\n"
        "\n"
        "When a player already runs in this desktop session, it plays the station\n"
        "and this one exits.\n"
        "\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n");
}

QString VersionText() {
    return QStringLiteral("velotune %1\n").arg(QLatin1String(kRunningVersion));
}

QString IgnoredText(qsizetype ignored) {
    // Exactly one gets its own wording; 3 gives "3 more arguments are not played".
    return ignored == 1
               ? QStringLiteral("velotune: one more argument is not played\n")
               : QStringLiteral("velotune: %1 more arguments are not played\n").arg(ignored);
}
