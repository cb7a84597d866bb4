// The protocol client against a stand-in service: the exact request line, every accepted form
// of the reply line, and each way an exchange fails.

#include <QApplication>
#include <QtTest>
#include <chrono>

#include "gui_test_support.h"
#include "service_client.h"

using namespace vorn;
using namespace vorn::testing;
using namespace std::chrono_literals;

// Qt Test runs the private slots as tests, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row.
class TestServiceClient : public QObject {
    Q_OBJECT
  private slots:
    void sends_one_line_and_parses_every_line_end_data();
    void sends_one_line_and_parses_every_line_end();
    void fails_on_unusable_replies_data();
    void fails_on_unusable_replies();
    void fails_when_nothing_listens();
    void each_wait_is_bounded_by_the_timeout();
    void works_from_a_worker_thread();
};

void TestServiceClient::sends_one_line_and_parses_every_line_end_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("line feed") << QByteArray("{\"ok\": true, \"mode\": \"BLOCKED\"}\n");
    QTest::newRow("carriage return") << QByteArray("{\"ok\": true, \"mode\": \"BLOCKED\"}\r");
    QTest::newRow("cr lf") << QByteArray("{\"ok\": true, \"mode\": \"BLOCKED\"}\r\n");
    QTest::newRow("end of stream") << QByteArray("{\"ok\": true, \"mode\": \"BLOCKED\"}");
    // The second object names another mode, so a client that read on past the first line feed
    // could not produce the BLOCKED object expected of every row.
    QTest::newRow("second line ignored")
        << QByteArray("{\"ok\": true, \"mode\": \"BLOCKED\"}\n{\"mode\": \"ENABLED\"}\n");
}

void TestServiceClient::sends_one_line_and_parses_every_line_end() {
    QFETCH(QByteArray, reply);
    FakeService service([&](const std::string&) { return Reply{reply.toStdString(), {}}; });
    const Json result = call(Json{{"op", "status"}}, 2);
    QCOMPARE(result, Json::parse(R"({"ok": true, "mode": "BLOCKED"})"));
    // The recorded request has a space after the colon and no line end. A single entry also shows
    // that the call was made once, without a retry.
    QCOMPARE(service.requests(), std::vector<std::string>{R"({"op": "status"})"});
}

void TestServiceClient::fails_on_unusable_replies_data() {
    QTest::addColumn<std::optional<std::string>>("reply");
    QTest::addColumn<QString>("message");
    QTest::newRow("closed without a byte")
        << std::optional<std::string>() << "Empty response from VORNCore";
    QTest::newRow("empty line") << std::optional<std::string>("\n") << "";
    QTest::newRow("not json") << std::optional<std::string>("OK\n") << "";
    QTest::newRow("not utf-8") << std::optional<std::string>("{\"mode\": \"\xff\"}\n") << "";
    // The JSON after the three mark bytes is sound, so the mark alone has to make the call fail.
    QTest::newRow("byte-order mark")
        << std::optional<std::string>("\xef\xbb\xbf{\"mode\": \"BLOCKED\"}\n") << "";
}

void TestServiceClient::fails_on_unusable_replies() {
    QFETCH(std::optional<std::string>, reply);
    QFETCH(QString, message);
    FakeService service([&](const std::string&) { return Reply{reply, {}}; });
    try {
        call(Json{{"op", "status"}}, 2);
        // Reached only if no exception came. Only CallError is caught below, so an exception of
        // another type fails the test as well.
        QFAIL("call returned");
    } catch (const CallError& failure) {
        if (!message.isEmpty()) QCOMPARE(QString::fromStdString(failure.what()), message);
    }
}

void TestServiceClient::fails_when_nothing_listens() {
    QVERIFY_THROWS_EXCEPTION(CallError, call(Json{{"op", "status"}}, 2));
}

void TestServiceClient::each_wait_is_bounded_by_the_timeout() {
    // Accepts and reads the request, then holds the connection without answering.
    FakeService service([](const std::string&) { return Reply{"{}\n", 10s}; });
    const auto started = std::chrono::steady_clock::now();
    // The limit is 0.3 s against a reply held back for 10 s. The lower bound of 250 ms leaves some
    // room for coarse timers and rules out an immediate failure; the upper bound of 3 s shows that
    // the call did not sit out the delay.
    QVERIFY_THROWS_EXCEPTION(CallError, call(Json{{"op", "block"}}, 0.3));
    const auto took = std::chrono::steady_clock::now() - started;
    QVERIFY(took >= 250ms);
    QVERIFY(took < 3s);
}

void TestServiceClient::works_from_a_worker_thread() {
    FakeService service(service_in_mode("RECOVERY"));
    Json result;
    std::thread worker([&] { result = call(Json{{"op", "recovery"}}, 2); });
    // The main thread stands still here, so the call has to finish without that thread's event
    // loop. The join also makes it correct to read the result afterwards without a lock.
    worker.join();
    QCOMPARE(result.at("mode"), Json("RECOVERY"));
}

VORN_GUI_TEST_MAIN(TestServiceClient)
#include "tst_service_client.moc"
