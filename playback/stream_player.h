#pragma once

// The stream player's shared state and the steps of opening a stream.
//
// CurrentChannel and CurrentURL are the one current stream of the run. Only
// Play and the station selection (the main window's handlers, through one
// StreamOpener) write them; the status refresh, the equalizer, the recorder
// and the stream info window read them. User-interface thread only, but for
// CreateStream, which any thread may call.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

// The channel of the current stream; 0 means none.
extern uint32_t CurrentChannel;
// The address from which the next Play opens a stream.
extern QString CurrentURL;

namespace playback {

// The marked item of the main menu's "Format" submenu.
enum class StreamFormat { Mp3Mp4, Aac, Ac3 };

// What happens to CurrentChannel, for the windows that add to it.
class ChannelEvents : public QObject {
    Q_OBJECT

public:
    static ChannelEvents &Instance();

signals:
    // A StreamOpener has made `channel` (never 0) CurrentChannel. Raised
    // before the channel starts, so what is added now shapes its first sound.
    void ChannelOpened(uint32_t channel);
};

// What a stream opening came to: the channel (0 on failure), and on failure
// the library's error code and its short text (BASS_ErrorGetText).
struct OpenOutcome {
    uint32_t channel = 0;
    int code = 0;
    std::string text;
};

// Opens `url` with the creation call of `format`, with playlists followed;
// blocks until the stream is connected and its first audio decoded, or the
// opening has failed or was cancelled (BASS_StreamCancelOpenings). Any
// thread: the error code and text are read on the calling thread.
OpenOutcome CreateStream(const QByteArray &url, StreamFormat format);

// The one line the main window shows for a failed opening: the library's
// `text` when there is one, else a short line for `code`; "" for a
// cancelled opening (BASS_ERROR_CANCEL).
QString FailureLine(int code, const QString &text);

// The line shown while a stream of `url` connects: "Connecting to HOST...",
// or the whole address when it names no host.
QString ConnectingLine(const QString &url);

// The line shown while the current channel is stalled, from what
// BASS_StreamGetReconnects says: "Buffering..." while no reconnection is
// under way (the connection holds, its audio comes slower than it plays);
// while the channel waits `wait_ms` before its next try, when that comes, in
// whole seconds rounded up ("Reconnecting in 16 s..."); while a try runs,
// "Reconnecting...", with the number of `tries` once more than kQuietTries
// were made ("Reconnecting (try 4)..."). After either, `reason`, why the
// latest try failed, when there is one.
inline constexpr uint32_t kQuietTries = 3;
QString StallLine(uint32_t tries, uint32_t wait_ms, const QString &reason);

// The one owner of stream openings. Open frees CurrentChannel (its
// station's loudness remembered, playback/levelling.h) and opens
// CurrentURL on a worker thread of its own, so the calling thread goes back
// to its event loop at once; the outcome comes back to this object's
// thread by a queued call. Only the latest opening's outcome is shown:
// a newer Open or Cancel cancels the one in progress (the library returns
// from it within 100 ms), and a channel that still arrives for a superseded
// opening is freed. A worker cancelled in the instant before it entered the
// library is not reached by that cancel: it is cancelled again every
// kSweep_ms while no opening is current, and at destruction; while a newer
// opening is in progress it may run on to the library's time-out, its
// outcome freed. A channel it makes current is levelled (LevelNewChannel)
// before ChannelOpened. User-interface thread only.
class StreamOpener : public QObject {
    Q_OBJECT

public:
    explicit StreamOpener(QObject *parent = nullptr);
    // Cancels what is still opening and waits for its workers (100 ms at
    // most, the library's bound for a cancel), freeing any channel they made.
    ~StreamOpener() override;

    StreamOpener(const StreamOpener &) = delete;
    StreamOpener &operator=(const StreamOpener &) = delete;

    // Cancels an opening in progress, frees CurrentChannel (now 0) and
    // starts opening CurrentURL with the creation call of `format`. Returns
    // false, opening nothing, when CurrentURL is empty.
    bool Open(StreamFormat format);
    // Cancels the opening in progress; false when there was none.
    bool Cancel();
    // Whether an opening is in progress (its outcome still to be shown).
    bool Connecting() const { return latest_ != 0; }
    // Worker threads not yet ended and collected, superseded ones included.
    std::size_t Workers() const { return openings_.size(); }

signals:
    // The latest opening succeeded: `channel` is CurrentChannel now, has been
    // announced by ChannelEvents::ChannelOpened and plays.
    void Opened(uint32_t channel);
    // The latest opening failed: CurrentChannel is 0. `line` is FailureLine's.
    void Failed(int code, const QString &line);

private:
    struct Opening;
    void deliver(Opening *opening);
    // Cancels every opening in the library until all workers have returned.
    void cancelAndWait();

    // How often a superseded worker is cancelled again while none is current.
    static constexpr int kSweep_ms = 20;
    // How often the destructor polls its cancelled workers.
    static constexpr int kWait_ms = 5;

    std::list<std::unique_ptr<Opening>> openings_;
    uint64_t sequence_ = 0;
    uint64_t latest_ = 0; // the opening whose outcome is shown; 0 none
    QString currentUrl_;  // the address CurrentChannel was opened from
    QTimer *sweep_;
};

// The header line of `channel`: its first HTTP header line (the status line).
QString HeaderLine(uint32_t channel);

// The last ICY metadata text of `channel`, opened from `url`, as every window
// shows it: decoded in the station's charset (platform/station_text.h); ""
// without a channel or before the first metadata.
QString MetadataText(uint32_t channel, const QString &url);

// The station's name from the headers of `channel`, opened from `url`
// (icy-name, decoded as MetadataText decodes); "" when it sends none.
QString IcyName(uint32_t channel, const QString &url);

// The server of `channel`, opened from `url`, as the stream info window
// names it: IcyName, or else the host and port of `url` (the scheme's port
// when it names none); "" when there is no channel.
QString ServerText(uint32_t channel, const QString &url);

// The history line for a typed address: "<short date> Added <address>".
QString HistoryLine(const QDate &date, const QString &address);

// A playlist entry as the playlist box shows it: without the text from its
// last dot on, unless a path separator ("/", "\" or ":") follows that dot.
QString PlaylistEntryText(const QString &entry);

// The entries of a playlist file, one per line (CR LF, LF or CR), as shown.
// Throws platform::Error "Cannot open file "<path>". <reason>".
QStringList ReadPlaylistFile(const QString &path);

// Writes the station list, each entry followed by CR LF, replacing the file.
// Throws platform::Error "Cannot create file "<path>". <reason>".
void WriteStationList(const QString &path, const QStringList &stations);

} // namespace playback
