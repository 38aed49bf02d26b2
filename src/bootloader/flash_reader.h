#pragma once
// Reads flash through the open connection. With the stub: sequential requests are served from
// read-ahead windows of about 1.5 s of line time (4 to 64 packets of 4096 bytes, never past the
// flash), each one READ_FLASH in strict lock-step with its own MD5. With the ROM: 64-byte
// READ_FLASH_SLOW blocks. Line faults (no reply, damaged data) are retried, READ_ATTEMPTS times
// per window or block; a refusal or a lost link ends the read at once. Used from the connection's
// thread; blocks at most the attempts' timeouts per window.

#include "bootloader/device.h"

#include <QByteArray>

#include <cstdint>

namespace orvanta {

class FlashReader {
public:
    static constexpr int READ_ATTEMPTS = 3;
    static constexpr std::uint32_t READ_PACKET = 4096;

    explicit FlashReader(Device& device) : device_(device) {}

    // Exactly `length` verified bytes from `offset`, or throws BootloaderError.
    QByteArray read(std::uint32_t offset, std::uint32_t length);
    // One streamed READ_FLASH of `length` bytes from `offset`, checked against the chip's MD5;
    // no retries, no read-ahead. Stub only.
    QByteArray read_window(std::uint32_t offset, std::uint32_t length) {
        return _read_window(offset, length);
    }
    // Forgets the read-ahead window (after anything that may change the flash or the line).
    void invalidate() { cache_.clear(); }

    // Packets per streamed read window at `baud`: about 1.5 s of line time, 4 to 64 packets.
    static std::uint32_t window_packets(int baud);

private:
    void _fetch_window(std::uint32_t offset, std::uint32_t length, std::uint32_t needed);
    QByteArray _read_window(std::uint32_t offset, std::uint32_t length);
    void _abort_stream(std::uint32_t offset);
    QByteArray _rom_read(std::uint32_t offset, std::uint32_t length);

    Device& device_;
    std::uint32_t cache_offset_ = 0;
    QByteArray cache_;
};

} // namespace orvanta
