#pragma once

// What the other windows may ask of the main window, without knowing its
// class or linking the program body: the settings window sets how it looks
// and keeps its station list, the language switch sets its captions, the
// history and station search windows play through it, the colour window
// paints its spectrum, the update check announces through its desktop link.
// TForm1 (app/main.h) implements it. User-interface thread only.

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QString>

#include "desktop/open_request.h"
#include "platform/ini_file.h"
#include "platform/tray_icon.h"

namespace program {

// The item role of a station list entry (the main window's, and the settings
// window's copy) that holds the station's name, where it is known; the
// entry's text is its address.
inline constexpr int kStationNameRole = Qt::UserRole + 2;

class MainWindow {
public:
    // The window's height: the full one (618 px outside) shows the playlist,
    // the short one (318 px) leaves it out.
    enum class HeightMode { Full, Short };

    // Which control takes the address Play opens: the edit, or the station
    // list ("Item").
    enum class AddressMode { Edit, Item };

    // The captions the interface language changes: the main window's, and
    // the titles of the station search and titles windows it opens.
    enum class Caption {
        AddUrl,
        AddPlaylist,
        Play,
        Stop,
        Pause,
        Help,
        CloseToTray,
        Settings,
        About,
        WhatsNew,
        Record,
        FindStations,
        FindStationsTitle,
        GoLive,
        Titles,
        TitlesTitle,
    };

    // An entry of the station list.
    struct Station {
        QString address;
        // The bytes the settings file held it as, whatever their charset;
        // none for a preset or a station added in this run.
        std::optional<QByteArray> stored;
        QString name;         // empty where not known
        bool runOnly = false; // opened from outside for this run only
    };

    // Shows or leaves out the playlist and sets the window's height to match.
    virtual void SetHeightMode(HeightMode mode) = 0;
    // Moves the load line to the foot of a window of `mode`. Apart from
    // SetHeightMode: the settings window moves it once the mode is stored.
    virtual void PlaceLoadLine(HeightMode mode) = 0;
    virtual void SetAddressMode(AddressMode mode) = 0;
    virtual void SetClockShown(bool shown) = 0;
    // Whether a new station title is announced while the window is hidden.
    virtual void SetTitleNotices(bool on) = 0;
    // Moves the volume slider, whose handler applies it (percent).
    virtual void SetVolume(int percent) = 0;

    // The station list, in its order.
    virtual std::vector<Station> Stations() const = 0;
    // Replaces the list; its first entry, if any, becomes the current one.
    virtual void SetStations(const std::vector<Station> &stations) = 0;
    virtual void AppendStation(const Station &station) = 0;
    // Replaces the entry at `index`, which exists.
    virtual void SetStation(int index, const Station &station) = 0;

    virtual void SetCaption(Caption caption, const QString &text) = 0;

    // Plays `address` as if it were typed into the address edit and Play
    // pressed, in either address mode.
    virtual void PlayAsTyped(const QString &address) = 0;
    // Plays what the desktop or a window asks for, as Play does: from the
    // address edit or, in Item mode, as the current station. A refused
    // request only says why in the header line.
    virtual void OpenStation(const desktop::OpenRequest &request) = 0;

    // The colour of the spectrum's bars and marks.
    virtual QColor SpectrumColour() const = 0;
    virtual void SetSpectrumColour(const QColor &colour) = 0;

    // The main window's settings-file object, open for the whole run;
    // nullptr when the window's creation handler failed before opening it.
    virtual const platform::IniFile *SettingsFile() const = 0;

    // Sends `notice` as a desktop notification whose default action,
    // labelled `action`, runs `invoked`; where no notification server takes
    // it, `undelivered` runs instead (desktop::DesktopLink::Announce).
    virtual void Announce(const platform::Balloon &notice, const QString &action,
                          std::function<void()> invoked, std::function<void()> undelivered) = 0;

protected:
    // Not destroyed through this interface: the window set owns the window.
    ~MainWindow() = default;
};

// The main window while it exists, else nullptr. The window set sets it
// once the main window is created and clears it before destroying it.
MainWindow *TheMainWindow();
void SetTheMainWindow(MainWindow *window);

} // namespace program
