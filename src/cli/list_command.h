#pragma once
// orvanta-backup-cli list [--output DIR]: the backup sets under the backup root, grouped by
// device MAC, each with its time, chip, flash size, state and firmware. Reads the disk only.

#include <QString>

#include <optional>

namespace orvanta::cli {

// `output`: the backup root; nothing for ~/Documents/OrvantaBackups. Exit status 0 (a root that
// does not exist holds no sets), 1 when `output` names something that is not a folder.
int command_list(const std::optional<QString>& output);

} // namespace orvanta::cli
