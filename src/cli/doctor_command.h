#pragma once
// orvanta-backup-cli doctor --port PORT: every check a connection depends on, in order (the port,
// permissions, another program holding it, the bridge, what the port carries at the connect
// rate and after each reset sequence, SYNC, the chip's facts, the highest rate the stub holds),
// printed as a report. Nothing is written to the flash.

#include <QString>

namespace orvanta::cli {

// Exit status: 0 when the device answered, 1 otherwise.
int command_doctor(const QString& port);

} // namespace orvanta::cli
