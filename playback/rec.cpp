/*
 * Builds the recording window and runs encoders on CurrentChannel. Start takes the format from the
 * radio buttons. It then starts either one encoder to the named file, asking first before it
 * replaces a file that is not already being written, or a split encoder that starts a file per
 * title, using the station text and the cut window read from settings. A 500 ms timer calls
 * ShowProgress, which compares the encoder's input count with the one seen at the tick before to
 * tell flowing audio from a pause, and once the encoder stops shows the library's fault or the
 * refusal. The check boxes store their state only after UseSettings has run.
 */
#include "playback/rec.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QStandardPaths>

#include "audio/audio.h"
#include "platform/error_display.h"
#include "platform/form_magnet.h"
#include "platform/formats.h"
#include "platform/text.h"
#include "platform/window_style.h"
#include "playback/status_figures.h"
#include "playback/stream_player.h"

TForm3 *Form3 = nullptr;

namespace {

const QString kRecordSection = QStringLiteral("record");
const QString kPerTitleKey = QStringLiteral("PerTitle");
const QString kKeepPartialKey = QStringLiteral("KeepPartial");
const QString kCutWindowKey = QStringLiteral("CutWindow");

QCheckBox *checkBox(QWidget *parent, const QString &caption, const QRect &geometry) {
    auto *box = new QCheckBox(caption, parent);
    box->setGeometry(geometry);
    return box;
}

// A radio button with its caption on the left, as the window lays them out.
QRadioButton *formatButton(QWidget *parent, const QString &caption, const QRect &geometry) {
    auto *button = new QRadioButton(caption, parent);
    button->setLayoutDirection(Qt::RightToLeft);
    button->setGeometry(geometry);
    return button;
}

} // namespace

TForm3::TForm3(QWidget *parent)
    : QDialog(parent), cutWindow_s_(static_cast<double>(kDefaultCutWindowSeconds)) {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Record Radio"));
    platform::SetFixedWindow(this, platform::Border::Dialog, 274, 184);
    platform::SetBlackWindow(this);

    JvRadioButton1 = formatButton(this, QStringLiteral("MP3"), QRect(8, 16, 43, 17));
    JvRadioButton2 = formatButton(this, QStringLiteral("WAV"), QRect(60, 16, 46, 17));
    JvRadioButton3 = formatButton(this, QStringLiteral("OGG"), QRect(114, 16, 45, 17));
    AsReceivedButton = formatButton(this, QStringLiteral("As received"), QRect(168, 16, 97, 17));
    // WAV is checked at first; PCM is also the format JvBitBtn1Click falls back to when no other
    // button is checked.
    JvRadioButton2->setChecked(true);
    JvLabel1 = new platform::Label(this, 8, 48, QStringLiteral("File name:"));
    JvLabel1->SetFitWidth(54); // clear of the edit at 64
    JvFilenameEdit1 = new platform::FileNameEdit(this);
    JvFilenameEdit1->setGeometry(64, 48, 201, 19);
    JvFilenameEdit1->Edit()->setReadOnly(false);
    platform::SetFlatBlack(JvFilenameEdit1->Edit());
    JvProgressBar1 = new platform::ProgressBar(this);
    JvProgressBar1->setGeometry(8, 72, 257, 17);
    // A range of 0..1 at value 0 shows an empty, still bar; ShowProgress switches to 0..0, Qt's
    // busy bar, while audio flows.
    JvProgressBar1->setRange(0, 1);
    JvProgressBar1->setValue(0);
    JvProgressBar1->setTextVisible(true);
    JvProgressBar1->setAlignment(Qt::AlignCenter);
    JvProgressBar1->setFormat(QString());
    JvBitBtn1 = platform::BlackTextButton(this, QStringLiteral("Start"), QRect(56, 104, 75, 25));
    JvBitBtn2 = platform::BlackTextButton(this, QStringLiteral("Stop"), QRect(144, 104, 75, 25));
    JvCheckBox1 = checkBox(this, QStringLiteral("A file per title"), QRect(8, 140, 257, 17));
    JvCheckBox2 = checkBox(this, QStringLiteral("Keep partial songs"), QRect(24, 160, 241, 17));
    JvCheckBox2->setChecked(true);
    // Keeping partial songs only matters per title, so the box is disabled until that is checked.
    JvCheckBox2->setEnabled(false);
    new platform::FormMagnet(this);
    // Ticks while the window shows or a recording runs (the bar knows
    // whether audio still flows by comparing ticks); brought up to date
    // when the window opens.
    progressTimer_ = new platform::RepeatingTimer(this, 500);
    // Stopped at once, so the timer runs only after Start or while the window is shown.
    progressTimer_->Stop();

    using platform::ConnectHandler;
    ConnectHandler(JvBitBtn1, &QPushButton::clicked, this, &TForm3::JvBitBtn1Click);
    ConnectHandler(JvBitBtn2, &QPushButton::clicked, this, &TForm3::JvBitBtn2Click);
    ConnectHandler(JvCheckBox1, &QCheckBox::clicked, this, &TForm3::JvCheckBox1Click);
    ConnectHandler(JvCheckBox2, &QCheckBox::clicked, this, &TForm3::JvCheckBox2Click);
    ConnectHandler(JvFilenameEdit1, &platform::FileNameEdit::ButtonClick, this,
                   &TForm3::JvFilenameEdit1ButtonClick);
    ConnectHandler(progressTimer_, &platform::RepeatingTimer::Timer, this, &TForm3::ShowProgress);
}

void TForm3::JvBitBtn1Click() {
    uint32_t format = BASS_ENCODE_PCM;
    if (JvRadioButton1->isChecked())
        format = BASS_ENCODE_MP3;
    else if (JvRadioButton3->isChecked())
        format = BASS_ENCODE_OGG;
    else if (AsReceivedButton->isChecked())
        format = BASS_ENCODE_AS_RECEIVED;
    // Cleared so that a refusal from an earlier start is not shown for this one.
    refused_.clear();
    const QString shown = JvFilenameEdit1->text();
    // The path exactly as shown, in the file system's encoding.
    const QByteArray path = QFile::encodeName(shown);
    if (JvCheckBox1->isChecked()) {
        // Never replaces a file, so there is nothing to ask.
        const QByteArray station = playback::ServerText(CurrentChannel, CurrentURL).toUtf8();
        const auto window = static_cast<float>(cutWindow_s_);
        // `station` lives until the end of this block, so the pointer taken from it stays valid
        // through the StartSplit call.
        const EncodeSplit split{station.constData(), window, window, JvCheckBox2->isChecked()};
        BASS_Encode_StartSplit(CurrentChannel, path.constData(), format, &split);
    } else {
        if (!mayWrite(shown))
            return;
        const uint32_t encoder =
            BASS_Encode_Start(CurrentChannel, path.constData(), format, nullptr, nullptr);
        // Only a started encoder is recorded. It is recorded by its canonical path so that
        // mayWrite matches the same file when it is named by a relative path or through a link.
        if (encoder != 0)
            writing_.push_back({QFileInfo(shown).canonicalFilePath(), encoder});
    }
    // The error code is read just after whichever start ran above, to tell a refused as-received
    // recording apart from other failures.
    if (format == BASS_ENCODE_AS_RECEIVED && CurrentChannel != 0 &&
        BASS_ErrorGetCode() == BASS_ERROR_NOTAVAIL)
        refused_ = QStringLiteral("As received needs the time-shift buffer and an MP3, AAC or "
                                  "AC3 station");
    // Plays the channel so the encoder receives audio. ShowProgress runs now rather than at the
    // first tick, 500 ms later.
    BASS_ChannelPlay(CurrentChannel, false);
    seenChannel_ = 0; // audio flows from the moment it starts
    ShowProgress();
    progressTimer_->Start();
}

QString TForm3::RecordingFolder() const {
    const QString named = JvFilenameEdit1->text().trimmed();
    // The folder of the named file (for "/tmp/a.mp3", "/tmp"), else the user's Music folder, else
    // home when there is none.
    if (!named.isEmpty())
        return QFileInfo(named).absolutePath();
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    return music.isEmpty() ? QDir::homePath() : music;
}

bool TForm3::mayWrite(const QString &path) {
    // With no stream nothing is started, so nothing can be lost.
    if (CurrentChannel == 0 || !QFileInfo(path).isFile())
        return true;
    // Finished encoders are dropped first, so a file whose recording has ended is asked about
    // again.
    std::erase_if(writing_, [](const Writing &w) {
        return BASS_Encode_IsActive(w.encoder) != BASS_ACTIVE_PLAYING;
    });
    // Starting again on the file being written goes on with that recording.
    const QString file = QFileInfo(path).canonicalFilePath();
    if (std::any_of(writing_.begin(), writing_.end(),
                    [&file](const Writing &w) { return w.file == file; }))
        return true;
    QMessageBox question(QMessageBox::Question, QGuiApplication::applicationDisplayName(),
                         QStringLiteral("%1 exists. Replace it?").arg(path),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setDefaultButton(QMessageBox::No);
    // No is the default, and closing the box does not return Yes, so only an explicit Yes replaces
    // the file.
    return question.exec() == QMessageBox::Yes;
}

void TForm3::JvBitBtn2Click() {
    // After the stop, ShowProgress shows any fault and stops the timer if the window is hidden.
    BASS_Encode_Stop(CurrentChannel);
    ShowProgress();
}

void TForm3::JvCheckBox1Click() {
    JvCheckBox2->setEnabled(JvCheckBox1->isChecked());
    // settings_ stays empty until UseSettings runs, so clicks before then are not stored.
    if (settings_)
        settings_->WriteBool(kRecordSection, kPerTitleKey, JvCheckBox1->isChecked());
}

void TForm3::JvCheckBox2Click() {
    if (settings_)
        settings_->WriteBool(kRecordSection, kKeepPartialKey, JvCheckBox2->isChecked());
}

void TForm3::UseSettings(const platform::IniFile &settings) {
    JvCheckBox1->setChecked(settings.ReadBool(kRecordSection, kPerTitleKey, false));
    JvCheckBox2->setChecked(settings.ReadBool(kRecordSection, kKeepPartialKey, true));
    JvCheckBox2->setEnabled(JvCheckBox1->isChecked());
    // A stored value outside 0..kMaxCutWindowSeconds is clamped to that range: -5 becomes 0.
    cutWindow_s_ = static_cast<double>(
        std::clamp(settings.ReadInteger(kRecordSection, kCutWindowKey, kDefaultCutWindowSeconds), 0,
                   kMaxCutWindowSeconds));
    // Set last; from here on the check boxes write their changes to the settings.
    settings_.emplace(settings);
}

void TForm3::JvFilenameEdit1ButtonClick() {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Browse"), JvFilenameEdit1->text(),
                                     platform::QtFileFilter(QStringLiteral("All files (*.*)|*.*")));
    if (!path.isEmpty())
        JvFilenameEdit1->setText(path);
}

void TForm3::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // Brings the bar up to date at once on opening. The timer runs while the window shows, and
    // ShowProgress stops it once the window is hidden and no encoder runs.
    ShowProgress();
    progressTimer_->Start();
}

void TForm3::ShowProgress() {
    // Any state other than playing, including having no encoder at all, shows the stopped bar.
    if (BASS_Encode_IsActive(CurrentChannel) != BASS_ACTIVE_PLAYING) {
        JvProgressBar1->setRange(0, 1);
        JvProgressBar1->setValue(0);
        // Stopped by itself: why, until Stop.
        const char *fault = BASS_Encode_GetFault(CurrentChannel);
        const QString why =
            fault != nullptr && *fault != '\0' ? QString::fromUtf8(fault) : refused_;
        JvProgressBar1->setFormat(why);
        JvProgressBar1->setToolTip(why);
        seenChannel_ = 0;
        if (!isVisible())
            progressTimer_->Stop(); // nothing to follow, nobody to show it to
        return;
    }
    const uint64_t taken = BASS_Encode_GetCount(CurrentChannel, BASS_ENCODE_COUNT_IN);
    const uint64_t written = BASS_Encode_GetCount(CurrentChannel, BASS_ENCODE_COUNT_OUT);
    // The encoder takes in only audio that plays: while the channel is held,
    // stopped or starved, its count stands still.
    const bool flowing = seenChannel_ != CurrentChannel || taken != seenTaken_;
    seenChannel_ = CurrentChannel;
    seenTaken_ = taken;
    // Busy while audio flows (a stream has no length to fill the bar
    // towards), still while it does not.
    JvProgressBar1->setRange(0, flowing ? 0 : 1);
    JvProgressBar1->setValue(0);
    JvProgressBar1->setFormat(
        RecordingProgressText(BASS_ChannelBytes2Seconds(CurrentChannel, taken),
                              written == static_cast<uint64_t>(-1) ? 0 : written, flowing));
}

QString RecordingProgressText(double seconds, quint64 bytes, bool flowing) {
    const QString figures =
        playback::ElapsedText(seconds, platform::TimeSeparator()) + QStringLiteral(" · ") +
        QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeSIFormat);
    // While no audio flows, the same figures get a "Paused · " prefix.
    return flowing ? figures : QStringLiteral("Paused · ") + figures;
}
