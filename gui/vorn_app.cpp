#include "vorn_app.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <stdexcept>

#include "action_button.h"
#include "block_report_text.h"
#include "console_words.h"
#include "dialogs.h"
#include "emergency_area.h"
#include "enterprise_screen.h"
#include "layout_helpers.h"
#include "service_client.h"
#include "window_geometry.h"

namespace vorn {
namespace {

const QString CONNECTING = QStringLiteral("\u25CF CONNECTING TO VORN CORE...");
const QString OFFLINE = QStringLiteral("\u25CF CORE SERVICE OFFLINE");
// Running, but no status within the poll's wait: not the red of BLOCKED, nor that of OFFLINE.
const QString NOT_ANSWERING = QStringLiteral("\u25CF VORNCORE NOT ANSWERING");
const QString STOP_EXPLANATION = QStringLiteral("Immediately block unauthorized AI control.");
const QColor PANEL{0x11, 0x16, 0x1d};
const QColor HINT_TEXT{0xc3, 0xcb, 0xd6};
// Room kept for the report: its summary and the failed steps that wrap onto further lines.
constexpr int REPORT_LINES = 3;

// A plain label that runs a function on a left press, or on Space or Return once Tab has
// reached it (a dotted frame shows the focus), with the pointing hand over it.
class ClickLabel : public QLabel {
  public:
    ClickLabel(std::function<void()> on_click, QWidget* parent)
        : QLabel(parent), on_click_(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) on_click_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (!event->isAutoRepeat()) on_click_();
            return;
        }
        QLabel::keyPressEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        keyboard_focus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QLabel::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        keyboard_focus_ = false;
        QLabel::focusOutEvent(event);
        update();
    }
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (!keyboard_focus_) return;
        QPainter painter(this);
        painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }

  private:
    std::function<void()> on_click_;
    bool keyboard_focus_ = false;
};

QString _plural(std::size_t n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// The local time of an audit time text, HH:MM:SS; the text itself when it is not one.
QString _local_time(const std::string& audit_time) {
    const QString at = QString::fromStdString(audit_time);
    const QDateTime when = QDateTime::fromString(at, Qt::ISODateWithMs);
    return when.isValid() ? when.toLocalTime().toString(QStringLiteral("HH:mm:ss")) : at;
}

// "Isolated at 12:04:31 · 3 applications · 43 addresses · 1 model server stopped", the time in
// local time, then each failed step in amber. After a start in BLOCKED only the program rules
// were made anew.
QString _report_line(const BlockSummary& summary) {
    const QString time = _local_time(summary.at);
    QStringList parts;
    if (summary.at_service_start) {
        parts << QStringLiteral("Rules re-created at %1, when VORNCore started in BLOCKED").arg(time)
              << _plural(summary.applications, "application", "applications");
    } else {
        parts << QStringLiteral("Isolated at ") + time
              << _plural(summary.applications, "application", "applications")
              << _plural(summary.addresses, "address", "addresses")
              << _plural(summary.model_servers_stopped, "model server stopped", "model servers stopped");
    }
    for (const std::string& failure : summary.failures) {
        parts << QStringLiteral("<span style=\"color:%1\">%2</span>")
                     .arg(AMBER.name(), QString::fromStdString(failure).toHtmlEscaped());
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

}  // namespace

VORNApp::VORNApp() : VORNApp(Options{}) {}

VORNApp::VORNApp(Options options)
    : dialogs_(options.dialogs ? std::move(options.dialogs) : std::make_shared<QtDialogs>(options.base)),
      base_(std::move(options.base)),
      link_(new ServiceLink(options.action_timeout, options.poll_reply_timeout, this)) {
    setWindowTitle(QStringLiteral("VORN"));
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screen_size = screen != nullptr ? screen->geometry().size() : QSize(800, 600);
    const QRect geometry = window_geometry(screen_size);
    resize(geometry.size());
    move(geometry.topLeft());
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    paint_background(this, BG);
    make_column(this);

    qApp->installEventFilter(this);
    build_main_screen();
    QTimer::singleShot(FIRST_TICK, this, &VORNApp::refresh);
}

VORNApp::~VORNApp() { qApp->removeEventFilter(this); }

void VORNApp::clear() {
    // Screens are switched from the handlers of widgets they destroy, so the old widgets are
    // hidden and released now but deleted only once control is back in the event loop.
    status_label = nullptr;
    report_label = nullptr;
    hint_label = nullptr;
    stop_note = nullptr;
    block_button = nullptr;
    recovery_button = nullptr;
    reset_button = nullptr;
    enterprise_button = nullptr;
    enterprise_list = nullptr;
    endpoint_list = nullptr;
    canvas = nullptr;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        layout()->removeWidget(child);
        child->deleteLater();
    }
}

void VORNApp::build_main_screen() {
    clear();
    paint_background(this, BG);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("canvas"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The content always spans the visible width and scrolls vertically only.
    scroll->setWidgetResizable(true);
    paint_background(scroll->viewport(), BG);
    layout()->addWidget(scroll);
    canvas = scroll;

    QWidget* content = make_frame(nullptr, BG);
    content->setObjectName(QStringLiteral("content"));
    QVBoxLayout* column = make_column(content);

    QWidget* header = make_frame(content, BG);
    QVBoxLayout* header_column = make_column(header);
    place(header_column, make_label(header, QStringLiteral("VORN"), 30, true, TEXT, BG), {});
    place(header_column, make_label(header, QStringLiteral("KOLDAVEN"), 9, false, MUTED, BG),
          {.top = 1});
    place(column, header, {.fill = true, .horizontal = 55, .top = 28});

    QWidget* status_box = make_frame(content, BG);
    QVBoxLayout* status_column = make_column(status_box);
    QLabel* status = make_label(status_box, CONNECTING, 16, true, AMBER, STATUS_BG);
    status->setObjectName(QStringLiteral("status_label"));
    status->setContentsMargins(28, 12, 28, 12);
    place(status_column, status, {});
    place(column, status_box, {.top = 22});
    status_label = status;

    // What the mode means and what comes next, then (while BLOCKED) what the block did. Both
    // wrap within the width, and the report keeps its room while hidden, so nothing below moves
    // when it comes or goes.
    QLabel* hint = make_label(content, next_step(Shown::CONNECTING), 10, false, HINT_TEXT, BG);
    hint->setObjectName(QStringLiteral("hint_label"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    hint->setMinimumHeight(QFontMetrics(hint->font()).lineSpacing());
    place(column, hint, {.fill = true, .horizontal = 55, .top = 10});
    hint_label = hint;
    auto* report = new ClickLabel([this] { show_report_details(); }, content);
    report->setObjectName(QStringLiteral("report_label"));
    report->setFont(QFont(QStringLiteral("Segoe UI"), 9));
    report->setTextFormat(Qt::RichText);
    report->setWordWrap(true);
    report->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    report->setMinimumHeight(REPORT_LINES * QFontMetrics(report->font()).lineSpacing());
    QSizePolicy keep_room = report->sizePolicy();
    keep_room.setRetainSizeWhenHidden(true);
    report->setSizePolicy(keep_room);
    paint_background(report, BG);
    set_text_colour(report, MUTED);
    report->hide();
    place(column, report, {.fill = true, .horizontal = 55, .top = 4, .bottom = 8});
    report_label = report;

    QWidget* outer = make_frame(content, QColor(0x46, 0x16, 0x1a));
    outer->setObjectName(QStringLiteral("emergency_outer"));
    QVBoxLayout* outer_column = make_column(outer, 1);
    QWidget* panel = make_frame(outer, PANEL);
    panel->setObjectName(QStringLiteral("emergency_panel"));
    outer_column->addWidget(panel);
    QVBoxLayout* panel_column = make_column(panel);
    place(panel_column,
          make_label(panel, QStringLiteral("EMERGENCY AI ISOLATION"), 12, true, TEXT, PANEL),
          {.top = 16, .bottom = 2});
    QLabel* explanation = make_label(panel, STOP_EXPLANATION, 9, false, MUTED, PANEL);
    explanation->setObjectName(QStringLiteral("stop_note"));
    place(panel_column, explanation, {});
    stop_note = explanation;
    auto* area = new EmergencyArea([this] { return link_->busy; }, [this] { block_ai(); }, panel);
    place(panel_column, area, {.top = 8, .bottom = 2});
    block_button = area;
    place(panel_column,
          make_label(panel, QStringLiteral("Use only when immediate AI isolation is required"), 8,
                     false, QColor(0xd6, 0x6b, 0x70), PANEL),
          {.bottom = 14});
    place(column, outer, {.fill = true, .horizontal = 115, .top = 10, .bottom = 14});

    QWidget* actions = make_frame(content, BG);
    actions->setObjectName(QStringLiteral("actions"));
    QVBoxLayout* action_column = make_column(actions);
    const auto is_busy = [this] { return link_->busy; };
    ActionButton* recovery = create_action_button(
        actions, QStringLiteral("BEGIN AUTHORIZED RECOVERY"),
        QStringLiteral("Restore AI services in a controlled manner."),
        [this] { run_action("recovery"); }, QColor(0x19, 0x18, 0x10), QColor(0x24, 0x21, 0x13),
        QColor(0x4a, 0x40, 0x20), QColor(0xf0, 0xc9, 0x4d), is_busy);
    recovery->setObjectName(QStringLiteral("recovery_button"));
    place(action_column, recovery, {.fill = true, .bottom = 8});
    ActionButton* reset = create_action_button(
        actions, QStringLiteral("HUMAN RESET"),
        QStringLiteral("Return system control to the human operator."),
        [this] { run_action("reset"); }, QColor(0x10, 0x1b, 0x18), QColor(0x14, 0x25, 0x1f),
        QColor(0x24, 0x48, 0x3d), QColor(0x49, 0xd6, 0xa8), is_busy);
    reset->setObjectName(QStringLiteral("reset_button"));
    place(action_column, reset, {.fill = true, .bottom = 8});
    ActionButton* enterprise = create_action_button(
        actions, QStringLiteral("ENTERPRISE AI CONFIGURATION"),
        QStringLiteral("Manage protected applications and AI endpoints."),
        [this] { build_enterprise_screen(); }, QColor(0x10, 0x19, 0x23), QColor(0x15, 0x23, 0x32),
        QColor(0x26, 0x3f, 0x5b), QColor(0x68, 0xa8, 0xff), is_busy);
    enterprise->setObjectName(QStringLiteral("enterprise_button"));
    place(action_column, enterprise, {.fill = true});
    recovery_button = recovery;
    reset_button = reset;
    enterprise_button = enterprise;
    place(column, actions, {.fill = true, .horizontal = 115});

    QWidget* footer = make_frame(content, BG);
    auto* footer_row = new QHBoxLayout(footer);
    footer_row->setContentsMargins(0, 0, 0, 0);
    footer_row->setSpacing(0);
    footer_row->addWidget(
        make_label(footer, QStringLiteral("Powered by "), 10, false, QColor(0x82, 0x90, 0xa3), BG));
    auto* link = new ClickLabel([] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(MAKER_URL))); }, footer);
    link->setText(QStringLiteral("Quillmarsh"));
    link->setObjectName(QStringLiteral("maker_link"));
    link->setFont(QFont(QStringLiteral("Segoe UI"), 10, QFont::Bold));
    paint_background(link, BG);
    set_text_colour(link, BLUE);
    footer_row->addWidget(link);
    place(column, footer, {.top = 20, .bottom = 22});
    column->addStretch(1);

    scroll->setWidget(content);
    QTimer::singleShot(SCROLL_TOP_DELAY, scroll,
                       [scroll] { scroll->verticalScrollBar()->setValue(0); });
}

bool VORNApp::eventFilter(QObject* watched, QEvent* event) {
    // Wheel turns anywhere in the application scroll the main screen, in units of a tenth of its
    // visible height; half notches do not scroll.
    if (event->type() == QEvent::Wheel && watched->isWidgetType() && canvas) {
        const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
        const int units = -(delta / 120);
        QScrollBar* bar = canvas->verticalScrollBar();
        bar->setValue(bar->value() + units * (canvas->viewport()->height() / 10));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void VORNApp::set_status(const QString& text, const QColor& colour, Shown shown) {
    if (!status_label) return;
    status_label->setText(text);
    set_text_colour(status_label, colour);
    if (hint_label) hint_label->setText(next_step(shown, link_->action_op()));
    if (shown != Shown::WORKING) {
        const StepTag recovery = recovery_step(shown);
        const StepTag reset = reset_step(shown);
        if (recovery_button) recovery_button->set_step(recovery.applies, recovery.tag);
        if (reset_button) reset_button->set_step(reset.applies, reset.tag);
    }
    // The stop says since when the isolation holds; the time comes with the block's report.
    if (stop_note && shown != Shown::WORKING && shown != Shown::NOT_ANSWERING) {
        stop_note->setText(shown == Shown::BLOCKED ? isolation_note(isolated_since_) : STOP_EXPLANATION);
    }
    relayout(status_label);
}

void VORNApp::relayout(QWidget* changed) {
    // A status poll may hold the event thread for seconds right after this: lay the pill out
    // to its new text now instead of when the posted layout requests come round, which would
    // leave it clipped to the width of its previous text until then.
    for (QWidget* widget = changed->parentWidget(); widget != nullptr && widget != this;
         widget = widget->parentWidget()) {
        if (widget->layout() != nullptr) widget->layout()->activate();
    }
}

void VORNApp::apply_status(const Json& result) {
    if (!result.is_object()) throw std::invalid_argument("status reply is not an object");
    const auto mode = result.find("mode");
    if (mode != result.end() && *mode == "ENABLED") {
        set_status(QStringLiteral("\u25CF AI CONTROL ENABLED"), GREEN, Shown::ENABLED);
    } else if (mode != result.end() && *mode == "BLOCKED") {
        set_status(QStringLiteral("\u25CF AI CONTROL BLOCKED"), STATUS_RED, Shown::BLOCKED);
    } else if (mode != result.end() && *mode == "RECOVERY") {
        set_status(QStringLiteral("\u25CF AI CONTROL RECOVERY"), AMBER, Shown::RECOVERY);
    } else {
        set_status(QStringLiteral("\u25CF UNKNOWN STATE"), AMBER, Shown::UNKNOWN);
    }
}

void VORNApp::refresh_now() {
    if (!status_label) return;
    link_->poll([this](const PollOutcome& outcome) { show_poll(outcome); });
}

void VORNApp::show_poll(const PollOutcome& outcome) {
    if (!status_label) return;
    switch (outcome.kind) {
        case PollOutcome::Kind::REPLY:
            apply_status(outcome.status);
            show_report(outcome.status, outcome.report);
            return;
        case PollOutcome::Kind::SLOW:
            set_status(NOT_ANSWERING, NOT_ANSWERING_GREY, Shown::NOT_ANSWERING);
            return;
        case PollOutcome::Kind::NOT_AN_OBJECT:
        case PollOutcome::Kind::UNREACHABLE:
        case PollOutcome::Kind::UNTRUSTED:
            break;
    }
    if (link_->in_grace()) {
        set_status(CONNECTING, AMBER, Shown::CONNECTING);
    } else {
        set_status(OFFLINE, STATUS_RED, Shown::OFFLINE);
    }
    show_report(Json(), std::nullopt);
}

void VORNApp::show_report(const Json& status, const std::optional<Json>& report) {
    if (!report_label) return;
    std::optional<BlockSummary> summary;
    if (report && status.is_object() && status.value("mode", Json()) == "BLOCKED") {
        summary = summarize_block_report(*report);
        if (summary) report_ = *report;
    }
    if (summary) {
        report_label->setText(_report_line(*summary));
        // After a start in BLOCKED the isolation began before the time of the report.
        isolated_since_ = summary->at_service_start ? QString() : _local_time(summary->at);
        if (stop_note && status.value("mode", Json()) == "BLOCKED") stop_note->setText(isolation_note(isolated_since_));
    }
    report_label->setVisible(summary.has_value());
    relayout(report_label);
}

void VORNApp::show_report_details() {
    dialogs_->information(this, QString::fromStdString(block_report_text(report_)).trimmed());
}

void VORNApp::refresh() {
    // The next tick comes a second after this one's poll has ended, so ticks never overlap.
    if (!link_->busy && status_label &&
        link_->poll([this](const PollOutcome& outcome) { show_poll(outcome); },
                    [this] { schedule_tick(); })) {
        return;
    }
    schedule_tick();
}

void VORNApp::schedule_tick() { QTimer::singleShot(TICK, this, &VORNApp::refresh); }

void VORNApp::set_busy(bool value) {
    link_->busy = value;
    if (block_button) block_button->setCursor(value ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void VORNApp::block_ai() {
    if (dialogs_->question(this, QStringLiteral("Block AI control now?"))) run_action("block");
}

void VORNApp::run_action(const std::string& op) {
    if (link_->busy) return;
    set_busy(true);
    // The outcome comes through the event loop, so after the status line says WORKING.
    link_->start_action(
        op, [this](const Json& reply) { action_done(reply); },
        [this](const QString& error, bool timed_out) { action_failed(error, timed_out); });
    set_status(QStringLiteral("WORKING..."), AMBER, Shown::WORKING);
}

void VORNApp::action_done(const Json& result) {
    set_busy(false);
    // A reply that is not an object is treated like a refusal.
    bool ok = false;
    QString message = QStringLiteral("Operation denied");
    if (result.is_object()) {
        const auto flag = result.find("ok");
        ok = flag != result.end() && flag->is_boolean() && flag->get<bool>();
        const auto text = result.find("message");
        if (text != result.end()) {
            message = QString::fromStdString(text->is_string() ? text->get<std::string>()
                                                               : to_line(*text));
        }
    }
    // The reply of block, recovery and reset is a status record: its mode is shown at once.
    if (result.is_object() && result.contains("mode")) apply_status(result);
    // A refusal without words of its own says why, from the mode its reply gives.
    if (!ok && !(result.is_object() && result.contains("message"))) {
        const QString reason = refusal_reason(link_->action_op(), result);
        if (!reason.isEmpty()) message += QStringLiteral("\n") + reason;
    }
    if (!ok) dialogs_->error(this, message);
    refresh_now();
}

void VORNApp::action_failed(const QString&, bool reply_timed_out) {
    set_busy(false);
    const std::string& op = link_->action_op();
    if (reply_timed_out) {
        // The service has the request and goes on with it: not being answered in time is not
        // being unreachable. The poll after the box shows the mode it has recorded.
        const QString what = op == "block"      ? QStringLiteral("The block")
                             : op == "recovery" ? QStringLiteral("The recovery")
                                                : QStringLiteral("The reset");
        dialogs_->information(
            this, what + QStringLiteral(" is taking longer than the console waits (%1 s). VORNCore "
                                        "goes on with it; the status line shows the mode it has "
                                        "recorded.")
                             .arg(link_->action_timeout()));
        refresh_now();
        return;
    }
    // A status request tells an unreachable service from an exchange that failed on its own.
    link_->poll(
        [this](const PollOutcome& outcome) {
            switch (outcome.kind) {
                case PollOutcome::Kind::REPLY:
                    show_poll(outcome);
                    return;
                case PollOutcome::Kind::SLOW:
                    set_status(NOT_ANSWERING, NOT_ANSWERING_GREY, Shown::NOT_ANSWERING);
                    return;
                case PollOutcome::Kind::UNTRUSTED:
                    dialogs_->error(this, outcome.text);
                    break;
                case PollOutcome::Kind::NOT_AN_OBJECT:
                case PollOutcome::Kind::UNREACHABLE:
                    dialogs_->error(this, QStringLiteral("VORNCore is not reachable."));
                    break;
            }
            set_status(OFFLINE, STATUS_RED, Shown::OFFLINE);
            show_report(Json(), std::nullopt);
        },
        {}, false);
}

void VORNApp::build_enterprise_screen() {
    clear();
    auto* screen = new EnterpriseScreen(*dialogs_, base_, [this] { build_main_screen(); }, this);
    layout()->addWidget(screen);
    enterprise_screen = screen;
    enterprise_list = screen->applications();
    endpoint_list = screen->endpoints();
}

void VORNApp::load_enterprise() {
    if (enterprise_screen) enterprise_screen->load();
}

void VORNApp::add_enterprise_application() {
    if (enterprise_screen) enterprise_screen->add_application();
}

void VORNApp::remove_enterprise_application() {
    if (enterprise_screen) enterprise_screen->remove_application();
}

void VORNApp::add_enterprise_endpoint() {
    if (enterprise_screen) enterprise_screen->add_endpoint();
}

void VORNApp::remove_enterprise_endpoint() {
    if (enterprise_screen) enterprise_screen->remove_endpoint();
}

void VORNApp::save_enterprise() {
    if (enterprise_screen) enterprise_screen->save();
}

}  // namespace vorn
