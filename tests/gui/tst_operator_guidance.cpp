// What the main screen tells an operator under stress, against a stand-in service: the line
// under the status and the state of the two lifting steps in every mode, why a refusal was
// refused, since when the isolation holds, a slow service told apart from a stopped one, and a
// report line that wraps at every width without moving anything below it.

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "action_button.h"
#include "gui_test_support.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// Feeds a VORNApp window scripted replies from a FakeService and checks the labels, button tags,
// positions and paint times that result. reporting makes a handler that answers "report" with a
// report, by default this one with its three failed steps, and anything else with a status in the
// given mode; refusals and delays come from handlers written in the tests. Console opens the
// window, and poll_now or a button press sets off the exchange under test. After an action, the
// tests wait for the link to become idle before they read the result.
const std::string THREE_FAILURES = to_line(Json::parse(R"({"ok": true, "report": {
  "at": "2026-12-21T12:04:31.250000+00:00",
  "program_rules": ["C:\\a\\claude.exe", "C:\\b\\ChatGPT.exe", "C:\\c\\ollama.exe"],
  "program_rule_errors": [{"path": "C:\\d\\copilot.exe", "error": "Access is denied."},
                          {"path": "C:\\e\\jan.exe", "error": "Access is denied."},
                          {"path": "C:\\f\\lmstudio.exe", "error": "Access is denied."}],
  "addresses": 40, "enterprise_endpoints": [], "model_servers_stopped": [],
  "failed_steps": [
    {"step": "program_rules", "errors": ["C:\\d\\copilot.exe: Access is denied.", "C:\\e\\jan.exe: Access is denied.",
                                         "C:\\f\\lmstudio.exe: Access is denied."]},
    {"step": "address_rules", "errors": ["create_ipv6_rule: The rule could not be created."]},
    {"step": "model_servers", "errors": ["ollama: Stop-Process : Cannot find a process"]}]}})"));

// A request that cannot be parsed, or has no "op", gives an empty string, which the handlers treat
// like any other request.
std::string op_of(const std::string& request) {
    const std::optional<Json> parsed = parse_json(request);
    return parsed ? parsed->value("op", std::string()) : std::string();
}

// The handler outlives this call, so [=] is needed: it copies the strings behind both reference
// parameters.
FakeService::Handler reporting(const std::string& mode, const std::string& report = THREE_FAILURES) {
    return [=](const std::string& request) {
        return op_of(request) == "report" ? Reply::line(report) : Reply::status(mode);
    };
}

struct Console {
    // Must stay above app, whose options take this pointer when the members are initialised in
    // order.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<VORNApp> app;

    // A test can pass a short reply timeout, so that a service counts as slow after a fraction of
    // a second.
    explicit Console(double poll_reply_timeout = ServiceLink::POLL_REPLY_TIMEOUT)
        : app(std::make_unique<VORNApp>(
              VORNApp::Options{.dialogs = dialogs, .poll_reply_timeout = poll_reply_timeout})) {
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    }
    // Actions and status polls are tracked separately, so both must be over before the labels
    // count as settled.
    bool finished() const { return !app->link().busy && !app->link().polling(); }
    // Measured from the top of the window, so a shift in any layout between the window and the
    // widget shows up.
    int top_of(QWidget* widget) const { return widget->mapTo(app.get(), QPoint()).y(); }
};

}  // namespace

class TestOperatorGuidance : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void each_mode_says_what_it_means_and_what_comes_next_data();
    void each_mode_says_what_it_means_and_what_comes_next();
    void refused_recovery_says_why_data();
    void refused_recovery_says_why();
    void slow_service_is_not_answering_in_grey_not_offline();
    void status_slower_than_two_seconds_keeps_blocked_and_the_window_painting();
    void report_line_wraps_at_every_width_with_the_failures_in_view();
    void nothing_moves_when_the_report_comes_or_goes();
};

// Runs once before the first test. The report is stamped 12:04:31 at +00:00 and the stop note is
// expected to say 12:04:31; with the zone fixed to UTC, local time and stamp agree on every
// machine.
void TestOperatorGuidance::initTestCase() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// The values of each row must follow the order of the columns. At most one lifting step applies in
// a mode: none in ENABLED, recovery in BLOCKED, reset in RECOVERY.
void TestOperatorGuidance::each_mode_says_what_it_means_and_what_comes_next_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("recovery_tag");
    QTest::addColumn<bool>("recovery_applies");
    QTest::addColumn<QString>("reset_tag");
    QTest::addColumn<bool>("reset_applies");
    QTest::addColumn<QString>("stop_note");
    QTest::newRow("enabled") << "ENABLED"
                             << "AI software runs unrestricted. The emergency stop isolates it at once."
                             << "ONLY AFTER A STOP" << false << "NOTHING TO RESET" << false
                             << "Immediately block unauthorized AI control.";
    // The time comes from the report's "at" with the fraction dropped. The handler offers the same
    // report in the other two modes, yet their stop note shows no time.
    QTest::newRow("blocked") << "BLOCKED"
                             << "AI software is isolated. To lift it: 1. authorized recovery, 2. human reset."
                             << "STEP 1 OF 2" << true << "AFTER STEP 1" << false
                             << "Isolation active since 12:04:31. Pressing again applies it anew.";
    QTest::newRow("recovery") << "RECOVERY"
                              << "The isolation still holds. HUMAN RESET lifts it and lets AI software run."
                              << "DONE" << false << "STEP 2 OF 2" << true
                              << "Immediately block unauthorized AI control.";
}

void TestOperatorGuidance::each_mode_says_what_it_means_and_what_comes_next() {
    QFETCH(QString, mode);
    QFETCH(QString, hint);
    QFETCH(QString, recovery_tag);
    QFETCH(bool, recovery_applies);
    QFETCH(QString, reset_tag);
    QFETCH(bool, reset_applies);
    QFETCH(QString, stop_note);
    FakeService service(reporting(mode.toStdString()));
    Console console;
    poll_now(*console.app);
    QCOMPARE(console.app->hint_label->text(), hint);
    QCOMPARE(console.app->recovery_button->tag(), recovery_tag);
    QCOMPARE(console.app->recovery_button->applies(), recovery_applies);
    QCOMPARE(console.app->reset_button->tag(), reset_tag);
    QCOMPARE(console.app->reset_button->applies(), reset_applies);
    QCOMPARE(console.app->stop_note->text(), stop_note);
    // A step that does not apply still goes to the service, which decides.
    QTest::mousePress(console.app->reset_button, Qt::LeftButton);
    QVERIFY(wait_for([&] { return console.finished(); }));
    // One request must arrive in every row, also where reset_applies is false. The press alone
    // triggers it; no release is sent.
    QCOMPARE(service.count("reset"), 1);
}

void TestOperatorGuidance::refused_recovery_says_why_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("box");
    // The first line is the same in both rows; the second explains the refusal from the mode the
    // service is in.
    QTest::newRow("enabled") << "ENABLED"
                             << "Operation denied\nRecovery begins from BLOCKED; AI control is ENABLED, nothing is isolated.";
    QTest::newRow("recovery") << "RECOVERY" << "Operation denied\nRecovery has already begun; HUMAN RESET finishes it.";
}

void TestOperatorGuidance::refused_recovery_says_why() {
    QFETCH(QString, mode);
    QFETCH(QString, box);
    FakeService service([&](const std::string& request) {
        // The second argument is false for "recovery" alone, so polls succeed and just the
        // recovery is refused, while the mode stays as the row says.
        return Reply::status(mode.toStdString(), op_of(request) != "recovery");
    });
    Console console;
    QTest::mousePress(console.app->recovery_button, Qt::LeftButton);
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].text, box);
}

void TestOperatorGuidance::slow_service_is_not_answering_in_grey_not_offline() {
    // Each reply is held back for 1500 ms, three times the 0.5 s this console waits. The
    // connection itself succeeds, which is what sets a slow service apart from a stopped one.
    FakeService service([](const std::string&) { return Reply{Reply::status("BLOCKED").bytes, 1500ms}; });
    Console console(0.5);
    poll_now(*console.app);
    QCOMPARE(console.app->status_label->text(), QString("\u25CF VORNCORE NOT ANSWERING"));
    // The colour is read from the label's palette, where the grey must arrive for this check to
    // see it.
    const QColor grey = console.app->status_label->palette().color(QPalette::WindowText);
    QCOMPARE(grey, QColor("#a3abb5"));
    QVERIFY(grey != QColor("#ff4d4f"));
    QCOMPARE(console.app->hint_label->text(),
             QString("VORNCore is running but gave no status in time; it is asked again."));
}

// Paints of one widget, and the longest time between two of them.
class PaintGaps : public QObject {
  public:
    // The filter sits on the widget itself, so paints of its child widgets are not counted.
    explicit PaintGaps(QWidget* widget) { widget->installEventFilter(this); }
    // Stays zero until two paints have been seen.
    std::chrono::milliseconds longest{0};

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const auto now = std::chrono::steady_clock::now();
            // The first paint has nothing to be measured against and only sets last_. The steady
            // clock keeps a change of the system time out of the gaps.
            if (last_) longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_));
            last_ = now;
        }
        // false passes the event on; true would swallow it, and the widget would never be painted.
        return false;
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> last_;
};

void TestOperatorGuidance::status_slower_than_two_seconds_keeps_blocked_and_the_window_painting() {
    // Every status takes 2.5 s, as when each one waits for a PowerShell start of 2.1 s or more:
    // longer than the 2 s a poll on the event thread could wait.
    FakeService service([](const std::string& request) {
        // The block is answered at once, so the mode is known before the first slow status comes
        // in.
        if (op_of(request) == "block") return Reply::status("BLOCKED");
        return Reply{Reply::status("BLOCKED").bytes, 2500ms};
    });
    Console console;
    PaintGaps paints(console.app.get());
    QTimer painter;
    QString seen_otherwise;
    bool answered = false;
    // A repaint is requested every 20 ms. A long gap between paints therefore means that the event
    // thread was held up, not that there was nothing to paint.
    QObject::connect(&painter, &QTimer::timeout, console.app.get(), [&] {
        console.app->update();
        // Other texts are allowed until the block has been answered; after that, a single
        // different one is remembered for the failure message.
        if (answered && console.app->status_label->text() != "\u25CF AI CONTROL BLOCKED") {
            seen_otherwise = console.app->status_label->text();
        }
    });
    painter.start(20);
    console.app->run_action("block");
    QVERIFY(wait_for([&] { return !console.app->link().busy; }));
    QCOMPARE(console.app->status_label->text(), QString("\u25CF AI CONTROL BLOCKED"));  // the reply's mode
    answered = true;
    // Two statuses of 2.5 s take 5 s, so 6 s leave room for both and for the pause between them.
    QTest::qWait(6000);
    QVERIFY2(service.count("status") >= 2, "polls went on");
    QVERIFY2(seen_otherwise.isEmpty(), qPrintable(seen_otherwise));
    // Five times the timer's interval, which leaves room for ordinary jitter but not for a wait on
    // a reply.
    QVERIFY2(paints.longest < 100ms, qPrintable(QString::number(paints.longest.count())));
}

void TestOperatorGuidance::report_line_wraps_at_every_width_with_the_failures_in_view() {
    FakeService service(reporting("BLOCKED"));
    Console console;
    poll_now(*console.app);
    QLabel* line = console.app->report_label;
    QVERIFY(line->isVisible());
    // Makes sure that the line holds the long text with the failures, since a short one would fit
    // without wrapping.
    QVERIFY(line->text().contains("model servers not all stopped"));
    const QScrollArea* canvas = console.app->canvas;
    // Covers 29 widths, from 700 to 1400 in steps of 25.
    for (int width = 700; width <= 1400; width += 25) {
        console.app->resize(width, 800);
        QVERIFY(wait_for([&] { return console.app->width() == width; }));
        QApplication::processEvents();
        const QString at = QString("at %1 px").arg(width);
        // Content no wider than the viewport means that nothing has to be scrolled sideways.
        QVERIFY2(canvas->widget()->width() <= canvas->viewport()->width(), qPrintable(at));
        const int left = line->mapTo(canvas->viewport(), QPoint()).x();
        QVERIFY2(left >= 0 && left + line->width() <= canvas->viewport()->width(), qPrintable(at));
        // heightForWidth is the height the wrapped text needs at this width; a lower label would
        // cut off its last lines.
        QVERIFY2(line->height() >= line->heightForWidth(line->width()), qPrintable(at));
    }
}

void TestOperatorGuidance::nothing_moves_when_the_report_comes_or_goes() {
    FakeService service(reporting("ENABLED"));
    Console console;
    for (const int width : {700, 820, 1100}) {
        console.app->resize(width, 800);
        QVERIFY(wait_for([&] { return console.app->width() == width; }));
        // Each width starts again from ENABLED, so the reference positions are taken while the
        // report line is hidden.
        service.set_handler(reporting("ENABLED"));
        poll_now(*console.app);
        QApplication::processEvents();
        const int recovery = console.top_of(console.app->recovery_button);
        const int reset = console.top_of(console.app->reset_button);
        // From ENABLED this makes the line appear, go, appear and go again, so both directions are
        // checked twice at each width.
        for (const char* mode : {"BLOCKED", "RECOVERY", "BLOCKED", "ENABLED"}) {
            service.set_handler(reporting(mode));
            poll_now(*console.app);
            QApplication::processEvents();
            // The handler offers the report in every mode, but the line is shown in BLOCKED alone.
            QCOMPARE(console.app->report_label->isVisible(), std::string(mode) == "BLOCKED");
            QCOMPARE(console.top_of(console.app->recovery_button), recovery);
            QCOMPARE(console.top_of(console.app->reset_button), reset);
        }
    }
}

VORN_GUI_TEST_MAIN(TestOperatorGuidance)
#include "tst_operator_guidance.moc"
