#pragma once
// orvanta-backup-cli restore --port PORT --file FILE [--yes]: erases the device and writes a
// backup back to it, refused unless the device's MAC matches the backup's.

#include <QString>

namespace orvanta::cli {

// `yes`: no confirmation is asked. `terminal`: progress is drawn as a bar on standard error.
// Exit status 0, 1 on failure or when not confirmed, 128 + the signal's number when a signal
// stopped it.
int command_restore(const QString& port, const QString& file, bool yes, bool terminal);

} // namespace orvanta::cli
