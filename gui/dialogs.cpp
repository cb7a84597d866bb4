#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>

namespace vorn {
namespace {
const QString TITLE = QStringLiteral("VORN");
}

QtDialogs::QtDialogs(std::filesystem::path settings_dir) : settings_dir_(std::move(settings_dir)) {}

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
    // Where no native dialog exists (Linux), Qt's own one saves "QtProject" settings when it
    // closes; on Windows the native dialog is used and the settings would be in the registry.
    const QString folder = QString::fromStdU16String(settings_dir_.u16string());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    const QString path = QFileDialog::getOpenFileName(parent, title, QString(), filter);
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace vorn
