/*
 * Exports the player on the session bus under the MPRIS root and Player interfaces. Mpris keeps
 * what it last heard (status, volume, stream address, title, a stream counter, seekability) and
 * reports each change through its own PropertiesChanged signal, since the adaptors only read it.
 * Calls from clients go through the adaptors to Mpris and on to the PlayerActions callbacks.
 * PlayerRunning and HandToRunningPlayer let another process find a registered player and pass it
 * an address.
 */
#include "desktop/mpris.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include "desktop/open_request.h"

namespace desktop {

namespace {

constexpr const char *kPlayerInterface = Mpris::kPlayerInterface;

// org.mpris.MediaPlayer2: who the player is, Raise and Quit.
class RootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ CanQuit)
    Q_PROPERTY(bool CanRaise READ CanRaise)
    Q_PROPERTY(bool HasTrackList READ HasTrackList)
    Q_PROPERTY(QString Identity READ Identity)
    Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)

public:
    // Parented to the exported object, so it is freed along with it.
    RootAdaptor(QObject *exported, const Mpris &player)
        : QDBusAbstractAdaptor(exported), player_(player) {}

    bool CanQuit() const { return true; }
    bool CanRaise() const { return true; }
    bool HasTrackList() const { return false; }
    QString Identity() const { return QStringLiteral("Velotune Player"); }
    QString DesktopEntry() const { return QStringLiteral("velotune"); }
    // What OpenUri plays: station addresses and playlist files.
    QStringList SupportedUriSchemes() const { return OpenableSchemes(); }
    QStringList SupportedMimeTypes() const { return OpenableMimeTypes(); }

public slots:
    // Both requests are passed straight to the player's callbacks.
    void Raise() { player_.Actions().raise(); }
    void Quit() { player_.Actions().quit(); }

private:
    const Mpris &player_;
};

// org.mpris.MediaPlayer2.Player: transport, status, volume, metadata and
// seeking. A radio stream has no next or previous, and seeks only while the
// player keeps a time-shift buffer of it; the interface makes those calls
// no-ops when the matching Can* property is false.
class PlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
    Q_PROPERTY(double Rate READ Rate)
    Q_PROPERTY(double MinimumRate READ Rate)
    Q_PROPERTY(double MaximumRate READ Rate)
    Q_PROPERTY(QVariantMap Metadata READ Metadata)
    Q_PROPERTY(double Volume READ Volume WRITE SetVolume)
    Q_PROPERTY(qlonglong Position READ Position)
    Q_PROPERTY(bool CanGoNext READ No)
    Q_PROPERTY(bool CanGoPrevious READ No)
    Q_PROPERTY(bool CanPlay READ CanPlay)
    Q_PROPERTY(bool CanPause READ CanPause)
    Q_PROPERTY(bool CanSeek READ CanSeek)
    Q_PROPERTY(bool CanControl READ Yes)

public:
    PlayerAdaptor(MprisObject *exported, Mpris &player)
        : QDBusAbstractAdaptor(exported), exported_(*exported), player_(player) {
        // Relaying Mpris::Seeked through the adaptor's own signal is what puts it on the bus.
        connect(&player, &Mpris::Seeked, this, &PlayerAdaptor::Seeked);
    }

    QString PlaybackStatus() const { return PlaybackStatusName(player_.Status()); }
    // Rate, MinimumRate and MaximumRate all read this, so the rate is fixed at 1.0.
    double Rate() const { return 1.0; }
    QVariantMap Metadata() const { return player_.Metadata(); }
    double Volume() const { return player_.Volume(); }
    // NaN is ignored and other values are clamped, so 1.5 asks for 1.0. The Volume property
    // changes only once the player reports the new volume back to Mpris.
    void SetVolume(double volume) {
        if (!std::isnan(volume))
            player_.Actions().setVolume(std::clamp(volume, 0.0, 1.0));
    }
    // Read from the player on each request, in microseconds; it is not cached.
    qlonglong Position() const { return player_.Actions().position_us(); }
    bool Yes() const { return true; }
    bool No() const { return false; }
    bool CanPlay() const { return player_.CanPlay(); }
    // Only a playing stream pauses; a paused one plays again through Play.
    bool CanPause() const { return player_.Status() == PlaybackStatus::Playing; }
    bool CanSeek() const { return player_.CanSeek(); }

signals:
    // The adaptor's own signals go out on the bus as they are emitted.
    void Seeked(qlonglong Position);

public slots:
    // Play while already playing, and Stop while already stopped, do nothing.
    void Play() {
        if (player_.Status() != PlaybackStatus::Playing)
            player_.Actions().play();
    }
    void Pause() {
        if (player_.Status() == PlaybackStatus::Playing)
            player_.Actions().pause();
    }
    void PlayPause() {
        if (player_.Status() == PlaybackStatus::Playing)
            player_.Actions().pause();
        else
            player_.Actions().play();
    }
    void Stop() {
        if (player_.Status() != PlaybackStatus::Stopped)
            player_.Actions().stop();
    }
    // No-ops, since CanGoNext and CanGoPrevious read false.
    void Next() {}
    void Previous() {}
    // Argument names as the interface names them, for introspection.
    void Seek(qlonglong Offset) { player_.Seek(Offset); }
    void SetPosition(const QDBusObjectPath &TrackId, qlonglong Position) {
        player_.SetPosition(TrackId, Position);
    }
    void OpenUri(const QString &uri) {
        // An empty refusal means the address was accepted.
        const QString refusal = player_.OpenUri(uri);
        if (!refusal.isEmpty())
            exported_.Refuse(refusal);
    }

private:
    const MprisObject &exported_;
    Mpris &player_;
};

} // namespace

// Any value outside the three named ones also reads as "Stopped".
QString PlaybackStatusName(PlaybackStatus status) {
    switch (status) {
    case PlaybackStatus::Playing:
        return QStringLiteral("Playing");
    case PlaybackStatus::Paused:
        return QStringLiteral("Paused");
    case PlaybackStatus::Stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

Mpris::Mpris(QDBusConnection bus, PlayerActions actions)
    : bus_(std::move(bus)), actions_(std::move(actions)) {
    // Both adaptors belong to exported_ and are freed with it.
    new RootAdaptor(&exported_, *this);
    new PlayerAdaptor(&exported_, *this);
}

// Returns null without a bus, when the object path is taken, or when neither name can be had. The
// well-known name is tried first, then one with the process id appended, such as ".instance4242"
// for pid 4242.
std::unique_ptr<Mpris> Mpris::Register(QDBusConnection bus, PlayerActions actions) {
    if (!bus.isConnected())
        return nullptr;
    std::unique_ptr<Mpris> player(new Mpris(bus, std::move(actions)));
    if (!bus.registerObject(QString::fromLatin1(kObjectPath), &player->exported_,
                            QDBusConnection::ExportAdaptors))
        return nullptr;
    // Set before the name attempts, so that dropping the player on failure still unregisters the
    // object.
    player->registered_ = true;
    const QString name = QString::fromLatin1(kServiceName);
    const QString instance =
        name + QStringLiteral(".instance%1").arg(QCoreApplication::applicationPid());
    for (const QString &candidate : {name, instance}) {
        if (bus.registerService(candidate)) {
            player->serviceName_ = candidate;
            return player;
        }
    }
    return nullptr;
}

// The service name is released before the object path is removed.
Mpris::~Mpris() {
    if (!serviceName_.isEmpty())
        bus_.unregisterService(serviceName_);
    if (registered_)
        bus_.unregisterObject(QString::fromLatin1(kObjectPath));
}

void Mpris::SetStatus(PlaybackStatus status) {
    if (status == status_)
        return;
    status_ = status;
    // CanPause and CanPlay are announced with the status, since clients read them alongside it.
    announce(kPlayerInterface, {{QStringLiteral("PlaybackStatus"), PlaybackStatusName(status)},
                                {QStringLiteral("CanPause"), status == PlaybackStatus::Playing},
                                {QStringLiteral("CanPlay"), CanPlay()}});
}

void Mpris::SetVolume(double volume) {
    if (volume == volume_)
        return;
    volume_ = volume;
    announce(kPlayerInterface, {{QStringLiteral("Volume"), volume}});
}

// The counter gives each opened stream a new track id, even for the same address, so clients treat
// it as a new track. The clearing of the title is always announced.
void Mpris::SetStream(const QString &url) {
    url_ = url;
    title_.clear();
    ++track_;
    announce(kPlayerInterface, {{QStringLiteral("Metadata"), Metadata()}});
}

void Mpris::SetTitle(const QString &title) {
    if (title == title_)
        return;
    title_ = title;
    announce(kPlayerInterface, {{QStringLiteral("Metadata"), Metadata()}});
}

void Mpris::SetCanSeek(bool seekable) {
    if (seekable == canSeek_)
        return;
    canSeek_ = seekable;
    announce(kPlayerInterface, {{QStringLiteral("CanSeek"), seekable}});
}

// Sends the position as the player now reports it; PlayerAdaptor carries the signal onto the bus.
void Mpris::PositionJumped() {
    emit Seeked(actions_.position_us());
}

// Seeked is sent only when the player confirms the seek.
void Mpris::Seek(qint64 offset_us) {
    if (CanSeek() && actions_.seekBy(offset_us))
        PositionJumped();
}

void Mpris::SetPosition(const QDBusObjectPath &track, qint64 position_us) {
    // Requests for a track id other than the current one, for negative positions, or made before
    // any stream opened are ignored.
    if (track_ == 0 || track != trackId() || position_us < 0)
        return;
    if (CanSeek() && actions_.seekTo(position_us))
        PositionJumped();
}

bool Mpris::CanSeek() const {
    // Seeking needs all three callbacks set, and the player must say it can seek now.
    return actions_.canSeek && actions_.seekBy && actions_.seekTo && actions_.canSeek();
}

bool Mpris::CanPlay() const {
    // A player that gives no canPlay callback can always play.
    return !actions_.canPlay || actions_.canPlay();
}

QString Mpris::OpenUri(const QString &uri) const {
    if (!actions_.openUri)
        return QStringLiteral("This player opens no addresses");
    return actions_.openUri(uri);
}

// Empty before the first stream; the title entry appears only while there is a title.
QVariantMap Mpris::Metadata() const {
    if (track_ == 0)
        return {};
    QVariantMap metadata{
        {QStringLiteral("mpris:trackid"), QVariant::fromValue(trackId())},
        {QStringLiteral("xesam:url"), url_},
    };
    if (!title_.isEmpty())
        metadata.insert(QStringLiteral("xesam:title"), title_);
    return metadata;
}

QDBusObjectPath Mpris::trackId() const {
    if (track_ == 0)
        return {};
    // For example, the third stream opened has track id "/org/velotune/Track/3".
    return QDBusObjectPath(QStringLiteral("/org/velotune/Track/%1").arg(track_));
}

// Only the well-known name is checked, so a player registered under its instance name is not found
// here.
bool PlayerRunning(const QDBusConnection &bus) {
    return bus.isConnected() && bus.interface() != nullptr &&
           bus.interface()->isServiceRegistered(QString::fromLatin1(Mpris::kServiceName)).value();
}

// Blocks for up to timeout_ms. An ordinary reply means Taken. An InvalidArgs error is a refusal,
// whose message goes to `refusal`. Any other error, timeout included, counts as no player.
HandOver HandToRunningPlayer(const QDBusConnection &bus, const QString &url, int timeout_ms,
                             QString &refusal) {
    if (!PlayerRunning(bus))
        return HandOver::NoPlayer;
    const QString service = QString::fromLatin1(Mpris::kServiceName);
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QString::fromLatin1(Mpris::kObjectPath), QString::fromLatin1(kPlayerInterface),
        QStringLiteral("OpenUri"));
    call << url;
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeout_ms);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return HandOver::Taken;
    if (reply.errorName() == QDBusError::errorString(QDBusError::InvalidArgs)) {
        refusal = reply.errorMessage();
        return HandOver::Refused;
    }
    return HandOver::NoPlayer;
}

void Mpris::announce(const char *interface, const QVariantMap &changed) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(kObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"));
    // Arguments are the interface name, the changed values, and an empty list of invalidated
    // properties.
    signal << QString::fromLatin1(interface) << changed << QStringList();
    bus_.send(signal);
}

} // namespace desktop

#include "mpris.moc"
