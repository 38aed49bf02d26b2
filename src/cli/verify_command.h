#pragma once
// orvanta-backup-cli verify --file FILE: the image against the MD5 recorded in its
// backup_info.txt. Reads the disk only.

#include <QString>

namespace orvanta::cli {

// Exit status 0 when the image matches, 1 when not or when it cannot be checked.
int command_verify(const QString& file);

} // namespace orvanta::cli
