#pragma once
// Every message box and file or folder chooser of the window goes through Prompts, so tests can
// script the answers. All calls are made on the UI thread and block until the user answers.

#include "gui/prompt.h"

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QWidget;

namespace orvanta {

struct FileFilter {
    QString name;    // "Firmware Binary"
    QString pattern; // "*.bin"
};

class Prompts {
public:
    virtual ~Prompts() = default;

    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    // A yes/no question with the warning icon; true for "Yes".
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                            DefaultAnswer default_answer) = 0;
    // Closes the question ask_yes_no is showing, if any, as if "No" had been pressed: what it
    // asked about has ended meanwhile. Called from the UI thread while ask_yes_no waits.
    virtual void withdraw_question() = 0;
    // The chosen folder, or nothing when the user cancels.
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                                 const QString& start_dir) = 0;
    // The chosen file, or nothing when the user cancels. Filters are offered in the given order.
    virtual std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                               const QString& start_dir,
                                               const QList<FileFilter>& filters) = 0;
};

// The product's prompts: modal QMessageBox and QFileDialog.
class QtPrompts : public Prompts {
public:
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    void show_warning(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                    DefaultAnswer default_answer) override;
    void withdraw_question() override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                         const QString& start_dir) override;
    std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                       const QString& start_dir,
                                       const QList<FileFilter>& filters) override;

private:
    QPointer<QMessageBox> open_question_; // the box ask_yes_no shows, while it shows it
};

// The modal box QtPrompts shows: plain text, the given icon, title and buttons.
std::unique_ptr<QMessageBox> make_message_box(QMessageBox::Icon icon, QWidget* parent,
                                              const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons);

// The QFileDialog filter string for `filters` ("Firmware Binary (*.bin);;All Files (*)").
// "*.*" means every file, as on the other desktops, so it becomes "*": on Linux "*.*" would hide
// files without an extension.
QString qt_file_filter(const QList<FileFilter>& filters);

} // namespace orvanta
