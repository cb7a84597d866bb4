/*
 * Builds the widgets and layouts that the console's screens are put together from. Colours go
 * through each widget's palette: a change copies the palette, sets one role and stores it again,
 * so background and text colour can be set separately.
 */
#include "layout_helpers.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QLabel>

namespace vorn {

QWidget* make_frame(QWidget* parent, const QColor& background) {
    auto* frame = new QWidget(parent);
    paint_background(frame, background);
    return frame;
}

QVBoxLayout* make_column(QWidget* owner, int margin) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(0);
    return column;
}

void place(QBoxLayout* column, QWidget* child, const Spacing& spacing) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(spacing.horizontal, spacing.top, spacing.horizontal, spacing.bottom);
    row->setSpacing(0);
    // Without an alignment the child gets the row's whole width; with AlignHCenter it keeps its
    // size hint and sits in the middle.
    if (spacing.fill) {
        row->addWidget(child);
    } else {
        row->addWidget(child, 0, Qt::AlignHCenter);
    }
    column->addLayout(row);
}

void paint_background(QWidget* widget, const QColor& colour) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, colour);
    widget->setPalette(pal);
    // A plain child widget doesn't paint its Window colour by itself, so the palette entry alone
    // would not show.
    widget->setAutoFillBackground(true);
}

QLabel* make_label(QWidget* parent, const QString& text, int points, bool bold,
                   const QColor& foreground, const QColor& background) {
    auto* label = new QLabel(text, parent);
    label->setFont(QFont(QStringLiteral("Segoe UI"), points, bold ? QFont::Bold : QFont::Normal));
    paint_background(label, background);
    // Starts from the palette just stored, so the background set above is kept.
    set_text_colour(label, foreground);
    return label;
}

int character_width(const QFont& font, int characters) {
    // A width in characters counts the advance of "0" in the widget's font.
    return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * characters;
}

void set_text_colour(QLabel* label, const QColor& colour) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

}  // namespace vorn
