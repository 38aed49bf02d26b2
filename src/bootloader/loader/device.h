#pragma once
// One open connection to a chip: the framed link, what is known about the chip behind it, and
// the one place a command value is sent and its reply checked. Shared by the ROM and stub
// sessions of one connection, used from one thread at a time; whichever closes first closes the
// port, once. Every call is bounded by the command's own timeout plus the line time of its bytes.

#include "bootloader/chip/chips.h"
#include "bootloader/link/link_policy.h"
#include "bootloader/link/reset.h"
#include "bootloader/loader/chip_state.h"
#include "bootloader/loader/loader_connection.h"
#include "bootloader/wire/commands.h"
#include "bootloader/wire/errors.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvanta {

// What the connector found out about the chip. Description and MAC are read on first use.
struct DeviceFacts {
    chips::Family family = chips::Family::Esp32;
    std::uint32_t spi_attach_config = 0;
    std::optional<std::uint32_t> flash_id; // the RDID word, as two reads in a row agreed
    // Decoded from flash_id, else from the flash's SFDP table; nothing when neither tells.
    std::optional<std::uint32_t> flash_size;
    // The flash part's own size; where it is larger than what the loader in use addresses,
    // flash_size is the part it reaches (Device::fit_flash_to_loader).
    std::optional<std::uint32_t> part_size;
    // Flash encryption, secure boot and Secure Download Mode, as the chip tells them; nothing
    // where it could not be asked.
    std::optional<chips::Security> security;
    std::optional<int> crystal_mhz;
    std::optional<QString> description;
    std::optional<QByteArray> mac;
};

// What answered a SYNC: nothing, or a loader whose reply had the stub's shape or the ROM's.
struct SyncResult {
    bool answered = false;
    bool stub = false;
};

struct Device {
    Device(std::unique_ptr<SerialLink> link, LinkPolicy policy)
        : conn(std::move(link)), policy(std::move(policy)) {}
    ~Device() { close(); }

    // Brings a running stub and the port back to the connect rate (when they run faster);
    // never throws, and leaves both as they were when the chip does not take the change.
    void return_to_connect_rate() noexcept;
    // Returns to the connect rate, resets a board we put into download mode back into its
    // firmware, then closes; never throws.
    void close() noexcept;
    bool is_open() { return !state_.closed() && conn.link().is_open(); }
    const ChipState& state() const { return state_; }
    // The steps that change the state, each where the connection learns it.
    // A SYNC after a reset or a reopen was answered, by a stub when `stub` (the reply's shape is
    // all there is to go on then).
    void reached(bool stub) {
        state_.answers = stub ? Answerer::Stub : Answerer::Rom;
        fit_flash_to_loader();
    }
    void stub_started() {
        state_.answers = Answerer::Stub;
        fit_flash_to_loader();
    }
    // The stub did not start or was lost: the ROM loader is what may answer.
    void stub_stopped() {
        state_.answers = Answerer::Rom;
        fit_flash_to_loader();
    }
    void reset_to_download() {
        state_.reset_into_download = true;
        state_.answers = Answerer::Rom;
        fit_flash_to_loader();
    }
    void firmware_started() { state_.answers = Answerer::Firmware; }
    // The flash size the chip's flash told (its id or SFDP table); facts.flash_size becomes the
    // part the loader in use reaches.
    void flash_size_found(std::optional<std::uint32_t> size) {
        facts.part_size = size;
        fit_flash_to_loader();
    }
    // Keeps facts.flash_size within the loader's addresses: above them an address wraps to the
    // start of the flash, and a read there would return the lower part again.
    void fit_flash_to_loader();
    void reset_seen_to_work() { state_.reset_works = true; }
    void port_kind_is(PortKind kind) { state_.port_kind = kind; }
    QString port() const { return conn.port_name(); }
    commands::Loader loader() const {
        return state_.stub() ? commands::Loader::Stub : commands::Loader::Rom;
    }
    // Block sizes of RAM uploads and stub flash writes on this port.
    std::uint32_t mem_block() const {
        return std::min(commands::MEM_BLOCK,
                        usb_ports::block_limit(state_.port_kind).value_or(commands::MEM_BLOCK));
    }
    std::uint32_t stub_write_block() const {
        return std::min(
            commands::STUB_WRITE_BLOCK,
            usb_ports::block_limit(state_.port_kind).value_or(commands::STUB_WRITE_BLOCK));
    }
    // Clears the force-download bit of families that have one, so that the next reset starts
    // the firmware; a chip that does not take it is left as it is. Never throws.
    void release_forced_download() noexcept;
    // Resets the chip into its firmware: the force-download bit cleared, then, over USB-OTG
    // with the chip in the loader by its strapping pin, through the RTC watchdog (a reset
    // through the port would find the strap and start the loader again), else by the modem
    // lines. False when nothing could reset it (no modem lines). Never throws.
    bool restart_firmware() noexcept;

    // SYNC up to `tries` times; says what answered and changes nothing. The reply's shape is
    // only a hint (one lost byte changes it): whoever knows more decides what it means.
    SyncResult sync(int tries);

    // Sends `command` and returns the reply's status: Ok, Failed (the chip's refusal) or TooShort
    // (the reply lost or gained bytes, after the command's repeats). Silence throws NoReply.
    protocol::Status run(const commands::Command& command, std::uint32_t* value = nullptr);
    // run(), throwing "The chip on <port> refused <command>: <status>" when not Ok.
    protocol::Status check(const commands::Command& command);

    // The host's side of a rate change: the link moved to `baud`, a pause for the line to
    // settle, and whatever arrived meanwhile dropped. Throws PortUnavailable when the driver
    // refuses the rate.
    void settle_at(int baud);
    // A rate change both ways: CHANGE_BAUDRATE to `baud` from the rate in use (`word` instead of
    // `baud` where the ROM is to be told its own clock's figure), and, when the chip says Ok,
    // settle_at(baud). Returns the chip's status; the link stays where it was unless it is Ok.
    protocol::Status switch_rate(int baud, std::optional<std::uint32_t> word = std::nullopt);

    // What GET_SECURITY_INFO tells: the flags word, the flash-encryption count and, from chips
    // that send the long form, the chip id. Nothing when the loader refused it or the reply is
    // unreadable. The ESP32-S2 alone sends the short form (no chip id).
    struct SecurityInfo {
        std::uint32_t flags = 0;
        std::uint8_t crypt_cnt = 0;
        std::optional<std::uint32_t> chip_id;
    };
    std::optional<SecurityInfo> security_info();

    std::uint32_t read_reg(std::uint32_t address);
    void write_reg(std::uint32_t address, std::uint32_t value);
    // Identity facts decide where a backup belongs and a READ_REG reply carries no checksum: a
    // value counts only when two reads in a row agree.
    std::uint32_t read_reg_stable(std::uint32_t address);
    // The chip's factory MAC from its eFuses (read once, then facts.mac).
    QByteArray factory_mac();
    // The flash's RDID word through the SPI1 user-command registers, until two reads agree.
    std::uint32_t read_flash_id_stable();
    // The chip's own MD5 of [offset, offset + length), as 16 raw bytes.
    QByteArray flash_md5(std::uint32_t offset, std::uint32_t length);
    // The 16 digest bytes of an SPI_FLASH_MD5 reply's status; throws when the chip refused or
    // the digest is unreadable.
    QByteArray digest_from(const protocol::Status& status, std::uint32_t offset,
                           std::uint32_t length) const;
    // The flash's software reset (0x66, 0x99), then its recovery time.
    void reset_flash();
    // An XMC flash part that did not start up at power-on answers its RDID wrongly: where the
    // id is not a started XMC part's but the SFDP table names XMC as the maker, the part's
    // start-up sequence is run (deep power-down, ultra-deep power-down, its exit, release),
    // and the id read afterwards counts. True when it was run.
    bool start_xmc_flash();
    // The flash size its SFDP basic parameter table gives; nothing without a readable table.
    std::optional<std::uint32_t> read_sfdp_density();

    LoaderConnection conn;
    LinkPolicy policy;
    DeviceFacts facts;
    QByteArray boot_log;

private:
    SyncResult _sync_once();
    // The USB-OTG watchdog reset, where the chip came into the loader by its strap and nothing
    // forces the download mode; false where that is not the case or the chip could not be
    // asked.
    bool _watchdog_reset_into_firmware() noexcept;

    ChipState state_;

    struct SpiUserCommand {
        std::uint8_t opcode = 0;
        std::optional<std::uint32_t> address; // 24 bits
        int dummy_cycles = 0;
        int miso_bits = 0; // 0 to 32
    };
    // The user-command registers as the chip's own code left them (restored at the end of a
    // run of commands), and what the run wrote last: a register that already holds the value
    // a command needs is not written again, so a run of like commands costs few round trips.
    struct SpiUserRun {
        std::uint32_t old_usr = 0;
        std::uint32_t old_usr1 = 0;
        std::uint32_t old_usr2 = 0;
        std::optional<std::uint32_t> usr, usr1, miso_dlen, usr2;
    };
    std::uint32_t _spi_user_command(const SpiUserCommand& command);
    SpiUserRun _spi_user_begin();
    // Restores the registers and throws where the flash does not finish the command.
    std::uint32_t _spi_user_step(SpiUserRun& run, const SpiUserCommand& command);
    void _spi_user_end(const SpiUserRun& run);
    std::uint32_t _read_flash_id();
};

// The kind of error a non-Ok status stands for.
ErrorKind error_kind(const protocol::Status& status);
QString hex32(std::uint32_t value);

} // namespace orvanta
