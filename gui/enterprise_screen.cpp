/*
 * Builds the editor for the enterprise lists and carries edits between the widgets and the file.
 * The list widgets themselves hold the working copy: load fills them, the add and remove actions
 * change them, and save reads them back and writes the whole file. saved_ keeps a snapshot of both
 * lists from the last load or successful save, and comparing with it decides whether leaving needs
 * a question. Messages and file choices go through dialogs_, which must outlive the screen because
 * only a reference is held.
 */
#include "enterprise_screen.h"

#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <system_error>

#include "add_endpoint_dialog.h"
#include "config_file.h"
#include "console_settings.h"
#include "dialogs.h"
#include "enterprise_config.h"
#include "layout_helpers.h"

namespace vorn {
namespace {

const QColor EDITOR_BG{0x10, 0x13, 0x18};
const QColor EDITOR_MUTED{0xaa, 0xb2, 0xbd};

// Goes through UTF-16, the form QString uses itself, so that letters outside ASCII do not depend
// on a local code page.
QString _path_text(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// Every row of a list box one height, so the box shows a whole number of rows.
class FixedRowDelegate : public QStyledItemDelegate {
  public:
    FixedRowDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The width still comes from the item's own text; only the height is replaced.
        return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
    }

  private:
    int height_;
};

// A push button at least `characters` wide (and `lines` high), keeping the standard look.
QPushButton* _push_button(QWidget* parent, const QString& text, int characters, int lines = 0) {
    auto* button = new QPushButton(text, parent);
    button->setAutoDefault(false);
    const QFontMetrics metrics(button->font());
    button->setMinimumWidth(character_width(button->font(), characters) + 12);
    // With lines at 0 or 1 the button keeps its natural height; only taller ones get a minimum.
    if (lines > 1) button->setMinimumHeight(metrics.lineSpacing() * lines + 12);
    return button;
}

QListWidget* _list_box(QWidget* parent, const QString& name, int lines) {
    auto* list = new QListWidget(parent);
    list->setObjectName(name);
    const QFont font(QStringLiteral("Consolas"), 10);
    list->setFont(font);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Exactly `lines` whole rows: fixed row heights, and no horizontal scroll bar to take the
    // room of the last one (a long path is cut at its end, as a text list box does).
    const int row = QFontMetrics(font).lineSpacing() + 4;
    // The view does not take ownership of a delegate, so the list is made its parent and deletes
    // it.
    list->setItemDelegate(new FixedRowDelegate(row, list));
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The frame is drawn inside the fixed height, so both edges are added: 10 rows of 20 pixels
    // with a frame of 1 need 202.
    list->setFixedHeight(row * lines + 2 * list->frameWidth());
    return list;
}

// Removes the topmost selected row, or nothing when no row is selected. The file is untouched
// until save.
void _remove_selected(QListWidget* list) {
    int first = -1;
    for (const QModelIndex& index : list->selectionModel()->selectedIndexes()) {
        if (first < 0 || index.row() < first) first = index.row();
    }
    // takeItem hands the item over to the caller, so it must be deleted here.
    if (first >= 0) delete list->takeItem(first);
}

QStringList _entries(const QListWidget* list) {
    QStringList out;
    for (int row = 0; row < list->count(); ++row) out << list->item(row)->text();
    return out;
}

}  // namespace

// Creates the widgets from top to bottom in one column and then fills them. The list and note
// pointers have no value until their widgets are made, so no method that uses them may run earlier
// in this body.
EnterpriseScreen::EnterpriseScreen(Dialogs& dialogs, std::filesystem::path base, std::function<void()> leave,
                                   QWidget* parent)
    : QScrollArea(parent), dialogs_(dialogs), base_(std::move(base)), leave_(std::move(leave)) {
    setObjectName(QStringLiteral("enterprise_screen"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    paint_background(viewport(), BG);
    QWidget* screen = make_frame(nullptr, BG);
    QVBoxLayout* column = make_column(screen);

    place(column, make_label(screen, QStringLiteral("ENTERPRISE AI"), 26, true, Qt::white, EDITOR_BG),
          {.top = 25, .bottom = 5});
    note_ = make_label(screen, QString(), 9, false, AMBER, BG);
    note_->setObjectName(QStringLiteral("file_note"));
    note_->setWordWrap(true);
    note_->setAlignment(Qt::AlignHCenter);
    note_->hide();
    place(column, note_, {.fill = true, .horizontal = 50, .bottom = 5});
    place(column,
          make_label(screen, QStringLiteral("Protected enterprise applications"), 11, false, EDITOR_MUTED, EDITOR_BG),
          {});
    applications_ = _list_box(screen, QStringLiteral("enterprise_list"), 10);
    place(column, applications_, {.fill = true, .horizontal = 50, .top = 15, .bottom = 10});

    // Makes a row of two equal buttons tied to members of this screen. It captures locals by
    // reference, which holds because it is called only within this constructor.
    const auto button_row = [&](const QString& left, void (EnterpriseScreen::*left_run)(), const QString& right,
                                void (EnterpriseScreen::*right_run)()) {
        QWidget* row = make_frame(screen, EDITOR_BG);
        auto* grid = new QGridLayout(row);
        grid->setContentsMargins(5, 5, 5, 5);
        grid->setSpacing(10);
        QPushButton* first = _push_button(row, left, 20);
        connect(first, &QPushButton::clicked, this, left_run);
        grid->addWidget(first, 0, 0);
        QPushButton* second = _push_button(row, right, 20);
        connect(second, &QPushButton::clicked, this, right_run);
        grid->addWidget(second, 0, 1);
        return row;
    };
    place(column,
          button_row(QStringLiteral("+ ADD APPLICATION"), &EnterpriseScreen::add_application,
                     QStringLiteral("REMOVE SELECTED"), &EnterpriseScreen::remove_application),
          {});
    place(column,
          make_label(screen, QStringLiteral("Protected enterprise AI endpoints"), 11, false, EDITOR_MUTED, EDITOR_BG),
          {.top = 20, .bottom = 5});
    endpoints_ = _list_box(screen, QStringLiteral("endpoint_list"), 6);
    place(column, endpoints_, {.fill = true, .horizontal = 50, .top = 5, .bottom = 10});
    place(column,
          button_row(QStringLiteral("+ ADD API ENDPOINT"), &EnterpriseScreen::add_endpoint,
                     QStringLiteral("REMOVE ENDPOINT"), &EnterpriseScreen::remove_endpoint),
          {});

    QPushButton* save_button = _push_button(screen, QStringLiteral("SAVE CONFIGURATION"), 30, 2);
    connect(save_button, &QPushButton::clicked, this, &EnterpriseScreen::save);
    place(column, save_button, {.top = 18, .bottom = 10});
    QPushButton* back_button = _push_button(screen, QStringLiteral("BACK TO VORN"), 30);
    back_button->setObjectName(QStringLiteral("back_button"));
    connect(back_button, &QPushButton::clicked, this, &EnterpriseScreen::back);
    place(column, back_button, {.bottom = 10});
    column->addStretch(1);
    // The scroll area becomes the owner of screen, which was created without a parent.
    setWidget(screen);
    // Comes last because it writes to both lists and the note, and takes the first snapshot.
    load();
}

std::filesystem::path EnterpriseScreen::file() const { return base_ / ENTERPRISE_FILE_NAME; }

QStringList EnterpriseScreen::snapshot() const {
    // The entry holding a null character marks where one list ends. Without it, applications a, b
    // with no endpoints would look the same as application a with endpoint b.
    return _entries(applications_) + QStringList{QString(QChar(0))} + _entries(endpoints_);
}

// Order counts as well as content: removing the first of two entries and adding it again puts it
// last, which is an unsaved change.
bool EnterpriseScreen::unsaved() const { return snapshot() != saved_; }

void EnterpriseScreen::load() {
    applications_->clear();
    endpoints_->clear();
    std::string bytes;
    QFile source(_path_text(file()));
    // Asked apart from opening, to tell a file that is absent, which gives empty lists and no
    // note, from one that is there but cannot be read.
    const bool exists = source.exists();
    const bool read = source.open(QIODevice::ReadOnly);
    if (read) bytes = source.readAll().toStdString();
    const EnterpriseLists lists = read_enterprise_lists(bytes);
    applications_->addItems(lists.executable_paths);
    endpoints_->addItems(lists.api_endpoints);
    QString note;
    if (exists && !read) {
        note = QStringLiteral("%1 cannot be read (%2): the lists start empty.").arg(_path_text(file()), source.errorString());
    } else if (read && !enterprise_file_is_object(bytes)) {
        note = QStringLiteral("%1 is damaged (not a JSON object): the lists start empty. Saving asks first and keeps "
                              "its present content beside it.")
                   .arg(_path_text(file()));
    }
    note_->setText(note);
    note_->setVisible(!note.isEmpty());
    // Taken from the widgets, not the file, so trimming and lower-casing done while reading do not
    // count as edits. A damaged file likewise starts with nothing unsaved.
    saved_ = snapshot();
}

void EnterpriseScreen::append_shown(QListWidget* list, const QString& text) {
    list->addItem(text);
    QListWidgetItem* item = list->item(list->count() - 1);
    // Selecting the new item makes it the one a following remove takes away.
    list->setCurrentItem(item);
    list->scrollToItem(item);
    ensureWidgetVisible(list);
}

void EnterpriseScreen::add_application() {
    const std::optional<QString> path = dialogs_.open_file(window(), QStringLiteral("Select enterprise AI application"),
                                                           QStringLiteral("Windows applications (*.exe)"));
    if (!path) return;
    // A path already listed is passed over without a message. The comparison is exact, so two
    // spellings that differ in case are two entries.
    if (!_entries(applications_).contains(*path)) append_shown(applications_, *path);
}

void EnterpriseScreen::remove_application() { _remove_selected(applications_); }

void EnterpriseScreen::add_endpoint() {
    auto* dialog = new AddEndpointDialog(
        window(), [this](QWidget* owner, const QString& typed) { return accept_endpoint(owner, typed); });
    // show() returns at once; the typed text arrives later through accept_endpoint, with the
    // dialog as owner of any error box.
    dialog->show();
}

// Returns whether the text was accepted. Empty text is turned down silently and an invalid one
// with a message; an endpoint already in the list counts as accepted but is not added twice.
bool EnterpriseScreen::accept_endpoint(QWidget* dialog, const QString& typed) {
    const EndpointCheck check = check_endpoint(typed);
    switch (check.kind) {
        case EndpointCheck::Kind::EMPTY:
            return false;
        case EndpointCheck::Kind::INVALID:
            dialogs_.error(dialog, QStringLiteral("Invalid endpoint."));
            return false;
        case EndpointCheck::Kind::VALID:
            break;
    }
    if (!_entries(endpoints_).contains(check.endpoint)) append_shown(endpoints_, check.endpoint);
    return true;
}

void EnterpriseScreen::remove_endpoint() { _remove_selected(endpoints_); }

void EnterpriseScreen::save() {
    std::error_code failure;
    std::filesystem::create_directories(base_, failure);
    if (failure) return;

    // A damaged file may hold what someone meant to keep: it is replaced only on a yes, and
    // its bytes go beside it first.
    QFile present(_path_text(file()));
    // A file that does not exist fails to open, so a first save goes on without a question.
    if (present.open(QIODevice::ReadOnly) && !enterprise_file_is_object(present.readAll().toStdString())) {
        if (!dialogs_.question(window(), QStringLiteral("%1 is damaged. Replace it with the lists shown? Its present "
                                                        "content is kept beside it.")
                                             .arg(_path_text(file())))) {
            return;
        }
        std::string error;
        // If the old bytes cannot be kept, the save ends here and the damaged file stays as it
        // was.
        if (!keep_aside(file(), error)) {
            dialogs_.error(window(), QString::fromStdString(error) + QStringLiteral(" Nothing was saved."));
            return;
        }
    }
    // Closed before the replacement, since on Windows an open handle can keep a file from being
    // replaced.
    present.close();

    const std::string text = enterprise_file_text(_entries(applications_), _entries(endpoints_));
    if (const std::optional<std::string> error = replace_keeping_owner(file(), text)) {
        dialogs_.error(window(), QString::fromStdString(*error));
        return;
    }
    // Reached only after the write succeeded; after a failed one the edits still count as unsaved
    // and back still asks.
    saved_ = snapshot();
    // Whatever the note said of the old file no longer holds once it has been replaced.
    note_->hide();
    dialogs_.information(window(), QStringLiteral("Enterprise AI configuration saved."));
}

void EnterpriseScreen::back() {
    // The question appears only when there are edits; answering No keeps the screen and its lists
    // as they are.
    if (unsaved() &&
        !dialogs_.question(window(), QStringLiteral("Leave without saving? The changes to the enterprise "
                                                    "configuration are lost."))) {
        return;
    }
    // Stays the last statement: the callback builds the main screen again, so no member should be
    // used after it.
    leave_();
}

}  // namespace vorn
