#pragma once
// What a front-end sees of a running backup or restore beside its progress texts: the phase it
// is in, and a way to ask it to stop. The front-ends decide by the phase, never by a message's
// wording. One OperationControl serves one operation at a time.
//
// request_stop() may be called from any thread and from a signal handler (it only stores a
// lock-free flag). The operation polls the flag at its safe points only: a backup before each
// connection attempt, before the stub and before each chunk it reads; a restore before its
// first change to the flash (after it entered Erasing, so a stop asked while phase() still said
// otherwise is always seen before the erase) and at each 64 KiB boundary of the image in its
// writes, so a region being written is always finished. A stop asked in Verifying or later
// comes too late: the operation finishes as it would have. A stop ends the operation with
// ErrorKind::Cancelled inside the core, reported as the operation's failure text, and stopped()
// says so afterwards.

#include <atomic>
#include <functional>

namespace orvanta {

enum class Phase {
    Idle,       // not started, or the control was reset
    Connecting, // checking the backup set, opening the port, resetting, syncing, checking the
                // device
    Stub,       // uploading and starting the flasher stub
    Reading,    // reading the flash into the image (backup)
    Erasing,    // the first change to the flash is about to happen or happens (restore)
    Writing,    // writing the image (restore)
    Verifying,  // comparing digests; the flash is not changed any more
    Done,       // finished with success
    Failed,     // finished with a failure (a stop included)
};

class OperationControl {
public:
    OperationControl() = default;
    OperationControl(const OperationControl&) = delete;
    OperationControl& operator=(const OperationControl&) = delete;

    // Any thread or a signal handler.
    void request_stop() noexcept { stop_.store(true); }
    bool stop_requested() const noexcept { return stop_.load(); }
    Phase phase() const noexcept { return phase_.load(); }
    // Whether the operation ended because of a stop request (its failure is the stop's). A
    // request the operation never reached a safe point for leaves it false.
    bool stopped() const noexcept { return stopped_.load(); }

    // Called on the operation's thread each time the phase changes, before the first progress
    // report of the new phase. Set it before the operation starts.
    std::function<void(Phase)> on_phase;

    // Used by the core: enters `phase` and tells on_phase.
    void enter(Phase phase) {
        if (phase_.exchange(phase) != phase && on_phase) {
            on_phase(phase);
        }
    }
    // Used by the core when it ends the operation for the stop request.
    void mark_stopped() noexcept { stopped_.store(true); }
    // Ready for the next operation: no stop asked, Idle.
    void reset() noexcept {
        stop_.store(false);
        stopped_.store(false);
        phase_.store(Phase::Idle);
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<Phase> phase_{Phase::Idle};
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<Phase>::is_always_lock_free);
};

} // namespace orvanta
