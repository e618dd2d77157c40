#pragma once

// The public station directory (radio-browser.info, its JSON API): searches
// and click reports over platform::HttpClient, each request on a worker
// thread of its own, the answer read with Qt's JSON parser and posted back
// to the thread that owns the StationDirectory (the user-interface thread).
//
// The servers are the root addresses given, tried in order from the one
// that last answered; with none given, they are found the way the directory
// documents it: its round-robin name resolved, each address named by a
// reverse lookup, the names shuffled. The lookup runs on a detached thread,
// never on the owner's, and is abandoned when the owner cancels.
//
// What comes from the directory is untrusted: an answer that is not a JSON
// array of objects is unreadable as a whole; within it every field is
// checked and bounded, and a station whose address is not http or https is
// kept but marked not playable.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

namespace platform {

struct DirectoryStation {
    QString uuid;        // the directory's station id; empty when it sent none that is sound
    QString name;        // control characters removed, at most kMaxStationTextChars
    QString address;     // url_resolved when it plays, else url
    QString tags;        // comma-separated genres, as the directory gives them
    QString countryCode; // two letters, upper case, or empty
    QString language;
    QString codec;
    QString favicon;      // http or https, else empty
    int bitrate_kbps = 0; // 0: unknown
    int votes = 0;
    bool lastCheckOk = true;
    bool playable = false; // the address is one the player may open
};

struct DirectoryQuery {
    QString name;
    QString tag;
    QString countryCode;
    QString language;
    QString codec;
    int minBitrate_kbps = 0;
    bool includeBroken = false; // stations that failed the directory's last check
    int offset = 0;
};

// Stations per search answer.
inline constexpr int kDirectoryPageSize = 100;
// A longer answer is refused unread.
inline constexpr qsizetype kMaxDirectoryAnswer_bytes = 4 << 20;
// A longer logo is refused unread; a larger picture is not decoded.
inline constexpr qsizetype kMaxLogo_bytes = 512 * 1024;
inline constexpr int kMaxLogoSide_px = 2048;
// Longer names, genres and languages are cut there.
inline constexpr qsizetype kMaxStationTextChars = 200;
// Each request: the connection within the first, the whole exchange within
// the second.
inline constexpr std::chrono::milliseconds kDirectoryConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kDirectoryTimeout{15000};

// The search's path and query, to be added to a server's root address.
QString DirectorySearchPath(const DirectoryQuery &query);
// The stations of a search answer; nullopt when the answer cannot be read.
std::optional<std::vector<DirectoryStation>> ReadDirectoryStations(const QByteArray &json);
// Whether the player may open `address` from the directory: http or https
// with a host, no control characters or spaces, of a sane length.
bool PlayableDirectoryAddress(const QString &address);
// The root addresses a "[directory] Server" value names (one or more,
// separated by spaces), without a trailing slash; those that are not http or
// https are left out.
QStringList DirectoryServers(const QString &setting);

enum class DirectoryFailure {
    Unreachable, // no server answered; the reason says why
    Unreadable,  // a server answered what is not a station list
};

class StationDirectory : public QObject {
    Q_OBJECT

public:
    // `servers`: root addresses to try in order; empty: found from the
    // directory's round-robin name. Every request sends `userAgent`.
    StationDirectory(QStringList servers, QByteArray userAgent, QObject *parent = nullptr);
    // Cancels every request and waits for the workers, which end at once.
    ~StationDirectory() override;

    StationDirectory(const StationDirectory &) = delete;
    StationDirectory &operator=(const StationDirectory &) = delete;

    // Starts a search, cancelling the one in flight (it reports nothing).
    // Returns the search's number, which Found or Failed carries.
    int Search(const DirectoryQuery &query);
    // Reports a play of the station to the directory, in the background;
    // its outcome is never reported.
    void ReportClick(const QString &uuid);
    // Fetches a station's logo (`address`, http or https), decodes and
    // scales it to fit `side_px` square, on the worker. A logo found in
    // `cacheDir` needs no request; one fetched is stored there (as PNG, at
    // its scaled size). Reports LogoReady, with a null image when there is
    // none to be had.
    void FetchLogo(const QString &address, const QString &cacheDir, int side_px);
    // Ends every request in flight at once; none of them reports.
    void CancelAll();
    // Bounds the requests started from now on: the connection within
    // `connect`, the whole exchange within `total` (by default
    // kDirectoryConnectTimeout and kDirectoryTimeout).
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

signals:
    void Found(int search, const std::vector<platform::DirectoryStation> &stations);
    void Failed(int search, platform::DirectoryFailure failure, const QString &reason);
    void LogoReady(const QString &address, const QImage &logo);

private:
    struct Shared;
    struct Worker;
    void reap();
    void start(const std::function<void(const std::shared_ptr<Shared> &, Worker &)> &job);

    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Worker>> workers_;
    int searches_ = 0;
    int cancels_ = 0; // CancelAll calls, so that no report of a cancelled fetch is shown
};

} // namespace platform
