#pragma once
// A chip's own USB port (USB-Serial/JTAG, USB-OTG) leaves the system at every reset of the chip
// and comes back a moment later under the same name: at the end of each session, so between a
// device read and the restore after it, and between two commands in a row. Its name need not
// say what it is; its absence does.

#include "bootloader/bootloader_session.h"

#include <QString>

#include <chrono>
#include <memory>

namespace orvanta {

// How long a connect waits for a port that went away.
inline constexpr std::chrono::milliseconds PORT_RETURN_WAIT{5000};

// A session from `factory` on `port`. When the port cannot be opened because it is not there
// (a device path that is missing), waits for it to come back, up to `wait`, and tries again;
// a port that is there but cannot be opened fails at once. When the port stays away, throws
// the factory's own PortUnavailable error with "The port did not come back within N s."
// added. Names that are no path (COM3, a network port) are tried once.
std::unique_ptr<BootloaderSession>
open_when_back(const SessionFactory& factory, const QString& port, int attempts, int baud,
               std::chrono::milliseconds wait = PORT_RETURN_WAIT);

} // namespace orvanta
