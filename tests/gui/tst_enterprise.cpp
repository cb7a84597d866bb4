// The enterprise screen: loading the file into the two lists, adding and removing entries, the
// add-endpoint dialog and its normalisation, the derived process names and the exact bytes a
// save writes.

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>
#include <fstream>
#include <sstream>

#include "add_endpoint_dialog.h"
#include "enterprise_config.h"
#include "gui_test_support.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;

// Drives the enterprise screen through its real widgets, with a real file under the test's data
// directory and scripted answers in place of message and file boxes. A test writes the file if it
// needs one, builds an Editor, which loads the file into the two lists, acts on the buttons, and
// then compares lists, recorded boxes or saved bytes. The functions for endpoints and process
// names are also checked alone, row by row. The file must be written before the Editor exists,
// because loading happens in its constructor. Registering Kind as a metatype lets it serve as a
// column of test data.
Q_DECLARE_METATYPE(EndpointCheck::Kind)

namespace {

std::filesystem::path data_dir() { return programdata() / "VORN"; }
std::filesystem::path config_path() { return data_dir() / "enterprise_ai.json"; }

// Binary mode keeps line ends and a byte-order mark as given. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before an Editor can read it.
void write_config(const std::string& bytes) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(config_path(), std::ios::binary) << bytes;
}

// Reads in binary as well, so \r\n is compared as stored on each platform. A file that cannot be
// opened gives an empty string.
std::string read_config() {
    std::ifstream in(config_path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Keeps the order of the rows, so the comparisons also check how the list is sorted.
QStringList entries(const QListWidget* list) {
    QStringList out;
    for (int row = 0; row < list->count(); ++row) out << list->item(row)->text();
    return out;
}

// Returns the first button below root with exactly this text, or null. A changed caption therefore
// shows up here first.
QPushButton* button(QWidget* root, const QString& text) {
    for (QPushButton* candidate : root->findChildren<QPushButton*>()) {
        if (candidate->text() == text) return candidate;
    }
    return nullptr;
}

struct Editor {
    // Declared before app because members are built in this order and app's options need it. The
    // test and the window share the object: the test fills `files` with answers and reads from
    // `asked` what was shown.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    VORNApp app;

    explicit Editor(std::filesystem::path base = data_dir())
        : app(VORNApp::Options{.dialogs = dialogs, .base = std::move(base)}) {
        app.show();
        // Switches to the enterprise screen, which reads the file and fills both lists.
        app.build_enterprise_screen();
    }
    QStringList applications() const { return entries(app.enterprise_list); }
    QStringList endpoints() const { return entries(app.endpoint_list); }
    // Returns while the dialog is still open. An earlier dialog must be gone before the next call,
    // since findChild could return the old one.
    AddEndpointDialog* open_dialog() {
        QTest::mouseClick(button(&app, "+ ADD API ENDPOINT"), Qt::LeftButton);
        return app.findChild<AddEndpointDialog*>();
    }
};

}  // namespace

class TestEnterprise : public QObject {
    Q_OBJECT
  private slots:
    void cleanup();
    void load_shows_the_file_data();
    void load_shows_the_file();
    void add_and_remove_applications();
    void endpoint_normalisation_data();
    void endpoint_normalisation();
    void add_endpoint_dialog();
    void process_names_data();
    void process_names();
    void save_writes_exact_bytes_and_keeps_the_screen_order();
    void save_with_empty_lists();
    void save_failure_shows_the_platform_text();
    void save_without_a_data_directory_does_nothing();
};

// Qt Test calls this slot by its name after each test and each data row, so no saved file reaches
// the next one. The error code keeps a failed removal from throwing.
void TestEnterprise::cleanup() {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir(), ignored);
}

void TestEnterprise::load_shows_the_file_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("applications");
    QTest::addColumn<QStringList>("endpoints");
    const QByteArray good =
        R"({"version": 1, "process_names": ["x"], "executable_paths": [" C:\\AI\\a.exe ",)"
        R"( "", "C:\\AI\\a.exe", 7, "C:\\AI\\B.exe"], "api_endpoints": ["  API.Example.COM ",)"
        R"( "   ", "api.example.com", null]})";
    // Empty bytes mean that no file is written at all, see load_shows_the_file.
    QTest::newRow("missing") << QByteArray() << QStringList() << QStringList();
    // Both lists are trimmed and lose blank entries, the number and the null. Only endpoints are
    // put in lower case; paths keep theirs. Repeated entries stay on screen and are merged only by
    // a save.
    QTest::newRow("trimmed, duplicates kept, non-texts skipped")
        << good << QStringList({"C:\\AI\\a.exe", "C:\\AI\\a.exe", "C:\\AI\\B.exe"})
        << QStringList({"api.example.com", "api.example.com"});
    // The same content as above shows nothing once a byte-order mark comes first: the file is
    // refused as a whole.
    QTest::newRow("byte-order mark") << "\xef\xbb\xbf" + good << QStringList() << QStringList();
    QTest::newRow("array") << QByteArray(R"([{"api_endpoints": ["a.b"]}])") << QStringList()
                           << QStringList();
    QTest::newRow("not json") << QByteArray("{\"api_endpoints\": [") << QStringList()
                              << QStringList();
    // Each member is judged by itself: the text in place of a list counts as empty, while the
    // endpoints beside it still load.
    QTest::newRow("members not lists")
        << QByteArray(R"({"executable_paths": "C:\\a.exe", "api_endpoints": ["a.b"]})")
        << QStringList() << QStringList({"a.b"});
}

void TestEnterprise::load_shows_the_file() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, applications);
    QFETCH(QStringList, endpoints);
    if (!file.isEmpty()) write_config(file.toStdString());
    Editor editor;
    QCOMPARE(editor.applications(), applications);
    QCOMPARE(editor.endpoints(), endpoints);
    // An unreadable or missing file leads to empty lists without a box.
    QVERIFY(editor.dialogs->asked.empty());
}

void TestEnterprise::add_and_remove_applications() {
    Editor editor;
    QCOMPARE(editor.app.enterprise_list->font().family(), QString("Consolas"));
    QCOMPARE(editor.app.enterprise_list->font().pointSize(), 10);
    // One answer is used for each click. The empty one adds nothing and the repeated one is
    // dropped. The last differs only in case and leading space and is still added, because entries
    // are compared exactly as given.
    editor.dialogs->files = {" C:\\AI\\Tool.exe", "", " C:\\AI\\Tool.exe", "c:\\ai\\tool.exe"};
    for (int i = 0; i < 4; ++i) {
        QTest::mouseClick(button(&editor.app, "+ ADD APPLICATION"), Qt::LeftButton);
    }
    QCOMPARE(editor.applications(), QStringList({" C:\\AI\\Tool.exe", "c:\\ai\\tool.exe"}));
    // All four clicks opened the file box, including the two that added nothing.
    QCOMPARE(editor.dialogs->asked.size(), std::size_t(4));
    QCOMPARE(editor.dialogs->asked[0].kind, QString("open_file"));
    QCOMPARE(editor.dialogs->asked[0].text,
             QString("Select enterprise AI application | Windows applications (*.exe)"));

    QPushButton* remove = button(&editor.app, "REMOVE SELECTED");
    // With nothing selected, the remove button must leave both entries alone.
    editor.app.enterprise_list->clearSelection();
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(editor.applications().size(), 2);
    editor.app.enterprise_list->item(1)->setSelected(true);
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(editor.applications(), QStringList({" C:\\AI\\Tool.exe"}));
}

void TestEnterprise::endpoint_normalisation_data() {
    using Kind = EndpointCheck::Kind;
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("scheme, capitals, path")
        << "  HTTPS://API.Example.COM/v1/chat " << Kind::VALID << "api.example.com";
    // Schemes are removed wherever they stand, not just at the start.
    QTest::newRow("scheme in the middle")
        << "api.https://example.com" << Kind::VALID << "api.example.com";
    QTest::newRow("https removed before http")
        << "httphttps://://a.example" << Kind::VALID << "a.example";
    QTest::newRow("port kept") << "api.example.com:8443/x" << Kind::VALID << "api.example.com:8443";
    // Only a slash ends the endpoint, so text without one is kept whole.
    QTest::newRow("user, query, fragment kept")
        << "u@api.example.com?q=1#f" << Kind::VALID << "u@api.example.com?q=1#f";
    QTest::newRow("tab accepted") << "api\t.example" << Kind::VALID << "api\t.example";
    QTest::newRow("no dot") << "localhost" << Kind::INVALID << "";
    QTest::newRow("space") << "api example.com" << Kind::INVALID << "";
    // Nothing is left once the scheme is gone. That is EMPTY and not INVALID, and the dialog
    // treats the two differently: EMPTY shows no box.
    QTest::newRow("only a scheme") << "https://" << Kind::EMPTY << "";
    // The text is cut at the first slash, here at position 0.
    QTest::newRow("leading slash") << "/api.example.com" << Kind::EMPTY << "";
    QTest::newRow("blank") << "   " << Kind::EMPTY << "";
}

void TestEnterprise::endpoint_normalisation() {
    QFETCH(QString, typed);
    QFETCH(EndpointCheck::Kind, kind);
    QFETCH(QString, endpoint);
    const EndpointCheck check = check_endpoint(typed);
    QCOMPARE(check.kind, kind);
    // The endpoint has a defined meaning here only for VALID, so the other rows leave it
    // unchecked.
    if (kind == EndpointCheck::Kind::VALID) QCOMPARE(check.endpoint, endpoint);
}

void TestEnterprise::add_endpoint_dialog() {
    Editor editor;
    // The guarded pointer turns null when the dialog is destroyed, which is how this test sees it
    // close.
    QPointer<AddEndpointDialog> dialog = editor.open_dialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("Add AI Endpoint"));
    QCOMPARE(dialog->size(), QSize(450, 180));
    // Equal limits mean the user cannot resize the dialog.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QCOMPARE(dialog->parentWidget(), &editor.app);

    // Return in the entry adds, and the dialog closes.
    QTest::keyClicks(dialog->entry(), "HTTP://Chat.Example.COM/api");
    QTest::keyClick(dialog->entry(), Qt::Key_Return);
    QVERIFY(wait_for([&] { return dialog.isNull(); }));
    QCOMPARE(editor.endpoints(), QStringList({"chat.example.com"}));

    // Refused text: one box, also when Return reaches the dialog through its button.
    dialog = editor.open_dialog();
    QTest::keyClicks(dialog->entry(), "intranet");
    QPushButton* add = button(dialog, "ADD ENDPOINT");
    // Return on the button could be handled by both the button and the dialog. One key press and
    // one click must give two boxes in all; a third would mean that Return was handled twice.
    QTest::keyClick(add, Qt::Key_Return);
    QTest::mouseClick(add, Qt::LeftButton);
    QCOMPARE(editor.dialogs->asked.size(), std::size_t(2));
    QCOMPARE(editor.dialogs->asked[0].kind, QString("error"));
    QCOMPARE(editor.dialogs->asked[0].text, QString("Invalid endpoint."));
    // A close that was only queued would take effect in this turn of the event loop.
    QTest::qWait(0);
    QVERIFY(dialog);
    QCOMPARE(dialog->entry()->text(), QString("intranet"));

    // Nothing left after normalisation: no box, the dialog stays.
    dialog->entry()->setText("https://");
    QTest::keyClick(dialog->entry(), Qt::Key_Return);
    QTest::qWait(0);
    QVERIFY(dialog);
    QCOMPARE(editor.dialogs->asked.size(), std::size_t(2));

    // Already listed: the dialog closes and the list is unchanged.
    dialog->entry()->setText("chat.example.com");
    QTest::mouseClick(add, Qt::LeftButton);
    QVERIFY(wait_for([&] { return dialog.isNull(); }));
    QCOMPARE(editor.endpoints(), QStringList({"chat.example.com"}));
}

void TestEnterprise::process_names_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    // Only the last extension goes, so the inner dot stays, and the name is put in lower case.
    QTest::newRow("two dots") << "C:\\Program Files\\AI\\Chat.Helper.EXE"
                              << "chat.helper";
    QTest::newRow("no dot") << "C:\\tools\\Runner"
                            << "runner";
    QTest::newRow("forward slashes, white space") << "  D:/AI/Tool.exe  "
                                                  << "tool";
    // A colon ends the drive part just as a slash does, which leaves App.exe.
    QTest::newRow("drive colon") << "C:App.exe"
                                 << "app";
    // A dot at the very start does not begin an extension, so the name stays whole.
    QTest::newRow("leading dot") << "C:\\ai\\.hidden"
                                 << ".hidden";
    QTest::newRow("trailing dot") << "C:\\ai\\name."
                                  << "name.";
    // A path that ends in a separator has no name. A save keeps such a path but writes no process
    // name for it.
    QTest::newRow("no file name") << "C:\\ai\\"
                                  << "";
    QTest::newRow("blank") << "   "
                           << "";
}

void TestEnterprise::process_names() {
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(process_name_for(path), name);
}

void TestEnterprise::save_writes_exact_bytes_and_keeps_the_screen_order() {
    // The old process names and the unknown member must both be missing from the saved file: names
    // are derived again from the paths, and other members are not carried over.
    write_config(R"({"version": 1, "process_names": ["stale"], "other": true,)"
                 R"( "executable_paths": ["C:\\B\\Zed.exe", "C:\\a\\tool.exe", "C:\\B\\Zed.exe"],)"
                 R"( "api_endpoints": ["b.example.org:8443"]})");
    Editor editor;
    editor.dialogs->files = {"C:\\A\\Tool.exe", "C:\\Users\\Zo\u00eb\\ai.exe", "C:\\ai\\"};
    for (int i = 0; i < 3; ++i) editor.app.add_enterprise_application();
    // Goes around the dialog and its normalisation, so the save itself has to trim this entry and
    // put it in lower case.
    editor.app.endpoint_list->addItem(" API.Example.com ");
    const QStringList screen_order = editor.applications();

    QTest::mouseClick(button(&editor.app, "SAVE CONFIGURATION"), Qt::LeftButton);
    QCOMPARE(editor.dialogs->asked.back().kind, QString("information"));
    QCOMPARE(editor.dialogs->asked.back().text, QString("Enterprise AI configuration saved."));
    const std::string expected =
        "{\r\n"
        "  \"version\": 1,\r\n"
        "  \"process_names\": [\r\n"
        "    \"ai\",\r\n"
        "    \"tool\",\r\n"
        "    \"zed\"\r\n"
        "  ],\r\n"
        "  \"executable_paths\": [\r\n"
        "    \"C:\\\\A\\\\Tool.exe\",\r\n"
        "    \"C:\\\\B\\\\Zed.exe\",\r\n"
        "    \"C:\\\\Users\\\\Zo\\u00eb\\\\ai.exe\",\r\n"
        "    \"C:\\\\a\\\\tool.exe\",\r\n"
        "    \"C:\\\\ai\\\\\"\r\n"
        "  ],\r\n"
        "  \"api_endpoints\": [\r\n"
        "    \"api.example.com\",\r\n"
        "    \"b.example.org:8443\"\r\n"
        "  ]\r\n"
        "}";
    QCOMPARE(read_config(), expected);
    // Sorting and merging touch only what is written; the list on screen stays as the user left
    // it.
    QCOMPARE(editor.applications(), screen_order);

    // Opening the screen again shows the file's sorted order.
    editor.app.build_main_screen();
    editor.app.build_enterprise_screen();
    QCOMPARE(editor.applications(),
             QStringList({"C:\\A\\Tool.exe", "C:\\B\\Zed.exe", "C:\\Users\\Zo\u00eb\\ai.exe",
                          "C:\\a\\tool.exe", "C:\\ai\\"}));
    QCOMPARE(editor.endpoints(), QStringList({"api.example.com", "b.example.org:8443"}));
}

void TestEnterprise::save_with_empty_lists() {
    Editor editor;
    editor.app.save_enterprise();
    // Empty lists are written as [] on one line, and the file is created although the test wrote
    // none.
    QCOMPARE(read_config(),
             std::string("{\r\n  \"version\": 1,\r\n  \"process_names\": [],\r\n"
                         "  \"executable_paths\": [],\r\n  \"api_endpoints\": []\r\n}"));
    QCOMPARE(editor.dialogs->asked.size(), std::size_t(1));
}

void TestEnterprise::save_failure_shows_the_platform_text() {
    // A folder can be neither read nor replaced as a file, so this fails on each platform without
    // depending on access rights.
    std::filesystem::create_directories(config_path());  // a folder where the file belongs
    Editor editor;
    editor.app.save_enterprise();
    // Counts from the start of the Editor, so it also shows that loading stayed silent and only
    // the save reported.
    QCOMPARE(editor.dialogs->asked.size(), std::size_t(1));
    QCOMPARE(editor.dialogs->asked[0].kind, QString("error"));
    // The wording comes from the operating system and differs between platforms, so it is only
    // required not to be empty.
    QVERIFY(!editor.dialogs->asked[0].text.isEmpty());
    QVERIFY(std::filesystem::is_directory(config_path()));
}

void TestEnterprise::save_without_a_data_directory_does_nothing() {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "plain-file") << "x";
    // A regular file cannot hold a folder, so the base directory below it can never be created.
    Editor editor(data_dir() / "plain-file" / "VORN");
    editor.app.save_enterprise();
    // Without a base directory the save ends without a box, neither for success nor for failure,
    // unlike a failed write.
    QVERIFY(editor.dialogs->asked.empty());
    QVERIFY(std::filesystem::is_regular_file(data_dir() / "plain-file"));
}

VORN_GUI_TEST_MAIN(TestEnterprise)
#include "tst_enterprise.moc"
