#pragma once
// Makes the flash hold what a whole-chip erase followed by one write would leave (the write's
// data at its place, erased flash everywhere else), through the stub, one REGION at a time and
// only where the flash differs. For each region the chip's MD5 (of its first sector, then of the
// rest: see flash_holds) is compared with the digest of what the region is to hold: a region
// that already holds it is neither erased nor written; one
// that is to be blank is erased with ERASE_REGION; one that is to hold data is written as one
// zlib stream of FLASH_DEFL blocks (raw FLASH_DATA blocks where compression does not make it
// smaller), which the stub erases ahead of as it writes. At the end the chip's digests of the
// changed regions prove them, so that, with the regions proved unchanged, the whole flash is
// known to hold the target without a digest of the whole flash.
//
// A region whose request or reply is lost or damaged on the line, or whose erase or write the
// chip reports as failed (the stub reports a failed write with the command after the stream), is
// taken again from its start on a re-synced line, write_steps::ATTEMPTS times in all: a stream
// cannot be resumed inside, and erasing and writing a region again is harmless. So is a run of
// regions whose proof shows that the flash does not hold them. A region the line keeps failing
// steps the line down one rung (Recovery::step_down) and is taken again there; one the chip
// keeps failing ends the write. A digest the line lost counts as "differs"; one that got no
// answer at all is followed by a SYNC, so that nothing that erases goes to a chip that stopped
// answering.
// Used from the connection's thread; each step is bounded by its command's timeout.

#include "bootloader/chip/flash_geometry.h"
#include "bootloader/flash/write_steps.h"
#include "bootloader/loader/device.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvanta {

class DifferentialWriter final : public write_steps::RegionWrite {
public:
    // The unit the chip's digest compares: one 64 KiB erase block of common NOR parts.
    static constexpr std::uint32_t REGION = flash_geometry::REGION;

    // A write whose data starts at `offset`, over a flash of `flash_size` bytes; the stub runs.
    DifferentialWriter(Device& device, Recovery& recovery, std::uint32_t flash_size,
                       std::uint32_t offset);

    // The next bytes of the write, in order. Regions are settled as soon as their content is
    // known.
    void add(const QByteArray& data) override;
    // Every byte was handed in: the regions after the data are made erased, the last write's
    // status is collected, and the changed regions are proved. Returns the chip's digests that
    // show every region: those that proved a region unchanged, and those of the changed runs
    // taken after their writes. Throws when the flash does not hold what it should.
    WriteProof finish() override;

private:
    // The last region written, whose final status has not come back yet: the stub answers a
    // block before it writes it, and reports a failure with the command after it.
    struct Unsettled {
        std::uint32_t offset = 0;
        QByteArray target;
        bool compressed = false;
        int attempt = 1; // the try that wrote it
    };
    // A run of changed regions and what they are to hold.
    struct Changed {
        std::uint32_t start = 0;
        QByteArray target;
    };

    void _take_ready();
    void _region(std::uint32_t at, const QByteArray& target);
    // Erases or writes the region at `at` to hold `target`, from try `attempt` on.
    void _change(std::uint32_t at, const QByteArray& target, int attempt = 1);
    // Writes the unsettled region `failed` again, whose write the chip reported with `report`,
    // and collects its final status at once.
    void _rewrite(const Unsettled& failed, const write_steps::FlashOperationFailed& report);
    std::optional<QByteArray> _chip_md5(std::uint32_t at, std::uint32_t length);
    void _erase(std::uint32_t at, std::uint32_t length);
    // One stream of `target` at `at`; how it was packed is returned.
    bool _stream(std::uint32_t at, const QByteArray& target);
    void _end_stream();
    void _prove(const Changed& changed);
    protocol::Status _command(const commands::Command& command);
    // Runs `step` from try `attempt` until it succeeds; returns the try that did.
    template <class Step>
    int _attempts(std::uint32_t at, const QString& why, int attempt, Step step);

    Device& device_;
    Recovery& recovery_;
    std::uint32_t flash_size_;
    std::uint32_t next_ = 0; // start of the first region not settled yet
    QByteArray pending_;     // the target content from next_ on
    std::optional<Unsettled> unsettled_;
    std::vector<Changed> changed_;
    WriteProof proof_;
};

} // namespace orvanta
