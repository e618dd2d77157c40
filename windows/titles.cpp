/*
 * Lists titles from a TitleLog in a search-filtered table, with Copy and Save buttons that the
 * context menu mirrors. TitleListModel holds the rows found so far, newest first. As the view
 * scrolls, the model reads further pages from the log through Find, passing the oldest held row's
 * id, or INT64_MAX for a first page. Typing restarts a single-shot timer, and its timeout or
 * Return runs SearchNow, which resets the model. While the window is visible, the log's Added
 * signal puts matching rows at the top; a hidden window ignores them and searches afresh in
 * ShowRaised. selectionChanged enables the actions, asking SongSaving.canSave about the current
 * row.
 */
#include "windows/titles.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QAbstractTableModel>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>

#include "platform/error_display.h"
#include "platform/formats.h"
#include "platform/window_style.h"

TForm15 *Form15 = nullptr;

namespace {

constexpr int kWidth_px = 600;
constexpr int kHeight_px = 424;
// The pause in typing after which the list follows the search field: a
// search reads the whole log when few rows match.
constexpr int kTypingPause_ms = 150;
// Rows read from the log at a time, as the list is scrolled.
constexpr int kPage_rows = 200;

QString timeText(const QDateTime &heard) {
    return platform::FormatShortDate(heard.date()) + u' ' + platform::FormatLongTime(heard.time());
}

} // namespace

// The rows the search found, newest first, read from the log a page at a
// time as the view asks for more.
class TitleListModel : public QAbstractTableModel {
public:
    TitleListModel(playback::TitleLog &log, QObject *parent)
        : QAbstractTableModel(parent), log_(log) {}

    // The first page of what `filter` finds.
    void Search(const QString &filter) {
        // The log is read before beginResetModel, so the view keeps its old rows until the new
        // ones are ready. A page of exactly 200 rows sets more_. If the search had no more rows,
        // the next fetchMore gets an empty page and clears more_.
        std::vector<playback::TitleRow> rows = log_.Find(filter, INT64_MAX, kPage_rows);
        beginResetModel();
        // The filter is kept for Add and fetchMore, so that live rows and later pages follow the
        // same search.
        filter_ = filter;
        more_ = rows.size() == static_cast<std::size_t>(kPage_rows);
        rows_ = std::move(rows);
        endResetModel();
    }

    // A title just heard: at the top when the search finds it.
    void Add(const playback::TitleRow &row) {
        // Rows the current search would not find are dropped, so the list matches what a fresh
        // Search would show.
        if (!playback::TitleMatches(row, filter_))
            return;
        beginInsertRows(QModelIndex(), 0, 0);
        // Inserting at the front keeps the list newest first. fetchMore continues from
        // rows_.back(), the oldest row, so an added row does not disturb paging.
        rows_.insert(rows_.begin(), row);
        endInsertRows();
    }

    // There is no bounds check: callers pass row numbers taken from valid indexes of this model.
    const playback::TitleRow &Row(int row) const { return rows_[static_cast<std::size_t>(row)]; }

    int rowCount(const QModelIndex &parent) const override {
        // The table is flat, so only the invisible root has rows and columns.
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

    int columnCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : 3; }

    QVariant data(const QModelIndex &index, int role) const override {
        // Only the display and tooltip roles answer. The time column has no tooltip, the station
        // column's tooltip is the station's address, and the title serves as its own tooltip.
        if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
            return {};
        const playback::TitleRow &row = Row(index.row());
        switch (index.column()) {
        case TForm15::Time:
            return role == Qt::DisplayRole ? timeText(row.heard) : QVariant();
        case TForm15::Station:
            return role == Qt::DisplayRole ? row.station : row.address;
        case TForm15::Title:
            return row.title;
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        switch (section) {
        case TForm15::Time:
            return QStringLiteral("Time");
        case TForm15::Station:
            return QStringLiteral("Station");
        case TForm15::Title:
            return QStringLiteral("Title");
        default:
            return {};
        }
    }

    bool canFetchMore(const QModelIndex &parent) const override {
        // more_ is set by Search and fetchMore from whether their last page was full.
        return !parent.isValid() && more_;
    }

    void fetchMore(const QModelIndex &parent) override {
        if (parent.isValid() || !more_)
            return;
        std::vector<playback::TitleRow> page =
            log_.Find(filter_, rows_.empty() ? INT64_MAX : rows_.back().id, kPage_rows);
        more_ = page.size() == static_cast<std::size_t>(kPage_rows);
        // An empty page has already cleared more_ and inserts nothing, because beginInsertRows
        // needs first to be no greater than last.
        if (page.empty())
            return;
        const int first = static_cast<int>(rows_.size());
        // For example, with 200 rows held and a page of 37, rows 200 to 236 are inserted.
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(page.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(page.begin()),
                     std::make_move_iterator(page.end()));
        endInsertRows();
    }

private:
    playback::TitleLog &log_;
    QString filter_;
    std::vector<playback::TitleRow> rows_;
    bool more_ = false; // the last page read was full
};

TForm15::TForm15(playback::TitleLog &log, SongSaving saving, QWidget *parent)
    : QDialog(parent), log_(log), saving_(std::move(saving)) {
    setObjectName(QStringLiteral("Form15"));
    setWindowTitle(QStringLiteral("Titles"));
    platform::SetFixedWindow(this, platform::Border::SingleFixed, kWidth_px, kHeight_px);
    platform::SetBlackWindow(this);
    setModal(false);

    SearchEdit = new QLineEdit(this);
    SearchEdit->setGeometry(8, 8, kWidth_px - 16, 22);
    SearchEdit->setPlaceholderText(QStringLiteral("Search stations and titles"));
    SearchEdit->setAccessibleName(QStringLiteral("Search"));
    SearchEdit->setClearButtonEnabled(true);

    model_ = new TitleListModel(log_, this);
    TitleList = new QTableView(this);
    TitleList->setGeometry(8, 38, kWidth_px - 16, 344);
    TitleList->setAccessibleName(QStringLiteral("Titles"));
    TitleList->setModel(model_);
    TitleList->setSelectionBehavior(QAbstractItemView::SelectRows);
    TitleList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TitleList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TitleList->setWordWrap(false);
    TitleList->setShowGrid(false);
    TitleList->verticalHeader()->hide();
    TitleList->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row has the same fixed height: the font's line height plus 4 px.
    TitleList->verticalHeader()->setDefaultSectionSize(TitleList->fontMetrics().height() + 4);
    // The title takes the rest, so that no row scrolls sideways.
    TitleList->setColumnWidth(Time, 130);
    TitleList->setColumnWidth(Station, 150);
    TitleList->horizontalHeader()->setStretchLastSection(true);
    TitleList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    TitleList->setContextMenuPolicy(Qt::CustomContextMenu);

    StatusLabel = new QLabel(this);
    StatusLabel->setGeometry(8, 390, 330, 24);
    StatusLabel->setWordWrap(true);
    CopyButton = new QPushButton(QStringLiteral("Copy"), this);
    CopyButton->setGeometry(346, 390, 90, 24);
    SaveButton = new QPushButton(QStringLiteral("Save this song"), this);
    SaveButton->setGeometry(442, 390, kWidth_px - 8 - 442, 24);
    // With autoDefault off, neither button becomes the default, so Return in the search field runs
    // SearchNow instead of pressing a button. Both buttons stay disabled until selectionChanged
    // finds a selection.
    for (QPushButton *button : {CopyButton, SaveButton}) {
        button->setAutoDefault(false);
        button->setEnabled(false);
    }

    PopupMenu1 = new QMenu(this);
    Copy1 = PopupMenu1->addAction(QStringLiteral("Copy"));
    Copy1->setShortcut(QKeySequence::Copy);
    // The shortcut is tied to TitleList, so Ctrl+C copies titles only while the table has focus.
    // Ctrl+C in the search field stays with the line edit.
    Copy1->setShortcutContext(Qt::WidgetShortcut);
    TitleList->addAction(Copy1);
    Savethissong1 = PopupMenu1->addAction(QStringLiteral("Save this song"));

    typingPause_ = new QTimer(this);
    typingPause_->setSingleShot(true);
    typingPause_->setInterval(kTypingPause_ms);

    using platform::ConnectHandler;
    // Each keystroke restarts the single-shot timer, so a search runs only after 150 ms without
    // typing.
    connect(SearchEdit, &QLineEdit::textChanged, typingPause_, qOverload<>(&QTimer::start));
    // Return searches at once, and SearchNow stops the pending timer so the same text is not
    // searched twice.
    ConnectHandler(SearchEdit, &QLineEdit::returnPressed, this, &TForm15::SearchNow);
    ConnectHandler(typingPause_, &QTimer::timeout, this, &TForm15::SearchNow);
    ConnectHandler(CopyButton, &QPushButton::clicked, this, &TForm15::CopyClick);
    ConnectHandler(Copy1, &QAction::triggered, this, &TForm15::CopyClick);
    ConnectHandler(SaveButton, &QPushButton::clicked, this, &TForm15::SaveClick);
    ConnectHandler(Savethissong1, &QAction::triggered, this, &TForm15::SaveClick);
    ConnectHandler(TitleList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                   &TForm15::selectionChanged);
    // A reset empties the selection, so the buttons are re-evaluated after every search.
    ConnectHandler(model_, &QAbstractItemModel::modelReset, this, &TForm15::selectionChanged);
    ConnectHandler(&log_, &playback::TitleLog::Added, this, &TForm15::added);
    ConnectHandler(&log_, &playback::TitleLog::NoticeChanged, this, &TForm15::showNotice);
    connect(TitleList, &QWidget::customContextMenuRequested, PopupMenu1, [this](const QPoint &at) {
        platform::RunGuarded([this, at] {
            // A click outside the selection selects the row under it first.
            const QModelIndex under = TitleList->indexAt(at);
            if (under.isValid() && !TitleList->selectionModel()->isRowSelected(under.row()))
                TitleList->selectRow(under.row());
            // Called even when the selection did not change, because whether the song can still be
            // saved may have changed since the row was selected.
            selectionChanged();
            // The position arrives in the viewport's coordinates, because the table is a scroll
            // area.
            PopupMenu1->popup(TitleList->viewport()->mapToGlobal(at));
        });
    });
    // The model is still empty here, so this also disables the two menu actions.
    selectionChanged();
}

void TForm15::ShowRaised() {
    // Only a hidden window searches again. A window that is already open keeps its search results,
    // scroll position and selection when raised.
    if (isHidden()) {
        typingPause_->stop();
        SearchNow();
        show();
    }
    raise();
    activateWindow();
}

void TForm15::SearchNow() {
    typingPause_->stop();
    model_->Search(SearchEdit->text());
    showNotice(log_.Notice());
}

void TForm15::added(const playback::TitleRow &row) {
    // A hidden window reads the log afresh when it is shown.
    if (isHidden())
        return;
    // Whether the song can be saved is asked again as each new title arrives, since the buffer
    // moves on.
    model_->Add(row);
    showNotice(log_.Notice());
    selectionChanged();
}

void TForm15::showNotice(const QString &notice) {
    // Precedence: a non-empty notice from the log comes first. Otherwise the label is cleared when
    // rows are listed. With no rows, the message depends on whether the search field holds
    // anything but spaces.
    if (!notice.isEmpty())
        StatusLabel->setText(notice);
    else if (model_->rowCount(QModelIndex()) > 0)
        StatusLabel->clear();
    else
        StatusLabel->setText(SearchEdit->text().trimmed().isEmpty()
                                 ? QStringLiteral("No titles heard yet")
                                 : QStringLiteral("No titles found"));
}

std::optional<playback::TitleRow> TForm15::SelectedRow() const {
    // The current index decides, not the first selected row: with several rows selected, Save acts
    // on the row last clicked or moved to. A current row outside the selection yields none.
    const QModelIndex current = TitleList->selectionModel()->currentIndex();
    if (!current.isValid() || !TitleList->selectionModel()->isRowSelected(current.row()))
        return std::nullopt;
    return model_->Row(current.row());
}

void TForm15::selectionChanged() {
    const bool any = TitleList->selectionModel()->hasSelection();
    CopyButton->setEnabled(any);
    Copy1->setEnabled(any);
    const std::optional<playback::TitleRow> row = SelectedRow();
    // A canSave that is not set counts as no.
    const bool savable = row && saving_.canSave && saving_.canSave(*row);
    SaveButton->setEnabled(savable);
    Savethissong1->setEnabled(savable);
}

void TForm15::CopyClick() {
    // selectedRows gives one index per fully selected row. They are sorted so that the clipboard
    // lines follow the list's order, newest first, whatever order the rows were selected in.
    QModelIndexList rows = TitleList->selectionModel()->selectedRows(Title);
    if (rows.isEmpty())
        return;
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList titles;
    for (const QModelIndex &row : rows)
        titles.append(model_->Row(row.row()).title);
    // The lines are joined with newlines, with none after the last.
    QApplication::clipboard()->setText(titles.join(u'\n'));
}

void TForm15::SaveClick() {
    const std::optional<playback::TitleRow> row = SelectedRow();
    // The buffer moves on: what could be saved a moment ago may be gone.
    if (!row || !saving_.canSave || !saving_.canSave(*row) || !saving_.save) {
        // Refreshing disables Save, which shows that the song can no longer be saved.
        selectionChanged();
        return;
    }
    // The result stays in the status label until the next notice or search replaces it.
    StatusLabel->setText(saving_.save(*row));
}
