#pragma once
// The command side of the simulated ESP32: the ROM loader, then the flasher stub after an
// upload. It sees whole decoded frames and answers with bursts of reply frames; the line
// (framing, pacing, faults on the wire) is the simulator's job. Not thread-safe: the simulator
// thread owns it and holds the flash lock while it runs.

#include "esp32_sim.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orvanta::sim {

// What one received frame makes the chip send.
struct Burst {
    std::vector<QByteArray> frames;               // payloads, each sent as one SLIP frame
    std::chrono::microseconds work{0};            // time the chip spends before answering
    std::chrono::microseconds after{0};           // work after the answer: later frames wait for it
    std::optional<std::uint32_t> line_baud_after; // the UART's rate once the burst is out
    // The UART's rate from the burst's last frame on: the frames before it go out at the rate
    // in use, then the chip re-programs its UART (the ESP32's and ESP32-S2's stub at start-up).
    std::optional<std::uint32_t> last_frame_baud;
    // The legacy stub sends a slow command's 8-byte reply header before doing the work.
    bool header_first = false;
    // The chip reset itself (its RTC watchdog fired) instead of answering.
    bool chip_reset = false;
    // The host armed the RTC watchdog's system reset: the chip restarts into its firmware
    // instead of answering.
    bool firmware_reset = false;
};

struct FamilyTraits;

class ChipModel {
public:
    ChipModel(const SimConfig& config, QByteArray& flash);
    ~ChipModel();

    Burst on_frame(const QByteArray& frame);
    void board_reset();
    // After a reset that read the straps again: the firmware runs, the loader answers nothing,
    // and the next reset does not come back into the loader by itself.
    void start_firmware();
    // The stub running at `baud`, as a run that was killed left it (counts as no stub start).
    void leave_in_stub(std::uint32_t baud);
    void arm_faults(const SimFaults& faults);

    // The ROM measures the first frame after a reset and locks to the host's rate.
    bool auto_bauding() const;
    void lock_baud(std::uint32_t host_baud);

    std::uint32_t baud() const { return baud_; }
    // The UART's rate when the stub last started: it keeps the one the ROM left.
    std::uint32_t stub_started_at() const { return stub_started_at_; }
    bool stub_running() const { return mode_ == Mode::Stub; }
    bool running_user_code() const { return mode_ == Mode::App; }
    int syncs() const { return syncs_; }
    int stub_starts() const { return stub_starts_; }
    int commands() const { return commands_; }
    // What the flash went through since the simulator started: 4 KiB sectors erased, bytes
    // programmed.
    std::int64_t sectors_erased() const { return sectors_erased_; }
    std::int64_t bytes_programmed() const { return bytes_programmed_; }
    int failed_writes() const { return failed_writes_; }

    // The chip's registers as READ_REG sees them (used by tests of the register model).
    std::uint32_t read_register(std::uint32_t address) const;
    // RTC_CNTL_OPTION1's force-download bit: set, a reset comes back into the loader.
    bool forced_download() const;
    // The RTC watchdog is off and the super watchdog feeds itself.
    bool watchdogs_quiet() const;

private:
    enum class Mode { Rom, Stub, App };
    struct Segment {
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        std::uint32_t received = 0;
    };
    struct WriteJob;
    struct ReadJob;

    Burst _on_frame(const QByteArray& frame);
    Burst _rom_command(std::uint8_t op, const QByteArray& data);
    Burst _stub_command(std::uint8_t op, const QByteArray& data);
    Burst _read_ack(const QByteArray& frame);

    QByteArray _rom_reply(std::uint8_t op, const QByteArray& data, std::uint8_t error = 0,
                          std::optional<std::uint32_t> value = std::nullopt) const;
    QByteArray _stub_reply(std::uint8_t op, const QByteArray& data, std::uint8_t code = 0,
                           std::uint32_t value = 0) const;
    Burst _rom_error(std::uint8_t op, std::uint8_t error) const;
    Burst _stub_error(std::uint8_t op, std::uint8_t code) const;
    Burst _bad_length(std::uint8_t op, bool rom) const;

    void _write_register(std::uint32_t address, std::uint32_t value, std::uint32_t mask);
    // Applies a WRITE_REG payload; returns the delays it asks for.
    std::chrono::microseconds _write_registers(const QByteArray& data);
    void _run_spi_command();
    QByteArray _sfdp() const;

    // The address the flash sees: the loaders that send 24 bits lose the upper ones.
    std::uint32_t _loader_address(std::uint64_t address) const;
    // Secure Download Mode refuses this ROM command.
    bool _refused_in_secure_download(std::uint8_t op) const;
    // Whether the ROM's read pointer leads into an uploaded segment (the S3's secure boot way
    // to the stub).
    bool _read_hook_set() const;
    std::uint8_t _flash_at(std::uint32_t address) const;
    QByteArray _flash_read(std::uint32_t address, std::uint32_t length) const;
    void _flash_program(std::uint32_t address, const QByteArray& data);
    // Whether every byte of [start, end) is 0xFF.
    bool _flash_blank(std::uint64_t start, std::uint64_t end) const;
    // Erases whole sectors covering [start, end); returns how many.
    // `whole_chip`: the chip-erase command, which no address limits.
    std::uint32_t _flash_erase(std::uint64_t start, std::uint64_t end, bool whole_chip = false);
    // Whether programming [start, start + length) fails now (SimFaults::fail_write_sector); a
    // write that fails counts against fail_write_times.
    bool _write_fails(std::uint64_t start, std::uint64_t length);
    // The time erasing [start, end) takes: aligned 64 KiB blocks and 4 KiB sectors.
    std::chrono::microseconds _erase_time(std::uint64_t start, std::uint64_t end) const;
    std::chrono::microseconds _chip_erase_time() const;
    std::chrono::microseconds _program_time(std::uint64_t bytes) const;
    std::chrono::microseconds _read_time(std::uint64_t bytes) const;
    std::chrono::microseconds _md5_time(std::uint64_t bytes) const;

    Burst _mem_begin(std::uint8_t op, const QByteArray& data, bool rom);
    Burst _mem_data(std::uint8_t op, const QByteArray& data, std::uint32_t checksum, bool rom);
    Burst _mem_end(std::uint8_t op, const QByteArray& data, bool rom);
    Burst _stub_write_begin(std::uint8_t op, const QByteArray& data, bool deflate);
    Burst _stub_write_data(std::uint8_t op, const QByteArray& data, std::uint32_t checksum);
    Burst _stub_write_end(std::uint8_t op, const QByteArray& data);
    Burst _stub_read_flash(std::uint8_t op, const QByteArray& data);
    QByteArray _next_read_packet();
    Burst _change_baud(std::uint8_t op, const QByteArray& data, bool rom);
    Burst _sync(std::uint8_t op, const QByteArray& data, bool rom);
    bool _sync_ignored();
    void _enter_stub();
    // RTCCALICFG1's calibration value (SimConfig::rom_calibration).
    std::uint32_t _rom_calibration() const;

    struct SpiMap {
        std::uint32_t cmd, addr, user, user1, user2, mosi_dlen, miso_dlen, w0;
    };
    std::uint32_t _rom_mem_limit() const;
    std::uint32_t _stub_block_limit() const;
    Burst _security_info(std::uint8_t op) const;
    bool _watchdog_fires();

    const SimConfig& config_;
    const FamilyTraits& chip_;
    SpiMap spi_;
    int commands_since_reset_ = 0;
    bool firmware_reset_armed_ = false;
    bool xmc_started_ = true;
    int xmc_step_ = 0; // how much of the XMC start-up sequence came in order
    QByteArray& flash_;
    SimFaults faults_;
    int syncs_ignored_ = 0;
    int writes_failed_ = 0; // since the faults were armed
    int failed_writes_ = 0; // since the simulator started

    Mode mode_ = Mode::Rom;
    std::uint32_t baud_ = 115200;
    // The ROM's UartDev.baud_rate: the rate its auto-baud locked to after the reset; its
    // CHANGE_BAUDRATE moves the divider and leaves this as it was.
    std::uint32_t uartdev_baud_ = 115200;
    std::uint32_t stub_started_at_ = 0;
    bool baud_locked_ = false;
    std::uint32_t last_value_ = 0;
    bool spi_attached_ = false;
    std::uint64_t size_limit_ = 0;
    std::map<std::uint32_t, std::uint32_t> registers_;
    std::uint8_t status_regs_[3] = {0, 0, 0};
    std::vector<Segment> segments_;
    std::optional<std::size_t> loading_segment_;
    std::optional<std::uint8_t> pending_error_; // new stub: answers the next command instead
    int syncs_ = 0;
    int stub_starts_ = 0;
    int commands_ = 0;
    std::int64_t sectors_erased_ = 0;
    std::int64_t bytes_programmed_ = 0;
    std::unique_ptr<WriteJob> write_;
    std::unique_ptr<ReadJob> read_;
};

} // namespace orvanta::sim
