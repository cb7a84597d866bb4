#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace vorn {
namespace {
const QString TITLE = QStringLiteral("VORN");
}

bool QtDialogs::question(QWidget* parent, const QString& text) {
    return QMessageBox::question(parent, TITLE, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
}

void QtDialogs::error(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, TITLE, text);
}

void QtDialogs::information(QWidget* parent, const QString& text) {
    QMessageBox::information(parent, TITLE, text);
}

std::optional<QString> QtDialogs::open_file(QWidget* parent, const QString& title,
                                            const QString& filter) {
    const QString path = QFileDialog::getOpenFileName(parent, title, QString(), filter);
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace vorn
