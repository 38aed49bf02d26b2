#pragma once
// orvanta-backup-cli backup --port PORT [--output DIR]: the whole flash into a new backup set.

#include <QString>

#include <optional>

namespace orvanta::cli {

// `output`: the backup root; nothing for ~/Documents/OrvantaBackups. `terminal`: progress is
// drawn as a bar on standard error. Exit status 0, 1 on failure, 128 + the signal's number when
// a signal stopped it.
int command_backup(const QString& port, const std::optional<QString>& output, bool terminal);

} // namespace orvanta::cli
