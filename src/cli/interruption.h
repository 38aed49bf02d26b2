#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP while the CLI works. The handler only reads and stores
// atomics, asks the running operation's OperationControl to stop and writes fixed texts to
// standard error, as a signal handler may; the operation itself stops at its own safe points.
// What a signal does depends on the mode, which follows the operation's phase.

#include "core/operation.h"

#include <chrono>

namespace orvanta::cli {

// Exit status of a run that Ctrl-C ended (128 + SIGINT, as shells report it); SIGTERM gives 143
// and SIGHUP 129 the same way.
constexpr int EXIT_INTERRUPTED = 130;
constexpr int signal_exit_status(int signal_number) {
    return 128 + signal_number;
}

// How long a second Ctrl-C counts as confirming the first while the flash is being rewritten.
constexpr std::chrono::seconds CONFIRM_WINDOW{5};

enum class InterruptMode {
    // Nothing on the device or the disk changes: say so and end at once with 128 + the signal.
    Immediate,
    // A backup reads: ask it to stop at its next chunk.
    StopBackup,
    // A restore that has not changed the flash runs: ask it to stop before its first change.
    StopRestore,
    // A restore erases and writes. Ctrl-C: the first press says what stopping means for the
    // device, a second one within CONFIRM_WINDOW asks it to stop. SIGTERM and SIGHUP ask it to
    // stop at once (nobody may be there to confirm): it finishes the region being written.
    ConfirmRestore,
    // The backup has read the whole flash and checks it; it is not stopped: say so.
    FinishBackup,
    // The restore has written the flash and checks it; it is not stopped: say so.
    FinishRestore,
    // The operation has ended; its outcome is being reported. A signal changes nothing.
    Ended,
};

// Where each phase of a backup or a restore leaves the handler.
InterruptMode backup_mode(Phase phase);
InterruptMode restore_mode(Phase phase);

// Installs the handler for SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE (a reader that went
// away must not end a backup or a restore half-way); the mode starts as Immediate.
void install_interrupt_handler();
void set_interrupt_mode(InterruptMode mode);
// The operation the handler asks to stop; nullptr when none runs.
void set_operation(OperationControl* control);

// The signal that asked the operation to stop (the first one), or 0, and the mode it found.
int stop_signal();
InterruptMode stop_mode();

} // namespace orvanta::cli
