#pragma once
// The rules by which ports are named on each system, as pure functions of the platform so that
// each can be tested anywhere: which bridge a USB id is, which of macOS's two device files of a
// port to list, and how Windows opens a COM port.

#include "bootloader/link/serial_link.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta {

enum class PortPlatform { Linux, MacOS, Windows };
// The platform this program was built for.
PortPlatform this_platform();

// What leads to the chip, for a user: "a CP2102(N)/CP2104 USB-UART bridge (10C4:EA60)", "the
// chip's own USB port, USB-Serial/JTAG (303A:1001)", "an unknown FTDI bridge (0403:6020)", "no
// USB id (a built-in UART, a pseudo-terminal, or a system that does not tell)".
QString bridge_text(const std::optional<UsbId>& id);

// macOS offers each serial device twice: /dev/cu.NAME (call-up: opens at once) and
// /dev/tty.NAME (dial-in: waits for a carrier, which a USB bridge may never raise). Whether the
// port at `location` is listed among `all` the system's device paths: not a tty. one whose cu.
// twin is there; elsewhere every port is.
bool listed_port(const QString& location, const QStringList& all, PortPlatform platform);

// The name to open `port` by: on Windows a COM port beyond COM9 opens only through the device
// namespace, so every "COMn" (any case) becomes "\\.\COMn"; other names and other systems are
// left as they are.
QString device_path(const QString& port, PortPlatform platform);
// Whether `a` and `b` name the same port: on Windows COM names compare without case and
// without the "\\.\" prefix.
bool same_port_name(const QString& a, const QString& b, PortPlatform platform);

} // namespace orvanta
