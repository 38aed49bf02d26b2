#pragma once
// The BootloaderSession over a serial link: the ROM loader personality after connecting and
// the flasher stub personality after start_stub. Both share one Device (the open link and what
// is known about the chip); whichever closes first closes the port, once.

#include "bootloader/bootloader_session.h"
#include "bootloader/chips.h"
#include "bootloader/loader_connection.h"

#include <QCryptographicHash>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvanta {

// Timeouts of the loader commands; "per MB" counts 10^6 bytes.
namespace timeouts {
using namespace std::chrono_literals;
constexpr auto DEFAULT = std::chrono::milliseconds(3s);
constexpr auto SYNC_REPLY = std::chrono::milliseconds(100ms);
constexpr auto SYNC_DRAIN = std::chrono::milliseconds(100ms);
constexpr auto SYNC_RETRY_PAUSE = std::chrono::milliseconds(50ms);
constexpr auto GREETING = std::chrono::milliseconds(3s);
constexpr auto BAUD_SETTLE = std::chrono::milliseconds(50ms);
constexpr auto BAUD_PROBE = std::chrono::milliseconds(500ms);
// A 16 MB NOR chip erase takes up to about 200 s by the parts' data sheets; smaller chips in
// proportion, never less than ERASE_CHIP_MIN.
constexpr auto ERASE_CHIP = std::chrono::milliseconds(200s);
constexpr auto ERASE_CHIP_MIN = std::chrono::milliseconds(30s);
constexpr auto ROM_ERASE_PER_MB = std::chrono::milliseconds(40s);
constexpr auto WRITE_PER_MB = std::chrono::milliseconds(40s);
constexpr auto MD5_PER_MB = std::chrono::milliseconds(8s);
constexpr auto MAX_COMMAND = std::chrono::milliseconds(240s);
constexpr auto READ_FRAME = std::chrono::milliseconds(3s);
// The whole-chip erase for a flash of this size (unknown: the 16 MB figure).
std::chrono::milliseconds erase_chip(std::optional<std::uint32_t> flash_size);
// max(DEFAULT, rate x bytes), capped.
std::chrono::milliseconds scaled(std::chrono::milliseconds per_mb, std::uint64_t bytes);
} // namespace timeouts

// The chip behind the port and the open link, shared by the sessions of one connection.
struct Device {
    explicit Device(std::unique_ptr<SerialLink> link) : conn(std::move(link)) {}
    ~Device() { close(); }

    void close() noexcept;
    bool is_open() { return !closed && conn.link().is_open(); }

    LoaderConnection conn;
    int connect_baud = 115200;
    chips::Family family = chips::Family::Esp32;
    std::uint32_t spi_attach_config = 0;
    std::optional<std::uint32_t> flash_size; // from the JEDEC id, when it could be decoded
    std::optional<int> crystal_mhz;
    bool stub_running = false;
    bool reset_into_download = false; // we reset the board into the loader ourselves
    bool firmware_started = false;    // a reset since then let it run its firmware
    bool closed = false;
    QByteArray boot_log;
};

class SerialSession final : public BootloaderSession {
public:
    enum class Mode { Rom, Stub };

    SerialSession(std::shared_ptr<Device> device, Mode mode);

    void resync() override;
    QString describe_chip() override;
    QByteArray read_factory_mac() override;
    std::uint32_t read_jedec_id() override;
    bool has_crystal_mhz() const override;
    int crystal_mhz() override;
    std::unique_ptr<BootloaderSession> start_stub() override;
    QByteArray read_region(std::uint32_t offset, std::uint32_t length) override;
    void erase_all() override;
    void begin_write(std::uint32_t total_size, std::uint32_t offset) override;
    void write_block(const QByteArray& data, std::uint32_t seq) override;
    void end_write() override;
    QByteArray flash_md5(std::uint32_t offset, std::uint32_t length) override;
    void hard_reset() override;
    bool is_open() const override;
    void close() noexcept override;

    Mode mode() const { return mode_; }
    // The text the ROM printed after the last reset into the loader.
    QByteArray boot_log() const { return device_->boot_log; }
    // The rate the link runs at now.
    int baud() const { return device_->conn.link().baud(); }

    // Resets into the loader, syncs and identifies the chip; up to `attempts` tries. Throws
    // BootloaderError describing what was seen.
    static std::unique_ptr<SerialSession> connect(std::unique_ptr<SerialLink> link, int attempts,
                                                  int baud);

    // Packets per streamed read window at `baud`: about 1.5 s of line time, 4 to 64 packets.
    static std::uint32_t read_window_packets(int baud);

private:
    struct SyncResult {
        bool answered = false;
        bool stub = false;
    };
    struct WriteState {
        bool active = false;
        std::uint32_t offset = 0;
        std::uint32_t total = 0;
        std::uint32_t next_seq = 0;
        std::uint32_t received = 0; // data bytes handed in so far
        // Stub: the current FLASH_BEGIN run and its pending 16 KiB block.
        bool run_active = false;
        std::uint32_t run_offset = 0;
        std::uint32_t run_total = 0;
        std::uint32_t run_sent = 0;
        std::uint32_t run_seq = 0;
        QByteArray pending;
        bool skipped_blank = false;
        // ROM: FLASH_DATA sequence number since FLASH_BEGIN.
        std::uint32_t rom_seq = 0;
    };

    static void _connect(Device& device, int attempts);
    static SyncResult _sync_once(Device& device);
    static bool _sync(Device& device, int tries);
    static void _reopen(Device& device);
    static void _identify(Device& device);
    static QString _no_connection_text(const Device& device, int attempts, qint64 received);

    LoaderConnection& _conn() { return device_->conn; }
    QString _port() const { return device_->conn.port_name(); }
    void _require_usable() const;
    protocol::Status _check(protocol::Op op, const QByteArray& body,
                            std::chrono::milliseconds timeout, qsizetype body_length = 0,
                            std::uint32_t checksum = 0, std::uint32_t* value = nullptr);
    static protocol::Status _command(Device& device, protocol::Op op, const QByteArray& body,
                                     std::chrono::milliseconds timeout, qsizetype body_length,
                                     std::uint32_t checksum, std::uint32_t* value);
    static std::uint32_t _read_reg(Device& device, std::uint32_t address,
                                   std::chrono::milliseconds timeout = timeouts::DEFAULT);
    static void _write_reg(Device& device, std::uint32_t address, std::uint32_t value);
    static std::uint32_t _read_jedec(Device& device);
    static std::uint32_t _read_reg_stable(Device& device, std::uint32_t address);
    static std::uint32_t _read_jedec_stable(Device& device);
    static void _set_flash_params(Device& device);

    void _upload_stub();
    void _prepare_stub();
    bool _raise_baud(int baud);
    void _recover_rom() noexcept;

    QByteArray _read_window(std::uint32_t offset, std::uint32_t length);
    void _fetch_window(std::uint32_t offset, std::uint32_t length, std::uint32_t needed);
    void _abort_stream(std::uint32_t offset);
    QByteArray _rom_read(std::uint32_t offset, std::uint32_t length);

    void _stub_begin_run(std::uint32_t offset, std::uint32_t total);
    void _stub_send_pending();
    void _stub_end_run();
    void _rom_write(const QByteArray& data);
    void _verify_written();
    bool _may_skip(std::uint32_t offset, const QByteArray& data) const;
    void _note_written(std::uint32_t offset, std::uint32_t length);

    std::shared_ptr<Device> device_;
    Mode mode_;
    bool retired_ = false;
    // The last verified read window, served to sequential read_region calls.
    std::uint32_t cache_offset_ = 0;
    QByteArray cache_;
    // Whole-chip erase state: after erase_all every byte is 0xFF until written again.
    bool erased_ = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written_;
    WriteState write_;
    QCryptographicHash write_md5_{QCryptographicHash::Md5}; // of the data handed in
};

} // namespace orvanta
