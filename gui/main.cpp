/*
 * Starts the console: without a display it ends with code 1 before QApplication is built, and
 * plugin limits are set before its constructor, which loads the platform plugin.
 */
#include <QApplication>
#include <cstdio>

#include "console_settings.h"
#include "display.h"
#include "plugin_folder.h"
#include "vorn_app.h"

int main(int argc, char** argv) {
    if (!vorn::display_available()) {
        std::fputs("No display available: the console needs a desktop session.\n", stderr);
        return 1;
    }
    if (const auto folder = vorn::trusted_plugin_folder()) vorn::confine_plugins(*folder);
    QApplication app(argc, argv);
    vorn::install_font_substitutes();
    vorn::base_directory();  // worked out once, at start
    vorn::VORNApp window;
    window.show();
    return app.exec();
}
