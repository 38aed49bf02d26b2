// Photographs the demo window during a backup: starts the demo device and window, answers "Yes"
// to the confirmation, and once the backup has passed a few percent saves QWidget::grab() of the
// window to the PNG named on the command line. Run under Xvfb by scripts/screenshot.sh.

#include "demo_device.h"
#include "gui/main_window.h"
#include "gui/prompts.h"

#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Says "Yes" to every question; boxes and choosers are printed, never shown.
class AutoPrompts : public orvanta::Prompts {
public:
    void show_info(QWidget*, const QString& title, const QString&) override { note(title); }
    void show_warning(QWidget*, const QString& title, const QString&) override { note(title); }
    void show_error(QWidget*, const QString& title, const QString& text) override {
        note(title + QStringLiteral(": ") + text);
    }
    bool ask_yes_no(QWidget*, const QString&, const QString&, orvanta::DefaultAnswer) override {
        return true;
    }
    // Answered at once: no question is ever open to withdraw.
    void withdraw_question() override {}
    std::optional<QString> choose_folder(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> choose_file(QWidget*, const QString&, const QString&,
                                       const QList<orvanta::FileFilter>&) override {
        return std::nullopt;
    }

private:
    static void note(const QString& text) {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    }
};

constexpr double SHOT_AT_PERCENT = 3.0;

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QApplication app(argc, argv);
    orvanta::DemoDevice device;
    orvanta::MainWindowOptions options = device.window_options();
    options.prompts = std::make_shared<AutoPrompts>();
    orvanta::MainWindow window(options);

    int status = 1;
    bool started = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (!started && window.backup_btn->isEnabled()) {
            started = true;
            window.backup_btn->click();
        } else if (started && window.progress_var.get() >= SHOT_AT_PERCENT) {
            poll.stop();
            status = window.root->grab().save(output) ? 0 : 1;
            window.root->close();
        }
    });
    poll.start(100);
    // Closing during the backup stops it (the prompts answer "Yes"); the window closes once it
    // has stopped.
    window.run();
    std::fflush(nullptr);
    std::_Exit(status);
}
