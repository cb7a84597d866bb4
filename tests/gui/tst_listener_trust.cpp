// The console talks only to a service port held by a privileged account: a program of an
// ordinary account listening on 127.0.0.1:8765 is shown as offline, and an action names that
// program's account in its error box.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QTcpSocket>
#include <QtTest>

#include "gui_test_support.h"
#include "service_client.h"
#include "vorn_app.h"

using namespace vorn;
using namespace vorn::testing;

namespace {

constexpr uid_t NOBODY = 65534;

// An impostor under uid NOBODY that answers every connection with "BLOCKED". Forked before it
// listens; only system calls in the child.
class Impostor {
  public:
    Impostor() {
        pid_ = ::fork();
        if (pid_ == 0) serve();
    }
    ~Impostor() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool listening() const {
        return wait_for([] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), PORT);
            return probe.waitForConnected(200);
        });
    }

  private:
    [[noreturn]] static void serve() {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(2);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            ::_exit(3);
        }
        static const char REPLY[] =
            "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\", \"last\": "
            "\"NONE\"}\n";
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[512];
            if (::recv(client, buffer, sizeof buffer, 0) > 0) {
                ::send(client, REPLY, sizeof REPLY - 1, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    pid_t pid_ = -1;
};

}  // namespace

class TestListenerTrust : public QObject {
    Q_OBJECT
  private slots:
    void call_refuses_a_listener_of_an_ordinary_account();
    void console_shows_offline_and_names_the_owner();
};

void TestListenerTrust::call_refuses_a_listener_of_an_ordinary_account() {
    Impostor impostor;
    QVERIFY(impostor.listening());
    try {
        call(Json{{"op", "block"}}, 2);
        QFAIL("the impostor was believed");
    } catch (const UntrustedService& refused) {
        QCOMPARE(QString(refused.what()),
                 QString("VORNCore is not trusted: port 8765 is held by uid 65534, not by an "
                         "administrator."));
    }
}

void TestListenerTrust::console_shows_offline_and_names_the_owner() {
    Impostor impostor;
    QVERIFY(impostor.listening());
    auto dialogs = std::make_shared<ScriptedDialogs>();
    VORNApp app(VORNApp::Options{.dialogs = dialogs});
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    poll_now(app);
    QCOMPARE(app.status_label->text(), QString("\u25CF CONNECTING TO VORN CORE..."));
    QVERIFY2(!app.link().core_seen, "a reply of the impostor is no reply");

    app.run_action("block");
    QVERIFY(wait_for([&] { return !app.link().busy && !app.link().polling(); }));
    QCOMPARE(dialogs->asked.size(), std::size_t(1));
    QCOMPARE(dialogs->asked[0].kind, QString("error"));
    QVERIFY2(dialogs->asked[0].text.contains("uid 65534"), qPrintable(dialogs->asked[0].text));
    QCOMPARE(app.status_label->text(), QString("\u25CF CORE SERVICE OFFLINE"));
}

VORN_GUI_TEST_MAIN(TestListenerTrust)
#include "tst_listener_trust.moc"
