// The console from the keyboard and the enterprise editor under mishaps: Tab reaches every
// control of the main screen and the stop fires from the keyboard with its confirmation;
// Escape closes "Add AI Endpoint" and drops its text; a new entry is shown; leaving with edits
// asks; a damaged file is shown and kept; a save keeps the file's owner and mode, or says why
// it cannot; and the screen fits the smallest window.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QtTest>
#include <fstream>
#include <sstream>

#include "action_button.h"
#include "add_endpoint_dialog.h"
#include "config_file.h"
#include "emergency_area.h"
#include "enterprise_screen.h"
#include "gui_test_support.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// Drives a VORNApp window with synthetic keys and clicks, and checks it against scripted dialog
// answers, a fake service and the bytes of enterprise_ai.json on disk. A test that needs a stored
// configuration writes it before the enterprise screen is built, because the list is filled from
// the file at that point. Console opens the window, and open_dialog and button reach the controls
// of the screen shown. Answers are queued in the shared ScriptedDialogs before the step that asks,
// and the questions are read back from it afterwards. The data folder is removed after each test,
// so no configuration reaches the next one.
std::filesystem::path data_dir() { return programdata() / "VORN"; }
std::filesystem::path config_path() { return data_dir() / "enterprise_ai.json"; }

// An output stream does not create folders, so the folder comes first. Binary mode puts the bytes
// down unchanged, and the temporary stream closes at the end of its statement, so the file is
// complete on return.
void write_config(const std::string& bytes) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(config_path(), std::ios::binary) << bytes;
}

// Reads in binary, so "\r\n" stays visible to the comparisons. A missing file gives an empty
// string and not an exception.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The texts keep their row order, so a comparison with a QStringList checks order and number as
// well as content.
QStringList entries(const QListWidget* list) {
    QStringList out;
    for (int row = 0; row < list->count(); ++row) out << list->item(row)->text();
    return out;
}

// Searches all levels below root for the first button whose whole caption equals the text, case
// included; nullptr when there is none.
QPushButton* button(QWidget* root, const QString& text) {
    for (QPushButton* candidate : root->findChildren<QPushButton*>()) {
        if (candidate->text() == text) return candidate;
    }
    return nullptr;
}

struct Console {
    // Must stay above app: members are initialised in the order of declaration, and app's options
    // take this pointer. The test keeps its own share to queue answers and read the questions.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    VORNApp app{VORNApp::Options{.dialogs = dialogs, .base = data_dir()}};

    Console() {
        app.show();
        // The Tab test reads QApplication::focusWidget, which is null as long as no window of this
        // program is active.
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
    }
    // Buttons of the screen shown: a screen that was left is deleted only later.
    AddEndpointDialog* open_dialog() {
        QTest::mouseClick(button(app.enterprise_screen, "+ ADD API ENDPOINT"), Qt::LeftButton);
        // Null when the click opened no dialog. findChild returns the first match, so an earlier
        // dialog must be gone before the next is opened, or the old one could be returned.
        return app.findChild<AddEndpointDialog*>();
    }
};

}  // namespace

// Qt Test runs the private slots in the order of declaration. A slot whose name ends in _data
// supplies the rows for the slot named without that ending.
class TestKeyboardAndEditor : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void tab_reaches_every_control_and_the_stop_fires_with_its_question();
    void escape_closes_add_endpoint_and_drops_what_was_typed();
    void new_entry_is_scrolled_into_view();
    void leaving_with_unsaved_edits_asks();
    void damaged_file_is_shown_and_kept_beside_it_before_a_save();
    void save_keeps_the_owner_and_mode_of_the_file();
    void save_that_may_not_write_says_why();
    void enterprise_screen_fits_the_smallest_window_data();
    void enterprise_screen_fits_the_smallest_window();
};

// Qt Test calls this after each test function and each data row, after a failure too. Removing a
// folder that was never created is no error.
void TestKeyboardAndEditor::cleanup() { std::filesystem::remove_all(data_dir()); }

void TestKeyboardAndEditor::tab_reaches_every_control_and_the_stop_fires_with_its_question() {
    // Declared before the console, so it is destroyed after the window that talks to it.
    FakeService service(service_in_mode("ENABLED"));
    Console console;
    QSet<QString> reached;
    // Twelve presses for five names sought: the focus chain is a ring, so the starting point does
    // not matter as long as the ring has no more than twelve stops. The set swallows controls met
    // twice.
    for (int i = 0; i < 12; ++i) {
        // While nothing has the focus yet, the key goes to the window itself, which then moves the
        // focus to a first control.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &console.app, Qt::Key_Tab);
        if (QWidget* focus = QApplication::focusWidget()) reached << focus->objectName();
    }
    for (const char* control : {"block_button", "recovery_button", "reset_button", "enterprise_button", "maker_link"}) {
        // On failure the message lists the names that were reached.
        QVERIFY2(reached.contains(control), qPrintable(QStringList(reached.values()).join(", ")));
    }

    console.app.block_button->setFocus(Qt::TabFocusReason);
    // The first press is answered with no. The log is read straight after the key without a wait,
    // so the question has to be asked while the key event is still being handled.
    console.dialogs->answers = {false};
    QTest::keyClick(console.app.block_button, Qt::Key_Space);
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].text, QString("Block AI control now?"));
    // Now yes, and with Return where the first press used Space: both keys must work the stop. The
    // request travels outside the key event, hence the wait for the service's count.
    console.dialogs->answers = {true};
    QTest::keyClick(console.app.block_button, Qt::Key_Return);
    QVERIFY(wait_for([&] { return service.count("block") == 1; }));

    // An action button runs its command from the keyboard too.
    QVERIFY(wait_for([&] { return !console.app.link().busy; }));
    // The wait above lets the block exchange end first, so the reset is not pressed while another
    // command is under way.
    console.app.reset_button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(console.app.reset_button, Qt::Key_Space);
    QVERIFY(wait_for([&] { return service.count("reset") == 1; }));
}

void TestKeyboardAndEditor::escape_closes_add_endpoint_and_drops_what_was_typed() {
    // No configuration file is written here, so the list starts empty and the last comparison sees
    // just what the dialogs added.
    Console console;
    console.app.build_enterprise_screen();
    // QPointer turns null when the dialog is destroyed, which makes isNull the test for "closed
    // and gone".
    QPointer<AddEndpointDialog> dialog = console.open_dialog();
    QVERIFY(dialog);
    QTest::keyClicks(dialog->entry(), "will-cancel.example");
    QTest::keyClick(dialog->entry(), Qt::Key_Escape);
    // The dialog is destroyed through the event loop, not within the key press. Waiting also keeps
    // the next open_dialog from finding the old one.
    QVERIFY(wait_for([&] { return dialog.isNull(); }));
    dialog = console.open_dialog();
    // The second dialog must start empty: text typed before Escape is not carried over.
    QCOMPARE(dialog->entry()->text(), QString());
    QTest::keyClicks(dialog->entry(), "next.example");
    QTest::keyClick(dialog->entry(), Qt::Key_Return);
    QVERIFY(wait_for([&] { return dialog.isNull(); }));
    QCOMPARE(entries(console.app.endpoint_list), QStringList({"next.example"}));
}

void TestKeyboardAndEditor::new_entry_is_scrolled_into_view() {
    QStringList endpoints;
    // The number is padded to two digits, so 3 gives "e03.example". The names then sort in
    // counting order, and "zz.example" comes last whether the list is sorted or appended to.
    for (int i = 0; i < 12; ++i) endpoints << QString("\"e%1.example\"").arg(i, 2, 10, QChar('0'));
    // Each item already carries its own quotes, so joining them with commas gives a valid JSON
    // array of twelve strings.
    write_config(R"({"api_endpoints": [)" + endpoints.join(", ").toStdString() + "]}");
    Console console;
    console.app.resize(700, 600);
    console.app.build_enterprise_screen();
    // Lets the pending layout run, so the dialog is opened over a screen that has its final
    // geometry.
    QApplication::processEvents();
    QPointer<AddEndpointDialog> dialog = console.open_dialog();
    QTest::keyClicks(dialog->entry(), "zz.example");
    QTest::keyClick(dialog->entry(), Qt::Key_Return);
    QVERIFY(wait_for([&] { return dialog.isNull(); }));
    // Layout and scrolling may still be queued after the dialog is gone; the rectangles below
    // would otherwise be measured too early.
    QApplication::processEvents();
    QListWidget* list = console.app.endpoint_list;
    QListWidgetItem* added = list->item(list->count() - 1);
    QCOMPARE(added->text(), QString("zz.example"));
    // visualItemRect is in the coordinates of the list's viewport, so no mapping is needed.
    // contains asks for the whole row, not just a part of it.
    QVERIFY(list->viewport()->rect().contains(list->visualItemRect(added)));
    QCOMPARE(list->currentItem(), added);
    // There are two nested scroll areas. A row can be visible inside its list while the list
    // itself is scrolled out of the screen, so the list's rectangle is mapped to the outer
    // viewport and checked as well.
    const QWidget* viewport = console.app.enterprise_screen->viewport();
    const QRect shown(list->mapTo(viewport, QPoint()), list->size());
    QVERIFY2(viewport->rect().contains(shown), "the list itself is in view");
}

void TestKeyboardAndEditor::leaving_with_unsaved_edits_asks() {
    Console console;
    console.app.build_enterprise_screen();
    QTest::mouseClick(button(console.app.enterprise_screen, "BACK TO VORN"), Qt::LeftButton);
    QVERIFY2(console.dialogs->asked.empty(), "nothing to lose, nothing asked");
    // A status_label that is not null is the sign that the main screen is back; the next part
    // starts from there.
    QVERIFY(wait_for([&] { return !console.app.status_label.isNull(); }));

    console.app.build_enterprise_screen();
    QPointer<AddEndpointDialog> dialog = console.open_dialog();
    QTest::keyClicks(dialog->entry(), "api.example.com");
    // Return accepts the dialog, and the added entry is the unsaved edit that leaving must ask
    // about.
    QTest::keyClick(dialog->entry(), Qt::Key_Return);
    console.dialogs->answers = {false};
    QTest::mouseClick(button(console.app.enterprise_screen, "BACK TO VORN"), Qt::LeftButton);
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].kind, QString("question"));
    QCOMPARE(console.dialogs->asked[0].text,
             QString("Leave without saving? The changes to the enterprise configuration are lost."));
    // After a no, the enterprise screen is still there and still holds the edit.
    QVERIFY(console.app.enterprise_list);
    QCOMPARE(entries(console.app.endpoint_list), QStringList({"api.example.com"}));
    // After a yes, the same click leaves, and the main screen comes back.
    console.dialogs->answers = {true};
    QTest::mouseClick(button(console.app.enterprise_screen, "BACK TO VORN"), Qt::LeftButton);
    QVERIFY(wait_for([&] { return !console.app.status_label.isNull(); }));
}

void TestKeyboardAndEditor::damaged_file_is_shown_and_kept_beside_it_before_a_save() {
    const std::string damaged = "{\"api_endpoints\": [\"kept.example\",";  // cut off mid-write
    write_config(damaged);
    Console console;
    console.app.build_enterprise_screen();
    QLabel* note = console.app.enterprise_screen->file_note();
    // isVisibleTo asks whether the note is hidden relative to the screen, whatever the state of
    // the window around it.
    QVERIFY(note->isVisibleTo(console.app.enterprise_screen));
    QVERIFY2(note->text().contains("is damaged"), qPrintable(note->text()));
    // Nothing is salvaged from the cut-off text: "kept.example" can be read in the file but is not
    // listed.
    QVERIFY(entries(console.app.endpoint_list).isEmpty());

    console.dialogs->answers = {false};
    console.app.save_enterprise();
    QCOMPARE(console.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(console.dialogs->asked[0].kind, QString("question"));
    // After a no, the file is the same byte for byte.
    QCOMPARE(slurp(config_path()), damaged);

    console.dialogs->answers = {true};
    console.app.save_enterprise();
    // back() is used because the question about the damaged file comes before this message in the
    // log.
    QCOMPARE(console.dialogs->asked.back().text, QString("Enterprise AI configuration saved."));
    std::filesystem::path aside = config_path();
    // += appends to the name without a separator and gives enterprise_ai.json.damaged in the same
    // folder; / would have made it a child of the file.
    aside += ".damaged";
    QCOMPARE(slurp(aside), damaged);
    // The save writes "\r\n" line ends, two spaces of indentation and the version first. Just the
    // beginning is compared.
    QVERIFY(slurp(config_path()).starts_with("{\r\n  \"version\": 1"));
}

void TestKeyboardAndEditor::save_keeps_the_owner_and_mode_of_the_file() {
    if (::geteuid() != 0) QSKIP("giving the file another owner needs root");
    write_config(R"({"api_endpoints": []})");
    // An owner other than the root account running the test: a file newly made by the save and not
    // handed back would show uid 0.
    QVERIFY(::chown(config_path().c_str(), 65534, 65534) == 0);
    QVERIFY(::chmod(config_path().c_str(), 0640) == 0);
    Console console;
    console.app.build_enterprise_screen();
    console.app.save_enterprise();
    QCOMPARE(console.dialogs->asked.back().text, QString("Enterprise AI configuration saved."));
    // The word struct is needed because stat also names the function called below.
    struct stat after {};
    QVERIFY(::stat(config_path().c_str(), &after) == 0);
    QCOMPARE(after.st_uid, uid_t(65534));
    QCOMPARE(after.st_gid, gid_t(65534));
    // st_mode also holds the file type. The mask removes it: 0100640 & 07777 is 0640, while set-id
    // and sticky bits would still show.
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    // Proves that the file was really rewritten; without a write, owner and mode would be
    // unchanged anyway.
    QVERIFY(slurp(config_path()).starts_with("{\r\n  \"version\": 1"));
}

void TestKeyboardAndEditor::save_that_may_not_write_says_why() {
    if (::geteuid() != 0) QSKIP("acting as another account needs root");
    // As the review found it: a root-owned folder and file that another account cannot write.
    write_config(R"({"api_endpoints": []})");
    // 0755 on both folders lets another account enter but not create files, and 0644 lets it read
    // but not write. Without access to the outer folder, the save would fail for a different
    // reason.
    QVERIFY(::chmod(programdata().c_str(), 0755) == 0);
    QVERIFY(::chmod(data_dir().c_str(), 0755) == 0);
    QVERIFY(::chmod(config_path().c_str(), 0644) == 0);
    // The child has its own copy of memory after the fork, so its result comes back through a
    // pipe.
    int pipe_ends[2];
    QVERIFY(::pipe(pipe_ends) == 0);
    // The account is changed in a child because a process that has given up root cannot take it
    // back, and the test program still needs it. The child leaves by _exit, which skips the exit
    // handlers it inherited.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The group goes first: without root the process may no longer change it. Status 2 tells a
        // failed change of account apart from a finished attempt.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::optional<std::string> error = replace_keeping_owner(config_path(), "{}");
        // An empty optional means the save succeeded; "saved" then fails the comparison with the
        // expected refusal.
        const std::string text = error.value_or("saved");
        [[maybe_unused]] const ssize_t n = ::write(pipe_ends[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string said;
    char chunk[512];
    // Reads until end of file, in as many chunks as the text needs. That end comes only because
    // the parent closed its own write end above; otherwise read would wait forever.
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(QString::fromStdString(said),
             QString::fromStdString("Cannot save " + config_path().string() +
                                    ": this account (uid 65534) may not write the file (owner uid 0, mode 0644) nor "
                                    "create a file in " + data_dir().string() +
                                    " (Permission denied). Run the console as an administrator, or have one give "
                                    "this account write access to the file."));
    // A refused save leaves the old content in place.
    QCOMPARE(slurp(config_path()), std::string(R"({"api_endpoints": []})"));
}

void TestKeyboardAndEditor::enterprise_screen_fits_the_smallest_window_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("minimum 700 x 600") << QSize(700, 600);
    QTest::newRow("an 800 x 600 screen") << QSize(760, 600);
}

void TestKeyboardAndEditor::enterprise_screen_fits_the_smallest_window() {
    QFETCH(QSize, size);
    Console console;
    console.app.resize(size);
    console.app.build_enterprise_screen();
    // The window system may apply a resize later, so the size is awaited before anything is
    // measured.
    QVERIFY(wait_for([&] { return console.app.size() == size; }));
    QApplication::processEvents();
    EnterpriseScreen* screen = console.app.enterprise_screen;
    QList<QWidget*> controls;
    for (QWidget* widget : screen->widget()->findChildren<QWidget*>()) {
        // The cast gives null for other widget types, so labels and containers are left out, as
        // are hidden controls.
        if ((qobject_cast<QPushButton*>(widget) || qobject_cast<QListWidget*>(widget)) && widget->isVisibleTo(screen)) {
            controls << widget;
        }
    }
    // Guards the loops below: with no controls found, they would pass without having checked
    // anything.
    QCOMPARE(controls.size(), 8);
    // Rectangles are in the coordinates of the scrolled content, so the scroll position has no
    // influence on the comparisons.
    const auto area = [&](QWidget* widget) { return QRect(widget->mapTo(screen->widget(), QPoint()), widget->size()); };
    for (QWidget* a : controls) {
        QVERIFY2(screen->widget()->rect().contains(area(a)), qPrintable(a->objectName()));
        for (QWidget* b : controls) {
            // A widget always intersects itself, hence a != b. The message names both controls of
            // an overlapping pair.
            if (a != b) QVERIFY2(!area(a).intersects(area(b)), qPrintable(a->objectName() + " " + b->objectName()));
        }
    }
    // The last button can be scrolled to and then lies wholly in view.
    QPushButton* back = button(screen, "BACK TO VORN");
    screen->ensureWidgetVisible(back);
    QApplication::processEvents();
    QVERIFY(screen->viewport()->rect().contains(QRect(back->mapTo(screen->viewport(), QPoint()), back->size())));
}

// The .moc is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
VORN_GUI_TEST_MAIN(TestKeyboardAndEditor)
#include "tst_keyboard_and_editor.moc"
