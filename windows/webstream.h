#pragma once

// The web radio window (unit webstream): serves the sound card's input to
// listeners on the network as a Windows Media audio stream. Play copies the
// fields into the streaming output's settings and starts it; Stop ends the
// stream, Pause sends silence until pressed again. A status line tells what
// the output is doing. The "Icecast..." button opens a small dialog that
// chooses an Icecast server the stream is also (or only) sent to; a second
// line tells what that source is doing. User-interface thread only.

#include <memory>

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "broadcast/streamed_out.h"
#include "platform/controls.h"
#include "windows/icecast_dialog.h"

class TForm6 : public QDialog {
    Q_OBJECT

public:
    explicit TForm6(QWidget *parent = nullptr);
    ~TForm6() override;

    platform::GradientHeader *JvGradientHeaderPanel1;
    platform::Label *JvLabel1;
    platform::FileNameEdit *JvFilenameEdit1;
    platform::Label *JvLabel2;
    QLineEdit *JvEdit1;
    platform::Label *JvLabel3;
    QLineEdit *JvEdit2;
    platform::Label *JvLabel4;
    QComboBox *BitrateBox;
    platform::Label *JvLabel5;
    QPushButton *JvBitBtn1;
    QPushButton *JvBitBtn2;
    QPushButton *JvBitBtn3;
    platform::Label *StatusLbl;
    QPushButton *IcecastBtn;
    platform::Label *IcecastLbl;
    TIcecastDialog *IcecastDlg;

    // The capture first: the output reads it until it stops.
    std::unique_ptr<broadcast::TDXAudioIn> DXAudioIn1;
    broadcast::TWMStreamedOut WMStreamedOut1;

    void JvBitBtn1Click();
    void JvBitBtn2Click();
    void JvBitBtn3Click();
    void JvFilenameEdit1ButtonClick();
    // Opens the Icecast dialog; OK stores the choice in the settings file
    // and applies it at once to a stream that runs.
    void IcecastBtnClick();

    // The Icecast choice Play applies: read from the settings file at start.
    IcecastChoice Icecast;

    // Replaces the capture (tests inject a generated tone); only while idle.
    void UseCapture(std::unique_ptr<broadcast::TDXAudioIn> capture);

private:
    // Port and MaxClients from their fields; throws platform::Error
    // "'x' is not a valid integer value" for either.
    void readLocalFields();
    void showStatus();

    // Why Play left Icecast out ("Icecast: no password; not sent"), shown
    // on the Icecast line while the output says nothing of Icecast.
    QString icecastRefused_;
};

extern TForm6 *Form6;
