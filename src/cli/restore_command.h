#pragma once
// orvanta-backup-cli restore --port PORT --file FILE [--partition NAME[,NAME...]] [--yes]: erases
// the device (or only the named partitions) and writes a backup back to it, refused unless the
// device's MAC matches the backup's.

#include <QString>

#include <optional>

namespace orvanta::cli {

// `partitions`: the comma-separated names to put back, or nothing for the whole flash. `yes`: no
// confirmation is asked. `terminal`: progress is drawn as a bar on standard error.
// Exit status 0, 1 on failure or when not confirmed, 128 + the signal's number when a signal
// stopped it.
int command_restore(const QString& port, const QString& file,
                    const std::optional<QString>& partitions, bool yes, bool terminal);

} // namespace orvanta::cli
