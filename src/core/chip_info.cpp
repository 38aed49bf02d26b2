#include "core/chip_info.h"

namespace orvanta {

namespace {

const QString CHIP_TYPE = QStringLiteral("chip_type");
const QString MAC_ADDRESS = QStringLiteral("mac_address");
const QString FLASH_SIZE = QStringLiteral("flash_size");
const QString CRYSTAL_FREQ = QStringLiteral("crystal_freq");
const QString FLASH_SIZE_ASSUMED = QStringLiteral("flash_size_assumed");
const QString FLASH_ENCRYPTION = QStringLiteral("flash_encryption");
const QString SECURE_BOOT = QStringLiteral("secure_boot");

// The map's flash size, or nothing when it is not a usable size.
std::optional<qint64> usable_flash_size(const QVariantMap& map) {
    bool ok = false;
    const qint64 size = map.value(FLASH_SIZE).toLongLong(&ok);
    // A size of 0 would make an empty image that verifies against nothing.
    if (!ok || size <= 0 || size > 0xFFFFFFFFLL) {
        return std::nullopt;
    }
    return size;
}

} // namespace

QVariantMap chip_info_map(const ChipInfo& info) {
    QVariantMap map{{CHIP_TYPE, info.chip_type},
                    {MAC_ADDRESS, info.mac_address},
                    {FLASH_SIZE, info.flash_size},
                    {CRYSTAL_FREQ, info.crystal_freq}};
    if (info.flash_size_assumed) {
        map.insert(FLASH_SIZE_ASSUMED, true);
    }
    if (info.security && info.security->flash_encryption) {
        map.insert(FLASH_ENCRYPTION, true);
    }
    if (info.security && info.security->secure_boot) {
        map.insert(SECURE_BOOT, true);
    }
    return map;
}

ChipInfo chip_info_from_map(const QVariantMap& map) {
    ChipInfo info;
    info.chip_type = map.value(CHIP_TYPE).toString();
    info.mac_address = map.value(MAC_ADDRESS).toString();
    info.flash_size = usable_flash_size(map).value_or(0);
    info.crystal_freq = map.value(CRYSTAL_FREQ).toInt();
    info.flash_size_assumed = map.value(FLASH_SIZE_ASSUMED).toBool();
    const bool encryption = map.value(FLASH_ENCRYPTION).toBool();
    const bool secure_boot = map.value(SECURE_BOOT).toBool();
    // The map names only what is on; nothing said is not the same as "all off".
    if (encryption || secure_boot) {
        SecurityFacts security;
        security.flash_encryption = encryption;
        security.secure_boot = secure_boot;
        info.security = security;
    }
    return info;
}

std::optional<QString> flash_size_problem(const QVariantMap& map) {
    if (!map.contains(FLASH_SIZE) || usable_flash_size(map)) {
        return std::nullopt;
    }
    return QStringLiteral("Invalid flash size in the device facts: %1")
        .arg(map.value(FLASH_SIZE).toString());
}

} // namespace orvanta
