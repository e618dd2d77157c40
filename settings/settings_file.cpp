/*
 * Works out where the settings file lives and opens it. The two-argument SettingsFilePath applies
 * the placement rule to paths it is given. The no-argument one feeds that rule the running
 * program's path and the user's configuration folder, unless a test has set an override.
 * OpenSettingsFile wraps whichever path results.
 */
#include "settings/settings_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

namespace settings {

QString SettingsFilePath(const QString &executablePath, const QString &configHome) {
    const QString folder = QFileInfo(executablePath).absolutePath();
    QString beside = folder + u'/' + QLatin1String(kSettingsFileName);
    // A file already beside the executable wins even when its folder is not writable, so an
    // install that already has its file keeps using it.
    if (QFileInfo::exists(beside) || QFileInfo(folder).isWritable())
        return beside;
    return configHome + QStringLiteral("/velotune/") + QLatin1String(kSettingsFileName);
}

namespace {

QString &overridePath() {
    // A function-local static, shared by every caller; it stays empty until
    // OverrideSettingsFilePath sets it.
    static QString path;
    return path;
}

} // namespace

void OverrideSettingsFilePath(const QString &path) {
    overridePath() = path;
}

QString SettingsFilePath() {
    // An empty override means none is set, so passing an empty path to OverrideSettingsFilePath
    // brings back the normal rule.
    if (!overridePath().isEmpty())
        return overridePath();
    return SettingsFilePath(
        QCoreApplication::applicationFilePath(),
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}

platform::IniFile OpenSettingsFile() {
    return platform::IniFile(SettingsFilePath());
}

} // namespace settings
