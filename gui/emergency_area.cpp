#include "emergency_area.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "console_settings.h"

namespace vorn {
namespace {

void _oval(QPainter& painter, int x1, int y1, int x2, int y2, const QColor& fill,
           const QColor& outline, int width) {
    painter.setPen(QPen(outline, width));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(x1, y1, x2 - x1, y2 - y1));
}

void _centred_text(QPainter& painter, int cx, int cy, const QString& text, int points) {
    painter.setFont(QFont(QStringLiteral("Segoe UI"), points, QFont::Bold));
    painter.setPen(QColor(0xff, 0xff, 0xff));
    painter.drawText(QRectF(cx - 100, cy - 50, 200, 100), Qt::AlignCenter, text);
}

}  // namespace

const QColor EmergencyArea::HOVER_FILL{0xf0, 0x44, 0x4b};
const QColor EmergencyArea::PRESS_FILL{0xb9, 0x23, 0x2a};

EmergencyArea::EmergencyArea(std::function<bool()> is_busy, std::function<void()> on_fire,
                             QWidget* parent)
    : QWidget(parent),
      is_busy_(std::move(is_busy)),
      on_fire_(std::move(on_fire)),
      circle_fill_(RED) {
    setObjectName(QStringLiteral("block_button"));
    setFixedSize(SIZE, SIZE);
    // Reached with Tab only, so a press with the mouse leaves no focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x11, 0x16, 0x1d));
    setPalette(pal);
}

void EmergencyArea::set_fill(const QColor& colour) {
    circle_fill_ = colour;
    update();
}

void EmergencyArea::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor shadow(0x08, 0x0a, 0x0d);
    _oval(painter, 19, 19, 151, 151, shadow, shadow, 1);
    _oval(painter, 23, 23, 147, 147, QColor(0x25, 0x2b, 0x32), QColor(0x3b, 0x44, 0x4f), 2);
    _oval(painter, 31, 31, 139, 139, RED_DARK, QColor(0xff, 0x55, 0x5b), 2);
    _oval(painter, 38, 38, 132, 132, circle_fill_, QColor(0xff, 0x69, 0x6e), 2);
    // Gloss over the top of the circle: 120 degrees from 30, counter-clockwise from 3 o'clock.
    painter.setPen(QPen(QColor(0xff, 0x8b, 0x8f), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(QRectF(44, 44, 82, 82), 30 * 16, 120 * 16);
    _centred_text(painter, 85, 72, QStringLiteral("EMERGENCY"), 8);
    _centred_text(painter, 85, 91, QStringLiteral("STOP"), 18);
    _centred_text(painter, 85, 111, QStringLiteral("AI CONTROL"), 7);
    if (keyboard_focus_) {
        painter.setPen(QPen(QColor(0xf4, 0xf7, 0xfb), 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(15.5, 15.5, 139, 139));
    }
}

void EmergencyArea::keyPressEvent(QKeyEvent* event) {
    // Space or Return press the stop, with its confirmation, as a click does.
    const int key = event->key();
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
        event->accept();
        if (!event->isAutoRepeat() && !is_busy_()) on_fire_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EmergencyArea::focusInEvent(QFocusEvent* event) {
    // Shown only when the keyboard brought the focus, not when the window took it on opening.
    keyboard_focus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
}

void EmergencyArea::focusOutEvent(QFocusEvent*) {
    keyboard_focus_ = false;
    update();
}

void EmergencyArea::enterEvent(QEnterEvent*) {
    if (!is_busy_()) set_fill(HOVER_FILL);
}

void EmergencyArea::leaveEvent(QEvent*) { set_fill(RED); }

void EmergencyArea::mousePressEvent(QMouseEvent* event) {
    // Accepted in every case, so that the release comes back to this area.
    event->accept();
    if (event->button() == Qt::LeftButton && !is_busy_()) set_fill(PRESS_FILL);
}

void EmergencyArea::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    set_fill(RED);
    if (!is_busy_()) on_fire_();
}

}  // namespace vorn
