/*
 * Shows the history as a fixed-size window: a list panel of history lines above a status bar, with
 * a context menu holding Properties, Play and Clear all. The panel owns the lines, and History()
 * reads them back. The menu handlers look up their entry by the index remembered when the menu
 * opened. ParseHistoryLine splits a line into date and address, and ElideHistoryLine uses that
 * split to shorten the lines the panel draws.
 */
#include "windows/links.h"

#include <QLabel>

#include "platform/error_display.h"
#include "platform/window_style.h"
#include "program/main_window.h"
#include "windows/linkprop.h"

TForm11 *Form11 = nullptr;

TForm11::TForm11(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form11"));
    setWindowTitle(QStringLiteral("History links"));
    platform::SetFixedWindow(this, platform::Border::Dialog, 394, 393);
    setFont(platform::PixelFont(11));

    JvItemsPanel1 = new platform::ItemsPanel(this, 32);
    JvItemsPanel1->setGeometry(0, 0, 394, 374);
    JvItemsPanel1->setFont(platform::PixelFont(13, true));
    JvItemsPanel1->SetElider(ElideHistoryLine);

    JvStatusBar1 = new QStatusBar(this);
    JvStatusBar1->setGeometry(0, 374, 394, 19);
    JvStatusBar1->setSizeGripEnabled(false);
    JvStatusBar1->addWidget(new QLabel(QStringLiteral("Added links in player")), 1);

    PopupMenu1 = new QMenu(this);
    Properties1 = PopupMenu1->addAction(QStringLiteral("Properties..."));
    Play1 = PopupMenu1->addAction(QStringLiteral("Play"));
    Clearall1 = PopupMenu1->addAction(QStringLiteral("Clear all"));

    using platform::ConnectHandler;
    ConnectHandler(Clearall1, &QAction::triggered, this, &TForm11::Clearall1Click);
    ConnectHandler(Properties1, &QAction::triggered, this, &TForm11::Properties1Click);
    ConnectHandler(Play1, &QAction::triggered, this, &TForm11::Play1Click);
    connect(JvItemsPanel1, &platform::ItemsPanel::ContextMenuRequested, this,
            &TForm11::ShowContextMenu);
}

void TForm11::AppendHistory(const QString &line) {
    JvItemsPanel1->Append(line);
}

void TForm11::ShowContextMenu(const QPoint &globalPos, int item) {
    // The index is kept for the handlers, which run only after a menu action is chosen. An index
    // of -1 hides the entry actions, so only Clear all shows.
    menuItem_ = item;
    Properties1->setVisible(item >= 0);
    Play1->setVisible(item >= 0);
    PopupMenu1->popup(globalPos);
}

void TForm11::Clearall1Click() {
    JvItemsPanel1->Clear();
}

void TForm11::Properties1Click() {
    // Ignores -1 and any index past the end of the list, since lines may have been appended or
    // cleared since the menu opened.
    if (menuItem_ < 0 || menuItem_ >= History().size())
        return;
    const HistoryEntry entry = ParseHistoryLine(History()[menuItem_]);
    Form13->SetEntry(entry.date, entry.address);
    platform::ShowModal(Form13, this);
}

void TForm11::Play1Click() {
    if (menuItem_ < 0 || menuItem_ >= History().size())
        return;
    const HistoryEntry entry = ParseHistoryLine(History()[menuItem_]);
    program::TheMainWindow()->PlayAsTyped(entry.address);
}

HistoryEntry ParseHistoryLine(const QString &line) {
    const QString marker = QStringLiteral(" Added ");
    // Only the first " Added " counts: "D Added a Added b" gives the date "D" and the address "a
    // Added b". A line without the marker is all address, with an empty date.
    const qsizetype at = line.indexOf(marker);
    if (at < 0)
        return {QString(), line};
    return {line.left(at), line.mid(at + marker.size())};
}

QString ElideHistoryLine(const QString &line, const QFontMetrics &metrics, int width_px) {
    if (metrics.horizontalAdvance(line) <= width_px)
        return line;
    // The head is the date plus " Added ", which is everything before the address. For a line with
    // no marker the head is empty, so the line falls through to right elision.
    const QString head = line.left(line.size() - ParseHistoryLine(line).address.size());
    const int room_px = width_px - metrics.horizontalAdvance(head);
    // The address keeps its middle-elided form only if more than an ellipsis's width remains after
    // the head. For example, a 300 px width and a 120 px head leave 180 px for the address.
    if (!head.isEmpty() && room_px > metrics.horizontalAdvance(QChar(0x2026)))
        return head + metrics.elidedText(line.mid(head.size()), Qt::ElideMiddle, room_px);
    return metrics.elidedText(line, Qt::ElideRight, width_px);
}
