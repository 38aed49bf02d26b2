#pragma once
// DTR/RTS sequences that reset a board into the ROM download mode or into its firmware. On the
// usual auto-reset circuit DTR drives the boot strap pin and RTS the EN pin (asserted = low).

#include <chrono>
#include <functional>
#include <vector>

namespace orvanta {

// The modem control lines of a serial port. Each call returns false when the port has no such
// lines (a pseudo-terminal, some USB CDC ports); the sequences then stop and report it.
class ModemLines {
public:
    virtual ~ModemLines() = default;
    virtual bool set_dtr(bool asserted) = 0;
    virtual bool set_rts(bool asserted) = 0;
    // Both lines in one step where the system offers it (TIOCMSET), else one after the other.
    virtual bool set_dtr_rts(bool dtr, bool rts) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

enum class ResetKind { Classic, UnixTight };

struct ResetStrategy {
    ResetKind kind;
    // How long BOOT stays low after EN rises: 50 ms normally, 550 ms for slow RC circuits.
    std::chrono::milliseconds boot_hold;
};

// The order in which connection attempts cycle through the strategies on this platform.
std::vector<ResetStrategy> reset_strategies();

// The strategies attempt `attempt` (from 0) of `attempts` tries, so that every strategy gets its
// turn within the attempts: one each, in turn, when there are attempts enough; otherwise the
// later attempts take two or more, and the first ones the quickest alone.
std::vector<ResetStrategy> strategies_for_attempt(int attempt, int attempts);

struct AttemptOutcome {
    bool answered = false; // the chip answered after one of the resets
    bool reset = false;    // the port has modem lines and at least one reset went out
};

// One connection attempt: each of its strategies resets the chip into the loader and then
// `answered` is asked whether it answers; it stops at the first that does. Without modem lines
// nothing can be reset and `answered` is asked once.
AttemptOutcome reset_and_try(ModemLines& lines, int attempt, int attempts,
                             const std::function<bool()>& answered);

// Resets the chip with the boot pin low so it starts the ROM loader. False when the port has
// no modem lines; nothing was changed then.
bool reset_into_download(ModemLines& lines, const ResetStrategy& strategy);

// Pulses EN with the boot pin high, so the chip runs its firmware. False without modem lines.
bool reset_into_firmware(ModemLines& lines);

} // namespace orvanta
