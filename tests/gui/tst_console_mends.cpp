// What the console shows an operator beyond the bare mode: the hint after a refused reset, the
// block that outlasts the console's wait, the report line while BLOCKED, and the drawing
// details measured in pixels: the status pill's width, the list rows, the 1-pixel outlines;
// and the file dialog, which keeps its settings in the data directory.

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QTextDocument>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "dialogs.h"
#include "gui_test_support.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// The tests of the report line and its details compare against texts worked out from this record,
// so a change here means changing those texts too. The doubled backslashes are JSON escapes inside
// a raw string: each pair becomes one backslash in the path.
const std::string REPORT = to_line(Json::parse(R"({"ok": true, "report": {
  "at": "2026-12-21T12:04:31.250000+00:00",
  "program_rules": ["C:\\a\\claude.exe", "C:\\b\\ChatGPT.exe", "C:\\c\\ollama.exe"],
  "program_rule_errors": [{"path": "C:\\d\\copilot.exe", "error": "Access is denied."}],
  "addresses": 43, "enterprise_endpoints": [], "model_servers_stopped": ["ollama"],
  "failed_steps": [{"step": "program_rules", "errors": ["C:\\d\\copilot.exe: Access is denied."]}]}})"));

std::string op_of(const std::string& request) {
    const std::optional<Json> parsed = parse_json(request);
    return parsed ? parsed->value("op", std::string()) : std::string();
}

// A service in `mode` that answers `report` with `report`.
FakeService::Handler reporting(const std::string& mode, const std::string& report) {
    return [=](const std::string& request) {
        return op_of(request) == "report" ? Reply::line(report) : Reply::status(mode);
    };
}

// Drops the markup, so a test can compare the words apart from their colours.
QString plain(const QString& rich) {
    QTextDocument document;
    document.setHtml(rich);
    return document.toPlainText();
}

struct Console {
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<VORNApp> app;

    // action_timeout is in seconds: Console(1) leads to a box that says the console waits 1 s.
    explicit Console(double action_timeout = ACTION_TIMEOUT)
        : app(std::make_unique<VORNApp>(
              VORNApp::Options{.dialogs = dialogs, .action_timeout = action_timeout})) {
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    }
    QString status() const { return app->status_label->text(); }
    bool finished() const { return !app->link().busy && !app->link().polling(); }
};

}  // namespace

class TestConsoleMends : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void refused_reset_says_what_comes_first_data();
    void refused_reset_says_what_comes_first();
    void block_that_outlasts_the_wait_is_not_called_unreachable();
    void status_pill_follows_its_text_at_once();
    void report_line_while_blocked_with_failures_in_amber();
    void report_line_opens_the_details();
    void report_line_only_while_blocked_with_a_report_data();
    void report_line_only_while_blocked_with_a_report();
    void lists_show_whole_rows_10_and_6();
    void outlines_lie_on_the_pixel_grid();
    void file_dialog_writes_its_settings_into_the_data_directory();
};

// QTest calls this once before the other slots. With UTC the report's 12:04:31+00:00 reads
// 12:04:31 on a machine in another zone as well; tzset makes the C library take up the new TZ. The
// home folder is created empty and .config is only named, since the last test checks that neither
// has changed.
void TestConsoleMends::initTestCase() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::filesystem::path home = programdata() / "home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
}

// An empty reply column means a status record with ok false in the row's mode; otherwise the
// column's text is sent as it stands. The row without a mode shows that the hint is picked from
// the reply itself: status requests in that row say BLOCKED, yet the box has no hint. In the
// forbidden row the message takes the place of the whole text.
void TestConsoleMends::refused_reset_says_what_comes_first_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("box");
    QTest::newRow("blocked") << "BLOCKED" << "" << "Operation denied\nBegin authorized recovery first.";
    QTest::newRow("enabled") << "ENABLED" << "" << "Operation denied\nAI control is already ENABLED: there is nothing to reset.";
    QTest::newRow("rules not removed")
        << "RECOVERY" << ""
        << "Operation denied\nThe firewall rules could not all be removed; the mode stays RECOVERY. Try again.";
    QTest::newRow("no mode in the reply") << "BLOCKED" << R"({"ok": false})" << "Operation denied";
    QTest::newRow("forbidden")
        << "BLOCKED"
        << R"({"ok": false, "error": "FORBIDDEN", "message": "Recovery and reset require an administrator."})"
        << "Recovery and reset require an administrator.";
}

void TestConsoleMends::refused_reset_says_what_comes_first() {
    QFETCH(QString, mode);
    QFETCH(QString, reply);
    QFETCH(QString, box);
    FakeService service([&](const std::string& request) {
        if (op_of(request) == "reset") {
            return reply.isEmpty() ? Reply::status(mode.toStdString(), false) : Reply::line(reply.toStdString());
        }
        return Reply::status(mode.toStdString());
    });
    Console console;
    QTest::mousePress(console.app->reset_button, Qt::LeftButton);
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].kind, QString("error"));
    QCOMPARE(console.dialogs->asked[0].text, box);
}

void TestConsoleMends::block_that_outlasts_the_wait_is_not_called_unreachable() {
    FakeService service([](const std::string& request) {
        if (op_of(request) == "block") return Reply{Reply::status("BLOCKED").bytes, 3000ms};
        return Reply::status("BLOCKED");
    });
    // Waits 1 s while the service holds the block for 3 s, so the wait ends with the block
    // unanswered.
    Console console(1);
    QString status_while_shown;
    // Runs in both boxes and overwrites, so the value compared below is the one from the second
    // box, after the wait has run out.
    console.dialogs->while_shown = [&] { status_while_shown = console.status(); };
    const int polls = service.count("status");
    console.dialogs->answers = {true};
    console.app->block_ai();
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(2));
    // Entry 0 is the question answered Yes, entry 1 the notice. It is information, not an error,
    // since the block goes on.
    QCOMPARE(console.dialogs->asked[1].kind, QString("information"));
    QCOMPARE(console.dialogs->asked[1].text,
             QString("The block is taking longer than the console waits (1 s). VORNCore goes on "
                     "with it; the status line shows the mode it has recorded."));
    QCOMPARE(status_while_shown, QString("WORKING..."));
    QCOMPARE(service.count("status"), polls + 1);  // one poll, at once
    // The block's own reply is still held back, so this text can only come from the poll.
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL BLOCKED"));
}

void TestConsoleMends::status_pill_follows_its_text_at_once() {
    // Slow status replies hold the event thread: the pill must take its new width before that.
    FakeService service([](const std::string& request) {
        Reply reply = Reply::status("ENABLED");
        if (op_of(request) == "status") reply.delay = 1500ms;
        return reply;
    });
    Console console;
    QLabel* pill = console.app->status_label;
    QTest::mousePress(console.app->recovery_button, Qt::LeftButton);
    QCOMPARE(pill->text(), QString("WORKING..."));
    QVERIFY(wait_for([&] { return console.finished(); }, 10s));
    QCOMPARE(pill->text(), QString("\u25CF AI CONTROL ENABLED"));
    QCOMPARE(pill->width(), pill->sizeHint().width());
    const QWidget* content = console.app->canvas->widget();
    const int centre = pill->mapTo(content, QPoint(pill->width() / 2, 0)).x();
    // Halving whole pixels rounds down, so centres may differ by one: a pill 201 wide in content
    // 700 wide starts at 249 or 250, which puts its centre at 349 or 350 against 350.
    QVERIFY2(std::abs(centre - content->width() / 2) <= 1, "the pill stays centred");
}

void TestConsoleMends::report_line_while_blocked_with_failures_in_amber() {
    FakeService service(reporting("BLOCKED", REPORT));
    Console console;
    poll_now(*console.app);
    QLabel* line = console.app->report_label;
    QVERIFY(line->isVisible());
    // The counts come from the report, 3 as the length of program_rules and 43 as given; one
    // server and one failure take the singular, and the time loses its date and fraction.
    QCOMPARE(plain(line->text()), QString("Isolated at 12:04:31 \u00B7 3 applications \u00B7 43 addresses \u00B7 "
                                          "1 model server stopped \u00B7 1 application rule failed"));
    // Checked on the raw text, since plain() removes the span that carries the colour.
    QVERIFY2(line->text().contains(R"(<span style="color:#ffb020">1 application rule failed</span>)"),
             qPrintable(line->text()));
    QCOMPARE(line->palette().color(QPalette::WindowText), QColor("#8290a3"));
    // Both positions are mapped to the window so they can be compared: the line has to begin below
    // the pill.
    QVERIFY(line->mapTo(console.app.get(), QPoint()).y() >
            console.app->status_label->mapTo(console.app.get(), QPoint()).y() + console.app->status_label->height());
}

void TestConsoleMends::report_line_opens_the_details() {
    FakeService service(reporting("BLOCKED", REPORT));
    Console console;
    poll_now(*console.app);
    QTest::mousePress(console.app->report_label, Qt::LeftButton);
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].kind, QString("information"));
    // Unlike the line, the box gives the time as the service sent it, with its fraction and
    // offset. The lists are headed by their lengths, and an empty one keeps its heading:
    // Enterprise endpoints (0) has nothing under it.
    QCOMPARE(console.dialogs->asked[0].text,
             QString("Last block at 2026-12-21T12:04:31.250000+00:00\n"
                     "Program rules (3):\n  C:\\a\\claude.exe\n  C:\\b\\ChatGPT.exe\n  C:\\c\\ollama.exe\n"
                     "Program rules that failed (1):\n  C:\\d\\copilot.exe: Access is denied.\n"
                     "Addresses blocked: 43\nEnterprise endpoints (0):\nModel servers stopped (1):\n  ollama\n"
                     "Failed steps (1):\n  program_rules: C:\\d\\copilot.exe: Access is denied."));
}

// The first two rows send a full report, so only the mode can keep the line hidden; the last two
// stay BLOCKED, and there it is the null report or the refused request.
void TestConsoleMends::report_line_only_while_blocked_with_a_report_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("report");
    QTest::newRow("enabled") << "ENABLED" << QString::fromStdString(REPORT);
    QTest::newRow("recovery") << "RECOVERY" << QString::fromStdString(REPORT);
    QTest::newRow("no block since the start") << "BLOCKED" << R"({"ok": true, "report": null})";
    QTest::newRow("service without the request") << "BLOCKED" << R"({"ok": false, "error": "UNKNOWN"})";
}

void TestConsoleMends::report_line_only_while_blocked_with_a_report() {
    QFETCH(QString, mode);
    QFETCH(QString, report);
    FakeService service(reporting("BLOCKED", REPORT));
    Console console;
    poll_now(*console.app);
    // Proves that the line was up first; without this, a console that had not shown it at all
    // would pass the last check.
    QVERIFY(console.app->report_label->isVisible());
    service.set_handler(reporting(mode.toStdString(), report.toStdString()));
    poll_now(*console.app);
    QVERIFY(!console.app->report_label->isVisible());
}

void TestConsoleMends::lists_show_whole_rows_10_and_6() {
    Console console;
    console.app->build_enterprise_screen();
    for (const auto& [list, rows] : {std::pair{console.app->enterprise_list.data(), 10},
                                     std::pair{console.app->endpoint_list.data(), 6}}) {
        // Three items more than fit: the row after the last visible one has to exist to be
        // measured.
        for (int i = 0; i < rows + 3; ++i) list->addItem(QStringLiteral("C:\\Programs\\agent-%1.exe").arg(i));
        QApplication::processEvents();
        const int visible = list->viewport()->height();
        // QRect::bottom() is the last pixel row inside, top + height - 1. With ten rows 20 high,
        // the viewport has to be 200 high, the tenth row ends at 199 and the eleventh starts at
        // 200; a partly visible row would break both checks.
        const QRect last = list->visualItemRect(list->item(rows - 1));
        const QRect next = list->visualItemRect(list->item(rows));
        QVERIFY2(last.bottom() == visible - 1, qPrintable(QString("row %1 ends at %2 of %3").arg(rows).arg(last.bottom()).arg(visible)));
        QCOMPARE(next.top(), visible);
        QCOMPARE(list->visualItemRect(list->item(0)).top(), 0);
    }
}

void TestConsoleMends::outlines_lie_on_the_pixel_grid() {
    // The shape runs from row 2 to row HEIGHT - 2 and from column 2 to the width less 2: one
    // line of outline along each straight edge, its whole length, at every window width.
    Console console;
    const struct {
        ActionButton* button;
        QColor border, fill;
    } buttons[] = {{console.app->recovery_button, QColor("#4a4020"), QColor("#191810")},
                   {console.app->reset_button, QColor("#24483d"), QColor("#101b18")},
                   {console.app->enterprise_button, QColor("#263f5b"), QColor("#101923")}};
    const QColor bg("#080d13");
    const int top = 2;
    const int bottom = ActionButton::HEIGHT - 2;
    // Odd and even widths, because halving or scaling an odd width can put an edge between two
    // pixels.
    for (const int width : {700, 777, 820, 1000, 1333}) {
        console.app->resize(width, 800);
        // A resize may take effect later; grabbing sooner would measure the old width.
        QVERIFY(wait_for([&] { return console.app->width() == width; }));
        QApplication::processEvents();
        for (const auto& [button, border, fill] : buttons) {
            const QImage image = button->grab().toImage();
            // The outline's right column: in an image 300 wide, with columns 0 to 299, it is 298.
            const int right = image.width() - 2;
            QString steps;
            // The rounded corners are left out at both ends, as there is no straight edge to
            // measure there. top also serves as the left column, since the shape starts at 2 both
            // ways.
            for (int x = top + ActionButton::RADIUS; x <= right - ActionButton::RADIUS; ++x) {
                // From the top, row 1 has to be background, row 2 border and row 3 fill, with the
                // mirror image at the lower edge. The colours must match exactly: an outline lying
                // between two rows would be blended over both and match neither.
                const bool straight = QColor(image.pixel(x, top - 1)) == bg && QColor(image.pixel(x, top)) == border &&
                                      QColor(image.pixel(x, top + 1)) == fill &&
                                      QColor(image.pixel(x, bottom - 1)) == fill &&
                                      QColor(image.pixel(x, bottom)) == border &&
                                      QColor(image.pixel(x, bottom + 1)) == bg;
                if (!straight) steps += QString(" x=%1").arg(x);
            }
            for (int y = top + ActionButton::RADIUS; y <= bottom - ActionButton::RADIUS; ++y) {
                const bool straight = QColor(image.pixel(top, y)) == border && QColor(image.pixel(top + 1, y)) == fill &&
                                      QColor(image.pixel(right, y)) == border &&
                                      QColor(image.pixel(right - 1, y)) == fill;
                if (!straight) steps += QString(" y=%1").arg(y);
            }
            QVERIFY2(steps.isEmpty(), qPrintable(QString("width %1, %2:%3").arg(width).arg(button->objectName(), steps)));
        }
    }
}

void TestConsoleMends::file_dialog_writes_its_settings_into_the_data_directory() {
    const std::filesystem::path data = programdata() / "VORN";
    std::filesystem::create_directories(data);
    QtDialogs dialogs(data);
    // open_file does not return until its dialog closes, so the timer is set beforehand and fires
    // in the dialog's own event loop. Rejecting the dialog acts as Cancel, for which open_file
    // returns no value.
    QTimer::singleShot(300, [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(window)) dialog->reject();
        }
    });
    QCOMPARE(dialogs.open_file(nullptr, "Select enterprise AI application", "Windows applications (*.exe)"),
             std::optional<QString>());
    // initTestCase set this folder as HOME and created it without .config, so anything found here
    // was written since then.
    const std::filesystem::path home = programdata() / "home";
    QVERIFY(!std::filesystem::exists(home / ".config"));
    QVERIFY(std::filesystem::is_empty(home));
    QVERIFY(std::filesystem::exists(data / "QtProject.conf"));
}

VORN_GUI_TEST_MAIN(TestConsoleMends)
#include "tst_console_mends.moc"
