#pragma once
// Erases and writes flash through the open connection, in the core's 4096-byte blocks. With the
// stub: blocks are gathered into 16 KiB FLASH_DATA blocks of FLASH_BEGIN runs; after a whole-chip
// erase a blank block ends the run instead of crossing the line, and the chip's digest of the
// written range then proves the result. With the ROM: FLASH_BEGIN erases the range, 1 KiB blocks
// follow, each sent again (WRITE_ATTEMPTS in all) when the line damaged it. Used from the
// connection's thread; each step is bounded by its command's timeout.

#include "bootloader/device.h"
#include "bootloader/write_sequence.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>
#include <utility>
#include <vector>

namespace orvanta {

class FlashWriter {
public:
    static constexpr int WRITE_ATTEMPTS = 3;

    explicit FlashWriter(Device& device) : device_(device) {}

    // The whole chip (stub only: the ROM refuses, and that is reported as Unsupported).
    void erase_all();
    void begin(std::uint32_t total_size, std::uint32_t offset);
    // `seq` counts 4096-byte blocks from 0 since begin(); every block but the last is whole.
    void write_block(const QByteArray& data, std::uint32_t seq);
    void end();

private:
    struct Run {
        bool active = false;
        std::uint32_t offset = 0;
        std::uint32_t total = 0;
        std::uint32_t sent = 0;
        std::uint32_t seq = 0;
        QByteArray pending;
    };
    struct State {
        bool skipped_blank = false;
        Run run;                   // stub
        std::uint32_t rom_seq = 0; // ROM: FLASH_DATA sequence number since FLASH_BEGIN
    };

    void _stub_begin_run(std::uint32_t offset, std::uint32_t total);
    void _stub_send_pending();
    void _stub_end_run();
    void _rom_write(const QByteArray& data);
    void _verify_written();
    bool _may_skip(std::uint32_t offset, const QByteArray& data) const;
    void _note_written(std::uint32_t offset, std::uint32_t length);

    Device& device_;
    // After erase_all every byte is 0xFF until written again.
    bool erased_ = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written_;
    WriteSequence sequence_;
    State state_;
    QCryptographicHash md5_{QCryptographicHash::Md5}; // of the data handed in
};

} // namespace orvanta
