#pragma once
// orvanta-backup-cli compare --port PORT --file FILE: whether the device still holds its backup,
// by the chip's digests; names the regions and partitions that differ and, inside an NVS
// partition, the keys (read from the device). The flash is not changed.

#include <QString>

namespace orvanta::cli {

constexpr int EXIT_DIFFERENT = 3;

// Exit status: 0 identical, EXIT_DIFFERENT when the device differs, 1 when the comparison
// could not be made. `terminal`: progress is drawn as a bar on standard error. Secret keys'
// values are shown only when `reveal`.
int command_compare(const QString& port, const QString& file, bool terminal, bool reveal = false);

} // namespace orvanta::cli
