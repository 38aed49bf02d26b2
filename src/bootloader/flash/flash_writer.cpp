#include "bootloader/flash/flash_writer.h"

#include "bootloader/chip/flash_geometry.h"

#include <algorithm>
#include <functional>

namespace orvanta {

using protocol::Op;
using protocol::words;

namespace {
constexpr std::uint32_t SECTOR = flash_geometry::SECTOR;
} // namespace

bool FlashWriter::_whole_part_reached() const {
    const auto& facts = device_.facts;
    return !facts.part_size || !facts.flash_size || *facts.part_size <= *facts.flash_size;
}

void FlashWriter::erase_all() {
    if (device_.state().stub() && _whole_part_reached()) {
        _erase_chip(commands::erase_flash(device_.facts.flash_size), Op::ERASE_FLASH);
    } else if (device_.state().stub()) {
        // ERASE_FLASH would take the whole part, also what the loader cannot read or write
        // back: only the reachable part is erased.
        _erase_chip(commands::erase_region(0, *device_.facts.flash_size), Op::ERASE_REGION);
    } else {
        // The ROM has no whole-chip erase, but erases the range FLASH_BEGIN names before it
        // answers.
        const std::uint32_t size = device_.facts.flash_size.value_or(flash_geometry::DEFAULT_SIZE);
        _erase_chip(commands::rom_erase_all(
                        size, chips::facts(device_.facts.family).rom_flash_begin_encrypt_word),
                    Op::FLASH_BEGIN);
    }
    erased_ = true;
    written_.clear();
}

void FlashWriter::_erase_chip(const commands::Command& command, Op op) {
    // Erasing again is harmless: a reply lost or damaged on the line, or an erase the chip
    // reports as failed in the flash, costs one more erase.
    const std::optional<std::uint32_t> at =
        op == Op::FLASH_BEGIN ? std::optional<std::uint32_t>(0) : std::nullopt;
    const auto resync = [&](const BootloaderError&) {
        write_steps::resync(device_, recovery_, 0, QStringLiteral("erasing the flash"));
    };
    attempts::Handlers handlers;
    handlers.send_again = resync;
    handlers.resume = resync;
    handlers.gave_up = [&](int tries, const BootloaderError& last) {
        return attempts::gave_up(
            QStringLiteral("Erasing the flash of the chip on %1").arg(device_.port()), std::nullopt,
            tries, last);
    };
    attempts::run(
        [&] {
            const auto status = device_.run(command);
            if (status.ok())
                return;
            const QString text = QStringLiteral("Erasing the flash of the chip on %1 failed: %2")
                                     .arg(device_.port(), protocol::status_text(status));
            if (status.kind == protocol::Status::Kind::Failed)
                write_steps::fail(status, text, op, at.value_or(0));
            throw BootloaderError(ErrorKind::DamagedReply, text, op, at);
        },
        handlers);
}

void FlashWriter::begin(std::uint32_t offset, std::uint32_t size) {
    sequence_.begin(offset, size);
    md5_.reset();
    state_ = State{};
    unconfirmed_.reset();
    if (size == 0)
        return;
    if (device_.loader() == commands::Loader::Rom) {
        // The ROM erases the whole range with the FLASH_BEGIN in front of the first block.
        state_.run.active = true;
        state_.run.offset = offset;
        state_.run.total = size;
    }
}

bool FlashWriter::_may_skip(std::uint32_t offset, const QByteArray& data) const {
    if (!erased_ || !write_steps::all_blank(data))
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
        _rom_write(data, pos);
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
    // Its FLASH_BEGIN goes out with the run's first block.
    state_.run = Run{};
    state_.run.active = true;
    state_.run.offset = offset;
    state_.run.total = total;
}

void FlashWriter::_open_run() {
    auto& run = state_.run;
    const bool rom = device_.loader() == commands::Loader::Rom;
    // A deferred error from the previous run's last block comes back here.
    const auto command =
        rom ? commands::flash_begin(run.offset, run.total, commands::ROM_WRITE_BLOCK,
                                    commands::Loader::Rom,
                                    chips::facts(device_.facts.family).rom_flash_begin_encrypt_word)
            : commands::flash_begin(run.offset, run.total, device_.stub_write_block(),
                                    commands::Loader::Stub);
    const auto status = device_.run(command);
    if (!status.ok())
        write_steps::fail(status,
                          QStringLiteral("Writing flash at %1 failed: %2")
                              .arg(hex32(run.offset), protocol::status_text(status)),
                          Op::FLASH_BEGIN, run.offset);
    run.opened = true;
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
    _send_block(block, at);
    run.sent = std::min(run.total, run.sent + std::uint32_t(block_size));
    ++run.seq;
    run.pending.remove(0, block_size);
}

// Sends what `send` puts on the line for the data at flash offset `at`, opening the run first
// where needed; taken again as the attempts policy says when the line loses or damages it or
// the chip reports the write as failed, each new try on a re-synced line in a new run that
// starts at `at`. A failure the stub reports with this step belongs to the block before it,
// which is written again on its own first: that costs this step no try.
void FlashWriter::_with_retries(std::uint32_t at, const std::function<void()>& send) {
    const auto resume = [&](const BootloaderError&) {
        _resume_at(at, QStringLiteral("writing flash"));
    };
    attempts::Handlers handlers;
    handlers.send_again = resume;
    handlers.resume = resume;
    handlers.gave_up = [&](int tries, const BootloaderError& last) {
        return attempts::gave_up(QStringLiteral("Writing flash"), at, tries, last);
    };
    attempts::run(
        [&] {
            for (;;) {
                try {
                    if (!state_.run.opened)
                        _open_run();
                    send();
                    return;
                } catch (const write_steps::FlashOperationFailed&) {
                    if (device_.loader() != commands::Loader::Stub || !unconfirmed_)
                        throw;
                    const Sent failed = *unconfirmed_;
                    unconfirmed_.reset();
                    _retake(failed);
                    _resume_at(at, QStringLiteral("writing flash"));
                }
            }
        },
        handlers);
}

// A stub block the chip reported as not written, taken again on its own: a run of just that
// block, ended at once, so that its final status comes back with it. Its first try was the one
// reported.
void FlashWriter::_retake(const Sent& sent) {
    const auto resync = [&](const BootloaderError&) {
        write_steps::resync(device_, recovery_, sent.at, QStringLiteral("writing flash"));
    };
    attempts::Handlers handlers;
    handlers.send_again = resync;
    handlers.resume = resync;
    handlers.gave_up = [&](int tries, const BootloaderError& last) {
        return attempts::gave_up(QStringLiteral("Writing flash"), sent.at, tries, last);
    };
    write_steps::resync(device_, recovery_, sent.at, QStringLiteral("writing flash"));
    attempts::run(
        [&] {
            const auto begin = commands::flash_begin(
                sent.at, sent.length, device_.stub_write_block(), commands::Loader::Stub);
            const auto opened = device_.run(begin);
            if (!opened.ok())
                write_steps::fail(opened,
                                  QStringLiteral("Writing flash at %1 failed: %2")
                                      .arg(hex32(sent.at), protocol::status_text(opened)),
                                  Op::FLASH_BEGIN, sent.at);
            write_steps::check_block_reply(
                device_,
                device_.run(commands::flash_data(sent.block, 0, commands::Loader::Stub, sent.at)),
                sent.at);
            // A final status the line lost leaves the digest of the whole write to tell.
            if (!write_steps::end_stream(device_, recovery_, false, sent.at))
                state_.skipped_blank = true;
        },
        handlers, 2);
}

// One stub block of the run.
void FlashWriter::_send_block(const QByteArray& block, std::uint32_t at) {
    _with_retries(at, [&] { _send_data(block, at); });
}

// One FLASH_DATA block of the open run.
void FlashWriter::_send_data(const QByteArray& block, std::uint32_t at) {
    write_steps::check_block_reply(
        device_, device_.run(commands::flash_data(block, state_.run.seq, device_.loader(), at)),
        at);
    // The stub answered before writing it: its own outcome comes with the next command.
    if (device_.loader() == commands::Loader::Stub) {
        const auto& run = state_.run;
        unconfirmed_ =
            Sent{at, block, std::min(run.total - (at - run.offset), std::uint32_t(block.size()))};
    }
}

void FlashWriter::_stub_end_run() {
    if (!state_.run.active)
        return;
    _stub_send_pending();
    state_.run.active = false;
}

// The ROM's 1 KiB blocks of one 4096-byte block at `pos`; a failed one is taken again from the
// start of `pos`, so that the new run's erase never reaches data of this write before it.
void FlashWriter::_rom_write(const QByteArray& data, std::uint32_t pos) {
    _with_retries(pos, [&] { _rom_send(data, pos); });
}

void FlashWriter::_rom_send(const QByteArray& data, std::uint32_t pos) {
    auto& run = state_.run;
    const auto block_size = qsizetype(commands::ROM_WRITE_BLOCK);
    for (qsizetype at = qsizetype(run.offset + run.sent) - pos; at < data.size();
         at += block_size) {
        QByteArray block = data.mid(at, block_size);
        // The ROM takes only whole blocks; the padding is written as erased flash.
        if (block.size() < block_size)
            block.append(QByteArray(block_size - block.size(), '\xFF'));
        _send_data(block, pos + std::uint32_t(at));
        ++run.seq;
        run.sent = std::min(run.total, run.sent + commands::ROM_WRITE_BLOCK);
    }
}

// After a lost or damaged block: the line is brought back in step and a new run begins at
// `at`, the start of the failed block, with the rest of the write.
void FlashWriter::_resume_at(std::uint32_t at, const QString& why) {
    auto& run = state_.run;
    if (at % SECTOR != 0 || at < run.offset)
        throw BootloaderError(ErrorKind::DamagedReply,
                              QStringLiteral("Writing flash at %1 failed and cannot be resumed "
                                             "there: it does not start a flash sector")
                                  .arg(hex32(at)),
                              Op::FLASH_DATA, at);
    write_steps::resync(device_, recovery_, at, why);
    // What the stub made of the block before this one may have been in what the line lost:
    // the digest of the whole write decides at its end.
    if (unconfirmed_) {
        unconfirmed_.reset();
        state_.skipped_blank = true;
    }
    run.total -= at - run.offset;
    run.offset = at;
    run.sent = 0;
    run.seq = 0;
    run.opened = false;
}

void FlashWriter::end() {
    sequence_.check_complete();
    if (device_.loader() == commands::Loader::Stub && state_.run.active) {
        _stub_send_pending();
        state_.run.active = false;
        if (state_.run.sent >= state_.run.total)
            _finish_run();
    }
    // The ROM gets no FLASH_END: it would leave the loader and start the firmware.
    sequence_.finish();
    if (state_.skipped_blank)
        _verify_written();
}

void FlashWriter::_finish_run() {
    // The final status belongs to the run's last block. When the line loses or damages it, the
    // chip's digest of what was written tells.
    const std::uint32_t at = unconfirmed_ ? unconfirmed_->at : sequence_.offset();
    try {
        if (!write_steps::end_stream(device_, recovery_, false, at))
            state_.skipped_blank = true; // the digest check below decides
        unconfirmed_.reset();
    } catch (const write_steps::FlashOperationFailed&) {
        if (!unconfirmed_)
            throw;
        const Sent failed = *unconfirmed_;
        unconfirmed_.reset();
        _retake(failed);
    }
}

void FlashWriter::_verify_written() {
    // Blank blocks were not sent at all, and a run that ended early got no FLASH_END with its
    // final status: the chip's own digest of the whole range proves what the flash holds now.
    const QByteArray expected = md5_.result();
    const auto command =
        commands::spi_flash_md5(sequence_.offset(), sequence_.total(), device_.loader());
    auto status = device_.run(command);
    if (unconfirmed_ && write_steps::flash_failure(status)) {
        // The stub's report that the last block it was sent was not written.
        const Sent failed = *unconfirmed_;
        unconfirmed_.reset();
        _retake(failed);
        status = device_.run(command);
    }
    unconfirmed_.reset();
    const QByteArray actual = device_.digest_from(status, sequence_.offset(), sequence_.total());
    if (actual != expected)
        throw write_steps::not_written(sequence_.offset(), sequence_.total(), actual, expected);
}

} // namespace orvanta
