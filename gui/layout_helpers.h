#pragma once
// Small helpers for the console's layout conventions: a child is either centred at its natural
// size or fills the width less its horizontal spacing, with separate space above and below.
// Event thread only.

#include <QColor>
#include <QFont>
#include <QString>

class QBoxLayout;
class QVBoxLayout;
class QLabel;
class QWidget;

namespace vorn {

struct Spacing {
    bool fill = false;  // span the width less `horizontal` on each side
    int horizontal = 0;
    int top = 0;
    int bottom = 0;
};

// A plain frame with an opaque background.
QWidget* make_frame(QWidget* parent, const QColor& background);

// A top-to-bottom layout of `owner` without spacing between children.
QVBoxLayout* make_column(QWidget* owner, int margin = 0);

// Adds `child` to `column` with the given spacing.
void place(QBoxLayout* column, QWidget* child, const Spacing& spacing);

// Gives `widget` an opaque background.
void paint_background(QWidget* widget, const QColor& colour);

// A label in "Segoe UI" with its text and background colours.
QLabel* make_label(QWidget* parent, const QString& text, int points, bool bold,
                   const QColor& foreground, const QColor& background);

// Width in pixels of `characters` average characters of `font`, as toolkit widths in characters
// are meant.
int character_width(const QFont& font, int characters);

// Sets the text colour of a label.
void set_text_colour(QLabel* label, const QColor& colour);

}  // namespace vorn
