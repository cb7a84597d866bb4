#pragma once
// Shared pieces of the console's tests: a private network and data directory per test process,
// a small stand-in for the control service on 127.0.0.1:8765 that answers canned lines, and
// scripted dialogs that record what the console asked and answer from queues.
//
// FakeService runs its own threads; its public functions are safe from any thread.
// ScriptedDialogs and the helpers run on the event thread.

#include <QString>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_settings.h"
#include "dialogs.h"

namespace vorn {
class VORNApp;
}

namespace vorn::testing {

// Gives this process the shared test isolation (a private network with loopback up, so that port
// 8765 is its own, or else the machine-wide port lock) and its own empty PROGRAMDATA. Call first
// thing in main, before any thread starts.
void isolate_process(int argc, char** argv);

// The PROGRAMDATA folder of this process.
std::filesystem::path programdata();

// What the stand-in sends back for one request line.
struct Reply {
    std::optional<std::string> bytes;  // nothing: close without sending a byte
    std::chrono::milliseconds delay{0};

    static Reply line(const std::string& text) { return {text + "\n", {}}; }
    static Reply status(const std::string& mode, bool ok = true);
};

class FakeService {
  public:
    using Handler = std::function<Reply(const std::string& request)>;

    // Listens on 127.0.0.1:8765 until destroyed; one thread per connection.
    explicit FakeService(Handler handler);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    void set_handler(Handler handler);
    // Every request line received so far, without its line feed.
    std::vector<std::string> requests() const;
    // How many of them had the given op.
    int count(const std::string& op) const;

  private:
    void serve(int client);

    mutable std::mutex mutex_;
    std::mutex stop_mutex_;
    std::condition_variable stopping_cv_;  // with stop_mutex_, wakes delayed replies
    Handler handler_;                      // guarded by mutex_
    std::vector<std::string> requests_;    // guarded by mutex_
    std::vector<std::thread> workers_;     // guarded by mutex_
    std::atomic<bool> stopping_{false};
    int listener_ = -1;
    std::thread acceptor_;
};

// A handler that answers every op with a status record in `mode`, and with ok false for the ops
// listed in `refused`.
FakeService::Handler service_in_mode(const std::string& mode,
                                     const std::vector<std::string>& refused = {});

class ScriptedDialogs : public Dialogs {
  public:
    struct Asked {
        QString kind;  // "question", "error", "information" or "open_file"
        QString text;  // the message, or for open_file the title and filter
    };

    bool question(QWidget* parent, const QString& text) override;
    void error(QWidget* parent, const QString& text) override;
    void information(QWidget* parent, const QString& text) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title,
                                     const QString& filter) override;

    std::vector<Asked> asked;
    std::deque<bool> answers;           // for questions; No when empty
    std::deque<QString> files;          // for open_file; an empty text, or none left, cancels
    std::function<void()> while_shown;  // runs inside every box, as the operator reads it
};

// Polls `condition` on the event loop until it holds or `timeout` passes.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Runs one status poll of `app` and waits until its outcome is shown.
void poll_now(VORNApp& app);

}  // namespace vorn::testing

// A test main that isolates the process before the application object exists.
#define VORN_GUI_TEST_MAIN(TestClass)               \
    int main(int argc, char** argv) {               \
        vorn::testing::isolate_process(argc, argv); \
        QApplication app(argc, argv);               \
        vorn::install_font_substitutes();           \
        TestClass test;                             \
        return QTest::qExec(&test, argc, argv);     \
    }
