#pragma once
// The operator console's main window. It shows one of two screens at a time: the main screen
// (status line, emergency stop, action buttons) and the enterprise screen (editor of the
// enterprise configuration). Status polls run on the event thread about once a second; block,
// recovery and reset run on a short-lived detached worker thread, one at a time, which hands its
// outcome back through the event loop and drops it when the window is gone.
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

namespace vorn {

class Dialogs;

class VORNApp : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds FIRST_TICK{300};
    static constexpr std::chrono::milliseconds TICK{1000};
    static constexpr std::chrono::milliseconds SCROLL_TOP_DELAY{50};
    static constexpr std::chrono::seconds STARTUP_GRACE{15};

    struct Options {
        // Where message boxes and the file dialog go; the toolkit's own when null.
        std::shared_ptr<Dialogs> dialogs;
        std::filesystem::path base = base_directory();
        // Seconds an action waits for its reply (tests shorten it).
        double action_timeout = ACTION_TIMEOUT;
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
    void refresh_now();
    void refresh();

    std::filesystem::path enterprise_file() const { return base_ / ENTERPRISE_FILE_NAME; }

    // State shared by the screens. Widget pointers go null when their screen is cleared.
    bool busy = false;
    std::chrono::steady_clock::time_point startup_deadline;
    bool core_seen = false;
    QPointer<QLabel> status_label;
    QPointer<QLabel> report_label;  // under the status line, while BLOCKED
    QPointer<EmergencyArea> block_button;
    QPointer<ActionButton> recovery_button;
    QPointer<ActionButton> reset_button;
    QPointer<ActionButton> enterprise_button;
    QPointer<QListWidget> enterprise_list;
    QPointer<QListWidget> endpoint_list;
    QPointer<QScrollArea> canvas;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void set_status(const QString& text, const QColor& colour);
    // Lays out the screen around `changed` at once.
    void relayout(QWidget* changed);
    bool add_endpoint(QWidget* dialog, const QString& typed);
    // Asks for the block report when `status` is BLOCKED and shows its line; hides it otherwise.
    void show_report(const Json& status);
    void show_report_details();

    std::shared_ptr<Dialogs> dialogs_;
    std::filesystem::path base_;
    double action_timeout_;
    std::string action_op_;  // the op of the action in flight, or of the last one
    Json report_;            // the report the line shows
};

}  // namespace vorn
