#pragma once
// A simulated ESP32 in UART download mode on the master side of a pseudo-terminal pair. Hosts
// open port_path() like any serial port. The simulator runs on its own thread; every public
// member is thread-safe. Closing the port from the host counts as a board reset.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvanta::sim {

// Faults are armed per simulator and take effect from the next byte or command; byte positions
// count the bytes sent to the host since the fault set was armed.
struct SimFaults {
    int ignore_syncs = 0;                        // the first N SYNC requests get no reply
    bool refuse_stub = false;                    // MEM_END with an entry: no greeting, no stub
    std::optional<std::int64_t> drop_byte_at;    // this byte of the stream to the host is lost
    std::optional<std::int64_t> flip_byte_at;    // this byte is sent with its bits inverted
    std::optional<std::uint32_t> corrupt_read_offset; // read data covering this flash offset is
                                                      // corrupted on the wire (digests stay true)
    std::optional<std::int64_t> silent_after;    // after N bytes nothing more is sent
    std::optional<std::int64_t> hangup_after;    // after N bytes the line goes dead (hang-up)
    std::optional<std::uint32_t> refuse_baud;    // switching to this rate leaves a garbled line
    bool fail_erase = false;                     // ERASE_FLASH fails
    std::optional<std::uint32_t> fail_write_sector; // writes touching this sector offset fail
};

struct SimConfig {
    std::uint32_t flash_size = 4 * 1024 * 1024;
    QByteArray flash_content;                    // copied to offset 0; the rest stays 0xFF
    std::optional<std::uint32_t> seed;           // when set, fill the flash with seeded noise
    QByteArray mac = QByteArray::fromHex("240ac4123456");
    std::uint32_t jedec_id = 0;                  // 0: Winbond-like id whose capacity fits flash_size
    int crystal_mhz = 40;
    std::uint32_t efuse_word3 = 0x0000A200;      // package/revision bits (ESP32-D0WD-V3, v3.0)
    std::uint32_t efuse_word5 = 0x00100000;
    std::uint32_t apb_ctl_date = 0x80000000;
    bool legacy_stub = false;                    // unknown opcodes answered FF 00 instead of C3 00
    bool line_rate = false;                      // each byte costs 10/baud seconds
    std::chrono::microseconds turnaround{1000};  // added before each reply when line_rate is on
    SimFaults faults;
    QString symlink_path;                        // when set, a stable symlink to the port
};

struct SimStats {
    int resets = 0;             // host closes seen (each is a board reset)
    int syncs = 0;              // SYNC requests received
    int stub_starts = 0;        // greetings sent
    std::uint32_t baud = 115200;
    bool stub_running = false;
    std::int64_t bytes_to_host = 0;
    std::int64_t bytes_from_host = 0;
    int commands = 0;           // requests decoded
};

class Esp32Simulator {
public:
    explicit Esp32Simulator(SimConfig config = {});
    ~Esp32Simulator();
    Esp32Simulator(const Esp32Simulator&) = delete;
    Esp32Simulator& operator=(const Esp32Simulator&) = delete;

    void start();                  // opens the pseudo-terminal and starts; throws on failure
    void stop();                   // idempotent
    QString port_path() const;     // the symlink when configured, else the slave device path

    QByteArray flash() const;      // a snapshot of the whole flash
    void set_flash(const QByteArray& content);
    void set_faults(const SimFaults& faults);
    SimStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvanta::sim
