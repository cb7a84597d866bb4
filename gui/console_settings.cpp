#include "console_settings.h"

#include <QFont>
#include <QFontDatabase>

#include "data_dir.h"

namespace vorn {

const std::filesystem::path& base_directory() {
    static const std::filesystem::path base = data_directory();
    return base;
}

void install_font_substitutes() {
    // Substitutes are consulted only when the family itself is not installed.
    const QStringList families = QFontDatabase::families();
    if (!families.contains(QStringLiteral("Segoe UI")))
        QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("Open Sans"));
    if (!families.contains(QStringLiteral("Consolas")))
        QFont::insertSubstitution(QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"));
}

}  // namespace vorn
