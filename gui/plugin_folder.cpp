#include "plugin_folder.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vorn {

void confine_plugins(const std::filesystem::path& folder) {
    // QT_QPA_PLATFORM_PLUGIN_PATH is read apart from the library paths, when the platform plugin
    // loads; QT_PLUGIN_PATH only until the paths are set, dropped too so no child inherits it.
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    qunsetenv("QT_PLUGIN_PATH");
    QStringList paths;
    if (!folder.empty()) paths << QString::fromStdU16String(folder.generic_u16string());
    QCoreApplication::setLibraryPaths(paths);
}

}  // namespace vorn
