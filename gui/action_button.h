#pragma once
// A full-width action button painted by the console: a smoothed rounded shape with a title, a
// subtitle and a chevron. It fires on the press of the left button (unless the console is
// busy), has no pressed look, and shows its hover fill also while busy. Every resize repaints
// it in its rest fill. Tab reaches it (its outline then takes the title's colour) and Space or
// Return run the command. Event thread only; the command may destroy the button itself.

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

namespace vorn {

class ActionButton : public QWidget {
    Q_OBJECT
  public:
    static constexpr int HEIGHT = 66;
    static constexpr int RADIUS = 8;
    // The width drawn for while the button has not been laid out yet.
    static constexpr int UNLAID_WIDTH = 590;

    struct Colours {
        QColor bg;
        QColor hover;
        QColor border;
        QColor title;
    };

    ActionButton(QString title, QString subtitle, std::function<void()> command, Colours colours,
                 std::function<bool()> is_busy, QWidget* parent = nullptr);

    // Sets the fill and repaints the whole button.
    void draw(const QColor& background);
    // A step that does not apply in the shown mode is drawn dimmed; `tag` (small capitals at the
    // right end, before the chevron) says which step it is or why it does not apply. The button
    // still fires: the service decides.
    void set_step(bool applies, const QString& tag);
    bool applies() const { return applies_; }
    const QString& tag() const { return tag_; }
    QColor current_fill() const { return fill_; }
    // The width the shape was last drawn for.
    int drawn_width() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QString title_;
    QString subtitle_;
    std::function<void()> command_;
    Colours colours_;
    std::function<bool()> is_busy_;
    bool keyboard_focus_ = false;
    QColor fill_;
    bool applies_ = true;
    QString tag_;
};

// Builds one action button, as the main screen lays them out.
ActionButton* create_action_button(QWidget* parent, const QString& title, const QString& subtitle,
                                   std::function<void()> command, const QColor& bg_color,
                                   const QColor& hover_color, const QColor& border_color,
                                   const QColor& title_color, std::function<bool()> is_busy);

}  // namespace vorn
