#include "bootloader/flash/write_steps.h"

#include <algorithm>

namespace orvanta::write_steps {

namespace {
// Whether a failed data block's status says that the block was damaged on its way to the chip
// (a bad checksum or a wrong length: the host sends neither), so the chip did not write it.
bool damaged_on_the_way(const protocol::Status& status) {
    if (status.kind != protocol::Status::Kind::Failed)
        return false;
    if (status.first == 0x01)
        return status.second == 0x07; // ROM: checksum error
    return status.second == 0 && (status.first == 0xC0 || status.first == 0xC1 ||
                                  status.first == 0xC8 || status.first == 0xC9);
}
} // namespace

bool all_blank(const QByteArray& data) {
    return std::all_of(data.cbegin(), data.cend(), [](char c) { return c == '\xFF'; });
}

bool flash_failure(const protocol::Status& status) {
    if (status.kind != protocol::Status::Kind::Failed)
        return false;
    if (status.first == 0x01)
        return status.second == 0x08; // ROM: flash write error
    return (status.first >= 0xC4 && status.first <= 0xC5) ||
           (status.first >= 0x34 && status.first <= 0x37);
}

void fail(const protocol::Status& status, const QString& text, protocol::Op op, std::uint32_t at) {
    if (flash_failure(status))
        throw FlashOperationFailed(error_kind(status), text, op, at);
    throw BootloaderError(error_kind(status), text, op, at);
}

void check_block_reply(const Device& device, const protocol::Status& status, std::uint32_t at) {
    if (status.ok())
        return;
    const QString failed = QStringLiteral("Writing flash at %1 failed: %2")
                               .arg(hex32(at), protocol::status_text(status));
    if (status.kind != protocol::Status::Kind::Failed || damaged_on_the_way(status))
        throw BootloaderError(ErrorKind::DamagedReply, failed, protocol::Op::FLASH_DATA, at);
    fail(status,
         device.loader() == commands::Loader::Stub
             ? failed + QStringLiteral(" (the stub reports a failed write with the next block, so "
                                       "the fault may lie in the block before)")
             : failed,
         protocol::Op::FLASH_DATA, at);
}

void resync(Device& device, Recovery& recovery, std::uint32_t at, const QString& why) {
    device.conn.discard_input();
    if (!recovery.resync(attempts::SYNC_TRIES))
        throw BootloaderError(ErrorKind::LinkLost,
                              QStringLiteral("The chip on %1 stopped answering while %2 at %3: "
                                             "check the cable and the board's power; %4")
                                  .arg(device.port(), why, hex32(at), stopped_answering_advice()),
                              protocol::Op::SYNC, at);
}

bool end_stream(Device& device, Recovery& recovery, bool compressed, std::uint32_t at) {
    try {
        const auto status = device.run(commands::flash_end_stay(compressed));
        if (status.ok())
            return true;
        if (status.kind == protocol::Status::Kind::Failed)
            fail(status,
                 QStringLiteral("Writing flash at %1 failed: %2 (the stub reported it when the "
                                "write was finished)")
                     .arg(hex32(at), protocol::status_text(status)),
                 compressed ? protocol::Op::FLASH_DEFL_END : protocol::Op::FLASH_END, at);
    } catch (const BootloaderError& e) {
        if (!e.is_line_fault())
            throw;
    }
    resync(device, recovery, at, QStringLiteral("finishing the flash write"));
    return false;
}

BootloaderError not_written(std::uint32_t offset, std::uint32_t length, const QByteArray& chip_md5,
                            const QByteArray& expected_md5) {
    return BootloaderError(
        ErrorKind::DamagedReply,
        QStringLiteral("The flash at %1 (%2 bytes) does not hold what was written: the chip's MD5 "
                       "is %3, the image's %4; write it again")
            .arg(hex32(offset))
            .arg(length)
            .arg(QString::fromLatin1(chip_md5.toHex()), QString::fromLatin1(expected_md5.toHex())),
        protocol::Op::SPI_FLASH_MD5, offset);
}

} // namespace orvanta::write_steps
