/*
 * Builds the request values of the loader protocol: a factory lays out a command's body words,
 * picks its timeout and, where needed, adds the data checksum, the reply length and the flash
 * offset for error texts. Nearly all of them go through make(), with bodies encoded by the
 * protocol helpers, and nothing is sent here. Timeouts are either fixed or scaled by byte count,
 * and Timeout::value() turns them into a wait only when asked. The whole-chip erases take theirs
 * from erase_chip_timeout() instead. No state is kept between calls.
 */
#include "bootloader/wire/commands.h"

#include "bootloader/chip/flash_geometry.h"

#include <algorithm>

namespace orvanta::commands {

using protocol::Op;
using protocol::words;

// A zero per_mb marks a fixed timeout, which is how Timeout::of() builds one; floor and ceiling
// are then ignored. Otherwise the product is truncated to whole milliseconds and clamped, so floor
// must not exceed ceiling. At 8 s per MB, 1,048,576 bytes give 8388 ms, while 1000 bytes give 8 ms
// and are raised to the floor.
milliseconds Timeout::value() const {
    if (per_mb.count() == 0)
        return fixed;
    const auto t = milliseconds(std::int64_t(double(per_mb.count()) * double(bytes) / 1e6));
    return std::clamp(t, floor, ceiling);
}

namespace {
// repeatable defaults to false, so a factory must opt in before its command may be sent twice. The
// checksum stays 0 unless the caller sets it afterwards.
Command make(Op op, QByteArray body, Timeout timeout, bool repeatable = false,
             qsizetype reply_body = 0) {
    Command c;
    c.op = op;
    c.body = std::move(body);
    c.timeout = timeout;
    c.repeatable = repeatable;
    c.reply_body = reply_body;
    return c;
}

Timeout scaled(milliseconds per_mb, std::uint64_t bytes) {
    return Timeout::scaled(per_mb, bytes, DEFAULT, MAX_COMMAND);
}
} // namespace

Command sync() {
    return make(Op::SYNC, protocol::sync_body(), Timeout::of(SYNC_REPLY));
}

Command read_reg(std::uint32_t address) {
    return make(Op::READ_REG, words({address}), Timeout::of(DEFAULT), true);
}

Command read_reg_probe(std::uint32_t address) {
    return make(Op::READ_REG, words({address}), Timeout::of(BAUD_PROBE), true);
}

Command write_reg(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
    return make(Op::WRITE_REG, words({address, value, mask, 0}), Timeout::of(DEFAULT), true);
}

// The ROM's second word makes its body 8 bytes long against the stub's 4, so the loader must be
// known before the request is built.
Command spi_attach(std::uint32_t config, Loader loader) {
    return make(Op::SPI_ATTACH, loader == Loader::Rom ? words({config, 0}) : words({config}),
                Timeout::of(DEFAULT), true);
}

Command spi_set_params(std::uint32_t flash_size) {
    return make(Op::SPI_SET_PARAMS,
                words({0, flash_size, flash_geometry::REGION, flash_geometry::SECTOR,
                       flash_geometry::PAGE, 0xFFFF}),
                Timeout::of(DEFAULT), true);
}

Command get_security_info(qsizetype reply_body) {
    return make(Op::GET_SECURITY_INFO, {}, Timeout::of(DEFAULT), false, reply_body);
}

Command mem_begin(std::uint32_t address, std::uint32_t size, std::uint32_t blocks,
                  std::uint32_t block_size) {
    return make(Op::MEM_BEGIN, words({size, blocks, block_size, address}), Timeout::of(DEFAULT));
}

Command mem_data(const QByteArray& block, std::uint32_t seq) {
    Command c = make(Op::MEM_DATA, protocol::data_body(block, seq), Timeout::of(DEFAULT));
    // The checksum covers the block alone, not the 16-byte header that data_body() puts in front
    // of it.
    c.checksum = protocol::checksum(block);
    return c;
}

// The first word chooses between running and staying: 0 here jumps to entry, 1 in
// mem_end_stay_in_loader() does not.
Command mem_end(std::uint32_t entry) {
    return make(Op::MEM_END, words({0, entry}), Timeout::of(GREETING));
}

Command mem_end_stay_in_loader() {
    return make(Op::MEM_END, words({1, 0}), Timeout::of(DEFAULT));
}

Command change_baudrate(int new_baud, int old_baud) {
    return make(Op::CHANGE_BAUDRATE, words({std::uint32_t(new_baud), std::uint32_t(old_baud)}),
                Timeout::of(DEFAULT));
}

// The reply length is the fixed ROM_READ_BLOCK and not `length`: the status trailer follows all 64
// bytes, so a read of 10 bytes must still look for it at byte 64.
Command read_flash_slow(std::uint32_t offset, std::uint32_t length) {
    Command c = make(Op::READ_FLASH_SLOW, words({offset, length}), Timeout::of(DEFAULT), false,
                     ROM_READ_BLOCK);
    c.offset = offset;
    return c;
}

Command read_flash(std::uint32_t offset, std::uint32_t length, std::uint32_t packet,
                   std::uint32_t in_flight) {
    Command c =
        make(Op::READ_FLASH, words({offset, length, packet, in_flight}), Timeout::of(DEFAULT));
    c.offset = offset;
    return c;
}

// reply_body must match the loader's digest form, since it tells where the status trailer starts.
Command spi_flash_md5(std::uint32_t offset, std::uint32_t length, Loader loader) {
    Command c = make(Op::SPI_FLASH_MD5, words({offset, length, 0, 0}), scaled(MD5_PER_MB, length),
                     true, loader == Loader::Rom ? 32 : 16);
    c.offset = offset;
    return c;
}

milliseconds erase_chip_timeout(std::optional<std::uint32_t> flash_size) {
    if (!flash_size)
        return ERASE_CHIP;
    // The 16 MB figure scaled to the chip, with a floor for small parts' fixed overhead.
    const auto t =
        milliseconds(ERASE_CHIP.count() * std::int64_t(*flash_size) / (16 * 1024 * 1024));
    return std::clamp(t, ERASE_CHIP_MIN, ERASE_CHIP_MAX);
}

Command erase_flash(std::optional<std::uint32_t> flash_size) {
    return make(Op::ERASE_FLASH, {}, Timeout::of(erase_chip_timeout(flash_size)));
}

Command erase_flash_probe() {
    return make(Op::ERASE_FLASH, {}, Timeout::of(DEFAULT));
}

Command flash_begin(std::uint32_t offset, std::uint32_t total, std::uint32_t block_size,
                    Loader loader, bool encrypt_word) {
    // Rounds up, so a partial last block counts: 1025 bytes in blocks of 1024 give 2048 / 1024 =
    // 2. block_size must not be zero.
    const std::uint32_t blocks = (total + block_size - 1) / block_size;
    QByteArray body = words({total, blocks, block_size, offset});
    if (loader == Loader::Rom && encrypt_word)
        body.append(words({0}));
    Command c =
        make(Op::FLASH_BEGIN, body,
             loader == Loader::Rom ? scaled(ROM_ERASE_PER_MB, total) : Timeout::of(DEFAULT));
    c.offset = offset;
    return c;
}

// A plain flash_begin() wait stops at MAX_COMMAND, too short for the largest chips, so the longer
// of the two estimates replaces it. For 4 MiB the per-MB time wins with about 168 s against 120 s;
// for 32 MiB the chip erase wins with 400 s against the capped 240 s.
Command rom_erase_all(std::uint32_t flash_size, bool encrypt_word) {
    Command c = flash_begin(0, flash_size, ROM_WRITE_BLOCK, Loader::Rom, encrypt_word);
    const milliseconds per_mb = c.timeout_value();
    c.timeout = Timeout::of(std::max(per_mb, erase_chip_timeout(flash_size)));
    return c;
}

Command flash_data(const QByteArray& block, std::uint32_t seq, Loader loader,
                   std::optional<std::uint32_t> offset) {
    // Only the stub's wait includes the erase ahead. A 0x4000-byte block counts as 16,384 +
    // 131,072 = 147,456 bytes, or 5898 ms; a 1 KiB ROM block computes to 40 ms and gets the 3 s
    // floor.
    const std::uint64_t ahead = loader == Loader::Stub ? STUB_ERASE_AHEAD : 0;
    Command c = make(Op::FLASH_DATA, protocol::data_body(block, seq),
                     scaled(WRITE_PER_MB, std::uint64_t(block.size()) + ahead));
    c.checksum = protocol::checksum(block);
    c.offset = offset;
    return c;
}

// Waits as long as for one full stub block, because the last block may still be being written when
// this request arrives.
Command flash_end_stay(bool compressed) {
    return make(compressed ? Op::FLASH_DEFL_END : Op::FLASH_END, words({1}),
                scaled(WRITE_PER_MB, STUB_WRITE_BLOCK + STUB_ERASE_AHEAD));
}

Command flash_defl_begin(std::uint32_t offset, std::uint32_t size, std::uint32_t compressed_size,
                         std::uint32_t block_size) {
    // The stub takes blocks x block size as the budget of compressed bytes.
    const std::uint32_t blocks = (compressed_size + block_size - 1) / block_size;
    Command c =
        make(Op::FLASH_DEFL_BEGIN, words({size, blocks, block_size, offset}), Timeout::of(DEFAULT));
    c.offset = offset;
    return c;
}

// The timeout follows the inflated size, since a small compressed block can expand to far more
// flash writing than block.size() suggests.
Command flash_defl_data(const QByteArray& block, std::uint32_t seq, std::uint32_t inflated_at_most,
                        std::optional<std::uint32_t> offset) {
    Command c = make(Op::FLASH_DEFL_DATA, protocol::data_body(block, seq),
                     scaled(WRITE_PER_MB, std::uint64_t(inflated_at_most) + STUB_ERASE_AHEAD));
    c.checksum = protocol::checksum(block);
    c.offset = offset;
    return c;
}

Command erase_region(std::uint32_t offset, std::uint32_t size) {
    Command c = make(Op::ERASE_REGION, words({offset, size}), scaled(ERASE_PER_MB, size), true);
    c.offset = offset;
    return c;
}

} // namespace orvanta::commands
