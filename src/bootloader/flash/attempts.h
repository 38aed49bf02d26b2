#pragma once
// The one retry policy of the flash reader and writers: what each kind of failure calls for, in
// one table, and the loop that takes a step again until it succeeds or the table gives up. The
// step's own handlers say what sending again, resuming and stepping down mean for it (a read
// window is simply asked again; a write begins a new run at the failed block on a re-synced
// line). Pure logic over its handlers; used from the connection's thread. The connecting layer
// can use the same loop for its own attempts.
//
//   failure                                 tries 1 to ATTEMPTS-1    the last try
//   DamagedReply (lost or changed on line)  send again               step down
//   NoReply (no answer in time)             resync and resume        step down
//   the flash operation failed on the chip  resync and resume        give up
//   LinkLost, Refused, Unsupported,         give up                  give up
//   PortUnavailable, Cancelled, GaveUp
//
// "Step down" is one line rate lower, where the step has a lower rate to go to, with the tries
// afresh; where it has none, or the line has no lower rung left, it gives up. A chip that keeps
// reporting a failed flash operation is not helped by a slower line.

#include "bootloader/wire/errors.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvanta::attempts {

// A step is taken this many times in all at one line rate.
constexpr int ATTEMPTS = 3;

// How often each step of reaching the chip is taken, in one place.
// SYNCs of one connection attempt, and of a resync that must find the loader again.
constexpr int SYNC_TRIES = 5;
// SYNCs that only ask whether a loader still answers (after a rate change, a drain, a start).
constexpr int CHECK_SYNC_TRIES = 2;
// SYNCs at each rate a stub an earlier run left raised is looked for at.
constexpr int FIND_SYNC_TRIES = 1;
// Connection attempts (each with a reset where the port has modem lines) a session is opened
// with, after a failed rate change or stub start, and to get the ROM back after a failed start.
constexpr int CONNECT_ATTEMPTS = 5;
constexpr int RECONNECT_ATTEMPTS = 3;
constexpr int RECOVER_ATTEMPTS = 2;
// Times a connection waits for a native port whose handle died with the chip's reset.
constexpr int PORT_RETURNS = 2;
// Reads of the flash id and size that the line may fail before the connection gives up.
constexpr int FLASH_ID_ATTEMPTS = ATTEMPTS;
// Stub uploads before the ROM loader is used alone.
constexpr int STUB_UPLOAD_ATTEMPTS = 2;
// Register probes and flash reads that prove a new line rate.
constexpr int RATE_PROBES = 2;
constexpr int RATE_PROOFS = 2;

enum class Action { SendAgain, ResyncAndResume, StepDown, GiveUp };

// The chip's report that an erase or a write failed in the flash itself: the stubs' 0xC4 (SPI
// flash operation failed) and 0xC5 (unlock failed), the legacy stub's erase codes 0x34 to 0x37,
// the ROM's 0x08 (flash write error). Such a step may succeed when taken again from the start of
// its region; a refusal of the request itself (unknown command, wrong length) would not.
class FlashOperationFailed : public BootloaderError {
public:
    using BootloaderError::BootloaderError;
};

// The end of a step whose tries ran out. A step around it never takes it again: the tries of
// one step are not multiplied by the steps around it.
class GaveUp : public BootloaderError {
public:
    using BootloaderError::BootloaderError;
};

// Whether the table takes a step that failed with `e` again at all.
bool takes_again(const BootloaderError& e);
// What the table says for a step whose try `attempt` (from 1) failed with `e`.
Action action_for(const BootloaderError& e, int attempt);

// What to do once a step the line kept failing was given up (after its attempts and after the
// rates below): appended to the error text of every such end.
QString line_advice();

// The error that ends a step after `tries` tries at `at` (nothing: the whole flash) that all
// failed, the last with `last`. `what` names the step ("Reading flash", "Writing flash",
// "Erasing the flash"). A failure the chip kept reporting keeps its kind and says what to do;
// one the line kept causing is DamagedReply and says what to check.
GaveUp gave_up(const QString& what, std::optional<std::uint32_t> at, int tries,
               const BootloaderError& last);

struct Handlers {
    // Called before the next try after SendAgain and after ResyncAndResume (nothing: the step
    // is simply taken again). They may throw, which ends the step with that error.
    std::function<void(const BootloaderError&)> send_again;
    std::function<void(const BootloaderError&)> resume;
    // One rate lower; true when the line runs one rung lower now. Nothing: this step does not
    // step down.
    std::function<bool()> step_down;
    // The error that ends the step after `tries` tries, the last failing with `last`.
    std::function<GaveUp(int tries, const BootloaderError& last)> gave_up;
};

// Runs `step` from try `attempt` on until it returns; returns the try that succeeded. A failure
// the table gives up on at once is thrown as it is; one whose tries ran out ends with
// `handlers.gave_up`.
template <class Step> int run(Step&& step, const Handlers& handlers, int attempt = 1) {
    for (;; ++attempt) {
        try {
            step();
            return attempt;
        } catch (const BootloaderError& e) {
            switch (action_for(e, attempt)) {
            case Action::SendAgain:
                if (handlers.send_again)
                    handlers.send_again(e);
                continue;
            case Action::ResyncAndResume:
                if (handlers.resume)
                    handlers.resume(e);
                continue;
            case Action::StepDown:
                if (handlers.step_down && handlers.step_down()) {
                    attempt = 0; // the tries afresh, one rung lower
                    continue;
                }
                break;
            case Action::GiveUp:
                if (!takes_again(e))
                    throw;
                break;
            }
            throw handlers.gave_up(attempt, e);
        }
    }
}

// The loop of the connecting steps, whose failures are judged by the step rather than the
// table: `step(attempt)` (from 1) is taken until it returns true or `tries` tries have passed.
// A failure is handed to `again(e, attempt)`, which does what comes between two tries and says
// whether to take the step once more (it may throw its own error instead); a failure it does
// not take again, and one of the last try, is thrown. Returns the try that succeeded, 0 when
// every try returned false.
template <class Step, class Again> int repeat(int tries, Step&& step, Again&& again) {
    for (int attempt = 1; attempt <= tries; ++attempt) {
        try {
            if (step(attempt))
                return attempt;
        } catch (const BootloaderError& e) {
            if (!again(e, attempt) || attempt >= tries)
                throw;
        }
    }
    return 0;
}

// repeat() for a step that only fails by throwing: what it failed with never calls for another
// try but for the `again` handler's.
inline constexpr auto never_again = [](const BootloaderError&, int) {
    return false;
};

} // namespace orvanta::attempts
