/*
 * Gives the GUI tests a private environment, a scripted TCP peer and dialogs answered from queues.
 * isolate_process has to run first: it creates the folder that programdata() returns and points
 * the environment at it. FakeService accepts on one thread and starts a worker per connection,
 * which reads a line, records it and picks the reply under mutex_, then waits out the delay and
 * sends with mutex_ released. Test code stays on the event thread and spins the event loop through
 * wait_for, so the console keeps working while a reply is held back.
 */
#include "gui_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "console_settings.h"
#include "vorn_app.h"
#include "isolation.h"
#include "json_text.h"

namespace vorn::testing {
namespace {

std::filesystem::path& _programdata() {
    static std::filesystem::path path;
    return path;
}

// Removes the process's PROGRAMDATA when the process ends.
struct TempRemover {
    ~TempRemover() {
        std::error_code ignored;
        if (!_programdata().empty()) std::filesystem::remove_all(_programdata(), ignored);
    }
};

// Loops because send may take only part of the bytes. A client that has stopped waiting may have
// closed its end: MSG_NOSIGNAL turns that into an error return, where SIGPIPE would end the test
// process.
void _send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

void isolate_process(int argc, char** argv) {
    // Listing the test functions needs neither a network nor a data directory.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-functions") == 0) return;
    }
    vorn::test::isolate_process();
    char folder[] = "/tmp/vorn-gui-test-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    _programdata() = folder;
    // Constructed after the path inside _programdata(), so destroyed before it: the destructor can
    // still read the path.
    static TempRemover remover;
    ::setenv("PROGRAMDATA", folder, 1);
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

std::filesystem::path programdata() { return _programdata(); }

Reply Reply::status(const std::string& mode, bool ok) {
    Json reply = Json::object();
    reply["ok"] = ok;
    reply["mode"] = mode;
    reply["reason"] = "";
    reply["last"] = "NONE";
    return line(to_line(reply));
}

FakeService::FakeService(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Tests reuse the port one after another; without this, connections of the previous service
    // lingering in TIME_WAIT could make bind fail.
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
        qFatal("the stand-in service cannot listen on 127.0.0.1:%d: %s", PORT,
               std::strerror(errno));
    }
    acceptor_ = std::thread([this] {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;  // the listener was shut down
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(client);
                return;
            }
            workers_.emplace_back([this, client] { serve(client); });
        }
    });
}

// The order matters. The flag is set under stop_mutex_ so that a worker about to wait cannot miss
// the wake-up; the shutdown makes the blocked accept4 fail; and joining the acceptor before taking
// workers_ means no worker can be added afterwards.
FakeService::~FakeService() {
    {
        const std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
        // Workers lock mutex_ in serve, so joining them with it held would deadlock; hence the
        // swap.
        const std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
}

void FakeService::serve(int client) {
    std::string line;
    char byte = 0;
    while (::recv(client, &byte, 1, 0) == 1 && byte != '\n') line += byte;
    Reply reply;
    {
        // Recorded before the delay, so count() sees a request while its reply is held back. The
        // handler runs under mutex_: calls come one at a time, and a handler that calls
        // requests(), count() or set_handler() on this service would deadlock.
        const std::lock_guard lock(mutex_);
        requests_.push_back(line);
        reply = handler_(line);
    }
    if (reply.delay.count() > 0) {
        std::unique_lock lock(stop_mutex_);
        stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
    }
    if (reply.bytes && !stopping_) _send_all(client, *reply.bytes);
    ::close(client);
}

void FakeService::set_handler(Handler handler) {
    const std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<std::string> FakeService::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

// Compares whole lines: {"op": "block"} counts for block, but a request with another key or other
// spacing does not. requests() does the locking.
int FakeService::count(const std::string& op) const {
    const std::string wanted = "{\"op\": \"" + op + "\"}";
    int n = 0;
    for (const std::string& request : requests()) n += request == wanted ? 1 : 0;
    return n;
}

FakeService::Handler service_in_mode(const std::string& mode,
                                     const std::vector<std::string>& refused) {
    return [mode, refused](const std::string& request) {
        const std::optional<Json> parsed = parse_json(request);
        const std::string op = parsed && parsed->is_object() && parsed->contains("op")
                                   ? parsed->at("op").get<std::string>()
                                   : std::string();
        const bool ok = std::find(refused.begin(), refused.end(), op) == refused.end();
        return Reply::status(mode, ok);
    };
}

bool ScriptedDialogs::question(QWidget*, const QString& text) {
    asked.push_back({QStringLiteral("question"), text});
    if (while_shown) while_shown();
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
}

void ScriptedDialogs::error(QWidget*, const QString& text) {
    asked.push_back({QStringLiteral("error"), text});
    if (while_shown) while_shown();
}

void ScriptedDialogs::information(QWidget*, const QString& text) {
    asked.push_back({QStringLiteral("information"), text});
    if (while_shown) while_shown();
}

std::optional<QString> ScriptedDialogs::open_file(QWidget*, const QString& title,
                                                  const QString& filter) {
    asked.push_back({QStringLiteral("open_file"), title + QStringLiteral(" | ") + filter});
    if (files.empty()) return std::nullopt;
    const QString file = files.front();
    files.pop_front();
    // An empty entry is used up, so {"", "a.exe"} cancels one call and answers the next.
    if (file.isEmpty()) return std::nullopt;
    return file;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waits by running the event loop; a plain sleep would keep the console's queued events
        // from being handled.
        QTest::qWait(10);
    }
    return true;
}

void poll_now(VORNApp& app) {
    app.refresh_now();
    // A failing QVERIFY returns from this helper only; the calling test runs on, already marked as
    // failed.
    QVERIFY(wait_for([&] { return !app.link().polling(); }, std::chrono::milliseconds(15000)));
}

}  // namespace vorn::testing
