/*
 * Builds the settings dialog and ties each control to the main window and the settings file. The
 * constructor lays out the fixed-size controls, connects their handlers and then runs FormCreate.
 * FormCreate opens the file, lists the audio devices and calls showStoredState, which pushes
 * stored values into the controls and the main window with signals blocked, so nothing is written
 * back. After that, each handler applies its change to the main window or to playback and writes
 * it to the file at once. The station list itself lives in the main window; JvComboBox3 mirrors
 * its addresses, and storeStations rewrites the file's stations section from the main window's
 * list.
 */
#include "settings/settings.h"

#include <algorithm>
#include <vector>

#include <QRegularExpression>
#include <QSignalBlocker>

#include "audio/audio.h"
#include "platform/error.h"
#include "platform/error_display.h"
#include "platform/int_parse.h"
#include "platform/text.h"
#include "platform/window_style.h"
#include "playback/levelling.h"
#include "program/main_window.h"
#include "settings/autostart_entry.h"
#include "settings/language.h"
#include "settings/settings_file.h"

// Global pointer through which the language table reaches this dialog's title, tabs and tree;
// nullptr until it is assigned.
TForm2 *Form2 = nullptr;

namespace {

// Keys of ours beside the designed ones (see the README's settings table).
const QString kDesign = QStringLiteral("design");
const QString kCloseToTray = QStringLiteral("closetotray");
const QString kTitleNotices = QStringLiteral("titlenotices");
const QString kAudio = QStringLiteral("Audio");
const QString kDevice = QStringLiteral("Device");
const QString kLevelling = QStringLiteral("Levelling");
// Section of StationN and NameN lines plus Count, read by showStoredState and AddStation and
// rewritten whole by storeStations.
const QString kStations = QStringLiteral("stations");
const QString kStationCount = QStringLiteral("Count");

// File keys count from 1: list index 0 is "Station1".
QString stationKey(int index) {
    return QStringLiteral("Station%1").arg(index + 1);
}

// The name of StationN, beside it; a list of an older version has none.
QString stationNameKey(int index) {
    return QStringLiteral("Name%1").arg(index + 1);
}

// An empty name leaves the entry's data untouched. A known name goes both into the role the main
// window reads and into the tooltip.
void setStationName(QComboBox *list, int index, const QString &name) {
    if (name.isEmpty())
        return;
    list->setItemData(index, name, program::kStationNameRole);
    list->setItemData(index, name, Qt::ToolTipRole);
}

// The main window, whose looks and station list this window governs.
program::MainWindow &mainWindow() {
    // Dereferences the global pointer, so every caller needs the main window to exist.
    return *program::TheMainWindow();
}

QCheckBox *checkBox(QWidget *parent, const QString &caption, int left, int top, int width) {
    auto *box = new QCheckBox(caption, parent);
    box->setGeometry(left, top, width, 17);
    constexpr int kIndicator_px = 20;
    // CondenseToFit gets the box width and a 20 px allowance for the tick mark, and fits the
    // caption to them.
    platform::CondenseToFit(box, caption, width, kIndicator_px);
    return box;
}

QComboBox *dropDown(QWidget *parent, const QStringList &entries, int left, int top, int width) {
    auto *box = new QComboBox(parent);
    box->addItems(entries);
    box->setGeometry(left, top, width, 21);
    return box;
}

// A radio button with its caption on the left.
QRadioButton *radioButton(QWidget *parent, const QString &caption, int left, int top, int width) {
    auto *button = new QRadioButton(caption, parent);
    // The right-to-left direction is what puts the caption before the circle.
    button->setLayoutDirection(Qt::RightToLeft);
    button->setGeometry(left, top, width, 17);
    return button;
}

} // namespace

// The order matters: the controls must exist before handlers connect to them. FormCreate comes
// last because it sets some controls without blocking their signals and relies on those handlers
// to apply the values.
TForm2::TForm2(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Settings"));
    platform::SetFixedWindow(this, platform::Border::Dialog, 527, 313);
    setFont(platform::PixelFont(11));
    createControls();
    connectHandlers();
    platform::RunGuarded([this] { FormCreate(); });
}

// Positions are absolute pixels. The tree fills the left 193 px of the 313 px high window, and the
// header and tabs start at x = 192, so they overlap the tree by 1 px.
void TForm2::createControls() {
    JvSettingsTreeView1 = new QTreeWidget(this);
    JvSettingsTreeView1->setGeometry(0, 0, 193, 313);
    JvSettingsTreeView1->setHeaderHidden(true);
    JvSettingsTreeView1->setRootIsDecorated(false);
    // Five nodes in the same order as the five tabs below. JvSettingsTreeView1Click relies on node
    // i showing tab i, and ApplyLanguage retitles nodes 0 to 3 from tabs 0 to 3.
    for (const char *node : {"Design", "Radio", "Audio", "Updates", "Advanced"})
        JvSettingsTreeView1->addTopLevelItem(
            new QTreeWidgetItem(QStringList{QString::fromLatin1(node)}));

    JvGradientHeaderPanel1 =
        new platform::GradientHeader(this, QStringLiteral("Settings Velotune Player"));
    JvGradientHeaderPanel1->setGeometry(192, 0, 337, 33);

    JvPageControl1 = new QTabWidget(this);
    JvPageControl1->setGeometry(192, 32, 337, 281);
    TabSheet1 = new QWidget;
    TabSheet2 = new QWidget;
    TabSheet3 = new QWidget;
    TabSheet4 = new QWidget;
    TabSheet5 = new QWidget;
    JvPageControl1->addTab(TabSheet1, QStringLiteral("Design"));
    JvPageControl1->addTab(TabSheet2, QStringLiteral("Radio"));
    JvPageControl1->addTab(TabSheet3, QStringLiteral("Audio"));
    JvPageControl1->addTab(TabSheet4, QStringLiteral("Updates"));
    JvPageControl1->addTab(TabSheet5, QStringLiteral("Advanced"));

    // Design
    JvCheckBox1 = checkBox(TabSheet1, QStringLiteral("Close to tray"), 16, 16, 100);
    JvCheckBox2 = checkBox(TabSheet1, QStringLiteral("No playlist"), 16, 48, 100);
    JvGroupBox1 = new QGroupBox(QStringLiteral("Language settings"), TabSheet1);
    JvGroupBox1->setGeometry(16, 80, 257, 97);
    JvLabel1 = new platform::Label(JvGroupBox1, 16, 32, QStringLiteral("Now:"));
    LangsBox =
        dropDown(JvGroupBox1, {QStringLiteral("English"), QStringLiteral("Russian")}, 48, 32, 161);
    JvLabel2 = new platform::Label(JvGroupBox1, 16, 64, QStringLiteral("Add:"));
    AddLangBox =
        dropDown(JvGroupBox1,
                 {QStringLiteral("Spanish"), QStringLiteral("German"), QStringLiteral("French"),
                  QStringLiteral("Japanese"), QStringLiteral("China")},
                 48, 64, 161);
    JvSpeedButton1 = new QToolButton(JvGroupBox1);
    JvSpeedButton1->setText(QStringLiteral("+"));
    JvSpeedButton1->setGeometry(208, 64, 25, 21);
    JvCheckBox3 = checkBox(TabSheet1, QStringLiteral("Show date/time"), 16, 192, 104);
    FormatBox =
        dropDown(TabSheet1, {QStringLiteral("00:00:00"), QStringLiteral("00:00")}, 120, 192, 169);
    JvCheckBox9 = checkBox(TabSheet1, QStringLiteral("Title notifications"), 16, 224, 160);
    JvGroupBox2 = new QGroupBox(QStringLiteral("URL mode"), TabSheet1);
    JvGroupBox2->setGeometry(120, 8, 153, 57);
    JvRadioButton1 = radioButton(JvGroupBox2, QStringLiteral("Edit"), 24, 24, 45);
    // Edit starts checked, so FormCreate's setChecked for a stored "Edit" emits nothing.
    JvRadioButton1->setChecked(true);
    JvRadioButton2 = radioButton(JvGroupBox2, QStringLiteral("Item"), 80, 24, 45);

    // Radio
    JvGroupBox3 = new QGroupBox(QStringLiteral("List settings"), TabSheet2);
    JvGroupBox3->setGeometry(8, 8, 313, 121);
    JvLabel7 = new platform::Label(JvGroupBox3, 24, 32, QStringLiteral("Current list view:"));
    // Fits the label so it ends 2 px before the combo box at x = 112: 112 - 24 - 2 = 86 px.
    JvLabel7->SetFitWidth(112 - 24 - 2);
    JvComboBox3 = new QComboBox(JvGroupBox3);
    JvComboBox3->setEditable(true);
    JvComboBox3->setGeometry(112, 32, 193, 21);
    JvLabel8 = new platform::Label(JvGroupBox3, 48, 56, QStringLiteral("Add to list:"));
    // Same rule for a label at x = 48: 112 - 48 - 2 = 62 px.
    JvLabel8->SetFitWidth(112 - 48 - 2);
    JvEdit1 = new QLineEdit(JvGroupBox3);
    JvEdit1->setGeometry(112, 56, 193, 19);
    JvBitBtn1 = new QPushButton(QStringLiteral("Add"), JvGroupBox3);
    JvBitBtn1->setGeometry(56, 88, 105, 25);
    JvBitBtn2 = new QPushButton(QStringLiteral("Clear"), JvGroupBox3);
    JvBitBtn2->setGeometry(168, 88, 105, 25);

    // Audio
    JvLabel3 = new platform::Label(TabSheet3, 16, 16, QStringLiteral("Audio devices:"));
    // Starts empty; FormCreate fills it with the audio devices.
    DevicesBox = dropDown(TabSheet3, {}, 16, 40, 169);
    JvCheckBox4 = checkBox(TabSheet3, QStringLiteral("Only MP3/MP4"), 16, 80, 110);
    JvCheckBox5 = checkBox(TabSheet3, QStringLiteral("3D Sound"), 16, 104, 90);
    JvLabel9 = new platform::Label(TabSheet3, 16, 136, QStringLiteral("Default volume level:"));
    JvSpinEdit1 = new QSpinBox(TabSheet3);
    JvSpinEdit1->setGeometry(16, 160, 49, 21);
    // Percent, as MainWindow::SetVolume takes it.
    JvSpinEdit1->setRange(0, 100);
    JvSpinEdit1->setSingleStep(1);
    LevellingBox =
        checkBox(TabSheet3, QStringLiteral("Even out loudness between stations"), 16, 200, 300);

    // Updates
    JvLabel4 = new platform::Label(TabSheet4, 16, 16);
    JvLabel4->setFont(platform::PixelFont(16, true));
    JvLabel4->setText(QStringLiteral("Automatic update"));
    JvLabel5 = new platform::Label(TabSheet4, 16, 48, QStringLiteral("When to check for updates:"));
    JvComboBox1 = dropDown(TabSheet4, {QStringLiteral("At startup"), QStringLiteral("Every week")},
                           16, 72, 169);
    JvLabel6 = new platform::Label(TabSheet4, 16, 104, QStringLiteral("When to install updates:"));
    JvComboBox2 =
        dropDown(TabSheet4, {QStringLiteral("At startup"), QStringLiteral("Detected new version")},
                 16, 128, 169);
    JvCheckBox6 =
        checkBox(TabSheet4, QStringLiteral("Check and download automatic updates"), 16, 160, 300);

    // Advanced
    JvCheckBox7 = checkBox(TabSheet5, QStringLiteral("Run the program with Windows"), 16, 16, 200);
    JvCheckBox8 = checkBox(TabSheet5, QStringLiteral("Log program actions"), 16, 40, 140);
}

void TForm2::connectHandlers() {
    using platform::ConnectHandler;
    ConnectHandler(JvSettingsTreeView1, &QTreeWidget::itemClicked, this,
                   &TForm2::JvSettingsTreeView1Click);
    ConnectHandler(JvCheckBox1, &QCheckBox::toggled, this, &TForm2::JvCheckBox1Click);
    ConnectHandler(JvCheckBox2, &QCheckBox::toggled, this, &TForm2::JvCheckBox2Click);
    ConnectHandler(JvCheckBox3, &QCheckBox::toggled, this, &TForm2::JvCheckBox3Click);
    ConnectHandler(JvCheckBox9, &QCheckBox::toggled, this, &TForm2::JvCheckBox9Click);
    // toggled fires for the button losing the check and for the one gaining it. Only the newly
    // selected one acts, so each switch sets the mode and writes URLMode once.
    ConnectHandler(JvRadioButton1, &QRadioButton::toggled, this, [this](bool selected) {
        if (selected)
            JvRadioButton1Click();
    });
    ConnectHandler(JvRadioButton2, &QRadioButton::toggled, this, [this](bool selected) {
        if (selected)
            JvRadioButton2Click();
    });
    ConnectHandler(JvBitBtn1, &QPushButton::clicked, this, &TForm2::JvBitBtn1Click);
    ConnectHandler(JvBitBtn2, &QPushButton::clicked, this, &TForm2::JvBitBtn2Click);
    ConnectHandler(DevicesBox, &QComboBox::activated, this, &TForm2::DevicesBoxChange);
    // Every change of the text, typed or spun. The spin box itself stays
    // silent while its text is no number (emptied, say): its field tells.
    ConnectHandler(JvSpinEdit1, &QSpinBox::textChanged, this, &TForm2::JvSpinEdit1Change);
    // Numeric text is skipped here because the spin box's own textChanged already reports it. Only
    // non-numbers pass, so each change runs JvSpinEdit1Change once.
    ConnectHandler(JvSpinEdit1->findChild<QLineEdit *>(), &QLineEdit::textChanged, this,
                   [this](const QString &text) {
                       if (!platform::TryStrToInt(text))
                           JvSpinEdit1Change();
                   });
    ConnectHandler(LevellingBox, &QCheckBox::toggled, this, &TForm2::LevellingBoxClick);
    ConnectHandler(JvCheckBox6, &QCheckBox::toggled, this, &TForm2::JvCheckBox6Click);
    ConnectHandler(JvCheckBox7, &QCheckBox::toggled, this, &TForm2::JvCheckBox7Click);
    ConnectHandler(LangsBox, &QComboBox::activated, this, &TForm2::LangsBoxChange);
    ConnectHandler(JvSpeedButton1, &QToolButton::clicked, this, &TForm2::JvSpeedButton1Click);
}

void TForm2::FormCreate() {
    BASS_Init(BASS_DEVICE_DEFAULT_OUTPUT, 44100, 0, this, nullptr);
    // Every handler writes through SettingsIni, so it must be open before the setChecked calls
    // below can fire one.
    SettingsIni.emplace(settings::OpenSettingsFile());

    const QString mode = SettingsIni->ReadString(QStringLiteral("main"), QStringLiteral("URLMode"),
                                                 QStringLiteral("Edit"));
    if (mode == QStringLiteral("Edit")) {
        // Only this branch emits toggled, because Edit is already checked. JvRadioButton2Click
        // then sets the main window's mode and rewrites the same value.
        JvRadioButton1->setChecked(true);
    } else if (mode == QStringLiteral("Item")) {
        JvRadioButton2->setChecked(true);
    }

    // A stored false checks "No playlist" without blocking its signal. JvCheckBox2Click then
    // shortens the main window and writes playlist and heightform again. A stored true leaves the
    // box unchecked and the window as it is.
    if (!SettingsIni->ReadBool(kDesign, QStringLiteral("playlist"), true))
        JvCheckBox2->setChecked(true);

    // The blocker lasts to the end of FormCreate, so it also covers the device selection in
    // showStoredState.
    const QSignalBlocker quiet(DevicesBox);
    DeviceInfo info{};
    // Device numbers start at 1, and the loop stops at the first number BASS_GetDeviceInfo
    // rejects. So list index i is device i + 1 everywhere below.
    for (uint32_t device = 1; BASS_GetDeviceInfo(device, &info); ++device)
        DevicesBox->addItem(QString::fromUtf8(info.name));
    // Selects the first device or, with none listed, nothing.
    DevicesBox->setCurrentIndex(DevicesBox->count() > 0 ? 0 : -1);

    showStoredState();

    // Mirrors the addresses of the main window's list, as showStoredState just set it, or as it
    // already was when the file holds no Count.
    JvComboBox3->clear();
    for (const program::MainWindow::Station &station : mainWindow().Stations())
        JvComboBox3->addItem(station.address);
    JvComboBox3->setCurrentIndex(JvComboBox3->count() > 0 ? 0 : -1);
}

// Brings the controls, and what they govern, to the stored (or current)
// state without writing anything back.
void TForm2::showStoredState() {
    // -1 marks a file without a Count. In that case the main window keeps whatever list it already
    // has.
    const int stored = SettingsIni->ReadInteger(kStations, kStationCount, -1);
    if (stored >= 0) {
        // The count alone cannot be trusted: the list ends at the first
        // station missing from the file, and after kMaxStations.
        const platform::IniSection inFile = SettingsIni->ReadSection(kStations);
        std::vector<program::MainWindow::Station> stations;
        // Example: with Count=5 and Station3 missing, only Station1 and Station2 load. A Count
        // above kMaxStations stops at kMaxStations.
        for (int i = 0; i < std::min(stored, settings::kMaxStations); ++i) {
            const std::optional<QByteArray> station = inFile.Value(stationKey(i));
            if (!station)
                break;
            program::MainWindow::Station entry;
            // The address is decoded for display. The raw bytes stay in stored so storeStations
            // can write them back unchanged, whatever their charset.
            entry.address = platform::DecodeText(*station);
            entry.stored = *station;
            if (const std::optional<QByteArray> name = inFile.Value(stationNameKey(i)))
                entry.name = QString::fromUtf8(*name);
            stations.push_back(std::move(entry));
        }
        mainWindow().SetStations(stations);
    }

    const QString device = SettingsIni->ReadString(kAudio, kDevice, {});
    // An empty stored name is never looked up. An unmatched name leaves the first device selected
    // and sets up no other device.
    const int index = device.isEmpty() ? -1 : DevicesBox->findText(device, Qt::MatchExactly);
    if (index >= 0) {
        DevicesBox->setCurrentIndex(index);
        // Index 0 is device 1, as enumerated in FormCreate.
        const auto number = static_cast<uint32_t>(index + 1);
        BASS_Init(static_cast<int>(number), 44100, 0, this, nullptr);
        BASS_SetDevice(number);
    }

    // Each box is set with its own signals blocked, so its handler neither writes the value back
    // nor acts. Where the main window or playback must follow, the code calls it directly beside.
    const auto setQuietly = [](QAbstractButton *box, bool checked) {
        const QSignalBlocker quiet(box);
        box->setChecked(checked);
    };
    setQuietly(JvCheckBox1, SettingsIni->ReadBool(kDesign, kCloseToTray, false));
    const bool clock = SettingsIni->ReadBool(kDesign, QStringLiteral("datetime"), true);
    setQuietly(JvCheckBox3, clock);
    mainWindow().SetClockShown(clock);
    const bool notices = SettingsIni->ReadBool(kDesign, kTitleNotices, true);
    setQuietly(JvCheckBox9, notices);
    mainWindow().SetTitleNotices(notices);
    const bool levelling = SettingsIni->ReadBool(kAudio, kLevelling, true);
    setQuietly(LevellingBox, levelling);
    playback::SetLevelling(levelling);
    setQuietly(JvCheckBox6,
               SettingsIni->ReadBool(QStringLiteral("main"), QStringLiteral("AutoUpdate"), true));
    // Reflects whether the autostart entry exists now; no stored value is kept for this box.
    setQuietly(JvCheckBox7, settings::HasAutostartEntry());
    {
        // Blocked, so showing the stored default neither moves the main window's slider nor
        // rewrites it. The edit's own textChanged is filtered out too, because the text is
        // numeric.
        const QSignalBlocker quiet(JvSpinEdit1);
        JvSpinEdit1->setValue(SettingsIni->ReadInteger(
            QStringLiteral("Volume"), QStringLiteral("Default"), settings::kDefaultVolume));
    }
}

// Only Russian is applied. An English or missing code leaves the captions and LangsBox as they
// are. Running it needs every window named by the language table to exist.
void TForm2::ApplyStoredLanguage() {
    const settings::Language language = settings::LanguageFromCode(
        SettingsIni->ReadString(QStringLiteral("lang"), QStringLiteral("langnow"), {}));
    if (language == settings::Language::Russian) {
        LangsBox->setCurrentIndex(1);
        settings::ApplyLanguage(language);
    }
}

void TForm2::JvSettingsTreeView1Click() {
    // Node i shows tab i; if more than one node is selected, the last in order wins.
    for (int i = 0; i < 5; ++i) {
        if (JvSettingsTreeView1->topLevelItem(i)->isSelected())
            JvPageControl1->setCurrentIndex(i);
    }
}

void TForm2::JvCheckBox1Click() {
    SettingsIni->WriteBool(kDesign, kCloseToTray, JvCheckBox1->isChecked());
}

// The height mode is set before it is stored, and the load line is moved only after, since
// PlaceLoadLine follows the stored mode. 318 and 618 are the short and full outer heights.
void TForm2::JvCheckBox2Click() {
    using HeightMode = program::MainWindow::HeightMode;
    if (JvCheckBox2->isChecked()) {
        mainWindow().SetHeightMode(HeightMode::Short);
        SettingsIni->WriteBool(kDesign, QStringLiteral("playlist"), false);
        SettingsIni->WriteInteger(kDesign, QStringLiteral("heightform"), 318);
        mainWindow().PlaceLoadLine(HeightMode::Short);
    } else {
        mainWindow().SetHeightMode(HeightMode::Full);
        SettingsIni->WriteBool(kDesign, QStringLiteral("playlist"), true);
        SettingsIni->WriteInteger(kDesign, QStringLiteral("heightform"), 618);
        mainWindow().PlaceLoadLine(HeightMode::Full);
    }
}

void TForm2::JvCheckBox3Click() {
    const bool checked = JvCheckBox3->isChecked();
    mainWindow().SetClockShown(checked);
    SettingsIni->WriteBool(kDesign, QStringLiteral("datetime"), checked);
}

void TForm2::JvCheckBox9Click() {
    const bool checked = JvCheckBox9->isChecked();
    mainWindow().SetTitleNotices(checked);
    SettingsIni->WriteBool(kDesign, kTitleNotices, checked);
}

void TForm2::JvRadioButton1Click() {
    mainWindow().SetAddressMode(program::MainWindow::AddressMode::Edit);
    SettingsIni->WriteString(QStringLiteral("main"), QStringLiteral("URLMode"),
                             QStringLiteral("Edit"));
}

void TForm2::JvRadioButton2Click() {
    mainWindow().SetAddressMode(program::MainWindow::AddressMode::Item);
    SettingsIni->WriteString(QStringLiteral("main"), QStringLiteral("URLMode"),
                             QStringLiteral("Item"));
}

void TForm2::JvBitBtn1Click() {
    // Nothing is added until the user has edited the text.
    if (!JvEdit1->isModified())
        return;
    program::MainWindow::Station station;
    station.address = JvEdit1->text();
    // The new station has no stored bytes, so storeStations writes it as UTF-8.
    mainWindow().AppendStation(station);
    JvComboBox3->addItem(JvEdit1->text());
    storeStations();
}

void TForm2::JvBitBtn2Click() {
    // An empty list makes storeStations write Count=0 and drop every StationN and NameN line.
    mainWindow().SetStations({});
    JvComboBox3->clear();
    storeStations();
}

// The list may hold the address for this run only: a station opened from
// outside in Item mode joins it so. Adding it stores it now, in place.
bool TForm2::AddStation(const QString &address, const QString &name) {
    // Returns false when the address is already among the file's stations, compared after
    // decoding. The scan reads as showStoredState does: up to the first missing StationN and at
    // most kMaxStations.
    const int stored = SettingsIni->ReadInteger(kStations, kStationCount, -1);
    const platform::IniSection inFile = SettingsIni->ReadSection(kStations);
    for (int i = 0; i < std::min(stored, settings::kMaxStations); ++i) {
        const std::optional<QByteArray> station = inFile.Value(stationKey(i));
        if (!station)
            break;
        if (platform::DecodeText(*station) == address)
            return false;
    }
    const std::vector<program::MainWindow::Station> list = mainWindow().Stations();
    const auto listed = std::find_if(list.begin(), list.end(), [&address](const auto &station) {
        return station.address == address;
    });
    // One not listed yet joins the end of the list.
    const auto index = static_cast<int>(listed - list.begin());
    program::MainWindow::Station station;
    if (listed == list.end()) {
        station.address = address;
        mainWindow().AppendStation(station);
        JvComboBox3->addItem(address);
        setStationName(JvComboBox3, JvComboBox3->count() - 1, name);
    } else {
        station = *listed;
    }
    // Clearing runOnly is what makes storeStations write an entry that was opened for this run
    // only.
    station.runOnly = false;
    if (!name.isEmpty())
        station.name = name;
    mainWindow().SetStation(index, station);
    storeStations();
    return true;
}

// The list the user made: a station read from the file is written back as
// the bytes it had there (its item data), whatever their charset; a preset
// or one added here, as UTF-8; one opened for this run only, not at all. A
// station's name goes beside it where it is known. Lines of stations and
// names past the count (a cleared or shorter list) go.
void TForm2::storeStations() {
    const std::vector<program::MainWindow::Station> list = mainWindow().Stations();
    std::vector<platform::IniEntry> entries;
    // At most one station line and one name line per entry, plus Count.
    entries.reserve(2 * list.size() + 1);
    // count numbers only stored stations, so a run-only entry leaves no gap. For example, A, B
    // (run only), C are written as Station1=A, Station2=C, Count=2.
    int count = 0;
    for (const program::MainWindow::Station &station : list) {
        if (station.runOnly)
            continue;
        entries.push_back(
            {stationKey(count), station.stored ? *station.stored : station.address.toUtf8()});
        if (!station.name.isEmpty())
            entries.push_back({stationNameKey(count), station.name.toUtf8()});
        ++count;
    }
    entries.push_back({kStationCount, QByteArray::number(count)});
    // Built once. The predicate marks the list's own lines, StationN and NameN in any letter case,
    // which WriteEntries may replace or drop; Count does not match it.
    static const QRegularExpression stationLine(QStringLiteral("^(station|name)[0-9]+$"),
                                                QRegularExpression::CaseInsensitiveOption);
    SettingsIni->WriteEntries(kStations, entries,
                              [](const QString &key) { return stationLine.match(key).hasMatch(); });
}

void TForm2::DevicesBoxChange() {
    // -1 means no selection. Index i is device i + 1, as enumerated in FormCreate. The device is
    // stored by its name, which showStoredState looks up again.
    const int index = DevicesBox->currentIndex();
    if (index < 0)
        return;
    const auto number = static_cast<uint32_t>(index + 1);
    BASS_Init(static_cast<int>(number), 44100, 0, this, nullptr);
    BASS_SetDevice(number);
    SettingsIni->WriteString(kAudio, kDevice, DevicesBox->currentText());
}

void TForm2::JvSpinEdit1Change() {
    // Reads the text rather than the value, because this handler also runs for text that is no
    // number. What StrToInt makes of it goes both to the slider and to the file.
    mainWindow().SetVolume(platform::StrToInt(JvSpinEdit1->text()));
    SettingsIni->WriteInteger(QStringLiteral("Volume"), QStringLiteral("Default"),
                              platform::StrToInt(JvSpinEdit1->text()));
}

void TForm2::LevellingBoxClick() {
    const bool checked = LevellingBox->isChecked();
    playback::SetLevelling(checked);
    SettingsIni->WriteBool(kAudio, kLevelling, checked);
}

void TForm2::JvCheckBox6Click() {
    SettingsIni->WriteBool(QStringLiteral("main"), QStringLiteral("AutoUpdate"),
                           JvCheckBox6->isChecked());
}

void TForm2::JvCheckBox7Click() {
    // Checking writes the autostart entry and unchecking removes it. A failed removal throws
    // platform::Error naming the entry's path. No setting is written to the file for this box.
    if (JvCheckBox7->isChecked()) {
        settings::WriteAutostartEntry();
    } else if (!settings::RemoveAutostartEntry()) {
        throw platform::Error(
            QStringLiteral("Unable to remove %1").arg(settings::AutostartEntryPath()));
    }
}

void TForm2::LangsBoxChange() {
    settings::Language language;
    // Index 0 and 1 are the two built-in entries. Languages added with the + button sit at 2 and
    // up, and change neither the captions nor the stored code.
    switch (LangsBox->currentIndex()) {
    case 0:
        language = settings::Language::English;
        break;
    case 1:
        language = settings::Language::Russian;
        break;
    default:
        return; // added languages have no captions
    }
    settings::ApplyLanguage(language);
    // Stored as the code LanguageCode gives ("EN" or "RU"), which ApplyStoredLanguage reads back.
    SettingsIni->WriteString(QStringLiteral("lang"), QStringLiteral("langnow"),
                             QString::fromLatin1(settings::LanguageCode(language)));
}

void TForm2::JvSpeedButton1Click() {
    // Only adds the name to LangsBox. Picking it later does nothing (see LangsBoxChange), and
    // nothing here writes it to the file.
    LangsBox->addItem(AddLangBox->currentText());
}
