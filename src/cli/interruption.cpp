#include "cli/interruption.h"

#include <QtGlobal>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvanta::cli {

namespace {

std::atomic<int> current_mode{static_cast<int>(InterruptMode::Immediate)};
std::atomic<bool> stop_flag{false};
// Monotonic nanoseconds of the press that asked for a confirmation; 0 when none is pending.
std::atomic<std::int64_t> pending_since{0};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

const char NOTHING_CHANGED[] = "\nInterrupted; nothing was changed.\n";
const char STOPPING_BACKUP[] = "\nCtrl-C: stopping the backup after the current step...\n";
const char STOPPING_RESTORE[] = "\nCtrl-C: stopping the restore before the flash is erased...\n";
static_assert(CONFIRM_WINDOW == std::chrono::seconds(5), "CONFIRM_STOP names the window");
const char CONFIRM_STOP[] =
    "\nCtrl-C: the flash is being erased and written. Stopping now leaves the device without "
    "working firmware: it will not start until a restore completes (running the same restore "
    "again repairs it).\nPress Ctrl-C again within 5 seconds to stop anyway; otherwise the "
    "restore goes on.\n";
const char STOPPING_ERASED[] =
    "\nCtrl-C again: stopping the restore after the current step. The device holds no "
    "working firmware until a restore completes.\n";

void write_text(const char* text) {
    const auto length = std::strlen(text);
#ifdef Q_OS_WIN
    [[maybe_unused]] const int written = _write(2, text, static_cast<unsigned int>(length));
#else
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, length);
#endif
}

// steady_clock reads CLOCK_MONOTONIC here, which a signal handler may call.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

extern "C" void on_interrupt(int) {
#ifdef Q_OS_WIN
    // signal() handlers are reset to the default after each signal there.
    std::signal(SIGINT, on_interrupt);
#endif
    switch (static_cast<InterruptMode>(current_mode.load())) {
    case InterruptMode::Immediate:
        write_text(NOTHING_CHANGED);
        _exit(EXIT_INTERRUPTED);
    case InterruptMode::StopBackup:
        stop_flag.store(true);
        write_text(STOPPING_BACKUP);
        return;
    case InterruptMode::StopRestore:
        stop_flag.store(true);
        write_text(STOPPING_RESTORE);
        return;
    case InterruptMode::ConfirmRestore: {
        const std::int64_t now = now_ns();
        const std::int64_t since = pending_since.load();
        const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(CONFIRM_WINDOW);
        if (stop_flag.load() || (since != 0 && now - since <= window.count())) {
            stop_flag.store(true);
            write_text(STOPPING_ERASED);
        } else {
            pending_since.store(now);
            write_text(CONFIRM_STOP);
        }
        return;
    }
    }
}

} // namespace

void install_interrupt_handler() {
#ifdef Q_OS_WIN
    std::signal(SIGINT, on_interrupt);
#else
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Blocking serial reads resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
#endif
}

void set_interrupt_mode(InterruptMode mode) {
    current_mode.store(static_cast<int>(mode));
}

bool stop_requested() {
    return stop_flag.load();
}

} // namespace orvanta::cli
