#include "bootloader/flash/differential_writer.h"

#include "bootloader/flash/region_check.h"
#include "bootloader/flash/write_steps.h"

#include <QCryptographicHash>

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace orvanta {

using protocol::Op;
using protocol::Status;

namespace {

// One zlib stream (RFC 1950) of `data`, what FLASH_DEFL_DATA carries, cut after every `unit`
// bytes of input: the compressor is flushed at each cut, so that the pieces up to one
// decompress to exactly the data up to its unit's end.
std::vector<QByteArray> zlib_pieces(const QByteArray& data, std::uint32_t unit) {
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK)
        throw BootloaderError(ErrorKind::Unsupported,
                              QStringLiteral("The compressor could not be started"));
    std::vector<QByteArray> pieces;
    QByteArray buffer(qsizetype(deflateBound(&z, unit)) + 64, Qt::Uninitialized);
    for (qsizetype pos = 0; pos < data.size(); pos += qsizetype(unit)) {
        const qsizetype n = std::min(qsizetype(unit), data.size() - pos);
        const bool last = pos + n >= data.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + pos));
        z.avail_in = uInt(n);
        QByteArray piece;
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = uInt(buffer.size());
            const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
            piece.append(buffer.constData(), buffer.size() - qsizetype(z.avail_out));
            // Done once the stream ends, or once a flush left room: nothing is held back.
            if (result == Z_STREAM_END || (!last && z.avail_out != 0 && z.avail_in == 0))
                break;
        }
        pieces.push_back(std::move(piece));
    }
    deflateEnd(&z);
    return pieces;
}

qsizetype total_size(const std::vector<QByteArray>& pieces) {
    qsizetype total = 0;
    for (const QByteArray& piece : pieces)
        total += piece.size();
    return total;
}

} // namespace

DifferentialWriter::DifferentialWriter(Device& device, Recovery& recovery, std::uint32_t flash_size)
    : device_(device), recovery_(recovery), flash_size_(flash_size) {}

QByteArray DifferentialWriter::_target(std::uint32_t at, std::uint32_t length) const {
    QByteArray out(qsizetype(length), char(0xFF));
    const std::uint64_t from = std::max<std::uint64_t>(at, offset_);
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t(at) + length,
                                                     std::uint64_t(offset_) + image_->size());
    if (from < to)
        out.replace(qsizetype(from - at), qsizetype(to - from),
                    image_->mid(qsizetype(from - offset_), qsizetype(to - from)));
    return out;
}

std::uint32_t DifferentialWriter::_region_length(std::uint32_t at) const {
    return std::min(REGION, flash_size_ - at);
}

WriteProof DifferentialWriter::write(std::uint32_t offset, const QByteArray& image,
                                     const WriteProgress& progress) {
    return _write(0, flash_size_, offset, image, progress);
}

WriteProof DifferentialWriter::write_range(std::uint32_t offset, const QByteArray& image,
                                           const WriteProgress& progress) {
    const std::uint64_t end = std::uint64_t(offset) + std::uint64_t(image.size());
    if (offset % REGION != 0 || end > flash_size_ || (end % REGION != 0 && end != flash_size_))
        throw BootloaderError(ErrorKind::Unsupported,
                              QStringLiteral("A write of a range needs a range of whole 64 KiB "
                                             "regions inside the flash"));
    return _write(offset, std::uint32_t(end), offset, image, progress);
}

WriteProof DifferentialWriter::_write(std::uint32_t from, std::uint32_t to, std::uint32_t offset,
                                      const QByteArray& image, const WriteProgress& progress) {
    offset_ = offset;
    image_ = &image;
    progress_ = &progress;
    reported_ = 0;
    unsettled_.reset();
    changed_.clear();
    proof_ = {};
    // A region found as it is while a run grew (none: `to`, where no region starts).
    std::uint32_t known_unchanged = to;
    for (std::uint32_t at = from; at < to;) {
        const std::uint32_t length = _region_length(at);
        if (known_unchanged == at || _holds(at, _target(at, length))) {
            known_unchanged = to;
            at += length;
            _settled_to(at);
            continue;
        }
        // The run grows over the regions that differ after this one and are, like it, to be
        // blank or to hold data: a blank region in a stream would cost the chip its erase and the
        // programming of 64 KiB of 0xFF, where ERASE_REGION costs the erase alone.
        const bool blank = write_steps::all_blank(_target(at, length));
        std::uint32_t end = at + length;
        for (std::uint32_t regions = 1; end < to && regions < RUN_REGIONS; ++regions) {
            const std::uint32_t next = _region_length(end);
            const QByteArray next_target = _target(end, next);
            if (write_steps::all_blank(next_target) != blank)
                break;
            if (_holds(end, next_target)) {
                known_unchanged = end;
                break;
            }
            end += next;
        }
        const QByteArray target = _target(at, end - at);
        _change(at, target, 1, [this](std::uint32_t settled) { _settled_to(settled); });
        // The run's last region counts as settled once its final status is back: the next
        // region's stop leaves nothing of this run in doubt.
        _end_stream();
        if (changed_.empty() ||
            changed_.back().start + std::uint32_t(changed_.back().target.size()) != at)
            changed_.push_back({at, {}});
        changed_.back().target.append(target);
        at = end;
        _settled_to(at);
    }
    _end_stream();
    for (const Changed& changed : changed_)
        _prove(changed);
    progress_ = nullptr;
    image_ = nullptr;
    return std::exchange(proof_, {});
}

void DifferentialWriter::_settled_to(std::uint32_t end) {
    const std::uint64_t image_end = std::uint64_t(offset_) + image_->size();
    const auto settled =
        std::uint32_t(std::min<std::uint64_t>(std::max(end, offset_), image_end) - offset_);
    // In the core's steps of 4096 bytes, the last one to the end of the image.
    while (reported_ < settled) {
        const std::uint32_t next = std::min<std::uint32_t>(
            (reported_ / flash_geometry::SECTOR + 1) * flash_geometry::SECTOR,
            std::uint32_t(image_->size()));
        if (next > settled)
            return;
        reported_ = next;
        if (*progress_)
            (*progress_)(reported_);
    }
}

bool DifferentialWriter::_holds(std::uint32_t at, const QByteArray& target) {
    std::vector<WriteProof::Digest> digests;
    const auto digest = [&](std::uint32_t from, std::uint32_t n) {
        auto md5 = _chip_md5(from, n);
        if (md5)
            digests.push_back({from, n, *md5});
        return md5;
    };
    if (!flash_holds(at, target, digest))
        return false;
    proof_.digests.insert(proof_.digests.end(), digests.begin(), digests.end());
    return true;
}

void DifferentialWriter::_change(std::uint32_t at, const QByteArray& target, int attempt,
                                 const Settled& settled) {
    if (write_steps::all_blank(target)) {
        // Nothing is written near it: the erase alone.
        _attempts(at, QStringLiteral("Erasing the flash"), attempt,
                  [&] { _erase(at, std::uint32_t(target.size())); });
        return;
    }
    // A try that failed inside the run is taken again from the region of the last block the
    // stub took: the stub reports a block's failed write with the block after it, so that block
    // is in doubt, and every block before it is on the chip.
    std::uint32_t from = at;
    bool compressed = false;
    const int wrote = _attempts(from, QStringLiteral("Writing flash"), attempt, [&] {
        compressed = _stream(from, target.mid(qsizetype(from - at)), settled,
                             [&](std::uint32_t region) { from = region; });
    });
    // Every block but the last had its write reported on with the block after it: only the
    // region of the last one is in doubt until the stream's end.
    unsettled_ = Unsettled{from, target.mid(qsizetype(from - at)), compressed, wrote};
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
int DifferentialWriter::_attempts(const std::uint32_t& at, const QString& why, int attempt,
                                  Step step) {
    attempts::Handlers handlers;
    // Whatever the chip made of the failed step, the next try starts it afresh.
    const auto again = [&](const BootloaderError&) {
        unsettled_.reset();
        write_steps::resync(device_, recovery_, at, why.toLower());
    };
    handlers.send_again = again;
    handlers.resume = again;
    // The regions before this one are done, and the work resumes here one rung lower.
    handlers.step_down = [&] {
        unsettled_.reset();
        return recovery_.step_down();
    };
    handlers.gave_up = [&](int tries, const BootloaderError& last) {
        return attempts::gave_up(why, at, tries, last);
    };
    return attempts::run(step, handlers, attempt);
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
// where that makes it smaller. Each region's part ends on a block of its own.
bool DifferentialWriter::_stream(std::uint32_t at, const QByteArray& target, const Settled& settled,
                                 const Settled& answered) {
    const std::vector<QByteArray> pieces = zlib_pieces(target, REGION);
    const qsizetype packed = total_size(pieces);
    const bool compressed = packed < target.size();
    const auto size = std::uint32_t(target.size());
    const std::uint32_t block = device_.stub_write_block();
    const auto begin = compressed
                           ? commands::flash_defl_begin(at, size, std::uint32_t(packed), block)
                           : commands::flash_begin(at, size, block, commands::Loader::Stub);
    const Status opened = _command(begin);
    if (!opened.ok())
        write_steps::fail(opened,
                          QStringLiteral("Writing flash at %1 failed: %2")
                              .arg(hex32(at), protocol::status_text(opened)),
                          begin.op, at);
    std::uint32_t seq = 0;
    std::uint32_t previous = at; // the region of the block before
    // The stub reports a block's failed write with the reply to the block after it: the text
    // names the region of the block it belongs to.
    const auto check = [&](const Status& status, std::uint32_t region, std::uint32_t offset) {
        if (write_steps::flash_failure(status))
            throw write_steps::FlashOperationFailed(
                error_kind(status),
                QStringLiteral("Writing flash at %1 failed: %2 (the stub reported it with the "
                               "block after it)")
                    .arg(hex32(previous), protocol::status_text(status)),
                Op::FLASH_DATA, previous);
        write_steps::check_block_reply(device_, status, offset);
        previous = region;
        if (answered)
            answered(region);
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::uint32_t region = at + std::uint32_t(i) * REGION;
        const std::uint32_t region_end = std::min(region + REGION, at + size);
        const QByteArray& payload =
            compressed ? pieces[i] : target.mid(qsizetype(region - at), region_end - region);
        // A compressed piece's short block goes first: the chip erases the region while
        // inflating it, and the full blocks after it cross the line meanwhile. Last, it would
        // leave the chip idle while the next region's first block crosses.
        const qsizetype first = compressed ? payload.size() % qsizetype(block) : 0;
        for (qsizetype pos = 0; pos < payload.size(); ++seq) {
            const qsizetype n = pos == 0 && first != 0 ? first : qsizetype(block);
            QByteArray data = payload.mid(pos, n);
            pos += n;
            if (compressed) {
                // A compressed block stands for bytes somewhere in its region: the texts name it.
                check(
                    device_.run(commands::flash_defl_data(data, seq, region_end - region, region)),
                    region, region);
                continue;
            }
            // Raw blocks all have the announced size; the stub writes no further than the
            // total.
            if (data.size() < qsizetype(block))
                data.append(QByteArray(qsizetype(block) - data.size(), char(0xFF)));
            const std::uint32_t offset = region + std::uint32_t(pos - n);
            check(device_.run(commands::flash_data(data, seq, commands::Loader::Stub, offset)),
                  region, offset);
        }
        // The last region waits for the stream's end (see write()).
        if (settled && i + 1 < pieces.size())
            settled(region_end);
    }
    return compressed;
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
