#pragma once
// DTR/RTS sequences that reset a board into the ROM download mode or into its firmware. On the
// usual auto-reset circuit DTR drives the boot strap pin and RTS the EN pin (asserted = low).
// The USB-Serial/JTAG peripheral has no such pins: it reads the (DTR, RTS) pair as requests,
// where (1,0) asks for the download mode on the next reset, (0,1) holds the chip in reset and
// (0,0) withdraws the request.

#include "bootloader/chip/usb_ports.h"
#include "bootloader/link/serial_link.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvanta {

enum class ResetKind { Classic, UnixTight, UsbSerialJtag };

// What kind of port leads to the chip, from its USB id (chip/usb_ports.h).
PortKind port_kind(const std::optional<UsbId>& id);
// The chip's own USB port: it disappears and comes back when the chip resets.
inline bool is_native(PortKind kind) {
    return kind != PortKind::Bridge;
}
// Whether the port may be gone for a moment after a reset: a native port, or, where the
// system gives no USB id, a port named like a USB CDC-ACM device (ttyACM*, cu.usbmodem*), which
// is how the chips' own USB ports appear.
bool may_vanish_on_reset(PortKind kind, const QString& port_name);

struct ResetStrategy {
    ResetKind kind;
    // How long BOOT stays low after EN rises: 50 ms normally, 550 ms for slow RC circuits.
    std::chrono::milliseconds boot_hold;
};

// The order in which connection attempts cycle through the strategies on this platform.
std::vector<ResetStrategy> reset_strategies();
// The strategies for a port of `kind`: USB-Serial/JTAG reads DTR and RTS as requests and has
// a sequence of its own; the other kinds use the platform's order.
std::vector<ResetStrategy> reset_strategies(PortKind kind);

// The strategies attempt `attempt` (from 0) of `attempts` tries, so that every strategy gets its
// turn within the attempts: one each, in turn, when there are attempts enough; otherwise the
// later attempts take two or more, and the first ones the quickest alone.
std::vector<ResetStrategy> strategies_for_attempt(int attempt, int attempts,
                                                  PortKind kind = PortKind::Bridge);

struct AttemptOutcome {
    bool answered = false; // the chip answered after one of the resets
    bool reset = false;    // the port has modem lines and at least one reset went out
};

// One connection attempt: each of its strategies resets the chip into the loader and then
// `answered` is asked whether it answers; it stops at the first that does. Without modem lines
// nothing can be reset and `answered` is asked once.
AttemptOutcome reset_and_try(ModemLines& lines, int attempt, int attempts, PortKind kind,
                             const std::function<bool()>& answered);

// Resets the chip with the boot pin low so it starts the ROM loader. False when the port has
// no modem lines; nothing was changed then.
bool reset_into_download(ModemLines& lines, const ResetStrategy& strategy);

// Pulses EN with the boot pin high, so the chip runs its firmware. False without modem lines.
// Over USB-OTG the ROM's USB stack needs longer in and after the reset before it takes the
// next line change, so EN is held and followed by a longer pause there.
bool reset_into_firmware(ModemLines& lines, PortKind kind = PortKind::Bridge);

} // namespace orvanta
