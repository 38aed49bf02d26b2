#include "bootloader/flash/differential_writer.h"

#include "bootloader/flash/region_check.h"
#include "bootloader/flash/write_steps.h"

#include <algorithm>
#include <utility>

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

DifferentialWriter::DifferentialWriter(Device& device, Recovery& recovery, std::uint32_t flash_size,
                                       std::uint32_t offset)
    : device_(device), recovery_(recovery), flash_size_(flash_size) {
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
    std::vector<WriteProof::Digest> digests;
    const auto digest = [&](std::uint32_t from, std::uint32_t n) {
        auto md5 = _chip_md5(from, n);
        if (md5)
            digests.push_back({from, n, *md5});
        return md5;
    };
    if (flash_holds(at, target, digest)) {
        proof_.digests.insert(proof_.digests.end(), digests.begin(), digests.end());
        return;
    }
    _change(at, target);
    if (changed_.empty() ||
        changed_.back().start + std::uint32_t(changed_.back().target.size()) != at)
        changed_.push_back({at, {}});
    changed_.back().target.append(target);
}

void DifferentialWriter::_change(std::uint32_t at, const QByteArray& target, int attempt) {
    if (write_steps::all_blank(target)) {
        _attempts(at, QStringLiteral("Erasing the flash"), attempt,
                  [&] { _erase(at, std::uint32_t(target.size())); });
        return;
    }
    bool compressed = false;
    const int wrote = _attempts(at, QStringLiteral("Writing flash"), attempt,
                                [&] { compressed = _stream(at, target); });
    unsettled_ = Unsettled{at, target, compressed, wrote};
}

// Every command between streams goes through here: its status may be the stub's report that
// the last stream's final blocks could not be written.
Status DifferentialWriter::_command(const commands::Command& command) {
    for (;;) {
        const Status status = device_.run(command);
        if (unsettled_ && status.kind == Status::Kind::Failed) {
            // The stub did not carry out this command: it answered with the failure of the
            // write before it. A write that failed in the flash is taken again, then the command
            // is sent again.
            const Unsettled failed = std::move(*unsettled_);
            unsettled_.reset();
            const QString text = QStringLiteral("Writing flash at %1 failed: %2 (the stub "
                                                "reported it with the command after the write)")
                                     .arg(hex32(failed.offset), protocol::status_text(status));
            if (!write_steps::flash_failure(status))
                throw BootloaderError(error_kind(status), text, Op::FLASH_DATA, failed.offset);
            _rewrite(failed, write_steps::FlashOperationFailed(error_kind(status), text,
                                                               Op::FLASH_DATA, failed.offset));
            continue;
        }
        if (status.ok())
            unsettled_.reset();
        return status;
    }
}

void DifferentialWriter::_rewrite(const Unsettled& failed,
                                  const write_steps::FlashOperationFailed& report) {
    // The try that wrote it counts as failed with the report; the next ones end their stream
    // and wait for its final status, so that the command after it answers for itself.
    bool reported = false;
    _attempts(failed.offset, QStringLiteral("Writing flash"), failed.attempt, [&] {
        if (!std::exchange(reported, true))
            throw report;
        const bool compressed = _stream(failed.offset, failed.target);
        write_steps::end_stream(device_, recovery_, compressed, failed.offset);
    });
}

template <class Step>
int DifferentialWriter::_attempts(std::uint32_t at, const QString& why, int attempt, Step step) {
    for (;; ++attempt) {
        try {
            step();
            return attempt;
        } catch (const BootloaderError& e) {
            if (!write_steps::may_take_again(e))
                throw;
            // Whatever the chip made of the failed step, the next try starts it afresh.
            unsettled_.reset();
            if (attempt >= write_steps::ATTEMPTS) {
                // A line that keeps failing at its rate may hold one rung lower: the regions
                // before this one are done, and the work resumes here. A chip that keeps
                // reporting the failure is not helped by a slower line.
                if (!e.is_line_fault() || !recovery_.step_down())
                    throw write_steps::repeated_failure(why, at, attempt, e);
                attempt = 0;
                continue;
            }
        }
        write_steps::resync(device_, recovery_, at, why.toLower());
    }
}

std::optional<QByteArray> DifferentialWriter::_chip_md5(std::uint32_t at, std::uint32_t length) {
    const auto command = commands::spi_flash_md5(at, length, commands::Loader::Stub);
    try {
        return device_.digest_from(_command(command), at, length);
    } catch (const BootloaderError& e) {
        // A digest the line lost proves nothing: the region is written. Before anything that
        // erases goes out, a chip that gave no answer at all has to answer a SYNC.
        if (!e.is_line_fault())
            throw;
        if (e.kind() == ErrorKind::NoReply)
            write_steps::resync(device_, recovery_, at, QStringLiteral("writing flash"));
        return std::nullopt;
    }
}

void DifferentialWriter::_erase(std::uint32_t at, std::uint32_t length) {
    const Status status = _command(commands::erase_region(at, length));
    if (status.ok())
        return;
    write_steps::fail(status,
                      QStringLiteral("Erasing the flash of the chip on %1 at %2 failed: %3")
                          .arg(device_.port(), hex32(at), protocol::status_text(status)),
                      Op::ERASE_REGION, at);
}

// One FLASH_DEFL_BEGIN (or FLASH_BEGIN) stream of `target` at `at`, compressed (the return value)
// where that makes it smaller.
bool DifferentialWriter::_stream(std::uint32_t at, const QByteArray& target) {
    const QByteArray packed = zlib_stream(target);
    const bool compressed = packed.size() < target.size();
    const QByteArray& payload = compressed ? packed : target;
    const auto size = std::uint32_t(target.size());
    const std::uint32_t block = device_.stub_write_block();
    const auto begin =
        compressed ? commands::flash_defl_begin(at, size, std::uint32_t(payload.size()), block)
                   : commands::flash_begin(at, size, block, commands::Loader::Stub);
    const Status opened = _command(begin);
    if (!opened.ok())
        write_steps::fail(opened,
                          QStringLiteral("Writing flash at %1 failed: %2")
                              .arg(hex32(at), protocol::status_text(opened)),
                          begin.op, at);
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
    return compressed;
}

WriteProof DifferentialWriter::finish() {
    const std::uint32_t known = next_ + std::uint32_t(pending_.size());
    if (known < flash_size_)
        pending_.append(QByteArray(qsizetype(flash_size_ - known), char(0xFF)));
    _take_ready();
    _end_stream();
    for (const Changed& changed : changed_)
        _prove(changed);
    return std::exchange(proof_, {});
}

void DifferentialWriter::_end_stream() {
    if (!unsettled_)
        return;
    // A final status the line lost leaves the proofs to tell.
    const Unsettled last = std::move(*unsettled_);
    unsettled_.reset();
    try {
        write_steps::end_stream(device_, recovery_, last.compressed, last.offset);
    } catch (const write_steps::FlashOperationFailed& e) {
        _rewrite(last, e);
    }
}

void DifferentialWriter::_prove(const Changed& changed) {
    const auto length = std::uint32_t(changed.target.size());
    const QByteArray expected = QCryptographicHash::hash(changed.target, QCryptographicHash::Md5);
    QByteArray chip;
    for (int proof = 1;; ++proof) {
        // A digest damaged on the line differs once; a flash that does not hold the data, every
        // time.
        int differed = 0;
        _attempts(changed.start, QStringLiteral("Checking the written flash"), 1, [&] {
            while (true) {
                chip = device_.flash_md5(changed.start, length);
                if (chip == expected || ++differed >= 2)
                    return;
            }
        });
        if (chip == expected) {
            proof_.digests.push_back({changed.start, length, chip});
            return;
        }
        if (proof >= write_steps::ATTEMPTS)
            throw write_steps::not_written(changed.start, length, chip, expected);
        // A failed write whose report did not come back (the legacy stub reports one only with
        // the next block of its stream or its end; a SYNC may take the new stub's): each region
        // of the run that does not hold its part is taken again, and its stream ended at once,
        // so that a failure is reported this time.
        for (std::uint32_t from = 0; from < length; from += REGION) {
            const QByteArray target = changed.target.mid(qsizetype(from), qsizetype(REGION));
            const std::uint32_t at = changed.start + from;
            if (flash_holds(at, target, [this](std::uint32_t offset, std::uint32_t n) {
                    return _chip_md5(offset, n);
                }))
                continue;
            _change(at, target, proof + 1);
            _end_stream();
        }
    }
}

} // namespace orvanta
