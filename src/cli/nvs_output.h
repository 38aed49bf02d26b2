#pragma once
// The NVS section of inspect (from a file or from a device): per NVS partition, each key's
// namespace, name, type and value, secrets hidden unless revealed, and the problems found; and
// the "nvs" and "nvs_problems" lists of --json.

#include "core/nvs_reader.h"

#include <QJsonArray>
#include <QList>

namespace orvanta::cli {

// Result lines for each partition.
void print_nvs(const QList<NvsPartition>& partitions, bool reveal);

// {"nvs": [{"partition", "namespace", "key", "type", "value", "masked"}...],
//  "nvs_problems": [{"partition", "offset", "problem"}...]}; offsets are the flash's.
QJsonObject nvs_json(const QList<NvsPartition>& partitions, bool reveal);

// A key's value as --json gives it: a number for an integer, the text of a string, the
// lowercase hex of a blob's bytes.
QJsonValue nvs_json_value(const NvsEntry& entry);

} // namespace orvanta::cli
