#pragma once
// The facts read from a chip, as the core passes them around, and the string-keyed chip_info
// map the front-ends hold. The map is built from a ChipInfo at the edge and read back into one
// once, where a caller hands a map to the core.

#include "bootloader/bootloader_session.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace orvanta {

struct ChipInfo {
    QString chip_type;     // empty when nothing names it
    QString mac_address;   // "aa:bb:cc:01:02:03"; empty when not known
    qint64 flash_size = 0; // bytes; 0 when not known
    int crystal_freq = 0;  // MHz
    // Neither the flash's id nor its SFDP table told the size: flash_size is the 4 MB default.
    bool flash_size_assumed = false;
    // The chip's security features; nothing when the chip could not be asked.
    std::optional<SecurityFacts> security;

    bool flash_encryption() const { return security && security->flash_encryption; }
};

// The four-key chip_info map ("chip_type", "mac_address", "flash_size", "crystal_freq"), with
// "flash_size_assumed", "flash_encryption" and "secure_boot" where they are true.
QVariantMap chip_info_map(const ChipInfo& info);

// The facts of a chip_info map. A missing key leaves its field empty (0 for numbers); a
// "flash_size" that is no positive number of at most 4 GiB reads as not known.
ChipInfo chip_info_from_map(const QVariantMap& map);

// Why the map's "flash_size" cannot size a backup ("Invalid flash size in the device facts:
// ..."), or nothing when it is absent or usable.
std::optional<QString> flash_size_problem(const QVariantMap& map);

} // namespace orvanta
