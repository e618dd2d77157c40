#pragma once

// The player on the D-Bus session bus as an MPRIS2 media player
// (org.mpris.MediaPlayer2.velotune, object /org/mpris/MediaPlayer2), so that
// desktop media controls, media keys and playerctl drive it and show what
// plays. The methods call the player's own actions; the player reports its
// state back through the setters, and each change of state is announced with
// org.freedesktop.DBus.Properties.PropertiesChanged.
// User-interface thread only: Qt D-Bus delivers the calls on it.

#include <functional>
#include <memory>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace desktop {

enum class PlaybackStatus { Stopped, Playing, Paused };

// "Stopped", "Playing" or "Paused", as the MPRIS property spells it.
QString PlaybackStatusName(PlaybackStatus status);

// What the bus may ask of the player. Each is called on the user-interface
// thread and must not throw (wrap handlers in platform::Guarded).
struct PlayerActions {
    std::function<void()> play;
    std::function<void()> pause;
    std::function<void()> stop;
    std::function<void()> raise;
    std::function<void()> quit;
    // 0.0 .. 1.0; the player reports the volume it took through SetVolume.
    std::function<void(double)> setVolume;
    // Microseconds played of the current stream.
    std::function<qint64()> position_us;
    // Plays an address or playlist file given from outside (see
    // open_request.h); returns why it will not play, "" when it plays.
    std::function<QString(const QString &)> openUri;
    // Whether Play has something to play.
    std::function<bool()> canPlay;
    // Seeking within the current stream's time-shift buffer, in microseconds
    // on the time line position_us reads; unless all three are given, the
    // player does not seek. canSeek: whether the current stream has a buffer
    // to seek in. seekBy moves by `offset_us` (negative: back) as far as the
    // buffer reaches, seekTo to `position_us`; each is true when it moved.
    std::function<bool()> canSeek;
    std::function<bool(qint64 offset_us)> seekBy;
    std::function<bool(qint64 position_us)> seekTo;
};

// How a start of the program fared in handing its address to a player
// already running in the session.
enum class HandOver {
    NoPlayer, // none answers under kServiceName (or none in time)
    Taken,    // it plays the address now
    Refused,  // it would not: `refusal` says why
};

// Whether a player holds Mpris::kServiceName on `bus`.
bool PlayerRunning(const QDBusConnection &bus);

// Hands `url` to the player that holds Mpris::kServiceName on `bus`,
// through its OpenUri, waiting at most `timeout_ms` for the answer.
HandOver HandToRunningPlayer(const QDBusConnection &bus, const QString &url, int timeout_ms,
                             QString &refusal);

// The object exported at kObjectPath: it carries the adaptors, and Qt keeps
// the context of the call being answered on it, not on an adaptor.
class MprisObject : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    // Answers the call being delivered with an InvalidArgs error.
    void Refuse(const QString &message) const {
        if (calledFromDBus())
            sendErrorReply(QDBusError::InvalidArgs, message);
    }
};

class Mpris : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kServiceName = "org.mpris.MediaPlayer2.velotune";
    static constexpr const char *kObjectPath = "/org/mpris/MediaPlayer2";
    static constexpr const char *kPlayerInterface = "org.mpris.MediaPlayer2.Player";

    // Exports the player on `bus` under kServiceName, or under
    // kServiceName + ".instance<pid>" while another player holds that name.
    // Returns nullptr, without a message, when the bus is not connected or
    // refuses both names.
    static std::unique_ptr<Mpris> Register(QDBusConnection bus, PlayerActions actions);
    ~Mpris() override;

    Mpris(const Mpris &) = delete;
    Mpris &operator=(const Mpris &) = delete;

    QString ServiceName() const { return serviceName_; }

    // State reports from the player; each real change is announced (with
    // what follows from it: CanPause with the status).
    void SetStatus(PlaybackStatus status);
    void SetVolume(double volume);
    // A new stream: its address and, once known, its title ("" for none).
    // Each new address gets a new track id.
    void SetStream(const QString &url);
    void SetTitle(const QString &title);
    // Whether the current stream has a buffer to seek in, as the player's
    // refresh last found it, so that clients show a seek bar only then.
    void SetCanSeek(bool seekable);
    // The position moved other than by playing (a seek from the player's own
    // controls, a return to live): clients are told where it is now.
    void PositionJumped();

    // Seek and SetPosition as the bus asks them, in microseconds; each does
    // nothing unless CanSeek(), SetPosition also unless `track` is the
    // current track id and `position_us` is not negative. A move is
    // announced with Seeked.
    void Seek(qint64 offset_us);
    void SetPosition(const QDBusObjectPath &track, qint64 position_us);

    PlaybackStatus Status() const { return status_; }
    double Volume() const { return volume_; }
    QVariantMap Metadata() const;
    const PlayerActions &Actions() const { return actions_; }
    // The actions' answers, for players that leave them unset: Play always
    // has something, OpenUri refuses.
    bool CanPlay() const;
    QString OpenUri(const QString &uri) const;
    // False unless the player gave all the seek actions and canSeek holds.
    bool CanSeek() const;

signals:
    // The position after a jump, in microseconds: the bus's Seeked signal.
    void Seeked(qint64 position_us);

private:
    Mpris(QDBusConnection bus, PlayerActions actions);
    void announce(const char *interface, const QVariantMap &changed);
    // The current stream's mpris:trackid; an empty path before the first.
    QDBusObjectPath trackId() const;

    QDBusConnection bus_;
    PlayerActions actions_;
    QString serviceName_;
    bool registered_ = false;
    MprisObject exported_;
    PlaybackStatus status_ = PlaybackStatus::Stopped;
    double volume_ = 1.0;
    QString url_;
    QString title_;
    quint64 track_ = 0;
    // The CanSeek last announced.
    bool canSeek_ = false;
};

} // namespace desktop
