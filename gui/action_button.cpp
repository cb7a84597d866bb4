#include "action_button.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "console_settings.h"
#include "rounded_shape.h"

namespace vorn {

ActionButton::ActionButton(QString title, QString subtitle, std::function<void()> command,
                           Colours colours, std::function<bool()> is_busy, QWidget* parent)
    : QWidget(parent),
      title_(std::move(title)),
      subtitle_(std::move(subtitle)),
      command_(std::move(command)),
      colours_(colours),
      is_busy_(std::move(is_busy)),
      fill_(colours.bg) {
    setFixedHeight(HEIGHT);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Reached with Tab only, so a press with the mouse leaves no focus outline behind.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, BG);
    setPalette(pal);
}

void ActionButton::draw(const QColor& background) {
    fill_ = background;
    update();
}

void ActionButton::set_step(bool applies, const QString& tag) {
    if (applies == applies_ && tag == tag_) return;
    applies_ = applies;
    tag_ = tag;
    update();
}

int ActionButton::drawn_width() const { return width() <= 1 ? UNLAID_WIDTH : width(); }

void ActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = drawn_width();
    QVector<QPointF> shape = smooth_closed_polygon(
        rounded_rectangle_points(2, 2, w - 2, HEIGHT - 2, RADIUS), SPLINE_STEPS);
    // Rounding noise leaves a point of a straight edge a hair off its line, and aliased
    // drawing then paints it one row or column over: points go to the 1/64 pixel grid.
    for (QPointF& point : shape) point = {std::round(point.x() * 64) / 64, std::round(point.y() * 64) / 64};
    // The keyboard focus shows as the outline in the title's colour.
    painter.setPen(QPen(keyboard_focus_ ? colours_.title : colours_.border, 1));
    painter.setBrush(fill_);
    // Antialiased, a 1-pixel line on whole coordinates straddles two pixel rows and paints both
    // at half strength: the shape is drawn aliased, so its outline covers one row or column in
    // the outline's own colour (as the toolkit's canvas draws it).
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawPolygon(shape.constData(), static_cast<int>(shape.size()));
    painter.setRenderHint(QPainter::Antialiasing);

    // A step that does not apply keeps its shape and fill, with its words faded.
    painter.setOpacity(applies_ ? 1.0 : 0.45);
    // Texts anchored at the middle of their left edge, neither clipped nor shortened.
    const auto west_text = [&](int x, int y, const QString& text, const QFont& font,
                               const QColor& colour) {
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(QRectF(x, y - 50, 4000, 100), Qt::AlignLeft | Qt::AlignVCenter, text);
    };
    west_text(24, 23, title_, QFont(QStringLiteral("Segoe UI"), 10, QFont::Bold), colours_.title);
    west_text(24, 45, subtitle_, QFont(QStringLiteral("Segoe UI"), 8), MUTED);
    painter.setFont(QFont(QStringLiteral("Segoe UI"), 20));
    painter.setPen(colours_.title);
    painter.drawText(QRectF(w - 25 - 50, HEIGHT / 2 - 50, 100, 100), Qt::AlignCenter,
                     QString(QChar(0x203A)));
    if (!tag_.isEmpty()) {
        painter.setFont(QFont(QStringLiteral("Segoe UI"), 7, QFont::Bold));
        painter.setPen(applies_ ? colours_.title : MUTED);
        painter.drawText(QRectF(w - 48 - 400, HEIGHT / 2 - 50, 400, 100), Qt::AlignRight | Qt::AlignVCenter, tag_);
    }
}

void ActionButton::resizeEvent(QResizeEvent*) { draw(colours_.bg); }

void ActionButton::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
        event->accept();
        if (!event->isAutoRepeat() && !is_busy_()) command_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ActionButton::focusInEvent(QFocusEvent* event) {
    // Shown only when the keyboard brought the focus, not when the window took it on opening.
    keyboard_focus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
}

void ActionButton::focusOutEvent(QFocusEvent*) {
    keyboard_focus_ = false;
    update();
}

void ActionButton::enterEvent(QEnterEvent*) { draw(colours_.hover); }

void ActionButton::leaveEvent(QEvent*) { draw(colours_.bg); }

void ActionButton::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton && !is_busy_()) command_();
}

ActionButton* create_action_button(QWidget* parent, const QString& title, const QString& subtitle,
                                   std::function<void()> command, const QColor& bg_color,
                                   const QColor& hover_color, const QColor& border_color,
                                   const QColor& title_color, std::function<bool()> is_busy) {
    return new ActionButton(title, subtitle, std::move(command),
                            {bg_color, hover_color, border_color, title_color}, std::move(is_busy),
                            parent);
}

}  // namespace vorn
