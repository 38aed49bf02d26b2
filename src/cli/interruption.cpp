#include "cli/interruption.h"

#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvanta::cli {

namespace {

// The operation and its rule as one value, so that the handler never sees one without the other.
std::atomic<int> current_rule{0};
std::atomic<OperationControl*> operation{nullptr};
std::atomic<int> first_stop_signal{0};
std::atomic<int> first_stop_rule{static_cast<int>(StopRule::EndNow)};
// The Ctrl-C that asked for a confirmation.
StopConfirmation confirmation;
std::atomic<int> taken_signals{0};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<OperationControl*>::is_always_lock_free);

constexpr int pack(Operation operation, StopRule rule) {
    return static_cast<int>(operation) * 16 + static_cast<int>(rule);
}
Operation operation_of(int packed) {
    return static_cast<Operation>(packed / 16);
}
StopRule rule_of(int packed) {
    return static_cast<StopRule>(packed % 16);
}

using namespace stop_texts;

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

void ask_stop(int signal_number, StopRule rule) {
    int none = 0;
    if (first_stop_signal.compare_exchange_strong(none, signal_number)) {
        first_stop_rule.store(static_cast<int>(rule));
    }
    if (OperationControl* control = operation.load()) {
        control->request_stop();
    }
}

void handle(int signal_number) {
    taken_signals.fetch_add(1);
    const int packed = current_rule.load();
    const StopRule rule = rule_of(packed);
    switch (rule) {
    case StopRule::EndNow:
        if (signal_number == SIGINT) {
            write_text(NOTHING_CHANGED);
        } else {
            write_named(signal_number, ENDING_NOTHING_CHANGED);
        }
        _exit(signal_exit_status(signal_number));
    case StopRule::StopAtNextChunk:
        ask_stop(signal_number, rule);
        write_named(signal_number, STOPPING_BACKUP);
        return;
    case StopRule::StopBeforeFlashChanges:
        ask_stop(signal_number, rule);
        write_named(signal_number, STOPPING_RESTORE);
        return;
    case StopRule::ConfirmThenStopAfterRegion: {
        if (signal_number != SIGINT) {
            ask_stop(signal_number, rule);
            write_named(signal_number, STOPPING_WRITES);
            return;
        }
        // steady_clock reads CLOCK_MONOTONIC here, which a signal handler may call.
        if (first_stop_signal.load() != 0 ||
            confirmation.on_interrupt(true, StopConfirmation::Clock::now()) ==
                StopConfirmation::Verdict::Quit) {
            ask_stop(signal_number, rule);
            write_text(STOPPING_ERASED);
        } else {
            write_text(CONFIRM_STOP);
        }
        return;
    }
    case StopRule::Finishes:
        write_named(signal_number, operation_of(packed) == Operation::Restore ? FINISHING_RESTORE
                                                                              : FINISHING_BACKUP);
        return;
    case StopRule::Ended:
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

void set_stop_rule(Operation operation, StopRule rule) {
    current_rule.store(pack(operation, rule));
}

void set_operation(OperationControl* control) {
    operation.store(control);
}

int stop_signal() {
    return first_stop_signal.load();
}

StopRule stop_rule_at_stop() {
    return static_cast<StopRule>(first_stop_rule.load());
}

int signals_taken() {
    return taken_signals.load();
}

} // namespace orvanta::cli
