#include "add_endpoint_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "layout_helpers.h"

namespace vorn {

AddEndpointDialog::AddEndpointDialog(QWidget* owner, AddFunction on_add)
    : QDialog(owner), on_add_(std::move(on_add)) {
    setObjectName(QStringLiteral("add_endpoint_dialog"));
    setWindowTitle(QStringLiteral("Add AI Endpoint"));
    setFixedSize(450, 180);
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_DeleteOnClose);
    paint_background(this, QColor(0x10, 0x13, 0x18));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    place(column,
          make_label(this, QStringLiteral("AI endpoint / domain"), 12, true, QColor(Qt::white),
                     QColor(0x10, 0x13, 0x18)),
          {.top = 20, .bottom = 5});
    place(column,
          make_label(this, QStringLiteral("Example: api.assistant.example.com"), 9, false,
                     QColor(0xaa, 0xb2, 0xbd), QColor(0x10, 0x13, 0x18)),
          {});

    entry_ = new QLineEdit(this);
    entry_->setObjectName(QStringLiteral("endpoint_entry"));
    QFont entry_font(QStringLiteral("Segoe UI"), 10);
    entry_->setFont(entry_font);
    entry_->setFixedWidth(character_width(entry_font, 45));
    place(column, entry_, {.top = 10, .bottom = 10});

    auto* button = new QPushButton(QStringLiteral("ADD ENDPOINT"), this);
    button->setObjectName(QStringLiteral("add_endpoint_button"));
    // Return is handled by the dialog itself, so the button must not take it as well.
    button->setAutoDefault(false);
    button->setFixedWidth(character_width(button->font(), 20));
    connect(button, &QPushButton::clicked, this, &AddEndpointDialog::add);
    place(column, button, {.top = 5, .bottom = 5});
    column->addStretch(1);

    entry_->setFocus();
}

void AddEndpointDialog::add() {
    if (on_add_(this, entry_->text())) close();
}

void AddEndpointDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        add();
        return;
    }
    // Escape closes the window like its close box: what was typed goes with it.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace vorn
