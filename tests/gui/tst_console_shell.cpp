// The window frame: geometry from the screen size, the main screen's layout and texts, the
// action buttons' shape, wheel scrolling and the switch between the two screens.

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>

#include "action_button.h"
#include "dialogs.h"
#include "emergency_area.h"
#include "gui_test_support.h"
#include "plugin_folder.h"
#include "rounded_shape.h"
#include "vorn_app.h"
#include "window_geometry.h"

using namespace vorn;
using namespace vorn::testing;

namespace {

// Checks the console's window by building real widgets and reading their state back, next to
// direct checks of the functions for geometry and shape. Most tests make their own VORNApp, show
// it where layout or input matters, send events and compare the result at once or after a turn of
// the event loop. Qt Test runs the private slots in declared order, and a slot ending in _data
// fills the rows its partner then fetches one by one. The URL handler, the environment and the
// plugin paths belong to the whole process, so the tests that change them put them back for those
// that follow.
QColor text_colour(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

// Sends one wheel event to the middle of the target. The pixel delta stays null, so only the angle
// delta carries the turn, where 120 is one notch and a positive value turns away from the user.
// sendEvent returns after delivery, so a caller can read the scroll bar on the next line.
void send_wheel(QWidget* target, int delta) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

// Stands in for the default web browser.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public slots:
    // Has to be a slot, because QDesktopServices finds it by the name "open" given to
    // setUrlHandler.
    void open(const QUrl& url) { opened << url; }
};

}  // namespace

class TestConsoleShell : public QObject {
    Q_OBJECT
  private slots:
    void geometry_follows_the_screen_data();
    void geometry_follows_the_screen();
    void window_takes_its_geometry_from_the_screen();
    void main_screen_shows_its_texts_in_order();
    void rounded_rectangle_points_for_a_600_pixel_button();
    void smoothing_draws_each_corner_curve_in_36_pieces();
    void unlaid_button_is_drawn_590_wide_then_redrawn_at_rest();
    void wheel_scrolls_whole_units_of_a_tenth_data();
    void wheel_scrolls_whole_units_of_a_tenth();
    void screens_switch_from_their_own_buttons();
    void footer_link_opens_the_maker_site();
    void confined_plugins_ignore_the_plugin_variables();
    void real_boxes_carry_the_vorn_title();
    void without_a_display_the_program_says_so();
};

void TestConsoleShell::geometry_follows_the_screen_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QRect>("window");
    // Centred: (1920 - 820) / 2 = 550 and (1080 - 800) / 2 = 140. The size is at its upper limit
    // here.
    QTest::newRow("1920x1080") << QSize(1920, 1080) << QRect(550, 140, 820, 800);
    // The height gives way first: 768 - 80 = 688, which leaves 40 above and below, while the width
    // still fits at 820.
    QTest::newRow("1366x768") << QSize(1366, 768) << QRect(273, 40, 820, 688);
    // The width is 800 - 40 = 760. The height would be 600 - 80 = 520 but stops at the minimum of
    // 600, so the window starts at the top edge.
    QTest::newRow("800x600") << QSize(800, 600) << QRect(20, 0, 760, 600);
    // Both sides are at the minimum and larger than the screen. Centring would give x = -30 and y
    // = -60; the position is held at 0 so that the top left corner stays reachable.
    QTest::newRow("640x480") << QSize(640, 480) << QRect(0, 0, 700, 600);
}

void TestConsoleShell::geometry_follows_the_screen() {
    QFETCH(QSize, screen);
    QFETCH(QRect, window);
    QCOMPARE(window_geometry(screen), window);
}

void TestConsoleShell::window_takes_its_geometry_from_the_screen() {
    VORNApp app;
    // Uses the full screen size, not the part left free by task bars, so the expectation matches
    // the rows above.
    const QRect expected = window_geometry(QGuiApplication::primaryScreen()->geometry().size());
    QCOMPARE(app.size(), expected.size());
    QCOMPARE(app.pos(), expected.topLeft());
    QCOMPARE(app.minimumSize(), QSize(700, 600));
    QCOMPARE(app.windowTitle(), QString("VORN"));
    QCOMPARE(app.palette().color(QPalette::Window), QColor("#080d13"));
}

void TestConsoleShell::main_screen_shows_its_texts_in_order() {
    VORNApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    QWidget* content = app.findChild<QWidget*>("content");
    QVERIFY(content);
    QCOMPARE(content->width(), app.canvas->viewport()->width());

    // Labels from top to bottom, with their colours.
    QList<QLabel*> labels = content->findChildren<QLabel*>();
    // isVisibleTo leaves out labels hidden on purpose, whose texts would otherwise turn up in the
    // list below.
    labels.removeIf([content](QLabel* label) { return !label->isVisibleTo(content); });
    // findChildren follows the object tree, not the screen, so the labels are sorted by height and
    // then from left to right. Mapping to the content gives labels with different parents one
    // common origin. The second key matters for labels on one line, such as the two halves of the
    // footer.
    std::sort(labels.begin(), labels.end(), [content](QLabel* a, QLabel* b) {
        const QPoint pa = a->mapTo(content, QPoint());
        const QPoint pb = b->mapTo(content, QPoint());
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    QStringList texts;
    for (QLabel* label : labels) texts << label->text();
    // QCOMPARE leaves the test on a mismatch, so the fixed indexes up to labels[8] below are
    // reached only with all nine labels present.
    QCOMPARE(texts,
             QStringList({"VORN", "KOLDAVEN", "\u25CF CONNECTING TO VORN CORE...",
                          "Waiting for the first answer of VORNCore.", "EMERGENCY AI ISOLATION", "Immediately block unauthorized AI control.",
                          "Use only when immediate AI isolation is required", "Powered by ",
                          "Quillmarsh"}));
    QCOMPARE(text_colour(labels[0]), QColor("#f4f7fb"));
    QCOMPARE(labels[0]->font().family(), QString("Segoe UI"));
    QCOMPARE(labels[0]->font().pointSize(), 30);
    QVERIFY(labels[0]->font().bold());
    QCOMPARE(text_colour(labels[1]), QColor("#8290a3"));
    QCOMPARE(text_colour(labels[2]), QColor("#ffb020"));
    QCOMPARE(labels[2]->palette().color(QPalette::Window), QColor("#0d1918"));
    QCOMPARE(labels[2]->contentsMargins(), QMargins(28, 12, 28, 12));
    QCOMPARE(labels[8]->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(text_colour(labels[8]), QColor("#68a8ff"));

    // The emergency area, then the three action buttons, each spanning the frame less 115.
    QCOMPARE(app.block_button->size(), QSize(170, 170));
    QCOMPARE(app.block_button->circle_fill(), QColor("#e2383f"));
    QCOMPARE(app.block_button->cursor().shape(), Qt::PointingHandCursor);
    // The 115 is taken off at both sides: a content 800 wide gives buttons of 570.
    const int button_width = content->width() - 2 * 115;
    for (ActionButton* button :
         {app.recovery_button.data(), app.reset_button.data(), app.enterprise_button.data()}) {
        QCOMPARE(button->size(), QSize(button_width, 66));
    }
    // Buttons are 66 high with a gap of 8, so the next one starts 74 further down.
    QVERIFY(app.recovery_button->y() + 66 + 8 == app.reset_button->y());
}

void TestConsoleShell::rounded_rectangle_points_for_a_600_pixel_button() {
    const QVector<QPointF> expected = {{10, 2},  {590, 2},  {594, 2}, {598, 6}, {598, 10}, {598, 56},
                                       {598, 60}, {594, 64}, {590, 64}, {10, 64}, {6, 64},  {2, 60},
                                       {2, 56},  {2, 10},   {2, 6},   {6, 2},   {10, 2}};
    // The arguments are left, top, right, bottom and radius: a 600 by 66 button drawn 2 inside its
    // edges. Each corner gives four points, at the full and the half radius on both of its sides.
    // For the top right these are 590 and 594 across, then 6 and 10 down; the corner (598, 2)
    // itself is not a point. The first point is repeated at the end to close the outline.
    QCOMPARE(rounded_rectangle_points(2, 2, 600 - 2, 66 - 2, 8), expected);
    // Half the radius is exact, not cut to a whole number.
    QCOMPARE(rounded_rectangle_points(0, 0, 100, 50, 5)[2], QPointF(97.5, 0));
}

void TestConsoleShell::smoothing_draws_each_corner_curve_in_36_pieces() {
    const QVector<QPointF> controls = rounded_rectangle_points(2, 2, 598, 64, 8);
    // Each control point bends one curve that runs from the midpoint before it to the midpoint
    // after it, so neighbouring curves meet without a gap.
    const QVector<QPointF> shape = smooth_closed_polygon(controls, 36);
    // Sixteen distinct control points, one curve each, plus the starting point.
    QCOMPARE(shape.size(), 16 * 36 + 1);
    QCOMPARE(shape.front(), QPointF(8, 2));  // midpoint of (6, 2) and (10, 2)
    QCOMPARE(shape.back(), shape.front());
    // The first curve lies on the top edge: every piece of it is straight.
    for (int i = 0; i <= 36; ++i) QCOMPARE(shape[i].y(), 2.0);
    // Halfway along the curve around (594, 2): 1/4 start + 1/2 control + 1/4 end.
    const QPointF start(592, 2), control(594, 2), end(596, 4);
    // Curve 2 belongs to the third control point, (594, 2), and step 18 of 36 is its middle. The
    // result is x = 148 + 297 + 149 = 594 and y = 0.5 + 1 + 1 = 2.5. The tolerance below allows
    // for rounding in the sums.
    const QPointF half = shape[2 * 36 + 18];
    QVERIFY(std::abs(half.x() - (start.x() / 4 + control.x() / 2 + end.x() / 4)) < 1e-9);
    QVERIFY(std::abs(half.y() - (start.y() / 4 + control.y() / 2 + end.y() / 4)) < 1e-9);
}

void TestConsoleShell::unlaid_button_is_drawn_590_wide_then_redrawn_at_rest() {
    bool fired = false;
    ActionButton button(
        "T", "S", [&] { fired = true; },
        {QColor("#101b18"), QColor("#14251f"), QColor("#24483d"), QColor("#49d6a8")},
        [] { return false; });
    // A width of 1 stands for a button no layout has sized yet; it is drawn 590 wide instead.
    button.resize(1, 66);
    QCOMPARE(button.drawn_width(), 590);
    button.show();
    // Paints the second colour of the set, so the return to the first colour after the resize can
    // be seen.
    button.draw(QColor("#14251f"));
    button.resize(400, 66);
    // One turn of the event loop lets the pending resize reach the button before its width is
    // read.
    QTest::qWait(0);
    QCOMPARE(button.drawn_width(), 400);
    QCOMPARE(button.current_fill(), QColor("#101b18"));
    // No release is sent: the press alone has to run the action.
    QTest::mousePress(&button, Qt::LeftButton);
    QVERIFY(fired);
}

void TestConsoleShell::wheel_scrolls_whole_units_of_a_tenth_data() {
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("units");  // positive: down
    QTest::newRow("+120 up one") << 120 << -1;
    QTest::newRow("-240 down two") << -240 << 2;
    QTest::newRow("-120 down one") << -120 << 1;
    // Half a notch is cut towards zero in both directions. Rounding down instead would turn one of
    // these two rows into a whole unit.
    QTest::newRow("+60 nothing") << 60 << 0;
    QTest::newRow("-60 nothing") << -60 << 0;
}

void TestConsoleShell::wheel_scrolls_whole_units_of_a_tenth() {
    QFETCH(int, delta);
    QFETCH(int, units);
    VORNApp app;
    app.resize(700, 600);
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    QScrollBar* bar = app.canvas->verticalScrollBar();
    // Whole-number division: a viewport 600 high scrolls by 60 for each unit.
    const int unit = app.canvas->viewport()->height() / 10;
    QVERIFY2(bar->maximum() >= 2 * unit, "the main screen must be taller than the window");
    // Starts at the end that leaves room for the move, since the bar clamps its value and would
    // hide a wrong distance. The rows that expect no move start one unit down, where a slip either
    // way would show.
    const int start = units > 0 ? 0 : units < 0 ? bar->maximum() : unit;
    QTest::qWait(100);  // past the scroll to the top after the build
    bar->setValue(start);
    // Any widget of the application passes the wheel on: here the reset button.
    send_wheel(app.reset_button, delta);
    QCOMPARE(bar->value(), start + units * unit);
}

void TestConsoleShell::screens_switch_from_their_own_buttons() {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    VORNApp app({.dialogs = dialogs});
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    // Follows the label itself, while app.status_label follows whatever the current screen holds.
    // The app's pointer must be empty right after the press, but the old widget may be destroyed
    // later, hence the wait.
    QPointer<QLabel> old_status = app.status_label;

    QTest::mousePress(app.enterprise_button, Qt::LeftButton);
    QVERIFY(!app.status_label);
    QVERIFY(app.enterprise_list);
    QVERIFY(wait_for([&] { return old_status.isNull(); }));
    // Wheel turns on the enterprise screen do nothing through the main screen.
    send_wheel(app.enterprise_list, -120);

    QPushButton* back = nullptr;
    for (QPushButton* button : app.findChildren<QPushButton*>()) {
        if (button->text() == "BACK TO VORN") back = button;
    }
    QVERIFY(back);
    QTest::mouseClick(back, Qt::LeftButton);
    QVERIFY(app.status_label);
    QVERIFY(!app.enterprise_list);
    // The main screen is built anew, so its status starts again from the first text.
    QCOMPARE(app.status_label->text(), QString("\u25CF CONNECTING TO VORN CORE..."));
    QVERIFY(app.findChildren<QScrollArea*>().size() >= 1);
    QVERIFY(dialogs->asked.empty());
}

void TestConsoleShell::footer_link_opens_the_maker_site() {
    UrlCatcher browser;
    // Sends https links to the catcher in place of the desktop's browser. The handler refers to a
    // local object, so it has to be unset before the test returns.
    QDesktopServices::setUrlHandler("https", &browser, "open");
    // The console may run elevated: a variable its user's other programs set changes nothing.
    qputenv("VORN_MAKER_URL", "file:///C:/Users/Public/planted.exe");
    VORNApp app;
    QLabel* link = app.findChild<QLabel*>("maker_link");
    QVERIFY(link);
    QTest::mousePress(link, Qt::RightButton);
    QVERIFY(browser.opened.isEmpty());
    QTest::mousePress(link, Qt::LeftButton);
    // Comparing the whole list also proves that one press opens one page.
    QCOMPARE(browser.opened, QList<QUrl>{QUrl("https://quillmarsh.example/")});
    QDesktopServices::unsetUrlHandler("https");
    qunsetenv("VORN_MAKER_URL");
}

void TestConsoleShell::confined_plugins_ignore_the_plugin_variables() {
    // Later tests in this process load their plugins through these paths, so they are restored at
    // the end.
    const QStringList saved = QCoreApplication::libraryPaths();
    const QString folder = QDir::tempPath() + "/vorn-console-folder";
    qputenv("QT_PLUGIN_PATH", "/tmp/planted-plugins");
    qputenv("QT_QPA_PLATFORM_PLUGIN_PATH", "/tmp/planted-platforms");
    // The given folder becomes the only search path, and both variables leave the environment, so
    // child processes do not inherit them either.
    confine_plugins(folder.toStdString());
    QCOMPARE(QCoreApplication::libraryPaths(), QStringList{folder});
    QVERIFY(!qEnvironmentVariableIsSet("QT_PLUGIN_PATH"));
    QVERIFY(!qEnvironmentVariableIsSet("QT_QPA_PLATFORM_PLUGIN_PATH"));
    // Without a folder no path is left at all, rather than Qt's defaults.
    confine_plugins({});
    QVERIFY(QCoreApplication::libraryPaths().isEmpty());
    QCoreApplication::setLibraryPaths(saved);
}

void TestConsoleShell::real_boxes_carry_the_vorn_title() {
    struct Seen {
        QString title, text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    };
    // Reads the box that is open, then answers it with `answer`.
    const auto answer_next_box = [](Seen& seen, QMessageBox::StandardButton answer) {
        // The box blocks its caller in an event loop of its own, so the answer is queued before
        // the box opens and runs inside that loop. `seen` is therefore filled by the time the
        // dialog call returns.
        QTimer::singleShot(0, [&seen, answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            seen = {box->windowTitle(), box->text(), box->standardButtons(),
                    box->standardButton(box->defaultButton())};
            box->button(answer)->click();
        });
    };
    QtDialogs dialogs(programdata());
    Seen seen;
    answer_next_box(seen, QMessageBox::No);
    QVERIFY(!dialogs.question(nullptr, "Block AI control now?"));
    QCOMPARE(seen.title, QString("VORN"));
    QCOMPARE(seen.text, QString("Block AI control now?"));
    QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(seen.default_button, QMessageBox::Yes);
    answer_next_box(seen, QMessageBox::Yes);
    QVERIFY(dialogs.question(nullptr, "Block AI control now?"));
    answer_next_box(seen, QMessageBox::Ok);
    dialogs.error(nullptr, "Operation denied");
    QCOMPARE(seen.title, QString("VORN"));
    QCOMPARE(seen.text, QString("Operation denied"));
}

void TestConsoleShell::without_a_display_the_program_says_so() {
    QProcess console;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes as well: a test run often sets it to a platform that needs no display,
    // and the child would then start normally.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    console.setProcessEnvironment(environment);
    console.start(VORN_CONSOLE_PATH, {});
    QVERIFY(console.waitForFinished(10000));
    QVERIFY(console.exitCode() != 0);
    // Tells a deliberate exit from a crash. Qt aborts the process when no platform plugin can
    // start, which would count as CrashExit and make the exit code meaningless.
    QCOMPARE(console.exitStatus(), QProcess::NormalExit);
    QVERIFY(console.readAllStandardError().contains(
        "No display available: the console needs a desktop session."));
}

// The .moc file is included below because classes with Q_OBJECT are defined in this source file
// and not in a header.
VORN_GUI_TEST_MAIN(TestConsoleShell)
#include "tst_console_shell.moc"
