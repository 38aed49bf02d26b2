#include "bootloader/loader/device.h"

#include "bootloader/link/reset.h"

#include <QDebug>

namespace orvanta {

using protocol::Op;

QString hex32(std::uint32_t v) {
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

ErrorKind error_kind(const protocol::Status& status) {
    if (status.kind == protocol::Status::Kind::TooShort)
        return ErrorKind::DamagedReply;
    if (status.rom_unsupported() || status.stub_unsupported())
        return ErrorKind::Unsupported;
    return ErrorKind::Refused;
}

void Device::fit_flash_to_loader() {
    const auto part = facts.part_size ? facts.part_size : facts.flash_size;
    facts.part_size = part;
    facts.flash_size = part;
    if (!part)
        return;
    const auto reach = chips::loader_reach(facts.family, state_.stub());
    if (reach && *part > *reach)
        facts.flash_size = *reach;
}

void Device::release_forced_download() noexcept {
    const auto& chip = chips::facts(facts.family);
    if (chip.force_download_reg == 0 || state_.closed() || !conn.link().is_open())
        return;
    try {
        run(commands::write_reg(chip.force_download_reg, 0, chip.force_download_mask));
    } catch (...) {
        // The reset follows all the same; at worst the chip comes back into the loader.
    }
}

bool Device::_watchdog_reset_into_firmware() noexcept {
    const auto& chip = chips::facts(facts.family);
    const auto& wdt = chip.otg_reset;
    if (state_.port_kind != PortKind::UsbOtg || wdt.gpio_strap == 0 || state_.closed() ||
        !conn.link().is_open())
        return false;
    try {
        const bool strapped = (read_reg(wdt.gpio_strap) & chips::GPIO_STRAP_SPI_BOOT) == 0;
        const bool forced = (read_reg(chip.force_download_reg) & chip.force_download_mask) != 0;
        if (!strapped || forced)
            return false;
        write_reg(wdt.rwdt_wprotect, chips::RWDT_WKEY);
        write_reg(wdt.rwdt_config1, chips::RWDT_SYSTEM_RESET_TIMEOUT);
    } catch (...) {
        return false;
    }
    try {
        // The chip may reset, and its USB port go, before either answer arrives.
        write_reg(wdt.rwdt_config0, chips::RWDT_SYSTEM_RESET_CONFIG0);
        write_reg(wdt.rwdt_wprotect, 0);
    } catch (...) {
    }
    conn.link().pause(commands::WATCHDOG_RESET_WAIT);
    return true;
}

bool Device::restart_firmware() noexcept {
    release_forced_download();
    if (_watchdog_reset_into_firmware())
        return true;
    try {
        return reset_into_firmware(conn.link(), state_.port_kind);
    } catch (...) {
        return false;
    }
}

void Device::return_to_connect_rate() noexcept {
    // A board without reset wiring keeps the stub running after we leave; at the connect rate
    // the next run finds it again, at a raised rate it would hear only noise.
    try {
        auto& link = conn.link();
        if (!state_.stub() || !link.is_open() || link.baud() == policy.connect_baud)
            return;
        switch_rate(policy.connect_baud);
    } catch (...) {
    }
}

void Device::close() noexcept {
    if (state_.closed())
        return;
    return_to_connect_rate();
    try {
        // A board we put into download mode is reset again, so it runs its firmware.
        if (conn.link().is_open() && state_.reset_into_download &&
            state_.answers != Answerer::Firmware) {
            restart_firmware();
        }
    } catch (...) {
    }
    state_.answers = Answerer::Nothing;
    conn.link().close();
}

namespace {
// A reply has exactly the expected data and the responder's trailer (ROM 4 bytes, stub 2), or
// is a bare failure trailer. Anything else lost or gained bytes on the line, and a READ_REG
// value shifted by a lost byte would otherwise pass as a valid answer.
bool well_formed(const protocol::Response& r, qsizetype body_length, qsizetype trailer) {
    const qsizetype n = r.data.size();
    if (n == body_length + trailer)
        return true;
    return n == trailer && r.data[0] != '\0';
}
} // namespace

namespace {
// Whether `command` may change the flash once it has reached the chip. The ROM erases the range
// of FLASH_BEGIN and FLASH_DEFL_BEGIN before it answers. The flasher stub built into this
// program (esp-flasher-stub, as esptool-js ships it) starts erasing the first sector or 64 KiB
// block of that range on FLASH_BEGIN and FLASH_DEFL_BEGIN, and both stubs erase ahead of each
// data block as they write it. A begin of no bytes (the "run the firmware" idiom) touches
// nothing.
bool may_change_flash(const commands::Command& command) {
    using protocol::Op;
    switch (command.op) {
    case Op::FLASH_BEGIN:
    case Op::FLASH_DEFL_BEGIN:
        return command.body.size() >= 4 && protocol::read_u32(command.body, 0) != 0;
    case Op::FLASH_DATA:
    case Op::FLASH_DEFL_DATA:
    case Op::ERASE_FLASH:
    case Op::ERASE_REGION:
        return true;
    default:
        return false;
    }
}

// A failure status by which the chip says it did not act on the request at all: it was
// malformed, out of order, or a command the loader does not have. Any other failure (an erase or
// a write that failed in the flash) may have changed part of it.
bool refused_unread(const protocol::Status& status) {
    if (status.kind != protocol::Status::Kind::Failed)
        return false;
    if (status.first == 0x01) {
        // ROM: invalid parameter, invalid format or unsupported command, checksum error.
        return status.second == 0x01 || status.second == 0x05 || status.second == 0x07;
    }
    switch (status.first) {
    case 0xC0: // bad data length
    case 0xC1: // bad data checksum
    case 0xC2: // bad block size
    case 0xC3: // invalid command
    case 0xC6: // not in flash mode
    case 0xC8: // not enough data
    case 0xC9: // too much data
    case 0xFF: // command not implemented
        return true;
    default:
        return false;
    }
}
} // namespace

protocol::Status Device::run(const commands::Command& command, std::uint32_t* value) {
    const auto wire = conn.wire_time(command.body.size() + command.reply_body + 32) * 2;
    const int attempts = command.repeatable ? commands::REPEAT_ATTEMPTS : 1;
    const qsizetype trailer = state_.stub() ? 2 : chips::facts(facts.family).rom_status_bytes;
    // The header, the data and the trailer: a frame still open past them lost its end.
    const qsizetype longest = 8 + command.reply_body + trailer;
    // From the moment the request goes out the chip may act on it, whether or not its answer
    // gets back: only the chip's own word that it did not act takes the mark back.
    const bool changed_before = state_.flash_changed;
    if (may_change_flash(command))
        state_.flash_changed = true;
    for (int attempt = 1;; ++attempt) {
        const auto response = conn.command(command.op, command.body, command.timeout_value() + wire,
                                           command.checksum, longest);
        if (well_formed(response, command.reply_body, trailer)) {
            if (value)
                *value = response.value;
            const auto status = protocol::parse_status(response, command.reply_body);
            if (attempt == 1 && refused_unread(status))
                state_.flash_changed = changed_before;
            return status;
        }
        if (attempt >= attempts)
            return protocol::Status{}; // malformed
    }
}

namespace {
// A loader answers one SYNC up to eight times.
constexpr int SYNC_REPLIES = 8;
} // namespace

SyncResult Device::_sync_once() {
    const auto command = commands::sync();
    conn.discard_input();
    conn.send_request(command.op, command.body);
    SyncResult result;
    const auto first = conn.read_response(Op::SYNC, Clock::now() + command.timeout_value());
    if (!first)
        return result;
    result.answered = true;
    // ROM replies carry a 4-byte status trailer and a non-zero value; a stub that is already
    // running answers with value 0 and 2 bytes.
    result.stub = first->value == 0 && first->data.size() == 2;
    // The chip answers SYNC up to eight times; count on none of the extra replies, but let
    // them arrive before the next command.
    const auto until = Clock::now() + commands::SYNC_DRAIN;
    for (int n = 1; n < SYNC_REPLIES;) {
        const auto frame = conn.read_frame(until);
        if (!frame)
            break;
        const auto r = protocol::parse_response(*frame);
        if (r && r->op == std::uint8_t(Op::SYNC))
            ++n;
    }
    conn.discard_input();
    return result;
}

SyncResult Device::sync(int tries) {
    for (int t = 0; t < tries; ++t) {
        const auto r = _sync_once();
        if (r.answered)
            return r;
        conn.link().pause(commands::SYNC_RETRY_PAUSE);
    }
    return {};
}

protocol::Status Device::check(const commands::Command& command) {
    const auto status = run(command);
    if (!status.ok())
        throw BootloaderError(
            error_kind(status),
            QStringLiteral("The chip on %1 refused %2: %3")
                .arg(port(), protocol::op_name(command.op), protocol::status_text(status)),
            command.op, command.offset);
    return status;
}

void Device::settle_at(int baud) {
    auto& link = conn.link();
    link.set_baud(baud);
    link.pause(commands::BAUD_SETTLE);
    conn.discard_input();
}

protocol::Status Device::switch_rate(int baud, std::optional<std::uint32_t> word) {
    // The ROM takes no old rate (0); the stub answers at the old rate and switches afterwards.
    const int old = state_.stub() ? conn.link().baud() : 0;
    const auto status = run(commands::change_baudrate(word ? int(*word) : baud, old));
    if (status.ok())
        settle_at(baud);
    return status;
}

std::optional<Device::SecurityInfo> Device::security_info() {
    namespace layout = chips::security_info;
    const auto command = commands::get_security_info();
    const auto reply = conn.command(command.op, command.body, command.timeout_value());
    auto info = protocol::parse_status(reply, layout::LENGTH);
    if (!info.ok())
        info = protocol::parse_status(reply, layout::SHORT_LENGTH);
    if (!info.ok())
        return std::nullopt;
    SecurityInfo out;
    out.flags = protocol::read_u32(info.body, layout::FLAGS_AT);
    out.crypt_cnt = std::uint8_t(info.body[layout::CRYPT_CNT_AT]);
    if (info.body.size() >= layout::LENGTH)
        out.chip_id = protocol::read_u32(info.body, layout::CHIP_ID_AT);
    return out;
}

std::uint32_t Device::read_reg(std::uint32_t address) {
    std::uint32_t value = 0;
    const auto status = run(commands::read_reg(address), &value);
    if (!status.ok())
        throw BootloaderError(error_kind(status),
                              QStringLiteral("The chip on %1 refused to read register %2: %3")
                                  .arg(port(), hex32(address), protocol::status_text(status)),
                              Op::READ_REG);
    return value;
}

void Device::write_reg(std::uint32_t address, std::uint32_t value) {
    const auto status = run(commands::write_reg(address, value));
    if (!status.ok())
        throw BootloaderError(error_kind(status),
                              QStringLiteral("The chip on %1 refused to write register %2: %3")
                                  .arg(port(), hex32(address), protocol::status_text(status)),
                              Op::WRITE_REG);
}

namespace {
// A value read over a line that may flip bits counts once two reads in a row agree; after
// STABLE_READS reads without that, the line is too noisy to trust.
constexpr int STABLE_READS = 5;

template <class Read> std::optional<std::uint32_t> agreed(Read read) {
    std::uint32_t previous = read();
    for (int i = 1; i < STABLE_READS; ++i) {
        const std::uint32_t v = read();
        if (v == previous)
            return v;
        previous = v;
    }
    return std::nullopt;
}
} // namespace

std::uint32_t Device::read_reg_stable(std::uint32_t address) {
    if (const auto v = agreed([&] { return read_reg(address); }))
        return *v;
    throw BootloaderError(ErrorKind::DamagedReply,
                          QStringLiteral("The chip on %1 gives a different value for register %2 "
                                         "on every read: the line is noisy; try another cable or "
                                         "USB port")
                              .arg(port(), hex32(address)),
                          Op::READ_REG);
}

QByteArray Device::factory_mac() {
    if (facts.mac)
        return *facts.mac;
    const auto& chip = chips::facts(facts.family);
    const std::uint32_t low = read_reg_stable(chip.mac_reg);
    const std::uint32_t high = read_reg_stable(chip.mac_reg + 4);
    facts.mac = chips::mac_from_words(low, high);
    return *facts.mac;
}

std::uint32_t Device::read_flash_id_stable() {
    if (const auto v = agreed([&] { return _read_flash_id(); }))
        return *v;
    throw BootloaderError(ErrorKind::DamagedReply,
                          QStringLiteral("The SPI flash of the chip on %1 gives a different "
                                         "identification on every read: the line is noisy; try "
                                         "another cable or USB port")
                              .arg(port()),
                          Op::READ_REG);
}

QByteArray Device::flash_md5(std::uint32_t offset, std::uint32_t length) {
    return digest_from(run(commands::spi_flash_md5(offset, length, loader())), offset, length);
}

QByteArray Device::digest_from(const protocol::Status& status, std::uint32_t offset,
                               std::uint32_t length) const {
    const Op op = Op::SPI_FLASH_MD5;
    if (!status.ok())
        throw BootloaderError(error_kind(status),
                              QStringLiteral("The chip on %1 could not compute the MD5 of the "
                                             "flash at %2 (%3 bytes): %4")
                                  .arg(port(), hex32(offset))
                                  .arg(length)
                                  .arg(protocol::status_text(status)),
                              op, offset);
    const auto md5 = protocol::md5_from_body(status.body);
    if (!md5)
        throw BootloaderError(
            ErrorKind::DamagedReply,
            QStringLiteral("The chip on %1 sent an unreadable MD5 digest").arg(port()), op, offset);
    return *md5;
}

// One command of the flash chip driven through the SPI1 user-command registers (works the same
// through the ROM and the stub): an 8-bit opcode, an optional 24-bit address with its dummy
// cycles, and up to 32 bits clocked in, returned with the first bit in bit 0.
std::uint32_t Device::_spi_user_command(const SpiUserCommand& command) {
    auto run = _spi_user_begin();
    const std::uint32_t value = _spi_user_step(run, command);
    _spi_user_end(run);
    return value;
}

Device::SpiUserRun Device::_spi_user_begin() {
    const auto& spi = chips::facts(facts.family).spi;
    SpiUserRun run;
    run.old_usr = read_reg(spi.base + spi.usr);
    run.old_usr1 = read_reg(spi.base + spi.usr1);
    run.old_usr2 = read_reg(spi.base + spi.usr2);
    return run;
}

std::uint32_t Device::_spi_user_step(SpiUserRun& run, const SpiUserCommand& command) {
    const auto& spi = chips::facts(facts.family).spi;
    const auto reg = [&](std::uint32_t offset) {
        return spi.base + offset;
    };
    const auto write_changed = [&](std::optional<std::uint32_t>& held, std::uint32_t offset,
                                   std::uint32_t value) {
        if (held != value)
            write_reg(reg(offset), value);
        held = value;
    };
    namespace user = chips::spi_user;
    std::uint32_t usr = user::USR_COMMAND;
    if (command.address) {
        usr |= user::USR_ADDR;
        std::uint32_t usr1 = user::USR1_ADDR_24_BITS;
        if (command.dummy_cycles > 0) {
            usr |= user::USR_DUMMY;
            usr1 |= std::uint32_t(command.dummy_cycles - 1) & user::USR1_DUMMY_MASK;
        }
        write_changed(run.usr1, spi.usr1, usr1);
        write_reg(reg(user::ADDR), chips::spi_address_left_aligned(facts.family)
                                       ? *command.address << 8
                                       : *command.address);
    }
    if (command.miso_bits > 0) {
        usr |= user::USR_MISO;
        write_changed(run.miso_dlen, spi.miso_dlen, std::uint32_t(command.miso_bits - 1));
    }
    write_changed(run.usr, spi.usr, usr);
    write_changed(run.usr2, spi.usr2, user::USR2_OPCODE_8_BITS | command.opcode);
    write_reg(reg(spi.w0), 0);
    write_reg(reg(user::CMD), user::CMD_START);
    bool done = false;
    for (int i = 0; i < 10 && !done; ++i)
        done = (read_reg(reg(user::CMD)) & user::CMD_START) == 0;
    const std::uint32_t value = command.miso_bits > 0 ? read_reg(reg(spi.w0)) : 0;
    if (!done) {
        _spi_user_end(run);
        throw BootloaderError(ErrorKind::NoReply,
                              QStringLiteral("The SPI flash of the chip on %1 did not finish the "
                                             "command 0x%2")
                                  .arg(port())
                                  .arg(command.opcode, 2, 16, QLatin1Char('0')));
    }
    return value;
}

void Device::_spi_user_end(const SpiUserRun& run) {
    const auto& spi = chips::facts(facts.family).spi;
    if (run.usr)
        write_reg(spi.base + spi.usr, run.old_usr);
    if (run.usr1)
        write_reg(spi.base + spi.usr1, run.old_usr1);
    if (run.usr2)
        write_reg(spi.base + spi.usr2, run.old_usr2);
}

std::uint32_t Device::_read_flash_id() {
    return _spi_user_command({0x9F, std::nullopt, 0, 24}) & 0xFFFFFF;
}

void Device::reset_flash() {
    // Reset-enable, then reset: a flash an application left in a continuous-read, QPI or
    // power-down state answers its identification again.
    auto run = _spi_user_begin();
    _spi_user_step(run, {0x66, std::nullopt, 0, 0});
    _spi_user_step(run, {0x99, std::nullopt, 0, 0});
    _spi_user_end(run);
    conn.link().pause(commands::FLASH_RESET_RECOVERY);
}

bool Device::start_xmc_flash() {
    if (chips::is_started_xmc(_read_flash_id()))
        return false;
    // The SFDP table answers even then; its byte at 0x10 is the second parameter header's id,
    // the maker's own.
    if ((_spi_user_command({0x5A, 0x10, 8, 8}) & 0xFF) != chips::XMC_MANUFACTURER)
        return false;
    qInfo().noquote() << QStringLiteral("The XMC flash of the chip on %1 did not start up; "
                                        "running its start-up sequence")
                             .arg(port());
    _spi_user_command({0xB9, std::nullopt, 0, 0}); // deep power-down
    _spi_user_command({0x79, std::nullopt, 0, 0}); // ultra-deep power-down
    _spi_user_command({0xFF, std::nullopt, 0, 0}); // leave ultra-deep power-down
    conn.link().pause(commands::XMC_WAKE_UP);
    _spi_user_command({0xAB, std::nullopt, 0, 0}); // release from power-down
    conn.link().pause(commands::FLASH_RESET_RECOVERY);
    return true;
}

std::optional<std::uint32_t> Device::read_sfdp_density() {
    // JESD216: the "SFDP" signature, the first parameter header (the JEDEC basic table for a
    // header ID of 0x00 / 0xFF), and the table's second word: the density in bits.
    // The four reads run as one: the registers are kept and restored once, and between reads
    // only the address changes.
    auto run = _spi_user_begin();
    const auto sfdp = [&](std::uint32_t address) {
        return _spi_user_step(run, {0x5A, address, 8, 32});
    };
    const auto word = [&]() -> std::optional<std::uint32_t> {
        if (sfdp(0) != 0x50444653)
            return std::nullopt;
        const std::uint32_t header0 = sfdp(8);
        const std::uint32_t header1 = sfdp(12);
        if ((header0 & 0xFF) != 0x00 || (header1 >> 24) != 0xFF || ((header0 >> 24) & 0xFF) < 2)
            return std::nullopt;
        const std::uint32_t table = header1 & 0xFFFFFF;
        return sfdp(table + 4);
    }();
    _spi_user_end(run);
    if (!word)
        return std::nullopt;
    const std::uint32_t density = *word;
    std::uint64_t bits = 0;
    if (density & 0x80000000u) {
        const std::uint32_t exponent = density & 0x7FFFFFFF;
        if (exponent < 3 || exponent > 35)
            return std::nullopt;
        bits = std::uint64_t(1) << exponent;
    } else {
        bits = std::uint64_t(density) + 1;
    }
    const std::uint64_t bytes = bits / 8;
    // A real part holds a power of two between 64 KiB and 256 MiB; anything else is a table
    // read wrong, not a flash size.
    if (bytes < 64 * 1024 || bytes > 256ull * 1024 * 1024 || (bytes & (bytes - 1)) != 0)
        return std::nullopt;
    return std::uint32_t(bytes);
}

} // namespace orvanta
