#pragma once

// The fixture of the GUI tests that run the player's whole window set. Each
// case has a settings file and a data folder of its own, in a folder that
// goes with the case, and starts with no current channel or address; its
// end destroys the windows, frees the channel the case left current
// (current_channel.h) and forgets the settings file. A fixture of a test
// file derives from it and calls its SetUp and TearDown first.
// User-interface thread.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/window_set.h"
#include "playback/stream_player.h"
#include "settings/settings_file.h"
#include "tests/support/current_channel.h"

namespace testsupport {

class WindowSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settings::OverrideSettingsFilePath(settingsPath());
        // A title log of the case's own: the cases of one program share
        // their process.
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        CurrentChannel = 0;
        CurrentURL.clear();
    }

    void TearDown() override {
        DestroyWindowSet();
        FreeCurrentChannel();
        settings::OverrideSettingsFilePath(QString());
    }

    QString settingsPath() const { return dir.filePath(QStringLiteral("rsettings.ini")); }

    // Makes `text` the whole settings file, before the windows read it.
    void putSettings(const QByteArray &text) const {
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // The settings file as it is now; empty before its first write.
    QByteArray storedSettings() const {
        QFile file(settingsPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Creates the windows in their order, as the program does at start.
    static void start() {
        CreateWindowSet();
        ASSERT_NE(Form1, nullptr);
    }

    QTemporaryDir dir;
};

} // namespace testsupport
