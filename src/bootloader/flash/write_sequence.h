#pragma once
// The order a session's writes follow: begin_write, then blocks numbered from 0, each 4096 bytes
// but the last, then end_write once every byte was handed in. Pure bookkeeping with no I/O;
// misuse throws BootloaderError of kind Unsupported before anything reaches the chip.

#include "bootloader/chip/flash_geometry.h"
#include "bootloader/wire/errors.h"

#include <QString>

#include <cstdint>

namespace orvanta {

class WriteSequence {
public:
    static constexpr std::uint32_t BLOCK = flash_geometry::SECTOR;

    void begin(std::uint32_t offset, std::uint32_t total) {
        if (std::uint64_t(offset) + total >= 0x100000000ull)
            throw BootloaderError(
                ErrorKind::Unsupported,
                QStringLiteral("Flash write beyond the 4 GB address space requested"));
        *this = WriteSequence{};
        active_ = true;
        offset_ = offset;
        total_ = total;
    }

    // Checks block `seq` of `size` bytes and returns the flash offset it goes to.
    std::uint32_t accept(qsizetype size, std::uint32_t seq) {
        if (!active_)
            throw BootloaderError(ErrorKind::Unsupported,
                                  QStringLiteral("write_block without begin_write"));
        if (seq != next_seq_)
            throw BootloaderError(ErrorKind::Unsupported,
                                  QStringLiteral("Flash block %1 handed in where block %2 was due")
                                      .arg(seq)
                                      .arg(next_seq_));
        const std::uint32_t left = total_ - received_;
        if (size <= 0 || size > qsizetype(BLOCK) || size > qsizetype(left) ||
            (size < qsizetype(BLOCK) && size != qsizetype(left)))
            throw BootloaderError(ErrorKind::Unsupported,
                                  QStringLiteral("Flash block %1 has %2 bytes; blocks are 4096 "
                                                 "bytes except the last, and %3 bytes remain")
                                      .arg(seq)
                                      .arg(size)
                                      .arg(left));
        const std::uint32_t at = offset_ + received_;
        received_ += std::uint32_t(size);
        ++next_seq_;
        return at;
    }

    // Whether the write may end now: every byte announced was handed in.
    void check_complete() const {
        if (!active_)
            throw BootloaderError(ErrorKind::Unsupported,
                                  QStringLiteral("end_write without begin_write"));
        if (received_ != total_)
            throw BootloaderError(
                ErrorKind::Unsupported,
                QStringLiteral("The write ended after %1 of %2 bytes").arg(received_).arg(total_));
    }
    void finish() {
        check_complete();
        active_ = false;
    }

    bool active() const { return active_; }
    std::uint32_t offset() const { return offset_; }
    std::uint32_t total() const { return total_; }

private:
    bool active_ = false;
    std::uint32_t offset_ = 0;
    std::uint32_t total_ = 0;
    std::uint32_t next_seq_ = 0;
    std::uint32_t received_ = 0;
};

} // namespace orvanta
