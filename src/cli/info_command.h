#pragma once
// orvanta-backup-cli info --port PORT: the chip type, MAC address, flash size, crystal and
// security features.

#include <QString>

namespace orvanta::cli {

// Exit status 0 when the device was read, 1 when not.
int command_info(const QString& port);

} // namespace orvanta::cli
