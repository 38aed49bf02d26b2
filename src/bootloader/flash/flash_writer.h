#pragma once
// Erases and writes flash through the open connection, in the core's 4096-byte blocks. With the
// stub: blocks are gathered into FLASH_DATA blocks of FLASH_BEGIN runs (16 KiB, 2 KiB over the
// ROM's USB-OTG port: Device::stub_write_block); after a whole-chip erase a blank block ends the
// run instead of crossing the line, and the chip's digest of the written range then proves the
// result. With the ROM: FLASH_BEGIN erases the range, 1 KiB blocks follow. A block whose reply is
// lost or damaged, or that the chip says was damaged on the way, is sent again (as the attempts
// policy in attempts.h says): the chips write each block at their own write pointer, whatever its
// sequence number says, so the line is re-synced and a new run begins at the failed block. So is a
// block the chip reports as not written in the flash (the ROM with its reply, the stub with the
// command after it: that block is then written again on its own). Used from the connection's
// thread; each step is bounded by its command's timeout.

#include "bootloader/flash/write_sequence.h"
#include "bootloader/flash/write_steps.h"
#include "bootloader/loader/device.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvanta {

class FlashWriter {
public:
    FlashWriter(Device& device, Recovery& recovery) : device_(device), recovery_(recovery) {}

    // The whole chip, now: ERASE_FLASH to the stub, FLASH_BEGIN over the whole flash to the ROM.
    void erase_all();
    void begin(std::uint32_t offset, std::uint32_t size);
    // `seq` counts 4096-byte blocks from 0 since begin(); every block but the last is whole.
    void write_block(const QByteArray& data, std::uint32_t seq);
    // Where blocks were left out, the chip's digest of the whole range proves the write.
    void end();

private:
    // A FLASH_BEGIN run: its blocks go out in order from `offset`; `opened` once the chip took
    // its FLASH_BEGIN.
    struct Run {
        bool active = false;
        bool opened = false;
        std::uint32_t offset = 0;
        std::uint32_t total = 0;
        std::uint32_t sent = 0;
        std::uint32_t seq = 0;
        QByteArray pending;
    };
    struct State {
        bool skipped_blank = false;
        Run run;
    };

    // Whether the loader addresses the whole flash part (else flash_size is what it reaches).
    bool _whole_part_reached() const;
    // The whole chip by `command` (ERASE_FLASH, or the ROM's FLASH_BEGIN over the flash).
    void _erase_chip(const commands::Command& command, protocol::Op op);
    void _stub_begin_run(std::uint32_t offset, std::uint32_t total);
    void _stub_send_pending();
    void _stub_end_run();
    // A stub block sent, whose write the stub reports on with the command after it.
    struct Sent {
        std::uint32_t at = 0;
        QByteArray block;
        std::uint32_t length = 0; // of the data in it, without the padding
    };

    void _with_retries(std::uint32_t at, const std::function<void()>& send);
    void _retake(const Sent& sent);
    void _send_block(const QByteArray& block, std::uint32_t at);
    void _open_run();
    void _send_data(const QByteArray& block, std::uint32_t at);
    void _rom_write(const QByteArray& data, std::uint32_t pos);
    void _rom_send(const QByteArray& data, std::uint32_t pos);
    void _resume_at(std::uint32_t at, const QString& why);
    void _finish_run();
    void _verify_written();
    bool _may_skip(std::uint32_t offset, const QByteArray& data) const;
    void _note_written(std::uint32_t offset, std::uint32_t length);

    Device& device_;
    Recovery& recovery_;
    // After erase_all every byte is 0xFF until written again.
    bool erased_ = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written_;
    WriteSequence sequence_;
    State state_;
    std::optional<Sent> unconfirmed_;
    QCryptographicHash md5_{QCryptographicHash::Md5}; // of the data handed in
};

} // namespace orvanta
