/*
 * Runs the web radio window: it gathers the file name, local port, client limit, bitrate and
 * Icecast choice into the output WMStreamedOut1, then starts, stops, pauses or reconfigures it.
 * The output reads audio through a plain pointer to DXAudioIn1, which the window owns and
 * UseCapture can replace. The Icecast choice is loaded from the settings file once, at
 * construction, and edited through TIcecastDialog. An accepted edit is saved at once, and a
 * running stream takes it through Reconfigure. Status reaches the two bottom lines through a
 * callback posted back to this thread. icecastRefused_ holds a refusal found here while the output
 * reports no Icecast line of its own.
 */
#include "windows/webstream.h"

#include <QFileDialog>

#include "platform/error_display.h"
#include "platform/ini_file.h"
#include "platform/int_parse.h"
#include "platform/text.h"
#include "platform/window_style.h"
#include "settings/settings_file.h"

TForm6 *Form6 = nullptr;

TForm6::TForm6(QWidget *parent)
    : QDialog(parent), DXAudioIn1(std::make_unique<broadcast::TDXAudioIn>()) {
    setObjectName(QStringLiteral("Form6"));
    setWindowTitle(QStringLiteral("Web radio streaming"));
    platform::SetFixedWindow(this, platform::Border::Dialog, 330, 244);
    platform::SetBlackWindow(this);

    const QColor teal(0, 128, 128);
    JvGradientHeaderPanel1 =
        new platform::GradientHeader(this, QStringLiteral("Create your web radio"), teal, teal);
    JvGradientHeaderPanel1->setGeometry(0, 0, 329, 30);
    JvLabel1 = new platform::Label(this, 104, 40);
    JvLabel1->setFont(platform::PixelFont(11, true));
    JvLabel1->setText(QStringLiteral("Web radio streaming"));
    JvFilenameEdit1 = new platform::FileNameEdit(this);
    JvFilenameEdit1->setGeometry(48, 64, 233, 19);
    JvFilenameEdit1->Edit()->setReadOnly(false);
    platform::SetFlatBlack(JvFilenameEdit1->Edit());
    JvLabel2 = new platform::Label(this, 56, 96, QStringLiteral("Port:"));
    JvEdit1 = new QLineEdit(this);
    JvEdit1->setGeometry(96, 96, 169, 19);
    platform::SetFlatBlack(JvEdit1);
    JvLabel3 = new platform::Label(this, 24, 128, QStringLiteral("MaxClients:"));
    JvEdit2 = new QLineEdit(this);
    JvEdit2->setGeometry(96, 128, 169, 19);
    platform::SetFlatBlack(JvEdit2);
    JvLabel4 = new platform::Label(this, 40, 160, QStringLiteral("Bitrate:"));
    BitrateBox = new QComboBox(this);
    BitrateBox->setGeometry(88, 160, 57, 21);
    // The item order must match kBitrates in JvBitBtn1Click, which maps the index, not the text,
    // to a bitrate.
    BitrateBox->addItems({QStringLiteral("64"), QStringLiteral("128"), QStringLiteral("192"),
                          QStringLiteral("256"), QStringLiteral("320")});
    BitrateBox->setCurrentIndex(0);
    JvLabel5 = new platform::Label(this, 152, 160, QStringLiteral("kbps"));

    JvBitBtn1 = platform::BlackTextButton(this, QStringLiteral("Play"), QRect(48, 200, 75, 25));
    JvBitBtn2 = platform::BlackTextButton(this, QStringLiteral("Stop"), QRect(128, 200, 75, 25));
    JvBitBtn3 = platform::BlackTextButton(this, QStringLiteral("Pause"), QRect(208, 200, 75, 25));
    // Below the buttons: what the output is doing, or why it is not.
    StatusLbl = new platform::Label(this, 8, 229);
    // Beside the bitrate, in the Pause button's column, so that the original
    // controls keep their places; its line goes in the free row above the
    // buttons.
    IcecastBtn =
        platform::BlackTextButton(this, QStringLiteral("Icecast..."), QRect(208, 160, 75, 21));
    IcecastLbl = new platform::Label(this, 8, 184);
    // The longest lines ("... or mount in use, retrying in 30 s") are
    // condensed to the window's width rather than cut.
    IcecastLbl->SetFitWidth(314);
    IcecastDlg = new TIcecastDialog(this);
    const QString settings_path = settings::SettingsFilePath();
    // Read once here. Later changes come only through IcecastBtnClick, which also saves them.
    Icecast =
        LoadIcecastChoice(platform::IniFile(settings_path), IcecastPasswordPath(settings_path));

    setTabOrder(JvBitBtn1, JvBitBtn2);
    setTabOrder(JvBitBtn2, JvBitBtn3);
    setTabOrder(JvBitBtn3, JvFilenameEdit1->Edit());
    setTabOrder(JvFilenameEdit1->Edit(), JvEdit1);
    setTabOrder(JvEdit1, JvEdit2);
    setTabOrder(JvEdit2, BitrateBox);
    setTabOrder(BitrateBox, IcecastBtn);

    WMStreamedOut1.Input = DXAudioIn1.get();
    // Posted to this thread, where showStatus reads the status: the output
    // calls back from its worker too.
    WMStreamedOut1.SetStatusCallback(
        [this] { QMetaObject::invokeMethod(this, &TForm6::showStatus, Qt::QueuedConnection); });

    using platform::ConnectHandler;
    ConnectHandler(JvBitBtn1, &QPushButton::clicked, this, &TForm6::JvBitBtn1Click);
    ConnectHandler(JvBitBtn2, &QPushButton::clicked, this, &TForm6::JvBitBtn2Click);
    ConnectHandler(JvBitBtn3, &QPushButton::clicked, this, &TForm6::JvBitBtn3Click);
    ConnectHandler(JvFilenameEdit1, &platform::FileNameEdit::ButtonClick, this,
                   &TForm6::JvFilenameEdit1ButtonClick);
    ConnectHandler(IcecastBtn, &QPushButton::clicked, this, &TForm6::IcecastBtnClick);
}

TForm6::~TForm6() {
    // The callback is removed first, so Stop's own status changes queue nothing for a window being
    // destroyed.
    WMStreamedOut1.SetStatusCallback(nullptr);
    WMStreamedOut1.Stop();
}

void TForm6::UseCapture(std::unique_ptr<broadcast::TDXAudioIn> capture) {
    // The output is stopped before the old capture is destroyed, because Input still points at it.
    // Nothing restarts here; the next Play starts the output again.
    WMStreamedOut1.Stop();
    DXAudioIn1 = std::move(capture);
    WMStreamedOut1.Input = DXAudioIn1.get();
}

void TForm6::JvBitBtn1Click() {
    static constexpr uint32_t kBitrates[] = {64, 128, 192, 256, 320};
    // For example, index 2 gives 192. An index of -1 (no item) keeps the previous DesiredBitrate.
    const int index = BitrateBox->currentIndex();
    if (index >= 0 && index < 5)
        WMStreamedOut1.DesiredBitrate = kBitrates[index];
    WMStreamedOut1.FileName = JvFilenameEdit1->text().toStdString();
    // Icecast settings the dialog did not check (an older or edited
    // settings file, a password not remembered) leave Icecast out, not the
    // local server; the Icecast line says why.
    const std::string refused =
        Icecast.send ? broadcast::CheckIcecastSettings(Icecast.Settings()) : std::string();
    // The stream serves from this computer when it is not sending to Icecast at all, or when the
    // choice asks for both.
    const bool local = !Icecast.send || Icecast.serve_locally;
    icecastRefused_.clear();
    if (!refused.empty()) {
        // For example, a refusal "Invalid mount name" with local serving reads "Invalid mount
        // name; not sent", and the stream starts without Icecast. Without local serving it reads
        // "Invalid mount name; not started", and nothing starts.
        icecastRefused_ = QString::fromStdString(refused) +
                          (local ? QStringLiteral("; not sent") : QStringLiteral("; not started"));
        if (!local) {
            // Nothing would be served, so only the status is refreshed.
            showStatus();
            return;
        }
    }
    // The port and client fields are read only when serving locally, so an Icecast-only stream
    // ignores what they hold.
    if (local)
        readLocalFields();
    WMStreamedOut1.SendToIcecast = Icecast.send && refused.empty();
    WMStreamedOut1.Icecast = Icecast.Settings();
    WMStreamedOut1.ServeLocally = Icecast.serve_locally;
    WMStreamedOut1.StationName = Icecast.name.toStdString();
    WMStreamedOut1.Start();
    showStatus();
}

void TForm6::readLocalFields() {
    // The same 32 bits in the unsigned settings; the output checks the range.
    WMStreamedOut1.Port = static_cast<uint32_t>(platform::StrToInt(JvEdit1->text()));
    WMStreamedOut1.MaxClients = static_cast<uint32_t>(platform::StrToInt(JvEdit2->text()));
}

void TForm6::JvBitBtn2Click() {
    // Stopping clears any refusal, so the Icecast line falls back to the output's own status.
    icecastRefused_.clear();
    WMStreamedOut1.Stop();
    showStatus();
}

void TForm6::JvBitBtn3Click() {
    // Pause flips whatever state the output reports, so one button both pauses and resumes.
    WMStreamedOut1.SetPaused(!WMStreamedOut1.Status().paused);
}

void TForm6::JvFilenameEdit1ButtonClick() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Browse"), JvFilenameEdit1->text(),
        platform::QtFileFilter(QStringLiteral("Windows Media audio|*.asf;*.wma|All files|*")));
    // An empty path means the file dialog was cancelled, and the field keeps its text.
    if (!path.isEmpty())
        JvFilenameEdit1->setText(path);
}

void TForm6::IcecastBtnClick() {
    IcecastDlg->Show(Icecast);
    if (IcecastDlg->exec() != QDialog::Accepted)
        return;
    // Show leaves the password field empty, so an unchanged password field keeps the current
    // password.
    Icecast = IcecastDlg->Choice(Icecast);
    platform::IniFile ini = settings::OpenSettingsFile();
    // The choice is saved even while the stream is idle. If SaveIcecastChoice throws, the new
    // choice is already in Icecast, but the stream below is not reconfigured.
    SaveIcecastChoice(ini, IcecastPasswordPath(ini.FileName()), Icecast);
    const broadcast::OutputStatus status = WMStreamedOut1.Status();
    // An idle stream picks up the new choice on the next Play.
    if (status.state == broadcast::OutputState::Idle)
        return;
    // The stream running takes the new choice at once: the local server
    // opens on the fields as they are now when it was not serving.
    const bool was_local = WMStreamedOut1.ServeLocally || !WMStreamedOut1.SendToIcecast;
    if (!was_local && (!Icecast.send || Icecast.serve_locally))
        readLocalFields();
    icecastRefused_.clear();
    // Unlike Play, nothing is checked here, because the dialog's OK has already run
    // RefuseIcecastChoice on these fields.
    WMStreamedOut1.SendToIcecast = Icecast.send;
    WMStreamedOut1.Icecast = Icecast.Settings();
    WMStreamedOut1.ServeLocally = Icecast.serve_locally;
    WMStreamedOut1.StationName = Icecast.name.toStdString();
    WMStreamedOut1.Reconfigure();
    showStatus();
}

void TForm6::showStatus() {
    const broadcast::OutputStatus status = WMStreamedOut1.Status();
    StatusLbl->setText(QString::fromStdString(broadcast::StatusLine(status)));
    // The output's own Icecast line takes precedence. When it is empty, the line shows the refusal
    // Play kept, which Stop and reconfiguration clear.
    IcecastLbl->setText(status.icecast.empty() ? icecastRefused_
                                               : QString::fromStdString(status.icecast));
}
