#pragma once

// The player's main window (unit main): the playback controls, the status
// labels and spectrum refreshed once a second, the main menu from which every
// other window is opened modally, and the tray icon. Closing it ends the
// program. The other windows reach it through program::MainWindow. User-
// interface thread only.

#include <array>
#include <optional>

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include "desktop/desktop_link.h"
#include "desktop/open_request.h"
#include "platform/controls.h"
#include "platform/ini_file.h"
#include "platform/tray_icon.h"
#include "playback/stream_player.h"
#include "playback/title_log.h"
#include "playback/visualizer.h"
#include "program/main_window.h"

class TForm1 : public QWidget, public program::MainWindow {
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);

    // Draws the spectrum into PaintBox1: `spectrum` holds at least 128 values.
    void Visualize(const float *spectrum, int x_px, int y_px);

    // Sets the window's outer height as the settings file stores it (title bar
    // and borders of the designed frame included).
    void SetOuterHeight(int outer_px);

    // The format whose item carries the check mark.
    playback::StreamFormat MarkedFormat() const;

    // program::MainWindow
    void SetHeightMode(HeightMode mode) override;
    void PlaceLoadLine(HeightMode mode) override;
    void SetAddressMode(AddressMode mode) override;
    void SetClockShown(bool shown) override;
    void SetTitleNotices(bool on) override;
    void SetVolume(int percent) override;
    std::vector<Station> Stations() const override;
    void SetStations(const std::vector<Station> &stations) override;
    void AppendStation(const Station &station) override;
    void SetStation(int index, const Station &station) override;
    void SetCaption(Caption caption, const QString &text) override;
    void PlayAsTyped(const QString &address) override;
    void OpenStation(const desktop::OpenRequest &request) override;
    QColor SpectrumColour() const override { return spectrumColour_; }
    void SetSpectrumColour(const QColor &colour) override { spectrumColour_ = colour; }
    const platform::IniFile *SettingsFile() const override { return MainIni ? &*MainIni : nullptr; }
    void Announce(const platform::Balloon &notice, const QString &action,
                  std::function<void()> invoked, std::function<void()> undelivered) override;

    // The settings-file object of this window, open for the whole run.
    std::optional<platform::IniFile> MainIni;

    platform::Label *JvLabel1;
    platform::Label *JvLabel2;
    platform::Label *JvLabel6;
    platform::PaintBox *PaintBox1;
    platform::Label *JvLabel3;
    QLineEdit *JvEdit1;
    QComboBox *JvComboBox1;
    platform::Label *JvLabel4;
    platform::FileNameEdit *JvFilenameEdit1;
    platform::Label *VolPerLbl;
    QSlider *JvTrackBar1;
    platform::Label *DateTimeLbl;
    platform::Label *SecLbl;
    // How far behind live the time-shift buffer plays ("-00:01:23"), over
    // the elapsed time; empty at live.
    platform::Label *BehindLbl;
    platform::Label *JvLabel5;
    platform::Label *JvLinkLabel1;
    QPushButton *JvBitBtn1;
    QPushButton *JvBitBtn2;
    QPushButton *JvBitBtn3;
    platform::PlaylistBox *JvPlaylist1;
    platform::Label *CPULabel;

    QMenu *PopupMenu1;
    QAction *Help1;
    QAction *Settings1;
    QAction *Closetotray1;
    QAction *Record1;
    QAction *Golive1;
    QMenu *Language1;
    QAction *English1;
    QAction *Russian1;
    QAction *WebStreaming1;
    QMenu *Format1;
    QAction *MP3MP41;
    QAction *AAC1;
    QAction *AC31;
    QAction *Plugins1;
    QAction *Equalizer1;
    QAction *History1;
    QAction *Findstations1;
    QAction *Titles1;
    QAction *Whatsnew1;
    QAction *About1;
    QAction *Updates1;
    QAction *Exit1;
    QMenu *PopupMenu2;
    QAction *Changecolor1;
    QMenu *PopupMenu3;
    QAction *Streaminfo1;
    QMenu *PopupMenu4;
    QAction *SaveURL1;

    platform::TrayIcon *CoolTrayIcon1;
    platform::RepeatingTimer *JvTimer1;

    // MPRIS on the session bus and title notifications; the handlers below
    // report to it what they did.
    desktop::DesktopLink *Desktop = nullptr;

    // Playback (stream player).
    void JvBitBtn1Click();
    void JvBitBtn2Click();
    void JvBitBtn3Click();
    void JvComboBox1Click();
    void JvTrackBar1Change();
    void MP3MP41Click();
    void AAC1Click();
    void AC31Click();
    void JvFilenameEdit1ButtonClick();
    void SaveURL1Click();
    // Within the time-shift buffer: back to live, and moves by `seconds`
    // (negative: back), as Left and Right (with Shift: a minute) do.
    void Golive1Click();
    void SeekBy(double seconds);

    // Status refresh.
    void JvTimer1Timer();

    // The one owner of stream openings: Play, the station selection, the
    // history window's Play and MPRIS all open through it.
    playback::StreamOpener *Opener() const { return opener_; }

    // Every title the title label shows, with its station (the titles
    // window lists it).
    playback::TitleLog *Titles() const { return titles_; }

    // Navigation.
    void Help1Click();
    void English1Click();
    void Russian1Click();
    void Settings1Click();
    void Closetotray1Click();
    void CoolTrayIcon1Click();
    void Record1Click();
    void WebStreaming1Click();
    void Plugins1Click();
    void Equalizer1Click();
    void History1Click();
    void Findstations1Click();
    void Titles1Click();
    void Whatsnew1Click();
    void About1Click();
    void Updates1Click();
    void Changecolor1Click();
    void Streaminfo1Click();
    void JvLinkLabel1Click();
    void Exit1Click();

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Shows `text` in BehindLbl, its right end at the window's margin.
    void showBehind(const QString &text);
    // Plays the paused CurrentChannel on from where it was held.
    void resume();
    // After a move of the window's own within the time-shift buffer: the
    // figures and MPRIS (Seeked) follow at once.
    void moved();
    // An MPRIS move: `seek` (playback::SeekBy or SeekTo) with `us`
    // microseconds; whether it moved.
    bool moveInBuffer(bool (*seek)(uint32_t, double), qint64 us);
    void createControls();
    // Left and Right move 10 s back and forth in the time-shift buffer
    // (with Shift 60 s) and End goes back to live, wherever the focus is
    // but in an edit or the volume slider, which keep their keys.
    void createSeekKeys();
    void createMenus();
    void connectHandlers();
    void createDesktopLink();
    void FormCreate();
    // Gives `channel` the volume the slider shows.
    void setVolumeOf(uint32_t channel);
    // Opens CurrentURL in the marked format; `history` is the line the
    // history window gets once the opening has come to an end, if any.
    void startOpening(std::optional<QString> history);
    // JvLabel1: the header line, or what the opening or the channel is doing.
    void showHeader(const QString &line);
    // The title, the elapsed time and the bitrate of CurrentChannel; blank
    // figures until it has played something.
    void showFigures();
    // Adds the title of `metadata` to the title log when it is new.
    void logTitle(const QString &metadata);
    void streamOpened(uint32_t channel);
    void streamFailed(int code, const QString &line);
    // The header line or, while the channel is stalled, what it waits for;
    // and MPRIS's status from the channel's state. Polled while there is a
    // channel: once a second, with the refresh, and every kStalledPoll_ms
    // while the channel is stalled, so that the header follows the wait.
    void showChannelState();
    // Whether the window can be seen: shown, not minimised, and exposed
    // (the platform says so of a window that is covered, where it can).
    bool onScreen() const;
    // What only the window shows (the clock, the spectrum, the load): left
    // alone while it cannot be seen, and brought up to date when it can.
    void showSeen();
    // Shows the window hidden in the tray again, minimised, once no tray
    // shows its icon.
    void keepAWayBack();

    playback::SpectrumLevels spectrum_;
    // Where and in which colour the spectrum was last drawn.
    struct Drawn {
        int x_px = 0;
        int y_px = 0;
        QColor colour;
        bool operator==(const Drawn &) const = default;
    };
    std::optional<Drawn> drawn_;
    // The spectrum's bars and marks; yellow unless a colour was chosen.
    QColor spectrumColour_{255, 255, 0};
    playback::StreamOpener *opener_;
    playback::TitleLog *titles_;
    // The station CurrentChannel plays as the title log names it: its name
    // in the station list, else the name it sends, else its address.
    QString stationName_;
    std::optional<QString> pendingHistory_;
    bool stallShown_ = false; // JvLabel1 shows StallLine, not the header
    QTimer *statePoll_;       // runs while there is a channel
    QTimer *trayWatch_;       // runs while the window is hidden in the tray
};

extern TForm1 *Form1;
