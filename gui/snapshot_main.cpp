// Renders the console's two screens to PNG files without a display:
//   vorn-console-snapshot MAIN.png ENTERPRISE.png
// The main screen is taken once the status line shows what the running service answered (or,
// after a few seconds, that it is offline), with the report line while BLOCKED. The enterprise
// screen shows a small sample configuration from a temporary data directory.

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "console_settings.h"
#include "vorn_app.h"
#include "window_geometry.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: vorn-console-snapshot MAIN.png ENTERPRISE.png\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vorn::install_font_substitutes();

    QTemporaryDir data;
    QFile sample(data.filePath(QStringLiteral("enterprise_ai.json")));
    if (!sample.open(QIODevice::WriteOnly)) return 1;
    sample.write(R"({"version": 1, "process_names": ["assistant"],)"
                 R"( "executable_paths": ["C:\\Program Files\\Assistant\\assistant.exe"],)"
                 R"( "api_endpoints": ["api.assistant.example.com"]})");
    sample.close();

    vorn::VORNApp::Options options;
    options.base = data.path().toStdString();
    vorn::VORNApp window(options);
    window.show();
    int status = 0;
    QTimer poll;
    int waited_ms = 0;
    const auto take_main = [&] {
        // Tall enough for the whole main screen, so the picture shows the footer as well.
        window.resize(window.width(), window.canvas->widget()->sizeHint().height());
        QApplication::processEvents();
        if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) status = 1;
        window.resize(window.width(), vorn::MIN_HEIGHT + 120);
        window.build_enterprise_screen();
        QTimer::singleShot(200, &window, [&] {
            if (!window.grab().save(QString::fromLocal8Bit(argv[2]))) status = 1;
            app.quit();
        });
    };
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        waited_ms += 100;
        const bool answered = !window.status_label->text().contains(QStringLiteral("CONNECTING"));
        if (!answered && waited_ms < 20000) return;
        poll.stop();
        take_main();
    });
    poll.start(100);
    app.exec();
    return status;
}
