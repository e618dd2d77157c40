// Entry point of the tests that need Qt: a QApplication on the offscreen
// platform (no display is touched), with private runtime and configuration
// folders so that no test reads or writes the user's own settings, autostart
// entries, session bus or sockets, and no sound card. Known warnings of the offscreen platform are
// dropped from the log; every other message goes through.

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "tests/support/private_desktop.h"

namespace {

QtMessageHandler defaultHandler = nullptr;

void filteredMessages(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    static const char *const known[] = {
        "This plugin does not support propagateSizeHints()",
        "This plugin does not support raise()",
        "This plugin does not support grabbing the keyboard",
        "QFont::setPointSizeF: Point size <= 0",
    };
    for (const char *text : known) {
        if (message.contains(QLatin1String(text)))
            return;
    }
    defaultHandler(type, context, message);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot create a private test folder\n");
        return 2;
    }
    testsupport::UsePrivateDesktop(home.path().toLocal8Bit());

    defaultHandler = qInstallMessageHandler(filteredMessages);
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Velotune Player"));
    return RUN_ALL_TESTS();
}
