#pragma once
// The modal "Add AI Endpoint" window of the enterprise screen. It takes all input of the
// application while open, and closes (destroying itself, and with it what was typed) once an
// endpoint has been accepted, or on Escape or its close box; the Return key anywhere in it does
// what its button does. Event thread only.

#include <QDialog>
#include <functional>

class QLineEdit;

namespace vorn {

class AddEndpointDialog : public QDialog {
    Q_OBJECT
  public:
    // `on_add` gets the dialog and the text as typed, and returns true when the dialog should
    // close.
    using AddFunction = std::function<bool(QWidget* dialog, const QString& typed)>;
    AddEndpointDialog(QWidget* owner, AddFunction on_add);

    QLineEdit* entry() const { return entry_; }

    // Runs the add on the current text.
    void add();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    AddFunction on_add_;
    QLineEdit* entry_;
};

}  // namespace vorn
