#pragma once
// Whether a range of the flash already holds given bytes, asked of the chip by its own digests
// (SPI_FLASH_MD5 runs at about 2 MB/s on the chip, far faster than the line carries the bytes).
// Pure logic over a digest function; used by the reader (is a region erased?) and by the
// differential writer (does a region hold its part of the image?).

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvanta {

// The chip's MD5 of [offset, offset + length), or nothing when the line lost it.
using ChipDigest =
    std::function<std::optional<QByteArray>(std::uint32_t offset, std::uint32_t length)>;

// Whether the flash at `offset` holds `expected`. The first 4 KiB sector is asked first: a
// region that differs mostly differs there already, and then the digest of the rest, which
// costs the chip sixteen times as long, is not needed. A digest the line lost counts as "does
// not hold".
bool flash_holds(std::uint32_t offset, const QByteArray& expected, const ChipDigest& digest);

} // namespace orvanta
