#pragma once

// The recording window: writes what the playing stream plays to a WAV, MP3
// or Ogg Vorbis file. (unit rec)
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

#include <cstdint>
#include <vector>

#include <QDialog>
#include <QPushButton>
#include <QRadioButton>

#include "platform/controls.h"

class TForm3 : public QDialog {
    Q_OBJECT

public:
    explicit TForm3(QWidget *parent = nullptr);

    QRadioButton *JvRadioButton1; // "MP3"
    QRadioButton *JvRadioButton2; // "WAV"
    QRadioButton *JvRadioButton3; // "OGG"
    platform::Label *JvLabel1;
    platform::FileNameEdit *JvFilenameEdit1;
    platform::ProgressBar *JvProgressBar1;
    QPushButton *JvBitBtn1; // "Start"
    QPushButton *JvBitBtn2; // "Stop"

    void JvBitBtn1Click();
    void JvBitBtn2Click();
    void JvFilenameEdit1ButtonClick();
    // Brings the progress bar up to date with CurrentChannel's encoder.
    void ShowProgress();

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

extern TForm3 *Form3;
