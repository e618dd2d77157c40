#include "app/main.h"

#include <cmath>
#include <utility>

#include <QAbstractSlider>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include "app/window_set.h"
#include "audio/audio.h"
#include "desktop/icy_title.h"
#include "platform/error_display.h"
#include "platform/form_magnet.h"
#include "platform/formats.h"
#include "platform/shell_open.h"
#include "platform/text.h"
#include "platform/window_style.h"
#include "playback/equa.h"
#include "playback/rec.h"
#include "playback/status_figures.h"
#include "playback/strinfo.h"
#include "playback/timeshift.h"
#include "program/identity.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "updates/update.h"
#include "windows/about.h"
#include "windows/chcolor.h"
#include "windows/find_stations.h"
#include "windows/links.h"
#include "windows/plugin.h"
#include "windows/titles.h"
#include "windows/webstream.h"
#include "windows/whatsnew.h"

TForm1 *Form1 = nullptr;

namespace {

// The design's outer window height includes a title bar and borders of this
// many pixels; the settings file stores outer heights (618 and 318).
constexpr int kFrameOverhead_px = 34;
constexpr int kClientWidth_px = 288;
// How far behind live: a small line over the elapsed time's right end, on
// the clock's row (the elapsed time fills the room to its right).
constexpr int kBehindTop_px = 184;
constexpr int kBehindRight_px = 8;
// The header line's room, from its left edge to the spectrum's.
constexpr int kHeaderRoom_px = 176 - 16 - 4;
// The title's room, from its left edge to the window's right margin.
constexpr int kTitleRoom_px = kClientWidth_px - 16 - 8;
// How often the header and MPRIS follow the channel's state: while it plays
// or is held, once a second on the second, as the refresh ticks, so that
// both share the thread's wake-up; while it is stalled, the header counts
// the wait for the next try down and the sound's return shows at once.
constexpr int kStatePoll_ms = 1000;
// The time-shift buffer's steps: Left and Right, and with Shift.
constexpr double kSeek_s = 10.0;
constexpr double kLongSeek_s = 60.0;
constexpr int kStalledPoll_ms = 100;

const QColor kLime(0, 255, 0);
constexpr int kTrayWatch_ms = 2000;

// The outer heights of the two height modes, and where the load line stands
// at the foot of each.
constexpr int kFullHeight_px = 618;
constexpr int kShortHeight_px = 318;
constexpr int kFullLoadLineTop_px = 560;
constexpr int kShortLoadLineTop_px = 264;

// The item roles of a JvComboBox1 station beside program::kStationNameRole:
// the bytes the settings file held it as (Qt::UserRole, the item's data),
// and, true, that it was opened from outside (the command line, a second
// start, MPRIS) for this run only, so that the settings file's station list
// leaves it out.
constexpr int kStoredStationRole = Qt::UserRole;
constexpr int kRunOnlyStationRole = Qt::UserRole + 1;

void setTextColour(QWidget *widget, const QColor &colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

// Shows `text` in `label` within `room_px`, its control characters escaped:
// condensed as far as the label condenses, and when that is not enough,
// elided at `elide` (the end of a message, the middle of a title, whose
// both ends tell); whole in the tooltip.
void showFitted(platform::Label *label, const QString &text, int room_px, Qt::TextElideMode elide) {
    const QString shown = platform::EscapeControls(text);
    if (label->toolTip() == shown)
        return;
    QFont narrowest = label->font();
    narrowest.setStretch(platform::kNarrowestStretch);
    const QFontMetrics metrics(narrowest);
    // The label's own measure decides: its margins and the rounding of the
    // stretch it picks take a few pixels more than the metrics say.
    int budget_px = room_px;
    for (int tries = 0; tries < 4; ++tries) {
        label->setText(metrics.elidedText(shown, elide, budget_px));
        const int over_px = label->width() - room_px;
        if (over_px <= 0)
            break;
        budget_px -= over_px;
    }
    label->setToolTip(shown);
}

} // namespace

TForm1::TForm1(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Velotune Player"));
    platform::SetFixedWindow(this, platform::Border::SingleFixed, kClientWidth_px, 584);
    platform::SetBlackWindow(this);
    // The recording and equalizer windows snap to this one.
    platform::FormMagnet::SetMainWindow(this);

    createControls();
    createMenus();
    createSeekKeys();
    connectHandlers();
    createDesktopLink();
    platform::RunGuarded([this] { FormCreate(); });
    // Where the desktop does not place windows, the first showing is centred.
    platform::CenterOnScreen(this);
}

void TForm1::createControls() {
    JvLabel1 = new platform::Label(this, 16, 16);
    JvLabel1->SetFitWidth(kHeaderRoom_px);
    JvLabel2 = new platform::Label(this, 16, 40);
    JvLabel6 = new platform::Label(this, 16, 64);
    JvLabel6->SetFitWidth(kTitleRoom_px);
    setTextColour(JvLabel6, kLime);
    JvLabel6->setContextMenuPolicy(Qt::CustomContextMenu);

    PaintBox1 = new platform::PaintBox(this);
    PaintBox1->setGeometry(176, 8, 105, 49);

    // The captions stop short of the controls they name.
    JvLabel3 = new platform::Label(this, 8, 96, QStringLiteral("Add URL:"));
    JvLabel3->SetFitWidth(64 - 8 - 2);
    JvEdit1 = new QLineEdit(this);
    JvEdit1->setGeometry(64, 96, 217, 19);
    platform::SetFlatBlack(JvEdit1);

    JvComboBox1 = new QComboBox(this);
    JvComboBox1->setGeometry(64, 96, 217, 21);
    // The open list too: white on black, the chosen entry highlighted.
    JvComboBox1->setStyleSheet(
        QStringLiteral("QComboBox { background: black; color: white; border: 1px solid #808080; }"
                       "QComboBox QAbstractItemView { background: black; color: white; "
                       "selection-background-color: #000080; selection-color: white; }"));
    JvComboBox1->addItems({QStringLiteral("http://ice1.somafm.com/groovesalad-128-mp3"),
                           QStringLiteral("http://ice1.somafm.com/dronezone-128-mp3"),
                           QStringLiteral("http://ice1.somafm.com/groovesalad-128-aac")});
    JvComboBox1->setCurrentIndex(0);
    JvComboBox1->setContextMenuPolicy(Qt::CustomContextMenu);
    JvComboBox1->hide();

    JvLabel4 = new platform::Label(this, 8, 128, QStringLiteral("Add Playlist:"));
    JvLabel4->SetFitWidth(72 - 8 - 2);
    JvFilenameEdit1 = new platform::FileNameEdit(this);
    JvFilenameEdit1->setGeometry(72, 128, 209, 19);
    platform::SetFlatBlack(JvFilenameEdit1->Edit());

    VolPerLbl = new platform::Label(this, 8, 152);
    setTextColour(VolPerLbl, kLime);
    JvTrackBar1 = new QSlider(Qt::Horizontal, this);
    JvTrackBar1->setGeometry(40, 152, 249, 25);
    JvTrackBar1->setRange(0, 100);
    JvTrackBar1->setValue(100);

    DateTimeLbl = new platform::Label(this, 8, 184);
    SecLbl = new platform::Label(this, 192, 200);
    SecLbl->setFont(platform::PixelFont(16, true));
    setTextColour(SecLbl, kLime);
    BehindLbl = new platform::Label(this, 0, kBehindTop_px);
    setTextColour(BehindLbl, kLime);

    JvLabel5 = new platform::Label(this, 8, 208, QStringLiteral("Velotune team:"));
    JvLabel5->SetFitWidth(88 - 8 - 2);
    JvLinkLabel1 = new platform::Label(this, 88, 208, QStringLiteral("velotune.example"));
    QFont link = JvLinkLabel1->font();
    link.setUnderline(true);
    JvLinkLabel1->setFont(link);
    JvLinkLabel1->SetFitWidth(97);
    setTextColour(JvLinkLabel1, QColor(0, 0, 255));
    JvLinkLabel1->setCursor(Qt::PointingHandCursor);
    JvLinkLabel1->installEventFilter(this);

    JvBitBtn1 = platform::BlackTextButton(this, QStringLiteral("Play"), QRect(8, 232, 75, 25));
    JvBitBtn2 = platform::BlackTextButton(this, QStringLiteral("Stop"), QRect(88, 232, 75, 25));
    JvBitBtn3 = platform::BlackTextButton(this, QStringLiteral("Pause"), QRect(168, 232, 75, 25));

    JvPlaylist1 = new platform::PlaylistBox(this);
    JvPlaylist1->setGeometry(8, 264, 273, 289);
    JvPlaylist1->setStyleSheet(QStringLiteral("QListView { background: black; color: white; "
                                              "border: 1px solid #808080; }"
                                              "QListView::item { height: 13px; }"));

    CPULabel = new platform::Label(this, 8, 560);

    setTabOrder(JvBitBtn1, JvBitBtn2);
    setTabOrder(JvBitBtn2, JvBitBtn3);
    setTabOrder(JvBitBtn3, JvEdit1);
    setTabOrder(JvEdit1, JvFilenameEdit1->Edit());
    setTabOrder(JvFilenameEdit1->Edit(), JvTrackBar1);
    setTabOrder(JvTrackBar1, JvPlaylist1);
    setTabOrder(JvPlaylist1, JvComboBox1);

    JvTimer1 = new platform::RepeatingTimer(this, 1000);
    statePoll_ = new QTimer(this);
    statePoll_->setTimerType(Qt::VeryCoarseTimer);
    statePoll_->setInterval(kStatePoll_ms);
    opener_ = new playback::StreamOpener(this);
    titles_ = new playback::TitleLog(playback::TitleLog::DefaultPath(),
                                     playback::TitleLog::kDefaultBound_rows, this);
}

void TForm1::createMenus() {
    PopupMenu1 = new QMenu(this);
    Help1 = PopupMenu1->addAction(QStringLiteral("Help"));
    Settings1 = PopupMenu1->addAction(QStringLiteral("Settings..."));
    Closetotray1 = PopupMenu1->addAction(QStringLiteral("Close to tray"));
    Record1 = PopupMenu1->addAction(QStringLiteral("Record"));
    Golive1 = PopupMenu1->addAction(QStringLiteral("Go live"));
    Language1 = PopupMenu1->addMenu(QStringLiteral("Language"));
    English1 = Language1->addAction(QStringLiteral("English"));
    Russian1 = Language1->addAction(QStringLiteral("Russian"));
    WebStreaming1 = PopupMenu1->addAction(QStringLiteral("Web Streaming"));
    Format1 = PopupMenu1->addMenu(QStringLiteral("Format"));
    auto *formats = new QActionGroup(this);
    formats->setExclusive(true);
    MP3MP41 = Format1->addAction(QStringLiteral("MP3/MP4"));
    AAC1 = Format1->addAction(QStringLiteral("AAC"));
    AC31 = Format1->addAction(QStringLiteral("AC3"));
    for (QAction *format : {MP3MP41, AAC1, AC31}) {
        format->setCheckable(true);
        formats->addAction(format);
    }
    MP3MP41->setChecked(true);
    Plugins1 = PopupMenu1->addAction(QStringLiteral("Plugins"));
    Equalizer1 = PopupMenu1->addAction(QStringLiteral("Equalizer"));
    History1 = PopupMenu1->addAction(QStringLiteral("History"));
    Findstations1 = PopupMenu1->addAction(QStringLiteral("Find stations..."));
    Titles1 = PopupMenu1->addAction(QStringLiteral("Titles..."));
    PopupMenu1->addSeparator();
    Whatsnew1 = PopupMenu1->addAction(QStringLiteral("What's new..."));
    PopupMenu1->addSeparator();
    About1 = PopupMenu1->addAction(QStringLiteral("About"));
    Updates1 = PopupMenu1->addAction(QStringLiteral("Updates..."));
    PopupMenu1->addSeparator();
    Exit1 = PopupMenu1->addAction(QStringLiteral("Exit"));

    PopupMenu2 = new QMenu(this);
    Changecolor1 = PopupMenu2->addAction(QStringLiteral("Change color..."));
    PopupMenu3 = new QMenu(this);
    Streaminfo1 = PopupMenu3->addAction(QStringLiteral("Stream info"));
    PopupMenu4 = new QMenu(this);
    SaveURL1 = PopupMenu4->addAction(QStringLiteral("Save URL..."));

    CoolTrayIcon1 = new platform::TrayIcon(this, program::Icon());
    CoolTrayIcon1->SetToolTip(QStringLiteral("Velotune Player"));
    CoolTrayIcon1->SetMenu(PopupMenu1);
    CoolTrayIcon1->SetVisible(true);
    // While the window is hidden in the tray, checks now and then that the
    // tray is still there (a few wake-ups only while hidden).
    trayWatch_ = new QTimer(this);
    trayWatch_->setTimerType(Qt::VeryCoarseTimer); // on the second, with the refresh
    trayWatch_->setInterval(kTrayWatch_ms);
    connect(trayWatch_, &QTimer::timeout, this, &TForm1::keepAWayBack);
}

void TForm1::connectHandlers() {
    using platform::ConnectHandler;
    ConnectHandler(JvBitBtn1, &QPushButton::clicked, this, &TForm1::JvBitBtn1Click);
    ConnectHandler(JvPlaylist1, &platform::PlaylistBox::Click, this, &TForm1::JvBitBtn1Click);
    ConnectHandler(JvBitBtn2, &QPushButton::clicked, this, &TForm1::JvBitBtn2Click);
    ConnectHandler(JvBitBtn3, &QPushButton::clicked, this, &TForm1::JvBitBtn3Click);
    ConnectHandler(JvComboBox1, &QComboBox::activated, this, &TForm1::JvComboBox1Click);
    ConnectHandler(JvTrackBar1, &QSlider::valueChanged, this, &TForm1::JvTrackBar1Change);
    ConnectHandler(MP3MP41, &QAction::triggered, this, &TForm1::MP3MP41Click);
    ConnectHandler(AAC1, &QAction::triggered, this, &TForm1::AAC1Click);
    ConnectHandler(AC31, &QAction::triggered, this, &TForm1::AC31Click);
    ConnectHandler(JvFilenameEdit1, &platform::FileNameEdit::ButtonClick, this,
                   &TForm1::JvFilenameEdit1ButtonClick);
    ConnectHandler(SaveURL1, &QAction::triggered, this, &TForm1::SaveURL1Click);
    ConnectHandler(JvTimer1, &platform::RepeatingTimer::Timer, this, &TForm1::JvTimer1Timer);
    ConnectHandler(statePoll_, &QTimer::timeout, this, &TForm1::showChannelState);
    ConnectHandler(opener_, &playback::StreamOpener::Opened, this, &TForm1::streamOpened);
    ConnectHandler(opener_, &playback::StreamOpener::Failed, this, &TForm1::streamFailed);

    ConnectHandler(Help1, &QAction::triggered, this, &TForm1::Help1Click);
    ConnectHandler(English1, &QAction::triggered, this, &TForm1::English1Click);
    ConnectHandler(Russian1, &QAction::triggered, this, &TForm1::Russian1Click);
    ConnectHandler(Settings1, &QAction::triggered, this, &TForm1::Settings1Click);
    ConnectHandler(Closetotray1, &QAction::triggered, this, &TForm1::Closetotray1Click);
    ConnectHandler(CoolTrayIcon1, &platform::TrayIcon::Click, this, &TForm1::CoolTrayIcon1Click);
    ConnectHandler(Record1, &QAction::triggered, this, &TForm1::Record1Click);
    ConnectHandler(Golive1, &QAction::triggered, this, &TForm1::Golive1Click);
    ConnectHandler(WebStreaming1, &QAction::triggered, this, &TForm1::WebStreaming1Click);
    ConnectHandler(Plugins1, &QAction::triggered, this, &TForm1::Plugins1Click);
    ConnectHandler(Equalizer1, &QAction::triggered, this, &TForm1::Equalizer1Click);
    ConnectHandler(History1, &QAction::triggered, this, &TForm1::History1Click);
    ConnectHandler(Findstations1, &QAction::triggered, this, &TForm1::Findstations1Click);
    ConnectHandler(Titles1, &QAction::triggered, this, &TForm1::Titles1Click);
    ConnectHandler(Whatsnew1, &QAction::triggered, this, &TForm1::Whatsnew1Click);
    ConnectHandler(About1, &QAction::triggered, this, &TForm1::About1Click);
    ConnectHandler(Updates1, &QAction::triggered, this, &TForm1::Updates1Click);
    ConnectHandler(Changecolor1, &QAction::triggered, this, &TForm1::Changecolor1Click);
    ConnectHandler(Streaminfo1, &QAction::triggered, this, &TForm1::Streaminfo1Click);
    ConnectHandler(Exit1, &QAction::triggered, this, &TForm1::Exit1Click);
    // Every new channel plays at the volume the slider shows.
    ConnectHandler(&playback::ChannelEvents::Instance(), &playback::ChannelEvents::ChannelOpened,
                   this, &TForm1::setVolumeOf);

    connect(PaintBox1, &platform::PaintBox::ContextMenuRequested, PopupMenu2,
            [this](const QPoint &at) { PopupMenu2->popup(at); });
    connect(JvLabel6, &QWidget::customContextMenuRequested, PopupMenu3,
            [this](const QPoint &at) { PopupMenu3->popup(JvLabel6->mapToGlobal(at)); });
    connect(JvComboBox1, &QWidget::customContextMenuRequested, PopupMenu4,
            [this](const QPoint &at) { PopupMenu4->popup(JvComboBox1->mapToGlobal(at)); });
}

void TForm1::createDesktopLink() {
    desktop::PlayerActions actions;
    actions.play = platform::Guarded([this] { JvBitBtn1Click(); });
    actions.pause = platform::Guarded([this] { JvBitBtn3Click(); });
    actions.stop = platform::Guarded([this] { JvBitBtn2Click(); });
    actions.raise = platform::Guarded([this] { CoolTrayIcon1Click(); });
    actions.quit = platform::Guarded([this] { Exit1Click(); });
    // The slider's own handler applies the volume and reports it back.
    actions.setVolume = [this](double volume) {
        JvTrackBar1->setValue(static_cast<int>(std::lround(volume * 100.0)));
    };
    actions.openUri = [this](const QString &uri) {
        const desktop::OpenRequest request = desktop::ReadOpenRequest(uri, QDir::currentPath());
        if (request.refusal.isEmpty()) {
            platform::RunGuarded([&] {
                CoolTrayIcon1Click();
                OpenStation(request);
            });
        }
        return request.refusal;
    };
    actions.canPlay = [this] {
        return !CurrentURL.isEmpty() || (JvEdit1->isModified() && !JvEdit1->text().isEmpty());
    };
    actions.canSeek = [] {
        return playback::CanSeek(CurrentChannel);
    };
    actions.seekBy = [this](qint64 offset_us) {
        bool moved = false;
        platform::RunGuarded([&] { moved = moveInBuffer(playback::SeekBy, offset_us); });
        return moved;
    };
    actions.seekTo = [this](qint64 position_us) {
        bool moved = false;
        platform::RunGuarded([&] { moved = moveInBuffer(playback::SeekTo, position_us); });
        return moved;
    };
    actions.position_us = [] {
        const double seconds = BASS_ChannelBytes2Seconds(
            CurrentChannel, BASS_ChannelGetPosition(CurrentChannel, BASS_POS_BYTE));
        return static_cast<qint64>(seconds * 1e6);
    };
    Desktop = new desktop::DesktopLink(this, CoolTrayIcon1, QDBusConnection::sessionBus(), actions);
}

void TForm1::FormCreate() {
    MainIni.emplace(settings::OpenSettingsFile());
    JvTrackBar1->setValue(MainIni->ReadInteger(QStringLiteral("Volume"), QStringLiteral("Default"),
                                               settings::kDefaultVolume));
    const QString mode = MainIni->ReadString(QStringLiteral("main"), QStringLiteral("URLMode"),
                                             QStringLiteral("Edit"));
    if (mode == QStringLiteral("Edit")) {
        JvEdit1->show();
        JvComboBox1->hide();
    } else if (mode == QStringLiteral("Item")) {
        JvEdit1->hide();
        JvComboBox1->show();
    }
    BASS_Init(BASS_DEVICE_DEFAULT_OUTPUT, 44100, 0, this, nullptr);
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    playback::ApplyShiftMinutes(MainIni->ReadInteger(
        QStringLiteral("timeshift"), QStringLiteral("Minutes"), playback::kDefaultShiftMinutes));
    // Only heights between the two designed ones (318: no playlist, 618)
    // make a window that shows its controls; others are damage, read as 618.
    const int stored_px =
        MainIni->ReadInteger(QStringLiteral("design"), QStringLiteral("heightform"), 618);
    SetOuterHeight(stored_px >= 318 && stored_px <= 618 ? stored_px : 618);
    JvPlaylist1->setVisible(
        MainIni->ReadBool(QStringLiteral("design"), QStringLiteral("playlist"), true));
    VolPerLbl->setText(QString::number(JvTrackBar1->value()) + u'%');
    showSeen(); // the clock, the resting spectrum and the load, before the first tick
}

void TForm1::SetOuterHeight(int outer_px) {
    setFixedSize(kClientWidth_px, std::max(0, outer_px - kFrameOverhead_px));
}

playback::StreamFormat TForm1::MarkedFormat() const {
    if (AAC1->isChecked())
        return playback::StreamFormat::Aac;
    if (AC31->isChecked())
        return playback::StreamFormat::Ac3;
    return playback::StreamFormat::Mp3Mp4;
}

void TForm1::SetHeightMode(HeightMode mode) {
    const bool full = mode == HeightMode::Full;
    JvPlaylist1->setVisible(full);
    SetOuterHeight(full ? kFullHeight_px : kShortHeight_px);
}

void TForm1::PlaceLoadLine(HeightMode mode) {
    CPULabel->move(CPULabel->x(),
                   mode == HeightMode::Full ? kFullLoadLineTop_px : kShortLoadLineTop_px);
}

void TForm1::showBehind(const QString &text) {
    BehindLbl->setText(text);
    BehindLbl->adjustSize();
    BehindLbl->move(kClientWidth_px - kBehindRight_px - BehindLbl->width(), kBehindTop_px);
}

void TForm1::SetAddressMode(AddressMode mode) {
    const bool edit = mode == AddressMode::Edit;
    JvEdit1->setVisible(edit);
    JvComboBox1->setVisible(!edit);
}

void TForm1::SetClockShown(bool shown) {
    DateTimeLbl->setVisible(shown);
}

void TForm1::SetTitleNotices(bool on) {
    Desktop->SetTitleNotices(on);
}

void TForm1::SetVolume(int percent) {
    JvTrackBar1->setValue(percent);
}

std::vector<program::MainWindow::Station> TForm1::Stations() const {
    std::vector<Station> stations;
    stations.reserve(static_cast<std::size_t>(JvComboBox1->count()));
    for (int i = 0; i < JvComboBox1->count(); ++i) {
        Station station;
        station.address = JvComboBox1->itemText(i);
        if (const QVariant stored = JvComboBox1->itemData(i, kStoredStationRole); stored.isValid())
            station.stored = stored.toByteArray();
        station.name = JvComboBox1->itemData(i, program::kStationNameRole).toString();
        station.runOnly = JvComboBox1->itemData(i, kRunOnlyStationRole).toBool();
        stations.push_back(std::move(station));
    }
    return stations;
}

void TForm1::SetStations(const std::vector<Station> &stations) {
    JvComboBox1->clear();
    for (const Station &station : stations)
        AppendStation(station);
    JvComboBox1->setCurrentIndex(JvComboBox1->count() > 0 ? 0 : -1);
}

void TForm1::AppendStation(const Station &station) {
    JvComboBox1->addItem(station.address);
    SetStation(JvComboBox1->count() - 1, station);
}

// The name shows as the entry's tooltip too. Only what differs reaches the
// list's model: a stored list of thousands is set entry by entry at start.
void TForm1::SetStation(int index, const Station &station) {
    const auto set = [this, index](int role, const QVariant &value) {
        if (JvComboBox1->itemData(index, role) != value)
            JvComboBox1->setItemData(index, value, role);
    };
    set(Qt::DisplayRole, station.address);
    set(kStoredStationRole, station.stored ? QVariant(*station.stored) : QVariant());
    const QVariant name = station.name.isEmpty() ? QVariant() : QVariant(station.name);
    set(program::kStationNameRole, name);
    set(Qt::ToolTipRole, name);
    set(kRunOnlyStationRole, station.runOnly ? QVariant(true) : QVariant());
}

void TForm1::SetCaption(Caption caption, const QString &text) {
    switch (caption) {
    case Caption::AddUrl:
        JvLabel3->setText(text);
        return;
    case Caption::AddPlaylist:
        JvLabel4->setText(text);
        return;
    case Caption::Play:
        JvBitBtn1->setText(text);
        return;
    case Caption::Stop:
        JvBitBtn2->setText(text);
        return;
    case Caption::Pause:
        JvBitBtn3->setText(text);
        return;
    case Caption::Help:
        Help1->setText(text);
        return;
    case Caption::CloseToTray:
        Closetotray1->setText(text);
        return;
    case Caption::Settings:
        Settings1->setText(text);
        return;
    case Caption::About:
        About1->setText(text);
        return;
    case Caption::WhatsNew:
        Whatsnew1->setText(text);
        return;
    case Caption::Record:
        Record1->setText(text);
        return;
    case Caption::GoLive:
        Golive1->setText(text);
        return;
    case Caption::FindStations:
        Findstations1->setText(text);
        return;
    case Caption::FindStationsTitle:
        Form14->setWindowTitle(text);
        return;
    case Caption::Titles:
        Titles1->setText(text);
        return;
    case Caption::TitlesTitle:
        Form15->setWindowTitle(text);
        return;
    }
}

void TForm1::Announce(const platform::Balloon &notice, const QString &action,
                      std::function<void()> invoked, std::function<void()> undelivered) {
    Desktop->Announce(notice, action, std::move(invoked), std::move(undelivered));
}

void TForm1::JvBitBtn1Click() {
    // A live station held by Pause goes on where it was: its buffer kept
    // listening, and a fresh connection would throw that away.
    const bool sameAddress = !JvEdit1->isModified() || JvEdit1->text() == CurrentURL;
    if (sameAddress && playback::ResumesWhereHeld(CurrentChannel)) {
        resume();
        return;
    }
    std::optional<QString> history;
    if (JvEdit1->isModified()) {
        CurrentURL = JvEdit1->text();
        history = playback::HistoryLine(QDate::currentDate(), JvEdit1->text());
    }
    startOpening(std::move(history));
}

void TForm1::OpenStation(const desktop::OpenRequest &request) {
    if (!request.refusal.isEmpty()) {
        showHeader(request.refusal);
        return;
    }
    if (!JvComboBox1->isHidden()) {
        int index = JvComboBox1->findText(request.url);
        if (index < 0) {
            JvComboBox1->insertItem(0, request.url);
            JvComboBox1->setItemData(0, true, kRunOnlyStationRole);
            index = 0;
        }
        JvComboBox1->setCurrentIndex(index);
        CurrentURL = request.url;
        startOpening(playback::HistoryLine(QDate::currentDate(), request.url));
        return;
    }
    PlayAsTyped(request.url);
}

void TForm1::PlayAsTyped(const QString &address) {
    JvEdit1->setText(address);
    JvEdit1->setModified(true);
    JvBitBtn1Click();
}

void TForm1::JvBitBtn2Click() {
    if (opener_->Cancel()) {
        showHeader(QString());
        Desktop->Stopped();
    } else if (BASS_ChannelStop(CurrentChannel)) {
        Desktop->Stopped();
    }
}

void TForm1::JvBitBtn3Click() {
    // Pause again resumes what its buffer held.
    if (playback::ResumesWhereHeld(CurrentChannel)) {
        resume();
        return;
    }
    if (BASS_ChannelPause(CurrentChannel))
        Desktop->Paused();
}

void TForm1::resume() {
    if (BASS_ChannelPlay(CurrentChannel, false))
        Desktop->StatusSeen(desktop::PlaybackStatus::Playing);
    showFigures();
}

void TForm1::Golive1Click() {
    if (playback::GoLive(CurrentChannel))
        moved();
}

void TForm1::SeekBy(double seconds) {
    if (playback::SeekBy(CurrentChannel, seconds))
        moved();
}

bool TForm1::moveInBuffer(bool (*seek)(uint32_t, double), qint64 us) {
    // MPRIS announces the move itself (Seeked) once it is made.
    if (!seek(CurrentChannel, static_cast<double>(us) / 1e6))
        return false;
    showFigures();
    return true;
}

void TForm1::moved() {
    showFigures();
    Desktop->PositionJumped();
}

void TForm1::createSeekKeys() {
    const auto key = [this](QKeyCombination keys, std::function<void()> action) {
        auto *shortcut = new QShortcut(QKeySequence(keys), this);
        connect(shortcut, &QShortcut::activated, this, [this, keys, action = std::move(action)] {
            // The volume slider keeps its own keys; an edit keeps them
            // anyway, as Qt lets it override a shortcut.
            if (auto *slider = qobject_cast<QAbstractSlider *>(focusWidget())) {
                QKeyEvent press(QEvent::KeyPress, keys.key(), keys.keyboardModifiers());
                QCoreApplication::sendEvent(slider, &press);
                return;
            }
            platform::RunGuarded(action);
        });
    };
    key(Qt::Key_Left, [this] { SeekBy(-kSeek_s); });
    key(Qt::Key_Right, [this] { SeekBy(kSeek_s); });
    key(Qt::SHIFT | Qt::Key_Left, [this] { SeekBy(-kLongSeek_s); });
    key(Qt::SHIFT | Qt::Key_Right, [this] { SeekBy(kLongSeek_s); });
    key(Qt::Key_End, [this] { Golive1Click(); });
}

void TForm1::JvComboBox1Click() {
    CurrentURL = JvComboBox1->currentText();
    startOpening(std::nullopt);
}

void TForm1::startOpening(std::optional<QString> history) {
    stallShown_ = false;
    stationName_.clear();
    const bool opening = opener_->Open(MarkedFormat());
    // The channel that was current has gone: so have its figures and title.
    showFigures();
    if (!opening) {
        pendingHistory_.reset();
        showHeader(QString());
        Desktop->StreamOpened(CurrentURL, false);
        return;
    }
    pendingHistory_ = std::move(history);
    showHeader(playback::ConnectingLine(CurrentURL));
    Desktop->StreamConnecting();
}

void TForm1::showHeader(const QString &line) {
    showFitted(JvLabel1, line, kHeaderRoom_px, Qt::ElideRight);
}

void TForm1::streamOpened(uint32_t channel) {
    const int listed = JvComboBox1->findText(CurrentURL);
    stationName_ = listed >= 0 ? JvComboBox1->itemData(listed, program::kStationNameRole).toString()
                               : QString();
    if (stationName_.isEmpty())
        stationName_ = playback::IcyName(channel, CurrentURL);
    if (stationName_.isEmpty())
        stationName_ = CurrentURL;
    showHeader(playback::HeaderLine(channel));
    Desktop->StreamOpened(CurrentURL, true);
    if (pendingHistory_)
        Form11->AppendHistory(*std::exchange(pendingHistory_, std::nullopt));
    showFigures();
    statePoll_->start();
}

void TForm1::streamFailed(int code, const QString &line) {
    showHeader(line);
    showFigures();
    // The history holds what was heard: an address that did not play
    // leaves no line.
    pendingHistory_.reset();
    if (code == BASS_ERROR_CANCEL) {
        Desktop->Stopped();
        return;
    }
    Desktop->StreamOpened(CurrentURL, false);
}

void TForm1::setVolumeOf(uint32_t channel) {
    BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL,
                             static_cast<float>(JvTrackBar1->value()) / 100.0f);
}

void TForm1::JvTrackBar1Change() {
    setVolumeOf(CurrentChannel);
    VolPerLbl->setText(QString::number(JvTrackBar1->value()) + u'%');
    Desktop->VolumeChanged(static_cast<double>(JvTrackBar1->value()) / 100.0);
}

void TForm1::MP3MP41Click() {
    MP3MP41->setChecked(true);
}

void TForm1::AAC1Click() {
    AAC1->setChecked(true);
}

void TForm1::AC31Click() {
    AC31->setChecked(true);
}

void TForm1::JvFilenameEdit1ButtonClick() {
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Browse"), JvFilenameEdit1->text(),
        platform::QtFileFilter(QStringLiteral("Playlists|*.m3u;*.aac;*.asx;*.pls")));
    if (path.isEmpty())
        return;
    const QStringList entries = playback::ReadPlaylistFile(path);
    JvFilenameEdit1->setText(path);
    JvPlaylist1->SetItems(entries);
}

void TForm1::SaveURL1Click() {
    const QString path = QFileDialog::getSaveFileName(
        this, QString(), QString(),
        platform::QtFileFilter(QStringLiteral("All audio|*.aac;*.mp3;*.m3u8")));
    if (path.isEmpty())
        return;
    QStringList stations;
    for (int i = 0; i < JvComboBox1->count(); ++i)
        stations << JvComboBox1->itemText(i);
    playback::WriteStationList(path, stations);
}

void TForm1::JvTimer1Timer() {
    // The title and the state go to MPRIS whether or not the window shows.
    showFigures();
    showChannelState();
    if (onScreen())
        showSeen();
}

bool TForm1::onScreen() const {
    return isVisible() && !isMinimized() && windowHandle() != nullptr &&
           windowHandle()->isExposed();
}

void TForm1::showSeen() {
    const QDateTime now = QDateTime::currentDateTime();
    DateTimeLbl->setText(platform::FormatLongTime(now.time()) + u' ' +
                         platform::FormatShortDate(now.date()));
    std::array<float, 513> FFTData{};
    BASS_ChannelGetData(CurrentChannel, FFTData.data(), BASS_DATA_FFT1024);
    Visualize(FFTData.data(), 0, -5);
    CPULabel->setText(playback::LoadText(BASS_GetCPU()));
}

void TForm1::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Back from the tray: current at once, not at the next tick.
    showSeen();
}

void TForm1::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && !isMinimized() && isVisible())
        showSeen();
}

void TForm1::showFigures() {
    const QString title = playback::MetadataText(CurrentChannel, CurrentURL);
    showFitted(JvLabel6, title, kTitleRoom_px, Qt::ElideMiddle);
    Desktop->MetadataSeen(title);
    logTitle(title);
    // Until the channel has played something there is nothing to measure.
    if (!playback::HasPlayed(CurrentChannel)) {
        SecLbl->setText(QString());
        showBehind(QString());
        JvLabel2->setText(QString());
        return;
    }
    SecLbl->setText(playback::ElapsedText(CurrentChannel, platform::TimeSeparator()));
    showBehind(playback::BehindText(CurrentChannel, platform::TimeSeparator()));
    JvLabel2->setText(QString::number(playback::BitrateKbps(CurrentChannel)) +
                      QStringLiteral(" kbps"));
}

void TForm1::logTitle(const QString &metadata) {
    // The title as MPRIS and the notifications name it.
    const QString title = desktop::StreamTitle(metadata);
    if (CurrentChannel != 0 && !title.isEmpty())
        titles_->Heard(stationName_, CurrentURL, title);
}

void TForm1::showChannelState() {
    // While connecting, the label says so and MPRIS says Playing.
    if (opener_->Connecting())
        return;
    if (CurrentChannel == 0)
        statePoll_->stop();
    const uint32_t state = BASS_ChannelIsActive(CurrentChannel);
    if (state == BASS_ACTIVE_STALLED) {
        const char *reason = nullptr;
        uint32_t wait_ms = 0;
        const uint32_t tries = BASS_StreamGetReconnects(CurrentChannel, &reason, &wait_ms);
        showHeader(playback::StallLine(
            tries, wait_ms, reason ? platform::DecodeText(QByteArray(reason)) : QString()));
        stallShown_ = true;
    } else if (stallShown_) {
        showHeader(playback::HeaderLine(CurrentChannel));
        stallShown_ = false;
    }
    Desktop->StatusSeen(state == BASS_ACTIVE_PAUSED    ? desktop::PlaybackStatus::Paused
                        : state == BASS_ACTIVE_STOPPED ? desktop::PlaybackStatus::Stopped
                                                       : desktop::PlaybackStatus::Playing);
    // A stalled channel is silent: MPRIS names no title meanwhile.
    Desktop->SoundSeen(state != BASS_ACTIVE_STALLED);
    Desktop->SeekableSeen(playback::CanSeek(CurrentChannel));
    const bool stalled = state == BASS_ACTIVE_STALLED;
    const int every_ms = stalled ? kStalledPoll_ms : kStatePoll_ms;
    if (statePoll_->interval() != every_ms) {
        statePoll_->setTimerType(stalled ? Qt::CoarseTimer : Qt::VeryCoarseTimer);
        statePoll_->setInterval(every_ms); // starts over when running
    }
}

void TForm1::Visualize(const float *spectrum, int x_px, int y_px) {
    const playback::SpectrumLevels before = spectrum_;
    spectrum_.Update(spectrum, PaintBox1->height());
    // Silence, or a spectrum that held still: the box already shows it.
    const Drawn drawn{x_px, y_px, spectrumColour_};
    if (drawn_ == drawn && spectrum_ == before)
        return;
    drawn_ = drawn;
    playback::DrawSpectrum(PaintBox1->Canvas(), spectrum_, x_px, y_px, spectrumColour_);
    PaintBox1->update();
}

void TForm1::Help1Click() {
    platform::ShellOpen(QString::fromLatin1(program::kHomePage));
}

void TForm1::English1Click() {
    Form2->LangsBox->setCurrentIndex(0);
    Form2->LangsBoxChange();
}

void TForm1::Russian1Click() {
    Form2->LangsBox->setCurrentIndex(1);
    Form2->LangsBoxChange();
}

void TForm1::Settings1Click() {
    platform::ShowModal(Form2, this);
}

void TForm1::Closetotray1Click() {
    // Without an icon in a tray there would be no way back to a hidden window.
    if (CoolTrayIcon1->Shown()) {
        hide();
        trayWatch_->start();
    } else {
        showMinimized();
    }
}

void TForm1::CoolTrayIcon1Click() {
    trayWatch_->stop();
    showNormal();
    raise();
    activateWindow();
}

void TForm1::keepAWayBack() {
    if (isVisible()) {
        trayWatch_->stop();
    } else if (!CoolTrayIcon1->Shown()) {
        // The tray went away with the icon that led back to the window.
        trayWatch_->stop();
        showMinimized();
    }
}

void TForm1::Record1Click() {
    platform::ShowModal(Form3, this);
}

void TForm1::WebStreaming1Click() {
    platform::ShowModal(Form6, this);
}

void TForm1::Plugins1Click() {
    platform::ShowModal(Form8, this);
}

void TForm1::Equalizer1Click() {
    platform::ShowModal(Form10, this);
}

void TForm1::History1Click() {
    platform::ShowModal(Form11, this);
}

// Not modal: the listener keeps playing from this window meanwhile.
void TForm1::Findstations1Click() {
    Form14->ShowRaised();
}

// Not modal: new titles come in while it is open.
void TForm1::Titles1Click() {
    Form15->ShowRaised();
}

void TForm1::Whatsnew1Click() {
    platform::ShowModal(Form4, this);
}

void TForm1::About1Click() {
    platform::ShowModal(Form5, this);
}

void TForm1::Updates1Click() {
    platform::ShowModal(Form12, this);
}

void TForm1::Changecolor1Click() {
    platform::ShowModal(Form7, this);
}

void TForm1::Streaminfo1Click() {
    platform::ShowModal(Form9, this);
}

void TForm1::JvLinkLabel1Click() {
    platform::ShellOpen(QString::fromLatin1(program::kHomePage));
}

void TForm1::Exit1Click() {
    // quit() would first ask the windows to close, and the main window
    // declines while "Close to tray" is on: Exit ends the program whatever
    // that says. A modal window open meanwhile (Exit from the tray's menu)
    // closes first.
    for (QWidget *window : QApplication::topLevelWidgets())
        if (window->isModal() && window->isVisible())
            window->hide();
    QCoreApplication::exit(0);
}

void TForm1::contextMenuEvent(QContextMenuEvent *event) {
    PopupMenu1->popup(event->globalPos());
}

void TForm1::closeEvent(QCloseEvent *event) {
    if (Form2 && Form2->JvCheckBox1->isChecked()) {
        event->ignore();
        platform::RunGuarded([this] { Closetotray1Click(); });
        return;
    }
    event->accept();
    QApplication::quit();
}

bool TForm1::eventFilter(QObject *watched, QEvent *event) {
    if (watched == JvLinkLabel1 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        platform::RunGuarded([this] { JvLinkLabel1Click(); });
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
