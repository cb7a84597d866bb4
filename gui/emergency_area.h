#pragma once
// The emergency stop: a 170 x 170 area painted as a red push button. The whole area reacts:
// hover and press recolour the circle unless the console is busy, and the release of the left
// button, which Qt delivers to the area that got the press wherever the pointer then is, puts
// the circle back at rest and fires the block unless busy. Tab reaches it (a dotted ring shows
// the focus) and Space or Return fire it as a click does. Event thread only.

#include <QColor>
#include <QWidget>
#include <functional>

namespace vorn {

class EmergencyArea : public QWidget {
    Q_OBJECT
  public:
    static constexpr int SIZE = 170;
    static const QColor HOVER_FILL;
    static const QColor PRESS_FILL;

    EmergencyArea(std::function<bool()> is_busy, std::function<void()> on_fire,
                  QWidget* parent = nullptr);

    // The current fill of the emergency circle.
    QColor circle_fill() const { return circle_fill_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void set_fill(const QColor& colour);

    std::function<bool()> is_busy_;
    bool keyboard_focus_ = false;
    std::function<void()> on_fire_;
    QColor circle_fill_;
};

}  // namespace vorn
