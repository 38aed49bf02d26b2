#pragma once
// The CLI's commands on partitions by name: extract (one partition's bytes out of a backup set,
// no device involved) and restore --partition (named partitions put back, the rest of the flash
// left as it is). Results go to standard output, progress and failures to standard error.

#include "core/device_manager.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta::cli {

// Exit status 0 when the file was written, 1 when not.
int command_extract(const QString& file, const QString& partition,
                    const std::optional<QString>& output);

// The names a --partition value gives: "nvs,ota_0" -> {"nvs", "ota_0"}.
QStringList partition_list(const QString& value);

// restore --partition, once the names were checked against the set (check_partition_request)
// and the device read: asks unless `yes`, restores, reports. The exit statuses of a whole
// restore: 0, 1, or 128 + the signal that stopped it.
int command_restore_partitions(const QString& port, const QString& file, const QStringList& names,
                               const ChipInfo& device, bool yes, bool terminal);

// Why restore --partition must refuse before the device is touched (an unknown name, the
// bootloader or the table named, a set whose table cannot be read), written to standard error
// and to --json, or nothing.
bool refuse_partition_request(const QString& port, const QString& file, const QStringList& names);

} // namespace orvanta::cli
