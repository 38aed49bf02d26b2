#pragma once
// The two ways a session writes the flash, and what the changed-regions way hands back: the
// chip's own digests of what the flash holds afterwards, so that the caller checks the result
// against its image itself instead of trusting the writer's word. Pure data, no I/O.

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace orvanta {

// How a write reaches the flash.
enum class WriteStrategy {
    // Every block is written as it comes, over flash that is erased as the write goes (the stub
    // and the ROM erase each sector ahead of the data). What else the flash holds stays.
    Plain,
    // The whole flash is made to hold what erase_all followed by this write would leave: the
    // write's bytes at their place, erased flash everywhere else. The chip's digest of each
    // 64 KiB region is compared with what the region is to hold, and only the regions that
    // differ are erased and written. Regions are settled in order as their bytes arrive, so a
    // write given up part way leaves the regions before it settled and the rest as they were.
    ChangedRegions,
};

// What a ChangedRegions write shows of the flash once it is done: digests the chip computed
// (SPI_FLASH_MD5), each of one range, taken after the write had reached that range. Their
// ranges do not overlap; with every region of the flash settled they cover all of it.
struct WriteProof {
    struct Digest {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        QByteArray md5; // 16 raw bytes, as the chip sent them
        bool operator==(const Digest&) const = default;
    };
    std::vector<Digest> digests;

    // Whether the digests, in order of their offsets, cover [0, target.size()) without a gap and
    // each matches the MD5 of `target` over its range; a range past the end of `target` stands
    // for erased flash (0xFF).
    bool shows(const QByteArray& target) const;
};

} // namespace orvanta
