#pragma once
// What a front-end sees of a running backup or restore beside its progress texts: the phase it
// is in, and a way to ask it to stop. The front-ends decide by the phase, never by a message's
// wording. One OperationControl serves one operation at a time.
//
// request_stop() may be called from any thread and from a signal handler (it only stores a
// lock-free flag). The operation polls the flag at its safe points only: a backup before each
// chunk it reads; a restore before its first change to the flash and between two 64 KiB regions
// of its writes, so a region being written is always finished. A stop ends the operation with
// ErrorKind::Cancelled inside the core, reported as the operation's failure text.

#include <atomic>
#include <functional>

namespace orvanta {

enum class Phase {
    Idle,       // not started, or the control was reset
    Connecting, // opening the port, resetting, syncing, checking the device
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

    // Called on the operation's thread each time the phase changes, before the first progress
    // report of the new phase. Set it before the operation starts.
    std::function<void(Phase)> on_phase;

    // Used by the core: enters `phase` and tells on_phase.
    void enter(Phase phase) {
        if (phase_.exchange(phase) != phase && on_phase) {
            on_phase(phase);
        }
    }
    // Ready for the next operation: no stop asked, Idle.
    void reset() noexcept {
        stop_.store(false);
        phase_.store(Phase::Idle);
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<Phase> phase_{Phase::Idle};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

} // namespace orvanta
