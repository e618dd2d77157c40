/*
 * Draws a vertical list of strings as fixed-height raised bands, each text cut to fit by a
 * replaceable elider (by default Qt's right elision). Holding the left button shows the band under
 * the pointer as sunken: press and move track pressed_ through ItemAt, and release clears it. A
 * context-menu event emits the global position with the item under the pointer, or -1.
 */
#include "platform/items_panel.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>

namespace platform {

ItemsPanel::ItemsPanel(QWidget *parent, int itemHeight_px)
    : QWidget(parent), elider_([](const QString &text, const QFontMetrics &metrics, int width_px) {
          return metrics.elidedText(text, Qt::ElideRight, width_px);
      }),
      itemHeight_(itemHeight_px) {
    setAutoFillBackground(true);
}

void ItemsPanel::SetElider(Elider elider) {
    elider_ = std::move(elider);
    update();
}

// Inside a left margin one blank wide and a right margin two blanks wide.
QRect ItemsPanel::textRect(const QRect &band) const {
    const int blank = fontMetrics().horizontalAdvance(u' ');
    return band.adjusted(blank, 0, -2 * blank, 0);
}

// Uses the same band and text rectangle as paintEvent, so it returns exactly the drawn text; an
// index outside the list gives an empty string.
QString ItemsPanel::ShownText(int item) const {
    const QRect band(0, item * itemHeight_, width(), itemHeight_);
    return elider_(items_.value(item), fontMetrics(), textRect(band).width());
}

void ItemsPanel::Append(const QString &item) {
    items_.append(item);
    update();
}

void ItemsPanel::Clear() {
    items_.clear();
    // pressed_ is reset because the index would no longer name an item.
    pressed_ = -1;
    update();
}

// Example: with itemHeight_ 20, y 45 gives item 2; points left or right of the widget, above it,
// or past the last item give -1.
int ItemsPanel::ItemAt(const QPoint &pos) const {
    if (pos.y() < 0 || pos.x() < 0 || pos.x() >= width())
        return -1;
    const int item = pos.y() / itemHeight_;
    return item < items_.size() ? item : -1;
}

void ItemsPanel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QColor light = palette().color(QPalette::Light);
    const QColor shadow = palette().color(QPalette::Dark);
    painter.setPen(palette().color(QPalette::WindowText));
    for (int i = 0; i < items_.size(); ++i) {
        const int top = i * itemHeight_;
        // Items below the visible height are not painted.
        if (top >= height())
            break;
        const QRect band(0, top, width(), itemHeight_);
        const bool pressed = i == pressed_;
        // Swapping the light and dark edges for the pressed item makes its band look sunken
        // instead of raised.
        const QColor &topLeft = pressed ? shadow : light;
        const QColor &bottomRight = pressed ? light : shadow;
        painter.fillRect(band.left(), band.top(), band.width(), 1, topLeft);
        painter.fillRect(band.left(), band.top(), 1, band.height(), topLeft);
        painter.fillRect(band.left(), band.bottom(), band.width(), 1, bottomRight);
        painter.fillRect(band.right(), band.top(), 1, band.height(), bottomRight);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(textRect(band), Qt::AlignCenter | Qt::TextSingleLine, ShownText(i));
    }
}

void ItemsPanel::setPressed(int item) {
    // Skips the repaint when the pressed item is unchanged, as during most mouse moves.
    if (item == pressed_)
        return;
    pressed_ = item;
    update();
}

void ItemsPanel::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton)
        setPressed(ItemAt(event->position().toPoint()));
}

void ItemsPanel::mouseMoveEvent(QMouseEvent *event) {
    // Dragging with the button held moves the sunken look to the item under the pointer, or
    // removes it off the items.
    if (event->buttons() & Qt::LeftButton)
        setPressed(ItemAt(event->position().toPoint()));
}

void ItemsPanel::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton)
        setPressed(-1);
}

void ItemsPanel::contextMenuEvent(QContextMenuEvent *event) {
    emit ContextMenuRequested(event->globalPos(), ItemAt(event->pos()));
}

} // namespace platform
