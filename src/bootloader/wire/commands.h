#pragma once
// Every request the client sends, as a value: opcode, body, data checksum, the length of the reply
// data in front of the status trailer, whether it may simply be sent again, and how long the chip
// may take to answer. The factories below are the only place a command's timeout is defined.
// Pure: no I/O.

#include "bootloader/wire/protocol.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvanta::commands {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Who answers: the ROM loader (4-byte status trailer, hex digests, 1 KiB flash blocks) or the
// flasher stub (2-byte trailer, raw digests).
enum class Loader { Rom, Stub };

// How long a command may take once it has left: fixed, or scaled by the bytes it concerns
// ("per MB" counts 10^6 bytes) between a floor and a ceiling.
struct Timeout {
    milliseconds fixed{0};
    milliseconds per_mb{0};
    std::uint64_t bytes = 0;
    milliseconds floor{0};
    milliseconds ceiling{0};

    milliseconds value() const;
    static Timeout of(milliseconds t) { return Timeout{t, 0ms, 0, 0ms, 0ms}; }
    static Timeout scaled(milliseconds per_mb, std::uint64_t bytes, milliseconds floor,
                          milliseconds ceiling) {
        return Timeout{0ms, per_mb, bytes, floor, ceiling};
    }
};

struct Command {
    protocol::Op op = protocol::Op::SYNC;
    QByteArray body;
    std::uint32_t checksum = 0;
    qsizetype reply_body = 0; // data bytes the reply carries in front of its status trailer
    bool repeatable = false;  // a lost or damaged reply may be answered by sending it again
    Timeout timeout;
    std::optional<std::uint32_t> offset; // the flash offset it concerns, for error texts

    milliseconds timeout_value() const { return timeout.value(); }
    // The request packet as it goes into its SLIP frame.
    QByteArray packet() const { return protocol::request(op, body, checksum); }
};

// A repeatable command whose reply is lost or malformed is sent this many times in all.
constexpr int REPEAT_ATTEMPTS = 3;

// The answer time of most commands: register access, attach, parameters, memory blocks.
constexpr milliseconds DEFAULT = 3s;
// The longest any single command is waited for.
constexpr milliseconds MAX_COMMAND = 240s;

// --- Connecting
// SYNC: the first reply comes within SYNC_REPLY of a chip in the loader; its up to seven copies
// are let in for SYNC_DRAIN; a silent try is followed by SYNC_RETRY_PAUSE.
constexpr milliseconds SYNC_REPLY = 100ms;
constexpr milliseconds SYNC_DRAIN = 100ms;
constexpr milliseconds SYNC_RETRY_PAUSE = 50ms;
Command sync();

Command read_reg(std::uint32_t address);
// The register read that proves a new line rate: short, since a garbled line never answers.
constexpr milliseconds BAUD_PROBE = 250ms;
Command read_reg_probe(std::uint32_t address);
// Writes the bits of `value` that are set in `mask` (all 32 unless told), with no delay.
Command write_reg(std::uint32_t address, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF);

// After the flash's software reset (0x66, 0x99) it needs tRST (tens of microseconds on common
// parts) before the next command.
constexpr milliseconds FLASH_RESET_RECOVERY = 1ms;

// The ROM attaches with (config, 0); the stub takes the config word alone.
Command spi_attach(std::uint32_t config, Loader loader);
// Flash geometry: id 0, total size, 64 KiB block, 4 KiB sector, 256-byte page, status mask.
Command spi_set_params(std::uint32_t flash_size);
// The reply data is 20 bytes on most ROMs and 12 on the ESP32-S2's.
Command get_security_info(qsizetype reply_body = 20);

// --- Stub upload (RAM)
// RAM upload blocks; a port that takes less (usb_ports::block_limit) gets smaller ones.
constexpr std::uint32_t MEM_BLOCK = 0x1800;
Command mem_begin(std::uint32_t address, std::uint32_t size, std::uint32_t blocks,
                  std::uint32_t block_size);
Command mem_data(const QByteArray& block, std::uint32_t seq);
// MEM_END with an entry point starts the code; the stub greets within GREETING.
// After the RTC watchdog's reset is armed: the time it takes to fire and the chip to start.
constexpr milliseconds WATCHDOG_RESET_WAIT = 500ms;
// An XMC flash part's time to leave ultra-deep power-down.
constexpr milliseconds XMC_WAKE_UP = 2ms;
constexpr milliseconds GREETING = 3s;
Command mem_end(std::uint32_t entry);
// MEM_END that leaves the ROM loader running instead of jumping to the uploaded code.
Command mem_end_stay_in_loader();

// CHANGE_BAUDRATE takes the new rate and the one in use now (the stub answers at the old rate).
// The host waits BAUD_SETTLE after switching before it probes the line.
constexpr milliseconds BAUD_SETTLE = 50ms;

// A native USB port disappears while the chip resets; the client waits this long for it to
// come back, looking every PORT_POLL.
constexpr milliseconds PORT_RETURN = 5s;
constexpr milliseconds PORT_POLL = 50ms;
Command change_baudrate(int new_baud, int old_baud);
// A rung of the search for the highest rate the link carries is proved by a register read and
// one MD5-checked read window of RATE_PROOF_BYTES; after a proof the line damaged, what is still
// on its way is let in for at most RATE_PROOF_DRAIN before the chip is asked again.
constexpr std::uint32_t RATE_PROOF_BYTES = 0x4000;
constexpr milliseconds RATE_PROOF_DRAIN = 500ms;

// --- Reading
constexpr std::uint32_t ROM_READ_BLOCK = 64;
// READ_FLASH_SLOW: the ROM always answers with 64 bytes, of which the first `length` count.
Command read_flash_slow(std::uint32_t offset, std::uint32_t length);
// READ_FLASH (stub): the reply opens a stream of `packet`-byte frames, each sent after the
// host's acknowledgement, then the 16-byte MD5. Each frame is waited for READ_FRAME plus four
// times its own wire time.
constexpr milliseconds READ_FRAME = 3s;
Command read_flash(std::uint32_t offset, std::uint32_t length, std::uint32_t packet,
                   std::uint32_t in_flight);
// The chip's MD5 of [offset, offset + length): 32 hex digits from the ROM, 16 bytes from the stub.
constexpr milliseconds MD5_PER_MB = 8s;
Command spi_flash_md5(std::uint32_t offset, std::uint32_t length, Loader loader);

// --- Erasing and writing
// A whole-chip erase (ERASE_FLASH, or the ROM's FLASH_BEGIN over the whole flash): a 16 MB NOR
// chip takes up to about 200 s by the parts' data sheets, larger chips in proportion up to
// ERASE_CHIP_MAX (32 MB; the one wait longer than MAX_COMMAND). Never less than ERASE_CHIP_MIN:
// common 4 MB parts take about 50 s at their data sheets' maximum and slower clone parts more.
// Unknown size: 16 MB.
constexpr milliseconds ERASE_CHIP = 200s;
constexpr milliseconds ERASE_CHIP_MIN = 120s;
constexpr milliseconds ERASE_CHIP_MAX = 400s;
milliseconds erase_chip_timeout(std::optional<std::uint32_t> flash_size);
Command erase_flash(std::optional<std::uint32_t> flash_size);
// The ROM refuses ERASE_FLASH at once; asking it needs no erase-long wait.
Command erase_flash_probe();
// The ROM's whole-chip erase: FLASH_BEGIN over [0, flash_size), waited for as long as a chip
// erase or the ROM's per-MB erase time, whichever is longer.
Command rom_erase_all(std::uint32_t flash_size, bool encrypt_word = false);
constexpr std::uint32_t STUB_WRITE_BLOCK = 0x4000;
constexpr std::uint32_t ROM_WRITE_BLOCK = 0x400;
// FLASH_BEGIN to the ROM erases the whole range before it answers (ROM_ERASE_PER_MB); some ROMs
// take a fifth word (encryption off). To the stub it only opens the run.
constexpr milliseconds ROM_ERASE_PER_MB = 40s;
Command flash_begin(std::uint32_t offset, std::uint32_t total, std::uint32_t block_size,
                    Loader loader, bool encrypt_word = false);
// FLASH_DATA: the stub answers before writing and may erase up to STUB_ERASE_AHEAD bytes ahead
// while it writes; the ROM writes the block before it answers.
constexpr milliseconds WRITE_PER_MB = 40s;
constexpr std::uint64_t STUB_ERASE_AHEAD = 2 * 64 * 1024;
Command flash_data(const QByteArray& block, std::uint32_t seq, Loader loader,
                   std::optional<std::uint32_t> offset = std::nullopt);
// FLASH_END(1) (FLASH_DEFL_END(1) after compressed blocks) to the stub: stay in the loader; its
// reply carries the last block's status.
Command flash_end_stay(bool compressed = false);

// Compressed writes (stub): one zlib stream of `size` bytes for `offset` in blocks of
// `block_size` compressed bytes, the last one shorter and not padded. The stub answers each block
// before it inflates, erases and writes it, so a block's reply may wait for the block before:
// each is given the write time of `inflated_at_most` bytes (what one block may expand to) and
// of the erases ahead of it.
Command flash_defl_begin(std::uint32_t offset, std::uint32_t size, std::uint32_t compressed_size,
                         std::uint32_t block_size);
Command flash_defl_data(const QByteArray& block, std::uint32_t seq, std::uint32_t inflated_at_most,
                        std::optional<std::uint32_t> offset = std::nullopt);
// ERASE_REGION (stub): sector-aligned offset and size; 64 KiB blocks take about 150 ms on common
// parts and up to 2 s at their data sheets' maximum, so ERASE_PER_MB with the usual floor.
// Erasing again is harmless, so a lost reply may be answered by sending it again.
constexpr milliseconds ERASE_PER_MB = 40s;
Command erase_region(std::uint32_t offset, std::uint32_t size);

} // namespace orvanta::commands
