#include "bootloader/differential_writer.h"

#include "bootloader/connector.h"
#include "bootloader/region_check.h"
#include "bootloader/write_steps.h"

#include <algorithm>

namespace orvanta {

using protocol::Op;
using protocol::Status;

namespace {

// One zlib stream (RFC 1950), what FLASH_DEFL_DATA carries: qCompress's output without the
// four-byte length Qt puts in front of it.
QByteArray zlib_stream(const QByteArray& data) {
    return qCompress(data, 9).mid(4);
}

} // namespace

DifferentialWriter::DifferentialWriter(Device& device, std::uint32_t flash_size,
                                       std::uint32_t offset)
    : device_(device), flash_size_(flash_size) {
    // In front of the data the flash is to be erased.
    pending_ = QByteArray(qsizetype(offset), char(0xFF));
    _take_ready();
}

void DifferentialWriter::add(const QByteArray& data) {
    pending_.append(data);
    _take_ready();
}

void DifferentialWriter::_take_ready() {
    while (next_ < flash_size_) {
        const std::uint32_t length = std::min(REGION, flash_size_ - next_);
        if (pending_.size() < qsizetype(length))
            return;
        _region(next_, pending_.left(qsizetype(length)));
        pending_.remove(0, qsizetype(length));
        next_ += length;
    }
}

void DifferentialWriter::_region(std::uint32_t at, const QByteArray& target) {
    const auto length = std::uint32_t(target.size());
    if (flash_holds(at, target,
                    [this](std::uint32_t from, std::uint32_t n) { return _chip_md5(from, n); }))
        return;
    if (write_steps::all_blank(target))
        _erase(at, length);
    else
        _write(at, target);
    if (changed_.empty() || changed_.back().end != at) {
        changed_.push_back({at, at, std::make_unique<QCryptographicHash>(QCryptographicHash::Md5)});
    }
    changed_.back().end = at + length;
    changed_.back().md5->addData(target);
}

// Every command between streams goes through here: its status may be the stub's report that
// the last stream's final blocks could not be written.
Status DifferentialWriter::_command(const commands::Command& command) {
    const Status status = device_.run(command);
    if (unsettled_ && status.kind == Status::Kind::Failed) {
        const std::uint32_t at = unsettled_->offset;
        unsettled_.reset();
        throw BootloaderError(error_kind(status),
                              QStringLiteral("Writing flash at %1 failed: %2 (the stub reported it "
                                             "with the command after the write)")
                                  .arg(hex32(at), protocol::status_text(status)),
                              Op::FLASH_DATA, at);
    }
    if (status.ok())
        unsettled_.reset();
    return status;
}

template <class Step>
void DifferentialWriter::_attempts(std::uint32_t at, const QString& why, Step step) {
    for (int attempt = 1;; ++attempt) {
        try {
            step();
            return;
        } catch (const BootloaderError& e) {
            if (!write_steps::may_send_again(e))
                throw;
            // Whatever the chip made of the lost step, the next try starts it afresh.
            unsettled_.reset();
            if (attempt >= write_steps::ATTEMPTS) {
                // A line that keeps failing at its rate may hold one rung lower: the regions
                // before this one are done, and the work resumes here.
                if (!e.is_line_fault() || !Connector(device_).step_down())
                    throw BootloaderError(ErrorKind::DamagedReply,
                                          QStringLiteral("%1 at %2 failed %3 times: %4")
                                              .arg(why, hex32(at))
                                              .arg(write_steps::ATTEMPTS)
                                              .arg(e.text()),
                                          e.command(), at);
                attempt = 0;
                continue;
            }
        }
        write_steps::resync(device_, at, why.toLower());
    }
}

std::optional<QByteArray> DifferentialWriter::_chip_md5(std::uint32_t at, std::uint32_t length) {
    const auto command = commands::spi_flash_md5(at, length, commands::Loader::Stub);
    try {
        return device_.digest_from(_command(command), at, length);
    } catch (const BootloaderError& e) {
        // A digest the line lost proves nothing: the region is written.
        if (!e.is_line_fault())
            throw;
        return std::nullopt;
    }
}

void DifferentialWriter::_erase(std::uint32_t at, std::uint32_t length) {
    _attempts(at, QStringLiteral("Erasing the flash"), [&] {
        const Status status = _command(commands::erase_region(at, length));
        if (status.ok())
            return;
        throw BootloaderError(error_kind(status),
                              QStringLiteral("Erasing the flash of the chip on %1 at %2 failed: %3")
                                  .arg(device_.port(), hex32(at), protocol::status_text(status)),
                              Op::ERASE_REGION, at);
    });
}

void DifferentialWriter::_write(std::uint32_t at, const QByteArray& target) {
    const QByteArray packed = zlib_stream(target);
    const bool compressed = packed.size() < target.size();
    const QByteArray& payload = compressed ? packed : target;
    _attempts(at, QStringLiteral("Writing flash"),
              [&] { _stream(at, std::uint32_t(target.size()), payload, compressed); });
}

// One FLASH_DEFL_BEGIN (or FLASH_BEGIN) stream of `size` bytes at `at`.
void DifferentialWriter::_stream(std::uint32_t at, std::uint32_t size, const QByteArray& payload,
                                 bool compressed) {
    const std::uint32_t block = device_.stub_write_block();
    const auto begin =
        compressed ? commands::flash_defl_begin(size, std::uint32_t(payload.size()), block, at)
                   : commands::flash_begin(size, block, at, commands::Loader::Stub);
    const Status opened = _command(begin);
    if (!opened.ok())
        throw BootloaderError(error_kind(opened),
                              QStringLiteral("Writing flash at %1 failed: %2")
                                  .arg(hex32(at), protocol::status_text(opened)),
                              begin.op, at);
    unsettled_ = Stream{at, compressed};
    std::uint32_t seq = 0;
    for (qsizetype pos = 0; pos < payload.size(); pos += qsizetype(block), ++seq) {
        QByteArray data = payload.mid(pos, qsizetype(block));
        if (compressed) {
            // A compressed block stands for bytes somewhere in the region: the texts name it.
            write_steps::check_block_reply(
                device_, device_.run(commands::flash_defl_data(data, seq, size, at)), at);
            continue;
        }
        // Raw blocks all have the announced size; the stub writes no further than the total.
        if (data.size() < qsizetype(block))
            data.append(QByteArray(qsizetype(block) - data.size(), char(0xFF)));
        const std::uint32_t offset = at + std::uint32_t(pos);
        write_steps::check_block_reply(
            device_, device_.run(commands::flash_data(data, seq, commands::Loader::Stub, offset)),
            offset);
    }
}

void DifferentialWriter::finish() {
    const std::uint32_t known = next_ + std::uint32_t(pending_.size());
    if (known < flash_size_)
        pending_.append(QByteArray(qsizetype(flash_size_ - known), char(0xFF)));
    _take_ready();
    _end_stream();
    for (const Changed& changed : changed_)
        _prove(changed);
}

void DifferentialWriter::_end_stream() {
    if (!unsettled_)
        return;
    // A final status the line lost leaves the proofs to tell.
    const Stream stream = *unsettled_;
    unsettled_.reset();
    write_steps::end_stream(device_, stream.compressed, stream.offset);
}

void DifferentialWriter::_prove(const Changed& changed) {
    const std::uint32_t length = changed.end - changed.start;
    const QByteArray expected = changed.md5->result();
    // A digest damaged on the line differs once; a flash that does not hold the data, every
    // time.
    int differed = 0;
    QByteArray chip;
    _attempts(changed.start, QStringLiteral("Checking the written flash"), [&] {
        while (true) {
            chip = device_.flash_md5(changed.start, length);
            if (chip == expected || ++differed >= 2)
                return;
        }
    });
    if (chip != expected)
        throw write_steps::not_written(changed.start, length, chip, expected);
}

} // namespace orvanta
