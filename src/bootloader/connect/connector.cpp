#include "bootloader/connect/connector.h"

#include "bootloader/chip/flash_geometry.h"

#include "bootloader/flash/attempts.h"
#include "bootloader/link/port_holders.h"
#include "bootloader/link/reset.h"
#include "bootloader/wire/boot_output.h"

#include <QDebug>

#include <algorithm>

// Connecting and identifying: the port opened and waited for, the resets and SYNC attempts, the
// chip family, its security, crystal, port kind and flash.

namespace orvanta {

using protocol::Op;

namespace {

// What the ROM prints at 115200 right after a reset into the download mode: "rst:0x1
// (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(...))" and "waiting for download". A reset pulse that
// did nothing brings no such message.
bool is_boot_message(const QByteArray& bytes) {
    return bytes.contains("rst:0x") && bytes.contains("waiting for download");
}

} // namespace

std::shared_ptr<Device> Connector::open(std::unique_ptr<SerialLink> link, int attempts, int baud,
                                        const LinkPolicy& policy) {
    auto device = std::make_shared<Device>(std::move(link), policy);
    device->policy.connect_baud = baud;
    device->port_kind_is(port_kind(device->conn.link().usb_id()));
    try {
        Connector connector(*device);
        // The previous session's reset may have taken a native port away for a moment.
        connector._open_link(baud);
        try {
            connector._connect(std::max(1, attempts));
        } catch (const BootloaderError& e) {
            if (e.kind() != ErrorKind::NoReply || !connector._find_stub_elsewhere())
                throw;
        }
        connector._count_connection();
        connector._identify(true);
    } catch (...) {
        device->close();
        throw;
    }
    return device;
}

void Connector::_reopen() {
    // Start again from a freshly opened port at the rate that worked; the connect that follows
    // resets the chip into the loader where the port has modem lines.
    auto& link = device_.conn.link();
    link.close();
    device_.conn.take_stray();
    device_.conn.take_received_count();
    // Closing a native port resets some chips, and their port is gone for a moment.
    _open_link(device_.policy.connect_baud);
}

void Connector::_open_link(int baud) {
    auto& link = device_.conn.link();
    if (!may_vanish_on_reset(device_.state().port_kind, device_.port())) {
        link.open(baud);
        return;
    }
    const auto deadline = Clock::now() + commands::PORT_RETURN;
    for (;;) {
        _await_port(deadline);
        try {
            link.open(baud);
            return;
        } catch (const BootloaderError& e) {
            // The system took the port away after we saw it (it noticed the chip's reset
            // late): it is waited for again.
            if (e.kind() != ErrorKind::PortUnavailable || link.present())
                throw;
        }
    }
}

void Connector::_await_port(Clock::time_point deadline) {
    auto& link = device_.conn.link();
    if (link.present())
        return;
    qInfo().noquote() << QStringLiteral("Waiting for %1 to come back after the chip's reset...")
                             .arg(device_.port());
    while (!link.present()) {
        if (Clock::now() >= deadline)
            throw BootloaderError(
                ErrorKind::PortUnavailable,
                QStringLiteral("The chip's USB port %1 did not come back within %2 s after its "
                               "reset: unplug the board, plug it in again and retry")
                    .arg(device_.port())
                    .arg(commands::PORT_RETURN.count() / 1000));
        link.pause(commands::PORT_POLL);
    }
    // The device node exists before the system lets it be opened.
    link.pause(commands::PORT_POLL);
}

void Connector::_port_kind_from_rom() {
    // The USB id only guessed before the chip answered: an S3's ROM USB port is told by the
    // chip's id as its product id, an application's port by the application's own id, and
    // a bridge may carry any. The ROM's own record of the port its loader serves decides.
    const auto& chip = chips::facts(device_.facts.family);
    if (chip.uartdev_buf_no == 0)
        return;
    const auto value = chips::uartdev_buf_no(
        chip.family, [this](std::uint32_t address) -> std::optional<std::uint32_t> {
            std::uint32_t word = 0;
            if (!device_.run(commands::read_reg(address), &word).ok())
                return std::nullopt;
            return word;
        });
    if (!value)
        return;
    const std::uint32_t buf_no = *value & 0xFF;
    if (chip.buf_no_usb_otg != 0 && buf_no == chip.buf_no_usb_otg)
        device_.port_kind_is(PortKind::UsbOtg);
    else if (chip.buf_no_usb_serial_jtag != 0 && buf_no == chip.buf_no_usb_serial_jtag)
        device_.port_kind_is(PortKind::UsbSerialJtag);
    // UART0's value, 0, is also what a register the ROM does not use reads as: it leaves the
    // guess standing.
}

void Connector::_prepare_port() {
    const auto& w = chips::facts(device_.facts.family).watchdogs;
    if (device_.state().port_kind != PortKind::UsbSerialJtag || w.rwdt_config0 == 0)
        return;
    // The ROM serves USB-Serial/JTAG with the RTC watchdog running and the super watchdog
    // unfed; either would reset the chip in the middle of a long read. Both sit behind a key.
    device_.write_reg(w.rwdt_wprotect, chips::RWDT_WKEY);
    device_.write_reg(w.rwdt_config0, 0);
    device_.write_reg(w.rwdt_wprotect, 0);
    device_.write_reg(w.swd_wprotect, w.swd_wkey);
    device_.check(commands::write_reg(w.swd_conf, w.swd_auto_feed, w.swd_auto_feed));
    device_.write_reg(w.swd_wprotect, 0);
}

void Connector::_connect(int attempts) {
    auto& conn = device_.conn;
    qint64 received = 0;
    QByteArray seen;
    int port_returns = 0;
    // What arrived since the port was opened counts too: a pseudo-terminal cannot be reset,
    // and a chip that printed its banner on open has said all it will say.
    const auto attempt_once = [&](int attempt) {
        QByteArray stray;
        AttemptOutcome outcome;
        for (;;) {
            try {
                // Without modem lines (a pseudo-terminal, some CDC ports) the chip cannot be
                // reset from here; the attempt goes on with whatever state it is in.
                outcome = reset_and_try(conn.link(), attempt - 1, attempts,
                                        device_.state().port_kind, [&] {
                                            // Right after a reset or a reopen nothing else says who
                                            // answers.
                                            const auto synced = device_.sync(attempts::SYNC_TRIES);
                                            if (synced.answered)
                                                device_.reached(synced.stub);
                                            stray = conn.take_stray();
                                            received += conn.take_received_count();
                                            seen.append(stray);
                                            if (synced.answered && is_boot_message(seen))
                                                device_.reset_seen_to_work();
                                            return synced.answered;
                                        });
                break;
            } catch (const BootloaderError& e) {
                // A native port goes away when its chip resets, and the handle open on it with
                // it (a reset of ours, or one the system noticed only after the port was
                // opened): the attempt is made again once the port is back.
                if (e.kind() != ErrorKind::PortUnavailable ||
                    !may_vanish_on_reset(device_.state().port_kind, device_.port()) ||
                    ++port_returns > attempts::PORT_RETURNS)
                    throw;
                _reopen();
                stray.clear();
            }
        }
        if (outcome.reset)
            device_.reset_to_download();
        if (outcome.answered)
            device_.boot_log = stray;
        return outcome.answered;
    };
    if (attempts::repeat(attempts, attempt_once, attempts::never_again) > 0)
        return;
    device_.boot_log = seen.right(4096);
    throw BootloaderError(ErrorKind::NoReply, _no_connection_text(attempts, received), Op::SYNC);
}

QString Connector::_no_connection_text(int attempts, qint64 received) const {
    const QString tries =
        attempts == 1 ? QStringLiteral("1 attempt") : QStringLiteral("%1 attempts").arg(attempts);
    return boot_output_diagnosis(decode_boot_output(device_.boot_log, received), device_.port(),
                                 tries) +
           port_holders_note(device_.port());
}

void Connector::_identify(bool raise_rom) {
    auto& facts = device_.facts;
    facts.family = _detect_family();
    if (facts.family == chips::Family::Esp32)
        facts.spi_attach_config = _esp32_spi_attach_config();
    if (!device_.state().stub())
        _attach_flash_rom(); // the stub attaches the flash itself at start-up
    facts.crystal_mhz = _crystal_mhz();
    _port_kind_from_rom();
    _prepare_port();
    facts.security = _read_security();
    if (facts.security && facts.security->secure_download)
        _refuse_secure_download(facts.family);
    // The flash's id and size take most of the commands before the stub: where the stub will
    // be carried at a raised rate, they go at that rate too.
    if (raise_rom && !_stub_refusal()) {
        _learn_chip();
        const BridgeRates known = _recall();
        if (_raise_rom(known, _planned_rungs(known)) == RomRate::Reconnected)
            return; // identified again from the start, at the connect rate
    }
    _read_flash_geometry();
    device_.flash_size_found(facts.flash_size);
    _set_flash_params();
}

chips::Family Connector::_detect_family() {
    std::uint32_t magic = 0;
    std::uint32_t value = 0;
    const auto status = device_.run(commands::read_reg(chips::CHIP_DETECT_MAGIC_REG), &value);
    if (status.ok()) {
        magic = value == device_.read_reg(chips::CHIP_DETECT_MAGIC_REG)
                    ? value
                    : device_.read_reg_stable(chips::CHIP_DETECT_MAGIC_REG);
        if (const auto family = chips::family_from_magic(magic))
            return *family;
    }
    // Later chips name themselves in GET_SECURITY_INFO; in Secure Download Mode it is the only
    // way, because register reads are refused.
    if (const auto family = _family_from_security_info())
        return *family;
    throw BootloaderError(
        ErrorKind::Unsupported,
        QStringLiteral("The chip on %1 is not one this tool knows (magic word %2); it "
                       "supports ESP32, ESP32-S2, ESP32-S3, ESP32-C3 and ESP32-C6")
            .arg(device_.port(), status.ok() ? hex32(magic) : QStringLiteral("unreadable")));
}

std::optional<chips::Family> Connector::_family_from_security_info() {
    const auto info = device_.security_info();
    if (!info)
        return std::nullopt;
    const auto family = info->chip_id
                            ? chips::family_from_chip_id(*info->chip_id)
                            : std::optional<chips::Family>(chips::Family::Esp32S2); // only the S2
    if (info->flags & chips::security_info::SECURE_DOWNLOAD)
        _refuse_secure_download(family);
    return family;
}

void Connector::_refuse_secure_download(std::optional<chips::Family> family) const {
    const QString chip =
        family ? QString::fromLatin1(chips::facts(*family).name) : QStringLiteral("chip");
    throw BootloaderError(
        ErrorKind::Unsupported,
        QStringLiteral("The %1 on %2 is in Secure Download Mode, which its eFuses keep on for "
                       "good: its ROM loader refuses to read the flash, the chip's registers "
                       "(its MAC address among them) and to run the flasher stub, so this tool "
                       "can neither back it up, compare it nor restore it. Nothing on the device "
                       "was changed; only its own firmware can still reach its data.")
            .arg(chip, device_.port()));
}

std::optional<chips::Security> Connector::_read_security() {
    const auto& chip = chips::facts(device_.facts.family);
    if (chip.has_security_info) {
        if (const auto info = device_.security_info())
            return chips::security_from_info(info->flags, info->crypt_cnt);
    }
    // The ESP32's ROM has no GET_SECURITY_INFO, and a stub may lack it: the eFuses tell.
    try {
        const auto& efuses = chip.security_efuses;
        return chips::security_from_efuses(efuses, device_.read_reg_stable(efuses.crypt_cnt_reg),
                                           device_.read_reg_stable(efuses.secure_boot_reg));
    } catch (const BootloaderError& e) {
        if (e.is_line_fault())
            throw;
        return std::nullopt;
    }
}

std::uint32_t Connector::_esp32_spi_attach_config() {
    const std::uint32_t w3 = device_.read_reg_stable(chips::ESP32_EFUSE_WORD_BASE + 12);
    const std::uint32_t w5 = device_.read_reg_stable(chips::ESP32_EFUSE_WORD_BASE + 20);
    return chips::esp32_spi_attach_config(w3, w5);
}

void Connector::_attach_flash_rom() {
    const auto attach =
        device_.run(commands::spi_attach(device_.facts.spi_attach_config, commands::Loader::Rom));
    if (!attach.ok())
        throw BootloaderError(error_kind(attach),
                              QStringLiteral("The chip on %1 could not attach its SPI flash: %2")
                                  .arg(device_.port(), protocol::status_text(attach)),
                              Op::SPI_ATTACH);
}

std::optional<int> Connector::_crystal_mhz() {
    const auto& chip = chips::facts(device_.facts.family);
    if (chip.fixed_crystal_mhz > 0)
        return chip.fixed_crystal_mhz;
    // The ROM auto-bauded to our rate, so its divider tells the crystal; the stub set its own.
    if (device_.state().stub())
        return device_.facts.crystal_mhz;
    return chips::crystal_mhz_from_clkdiv(device_.read_reg_stable(chip.uart_clkdiv_reg),
                                          device_.conn.link().baud());
}

void Connector::_read_flash_geometry() {
    auto& facts = device_.facts;
    // A reply the line lost or damaged says nothing of the flash: the reads are taken again,
    // and only a chip that answers them all and names no size is left without one.
    const auto read = [&](int) {
        device_.reset_flash();
        facts.flash_id = device_.read_flash_id_stable();
        if (_start_xmc_flash(*facts.flash_id))
            facts.flash_id = device_.read_flash_id_stable();
        const auto by_id = chips::flash_size_from_jedec(*facts.flash_id);
        std::optional<std::uint32_t> by_sfdp;
        try {
            by_sfdp = device_.read_sfdp_density();
        } catch (const BootloaderError& e) {
            // A part that does not finish the SFDP command is judged by its id, as before the
            // table was asked; the next command finds a line that really failed.
            if (!by_id || e.kind() == ErrorKind::PortUnavailable || e.kind() == ErrorKind::LinkLost)
                throw;
        }
        facts.flash_size = by_id ? by_id : by_sfdp;
        if (by_id && by_sfdp && *by_id != *by_sfdp) {
            // A relabelled or cloned part: above the size it has, addresses wrap to its start,
            // and a read there would return the lower part again. Both prove the smaller one.
            facts.flash_size = std::min(*by_id, *by_sfdp);
            qInfo().noquote()
                << QStringLiteral("The SPI flash of the chip on %1 names %2 KB in its id (%3) but "
                                  "%4 KB in its SFDP table: the part is taken for the smaller "
                                  "size, %5 KB, that both prove")
                       .arg(device_.port())
                       .arg(*by_id / 1024)
                       .arg(hex32(*facts.flash_id))
                       .arg(*by_sfdp / 1024)
                       .arg(*facts.flash_size / 1024);
        }
        return true;
    };
    attempts::repeat(attempts::FLASH_ID_ATTEMPTS, read, [&](const BootloaderError& e, int attempt) {
        if (!e.is_line_fault() || attempt >= attempts::FLASH_ID_ATTEMPTS)
            return false;
        _drain();
        device_.sync(attempts::SYNC_TRIES);
        return true;
    });
}

bool Connector::_start_xmc_flash(std::uint32_t flash_id) {
    // An id that tells another maker's size is a part that started; only XMC's own and ids
    // that tell nothing are looked into.
    if (chips::is_started_xmc(flash_id) ||
        (chips::flash_size_from_jedec(flash_id) && (flash_id & 0xFF) != chips::XMC_MANUFACTURER))
        return false;
    try {
        return device_.start_xmc_flash();
    } catch (const BootloaderError& e) {
        // A flash that does not finish these commands is judged by its id all the same.
        if (e.is_line_fault())
            throw;
        return false;
    }
}

void Connector::_set_flash_params() {
    // The ROM assumes 2 MB until told; reads and erases beyond need the real size.
    const std::uint32_t size = device_.facts.flash_size.value_or(flash_geometry::DEFAULT_SIZE);
    const auto status = device_.run(commands::spi_set_params(size));
    if (!status.ok())
        throw BootloaderError(error_kind(status),
                              QStringLiteral("The chip on %1 refused the flash size %2: %3")
                                  .arg(device_.port())
                                  .arg(size)
                                  .arg(protocol::status_text(status)),
                              Op::SPI_SET_PARAMS);
}

void Connector::_back_to_connect_rate() {
    device_.stub_stopped();
    _reopen();
    _connect(attempts::RECONNECT_ATTEMPTS);
    _identify();
}

bool Connector::_recover_rom() noexcept {
    // After a failed start the chip may still be in the ROM, or dead in a half-started stub;
    // in the second case only a reset brings the loader back.
    try {
        device_.stub_stopped();
        if (const auto r = device_.sync(attempts::CHECK_SYNC_TRIES); r.answered && !r.stub)
            return true;
        _reopen();
        _connect(attempts::RECOVER_ATTEMPTS);
        _identify();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace orvanta
