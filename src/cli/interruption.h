#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP while the CLI works. The handler only reads and stores
// atomics, asks the running operation's OperationControl to stop and writes fixed texts to
// standard error, as a signal handler may; the operation itself stops at its own safe points.

#include "core/operation.h"
#include "core/stop_policy.h"

namespace orvanta::cli {

// Exit status of a run that Ctrl-C ended (128 + SIGINT, as shells report it); SIGTERM gives 143
// and SIGHUP 129 the same way.
constexpr int EXIT_INTERRUPTED = 130;
constexpr int signal_exit_status(int signal_number) {
    return 128 + signal_number;
}

// What a signal does follows the running operation's phase by the core's stop_rule; SIGINT
// under StopRule::ConfirmThenStopAfterRegion asks for a second Ctrl-C within CONFIRM_WINDOW,
// SIGTERM and SIGHUP stop at once there (nobody may be there to confirm). EndNow ends the
// program with 128 + the signal.

// Installs the handler for SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE (a reader that went
// away must not end a backup or a restore half-way); the rule starts as EndNow.
void install_interrupt_handler();
// The operation that runs and the rule its phase gives.
void set_stop_rule(Operation operation, StopRule rule);
// The operation the handler asks to stop; nullptr when none runs.
void set_operation(OperationControl* control);

// The signal that asked the operation to stop (the first one), or 0, and the rule it found.
int stop_signal();
StopRule stop_rule_at_stop();

// How many signals the handler has taken so far; each may have written a text to standard
// error (a display that redraws lines in place starts afresh below it).
int signals_taken();

} // namespace orvanta::cli
