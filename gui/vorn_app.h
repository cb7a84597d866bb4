#pragma once
// The operator console's main window. It shows one of two screens at a time: the main screen
// (status line, emergency stop, action buttons) and the enterprise screen (editor of the
// enterprise configuration), and shows what its link to the service (ServiceLink) finds out: the
// status polls about once a second and the outcome of block, recovery and reset.
//
// Threading: every member function and member runs on the event thread only.

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "action_button.h"
#include "console_settings.h"
#include "emergency_area.h"
#include "json_text.h"
#include "console_words.h"
#include "service_link.h"

namespace vorn {

class Dialogs;
class EnterpriseScreen;

class VORNApp : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds FIRST_TICK{300};
    static constexpr std::chrono::milliseconds TICK{1000};
    static constexpr std::chrono::milliseconds SCROLL_TOP_DELAY{50};

    struct Options {
        // Where message boxes and the file dialog go; the toolkit's own when null.
        std::shared_ptr<Dialogs> dialogs;
        std::filesystem::path base = base_directory();
        // Seconds an action waits for its reply (tests shorten it).
        double action_timeout = ACTION_TIMEOUT;
        // Seconds a poll waits for each reply (tests shorten it).
        double poll_reply_timeout = ServiceLink::POLL_REPLY_TIMEOUT;
    };

    VORNApp();
    explicit VORNApp(Options options);
    ~VORNApp() override;

    void clear();
    void build_main_screen();

    void build_enterprise_screen();
    void load_enterprise();
    void add_enterprise_application();
    void remove_enterprise_application();
    void add_enterprise_endpoint();
    void remove_enterprise_endpoint();
    void save_enterprise();

    void set_busy(bool value);
    void block_ai();
    void run_action(const std::string& op);
    void action_done(const Json& result);
    // `reply_timed_out`: the request went out but its reply did not come within the limit.
    void action_failed(const QString& error, bool reply_timed_out = false);

    // Shows the reply's mode; throws std::invalid_argument for a reply that is not an object.
    void apply_status(const Json& result);
    // Starts a status poll off the event thread (unless one is running); its outcome is shown
    // when it comes.
    void refresh_now();
    void refresh();

    // The console's state towards the service: busy, the start-up grace, the poll in flight.
    ServiceLink& link() { return *link_; }

    std::filesystem::path enterprise_file() const { return base_ / ENTERPRISE_FILE_NAME; }

    // Widgets of the screen shown; the pointers go null when their screen is cleared.
    QPointer<QLabel> status_label;
    QPointer<QLabel> hint_label;    // under the status line: what the mode means, what comes next
    QPointer<QLabel> report_label;  // under that, while BLOCKED: what the block did
    QPointer<QLabel> stop_note;     // the emergency stop's explanation line
    QPointer<EmergencyArea> block_button;
    QPointer<ActionButton> recovery_button;
    QPointer<ActionButton> reset_button;
    QPointer<ActionButton> enterprise_button;
    QPointer<EnterpriseScreen> enterprise_screen;
    QPointer<QListWidget> enterprise_list;
    QPointer<QListWidget> endpoint_list;
    QPointer<QScrollArea> canvas;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void set_status(const QString& text, const QColor& colour, Shown shown);
    // Lays out the screen around `changed` at once.
    void relayout(QWidget* changed);
    void show_poll(const PollOutcome& outcome);
    // Shows the report's line while `status` is BLOCKED; hides it otherwise.
    void show_report(const Json& status, const std::optional<Json>& report);
    void show_report_details();
    void schedule_tick();

    std::shared_ptr<Dialogs> dialogs_;
    std::filesystem::path base_;
    ServiceLink* link_;
    Json report_;              // the report the line shows
    QString isolated_since_;  // local time the shown isolation began, when known
};

}  // namespace vorn
