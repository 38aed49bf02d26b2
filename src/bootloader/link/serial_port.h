#pragma once
// The real serial port behind the SerialLink interface (QSerialPort, plus the system's port list
// for its USB id and the port-access hints for its errors).

#include "bootloader/link/serial_link.h"

#include <QString>

#include <memory>
#include <optional>

namespace orvanta {

// The real port. The QSerialPort inside is created on the calling thread and must only be used
// there. Its USB id is the system's, or `usb_id` where the caller knows better. A name of the
// form rfc2217://HOST:PORT is a remote port (rfc2217_link.h) instead.
std::unique_ptr<SerialLink> make_serial_link(const QString& port_name,
                                             std::optional<UsbId> usb_id = std::nullopt);

} // namespace orvanta
