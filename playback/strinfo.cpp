/*
 * Builds the stream info dialog and keeps its five lines current. A one-second repeating timer
 * calls JvTimer1Timer, which rewrites each label from the global CurrentChannel and CurrentURL
 * through the playback helpers. The OK button closes the dialog through accept. The labels keep no
 * state of their own: every tick replaces each text, so a change of channel shows within a second.
 */
#include "playback/strinfo.h"

#include "audio/audio.h"
#include "platform/error_display.h"
#include "platform/window_style.h"
#include "playback/levelling.h"
#include "playback/status_figures.h"
#include "playback/stream_player.h"
#include "playback/timeshift.h"

// Starts null; nothing in this file assigns it.
TForm9 *Form9 = nullptr;

TForm9::TForm9(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form9"));
    setWindowTitle(QStringLiteral("Stream info"));
    platform::SetFixedWindow(this, platform::Border::Dialog, 271, 223);
    setFont(platform::PixelFont(11));

    // The lines run to the window's right edge at most; a longer title is
    // condensed rather than cut.
    JvLabel1 = new platform::Label(this, 8, 16, QStringLiteral("Name:"));
    JvLabel2 = new platform::Label(this, 8, 40, QStringLiteral("Bitrate:"));
    JvLabel3 = new platform::Label(this, 8, 64, QStringLiteral("Server:"));
    LoudnessLabel = new platform::Label(this, 8, 88, QStringLiteral("Loudness:"));
    ShiftLabel = new platform::Label(this, 8, 112, QStringLiteral("Time-shift:"));
    // The fit width is the 271-pixel window less 8 pixels on each side, so a line that starts at x
    // 8 stops at x 263.
    for (platform::Label *line : {JvLabel1, JvLabel2, JvLabel3, LoudnessLabel, ShiftLabel})
        line->SetFitWidth(255);
    JvBitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    JvBitBtn1->setGeometry(88, 192, 105, 25);
    JvBitBtn1->setDefault(true);
    JvBitBtn1->setFocus();
    JvTimer1 = new platform::RepeatingTimer(this, 1000, true);

    using platform::ConnectHandler;
    ConnectHandler(JvBitBtn1, &QPushButton::clicked, this, &TForm9::JvBitBtn1Click);
    ConnectHandler(JvTimer1, &platform::RepeatingTimer::Timer, this, &TForm9::JvTimer1Timer);
}

void TForm9::JvTimer1Timer() {
    JvLabel1->setText(QStringLiteral("Name: ") +
                      playback::MetadataText(CurrentChannel, CurrentURL));
    // Until the channel has played, the label stays bare with no number.
    JvLabel2->setText(playback::HasPlayed(CurrentChannel)
                          ? QStringLiteral("Bitrate: ") +
                                QString::number(playback::BitrateKbps(CurrentChannel)) +
                                QStringLiteral(" kbps")
                          : QStringLiteral("Bitrate:"));
    const QString server = playback::ServerText(CurrentChannel, CurrentURL);
    // An empty server text leaves the label without its trailing space.
    JvLabel3->setText(server.isEmpty() ? QStringLiteral("Server:")
                                       : QStringLiteral("Server: ") + server);
    LoudnessLabel->setText(playback::LoudnessLine(CurrentChannel));
    ShiftLabel->setText(playback::ShiftLine(CurrentChannel));
}

void TForm9::JvBitBtn1Click() {
    accept();
}
