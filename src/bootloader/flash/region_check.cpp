#include "bootloader/flash/region_check.h"

#include "bootloader/chip/flash_geometry.h"

#include <QCryptographicHash>

namespace orvanta {

namespace {
constexpr qsizetype FIRST_SECTOR = flash_geometry::SECTOR;
} // namespace

bool flash_holds(std::uint32_t offset, const QByteArray& expected, const ChipDigest& digest) {
    const auto holds = [&](qsizetype from, qsizetype length) {
        const auto chip = digest(offset + std::uint32_t(from), std::uint32_t(length));
        return chip && *chip == QCryptographicHash::hash(expected.mid(from, length),
                                                         QCryptographicHash::Md5);
    };
    const qsizetype first = std::min(FIRST_SECTOR, expected.size());
    if (!holds(0, first))
        return false;
    return expected.size() == first || holds(first, expected.size() - first);
}

} // namespace orvanta
