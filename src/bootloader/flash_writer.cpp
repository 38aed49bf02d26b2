#include "bootloader/flash_writer.h"

#include <algorithm>

namespace orvanta {

using protocol::Op;
using protocol::words;

namespace {
bool all_blank(const QByteArray& data) {
    return std::all_of(data.cbegin(), data.cend(), [](char c) { return c == '\xFF'; });
}

QString rom_cannot_erase(const QString& port, const QString& why) {
    return QStringLiteral("The ROM loader of the chip on %1 cannot erase the whole flash (%2); "
                          "erasing needs the flasher stub")
        .arg(port, why);
}
} // namespace

void FlashWriter::erase_all() {
    if (!device_.capabilities().whole_chip_erase) {
        // The ROM has no whole-chip erase and says so at once; a silent line is no reason to
        // wait for an erase that cannot be running.
        QString why;
        try {
            why = protocol::status_text(device_.run(commands::erase_flash_probe()));
        } catch (const BootloaderError& e) {
            if (e.kind() != ErrorKind::NoReply)
                throw;
            why = QStringLiteral("no answer");
        }
        throw BootloaderError(ErrorKind::Unsupported, rom_cannot_erase(device_.port(), why),
                              Op::ERASE_FLASH);
    }
    const auto status = device_.run(commands::erase_flash(device_.facts.flash_size));
    if (status.rom_unsupported())
        throw BootloaderError(ErrorKind::Unsupported,
                              rom_cannot_erase(device_.port(), protocol::status_text(status)),
                              Op::ERASE_FLASH);
    if (!status.ok())
        throw BootloaderError(error_kind(status),
                              QStringLiteral("Erasing the flash of the chip on %1 failed: %2")
                                  .arg(device_.port(), protocol::status_text(status)),
                              Op::ERASE_FLASH);
    erased_ = true;
    written_.clear();
}

void FlashWriter::begin(std::uint32_t total_size, std::uint32_t offset) {
    sequence_.begin(total_size, offset);
    md5_.reset();
    state_ = State{};
    if (total_size == 0)
        return;
    if (device_.loader() == commands::Loader::Rom) {
        // The ROM erases the whole range now, before it answers.
        device_.check(commands::flash_begin(
            total_size, commands::ROM_WRITE_BLOCK, offset, commands::Loader::Rom,
            chips::facts(device_.facts.family).rom_flash_begin_encrypt_word));
    }
}

bool FlashWriter::_may_skip(std::uint32_t offset, const QByteArray& data) const {
    if (!erased_ || !all_blank(data))
        return false;
    const std::uint32_t end = offset + std::uint32_t(data.size());
    for (const auto& [s, e] : written_)
        if (offset < e && s < end)
            return false;
    return true;
}

void FlashWriter::_note_written(std::uint32_t offset, std::uint32_t length) {
    if (length == 0)
        return;
    if (!written_.empty() && written_.back().second == offset)
        written_.back().second = offset + length;
    else
        written_.emplace_back(offset, offset + length);
}

void FlashWriter::write_block(const QByteArray& data, std::uint32_t seq) {
    const std::uint32_t pos = sequence_.accept(data.size(), seq);
    const auto size = std::uint32_t(data.size());
    md5_.addData(data);

    if (device_.loader() == commands::Loader::Rom) {
        _rom_write(data);
        return;
    }
    // After a whole-chip erase a blank block is already what the flash holds: end the current
    // run and start a new one at the next block that carries data.
    if (_may_skip(pos, data)) {
        _stub_end_run();
        state_.skipped_blank = true;
        return;
    }
    if (!state_.run.active)
        _stub_begin_run(pos, sequence_.total() - (pos - sequence_.offset()));
    state_.run.pending.append(data);
    _note_written(pos, size);
    while (std::uint32_t(state_.run.pending.size()) >= device_.stub_write_block())
        _stub_send_pending();
}

void FlashWriter::_stub_begin_run(std::uint32_t offset, std::uint32_t total) {
    // A deferred error from the previous run's last block comes back here.
    const auto status = device_.run(
        commands::flash_begin(total, device_.stub_write_block(), offset, commands::Loader::Stub));
    if (!status.ok())
        throw BootloaderError(error_kind(status),
                              QStringLiteral("Writing flash at %1 failed: %2")
                                  .arg(hex32(offset), protocol::status_text(status)),
                              Op::FLASH_BEGIN, offset);
    state_.run = Run{};
    state_.run.active = true;
    state_.run.offset = offset;
    state_.run.total = total;
}

void FlashWriter::_stub_send_pending() {
    auto& run = state_.run;
    if (run.pending.isEmpty())
        return;
    const auto block_size = qsizetype(device_.stub_write_block());
    QByteArray block = run.pending.left(block_size);
    // Every block has the announced size; the stub writes no further than the announced
    // total, and beyond the data the erased flash already holds 0xFF.
    if (block.size() < block_size)
        block.append(QByteArray(block_size - block.size(), '\xFF'));
    const std::uint32_t at = run.offset + run.sent;
    const auto status =
        device_.run(commands::flash_data(block, run.seq, commands::Loader::Stub, at));
    if (!status.ok())
        throw BootloaderError(
            error_kind(status),
            QStringLiteral("Writing flash at %1 failed: %2 (the stub reports a failed write with "
                           "the next block, so the fault may lie in the block before)")
                .arg(hex32(at), protocol::status_text(status)),
            Op::FLASH_DATA, at);
    run.sent = std::min(run.total, run.sent + std::uint32_t(block_size));
    ++run.seq;
    run.pending.remove(0, block_size);
}

void FlashWriter::_stub_end_run() {
    if (!state_.run.active)
        return;
    _stub_send_pending();
    state_.run.active = false;
}

void FlashWriter::_rom_write(const QByteArray& data) {
    const auto block_size = qsizetype(commands::ROM_WRITE_BLOCK);
    for (qsizetype at = 0; at < data.size(); at += block_size) {
        QByteArray block = data.mid(at, block_size);
        // The ROM takes only whole blocks; the padding is written as erased flash.
        if (block.size() < block_size)
            block.append(QByteArray(block_size - block.size(), '\xFF'));
        const std::uint32_t seq = state_.rom_seq++;
        const std::uint32_t flash_at = sequence_.offset() + seq * commands::ROM_WRITE_BLOCK;
        QString last;
        bool done = false;
        for (int attempt = 0; attempt < WRITE_ATTEMPTS && !done; ++attempt) {
            try {
                const auto status =
                    device_.run(commands::flash_data(block, seq, commands::Loader::Rom, flash_at));
                if (status.ok()) {
                    done = true;
                } else if (status.kind == protocol::Status::Kind::Failed &&
                           !(status.first == 0x01 && status.second == 0x07)) {
                    throw BootloaderError(error_kind(status),
                                          QStringLiteral("Writing flash at %1 failed: %2")
                                              .arg(hex32(flash_at), protocol::status_text(status)),
                                          Op::FLASH_DATA, flash_at);
                } else {
                    // A checksum error means the block was damaged on the way: send it again.
                    last = protocol::status_text(status);
                }
            } catch (const BootloaderError& e) {
                if (e.kind() != ErrorKind::NoReply)
                    throw;
                last = e.text();
            }
        }
        if (!done)
            throw BootloaderError(ErrorKind::DamagedReply,
                                  QStringLiteral("Writing flash at %1 failed %2 times: %3")
                                      .arg(hex32(flash_at))
                                      .arg(WRITE_ATTEMPTS)
                                      .arg(last),
                                  Op::FLASH_DATA, flash_at);
    }
}

void FlashWriter::end() {
    sequence_.check_complete();
    if (device_.loader() == commands::Loader::Stub && state_.run.active) {
        _stub_send_pending();
        state_.run.active = false;
        if (state_.run.sent >= state_.run.total) {
            // Its reply comes after the last block is really written, with the final status.
            const auto status = device_.run(commands::flash_end_stay());
            if (!status.ok())
                throw BootloaderError(error_kind(status),
                                      QStringLiteral("Finishing the flash write failed: %1")
                                          .arg(protocol::status_text(status)),
                                      Op::FLASH_END);
        }
    }
    // The ROM gets no FLASH_END: it would leave the loader and start the firmware.
    sequence_.finish();
    if (state_.skipped_blank)
        _verify_written();
}

void FlashWriter::_verify_written() {
    // Blank blocks were not sent at all, and a run that ended early got no FLASH_END with its
    // final status: the chip's own digest of the whole range proves what the flash holds now.
    const QByteArray expected = md5_.result();
    const QByteArray actual = device_.flash_md5(sequence_.offset(), sequence_.total());
    if (actual != expected)
        throw BootloaderError(
            ErrorKind::DamagedReply,
            QStringLiteral("The flash at %1 (%2 bytes) does not hold what was written: the chip's "
                           "MD5 is %3, the image's %4; write it again")
                .arg(hex32(sequence_.offset()))
                .arg(sequence_.total())
                .arg(QString::fromLatin1(actual.toHex()), QString::fromLatin1(expected.toHex())),
            Op::SPI_FLASH_MD5, sequence_.offset());
}

} // namespace orvanta
