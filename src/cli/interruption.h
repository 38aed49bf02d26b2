#pragma once
// Ctrl-C (SIGINT) while the CLI works. The handler only stores flags and writes fixed texts to
// standard error, as a signal handler may; the work itself stops where it polls
// stop_requested(). What a press does depends on the mode the work has set.

#include <chrono>

namespace orvanta::cli {

// Exit status of a run that Ctrl-C ended (128 + SIGINT, as shells report it).
constexpr int EXIT_INTERRUPTED = 130;

// How long a second Ctrl-C counts as confirming the first while the flash is being rewritten.
constexpr std::chrono::seconds CONFIRM_WINDOW{5};

enum class InterruptMode {
    // Nothing on the device or the disk changes yet: say so and end at once with 130.
    Immediate,
    // A backup runs: ask it to stop at its next step.
    StopBackup,
    // A restore that has not erased anything runs: ask it to stop before the erase.
    StopRestore,
    // A restore has begun erasing: the first press says what stopping means for the device, a
    // second press within CONFIRM_WINDOW asks it to stop.
    ConfirmRestore,
};

// Installs the handler; the mode starts as Immediate.
void install_interrupt_handler();
void set_interrupt_mode(InterruptMode mode);
// Whether a press has asked the running work to stop.
bool stop_requested();

} // namespace orvanta::cli
