#pragma once
// The operations the core uses to talk to an ESP32's ROM serial bootloader or to the flasher
// stub running on it. A session owns one open serial port and is used from one worker thread at
// a time. Every operation is bounded by its own timeout; failures throw BootloaderError (see
// errors.h) with a kind and a text a user can act on.

#include "bootloader/flash/attempts.h"
#include "bootloader/flash/write_proof.h"
#include "bootloader/link/link_policy.h"
#include "bootloader/wire/errors.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orvanta {

// What the loader that answers a session can do.
struct Capabilities {
    bool stub = false;             // the flasher stub runs (else the ROM loader alone)
    bool whole_chip_erase = false; // ERASE_FLASH (erase_all works without it, through the ROM)
    bool streaming_reads = false;  // READ_FLASH with its digest (else 64-byte READ_FLASH_SLOW)
    bool compressed_writes = true; // FLASH_DEFL_*
    bool on_chip_digest = true;    // SPI_FLASH_MD5
    // A restore is a write of only the changed regions (write_image): writes_changed_regions
    // holds for an image the flash holds, and the link policy does not say no
    // (LinkPolicy::skip_unchanged).
    bool changed_regions = false;

    // The loader's capabilities with a known flash size, where the link policy allows a write of
    // only the changed regions.
    static Capabilities of(bool stub_running) { return of(stub_running, true, true); }
    static Capabilities of(bool stub_running, bool flash_size_known, bool skip_unchanged);
    bool operator==(const Capabilities&) const = default;
};

// The one rule for a write of only the changed regions (write_image): the flasher stub runs and
// the flash size is known and holds `size` bytes from `offset`. The sessions refuse write_image
// where it does not hold; a restore writes that way where it holds and the session's
// capabilities say changed_regions.
inline bool writes_changed_regions(bool stub_running, std::optional<std::uint32_t> flash_size,
                                   std::uint32_t offset, std::uint64_t size) {
    return stub_running && flash_size && std::uint64_t(offset) + size <= *flash_size;
}

inline Capabilities Capabilities::of(bool stub_running, bool flash_size_known,
                                     bool skip_unchanged) {
    Capabilities c;
    c.stub = stub_running;
    c.whole_chip_erase = stub_running;
    c.streaming_reads = stub_running;
    // writes_changed_regions holds for every image the flash holds.
    c.changed_regions = skip_unchanged && stub_running && flash_size_known;
    return c;
}

// The error a session refuses write_image with where writes_changed_regions does not hold.
inline BootloaderError changed_regions_refused() {
    return BootloaderError(ErrorKind::Unsupported,
                           QStringLiteral("A write of only the changed regions needs the flasher "
                                          "stub and a known flash size that holds the image"));
}

// The chip's security features, as its eFuses (or its ROM's GET_SECURITY_INFO) tell them.
struct SecurityFacts {
    // The flash holds ciphertext under a key only this chip has: an image of it restores to
    // this chip alone.
    bool flash_encryption = false;
    bool secure_boot = false;
    // The ROM loader refuses register and flash reads, digests and the flasher stub.
    bool secure_download = false;
    bool operator==(const SecurityFacts&) const = default;
};

class BootloaderSession {
public:
    virtual ~BootloaderSession() = default;

    // What the loader that answers this session can do. It changes only when the stub is lost
    // and cannot be started again, or after hard_reset.
    virtual Capabilities capabilities() const = 0;
    // Runs the SYNC handshake again on the open port.
    virtual void resync() = 0;
    // The part and its revision: "ESP32-D0WD-V3 (revision v3.0)", "ESP32-S3 (QFN56) (revision
    // v0.2)".
    virtual QString describe_chip() = 0;
    // The six factory MAC bytes from eFuse.
    virtual QByteArray read_factory_mac() = 0;
    // The SPI flash RDID word: manufacturer in bits 0-7, type 8-15, capacity code 16-23.
    virtual std::uint32_t read_jedec_id() = 0;
    // The flash size the RDID word gives by the flash makers' capacity tables; nothing when no
    // table knows it (or the flash did not answer).
    virtual std::optional<std::uint32_t> flash_size() = 0;
    // The flash part's whole size when it is larger than what this session's loader can
    // address (its 24-bit addresses end at 16 MB); flash_size() is then the part it reaches, and
    // every read, digest, erase and write stays within it. Nothing when it reaches all.
    virtual std::optional<std::uint32_t> flash_part_size() { return std::nullopt; }
    // The chip's security features; nothing when this session could not ask the chip.
    virtual std::optional<SecurityFacts> security() { return std::nullopt; }
    // Whether this session can estimate the crystal; crystal_mhz() throws when it cannot.
    virtual bool has_crystal_mhz() const = 0;
    virtual int crystal_mhz() = 0;
    // Uploads and starts the flasher stub; the returned session speaks the stub protocol on the
    // same port (this one must not be used afterwards). Throws when the stub cannot be started;
    // LinkLost when the chip then answers the ROM loader no more either.
    virtual std::unique_ptr<BootloaderSession> start_stub() = 0;
    // Exactly `length` verified bytes from `offset`, or throws.
    virtual QByteArray read_region(std::uint32_t offset, std::uint32_t length) = 0;
    // What an earlier copy of the flash holds in the 64 KiB region at (offset, length), or
    // nothing. With it, read_region proves each region against the copy by the chip's own
    // digest, as it proves erased regions, and returns the copy's bytes for a region that
    // matches instead of reading them over the line. Where the stub does not run, or regions are
    // not proved (LinkPolicy::skip_erased off), it changes nothing.
    using EarlierCopy =
        std::function<std::optional<QByteArray>(std::uint32_t offset, std::uint32_t length)>;
    virtual void read_unchanged_from(EarlierCopy copy) { (void)copy; }
    // The whole flash, erased before this returns: ERASE_FLASH through the stub; through the ROM
    // loader, which has no whole-chip erase, FLASH_BEGIN over the whole flash (as slow as the
    // chip's erase).
    virtual void erase_all() = 0;
    // A plain write of `size` bytes at `offset`: every block is written as it comes, over flash
    // that is erased as the write goes (the stub and the ROM erase each sector ahead of the
    // data); what else the flash holds stays. Blocks follow in order, then end_write.
    virtual void begin_write(std::uint32_t offset, std::uint32_t size) = 0;
    // `seq` counts 4096-byte blocks from 0 since begin_write.
    virtual void write_block(const QByteArray& data, std::uint32_t seq) = 0;
    // Once every block was handed in: the write is finished on the chip.
    virtual void end_write() = 0;
    // Makes the whole flash hold what erase_all followed by a write of `image` at `offset` would
    // leave (erased flash everywhere else), changing only what differs: the chip's digest of
    // each 64 KiB region is compared with what the region is to hold, and only the regions that
    // differ are erased and written. Needs the stub and a known flash size that holds the image.
    // `progress` follows the image in 4096-byte steps; a stop it throws at a 64 KiB boundary of
    // the image ends the write there, with the image before it on the chip and the flash after
    // it as it was. Returns the chip's digests that show what the flash holds.
    virtual WriteProof write_image(std::uint32_t offset, const QByteArray& image,
                                   const WriteProgress& progress) = 0;
    // write_image over [offset, offset + image.size()) alone: the range starts on a 64 KiB
    // region and ends on one (or at the flash's end), only its regions that differ from `image`
    // are erased and written, and the flash outside it is neither compared nor touched. Same
    // needs and same stops as write_image; where the session has no such write, it throws
    // changed_regions_refused().
    virtual WriteProof write_range(std::uint32_t offset, const QByteArray& image,
                                   const WriteProgress& progress) {
        (void)offset;
        (void)image;
        (void)progress;
        throw changed_regions_refused();
    }
    // The MD5 of [offset, offset + length), as 16 raw bytes: the chip's own SPI_FLASH_MD5. The
    // one exception is [0, length) right after this session's stub reads returned all of it in
    // order, each window proved by a digest the chip sent with it, with nothing written since:
    // that is the MD5 of the bytes read, the digest the chip would give. Nothing that was written
    // is ever answered from the host's own record of it.
    virtual QByteArray flash_md5(std::uint32_t offset, std::uint32_t length) = 0;
    // Every digest the chip computed that this session's reads relied on since the flash last
    // changed: each streamed read window's, each range proved erased, each region proved to hold
    // the earlier copy (read_unchanged_from), each ROM read's check region. Each says what the
    // flash holds over its range, so that what was made of the reads (an image on disk) can be
    // checked against the chip's own word, range by range, without asking the chip again.
    // Ranges may overlap. Empty where the session keeps no such record.
    virtual std::vector<WriteProof::Digest> chip_digests() const { return {}; }
    // Whether this session (or the session it replaced) may have changed the flash: a command
    // that erases or writes went to the chip and the chip did not refuse it unread. That is an
    // acknowledged one, one the chip reported as failed in the flash (it may have erased part of
    // it), and one whose answer was lost or damaged. False means the flash is certainly as it
    // was when the session opened, whatever was asked of it.
    virtual bool flash_changed() const = 0;
    // The line rate the port runs at now; nothing where the session does not tell.
    virtual std::optional<int> line_rate() const { return std::nullopt; }
    // Pulses EN so the chip boots its firmware. Does nothing on a port without modem lines.
    virtual void hard_reset() = 0;
    virtual bool is_open() const = 0;
    // Closes the port if it is open; never throws.
    virtual void close() noexcept = 0;
};

// The connection attempts the core opens a session with, each with a reset where the port has
// modem lines (the client's one count of them).
constexpr int SESSION_CONNECT_ATTEMPTS = attempts::CONNECT_ATTEMPTS;

// How the core obtains a session: (port device name, connection attempts, initial baud).
// Tests and the demo hand in their own; the product uses open_session.
using SessionFactory =
    std::function<std::unique_ptr<BootloaderSession>(const QString& port, int attempts, int baud)>;

// Opens `port` at `baud`, resets the chip into download mode, syncs, detects the chip and
// attaches its flash; up to `attempts` tries, each with a reset. Once the stub runs, the line
// follows the default LinkPolicy's transfer rates. Throws BootloaderError.
std::unique_ptr<BootloaderSession> open_session(const QString& port, int attempts, int baud);
// The same with another link policy.
std::unique_ptr<BootloaderSession> open_session_with(const QString& port, int attempts, int baud,
                                                     const LinkPolicy& policy);
// open_session_with `policy`, as a factory for the core.
SessionFactory session_factory(LinkPolicy policy);

} // namespace orvanta
