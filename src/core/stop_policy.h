#pragma once
// What a stop does while an operation runs: the one rule both front-ends follow when Ctrl-C,
// SIGTERM or SIGHUP arrives or the window is closed. A backup stops at its next chunk; a
// restore before it first changes the flash, or once it erases and writes, after the 64 KiB
// region being written and only once a person has confirmed it (a second Ctrl-C, a "Yes"); a
// signal nobody can confirm asks at once. While an operation checks its result it finishes.
//
// Everything here may be used from a signal handler: the rule is a pure function, the
// confirmation keeps one lock-free atomic, and the console texts are plain character arrays.

#include "core/operation.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvanta {

// The operation a front-end runs, if any.
enum class Operation { None, Backup, Restore };

enum class StopRule {
    // Nothing on the device or the disk changes: the program may end at once.
    EndNow,
    // A backup reads: ask it to stop at its next chunk.
    StopAtNextChunk,
    // A restore has not changed the flash yet: ask it to stop before its first change.
    StopBeforeFlashChanges,
    // A restore erases and writes: stopping leaves the device without working firmware until a
    // restore completes. A person confirms first; then it stops after the region being written.
    ConfirmThenStopAfterRegion,
    // The operation has read or written everything and checks it: it finishes, not stopped.
    Finishes,
    // The operation has ended and its outcome is being reported: a stop changes nothing.
    Ended,
};

// The rule while `operation` is in `phase`.
constexpr StopRule stop_rule(Operation operation, Phase phase) {
    if (operation == Operation::None) {
        return StopRule::EndNow;
    }
    switch (phase) {
    case Phase::Done:
    case Phase::Failed:
        return StopRule::Ended;
    case Phase::Verifying:
        return StopRule::Finishes;
    case Phase::Erasing:
    case Phase::Writing:
        if (operation == Operation::Restore) {
            return StopRule::ConfirmThenStopAfterRegion;
        }
        return StopRule::StopAtNextChunk;
    default:
        return operation == Operation::Restore ? StopRule::StopBeforeFlashChanges
                                               : StopRule::StopAtNextChunk;
    }
}

// Whether a restore in `phase` may already have changed the flash, or is about to: from its
// erase on, the device may need the restore run again.
constexpr bool restore_may_change_flash(Phase phase) {
    return phase == Phase::Erasing || phase == Phase::Writing || phase == Phase::Verifying;
}

// How long a second Ctrl-C counts as confirming the first.
inline constexpr std::chrono::seconds CONFIRM_WINDOW{5};

// The two-press confirmation of a stop that needs one: the first press warns, a second one
// within CONFIRM_WINDOW of the warning confirms. A press that needs no confirmation goes
// through and forgets an earlier warning. Safe in a signal handler.
class StopConfirmation {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds CONFIRM_WINDOW = orvanta::CONFIRM_WINDOW;
    enum class Verdict { Quit, Warn };

    Verdict on_interrupt(bool needs_confirmation, Clock::time_point now) noexcept;

private:
    static constexpr std::int64_t NONE = INT64_MIN;
    std::atomic<std::int64_t> warned_at_ns_{NONE};
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
};

// The console texts of a stop, as the CLI's signal handler writes them (after "\n" and the
// signal's name where they start with ':').
namespace stop_texts {

inline constexpr char NOTHING_CHANGED[] = "\nInterrupted; nothing was changed.\n";
inline constexpr char ENDING_NOTHING_CHANGED[] = ": ending; nothing was changed.\n";
inline constexpr char STOPPING_BACKUP[] = ": stopping the backup after the current step...\n";
inline constexpr char STOPPING_RESTORE[] = ": stopping the restore before the flash is erased...\n";
static_assert(CONFIRM_WINDOW == std::chrono::seconds(5), "CONFIRM_STOP names the window");
inline constexpr char CONFIRM_STOP[] =
    "\nCtrl-C: the flash is being erased and written. Stopping now leaves the device without "
    "working firmware: it will not start until a restore completes (running the same restore "
    "again repairs it).\nPress Ctrl-C again within 5 seconds to stop anyway; otherwise the "
    "restore goes on.\n";
inline constexpr char STOPPING_ERASED[] =
    "\nCtrl-C again: stopping the restore after the current step. The device holds no "
    "working firmware until a restore completes.\n";
// Nobody may be there to confirm after a logout or a service manager's stop.
inline constexpr char STOPPING_WRITES[] =
    ": stopping the restore once the 64 KiB region being written is finished. The device "
    "holds no working firmware until a restore completes; running the same restore again "
    "repairs it.\n";
inline constexpr char FINISHING_BACKUP[] =
    ": the whole flash has been read and the backup is checking it; it finishes in a moment "
    "and is not stopped.\n";
inline constexpr char FINISHING_RESTORE[] =
    ": the image has been written and the restore is checking the flash; it finishes in a "
    "moment and is not stopped.\n";
// The window program's console: a first Ctrl-C during a restore.
inline constexpr char WINDOW_RESTORE_WARNING[] =
    "\nA restore is writing the device's flash. Closing now leaves the device without working "
    "firmware.\nPress Ctrl-C again within 5 seconds to quit anyway.\n";

} // namespace stop_texts

} // namespace orvanta
