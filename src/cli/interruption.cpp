#include "cli/interruption.h"

#include <QtGlobal>

#include <atomic>
#include <cerrno>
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
std::atomic<OperationControl*> operation{nullptr};
std::atomic<int> first_stop_signal{0};
std::atomic<int> first_stop_mode{static_cast<int>(InterruptMode::Immediate)};
// Monotonic nanoseconds of the Ctrl-C that asked for a confirmation; 0 when none is pending.
std::atomic<std::int64_t> pending_since{0};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<OperationControl*>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

const char NOTHING_CHANGED[] = "\nInterrupted; nothing was changed.\n";
const char ENDING_NOTHING_CHANGED[] = ": ending; nothing was changed.\n";
const char STOPPING_BACKUP[] = ": stopping the backup after the current step...\n";
const char STOPPING_RESTORE[] = ": stopping the restore before the flash is erased...\n";
static_assert(CONFIRM_WINDOW == std::chrono::seconds(5), "CONFIRM_STOP names the window");
const char CONFIRM_STOP[] =
    "\nCtrl-C: the flash is being erased and written. Stopping now leaves the device without "
    "working firmware: it will not start until a restore completes (running the same restore "
    "again repairs it).\nPress Ctrl-C again within 5 seconds to stop anyway; otherwise the "
    "restore goes on.\n";
const char STOPPING_ERASED[] =
    "\nCtrl-C again: stopping the restore after the current step. The device holds no "
    "working firmware until a restore completes.\n";
// Nobody may be there to confirm after a logout or a service manager's stop.
const char STOPPING_WRITES[] =
    ": stopping the restore once the 64 KiB region being written is finished. The device "
    "holds no working firmware until a restore completes; running the same restore again "
    "repairs it.\n";
const char FINISHING_BACKUP[] =
    ": the whole flash has been read and the backup is checking it; it finishes in a moment "
    "and is not stopped.\n";
const char FINISHING_RESTORE[] =
    ": the image has been written and the restore is checking the flash; it finishes in a "
    "moment and is not stopped.\n";

// A write that fails (the terminal is gone after SIGHUP, a closed pipe) is ignored: the work
// goes on and ends as it would have.
void write_text(const char* text) {
    const auto length = std::strlen(text);
#ifdef Q_OS_WIN
    [[maybe_unused]] const int written = _write(2, text, static_cast<unsigned int>(length));
#else
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, length);
#endif
}

// "\n<name><text>": how the handler names what arrived.
void write_named(int signal_number, const char* text) {
    write_text("\n");
    if (signal_number == SIGINT) {
        write_text("Ctrl-C");
    } else if (signal_number == SIGTERM) {
        write_text("SIGTERM");
    } else {
        write_text("SIGHUP");
    }
    write_text(text);
}

// steady_clock reads CLOCK_MONOTONIC here, which a signal handler may call.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ask_stop(int signal_number, InterruptMode mode) {
    int none = 0;
    if (first_stop_signal.compare_exchange_strong(none, signal_number)) {
        first_stop_mode.store(static_cast<int>(mode));
    }
    if (OperationControl* control = operation.load()) {
        control->request_stop();
    }
}

void handle(int signal_number) {
    const auto mode = static_cast<InterruptMode>(current_mode.load());
    switch (mode) {
    case InterruptMode::Immediate:
        if (signal_number == SIGINT) {
            write_text(NOTHING_CHANGED);
        } else {
            write_named(signal_number, ENDING_NOTHING_CHANGED);
        }
        _exit(signal_exit_status(signal_number));
    case InterruptMode::StopBackup:
        ask_stop(signal_number, mode);
        write_named(signal_number, STOPPING_BACKUP);
        return;
    case InterruptMode::StopRestore:
        ask_stop(signal_number, mode);
        write_named(signal_number, STOPPING_RESTORE);
        return;
    case InterruptMode::ConfirmRestore: {
        if (signal_number != SIGINT) {
            ask_stop(signal_number, mode);
            write_named(signal_number, STOPPING_WRITES);
            return;
        }
        const std::int64_t now = now_ns();
        const std::int64_t since = pending_since.load();
        const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(CONFIRM_WINDOW);
        if (first_stop_signal.load() != 0 || (since != 0 && now - since <= window.count())) {
            ask_stop(signal_number, mode);
            write_text(STOPPING_ERASED);
        } else {
            pending_since.store(now);
            write_text(CONFIRM_STOP);
        }
        return;
    }
    case InterruptMode::FinishBackup:
        write_named(signal_number, FINISHING_BACKUP);
        return;
    case InterruptMode::FinishRestore:
        write_named(signal_number, FINISHING_RESTORE);
        return;
    case InterruptMode::Ended:
        return;
    }
}

extern "C" void on_signal(int signal_number) {
#ifdef Q_OS_WIN
    // signal() handlers are reset to the default after each signal there.
    std::signal(signal_number, on_signal);
#endif
    // A write that fails (a terminal gone with SIGHUP) sets errno: the code the signal
    // interrupted must find its own errno again.
    const int saved_errno = errno;
    handle(signal_number);
    errno = saved_errno;
}

} // namespace

InterruptMode backup_mode(Phase phase) {
    switch (phase) {
    case Phase::Verifying:
        return InterruptMode::FinishBackup;
    case Phase::Done:
    case Phase::Failed:
        return InterruptMode::Ended;
    default:
        return InterruptMode::StopBackup;
    }
}

InterruptMode restore_mode(Phase phase) {
    switch (phase) {
    case Phase::Erasing:
    case Phase::Writing:
        return InterruptMode::ConfirmRestore;
    case Phase::Verifying:
        return InterruptMode::FinishRestore;
    case Phase::Done:
    case Phase::Failed:
        return InterruptMode::Ended;
    default:
        return InterruptMode::StopRestore;
    }
}

void install_interrupt_handler() {
#ifdef Q_OS_WIN
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // One signal at a time: the handler's state changes are never interleaved.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    // Blocking serial reads resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A write to a closed pipe or a hung-up terminal fails with an error that is ignored.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

void set_interrupt_mode(InterruptMode mode) {
    current_mode.store(static_cast<int>(mode));
}

void set_operation(OperationControl* control) {
    operation.store(control);
}

int stop_signal() {
    return first_stop_signal.load();
}

InterruptMode stop_mode() {
    return static_cast<InterruptMode>(first_stop_mode.load());
}

} // namespace orvanta::cli
