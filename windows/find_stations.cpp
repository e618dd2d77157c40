/*
 * Searches a station directory from a non-modal window, lists each page of results in a sortable
 * list, and plays or stores the selected station. Typing in the filter fields or changing the
 * bitrate restarts a 400 ms single-shot timer, while Return, the codec list and the check box
 * search at once. Both paths end in search, which keeps the query, marks an answer as awaited and
 * stores the id the directory client returned. found and failed ignore any answer whose id is not
 * the latest, so a slow older reply cannot overwrite newer results. The client is created on first
 * use. Logos are asked for only for rows in view, queued in row order and fetched at most four at
 * a time; requestVisibleLogos, pumpLogos, logoReady, forgetQueuedLogos and reject keep logos_,
 * logosWanted_, logoQueue_ and logosInFlight_ in step.
 */
#include "windows/find_stations.h"

#include <QDir>
#include <QHeaderView>
#include <QScrollBar>
#include <QStandardPaths>

#include "desktop/open_request.h"
#include "platform/error_display.h"
#include "platform/window_style.h"
#include "program/main_window.h"
#include "program/version.h"
#include "settings/settings.h"

TForm14 *Form14 = nullptr;

namespace {

// The pause in typing after which the search runs by itself.
constexpr int kTypingPause_ms = 400;
constexpr int kWidth_px = 640;
constexpr int kHeight_px = 424;
// The item role of column 0 holding the row's index into the stations.
constexpr int kStationIndexRole = Qt::UserRole + 1;
// The item role holding a numeric column's value, for sorting.
constexpr int kNumberRole = Qt::UserRole + 2;
// Logos are shown this high, and fetched this many at a time.
constexpr int kLogoSide_px = 16;
constexpr int kLogosAtOnce = 4;

// The folder under the user's generic cache location that is passed to every logo fetch.
QString logoCacheDir() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
        .filePath(QStringLiteral("velotune/logos"));
}

// A row that sorts the bitrate and popularity columns as numbers.
class StationItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;

    // Falls back to column 0 when the row is in no list. Bitrate and popularity compare the
    // integers in kNumberRole, so 96 sorts below 128 rather than after it as text would. A row
    // whose bitrate cell is blank still sorts by its stored number. Other columns compare their
    // text by the locale's rules.
    bool operator<(const QTreeWidgetItem &other) const override {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == TForm14::Bitrate || column == TForm14::Popularity)
            return data(column, kNumberRole).toInt() < other.data(column, kNumberRole).toInt();
        return text(column).localeAwareCompare(other.text(column)) < 0;
    }
};

// Each filter field names itself through its placeholder and accessible name, and takes at most
// 200 characters.
QLineEdit *filterEdit(QWidget *parent, const QString &name, int left, int top, int width) {
    auto *edit = new QLineEdit(parent);
    edit->setGeometry(left, top, width, 22);
    edit->setPlaceholderText(name);
    edit->setAccessibleName(name);
    edit->setMaxLength(200);
    return edit;
}

// e.g. 0 gives "No stations found", 1 gives "1 station" and 100 gives "100 stations".
QString countLine(std::size_t count) {
    if (count == 0)
        return QStringLiteral("No stations found");
    return count == 1 ? QStringLiteral("1 station") : QStringLiteral("%1 stations").arg(count);
}

} // namespace

TForm14::TForm14(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form14"));
    setWindowTitle(QStringLiteral("Find stations"));
    platform::SetFixedWindow(this, platform::Border::SingleFixed, kWidth_px, kHeight_px);
    platform::SetBlackWindow(this);
    setModal(false);

    SearchEdit = filterEdit(this, QStringLiteral("Search"), 8, 8, 280);
    GenreEdit = filterEdit(this, QStringLiteral("Genre"), 296, 8, 140);
    CountryEdit = filterEdit(this, QStringLiteral("Country code"), 444, 8, 90);
    // Country codes are two letters, so longer input is cut off as it is typed.
    CountryEdit->setMaxLength(2);
    LanguageEdit = filterEdit(this, QStringLiteral("Language"), 542, 8, 90);

    CodecBox = new QComboBox(this);
    CodecBox->setGeometry(8, 36, 110, 22);
    CodecBox->setAccessibleName(QStringLiteral("Codec"));
    // SearchNow passes this item data as the codec, so "Any codec" sends an empty string.
    CodecBox->addItem(QStringLiteral("Any codec"), QString());
    for (const char *codec : {"MP3", "AAC", "AAC+", "OGG", "FLAC"})
        CodecBox->addItem(QString::fromLatin1(codec), QString::fromLatin1(codec));

    BitrateBox = new QSpinBox(this);
    BitrateBox->setGeometry(126, 36, 140, 22);
    BitrateBox->setAccessibleName(QStringLiteral("Minimum bitrate"));
    // At 0 the box shows "Any bitrate"; steps of 32 go 32, 64 and so on up to 320.
    BitrateBox->setRange(0, 320);
    BitrateBox->setSingleStep(32);
    BitrateBox->setSuffix(QStringLiteral(" kbps or more"));
    BitrateBox->setSpecialValueText(QStringLiteral("Any bitrate"));

    BrokenBox =
        new QCheckBox(QStringLiteral("Also stations that failed the directory's last check"), this);
    BrokenBox->setGeometry(276, 36, 356, 22);

    ResultList = new QTreeWidget(this);
    ResultList->setGeometry(8, 66, 624, 316);
    ResultList->setAccessibleName(QStringLiteral("Stations"));
    ResultList->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Genre"),
                                 QStringLiteral("Country"), QStringLiteral("Codec"),
                                 QStringLiteral("Bitrate"), QStringLiteral("Popularity")});
    ResultList->setRootIsDecorated(false);
    ResultList->setUniformRowHeights(true);
    ResultList->setIconSize(QSize(kLogoSide_px, kLogoSide_px));
    ResultList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Sorting is on from the start, most popular first. found turns it off only while it adds
    // rows.
    ResultList->setSortingEnabled(true);
    ResultList->sortByColumn(Popularity, Qt::DescendingOrder);
    // The popularity takes the rest, so that no row scrolls sideways.
    ResultList->setColumnWidth(Name, 210);
    ResultList->setColumnWidth(Genre, 140);
    ResultList->setColumnWidth(Country, 56);
    ResultList->setColumnWidth(Codec, 52);
    ResultList->setColumnWidth(Bitrate, 52);
    ResultList->header()->setStretchLastSection(true);
    ResultList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    StatusLabel = new QLabel(this);
    StatusLabel->setGeometry(8, 392, 330, 24);
    MoreButton = new QPushButton(QStringLiteral("Next 100"), this);
    MoreButton->setGeometry(346, 392, 90, 24);
    MoreButton->setEnabled(false);
    PlayButton = new QPushButton(QStringLiteral("Play"), this);
    PlayButton->setGeometry(442, 392, 70, 24);
    PlayButton->setEnabled(false);
    AddButton = new QPushButton(QStringLiteral("Add to my stations"), this);
    AddButton->setGeometry(518, 392, 114, 24);
    AddButton->setEnabled(false);
    // Without auto-default, Return in a filter field does not also press one of these buttons.
    for (QPushButton *button : {MoreButton, PlayButton, AddButton})
        button->setAutoDefault(false);

    typingPause_ = new QTimer(this);
    typingPause_->setSingleShot(true);
    typingPause_->setInterval(kTypingPause_ms);

    using platform::ConnectHandler;
    for (QLineEdit *edit : {SearchEdit, GenreEdit, CountryEdit, LanguageEdit}) {
        // Each user edit restarts the timer, so a search runs only once the pause has passed since
        // the last keystroke. setText does not emit textEdited, so filling a field from code
        // starts nothing.
        connect(edit, &QLineEdit::textEdited, typingPause_, qOverload<>(&QTimer::start));
        ConnectHandler(edit, &QLineEdit::returnPressed, this, &TForm14::SearchNow);
    }
    ConnectHandler(typingPause_, &QTimer::timeout, this, &TForm14::SearchNow);
    ConnectHandler(CodecBox, &QComboBox::activated, this, &TForm14::SearchNow);
    // Stepping through several values restarts the same timer, so it sends a single search.
    connect(BitrateBox, &QSpinBox::valueChanged, typingPause_, qOverload<>(&QTimer::start));
    ConnectHandler(BrokenBox, &QCheckBox::toggled, this, &TForm14::SearchNow);
    ConnectHandler(MoreButton, &QPushButton::clicked, this, &TForm14::MoreClick);
    ConnectHandler(PlayButton, &QPushButton::clicked, this, &TForm14::PlayClick);
    ConnectHandler(AddButton, &QPushButton::clicked, this, &TForm14::AddClick);
    // Activating a row plays it, as the Play button does.
    ConnectHandler(ResultList, &QTreeWidget::itemActivated, this, &TForm14::PlayClick);
    ConnectHandler(ResultList, &QTreeWidget::itemSelectionChanged, this,
                   &TForm14::selectionChanged);
    // Scrolling brings new rows into view, whose logos are then queued.
    ConnectHandler(ResultList->verticalScrollBar(), &QScrollBar::valueChanged, this,
                   &TForm14::requestVisibleLogos);
    // After the rows have been sorted anew.
    connect(
        ResultList->header(), &QHeaderView::sortIndicatorChanged, this,
        [this] { platform::RunGuarded([this] { requestVisibleLogos(); }); }, Qt::QueuedConnection);
}

TForm14::~TForm14() = default;

void TForm14::ShowRaised() {
    if (isHidden()) {
        show();
        // Searches with the current fields when nothing has been found yet, or when a search was
        // still awaited.
        if (stations_.empty() || awaiting_)
            SearchNow();
    }
    raise();
    activateWindow();
}

void TForm14::reject() {
    // Stops a pending timed search, so none starts after the window has closed.
    typingPause_->stop();
    // directory_ exists only after a first search or logo fetch, so it is not created just to
    // cancel.
    if (directory_)
        directory_->CancelAll();
    if (awaiting_) {
        awaiting_ = false;
        StatusLabel->clear();
    }
    // Cancelled fetches report nothing: every logo not known yet may be
    // asked for again.
    logoQueue_.clear();
    // logos_ is kept, so logos already fetched appear again on the next search without a new
    // fetch.
    logosWanted_.clear();
    logosInFlight_ = 0;
    QDialog::reject();
}

// Creates the client on first use. Its servers come from the directory section's Server setting,
// which is empty when there is no main window or settings file, and its user agent is a product
// token with kRunningVersion. The three signals are connected only here, so every later call
// returns the same, already wired client.
platform::StationDirectory &TForm14::directory() {
    if (!directory_) {
        const program::MainWindow *main = program::TheMainWindow();
        const platform::IniFile *ini = main ? main->SettingsFile() : nullptr;
        const QString setting =
            ini ? ini->ReadString(QStringLiteral("directory"), QStringLiteral("Server"), QString())
                : QString();
        directory_ = std::make_unique<platform::StationDirectory>(
            platform::DirectoryServers(setting),
            QByteArray("Velotune/") + QByteArray(kRunningVersion));
        connect(directory_.get(), &platform::StationDirectory::Found, this, &TForm14::found);
        connect(directory_.get(), &platform::StationDirectory::Failed, this, &TForm14::failed);
        connect(directory_.get(), &platform::StationDirectory::LogoReady, this,
                &TForm14::logoReady);
    }
    return *directory_;
}

void TForm14::SearchNow() {
    platform::DirectoryQuery query;
    query.name = SearchEdit->text();
    query.tag = GenreEdit->text();
    query.countryCode = CountryEdit->text();
    query.language = LanguageEdit->text();
    query.codec = CodecBox->currentData().toString();
    query.minBitrate_kbps = BitrateBox->value();
    query.includeBroken = BrokenBox->isChecked();
    search(query, false);
}

void TForm14::MoreClick() {
    // Starts from the query of the results shown, not the current fields, so edits made since then
    // do not change the next page. e.g. with a page size of 100, offset 0 becomes 100.
    platform::DirectoryQuery next = query_;
    next.offset += platform::kDirectoryPageSize;
    search(next, true);
}

void TForm14::search(const platform::DirectoryQuery &query, bool more) {
    // A search started by hand replaces the timed one still pending.
    typingPause_->stop();
    query_ = query;
    more_ = more;
    awaiting_ = true;
    // More stays off until the answer shows whether another page may follow.
    MoreButton->setEnabled(false);
    StatusLabel->setText(QStringLiteral("Searching..."));
    // Only the id of this latest search is kept; found and failed drop answers carrying any
    // earlier id.
    search_ = directory().Search(query);
}

void TForm14::found(int search, const std::vector<platform::DirectoryStation> &stations) {
    if (search != search_)
        return;
    awaiting_ = false;
    // A new search replaces the list, while a further page keeps it and appends. Queued logos of
    // the old rows are dropped, but fetches already in flight stay wanted, so their logoReady
    // still frees a slot.
    if (!more_) {
        ResultList->clear();
        stations_.clear();
        forgetQueuedLogos();
    }
    QList<QTreeWidgetItem *> rows;
    rows.reserve(static_cast<qsizetype>(stations.size()));
    for (const platform::DirectoryStation &station : stations) {
        auto *row = new StationItem;
        row->setText(Name, station.name);
        row->setText(Genre, station.tags);
        row->setText(Country, station.countryCode);
        row->setText(Codec, station.codec);
        // A bitrate of 0 or less shows a blank cell but still sorts by its number.
        row->setText(Bitrate,
                     station.bitrate_kbps > 0 ? QString::number(station.bitrate_kbps) : QString());
        row->setData(Bitrate, kNumberRole, station.bitrate_kbps);
        row->setText(Popularity, QString::number(station.votes));
        row->setData(Popularity, kNumberRole, station.votes);
        // The index is taken before the push_back below, so it equals the station's position in
        // stations_. The row keeps this index whatever order sorting puts it in.
        row->setData(Name, kStationIndexRole, static_cast<int>(stations_.size()));
        row->setToolTip(Name,
                        station.playable
                            ? station.name
                            : QStringLiteral("Not playable: the address is not http or https"));
        if (!station.playable)
            for (int column = Name; column <= Popularity; ++column)
                row->setForeground(column, Qt::gray);
        // A logo fetched earlier, even for a previous search, is set at once. A null icon cached
        // for a missing logo shows nothing.
        if (const auto logo = logos_.constFind(station.favicon); logo != logos_.constEnd())
            row->setIcon(Name, *logo);
        rows.append(row);
        stations_.push_back(station);
    }
    // Sorted once, by the column the listener chose (popularity at first).
    ResultList->setSortingEnabled(false);
    // With sorting off, the rows are not re-sorted one by one as they are added. Turning sorting
    // back on sorts them all once by the current column.
    ResultList->addTopLevelItems(rows);
    ResultList->setSortingEnabled(true);
    if (!more_ && ResultList->topLevelItemCount() > 0)
        ResultList->setCurrentItem(ResultList->topLevelItem(0));
    // Only a full page enables More; e.g. with a page size of 100, 100 stations enable it and 37
    // disable it.
    MoreButton->setEnabled(static_cast<int>(stations.size()) == platform::kDirectoryPageSize);
    showCount();
    // New rows may now be in view, so their logos are queued.
    requestVisibleLogos();
}

void TForm14::failed(int search, platform::DirectoryFailure failure, const QString &reason) {
    if (search != search_)
        return;
    awaiting_ = false;
    // A failed further page leaves More on, so the same page can be asked for again. A failed new
    // search leaves it off.
    MoreButton->setEnabled(more_);
    StatusLabel->setText(failure == platform::DirectoryFailure::Unreadable
                             ? QStringLiteral("The directory's answer could not be read")
                             : QStringLiteral("Directory unreachable: %1").arg(reason));
}

void TForm14::showCount() {
    StatusLabel->setText(countLine(stations_.size()));
}

const platform::DirectoryStation *TForm14::SelectedStation() const {
    const QTreeWidgetItem *row = ResultList->currentItem();
    // A current row counts only while it is also selected.
    return row && row->isSelected() ? stationOf(row) : nullptr;
}

const platform::DirectoryStation *TForm14::stationOf(const QTreeWidgetItem *row) const {
    const int index = row->data(Name, kStationIndexRole).toInt();
    // An index outside stations_ gives null rather than an element of the vector.
    return index >= 0 && index < static_cast<int>(stations_.size())
               ? &stations_[static_cast<std::size_t>(index)]
               : nullptr;
}

void TForm14::requestVisibleLogos() {
    // Walks down from the row at the viewport's top until a row starts at or below its bottom.
    // Only rows at least partly visible are considered.
    const int bottom_px = ResultList->viewport()->height();
    for (QTreeWidgetItem *row = ResultList->itemAt(1, 1);
         row && ResultList->visualItemRect(row).top() < bottom_px;
         row = ResultList->itemBelow(row)) {
        const platform::DirectoryStation *station = stationOf(row);
        // Skips stations without a logo address, and addresses that are already known (including
        // those with no logo to be had) or already wanted. Each address is therefore queued at
        // most once, even when several rows share it.
        if (!station || station->favicon.isEmpty() || logos_.contains(station->favicon) ||
            logosWanted_.contains(station->favicon))
            continue;
        logosWanted_.insert(station->favicon);
        logoQueue_.push_back(station->favicon);
    }
    pumpLogos();
}

void TForm14::pumpLogos() {
    // Starts fetches while fewer than four are in flight. Each logoReady frees a slot and calls
    // back here to fill it.
    while (logosInFlight_ < kLogosAtOnce && !logoQueue_.empty()) {
        const QString address = logoQueue_.front();
        logoQueue_.pop_front();
        ++logosInFlight_;
        directory().FetchLogo(address, logoCacheDir(), kLogoSide_px);
    }
}

void TForm14::forgetQueuedLogos() {
    // Only queued addresses are forgotten; those in flight stay wanted so that their report still
    // decrements logosInFlight_.
    for (const QString &address : logoQueue_)
        logosWanted_.remove(address);
    logoQueue_.clear();
}

void TForm14::logoReady(const QString &address, const QImage &logo) {
    // Only an address still wanted frees a slot, so a late report for a fetch that reject
    // cancelled, or a repeated report, does not free one twice. std::max keeps the count at zero
    // or above.
    if (logosWanted_.remove(address))
        logosInFlight_ = std::max(0, logosInFlight_ - 1);
    // A null image is cached as a null icon, so requestVisibleLogos does not ask for that address
    // again.
    const QIcon icon = logo.isNull() ? QIcon() : QIcon(QPixmap::fromImage(logo));
    logos_.insert(address, icon);
    if (!icon.isNull()) {
        // Every row with this address gets the icon, since several stations may share one logo.
        for (int i = 0; i < ResultList->topLevelItemCount(); ++i) {
            QTreeWidgetItem *row = ResultList->topLevelItem(i);
            const platform::DirectoryStation *station = stationOf(row);
            if (station && station->favicon == address)
                row->setIcon(Name, icon);
        }
    }
    pumpLogos();
}

void TForm14::selectionChanged() {
    const platform::DirectoryStation *station = SelectedStation();
    // Play and Add stay off for a station whose address is not playable.
    PlayButton->setEnabled(station && station->playable);
    AddButton->setEnabled(station && station->playable);
}

void TForm14::PlayClick() {
    const platform::DirectoryStation *station = SelectedStation();
    if (!station)
        return;
    if (!station->playable) {
        StatusLabel->setText(QStringLiteral("Not playable: the address is not http or https"));
        return;
    }
    program::TheMainWindow()->OpenStation(desktop::OpenRequest{station->address, QString()});
    // The play is reported with the station's id only after the main window was asked to open it.
    directory().ReportClick(station->uuid);
}

void TForm14::AddClick() {
    const platform::DirectoryStation *station = SelectedStation();
    if (!station || !station->playable)
        return;
    // AddStation's result tells a new entry from one already stored.
    StatusLabel->setText(Form2->AddStation(station->address, station->name)
                             ? QStringLiteral("Added to my stations: %1").arg(station->name)
                             : QStringLiteral("Already in my stations: %1").arg(station->name));
}
