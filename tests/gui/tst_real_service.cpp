// The console against the real service program on a simulated machine: the first start fails
// closed and shows as blocked, and the three controls move the service through recovery, reset
// and a new emergency block.

#include <QApplication>
#include <QtTest>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "console_settings.h"
#include "gui_test_support.h"
#include "harness.h"
#include "sim_state.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

struct RunningService {
    sim::StateFolder machine{programdata() / "machine"};
    std::unique_ptr<vorn::test::ServiceProcess> process;

    // `prepare` sets up the machine before the service starts.
    explicit RunningService(const std::function<void(sim::Machine&)>& prepare = {}) {
        machine.init();
        if (prepare) machine.update(prepare);
        const std::filesystem::path data = programdata() / "VORN";
        std::filesystem::create_directories(data);
        std::ofstream(data / "ai_endpoints.json", std::ios::binary)
            << R"({"version": 1, "providers": {}, "custom_endpoints": []})";
        const char* path = std::getenv("PATH");
        process = std::make_unique<vorn::test::ServiceProcess>(
            programdata(),
            std::map<std::string, std::string>{
                {"PATH", std::string(VORN_SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                {"VORN_SIM_DIR", machine.dir().string()}});
    }
};

}  // namespace

class TestRealService : public QObject {
    Q_OBJECT
  private slots:
    void first_start_shows_blocked();
    void controls_drive_the_service_through_its_modes();
    void slow_powershell_keeps_blocked_in_view_and_the_window_painting();
    void a_firewall_that_ignores_the_rules_is_shown_with_its_reason();
};

void TestRealService::first_start_shows_blocked() {
    RunningService service;
    QVERIFY(service.process->wait_listening());
    VORNApp app({.dialogs = std::make_shared<ScriptedDialogs>()});
    QVERIFY(wait_for([&] { return app.status_label->text() == "\u25CF AI CONTROL BLOCKED"; }, 5s));
    QCOMPARE(app.status_label->palette().color(QPalette::WindowText), QColor("#ff4d4f"));
}

void TestRealService::controls_drive_the_service_through_its_modes() {
    RunningService service;
    QVERIFY(service.process->wait_listening());
    auto dialogs = std::make_shared<ScriptedDialogs>();
    VORNApp app({.dialogs = dialogs});
    app.show();
    const auto shows = [&](const QString& text) {
        return wait_for([&] { return !app.link().busy && app.status_label->text() == text; }, 20s);
    };
    QVERIFY(shows("\u25CF AI CONTROL BLOCKED"));

    QTest::mousePress(app.reset_button, Qt::LeftButton);  // refused: recovery comes first
    QVERIFY(shows("\u25CF AI CONTROL BLOCKED"));
    QCOMPARE(dialogs->asked.size(), std::size_t(1));
    QCOMPARE(dialogs->asked[0].text, QString("Operation denied\nBegin authorized recovery first."));

    QTest::mousePress(app.recovery_button, Qt::LeftButton);
    QVERIFY(shows("\u25CF AI CONTROL RECOVERY"));
    QTest::mousePress(app.reset_button, Qt::LeftButton);
    QVERIFY(shows("\u25CF AI CONTROL ENABLED"));

    dialogs->answers = {true};
    QTest::mousePress(app.block_button, Qt::LeftButton, {}, QPoint(85, 85));
    QTest::mouseRelease(app.block_button, Qt::LeftButton, {}, QPoint(85, 85));
    QCOMPARE(dialogs->asked.back().text, QString("Block AI control now?"));
    QVERIFY(shows("\u25CF AI CONTROL BLOCKED"));
    QCOMPARE(dialogs->asked.size(), std::size_t(2));
}

// Paints of one widget, and the longest time between two of them.
// The isolation holds only where the firewall applies the rules: the line under the status
// says in amber which profile ignores them.
void TestRealService::a_firewall_that_ignores_the_rules_is_shown_with_its_reason() {
    RunningService service([](sim::Machine& machine) { machine.policy.profiles[2].allow_local_firewall_rules = "False"; });
    QVERIFY(service.process->wait_listening());
    VORNApp app({.dialogs = std::make_shared<ScriptedDialogs>()});
    app.show();
    const QString reason = "firewall not enforced: Public profile ignores local rules (AllowLocalFirewallRules False, set by policy)";
    QVERIFY(wait_for([&] { return app.report_label->isVisible() && app.report_label->text().contains(reason); }, 10s));
    QVERIFY(app.report_label->text().contains("<span style=\"color:" + AMBER.name() + "\">" + reason));
    QCOMPARE(app.status_label->text(), QString("\u25CF AI CONTROL BLOCKED"));
}

class PaintGaps : public QObject {
  public:
    explicit PaintGaps(QWidget* widget) { widget->installEventFilter(this); }
    std::chrono::milliseconds longest{0};

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const auto now = std::chrono::steady_clock::now();
            if (last_) longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_));
            last_ = now;
        }
        return false;
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> last_;
};

void TestRealService::slow_powershell_keeps_blocked_in_view_and_the_window_painting() {
    // Every PowerShell start costs 2.1 s, as on a loaded Windows machine: a status in BLOCKED,
    // which stops model servers again, then takes longer than the poll's first 2 s.
    RunningService service;
    QVERIFY(service.process->wait_listening());
    auto dialogs = std::make_shared<ScriptedDialogs>();
    VORNApp app({.dialogs = dialogs});
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    const auto shows = [&](const QString& text) {
        return wait_for([&] { return !app.link().busy && app.status_label->text() == text; }, 20s);
    };
    QVERIFY(shows("\u25CF AI CONTROL BLOCKED"));
    app.run_action("recovery");
    QVERIFY(shows("\u25CF AI CONTROL RECOVERY"));
    app.run_action("reset");
    QVERIFY(shows("\u25CF AI CONTROL ENABLED"));
    service.machine.add_process("claude.exe", "C:\\Apps\\claude.exe");
    service.machine.add_process("ollama.exe", "C:\\Apps\\ollama.exe");
    service.machine.update([](sim::Machine& machine) { machine.faults.delay_ms = 2100; });

    // The window keeps painting from the press on, and once the block has answered, the status
    // line says BLOCKED at every look for a minute. A window that waited for a reply would stand
    // still for a PowerShell start, 2.1 s; a loaded machine may hold the process back for a few
    // hundred ms, so the bound lies between the two.
    PaintGaps paints(&app);
    QTimer painter;
    QString seen_otherwise;
    bool answered = false;
    QObject::connect(&painter, &QTimer::timeout, &app, [&] {
        app.update();
        if (answered && app.status_label->text() != "\u25CF AI CONTROL BLOCKED") {
            seen_otherwise = app.status_label->text();
        }
    });
    painter.start(20);
    dialogs->answers = {true};
    app.block_ai();
    QVERIFY(wait_for([&] { return !app.link().busy; }, 40s));
    QCOMPARE(app.status_label->text(), QString("\u25CF AI CONTROL BLOCKED"));
    answered = true;
    QTest::qWait(60000);
    QVERIFY2(seen_otherwise.isEmpty(), qPrintable(seen_otherwise));
    QVERIFY2(paints.longest < 1000ms, qPrintable(QString::number(paints.longest.count())));
    QCOMPARE(dialogs->asked.size(), std::size_t(1));
}

VORN_GUI_TEST_MAIN(TestRealService)
#include "tst_real_service.moc"
