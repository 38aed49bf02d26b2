#pragma once
// orvanta-backup-cli inspect FILE: what a whole-flash image holds (its bootloader, partition
// table, apps and the one that boots), from a firmware_full.bin or a backup set's folder. Reads
// the file only; no device is involved.

#include "core/image_inspect.h"

#include <QJsonObject>
#include <QString>

namespace orvanta::cli {

// Exit status: 0 when the image was read, whatever it holds (a damaged table included); 1 when
// the file cannot be read.
int command_inspect(const QString& file);

// The facts of an inspected image, as inspect's --json gives them.
QJsonObject image_report_json(const ImageReport& report);

// "blink 1.2.0": a firmware's project and version.
QString firmware_text(const AppDescription& firmware);

} // namespace orvanta::cli
