#pragma once
// Reads flash through the open connection. With the stub, when the flash size is known, the chip
// first proves 64 KiB regions erased by their MD5 (SCAN_BATCH regions ahead of the read; the
// first sector's digest, then the rest's, so a region with data costs the chip one sector's); an
// erased region is filled here and never crosses the line. A region with data right before an
// erased one (the end of a partition's contents, mostly), or one whose first sector is erased,
// has its erased end found the same way, in sectors, and only its data is read; an erased first
// sector is not read either. Given an earlier copy of the flash, a
// region is first proved against the copy the same way, and one that matches is taken from the
// copy. Other sequential requests are served
// from read-ahead windows of about 1.5 s of line time (4 to 64 packets of 4096 bytes, never past
// the flash), each one READ_FLASH in strict lock-step with its own MD5. With the ROM: 64-byte
// READ_FLASH_SLOW blocks, each 4 KiB region checked against the chip's SPI_FLASH_MD5. Line faults
// (no reply, damaged data) are retried as the attempts policy says (attempts.h), per window or
// block; a refusal or a lost link ends the read at once. Used from the connection's thread; blocks
// at most the attempts' timeouts per window.

#include "bootloader/chip/flash_geometry.h"
#include "bootloader/flash/attempts.h"
#include "bootloader/flash/recovery.h"
#include "bootloader/flash/region_check.h"
#include "bootloader/flash/write_proof.h"
#include "bootloader/loader/device.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orvanta {

class FlashReader {
public:
    static constexpr std::uint32_t READ_PACKET = 4096;
    // ROM reads are checked against the chip's digest in regions of this size.
    static constexpr std::uint32_t ROM_CHECK_REGION = 4096;
    static constexpr std::uint32_t REGION = flash_geometry::REGION;
    static constexpr std::uint32_t SCAN_BATCH = 16;

    FlashReader(Device& device, Recovery& recovery) : device_(device), recovery_(recovery) {}

    // Exactly `length` verified bytes from `offset`, or throws BootloaderError.
    QByteArray read(std::uint32_t offset, std::uint32_t length);
    // One streamed READ_FLASH of `length` bytes from `offset`, checked against the chip's MD5;
    // no retries, no read-ahead. Stub only.
    QByteArray read_window(std::uint32_t offset, std::uint32_t length) {
        return _read_window(offset, length);
    }
    // What an earlier copy of the flash holds in the region at (offset, length), or nothing.
    using EarlierCopy =
        std::function<std::optional<QByteArray>(std::uint32_t offset, std::uint32_t length)>;
    // Regions not yet proved are proved against `copy` first (see the file's note).
    void use_earlier_copy(EarlierCopy copy) {
        copy_ = std::move(copy);
        cache_.clear();
        scanned_.clear();
    }
    // Forgets the read-ahead window (after anything that may change the line).
    void invalidate() { cache_.clear(); }
    // Forgets everything known about the flash's content (after anything that may change it).
    void forget_flash() {
        cache_.clear();
        proofs_.clear();
        scanned_.clear();
        verified_end_ = 0;
        verified_md5_.reset();
        verified_result_.reset();
    }
    // The MD5 of [0, length) when every byte of it was returned by read() in order, each proved
    // by a digest the chip computed (a read window's or a proved region's), and the flash was
    // not changed since: the chip's own digest of that range would be the same.
    std::optional<QByteArray> verified_md5(std::uint32_t length);

    // Every chip digest a read relied on since the flash was last forgotten, in the order they
    // came: each read window's, each range proved erased, each region proved to hold the earlier
    // copy, each ROM check region. Each says what the flash holds over its range; the ranges may
    // overlap (a window read again after a line fault).
    const std::vector<WriteProof::Digest>& proofs() const { return proofs_; }

    // Packets per streamed read window at `baud`: about 1.5 s of line time, 4 to 64 packets.
    static std::uint32_t window_packets(int baud);

private:
    void _fetch_window(std::uint32_t offset, std::uint32_t length, std::uint32_t needed);
    QByteArray _read_window(std::uint32_t offset, std::uint32_t length);
    void _abort_stream(std::uint32_t offset);
    QByteArray _rom_read_checked(std::uint32_t offset, std::uint32_t length);
    QByteArray _rom_read(std::uint32_t offset, std::uint32_t length);
    static attempts::Handlers _rom_handlers(std::uint32_t pos);
    // What the chip proved a region to hold: erased flash, or the earlier copy's bytes; or, in
    // a region with data, that it is erased up to `erased_to` and from `erased_from` to its end
    // (sector-aligned offsets within the region).
    struct Proof {
        bool erased = false;
        QByteArray copy; // empty unless the region holds these bytes
        std::uint32_t erased_to = 0;
        std::optional<std::uint32_t> erased_from;
        bool proved() const { return erased || !copy.isEmpty(); }
    };
    // The proof of the region holding `offset`; scans a batch when it is not known.
    Proof& _proof(std::uint32_t offset);
    void _scan(std::uint32_t region);
    // Where the erased end of a region with data begins, by halving; nothing when its last
    // sector holds data.
    std::optional<std::uint32_t> _erased_tail(std::uint32_t at, std::uint32_t length,
                                              const ChipDigest& digest) const;
    void _note_verified(std::uint32_t offset, const QByteArray& bytes);
    void _note_proof(std::uint32_t offset, std::uint32_t length, const QByteArray& md5) {
        proofs_.push_back({offset, length, md5});
    }
    // The range [offset, offset + length) proved erased.
    void _note_erased(std::uint32_t offset, std::uint32_t length);

    Device& device_;
    Recovery& recovery_;
    std::uint32_t cache_offset_ = 0;
    QByteArray cache_;
    std::map<std::uint32_t, Proof> scanned_; // region index -> what it was proved to hold
    EarlierCopy copy_;
    Proof unproved_; // what _proof hands out where nothing is proved
    std::uint32_t verified_end_ = 0;
    std::unique_ptr<QCryptographicHash> verified_md5_;
    std::optional<QByteArray> verified_result_; // the digest once taken; nothing is added after
    std::vector<WriteProof::Digest> proofs_;
};

} // namespace orvanta
