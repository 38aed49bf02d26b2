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
// count the bytes sent to the host since the fault set was armed (SimStats::bytes_to_host counts
// the same wire bytes from the start). Positions and the SYNC count are not reset by a board
// reset: a fault fires once per arming, and silence lasts until the faults are armed again.
struct SimFaults {
    int ignore_syncs = 0;                             // the first N SYNC requests get no reply
    bool refuse_stub = false;                         // MEM_END with an entry: no greeting, no stub
    std::optional<std::int64_t> drop_byte_at;         // this byte of the stream to the host is lost
    std::optional<std::int64_t> flip_byte_at;         // this byte is sent with its bits inverted
    std::optional<std::uint32_t> corrupt_read_offset; // read data covering this flash offset is
                                                      // corrupted on the wire (digests stay true),
                                                      // on every read of it
    std::optional<std::int64_t> silent_after;         // after N bytes nothing more is sent
    std::optional<std::int64_t> hangup_after;         // after N bytes the line goes dead (hang-up)
    std::optional<std::uint32_t> refuse_baud; // switching to this rate leaves a garbled line
    // A marginal line: above this rate, every `noise_period`-th byte to the host is inverted.
    std::optional<std::uint32_t> noisy_above;
    std::int64_t noise_period = 100000;
    bool fail_erase = false; // the stub's erases fail (ERASE_FLASH, ERASE_REGION, ahead of writes)
    std::optional<std::uint32_t> fail_write_sector; // writes touching this sector offset fail
    int fail_write_times = 0; // with fail_write_sector: only the first N such writes fail (0: all)
    // FLASH_BEGIN and FLASH_DEFL_BEGIN of any bytes are refused unread, as a loader refuses a
    // request that came damaged (the ROM's "invalid format", the stub's "bad data length"):
    // nothing is erased.
    bool refuse_flash_begin = false;
};

// The chip family the simulator plays: its registers, detection answers, eFuse layout, status
// trailers and block limits.
enum class SimFamily { Esp32, Esp32S2, Esp32S3, Esp32C3, Esp32C6 };

// What the host's port leads to. A UART bridge stays when the chip resets; the chip's own USB
// port (USB-Serial/JTAG, or the ROM's USB-OTG CDC on the S2 and S3) disappears on a reset and
// comes back as a new device after `SimConfig::port_gap`.
enum class SimLink { Bridge, UsbSerialJtag, UsbOtg };

// Flash and on-chip timings of a common 4 MB NOR part (typical figures of its data sheet) and
// of the ESP32's own MD5 of flash. Used when SimConfig::chip_timings is on.
struct ChipTimings {
    std::chrono::microseconds sector_erase{45'000};          // one 4 KiB sector
    std::chrono::microseconds block_erase{150'000};          // one aligned 64 KiB block
    std::chrono::microseconds chip_erase_per_mib{2'500'000}; // ERASE_FLASH
    std::chrono::microseconds page_program{700};             // per 256 bytes programmed
    double read_bytes_per_second = 10e6;                     // SPI reads (40 MHz, two lines)
    double md5_bytes_per_second = 2e6;                       // SPI_FLASH_MD5
};

// A USB-UART bridge: the highest rate it carries (at a host rate above it every byte is garbled
// in both directions, as a driver that rounds to a rate it has would leave it) and the latency
// of each USB transfer.
struct BridgeProfile {
    QString name;
    std::uint32_t max_baud = 0;
    std::chrono::microseconds turnaround{1000};
    // Its driver sets the highest rate it has in place of a higher one the host asks for, and
    // reports success (Linux's CP210x driver with a CP2102).
    bool clamps = false;
};
// The profiles of the common bridges: "cp2102" (1 Mbaud, clamped above), "cp2102n" (3 Mbaud),
// "ch340" (2 Mbaud), "ch9102" (6 Mbaud), "ft232r" (3 Mbaud, 16 ms latency timer), "ft232h" (12
// Mbaud, 16 ms), "slow-link" (460800: a cable or clone that does not carry 921600). Nothing for
// another name.
std::optional<BridgeProfile> bridge_profile(const QString& name);

// What the chip does when it comes out of a reset (the power-on, a host's open or close where
// the board has reset wiring). Download: the ROM loader, as a board whose auto-reset pulled BOOT
// low. Firmware: BOOT stayed high, so the ROM prints its flash-boot banner ("rst:0x1
// (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)") and the firmware's ESP-IDF log follows;
// nothing answers SYNC. BrownoutLoop: the same, but a supply that sags under the firmware's
// load makes the brown-out detector reset the chip again and again ("Brownout detector was
// triggered", then "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)") while the host
// listens.
enum class SimBoot { Download, Firmware, BrownoutLoop };

struct SimConfig {
    // Above 16 MiB the ROM loaders and all stubs but the ESP32-S3's send 24-bit addresses: an
    // address there wraps to the start of the flash.
    std::uint32_t flash_size = 4 * 1024 * 1024;
    QByteArray flash_content;          // copied to offset 0; the rest stays 0xFF
    std::optional<std::uint32_t> seed; // when set, fill the flash with seeded noise
    QByteArray mac = QByteArray::fromHex("240ac4123456");
    std::uint32_t jedec_id = 0; // 0: Winbond-like id whose capacity fits flash_size
    int crystal_mhz = 40;
    std::uint32_t efuse_word3 = 0x0000A200; // package/revision bits (ESP32-D0WD-V3, v3.0)
    std::uint32_t efuse_word5 = 0x00100000;
    std::uint32_t apb_ctl_date = 0x80000000;
    SimFamily family = SimFamily::Esp32;
    // The later families' eFuse BLOCK1 words 3, 4 and 5 (package and revision bits).
    std::uint32_t block1_word3 = 0;
    std::uint32_t block1_word4 = 0;
    std::uint32_t block1_word5 = 0;
    SimLink link = SimLink::Bridge;
    std::chrono::milliseconds port_gap{300}; // a native port's absence after a reset
    // How long a native port is still listed after the chip's reset before it goes away: the
    // system notices the disconnect late. Meanwhile the device node can be opened, but the chip
    // behind it answers nothing, and a handle opened then dies with the node.
    std::chrono::milliseconds port_drop_delay{0};
    // Over USB-Serial/JTAG the RTC watchdog runs in the loader: after this many commands since
    // the reset, with the watchdog still enabled or the super watchdog not fed, the chip resets
    // (a stand-in for its timeout, so that no test depends on time).
    std::optional<int> watchdog_after_commands;
    bool legacy_stub = false;                   // unknown opcodes answered FF 00 instead of C3 00
    bool line_rate = false;                     // each byte costs 10/baud seconds
    std::chrono::microseconds turnaround{1000}; // added before each reply when line_rate is on
    SimFaults faults;
    QString symlink_path;                               // when set, a stable symlink to the port
    std::chrono::microseconds erase_time_per_sector{0}; // time an erase takes per 4 KiB sector
    bool boot_banner = false; // print the ROM's download-mode banner when the host opens the port
    SimBoot boot = SimBoot::Download;
    // Between two resets of the BrownoutLoop board.
    std::chrono::milliseconds boot_loop_period{300};
    // false: a board without auto-reset wiring. Closing the port resets nothing: the chip stays
    // in the loader or stub it ran, at its line rate, until the simulator is stopped.
    bool reset_wiring = true;
    // Copies of the ROM's "unsupported command" reply: some bridge and ROM pairs deliver it
    // several times (up to 8), which a client has to drain.
    int unsupported_reply_copies = 1;
    // Erases, programming, reads and MD5 take the time of ChipTimings (erase_time_per_sector
    // is then unused). Off by default; the benchmarks turn it on.
    bool chip_timings = false;
    ChipTimings timings;
    std::uint32_t bridge_max_baud = 0; // 0: the bridge carries every rate
    // Security eFuses: flash encryption on (an odd crypt count), secure boot on, and Secure
    // Download Mode (the later families: the ROM then refuses register access, RAM uploads,
    // slow reads and digests). With secure boot the ESP32-C3's ROM runs no uploaded code and the
    // ESP32-S3's none by MEM_END; the S3 runs it when READ_FLASH_SLOW finds the ROM's read
    // pointer (0x3FCEF688) set to an entry inside an uploaded segment.
    bool flash_encryption = false;
    bool secure_boot = false;
    bool secure_download = false;
    // The chip came into the loader by its strapping pin (GPIO0 low at boot): GPIO_STRAP's bit
    // 3 reads clear. Over USB-OTG the RTC watchdog's system reset (CONFIG0 written with its
    // enable bit while unlocked) starts the firmware then (SimStats::firmware_starts).
    bool download_by_strap = false;
    // An XMC flash (manufacturer 0x20) that did not start up at power-on: it answers RDID with
    // zeros until the host runs its start-up sequence (0xB9, 0x79, 0xFF, then 0xAB). A chip
    // reset does not power the flash down, so it stays started.
    bool xmc_not_started = false;
    // A host rate above bridge_max_baud runs the line at bridge_max_baud instead of garbling it
    // (BridgeProfile::clamps).
    bool bridge_clamps = false;
    // The ROM prints its boot message ("rst:0x1 ... waiting for download") at 115200 after the
    // power-on and after each reset that reaches the chip, so never on a board without reset
    // wiring. It reaches the host just ahead of the chip's first answer after that reset, and
    // counts in no fault position and in no byte count.
    bool boot_messages = true;
    // A board without reset wiring that an earlier run, killed before it brought the line back,
    // left in the flasher stub at this rate: the chip starts there instead of in the ROM.
    std::optional<std::uint32_t> stub_left_at;
    // A stub that answers what it cannot read: bytes from a host at another rate reach it as
    // framing noise, and it sends a short error reply back, which the host hears garbled too
    // (unreadable bytes instead of silence).
    bool stub_answers_noise = false;
    // The classic ESP32's ROM takes its rates from an estimate of its 8 MHz oscillator: the
    // calibration value RTCCALICFG1 reads (0: the one that puts the estimate on the crystal), and
    // how far the oscillator drifted from it since (0.05: its rates come out 5 % fast, which a
    // client cannot correct for).
    std::uint32_t rom_calibration = 0;
    double rom_clock_drift = 0;
    // Sets bridge_max_baud and turnaround from `profile`.
    void use_bridge(const BridgeProfile& profile);
};

// The chip description a client derives from the eFuse words of `config`, for example
// "ESP32-D0WD-V3 (revision v3.0)" or "ESP32-S3 (QFN56) (revision v0.2)".
QString chip_description(const SimConfig& config);
// Sets the family, package and revision bits of `config` so that chip_description() gives
// `description` ("ESP32-PICO-D4 (revision v1.0)", "ESP32-C3 (QFN32) (revision v0.4)"; without
// the revision, v3.0 for ESP32 -V3 names, v1.0 for other ESP32s and v0.0 for later families).
// False, with `config` untouched, when no chip can describe itself so.
bool set_chip_description(SimConfig& config, const QString& description);

// The USB vendor and product id the simulated port stands for, as a system would list it: the
// ROM's USB-OTG CDC takes the chip id as its product id (303A:0002 on the S2, 303A:0009 on the
// S3), USB-Serial/JTAG is 303A:1001; nothing behind a bridge. A pseudo-terminal carries no USB
// id, so tests hand this one to the client's link themselves.
struct SimUsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};
std::optional<SimUsbId> usb_id(const SimConfig& config);

struct SimStats {
    int resets = 0;      // board resets (a host close, where the board has reset wiring)
    int syncs = 0;       // SYNC requests received
    int stub_starts = 0; // greetings sent
    std::uint32_t stub_start_baud = 0; // the chip's line rate when the stub last started
    // The ROM's boot messages sent (SimConfig::boot_messages).
    int boot_messages = 0;
    std::uint32_t baud = 115200;
    bool stub_running = false;
    std::int64_t bytes_to_host = 0;
    std::int64_t bytes_from_host = 0;
    int commands = 0; // requests decoded
    // What the flash went through: 4 KiB sectors erased, bytes programmed.
    std::int64_t sectors_erased = 0;
    std::int64_t bytes_programmed = 0;
    int failed_writes = 0; // writes SimFaults::fail_write_sector made fail
    // Time the bytes occupied the line at the rate in force (10 bit times each), whether or
    // not line-rate emulation is on: the floor for any transfer of the same bytes.
    double wire_seconds_to_host = 0;
    double wire_seconds_from_host = 0;
    int replies = 0;                       // reply bursts sent (each paid one turnaround)
    bool host_connected = false;           // the host has the port open
    std::uint32_t host_baud = 0;           // the rate the host's side of the port is set to
    std::chrono::microseconds cpu_time{0}; // CPU time of the simulator's own thread
    int port_drops = 0;                    // a native port went away on a reset
    bool port_present = true;              // the port's device exists now
    int watchdog_resets = 0;               // the RTC watchdog reset the chip in the loader
    // Resets with RTC_CNTL_OPTION1's force-download bit still set: the chip came back into the
    // loader instead of its firmware.
    int forced_download_resets = 0;
    // The RTC watchdog's system reset, armed by the host over USB-OTG, started the firmware.
    int firmware_starts = 0;
};

class Esp32Simulator {
public:
    explicit Esp32Simulator(SimConfig config = {});
    ~Esp32Simulator();
    Esp32Simulator(const Esp32Simulator&) = delete;
    Esp32Simulator& operator=(const Esp32Simulator&) = delete;

    void start();              // opens the pseudo-terminal and starts; throws on failure
    void stop();               // idempotent
    QString port_path() const; // the symlink when configured, else the slave device path

    QByteArray flash() const; // a snapshot of the whole flash (empty before start())
    // `content` at offset 0, the rest erased; throws std::invalid_argument when it is larger
    // than the flash. Before start() it replaces SimConfig::flash_content.
    void set_flash(const QByteArray& content);
    void set_faults(const SimFaults& faults);
    SimStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace orvanta::sim
