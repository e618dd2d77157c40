#pragma once

// The recording window: writes what the playing stream plays to a WAV, MP3
// or Ogg Vorbis file, or the station's own bytes as received. (unit rec)
// User-interface thread only.
//
// The window keeps no recording of its own, only which files its Starts
// write: Start and Stop address the
// channel CurrentChannel holds when they are pressed, and the progress bar
// shows whatever that channel's encoder is doing: busy while audio reaches
// the file, still and marked "Paused" while none does (the channel held,
// stopped or waiting for its station), empty once the encoder has stopped.
// Start asks before it replaces a file that exists and is not the one being
// written.
//
// "A file per title" records instead a file per song into the folder of the
// file named (BASS_Encode_StartSplit): each title change of what is heard
// starts a file named after the title, cut in the pause between the songs;
// "Keep partial songs" keeps the first song (joined mid-way) and the one
// Stop ends, marked "(partial)", rather than deleting them. Both are kept
// in the settings file's [record] section (PerTitle, KeepPartial) once the
// window set hands it over (UseSettings), with CutWindow: the seconds
// before and after a change in which the cut seeks the pause. When a
// recording stops by itself (a full disk, a folder gone), the progress bar
// says why.

#include <cstdint>
#include <optional>
#include <vector>

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QRadioButton>

#include "platform/controls.h"
#include "platform/ini_file.h"

class TForm3 : public QDialog {
    Q_OBJECT

public:
    explicit TForm3(QWidget *parent = nullptr);

    QRadioButton *JvRadioButton1; // "MP3"
    QRadioButton *JvRadioButton2; // "WAV"
    QRadioButton *JvRadioButton3; // "OGG"
    // The station's own bytes, without decoding and encoding again
    // (BASS_ENCODE_AS_RECEIVED): its quality, a fraction of the work.
    QRadioButton *AsReceivedButton; // "As received"
    platform::Label *JvLabel1;
    platform::FileNameEdit *JvFilenameEdit1;
    platform::ProgressBar *JvProgressBar1;
    QPushButton *JvBitBtn1; // "Start"
    QPushButton *JvBitBtn2; // "Stop"
    QCheckBox *JvCheckBox1; // "A file per title"
    QCheckBox *JvCheckBox2; // "Keep partial songs"

    void JvBitBtn1Click();
    void JvBitBtn2Click();
    void JvFilenameEdit1ButtonClick();
    void JvCheckBox1Click();
    void JvCheckBox2Click();
    // Brings the progress bar up to date with CurrentChannel's encoder.
    void ShowProgress();
    // Reads the recording options from `settings` and writes them there
    // whenever they change from now on.
    void UseSettings(const platform::IniFile &settings);
    // The cut's window, seconds each side of a title change.
    double CutWindowSeconds() const { return cutWindow_s_; }
    // The folder recordings go to: that of the file named, else the
    // user's music folder (else home).
    QString RecordingFolder() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Whether Start may write `path`: asks before replacing a file that
    // exists and that no recording of this run writes now.
    bool mayWrite(const QString &path);

    // The recordings this window started, by the file's canonical path.
    struct Writing {
        QString file;
        uint32_t encoder;
    };
    std::vector<Writing> writing_;
    platform::RepeatingTimer *progressTimer_;
    std::optional<platform::IniFile> settings_;
    double cutWindow_s_;
    // Why the last Start could not start, shown until the next.
    QString refused_;
    // What the last progress tick saw: the channel, and the bytes its
    // encoder had taken in (0 channel: nothing seen yet, so audio counts as
    // flowing).
    uint32_t seenChannel_ = 0;
    uint64_t seenTaken_ = 0;
};

// The progress bar's text for a recording of `seconds` that has written
// `bytes`: "00:01:23 · 1.9 MB", or "Paused · 00:01:23 · 1.9 MB" while no
// audio is `flowing`.
QString RecordingProgressText(double seconds, quint64 bytes, bool flowing = true);

// The settings file's [record] CutWindow when it has none, and its bounds.
inline constexpr int kDefaultCutWindowSeconds = 6;
inline constexpr int kMaxCutWindowSeconds = 60;

extern TForm3 *Form3;
