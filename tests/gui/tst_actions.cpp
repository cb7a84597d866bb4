// The emergency stop and the action buttons against a stand-in service: the confirmation, the
// busy rules while an action is in flight, and every outcome an action can have.

#include <QApplication>
#include <QLabel>
#include <QtTest>
#include <chrono>

#include "action_button.h"
#include "emergency_area.h"
#include "gui_test_support.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

const QColor REST("#e2383f");
const QString WORKING = "WORKING...";

// Text that does not parse, or an object without op, gives an empty op, which matches none of the
// ops the tests name.
std::string op_of(const std::string& request) {
    const std::optional<Json> parsed = parse_json(request);
    return parsed ? parsed->value("op", std::string()) : std::string();
}

// Answers `op` with `reply` after `delay` and every other request like a service in `mode`.
FakeService::Handler answering(const std::string& mode, const std::string& op, Reply reply) {
    // Captured by copy, since the service calls this from worker threads after answering() has
    // returned. A delay in the reply holds back that op alone; other requests are answered at
    // once.
    return [=](const std::string& request) {
        return op_of(request) == op ? reply : Reply::status(mode);
    };
}

// sendEvent delivers the event before it returns, so a test can check the hover colour on its next
// line.
void send_enter(QWidget* widget) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QEnterEvent enter(at, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &enter);
}

void send_leave(QWidget* widget) {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
}

// Holds its own share of the dialogs, so a test can still read what was asked after app is gone.
// dialogs comes first because the app's options take it during construction.
struct Console {
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<VORNApp> app;

    Console() : app(std::make_unique<VORNApp>(VORNApp::Options{.dialogs = dialogs})) {
        app->show();
        QVERIFY(QTest::qWaitForWindowExposed(app.get()));
    }

    QString status() const { return app->status_label->text(); }
    QColor status_colour() const {
        return app->status_label->palette().color(QPalette::WindowText);
    }
    // Mouse events through the window, as the platform delivers them.
    QPoint in_window(QWidget* widget, QPoint local) const {
        return widget->mapTo(app.get(), local);
    }
    // An action can be followed by a status poll, so both have to be over before the final status
    // text is checked.
    bool finished() const { return !app->link().busy && !app->link().polling(); }
};

}  // namespace

// QTest runs the private slots as tests, in the order declared; a slot ending in _data supplies
// the rows for the slot it is named after.
class TestActions : public QObject {
    Q_OBJECT
  private slots:
    void release_asks_for_confirmation_data();
    void release_asks_for_confirmation();
    void block_runs_off_the_event_thread_with_busy_rules();
    void refused_action_shows_operation_denied_then_polls();
    void refusal_with_a_message_shows_the_message();
    void recovery_while_blocked_shows_recovery_without_a_dialog();
    void service_down_shows_not_reachable_then_offline();
    void failed_action_shows_the_mode_of_a_follow_up_status();
    void reply_that_is_not_an_object_ends_busy();
    void only_one_action_is_in_flight();
    void closed_window_drops_the_outcome();
};

// The three rows share one result, the question: a press in the circle, one in a corner of the
// area outside it, and one whose release lands elsewhere in the window.
void TestActions::release_asks_for_confirmation_data() {
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<bool>("release_elsewhere");
    QTest::newRow("on the circle") << QPoint(85, 85) << false;
    QTest::newRow("corner outside the circle") << QPoint(4, 4) << false;
    QTest::newRow("released off the area") << QPoint(85, 85) << true;
}

void TestActions::release_asks_for_confirmation() {
    QFETCH(QPoint, press);
    QFETCH(bool, release_elsewhere);
    FakeService service(service_in_mode("ENABLED"));
    Console console;
    EmergencyArea* area = console.app->block_button;
    QWindow* window = console.app->windowHandle();

    QTest::mousePress(window, Qt::LeftButton, {}, console.in_window(area, press));
    QCOMPARE(area->circle_fill(), EmergencyArea::PRESS_FILL);
    const QPoint release = release_elsewhere ? QPoint(5, 5) : console.in_window(area, press);
    // Queued before the release, because the question is asked while the release is handled and is
    // answered on the spot.
    console.dialogs->answers = {false};
    QTest::mouseRelease(window, Qt::LeftButton, {}, release);

    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].kind, QString("question"));
    QCOMPARE(console.dialogs->asked[0].text, QString("Block AI control now?"));
    QCOMPARE(area->circle_fill(), REST);
    QVERIFY(!console.app->link().busy);
    // Leaves a request sent despite the No time to arrive; otherwise a count of 0 would prove
    // little.
    QTest::qWait(200);
    QCOMPARE(service.count("block"), 0);
}

// The reply is held for 3 s, and what an operator might do in that time is tried in turn:
// hovering, pressing the area and pressing the buttons. None of it may ask, send or change screen,
// and the status polling has to pause as well.
void TestActions::block_runs_off_the_event_thread_with_busy_rules() {
    FakeService service(answering("BLOCKED", "block", {Reply::status("BLOCKED").bytes, 3000ms}));
    Console console;
    VORNApp& app = *console.app;
    EmergencyArea* area = app.block_button;
    console.dialogs->answers = {true};
    app.block_ai();

    QVERIFY(app.link().busy);
    QCOMPARE(console.status(), WORKING);
    QCOMPARE(console.status_colour(), QColor("#ffb020"));
    QCOMPARE(area->cursor().shape(), Qt::ArrowCursor);
    // Once the service has counted the block, the request is out and its reply is pending, which
    // gives the checks below the rest of the 3 s.
    QVERIFY(wait_for([&] { return service.count("block") == 1; }));
    const int polls = service.count("status");

    // The event loop keeps running while the block is in flight, and every control holds still.
    send_enter(area);
    QCOMPARE(area->circle_fill(), REST);
    QTest::mousePress(area, Qt::LeftButton, {}, QPoint(85, 85));
    QCOMPARE(area->circle_fill(), REST);
    QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(85, 85));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QTest::mousePress(app.recovery_button, Qt::LeftButton);
    QTest::mousePress(app.reset_button, Qt::LeftButton);
    QTest::mousePress(app.enterprise_button, Qt::LeftButton);
    QVERIFY(app.status_label);
    // The main screen is still up: the press on enterprise_button has not built the enterprise
    // list.
    QVERIFY(!app.enterprise_list);
    // The buttons, unlike the area, still show hover while busy.
    send_enter(app.reset_button);
    QCOMPARE(app.reset_button->current_fill(), QColor("#14251f"));
    send_leave(app.reset_button);
    QCOMPARE(app.reset_button->current_fill(), QColor("#101b18"));
    // The count is compared with the one taken when the block arrived: 700 ms have to pass without
    // a new status request.
    QTest::qWait(700);
    QCOMPARE(service.count("status"), polls);
    QVERIFY(app.link().busy);

    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL BLOCKED"));
    QCOMPARE(area->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    // Presses made while busy are dropped, not saved up: even after the action has ended, no
    // second block, recovery or reset has been sent.
    QCOMPARE(service.count("block"), 1);
    QCOMPARE(service.count("recovery"), 0);
    QCOMPARE(service.count("reset"), 0);
}

void TestActions::refused_action_shows_operation_denied_then_polls() {
    FakeService service(service_in_mode("ENABLED", {"reset"}));
    Console console;
    QString status_while_shown;
    // Copies the status text while the box is open, because the poll that follows could set the
    // same text and hide a late update.
    console.dialogs->while_shown = [&] { status_while_shown = console.status(); };
    QTest::mousePress(console.app->reset_button, Qt::LeftButton);
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].kind, QString("error"));
    QCOMPARE(console.dialogs->asked[0].text,
             QString("Operation denied\nAI control is already ENABLED: there is nothing to reset."));
    // The refusal carries the mode, which is shown at once.
    QCOMPARE(status_while_shown, QString("\u25CF AI CONTROL ENABLED"));
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL ENABLED"));
}

void TestActions::refusal_with_a_message_shows_the_message() {
    // The reply has a message but no mode, so BLOCKED can reach the label only through a status
    // request made apart from the action.
    FakeService service(
        answering("BLOCKED", "recovery",
                  Reply::line(R"({"ok": false, "message": "Recovery needs a second operator"})")));
    Console console;
    QTest::mousePress(console.app->recovery_button, Qt::LeftButton);
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].text, QString("Recovery needs a second operator"));
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL BLOCKED"));
}

void TestActions::recovery_while_blocked_shows_recovery_without_a_dialog() {
    // Declared before the service, whose destructor joins its threads: the handler uses these by
    // reference until then.
    std::string mode = "BLOCKED";
    std::mutex mutex;
    FakeService service([&](const std::string& request) {
        const std::lock_guard lock(mutex);
        if (op_of(request) == "recovery") mode = "RECOVERY";
        return Reply::status(mode);
    });
    Console console;
    poll_now(*console.app);
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL BLOCKED"));
    QTest::mousePress(console.app->recovery_button, Qt::LeftButton);
    QCOMPARE(console.status(), WORKING);
    QVERIFY(wait_for([&] { return console.finished(); }));
    QVERIFY(console.dialogs->asked.empty());
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL RECOVERY"));
    QCOMPARE(console.status_colour(), QColor("#ffb020"));
}

void TestActions::service_down_shows_not_reachable_then_offline() {
    // No FakeService here, so nothing listens on the port and the action cannot connect. The box
    // comes first, with WORKING still showing beneath; the offline text appears after it.
    Console console;
    QString status_while_shown;
    console.dialogs->while_shown = [&] { status_while_shown = console.status(); };
    QTest::mousePress(console.app->reset_button, Qt::LeftButton);
    QCOMPARE(console.status(), WORKING);
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].kind, QString("error"));
    QCOMPARE(console.dialogs->asked[0].text, QString("VORNCore is not reachable."));
    QCOMPARE(status_while_shown, WORKING);
    QCOMPARE(console.status(), QString("\u25CF CORE SERVICE OFFLINE"));
    QCOMPARE(console.status_colour(), QColor("#ff4d4f"));
}

void TestActions::failed_action_shows_the_mode_of_a_follow_up_status() {
    // The action's connection closes without a reply; the follow-up status request answers.
    FakeService service(answering("BLOCKED", "recovery", Reply{}));
    Console console;
    console.app->run_action("recovery");
    QVERIFY(wait_for([&] { return console.finished(); }));
    // The follow-up answer shows that the service is there, so no box claims it is unreachable.
    QVERIFY(console.dialogs->asked.empty());
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL BLOCKED"));
    QVERIFY(!console.app->link().core_seen);
}

void TestActions::reply_that_is_not_an_object_ends_busy() {
    // Valid JSON of the wrong type: the console treats it as a refusal without message or mode,
    // hence the bare text. If busy stayed set, the wait below would time out.
    FakeService service(answering("ENABLED", "reset", Reply::line("[true]")));
    Console console;
    console.app->run_action("reset");
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].text, QString("Operation denied"));
    QCOMPARE(console.status(), QString("\u25CF AI CONTROL ENABLED"));
}

void TestActions::only_one_action_is_in_flight() {
    FakeService service(
        answering("RECOVERY", "recovery", {Reply::status("RECOVERY").bytes, 300ms}));
    Console console;
    // Three calls in a row without returning to the event loop, so the first is still in flight
    // for the other two; they are dropped, not queued.
    console.app->run_action("recovery");
    console.app->run_action("recovery");
    console.app->run_action("reset");
    QVERIFY(wait_for([&] { return console.finished(); }));
    QCOMPARE(service.count("recovery"), 1);
    QCOMPARE(service.count("reset"), 0);
}

void TestActions::closed_window_drops_the_outcome() {
    // A refusal is used because it would open an error box if the outcome were delivered.
    FakeService service(answering(
        "ENABLED", "reset", {Reply::line(R"({"ok": false, "mode": "ENABLED"})").bytes, 1500ms}));
    Console console;
    console.app->run_action("reset");
    QVERIFY(wait_for([&] { return service.count("reset") == 1; }));
    console.app.reset();
    // Longer than the 1500 ms delay, so the reply has come due by the time the dialogs are
    // checked.
    QTest::qWait(2000);
    QVERIFY(console.dialogs->asked.empty());
}

VORN_GUI_TEST_MAIN(TestActions)
#include "tst_actions.moc"
