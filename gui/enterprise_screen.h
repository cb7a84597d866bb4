#pragma once
// The enterprise screen: the editor of enterprise_ai.json. Its two lists are a working copy,
// filled from the file when the screen is built and written whole by SAVE CONFIGURATION. The
// screen scrolls where the window is too short for it. A file that is not a JSON object is shown
// as damaged and is never overwritten without a question; its bytes are first kept beside it.
// Leaving with edits that were not saved asks first. Event thread only.

#include <QListWidget>
#include <QPointer>
#include <QScrollArea>
#include <filesystem>
#include <functional>

class QLabel;

namespace vorn {

class Dialogs;

class EnterpriseScreen : public QScrollArea {
    Q_OBJECT
  public:
    // `leave` builds the main screen again; it is called from this screen's own button.
    EnterpriseScreen(Dialogs& dialogs, std::filesystem::path base, std::function<void()> leave,
                     QWidget* parent);

    QListWidget* applications() const { return applications_; }
    QListWidget* endpoints() const { return endpoints_; }
    // The note over the lists: empty, or what is wrong with the file.
    QLabel* file_note() const { return note_; }

    void load();
    void add_application();
    void remove_application();
    void add_endpoint();
    void remove_endpoint();
    void save();
    // BACK TO VORN: asks first when the lists differ from what was loaded or last saved.
    void back();
    bool unsaved() const;

  private:
    std::filesystem::path file() const;
    bool accept_endpoint(QWidget* dialog, const QString& typed);
    // Appends `text` and shows it: the list selects it and scrolls to it, the screen to the list.
    void append_shown(QListWidget* list, const QString& text);
    QStringList snapshot() const;

    Dialogs& dialogs_;
    std::filesystem::path base_;
    std::function<void()> leave_;
    QListWidget* applications_;
    QListWidget* endpoints_;
    QLabel* note_;
    QStringList saved_;  // both lists, as last loaded or saved
};

}  // namespace vorn
