#include "bootloader/flash/flash_reader.h"

#include "bootloader/flash/attempts.h"
#include "bootloader/flash/region_check.h"

#include <QCryptographicHash>

#include <algorithm>

namespace orvanta {

using namespace std::chrono_literals;
using protocol::Op;
using protocol::words;

namespace {
// How long the rest of an abandoned stream is let in before the line is resynchronised.
constexpr auto STREAM_DRAIN = 200ms;
} // namespace

std::uint32_t FlashReader::window_packets(int baud) {
    const double bytes_per_second = double(baud) / 10.0;
    const auto packets = std::uint32_t(bytes_per_second * 1.5 / READ_PACKET);
    return std::clamp<std::uint32_t>(packets, 4, 64);
}

QByteArray FlashReader::read(std::uint32_t offset, std::uint32_t length) {
    if (std::uint64_t(offset) + length >= 0x100000000ull)
        throw BootloaderError(ErrorKind::Unsupported,
                              QStringLiteral("Flash read beyond the 4 GB address space requested"));
    if (length == 0)
        return {};
    if (!device_.state().stub())
        return _rom_read_checked(offset, length);

    QByteArray out;
    out.reserve(qsizetype(length));
    std::uint32_t pos = offset;
    const std::uint32_t end = offset + length;
    const auto& flash_size = device_.facts.flash_size;
    while (pos < end) {
        const std::uint32_t cache_end = cache_offset_ + std::uint32_t(cache_.size());
        if (!cache_.isEmpty() && pos >= cache_offset_ && pos < cache_end) {
            const std::uint32_t n = std::min(end, cache_end) - pos;
            out.append(cache_.constData() + (pos - cache_offset_), qsizetype(n));
            pos += n;
            continue;
        }
        Proof& here = _proof(pos);
        const std::uint32_t region_start = pos / REGION * REGION;
        // Proofs exist only where the flash size is known.
        const std::uint32_t region_end =
            flash_size ? std::uint32_t(std::min<std::uint64_t>(std::uint64_t(region_start) + REGION,
                                                               *flash_size))
                       : end;
        if (here.proved()) {
            // Proved by the chip: the rest of the region is 0xFF, or the copy's, without being
            // read. A copy is handed out once; a second read of its region goes over the line.
            cache_offset_ = pos;
            if (here.erased) {
                cache_ = QByteArray(qsizetype(region_end - pos), char(0xFF));
            } else {
                cache_ = here.copy.mid(qsizetype(pos - region_start));
                here.copy.clear();
            }
            continue;
        }
        // The erased start or end of a region with data.
        const bool in_head = pos < region_start + here.erased_to;
        if (in_head || (here.erased_from && pos >= region_start + *here.erased_from)) {
            const std::uint32_t until = in_head ? region_start + here.erased_to : region_end;
            cache_offset_ = pos;
            cache_ = QByteArray(qsizetype(until - pos), char(0xFF));
            continue;
        }
        // Read ahead of a sequential run of requests, but not past the flash nor into a region
        // or a region's end the chip has proved.
        std::uint32_t window_end = end;
        const std::uint64_t ahead =
            std::uint64_t(pos) +
            std::uint64_t(window_packets(device_.conn.link().baud())) * READ_PACKET;
        if (flash_size && ahead > end)
            window_end = std::uint32_t(
                std::max<std::uint64_t>(end, std::min<std::uint64_t>(ahead, *flash_size)));
        if (here.erased_from)
            window_end = std::min(window_end, region_start + *here.erased_from);
        for (std::uint64_t r = std::uint64_t(pos) / REGION + 1; r * REGION < window_end; ++r) {
            const Proof& later = _proof(std::uint32_t(r * REGION));
            if (later.proved() || later.erased_to > 0) {
                window_end = std::uint32_t(r * REGION);
                break;
            }
            if (later.erased_from) {
                window_end = std::min(window_end, std::uint32_t(r * REGION) + *later.erased_from);
                break;
            }
        }
        _fetch_window(pos, window_end - pos, std::min(end, window_end) - pos);
    }
    _note_verified(offset, out);
    return out;
}

FlashReader::Proof& FlashReader::_proof(std::uint32_t offset) {
    const auto& flash_size = device_.facts.flash_size;
    if (!device_.policy.skip_erased || !flash_size || offset >= *flash_size) {
        unproved_ = {};
        return unproved_;
    }
    const std::uint32_t region = offset / REGION;
    if (!scanned_.count(region))
        _scan(region);
    return scanned_.at(region);
}

void FlashReader::_scan(std::uint32_t region) {
    // A batch of regions ahead of the read, each proved erased, or equal to the earlier copy,
    // (or neither) by the chip's digests.
    const std::uint32_t size = *device_.facts.flash_size;
    const std::uint32_t regions = (size + REGION - 1) / REGION;
    bool silent = false;
    const ChipDigest digest = [&](std::uint32_t at,
                                  std::uint32_t length) -> std::optional<QByteArray> {
        try {
            return device_.flash_md5(at, length);
        } catch (const BootloaderError& e) {
            // A digest the line lost proves nothing: the region is read instead.
            if (!e.is_line_fault())
                throw;
            silent = silent || e.kind() == ErrorKind::NoReply;
            return std::nullopt;
        }
    };
    for (std::uint32_t r = region; r < std::min(regions, region + SCAN_BATCH); ++r) {
        if (scanned_.count(r))
            continue;
        // A chip that stopped answering is not asked about the rest of the batch: those regions
        // are read, and the read finds out whether the chip is gone, without a digest's timeout
        // for every region.
        const std::uint32_t at = r * REGION;
        const std::uint32_t n = std::min(REGION, size - at);
        Proof proof;
        if (!silent) {
            // Both proofs ask for the same ranges first: each range is asked of the chip once.
            std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<QByteArray>> asked;
            const ChipDigest once = [&](std::uint32_t from, std::uint32_t length) {
                const auto key = std::make_pair(from, length);
                if (!asked.count(key))
                    asked[key] = digest(from, length);
                return asked[key];
            };
            const QByteArray blank(qsizetype(n), char(0xFF));
            std::optional<QByteArray> earlier = copy_ ? copy_(at, n) : std::nullopt;
            if (earlier && earlier->size() == qsizetype(n) && *earlier != blank &&
                flash_holds(at, *earlier, once)) {
                _note_proof(at, n, QCryptographicHash::hash(*earlier, QCryptographicHash::Md5));
                proof.copy = std::move(*earlier);
            } else {
                proof.erased = !silent && flash_holds(at, blank, once);
                if (proof.erased)
                    _note_erased(at, n);
            }
            // A region with data whose first sector is erased (the ESP32's first region, before
            // its bootloader) starts being read after it.
            const auto head = asked.find(std::make_pair(at, flash_geometry::SECTOR));
            if (!proof.proved() && n > flash_geometry::SECTOR && head != asked.end() &&
                head->second &&
                *head->second == QCryptographicHash::hash(blank.left(flash_geometry::SECTOR),
                                                          QCryptographicHash::Md5)) {
                proof.erased_to = flash_geometry::SECTOR;
                _note_erased(at, flash_geometry::SECTOR);
            }
        }
        scanned_[r] = std::move(proof);
    }
    // The end of what a region holds is looked for only where an erased region follows, or
    // the region starts erased: in a run of regions with data the last sector is rarely blank,
    // and the look would cost each one a digest.
    for (std::uint32_t r = region; r < std::min(regions, region + SCAN_BATCH) && !silent; ++r) {
        Proof& proof = scanned_.at(r);
        const bool erased_next =
            r + 1 == regions || (scanned_.count(r + 1) && scanned_.at(r + 1).erased);
        if (proof.proved() || proof.erased_from || (!erased_next && proof.erased_to == 0))
            continue;
        const std::uint32_t at = r * REGION;
        const std::uint32_t n = std::min(REGION, size - at);
        proof.erased_from = _erased_tail(at, n, digest);
        if (proof.erased_from)
            _note_erased(at + *proof.erased_from, n - *proof.erased_from);
    }
}

void FlashReader::_note_erased(std::uint32_t offset, std::uint32_t length) {
    _note_proof(offset, length,
                QCryptographicHash::hash(QByteArray(qsizetype(length), char(0xFF)),
                                         QCryptographicHash::Md5));
}

std::optional<std::uint32_t> FlashReader::_erased_tail(std::uint32_t at, std::uint32_t length,
                                                       const ChipDigest& digest) const {
    constexpr std::uint32_t SECTOR = flash_geometry::SECTOR;
    // Nothing when the line lost the digest.
    const auto erased = [&](std::uint32_t from, std::uint32_t to) -> std::optional<bool> {
        const auto chip = digest(at + from, to - from);
        if (!chip)
            return std::nullopt;
        return *chip == QCryptographicHash::hash(QByteArray(qsizetype(to - from), char(0xFF)),
                                                 QCryptographicHash::Md5);
    };
    if (length <= SECTOR || length % SECTOR != 0 || erased(length - SECTOR, length) != true)
        return std::nullopt;
    // [from, length) is erased; [0, length) was not proved so. After a digest the line lost,
    // what is known stands: it only reads a little more.
    std::uint32_t from = length - SECTOR;
    std::uint32_t below = 0;
    while (from - below > SECTOR) {
        const std::uint32_t mid = below + (from - below) / SECTOR / 2 * SECTOR;
        const auto answer = erased(mid, from);
        if (!answer)
            break;
        (*answer ? from : below) = mid;
    }
    return from;
}

void FlashReader::_note_verified(std::uint32_t offset, const QByteArray& bytes) {
    if (!device_.policy.skip_erased || offset != verified_end_ || verified_result_)
        return;
    if (!verified_md5_)
        verified_md5_ = std::make_unique<QCryptographicHash>(QCryptographicHash::Md5);
    verified_md5_->addData(bytes);
    verified_end_ += std::uint32_t(bytes.size());
}

std::optional<QByteArray> FlashReader::verified_md5(std::uint32_t length) {
    if (length == 0 || verified_end_ != length)
        return std::nullopt;
    if (!verified_result_ && verified_md5_) {
        verified_result_ = verified_md5_->result();
        verified_md5_.reset();
    }
    return verified_result_;
}

void FlashReader::_fetch_window(std::uint32_t offset, std::uint32_t length, std::uint32_t needed) {
    cache_.clear();
    attempts::Handlers handlers;
    // Taken again with only what the caller asked for, so that a failure names its offset. A
    // window that got no answer has brought the line back in step itself before it threw.
    const auto narrow = [&](const BootloaderError&) {
        length = needed;
    };
    handlers.send_again = narrow;
    handlers.resume = narrow;
    // A line that keeps failing at its rate may hold one rung lower: what was verified before
    // this window is kept, and the read resumes here.
    handlers.step_down = [&] {
        length = needed;
        return recovery_.step_down();
    };
    handlers.gave_up = [&](int tries, const BootloaderError& last) {
        return attempts::gave_up(QStringLiteral("Reading flash"), offset, tries, last);
    };
    attempts::run(
        [&] {
            cache_ = _read_window(offset, length);
            cache_offset_ = offset;
        },
        handlers);
}

// One READ_FLASH transfer: the stub sends packets of READ_PACKET bytes, each after our
// acknowledgement of the total so far, then the MD5 of all of them.
QByteArray FlashReader::_read_window(std::uint32_t offset, std::uint32_t length) {
    auto& conn = device_.conn;
    // max_in_flight 1: both stubs run lock-step anyway, and 0 would make them send nothing.
    const auto status = device_.run(commands::read_flash(offset, length, READ_PACKET, 1));
    if (!status.ok())
        throw BootloaderError(error_kind(status) == ErrorKind::DamagedReply ? ErrorKind::Refused
                                                                            : error_kind(status),
                              QStringLiteral("The flasher stub refused to read %1 bytes of flash "
                                             "at %2: %3")
                                  .arg(length)
                                  .arg(hex32(offset), protocol::status_text(status)),
                              Op::READ_FLASH, offset);
    QByteArray data;
    data.reserve(qsizetype(length));
    QString problem;
    const auto frame_timeout = commands::READ_FRAME + conn.wire_time(READ_PACKET) * 4;
    std::uint32_t acked = 0;
    while (acked < length) {
        const std::uint32_t expected = std::min(READ_PACKET, length - acked);
        const auto frame = conn.read_frame(Clock::now() + frame_timeout, qsizetype(expected));
        if (!frame) {
            _abort_stream(offset + acked);
            throw BootloaderError(ErrorKind::NoReply,
                                  QStringLiteral("no data at %1 within %2 ms")
                                      .arg(hex32(offset + acked))
                                      .arg(frame_timeout.count()),
                                  Op::READ_FLASH, offset + acked);
        }
        if (std::uint32_t(frame->size()) != expected && problem.isEmpty())
            problem = QStringLiteral("a data frame at %1 had %2 bytes instead of %3 (bytes lost "
                                     "on the line)")
                          .arg(hex32(offset + acked))
                          .arg(frame->size())
                          .arg(expected);
        data.append(frame->left(qsizetype(expected)));
        // Acknowledge what the stub sent, not what arrived, so that it carries on to the
        // end of the transfer and the link stays in step.
        acked += expected;
        conn.send_frame(words({acked}));
    }
    const auto digest = conn.read_frame(Clock::now() + frame_timeout, 16);
    if (!digest) {
        _abort_stream(offset + length);
        throw BootloaderError(ErrorKind::NoReply,
                              QStringLiteral("no digest after the data at %1").arg(hex32(offset)),
                              Op::READ_FLASH, offset);
    }
    if (!problem.isEmpty())
        throw BootloaderError(ErrorKind::DamagedReply, problem, Op::READ_FLASH, offset);
    if (digest->size() != 16)
        throw BootloaderError(ErrorKind::DamagedReply,
                              QStringLiteral("the digest frame had %1 bytes").arg(digest->size()),
                              Op::READ_FLASH, offset);
    if (QCryptographicHash::hash(data, QCryptographicHash::Md5) != *digest)
        throw BootloaderError(ErrorKind::DamagedReply,
                              QStringLiteral("the data did not match the chip's MD5 digest "
                                             "(corrupted on the line)"),
                              Op::READ_FLASH, offset);
    _note_proof(offset, length, *digest);
    return data;
}

void FlashReader::_abort_stream(std::uint32_t offset) {
    auto& conn = device_.conn;
    // An acknowledgement that is not 4 bytes long ends a transfer in both stubs.
    conn.send_frame(QByteArray(1, '\0'));
    const auto until = Clock::now() + STREAM_DRAIN;
    while (conn.read_frame(until)) {
    }
    conn.discard_input();
    if (!recovery_.resync(attempts::CHECK_SYNC_TRIES))
        throw BootloaderError(ErrorKind::LinkLost,
                              QStringLiteral("The chip on %1 stopped answering while reading "
                                             "flash at %2: check the cable and the board's "
                                             "power, then start again; %3")
                                  .arg(device_.port(), hex32(offset), stopped_answering_advice()),
                              Op::READ_FLASH, offset);
}

// ROM reads carry no digest of their own: each region of ROM_CHECK_REGION bytes is compared
// with the chip's MD5 of it as it arrives, and read again when they differ, so one damaged
// byte costs one region instead of failing the whole read at its end.
QByteArray FlashReader::_rom_read_checked(std::uint32_t offset, std::uint32_t length) {
    QByteArray out;
    out.reserve(qsizetype(length));
    for (std::uint32_t pos = offset; pos < offset + length;) {
        const std::uint32_t n = std::min(ROM_CHECK_REGION, offset + length - pos);
        const QByteArray expected = device_.flash_md5(pos, n);
        QByteArray region;
        attempts::run(
            [&] {
                region = _rom_read(pos, n);
                if (QCryptographicHash::hash(region, QCryptographicHash::Md5) != expected)
                    throw BootloaderError(ErrorKind::DamagedReply,
                                          QStringLiteral("the data did not match the chip's MD5 "
                                                         "digest (corrupted on the line)"),
                                          Op::READ_FLASH_SLOW, pos);
            },
            _rom_handlers(pos));
        _note_proof(pos, n, expected);
        out.append(region);
        pos += n;
    }
    return out;
}

attempts::Handlers FlashReader::_rom_handlers(std::uint32_t pos) {
    // The ROM's reads are simply asked again: a request without an answer leaves nothing on
    // the line, and the ROM has no other rate to go to.
    attempts::Handlers handlers;
    handlers.gave_up = [pos](int tries, const BootloaderError& last) {
        return attempts::gave_up(QStringLiteral("Reading flash"), pos, tries, last);
    };
    return handlers;
}

QByteArray FlashReader::_rom_read(std::uint32_t offset, std::uint32_t length) {
    QByteArray out;
    out.reserve(qsizetype(length));
    for (std::uint32_t pos = offset; pos < offset + length;) {
        const std::uint32_t n = std::min(commands::ROM_READ_BLOCK, offset + length - pos);
        attempts::run(
            [&] {
                const auto status = device_.run(commands::read_flash_slow(pos, n));
                if (status.kind == protocol::Status::Kind::Failed)
                    throw BootloaderError(
                        error_kind(status),
                        QStringLiteral("The chip on %1 could not read flash at %2: %3")
                            .arg(device_.port(), hex32(pos), protocol::status_text(status)),
                        Op::READ_FLASH_SLOW, pos);
                if (!status.ok())
                    throw BootloaderError(ErrorKind::DamagedReply, QStringLiteral("a short reply"),
                                          Op::READ_FLASH_SLOW, pos);
                out.append(status.body.left(qsizetype(n)));
            },
            _rom_handlers(pos));
        pos += n;
    }
    return out;
}

} // namespace orvanta
