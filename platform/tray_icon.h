#pragma once

// A notification-area icon with balloons. Where the desktop has no tray (the
// offscreen platform, many Wayland sessions) the icon is still kept and its
// last balloon recorded, so the program's logic does not depend on the
// desktop and tests can read what would have been shown. An icon made
// visible before the desktop has a tray (a player started at login) appears
// when a tray does, and goes when it goes.
// User-interface thread only.

#include <optional>

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;

namespace platform {

struct Balloon {
    QString title;
    QString text;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    int timeout_ms = 0;
};

class TrayIcon : public QObject {
    Q_OBJECT

public:
    TrayIcon(QObject *parent, const QIcon &icon);

    void SetVisible(bool visible);
    bool Visible() const { return visible_; }
    // Whether the icon is visible and a tray shows it now: only then is it
    // a way back to a hidden window.
    bool Shown() const { return visible_ && TrayAvailable(); }

    // Whether the desktop has a tray now.
    static bool TrayAvailable();
    // Makes TrayAvailable() answer `available` (none: ask the desktop
    // again). For tests, whose platform has no tray.
    static void SimulateTray(std::optional<bool> available);
    void SetMenu(QMenu *menu);
    QMenu *Menu() const;
    void SetToolTip(const QString &text);

    // Shows a balloon from the icon, in place of one still up.
    void ShowBalloon(const Balloon &balloon);
    // The last balloon shown, if any.
    const Balloon *LastBalloon() const { return hasBalloon_ ? &balloon_ : nullptr; }

signals:
    void Click();
    void BalloonClick();

private:
    QSystemTrayIcon icon_;
    bool visible_ = false;
    bool hasBalloon_ = false;
    Balloon balloon_;
};

} // namespace platform
