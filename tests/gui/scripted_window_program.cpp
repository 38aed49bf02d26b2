// The window program with a scripted user, for tests that drive a whole window process from
// outside (signals, Ctrl-C). It lists one port, reads the device there through the real serial
// path, answers "Yes" to every question and, once the device has been read, starts what it is
// told. A hold stops the operation's worker at one point until the window has asked the
// operation to stop, so that a signal arrives at a known phase.
//
//   scripted_window_program PORT BACKUP_ROOT idle|backup|restore=FILE [HOLD]
//   HOLD: open (the transfer's session open), read:N (its Nth flash read, from 1),
//         write:N (the block write with sequence number N)
//
// Standard output gets "ready" once the device has been read, "held" when the hold is reached,
// and "prompt <kind>: <title>" for each box or question, besides the window's own console lines.

#include "bootloader/bootloader_session.h"
#include "gui/main_window.h"
#include "gui/startup.h"
#include "scripted_prompts.h"

#include <QPushButton>
#include <QTimer>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

using namespace orvanta;

namespace {

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Where the worker waits, once, until release().
class Hold {
public:
    QString kind; // "", "open", "read", "write"
    int number = 0;

    void wait() {
        std::unique_lock lock(mutex);
        if (reached)
            return;
        reached = true;
        say(QStringLiteral("held"));
        released_changed.wait(lock, [this] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        released_changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable released_changed;
    bool reached = false;
    bool released = false;
};

// A transfer's session with the hold in its path; the stub's session keeps it.
class HeldSession : public BootloaderSession {
public:
    HeldSession(std::unique_ptr<BootloaderSession> inner, std::shared_ptr<Hold> hold,
                std::shared_ptr<int> reads)
        : inner(std::move(inner)), hold(std::move(hold)), reads(std::move(reads)) {}

    Capabilities capabilities() const override { return inner->capabilities(); }
    void resync() override { inner->resync(); }
    QString describe_chip() override { return inner->describe_chip(); }
    QByteArray read_factory_mac() override { return inner->read_factory_mac(); }
    std::uint32_t read_jedec_id() override { return inner->read_jedec_id(); }
    std::optional<std::uint32_t> flash_size() override { return inner->flash_size(); }
    std::optional<std::uint32_t> flash_part_size() override { return inner->flash_part_size(); }
    std::optional<SecurityFacts> security() override { return inner->security(); }
    void read_unchanged_from(EarlierCopy copy) override {
        inner->read_unchanged_from(std::move(copy));
    }
    bool has_crystal_mhz() const override { return inner->has_crystal_mhz(); }
    int crystal_mhz() override { return inner->crystal_mhz(); }
    std::unique_ptr<BootloaderSession> start_stub() override {
        return std::make_unique<HeldSession>(inner->start_stub(), hold, reads);
    }
    QByteArray read_region(std::uint32_t offset, std::uint32_t length) override {
        if (hold->kind == QStringLiteral("read") && ++*reads == hold->number)
            hold->wait();
        return inner->read_region(offset, length);
    }
    void erase_all() override { inner->erase_all(); }
    void begin_write(std::uint32_t offset, std::uint32_t size) override {
        inner->begin_write(offset, size);
    }
    void write_block(const QByteArray& data, std::uint32_t seq) override {
        if (hold->kind == QStringLiteral("write") && seq == std::uint32_t(hold->number))
            hold->wait();
        inner->write_block(data, seq);
    }
    void end_write() override { inner->end_write(); }
    WriteProof write_image(std::uint32_t offset, const QByteArray& image,
                           const WriteProgress& progress) override {
        // Held where write_block would hold: before the block of that number goes out.
        const bool held_here = hold->kind == QStringLiteral("write");
        if (held_here && hold->number == 0)
            hold->wait();
        return inner->write_image(offset, image, [&](std::uint32_t done) {
            progress(done);
            if (held_here && done == std::uint32_t(hold->number) * 4096)
                hold->wait();
        });
    }
    QByteArray flash_md5(std::uint32_t offset, std::uint32_t length) override {
        return inner->flash_md5(offset, length);
    }
    bool flash_changed() const override { return inner->flash_changed(); }
    void hard_reset() override { inner->hard_reset(); }
    bool is_open() const override { return inner->is_open(); }
    void close() noexcept override { inner->close(); }

private:
    std::unique_ptr<BootloaderSession> inner;
    std::shared_ptr<Hold> hold;
    std::shared_ptr<int> reads; // flash reads of this transfer so far (its worker only)
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT BACKUP_ROOT idle|backup|restore=FILE [HOLD]\n",
                     argv[0]);
        return 2;
    }
    const QString port = QString::fromLocal8Bit(argv[1]);
    const QString backup_root = QString::fromLocal8Bit(argv[2]);
    const QString action = QString::fromLocal8Bit(argv[3]);
    auto hold = std::make_shared<Hold>();
    if (argc > 4) {
        const QString where = QString::fromLocal8Bit(argv[4]);
        hold->kind = where.section(QLatin1Char(':'), 0, 0);
        hold->number = where.section(QLatin1Char(':'), 1, 1).toInt();
    }

    return run_window_program(argc, argv, [&] {
        auto prompts = std::make_shared<test::ScriptedPrompts>();
        prompts->answers = {true, true, true, true};
        if (action.startsWith(QStringLiteral("restore=")))
            prompts->choices << action.mid(8);
        prompts->on_call = [](const test::PromptCall& call) {
            say(QStringLiteral("prompt %1: %2").arg(call.kind, call.title));
        };
        MainWindowOptions options;
        options.prompts = prompts;
        options.backup_root = backup_root;
        options.port_enumerator = [port] {
            return QList<SerialPort>{{port, QStringLiteral("CP2102 USB to UART Bridge Controller"),
                                      QStringLiteral("USB VID:PID=10C4:EA60")}};
        };
        // The device read opens with 3 attempts, backup and restore with 5.
        options.session_factory = [hold](const QString& device, int attempts,
                                         int baud) -> std::unique_ptr<BootloaderSession> {
            if (attempts != 5)
                return open_session(device, attempts, baud);
            if (hold->kind == QStringLiteral("open"))
                hold->wait();
            return std::make_unique<HeldSession>(open_session(device, attempts, baud), hold,
                                                 std::make_shared<int>(0));
        };
        auto window = std::make_unique<MainWindow>(options);
        window->backup_manager->set_pause_function([](std::chrono::milliseconds) {});
        // Shown but never painted: painting would hand the style's pixmap work to Qt's thread
        // pool for nothing (and an uninstrumented Qt's pool to ThreadSanitizer).
        window->root->setAttribute(Qt::WA_DontShowOnScreen);
        window->root->setUpdatesEnabled(false);

        // The scripted user, on the UI thread: start once the device has been read, and let a
        // held worker go on once the window has asked its operation to stop.
        auto* user = new QTimer(window->root.get());
        QObject::connect(user, &QTimer::timeout, window->root.get(),
                         [window = window.get(), action, hold, started = false]() mutable {
                             if (!started && window->backup_btn->isEnabled()) {
                                 started = true;
                                 say(QStringLiteral("ready"));
                                 if (action == QStringLiteral("backup")) {
                                     window->backup_btn->click();
                                 } else if (action.startsWith(QStringLiteral("restore="))) {
                                     window->browse_restore_btn->click();
                                     window->restore_btn->click();
                                 }
                             }
                             const auto control = window->operation_control();
                             if (control && control->stop_requested())
                                 hold->release();
                         });
        user->start(20);
        return window;
    });
}
