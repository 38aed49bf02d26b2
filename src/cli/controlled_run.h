#pragma once
// One backup or restore under the CLI's signal handler (see interruption.h).

#include "cli/interruption.h"
#include "core/operation.h"
#include "core/stop_policy.h"

namespace orvanta::cli {

// One backup or restore under the signal handler: the handler's mode follows the operation's
// phase, and a signal asks this control to stop.
class ControlledRun {
public:
    explicit ControlledRun(Operation operation) {
        control_.on_phase = [operation](Phase phase) {
            const StopRule rule = stop_rule(operation, phase);
            // The rule changes before the core looks at the stop request again: a signal in
            // between is taken by the rule of the phase that is about to act.
            cli::set_stop_rule(operation, rule);
        };
        // The control first: a signal under the new rule always has an operation to stop.
        cli::set_operation(&control_);
        cli::set_stop_rule(operation, stop_rule(operation, Phase::Idle));
    }
    ~ControlledRun() {
        // The outcome is being reported: a signal now changes nothing.
        cli::set_stop_rule(Operation::None, StopRule::Ended);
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

private:
    OperationControl control_;
};

} // namespace orvanta::cli
