/*
 * Carries the main window's playback reports to the MPRIS object and shows station titles and
 * actionable notices through the desktop Notify call. A title notice replaces the previous one by
 * the id the server returned. While one call waits for its answer, only the newest title waits
 * behind it. Announce notices keep their callback by id until the server reports them closed.
 * Without a session bus, nothing is exported, and notices fall back to the tray balloon or the
 * caller's undelivered callback.
 */
#include "desktop/desktop_link.h"

#include <utility>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "desktop/icy_title.h"

namespace desktop {

namespace {

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// The action a server runs when the notice itself is clicked.
const QString kDefaultAction = QStringLiteral("default");

// Fallback balloon for a title: information icon, shown for 5000 ms.
platform::Balloon titleBalloon(const QString &title) {
    return {QStringLiteral("Velotune Player"), title, QSystemTrayIcon::Information, 5000};
}

} // namespace

DesktopLink::DesktopLink(QWidget *window, platform::TrayIcon *tray, QDBusConnection bus,
                         PlayerActions actions)
    : QObject(window), window_(window), tray_(tray), bus_(std::move(bus)),
      mpris_(Mpris::Register(bus_, std::move(actions))) {
    // Without a bus no signals are subscribed, and mpris_ is already null.
    if (!bus_.isConnected())
        return;
    // From whichever process serves notifications now; the ids tell ours.
    bus_.connect(QString(), kNotificationsPath, kNotifications, QStringLiteral("ActionInvoked"),
                 this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(QString(), kNotificationsPath, kNotifications,
                 QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

DesktopLink::~DesktopLink() = default;

void DesktopLink::StreamOpened(const QString &url, bool opened) {
    // Cleared so that the new stream's first metadata counts as a new title even if it repeats the
    // old one.
    title_.clear();
    heard_ = true;
    if (!mpris_)
        return;
    mpris_->SetStream(url);
    mpris_->SetStatus(opened ? PlaybackStatus::Playing : PlaybackStatus::Stopped);
}

void DesktopLink::StreamConnecting() {
    if (mpris_)
        mpris_->SetStatus(PlaybackStatus::Playing);
}

void DesktopLink::StatusSeen(PlaybackStatus status) {
    if (mpris_)
        mpris_->SetStatus(status);
}

void DesktopLink::Paused() {
    if (mpris_)
        mpris_->SetStatus(PlaybackStatus::Paused);
}

void DesktopLink::Stopped() {
    if (mpris_)
        mpris_->SetStatus(PlaybackStatus::Stopped);
}

void DesktopLink::VolumeChanged(double volume) {
    if (mpris_)
        mpris_->SetVolume(volume);
}

// An unchanged title does nothing, so repeated metadata refreshes never notify again. MPRIS gets
// the title only while sound is heard, and a notice needs a non-empty title, notices switched on
// and a hidden or minimised window.
void DesktopLink::MetadataSeen(const QString &metadata) {
    const QString title = StreamTitle(metadata);
    if (title == title_)
        return;
    title_ = title;
    if (mpris_ && heard_)
        mpris_->SetTitle(title);
    if (!title.isEmpty() && titleNotices_ && (window_->isHidden() || window_->isMinimized()))
        notify(title);
}

void DesktopLink::SoundSeen(bool heard) {
    if (heard == heard_)
        return;
    heard_ = heard;
    // When sound returns, the title kept in title_ is restored.
    if (mpris_)
        mpris_->SetTitle(heard ? title_ : QString());
}

void DesktopLink::SeekableSeen(bool seekable) {
    if (mpris_)
        mpris_->SetCanSeek(seekable);
}

void DesktopLink::PositionJumped() {
    if (mpris_)
        mpris_->PositionJumped();
}

// A title arriving while a call is in flight overwrites any earlier queued one, so only the newest
// is sent.
void DesktopLink::notify(const QString &title) {
    if (!bus_.isConnected())
        tray_->ShowBalloon(titleBalloon(title));
    else if (sending_)
        queued_ = title;
    else
        send(title);
}

void DesktopLink::send(const QString &title) {
    sending_ = true;
    // The summary is plain text for every server, unlike the body, which
    // some read as markup: a title from the station goes there.
    post(title, QString(), notification_, {}, -1, [this, title](std::optional<uint> id) {
        sending_ = false;
        if (id)
            notification_ = *id;
        else
            tray_->ShowBalloon(titleBalloon(title));
        if (!queued_.isEmpty())
            send(std::exchange(queued_, QString()));
    });
}

void DesktopLink::Announce(const platform::Balloon &notice, const QString &action,
                           std::function<void()> invoked, std::function<void()> undelivered) {
    if (!bus_.isConnected()) {
        undelivered();
        return;
    }
    // Replaces id 0 always opens a new notice. The action list pairs the "default" key with its
    // label, and only the id of a delivered notice gets its callback.
    post(notice.title, notice.text, 0, {kDefaultAction, action}, notice.timeout_ms,
         [this, invoked = std::move(invoked),
          undelivered = std::move(undelivered)](std::optional<uint> id) {
             if (id)
                 actions_.insert(*id, invoked);
             else
                 undelivered();
         });
}

void DesktopLink::post(const QString &summary, const QString &body, uint replaces,
                       const QStringList &actions, int timeout_ms,
                       std::function<void(std::optional<uint>)> answered) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath,
                                                       kNotifications, QStringLiteral("Notify"));
    // Arguments follow the Notify order: application name, replaces id, icon, summary, body,
    // actions, hints, timeout.
    call << QStringLiteral("Velotune Player") << replaces << QStringLiteral("velotune") << summary
         << body << actions
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("velotune")}}
         << timeout_ms;
    // The call is asynchronous. The watcher belongs to this object, so its answer never reaches a
    // destroyed link.
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [answered = std::move(answered)](QDBusPendingCallWatcher *finished) {
                const QDBusPendingReply<uint> reply = *finished;
                finished->deleteLater();
                // Any error reply, including no server on the bus, is reported as nothing.
                answered(reply.isError() ? std::nullopt : std::optional<uint>(reply.value()));
            });
}

void DesktopLink::actionInvoked(uint id, const QString &action) {
    // Signals from other applications' notices carry ids not in actions_ and are ignored. The
    // entry stays, so each further click runs it again until the notice closes.
    if (action != kDefaultAction || !actions_.contains(id))
        return;
    // A copy: what it runs may send or close notices.
    const std::function<void()> run = actions_.value(id);
    run();
}

// The close reason is not used; the callback is dropped whatever it was.
void DesktopLink::notificationClosed(uint id, uint) {
    actions_.remove(id);
}

} // namespace desktop
