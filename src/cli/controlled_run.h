#pragma once
// One backup or restore under the CLI's signal handler (see interruption.h).

#include "cli/interruption.h"
#include "core/operation.h"

namespace orvanta::cli {

// One backup or restore under the signal handler: the handler's mode follows the operation's
// phase, and a signal asks this control to stop.
class ControlledRun {
public:
    explicit ControlledRun(InterruptMode (*mode_for)(Phase)) {
        control_.on_phase = [this, mode_for](Phase phase) {
            if (phase == Phase::Erasing || phase == Phase::Writing) {
                writes_begun_ = true;
            }
            // The mode changes before the core looks at the stop request again: a signal in
            // between is taken in the mode of the phase that is about to act.
            cli::set_interrupt_mode(mode_for(phase));
        };
        // The control first: a signal in the new mode always has an operation to stop.
        cli::set_operation(&control_);
        cli::set_interrupt_mode(mode_for(Phase::Idle));
    }
    ~ControlledRun() {
        // The outcome is being reported: a signal now changes nothing.
        cli::set_interrupt_mode(InterruptMode::Ended);
        cli::set_operation(nullptr);
    }
    ControlledRun(const ControlledRun&) = delete;
    ControlledRun& operator=(const ControlledRun&) = delete;

    OperationControl* control() { return &control_; }
    // Whether the operation ended because a signal asked it to stop.
    bool stopped() const { return control_.stopped(); }
    // 128 + the number of the signal that stopped it.
    static int exit_status() {
        const int signal_number = cli::stop_signal();
        return signal_number != 0 ? cli::signal_exit_status(signal_number) : cli::EXIT_INTERRUPTED;
    }
    // Whether a restore reached its erase or its writes.
    bool writes_begun() const { return writes_begun_; }

private:
    OperationControl control_;
    bool writes_begun_ = false;
};

} // namespace orvanta::cli
