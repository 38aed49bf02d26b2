#pragma once
// Makes the flash hold what a whole-chip erase followed by one write would leave (the write's
// data at its place, erased flash everywhere else), through the stub, changing only the REGIONs
// that differ. For each region the chip's MD5 (of its first sector, then of the rest: see
// flash_holds) is compared with the digest of what the region is to hold: a region that already
// holds it is neither erased nor written. A run of consecutive regions that differ and are to
// hold data (up to RUN_REGIONS) goes as one zlib stream of FLASH_DEFL blocks (raw FLASH_DATA
// blocks where compression does not make it smaller), so that the stub erases ahead of the data
// while the line carries the next blocks, with no command between the regions. A run of regions
// that are to be blank is erased with one ERASE_REGION: inside a stream the stub would program
// their 64 KiB of 0xFF after erasing them, which costs a chip about as long again. Each region's
// part of a stream ends on a block of its own (the compressor is flushed there), so everything up
// to a region's end is on the chip once its blocks are answered, and a stop there leaves the next
// region untouched. Each stream is ended (FLASH_DEFL_END) before the regions after it are
// reported settled. At the end the chip's digests of the changed runs prove them, so that, with
// the regions proved unchanged, the whole flash is known to hold the target without a digest of
// the whole flash; every digest that does so is handed back as the WriteProof.
//
// A run whose request or reply is lost or damaged on the line, or whose write the chip reports
// as failed with the block after it, is taken again in a new stream on a re-synced line from the
// region of the last block the stub took (the one in doubt); a failure the stub reports with the
// stream's end or the command after it costs the stream's last region again. The attempts policy
// (attempts.h) counts the tries: a line that keeps failing steps down one rung
// (Recovery::step_down) and the run is taken again there, while a chip that keeps failing ends
// the write. So is a run whose proof shows that the flash does not hold it, region
// by region. A digest the line lost counts as "differs"; one that got no answer at all is
// followed by a SYNC, so that nothing that erases goes to a chip that stopped answering.
// Used from the connection's thread; each step is bounded by its command's timeout.

#include "bootloader/chip/flash_geometry.h"
#include "bootloader/flash/write_proof.h"
#include "bootloader/flash/write_steps.h"
#include "bootloader/loader/device.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvanta {

class DifferentialWriter final {
public:
    // The unit the chip's digest compares: one 64 KiB erase block of common NOR parts.
    static constexpr std::uint32_t REGION = flash_geometry::REGION;
    // The longest run of changed regions in one stream: its target and compressed pieces are
    // held in memory until it is written.
    static constexpr std::uint32_t RUN_REGIONS = 32;

    // Over a flash of `flash_size` bytes; the stub runs.
    DifferentialWriter(Device& device, Recovery& recovery, std::uint32_t flash_size);

    // Makes the flash hold `image` at `offset` and erased flash elsewhere. `progress` is called
    // with the image bytes settled so far, in 4096-byte steps and in order; a stop it throws ends
    // the write at once, with every region before it settled and the regions after it as they
    // were. Throws when the flash does not hold what it should.
    WriteProof write(std::uint32_t offset, const QByteArray& image, const WriteProgress& progress);
    // The same over [offset, offset + image.size()) alone, which starts on a REGION and ends on
    // one (or at the flash's end): the regions outside it are neither compared nor touched.
    WriteProof write_range(std::uint32_t offset, const QByteArray& image,
                           const WriteProgress& progress);

private:
    // Settles the regions in [from, to) to hold the image at offset_ and erased flash elsewhere.
    WriteProof _write(std::uint32_t from, std::uint32_t to, std::uint32_t offset,
                      const QByteArray& image, const WriteProgress& progress);
    // The last region written, whose final status has not come back yet: the stub answers a
    // block before it writes it, and reports a failure with the command after it. From the
    // region of the stream's last block to the stream's end.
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
    // Called with a flash offset as a stream goes.
    using Settled = std::function<void(std::uint32_t offset)>;

    // What the flash is to hold at [at, at + length).
    QByteArray _target(std::uint32_t at, std::uint32_t length) const;
    std::uint32_t _region_length(std::uint32_t at) const;
    // Whether the region at `at` holds `target`; the digests that show it join the proof.
    bool _holds(std::uint32_t at, const QByteArray& target);
    // Reports the image bytes settled once the flash up to `end` is.
    void _settled_to(std::uint32_t end);
    // Erases or writes the run at `at` to hold `target`, from try `attempt` on.
    void _change(std::uint32_t at, const QByteArray& target, int attempt = 1,
                 const Settled& settled = {});
    // Writes the unsettled run `failed` again, whose write the chip reported with `report`,
    // and collects its final status at once.
    void _rewrite(const Unsettled& failed, const write_steps::FlashOperationFailed& report);
    std::optional<QByteArray> _chip_md5(std::uint32_t at, std::uint32_t length);
    void _erase(std::uint32_t at, std::uint32_t length);
    // One stream of `target` at `at`; how it was packed is returned. `settled` follows each
    // region's end but the last, `answered` the region of each block the stub took.
    bool _stream(std::uint32_t at, const QByteArray& target, const Settled& settled = {},
                 const Settled& answered = {});
    void _end_stream();
    void _prove(const Changed& changed);
    protocol::Status _command(const commands::Command& command);
    // Runs `step` from try `attempt` until it succeeds; returns the try that did. `at` is read
    // at each failure: where the step stood then.
    template <class Step>
    int _attempts(const std::uint32_t& at, const QString& why, int attempt, Step step);

    Device& device_;
    Recovery& recovery_;
    std::uint32_t flash_size_;
    std::uint32_t offset_ = 0;
    const QByteArray* image_ = nullptr;
    const WriteProgress* progress_ = nullptr;
    std::uint32_t reported_ = 0; // image bytes reported settled
    std::optional<Unsettled> unsettled_;
    std::vector<Changed> changed_;
    WriteProof proof_;
};

} // namespace orvanta
