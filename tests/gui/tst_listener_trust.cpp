// The console talks only to a service port held by a privileged account: a program of an
// ordinary account listening on 127.0.0.1:8765 is shown as offline, and an action names that
// program's account in its error box.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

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

// Puts listeners of different accounts on PORT and checks which of them call() and the console
// window believe. Impostor forks a child that gives up root and listens under this uid, while
// RootListener answers from a thread of the test process and so keeps its account. A test first
// waits until its impostor accepts connections, because the child starts at its own pace. All
// tests share the one port, so each listener is shut down before its test ends. The test program
// has to run as root, or the child cannot change its account.
constexpr uid_t NOBODY = 65534;

// An impostor under uid NOBODY that answers every connection with "BLOCKED". Forked before it
// listens; only system calls in the child.
class Impostor {
  public:
    // On 127.0.0.1, or on the IPv6 wildcard address only, beside a listener on 127.0.0.1.
    explicit Impostor(bool ipv6_wildcard = false) {
        // The parent goes on with the child's pid. The child enters one of two functions that
        // never return, so it never runs any test code.
        pid_ = ::fork();
        if (pid_ == 0) ipv6_wildcard ? serve_ipv6_wildcard() : serve();
    }
    // The child loops forever and ends only by this signal. waitpid returns when it is gone, and
    // with it its hold on the port, so the next test can bind.
    ~Impostor() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The IPv4 listener cannot be reached at ::1, so a connection here proves that the child is
    // the one listening.
    bool listening_on_ipv6() const {
        return wait_for([] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(QStringLiteral("::1")), PORT);
            return probe.waitForConnected(200);
        });
    }
    // The child binds some time after the fork. Each try makes a new connection and waits up to
    // 200 ms; without this wait a test could meet a closed port and fail for the wrong reason.
    bool listening() const {
        return wait_for([] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), PORT);
            return probe.waitForConnected(200);
        });
    }

  private:
    [[noreturn]] static void serve() {
        // The order matters: once the uid is given up, the process may no longer change its
        // groups. Status 2 stands for a failed change of account, 3 for a port that could not be
        // taken.
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(2);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // SO_REUSEADDR lets bind succeed while closed connections of an earlier test still linger
        // on the port.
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
        // A static array needs no allocation after the fork. The send below uses sizeof REPLY - 1
        // to leave out the terminating zero.
        static const char REPLY[] =
            "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\", \"last\": "
            "\"NONE\"}\n";
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[512];
            // A client that closes without sending, as the probes of listening() do, gives 0 here
            // and gets no reply. MSG_NOSIGNAL keeps a client that has already gone from ending the
            // child with SIGPIPE.
            if (::recv(client, buffer, sizeof buffer, 0) > 0) {
                ::send(client, REPLY, sizeof REPLY - 1, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    [[noreturn]] static void serve_ipv6_wildcard() {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(2);
        const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(PORT);
        address.sin6_addr = in6addr_any;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            ::_exit(3);
        }
        // Nothing is accepted or answered: the kernel completes connections into the backlog by
        // itself, which is enough for the probe to connect.
        for (;;) ::pause();
    }

    pid_t pid_ = -1;
};

// A root listener on 127.0.0.1:8765 in this process that answers one status line per
// connection, as the service does.
class RootListener {
  public:
    RootListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is kept and not checked here, so that the test can stop on bound() before it
        // relies on this listener.
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
        // Started even when bind failed: accept then fails at once and the thread ends, so the
        // destructor always has a thread to join.
        thread_ = std::thread([this] {
            static const char REPLY[] =
                "{\"ok\": true, \"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\", \"last\": \"NONE\"}\n";
            // The first failed accept ends the loop, and that is how the destructor stops the
            // thread.
            for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0;) {
                char buffer[512];
                if (::recv(client, buffer, sizeof buffer, 0) > 0) {
                    ::send(client, REPLY, sizeof REPLY - 1, MSG_NOSIGNAL);
                }
                ::close(client);
            }
        });
    }
    // shutdown wakes a thread blocked in accept, which close alone does not do on Linux. Only then
    // can join return.
    ~RootListener() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    bool bound() const { return bound_; }

  private:
    int listener_ = -1;
    bool bound_ = false;
    std::thread thread_;
};

}  // namespace

class TestListenerTrust : public QObject {
    Q_OBJECT
  private slots:
    void call_refuses_a_listener_of_an_ordinary_account();
    void console_shows_offline_and_names_the_owner();
    void call_says_not_answering_when_the_table_names_nobody();
    void a_stranger_on_another_address_of_the_port_changes_nothing();
};

// Any user may listen on [::]:8765 beside the service's 127.0.0.1:8765: only the program that
// accepted the console's own connection counts.
void TestListenerTrust::a_stranger_on_another_address_of_the_port_changes_nothing() {
    // Declared before the impostor, which is therefore killed first when the test ends.
    RootListener service;
    QVERIFY(service.bound());
    Impostor beside(true);
    QVERIFY(beside.listening_on_ipv6());
    const Json reply = call(Json{{"op", "status"}}, 2);
    // "ENABLED" is RootListener's reply, so the call went through although uid 65534 listens on
    // the same port number.
    QCOMPARE(QString::fromStdString(reply["mode"].get<std::string>()), QString("ENABLED"));
}

void TestListenerTrust::call_refuses_a_listener_of_an_ordinary_account() {
    Impostor impostor;
    QVERIFY(impostor.listening());
    try {
        // call has to throw and not hand back the reply. Only UntrustedService is caught, so a
        // timeout does not pass for a refusal.
        call(Json{{"op", "block"}}, 2);
        QFAIL("the impostor was believed");
    } catch (const UntrustedService& refused) {
        QCOMPARE(QString(refused.what()),
                 QString("VORNCore is not trusted: port 8765 is held by uid 65534, not by the "
                         "VORN service."));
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
    // A refused poll opens no box and leaves the label as it was at the start.
    QCOMPARE(app.status_label->text(), QString("\u25CF CONNECTING TO VORN CORE..."));
    QVERIFY2(!app.link().core_seen, "a reply of the impostor is no reply");

    app.run_action("block");
    // Both the action and any poll must be over, since the label is read next.
    QVERIFY(wait_for([&] { return !app.link().busy && !app.link().polling(); }));
    QCOMPARE(dialogs->asked.size(), std::size_t(1));
    QCOMPARE(dialogs->asked[0].kind, QString("error"));
    QVERIFY2(dialogs->asked[0].text.contains("uid 65534"), qPrintable(dialogs->asked[0].text));
    // Unlike the poll before it, a refused action does change the label, and it opens exactly one
    // error box.
    QCOMPARE(app.status_label->text(), QString("\u25CF CORE SERVICE OFFLINE"));
}

// Under load the connection table may not be read in time; a root listener then is a service
// that does not answer, not an impostor. Here the table cannot be opened: descriptors are
// limited so that the connection takes the last one.
void TestListenerTrust::call_says_not_answering_when_the_table_names_nobody() {
    // No one accepts on this socket, but the backlog lets the connection succeed, so call gets as
    // far as asking who holds the port.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 4) == 0);
    // dup returns the lowest free descriptor number, and closing it frees that number again for
    // the connection.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit tight = before;
    // The limit is one above the highest number allowed. If 9 is the lowest free one, the limit is
    // 10: the connection takes 9, and the next open fails.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    // The outcome is kept in variables and checked only after the limit is restored. A failing
    // QVERIFY2 returns from the function, and the tight limit would then stay in force.
    QString said;
    bool unknown = false;
    try {
        call(Json{{"op", "status"}}, 0.5);
    } catch (const ListenerUnknown& busy) {
        unknown = true;
        said = busy.what();
    } catch (const std::exception& other) {
        // Any other exception leaves unknown false, and its text becomes the failure message.
        said = other.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    ::close(listener);
    QVERIFY2(unknown, qPrintable(said));
    QVERIFY2(said.startsWith("VORNCore is not answering"), qPrintable(said));
}

VORN_GUI_TEST_MAIN(TestListenerTrust)
#include "tst_listener_trust.moc"
