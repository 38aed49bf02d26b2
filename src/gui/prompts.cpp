#include "gui/prompts.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace orvanta {

std::unique_ptr<QMessageBox> make_message_box(QMessageBox::Icon icon, QWidget* parent,
                                              const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons) {
    auto box = std::make_unique<QMessageBox>(icon, title, QString(), buttons, parent);
    // Texts are shown character for character; nothing in them is markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    return box;
}

void QtPrompts::show_info(QWidget* parent, const QString& title, const QString& text) {
    make_message_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok)->exec();
}

void QtPrompts::show_warning(QWidget* parent, const QString& title, const QString& text) {
    make_message_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok)->exec();
}

void QtPrompts::show_error(QWidget* parent, const QString& title, const QString& text) {
    make_message_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok)->exec();
}

bool QtPrompts::ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                           DefaultAnswer default_answer) {
    const auto box = make_message_box(QMessageBox::Warning, parent, title, text,
                                      QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(default_answer == DefaultAnswer::No ? QMessageBox::No : QMessageBox::Yes);
    open_question_ = box.get();
    const bool yes = box->exec() == QMessageBox::Yes;
    open_question_ = nullptr;
    return yes;
}

void QtPrompts::withdraw_question() {
    if (open_question_)
        open_question_->done(QMessageBox::No);
}

std::optional<QString> QtPrompts::choose_folder(QWidget* parent, const QString& title,
                                                const QString& start_dir) {
    const QString folder = QFileDialog::getExistingDirectory(parent, title, start_dir);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

std::optional<QString> QtPrompts::choose_file(QWidget* parent, const QString& title,
                                              const QString& start_dir,
                                              const QList<FileFilter>& filters) {
    const QString file =
        QFileDialog::getOpenFileName(parent, title, start_dir, qt_file_filter(filters));
    if (file.isEmpty())
        return std::nullopt;
    return file;
}

QString qt_file_filter(const QList<FileFilter>& filters) {
    QStringList parts;
    for (const FileFilter& filter : filters) {
        const QString pattern =
            filter.pattern == QLatin1String("*.*") ? QStringLiteral("*") : filter.pattern;
        parts << QStringLiteral("%1 (%2)").arg(filter.name, pattern);
    }
    return parts.join(QStringLiteral(";;"));
}

} // namespace orvanta
