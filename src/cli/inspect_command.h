#pragma once
// orvanta-backup-cli inspect FILE: what a whole-flash image holds (its bootloader, partition
// table, apps and the one that boots, the keys of its NVS partitions), from a firmware_full.bin
// or a backup set's folder. Reads the file only; no device is involved.
// orvanta-backup-cli inspect --port PORT: the device's partition table and NVS partitions, read
// from its flash (nothing is written, no backup set is made).

#include "core/image_inspect.h"

#include <QJsonObject>
#include <QString>

namespace orvanta::cli {

// Exit status: 0 when the image was read, whatever it holds (a damaged table included); 1 when
// the file cannot be read. Secret keys' values are shown only when `reveal`.
int command_inspect(const QString& file, bool reveal = false);

// Exit status: 0 when the device's table and NVS partitions were read, 1 when not.
// `terminal`: progress is drawn as a bar on standard error.
int command_inspect_port(const QString& port, bool reveal, bool terminal);

// The facts of an inspected image, as inspect's --json gives them.
QJsonObject image_report_json(const ImageReport& report);

// "blink 1.2.0": a firmware's project and version.
QString firmware_text(const AppDescription& firmware);

} // namespace orvanta::cli
