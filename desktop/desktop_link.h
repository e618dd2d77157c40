#pragma once

// The player's link to the desktop session: its MPRIS2 media-player object
// on the session bus, the notification of a new station title while the
// main window is hidden or minimised, and notices the user can act on (the
// update check's). The main window reports what its handlers did; the link
// keeps no playback state of its own beyond what the bus and the
// notifications need. Without a session bus or a notification server the
// notices go to a tray icon's balloon and nothing is exported, silently.
// User-interface thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QWidget>

#include "desktop/mpris.h"
#include "platform/tray_icon.h"

namespace desktop {

class DesktopLink : public QObject {
    Q_OBJECT

public:
    // `window` is the player's main window, `tray` its tray icon; both
    // outlive the link.
    DesktopLink(QWidget *window, platform::TrayIcon *tray, QDBusConnection bus,
                PlayerActions actions);
    ~DesktopLink() override;

    // A stream is being opened: Playing from now on, so that Stop and Pause
    // reach the player while it connects.
    void StreamConnecting();
    // A stream was opened from `url`: `opened` tells whether it plays.
    void StreamOpened(const QString &url, bool opened);
    // The current channel's state as last polled.
    void StatusSeen(PlaybackStatus status);
    void Paused();
    void Stopped();
    // 0.0 .. 1.0, as the volume control now stands.
    void VolumeChanged(double volume);
    // The stream's ICY metadata text as last received ("" for none), given on
    // every refresh; a new title goes to MPRIS and, while the window is
    // hidden or minimised and notices are on, into a notification.
    void MetadataSeen(const QString &metadata);
    // Whether sound is heard, as last polled: while a stalled channel is
    // silent (buffering, reconnecting), MPRIS names no title, and names the
    // one received again once sound is back. No notification either way.
    void SoundSeen(bool heard);
    // Whether the current stream has a time-shift buffer to seek in, as last
    // polled: MPRIS clients offer seeking only while it does.
    void SeekableSeen(bool seekable);
    // The position moved other than by playing (a seek from the player's own
    // controls, a return to live): MPRIS clients are told the new position.
    void PositionJumped();

    // Sends `notice` (title, text, time-out; the icon is the player's) as a
    // desktop notification whose default action, labelled `action`, runs
    // `invoked` when the user clicks it. Where no notification server takes
    // it, `undelivered` runs instead, to show it some other way (a balloon):
    // at once without a bus, else when the bus has answered.
    void Announce(const platform::Balloon &notice, const QString &action,
                  std::function<void()> invoked, std::function<void()> undelivered);

    void SetTitleNotices(bool on) { titleNotices_ = on; }
    bool TitleNotices() const { return titleNotices_; }

    // The exported media player, nullptr without a session bus.
    Mpris *MediaPlayer() const { return mpris_.get(); }

private slots:
    void actionInvoked(uint id, const QString &action);
    void notificationClosed(uint id, uint reason);

private:
    void notify(const QString &title);
    void send(const QString &title);
    // One Notify call. `answered` gets the id the server gave the notice, or
    // nothing when no server took it.
    void post(const QString &summary, const QString &body, uint replaces,
              const QStringList &actions, int timeout_ms,
              std::function<void(std::optional<uint>)> answered);

    QWidget *window_;
    platform::TrayIcon *tray_;
    QDBusConnection bus_;
    std::unique_ptr<Mpris> mpris_;
    bool titleNotices_ = true;
    QString title_;
    bool heard_ = true;
    // The id the notification server gave our last notice, which the next
    // one replaces so that only the newest title stays on screen.
    uint notification_ = 0;
    // While a notice waits for its id, a newer title waits here (only the
    // newest), so that it still replaces the one on screen.
    bool sending_ = false;
    QString queued_;
    // What the default action of each notice still on screen runs, by id.
    QHash<uint, std::function<void()>> actions_;
};

} // namespace desktop
