#pragma once
// The geometry of the SPI NOR flash parts ESP32 boards carry, as the client and the core count
// it.

#include <cstdint>

namespace orvanta::flash_geometry {

// The smallest erase unit, and the unit the core reads and writes in.
inline constexpr std::uint32_t SECTOR = 0x1000;
// One 64 KiB erase block: the unit region digests compare.
inline constexpr std::uint32_t REGION = 0x10000;
// One program page.
inline constexpr std::uint32_t PAGE = 0x100;
// The size assumed (and told to the chip) when neither the flash's id nor its SFDP table gives
// one.
inline constexpr std::uint32_t DEFAULT_SIZE = 4 * 1024 * 1024;

} // namespace orvanta::flash_geometry
