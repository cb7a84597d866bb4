// The status line against a stand-in service: the text and colour for every reply and failure,
// the start-up grace, and the rhythm of the poll chain (skipped while busy or while the
// enterprise screen is shown).

#include <QApplication>
#include <QLabel>
#include <QtTest>
#include <chrono>
#include <mutex>

#include "gui_test_support.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

const QString CONNECTING = "\u25CF CONNECTING TO VORN CORE...";
const QString OFFLINE = "\u25CF CORE SERVICE OFFLINE";

QColor colour_of(const QLabel* label) { return label->palette().color(QPalette::WindowText); }

// Records when each status request arrived.
struct Arrivals {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;

    // The handler keeps a pointer to this object, so the object must outlive the service that uses
    // it. The tests declare Arrivals before FakeService for that reason, as locals are destroyed
    // in reverse order.
    FakeService::Handler handler(const std::string& mode) {
        return [this, mode](const std::string& request) {
            const std::lock_guard lock(mutex);
            // The report request that follows a BLOCKED status is answered too but not recorded,
            // so one poll adds one entry in either mode.
            if (request == R"({"op": "status"})") times.push_back(std::chrono::steady_clock::now());
            return Reply::status(mode);
        };
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return times.size();
    }
    std::chrono::steady_clock::time_point at(std::size_t i) {
        const std::lock_guard lock(mutex);
        // Throws for an index not yet recorded, so callers first wait until count has passed it.
        return times.at(i);
    }
};

}  // namespace

class TestStatusPoll : public QObject {
    Q_OBJECT
  private slots:
    void reply_sets_text_and_colour_data();
    void reply_sets_text_and_colour();
    void unreachable_service_within_and_after_the_grace();
    void empty_reply_counts_as_unreachable();
    void service_that_answered_once_is_offline_within_the_grace();
    void reply_that_is_not_an_object_shows_offline();
    void first_tick_after_300_ms_then_a_second_after_each_poll();
    void busy_ticks_send_nothing_but_keep_their_rhythm();
    void enterprise_screen_stops_polls_until_back();
};

void TestStatusPoll::reply_sets_text_and_colour_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("enabled") << R"({"ok": true, "mode": "ENABLED"})"
                             << "\u25CF AI CONTROL ENABLED" << QColor("#20c997");
    QTest::newRow("blocked") << R"({"ok": true, "mode": "BLOCKED"})"
                             << "\u25CF AI CONTROL BLOCKED" << QColor("#ff4d4f");
    QTest::newRow("recovery") << R"({"ok": true, "mode": "RECOVERY"})"
                              << "\u25CF AI CONTROL RECOVERY" << QColor("#ffb020");
    // Mode names are matched with their case: "blocked" is not BLOCKED. It falls to the same amber
    // text as a missing mode or one that is a number.
    QTest::newRow("lower case") << R"({"ok": true, "mode": "blocked"})"
                                << "\u25CF UNKNOWN STATE" << QColor("#ffb020");
    QTest::newRow("no mode") << R"({"ok": true})"
                             << "\u25CF UNKNOWN STATE" << QColor("#ffb020");
    QTest::newRow("mode not text") << R"({"mode": 1})"
                                   << "\u25CF UNKNOWN STATE" << QColor("#ffb020");
}

void TestStatusPoll::reply_sets_text_and_colour() {
    QFETCH(QString, reply);
    QFETCH(QString, text);
    QFETCH(QColor, colour);
    FakeService service([&](const std::string&) { return Reply::line(reply.toStdString()); });
    VORNApp app;
    poll_now(app);
    QCOMPARE(app.status_label->text(), text);
    QCOMPARE(colour_of(app.status_label), colour);
    QCOMPARE(app.status_label->palette().color(QPalette::Window), QColor("#0d1918"));
    // Any JSON object counts as having seen the service, even one whose mode is unknown.
    QVERIFY(app.link().core_seen);
    // In BLOCKED the poll also asks what the block did, for the line under the status.
    std::vector<std::string> expected{R"({"op": "status"})"};
    // The lower-case row shows UNKNOWN STATE, so it expects the status request alone.
    if (text.contains("BLOCKED")) expected.push_back(R"({"op": "report"})");
    QCOMPARE(service.requests(), expected);
}

void TestStatusPoll::unreachable_service_within_and_after_the_grace() {
    VORNApp app;
    poll_now(app);
    QCOMPARE(app.status_label->text(), CONNECTING);
    QCOMPARE(colour_of(app.status_label), QColor("#ffb020"));
    // Moving the deadline to the present ends the grace at once, so the same failure turns from
    // amber CONNECTING to red OFFLINE without a real wait.
    app.link().startup_deadline = std::chrono::steady_clock::now();
    poll_now(app);
    QCOMPARE(app.status_label->text(), OFFLINE);
    QCOMPARE(colour_of(app.status_label), QColor("#ff4d4f"));
}

void TestStatusPoll::empty_reply_counts_as_unreachable() {
    // A default Reply carries no line, so the connection is accepted and then closed without a
    // byte. Reaching the port is therefore not enough to set core_seen, and the grace still
    // applies.
    FakeService service([](const std::string&) { return Reply{}; });
    VORNApp app;
    poll_now(app);
    QCOMPARE(app.status_label->text(), CONNECTING);
    QVERIFY(!app.link().core_seen);
    app.link().startup_deadline = std::chrono::steady_clock::now();
    poll_now(app);
    QCOMPARE(app.status_label->text(), OFFLINE);
}

void TestStatusPoll::service_that_answered_once_is_offline_within_the_grace() {
    VORNApp app;
    {
        FakeService service(service_in_mode("BLOCKED"));
        poll_now(app);
        QCOMPARE(app.status_label->text(), QString("\u25CF AI CONTROL BLOCKED"));
    }
    poll_now(app);
    QCOMPARE(app.status_label->text(), OFFLINE);
    QCOMPARE(colour_of(app.status_label), QColor("#ff4d4f"));
}

void TestStatusPoll::reply_that_is_not_an_object_shows_offline() {
    // The line is valid JSON but an array. The exchange itself succeeds, so core_seen is set and
    // the grace no longer hides the problem; the word ENABLED inside the array must not reach the
    // label.
    FakeService service([](const std::string&) { return Reply::line(R"(["ENABLED"])"); });
    VORNApp app;
    poll_now(app);
    QVERIFY(app.link().core_seen);
    QCOMPARE(app.status_label->text(), OFFLINE);
}

void TestStatusPoll::first_tick_after_300_ms_then_a_second_after_each_poll() {
    Arrivals arrivals;
    FakeService service(arrivals.handler("ENABLED"));
    // Taken before the app is built, so the first gap includes the construction time and cannot
    // come out shorter than the 300 ms delay.
    const auto built = std::chrono::steady_clock::now();
    VORNApp app;
    QVERIFY(wait_for([&] { return arrivals.count() >= 2; }, 4s));
    QVERIFY(arrivals.at(0) - built >= 300ms);
    QVERIFY(arrivals.at(0) - built < 1200ms);
    // The next tick is set when a poll has ended, and a request arrives before that end, so two
    // arrivals lie at least 1000 ms apart. The upper bounds leave room for a slow machine.
    QVERIFY(arrivals.at(1) - arrivals.at(0) >= 1000ms);
    QVERIFY(arrivals.at(1) - arrivals.at(0) < 2000ms);
    QCOMPARE(app.status_label->text(), QString("\u25CF AI CONTROL ENABLED"));
}

void TestStatusPoll::busy_ticks_send_nothing_but_keep_their_rhythm() {
    Arrivals arrivals;
    FakeService service(arrivals.handler("ENABLED"));
    VORNApp app;
    QVERIFY(wait_for([&] { return arrivals.count() >= 1; }, 2s));
    app.link().busy = true;
    const std::size_t before = arrivals.count();
    // Long enough for two ticks of a second each, so a tick that ignored the busy flag would show
    // up in the count.
    QTest::qWait(2300);
    QCOMPARE(arrivals.count(), before);
    app.link().busy = false;
    const auto cleared = std::chrono::steady_clock::now();
    QVERIFY(wait_for([&] { return arrivals.count() > before; }, 2s));
    // Index before is the first request after the flag was cleared. It can only come if the
    // skipped ticks kept setting the next one; a chain that stopped while busy would leave the
    // wait above to time out.
    QVERIFY(arrivals.at(before) - cleared < 2000ms);
}

void TestStatusPoll::enterprise_screen_stops_polls_until_back() {
    Arrivals arrivals;
    FakeService service(arrivals.handler("BLOCKED"));
    VORNApp app;
    QVERIFY(wait_for([&] { return arrivals.count() >= 1; }, 2s));
    // Waits for the reply to reach the label, not just for the request to arrive, so the first
    // poll is displayed before the screen changes.
    QVERIFY(wait_for([&] { return app.status_label->text() == "\u25CF AI CONTROL BLOCKED"; }));
    app.build_enterprise_screen();
    const std::size_t before = arrivals.count();
    QTest::qWait(2300);
    QCOMPARE(arrivals.count(), before);

    app.build_main_screen();
    // The rebuilt label starts from CONNECTING, although the service has answered before, and
    // keeps it until the next poll has a result.
    QCOMPARE(app.status_label->text(), CONNECTING);
    QCOMPARE(colour_of(app.status_label), QColor("#ffb020"));
    QVERIFY(
        wait_for([&] { return app.status_label->text() == "\u25CF AI CONTROL BLOCKED"; }, 2500ms));
    // Exactly one more status request: the return restarts the polls, and a second chain running
    // beside the first could add another.
    QCOMPARE(arrivals.count(), before + 1);
}

VORN_GUI_TEST_MAIN(TestStatusPoll)
#include "tst_status_poll.moc"
