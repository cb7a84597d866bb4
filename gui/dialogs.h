#pragma once
// The one seam through which the console asks the operator something or tells them something:
// message boxes and the file-open dialog. The real implementation shows the toolkit's modal
// boxes with the title "VORN"; tests install a scripted one. Event thread only.

#include <QString>
#include <filesystem>
#include <optional>

class QWidget;

namespace vorn {

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // A Yes/No question, Yes being the default button; true for Yes.
    virtual bool question(QWidget* parent, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& text) = 0;
    // One existing file; nothing when the operator cancels.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title,
                                             const QString& filter) = 0;
};

class QtDialogs : public Dialogs {
  public:
    // The toolkit's file dialog remembers its last folder in the toolkit's own settings file;
    // `settings_dir` is where that file goes (the data directory), so nothing is written into
    // the user's profile.
    explicit QtDialogs(std::filesystem::path settings_dir);
    bool question(QWidget* parent, const QString& text) override;
    void error(QWidget* parent, const QString& text) override;
    void information(QWidget* parent, const QString& text) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title,
                                     const QString& filter) override;

  private:
    std::filesystem::path settings_dir_;
};

}  // namespace vorn
