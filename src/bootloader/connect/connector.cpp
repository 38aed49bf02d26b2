#include "bootloader/connect/connector.h"

#include "bootloader/chip/flash_geometry.h"

#include "bootloader/connect/flasher_stub.h"
#include "bootloader/flash/flash_reader.h"
#include "bootloader/link/port_holders.h"
#include "bootloader/link/reset.h"
#include "bootloader/wire/boot_output.h"

#include <QDebug>

#include <algorithm>

namespace orvanta {

using protocol::Op;
using protocol::words;

namespace {

constexpr int SYNC_TRIES = 5;
// Connection attempts after a failed rate change or stub start.
constexpr int RECONNECT_ATTEMPTS = 3;
constexpr int RECOVER_ATTEMPTS = 2;
// Stub uploads before the ROM loader is used alone.
constexpr int STUB_UPLOAD_ATTEMPTS = 2;
// Times a connection waits for a native port whose handle died with the chip's reset.
constexpr int PORT_RETURNS = 2;
// Reads of the flash id and size that the line may fail before the connection gives up.
constexpr int FLASH_ID_ATTEMPTS = 3;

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
    for (int attempt = 0; attempt < attempts; ++attempt) {
        QByteArray stray;
        AttemptOutcome outcome;
        try {
            // Without modem lines (a pseudo-terminal, some CDC ports) the chip cannot be reset
            // from here; the attempt goes on with whatever state it is in.
            outcome = reset_and_try(conn.link(), attempt, attempts, device_.state().port_kind, [&] {
                // Right after a reset or a reopen nothing else says who answers.
                const auto synced = device_.sync(SYNC_TRIES);
                if (synced.answered)
                    device_.reached(synced.stub);
                stray = conn.take_stray();
                received += conn.take_received_count();
                seen.append(stray);
                if (synced.answered && is_boot_message(seen))
                    device_.reset_seen_to_work();
                return synced.answered;
            });
        } catch (const BootloaderError& e) {
            // A native port goes away when its chip resets, and the handle open on it with it
            // (a reset of ours, or one the system noticed only after the port was opened): the
            // attempt is made again once the port is back.
            if (e.kind() != ErrorKind::PortUnavailable ||
                !may_vanish_on_reset(device_.state().port_kind, device_.port()) ||
                ++port_returns > PORT_RETURNS)
                throw;
            _reopen();
            --attempt;
            continue;
        }
        if (outcome.reset) {
            device_.reset_to_download();
        }
        if (outcome.answered) {
            device_.boot_log = stray;
            return;
        }
    }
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
    namespace layout = chips::security_info;
    const auto command = commands::get_security_info();
    const auto reply = device_.conn.command(command.op, command.body, command.timeout_value());
    auto info = protocol::parse_status(reply, layout::LENGTH);
    if (!info.ok())
        info = protocol::parse_status(reply, layout::SHORT_LENGTH);
    if (!info.ok())
        return std::nullopt;
    const auto family =
        info.body.size() >= layout::LENGTH
            ? chips::family_from_chip_id(protocol::read_u32(info.body, layout::CHIP_ID_AT))
            : std::optional<chips::Family>(chips::Family::Esp32S2); // only the S2 sends 12
    if (protocol::read_u32(info.body, layout::FLAGS_AT) & layout::SECURE_DOWNLOAD)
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
    namespace layout = chips::security_info;
    const auto& chip = chips::facts(device_.facts.family);
    if (chip.has_security_info) {
        const auto command = commands::get_security_info();
        const auto reply = device_.conn.command(command.op, command.body, command.timeout_value());
        auto info = protocol::parse_status(reply, layout::LENGTH);
        if (!info.ok())
            info = protocol::parse_status(reply, layout::SHORT_LENGTH);
        if (info.ok())
            return chips::security_from_info(protocol::read_u32(info.body, layout::FLAGS_AT),
                                             std::uint8_t(info.body[layout::CRYPT_CNT_AT]));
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
    for (int attempt = 1;; ++attempt) {
        try {
            device_.reset_flash();
            facts.flash_id = device_.read_flash_id_stable();
            if (_start_xmc_flash(*facts.flash_id))
                facts.flash_id = device_.read_flash_id_stable();
            facts.flash_size = chips::flash_size_from_jedec(*facts.flash_id);
            if (!facts.flash_size)
                facts.flash_size = device_.read_sfdp_density();
            return;
        } catch (const BootloaderError& e) {
            if (!e.is_line_fault() || attempt >= FLASH_ID_ATTEMPTS)
                throw;
        }
        _drain();
        device_.sync(SYNC_TRIES);
    }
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

std::optional<QString> Connector::_stub_refusal() const {
    const auto& chip = chips::facts(device_.facts.family);
    if (!find_stub_image(QString::fromLatin1(chip.stub_name)))
        return QStringLiteral("No flasher stub for %1 is built into this program; the ROM loader "
                              "can still be used")
            .arg(QString::fromLatin1(chip.name));
    const auto& security = device_.facts.security;
    if (security && security->secure_boot && chip.stub_refused_with_secure_boot)
        return QStringLiteral("Secure boot is on in the %1 on %2, and its ROM does not run the "
                              "flasher stub then; the ROM loader does the work instead (slower)")
            .arg(QString::fromLatin1(chip.name), device_.port());
    return std::nullopt;
}

void Connector::start_stub() {
    if (const auto refusal = _stub_refusal())
        throw BootloaderError(ErrorKind::Unsupported, *refusal);
    const BridgeRates known = _recall();
    const auto rungs = _planned_rungs(known);
    // The ROM may have been raised when the chip was identified.
    const bool carried =
        _raise_rom(known, rungs) == RomRate::Raised ||
        (!device_.state().stub() && device_.conn.link().baud() != device_.policy.connect_baud);
    try {
        _start_stub_with_retry();
    } catch (const BootloaderError& e) {
        // The ROM did not take the stub at the raised rate: the chip is reset and takes it at
        // the connect rate, as on a first connection.
        if (!carried || e.kind() == ErrorKind::PortUnavailable)
            throw;
        _back_to_connect_rate();
        _start_stub_with_retry();
    }
    _climb(known, rungs, true);
}

// The stub image is the largest thing a session sends before the stub runs (about 0.6 s at
// 115200), the flash's id and size the most commands. Where the rule below allows the rung the
// stub will run at anyway, the ROM is moved there once the chip is known (before its flash is
// looked at) and carries the image at that rate; the stub keeps the UART as the ROM left it, so
// the climb then has nothing left to do. Only a rung remembered as proved on this bridge is
// used, and only after a reset was seen to work: a ROM that garbles at it (its clock estimate
// off by more than its calibration says), or does not take the stub there, is reset and reached
// at the connect rate again, where a ROM that runs no stub goes on with the work.
Connector::RomRate Connector::_raise_rom(const BridgeRates& known, const std::vector<int>& rungs) {
    auto& link = device_.conn.link();
    if (!device_.state().reset_works || device_.state().port_kind != PortKind::Bridge ||
        device_.state().stub())
        return RomRate::Stayed;
    std::optional<int> top;
    for (const int rate : rungs)
        if (known.has_proved(rate) && rate > link.baud() && (!top || rate > *top))
            top = rate;
    if (!top)
        return RomRate::Stayed;
    const int old = link.baud();
    bool asked = false;
    try {
        const auto& clock = chips::facts(device_.facts.family).rom_clock;
        std::uint32_t word = std::uint32_t(*top);
        if (clock.calibration_reg != 0)
            word = chips::rom_baud_word(*top, device_.read_reg(clock.calibration_reg),
                                        device_.read_reg(clock.ck8m_reg));
        asked = true;
        const auto status = device_.run(commands::change_baudrate(int(word), 0));
        if (status.kind == protocol::Status::Kind::Failed)
            return RomRate::Stayed; // refused: the ROM stays at the connect rate
        link.set_baud(*top);
        link.pause(commands::BAUD_SETTLE);
        device_.conn.discard_input();
        if (_answers_probe())
            return RomRate::Raised;
    } catch (const BootloaderError& e) {
        if (!e.is_line_fault() && e.kind() != ErrorKind::PortUnavailable)
            throw;
        if (!asked) {
            link.set_baud(old);
            return RomRate::Stayed;
        }
    }
    qInfo().noquote() << QStringLiteral("The ROM loader on %1 did not answer at %2 baud; the chip "
                                        "is reset and given the flasher stub at %3 baud")
                             .arg(device_.port())
                             .arg(*top)
                             .arg(old);
    _back_to_connect_rate();
    return RomRate::Reconnected;
}

void Connector::_back_to_connect_rate() {
    device_.stub_stopped();
    _reopen();
    _connect(RECONNECT_ATTEMPTS);
    _identify();
}

void Connector::raise_running_stub() {
    if (!device_.state().stub() || device_.conn.link().baud() != device_.policy.connect_baud)
        return;
    const BridgeRates known = _recall();
    _climb(known, _planned_rungs(known), true);
}

// The rule that never strands a chip: a rung above the highest rate that every bridge of this
// USB id carries is tried only when a failure there can be recovered, or is not expected. That
// is when a reset was seen to work in this session (the ROM's boot message came after it), so
// a chip lost at the rung is reset and given the stub again; or when the rung is remembered as
// proved on this bridge. A board whose reset lines do nothing keeps the stub at whatever rate
// it was moved to, and at a rate the line does not carry nothing reaches it again until it is
// power-cycled. Remembered rungs also save time: the climb starts at the highest rate proved
// before and passes by the ones that failed.
std::vector<int> Connector::_planned_rungs(const BridgeRates& known) const {
    const int safe = LinkPolicy::safe_rate(device_.policy.bridge);
    const bool recoverable = device_.state().reset_works;
    std::optional<int> top;
    const auto ladder = device_.policy.rate_ladder();
    for (const int rate : ladder)
        if (known.has_proved(rate) && (!top || rate > *top))
            top = rate;
    std::vector<int> rungs;
    for (const int rate : ladder) {
        if (known.has_proved(rate)) {
            rungs.push_back(rate);
            continue;
        }
        if ((top && rate > *top) || known.has_failed(rate) || (rate > safe && !recoverable))
            continue;
        rungs.push_back(rate);
    }
    return rungs;
}

QString Connector::_bridge_key() const {
    const auto& link = device_.conn.link();
    return bridge_key(device_.policy.bridge, link.usb_serial_number(), device_.port());
}

BridgeRates Connector::_recall() const {
    if (!device_.policy.memory)
        return {};
    try {
        return device_.policy.memory->recall(_bridge_key());
    } catch (...) {
        return {};
    }
}

void Connector::_remember(const BridgeRates& rates) const {
    if (device_.policy.memory)
        device_.policy.memory->remember(_bridge_key(), rates);
}

bool Connector::step_down() {
    const int now = device_.conn.link().baud();
    std::vector<int> lower;
    for (const int rate : device_.policy.rate_ladder())
        if (rate < now)
            lower.push_back(rate);
    if (device_.policy.connect_baud < now)
        lower.push_back(device_.policy.connect_baud);
    if (lower.empty())
        return false;
    // The rate that kept failing transfers is no longer one to start at.
    BridgeRates known = _recall();
    if (known.has_proved(now)) {
        known.forget(now);
        _remember(known);
    }
    _climb(known, lower, false);
    return device_.conn.link().baud() < now;
}

void Connector::_climb(BridgeRates known, const std::vector<int>& rungs, bool raise) {
    auto& link = device_.conn.link();
    // Every rung is tried until one holds: the ladder is short, and a line left at the connect
    // rate while lower rungs were untried costs far more than their proofs.
    QStringList refused;
    QStringList failed;
    const BridgeRates before = known;
    for (const int rate : rungs) {
        if (link.baud() == rate || (raise && link.baud() > rate))
            break;
        const Rung rung = _try_rate(rate);
        if (rung == Rung::Held) {
            known.held(rate);
            break;
        }
        // A rate remembered as proved that fails is forgotten; a new one is remembered as failed.
        if (known.has_proved(rate))
            known.forget(rate);
        else
            known.did_not_hold(rate);
        (rung == Rung::Refused ? refused : failed).append(QString::number(rate));
    }
    if (known.proved != before.proved || known.failed != before.failed)
        _remember(known);
    if (!device_.policy.report)
        return;
    QStringList notes;
    if (!refused.isEmpty())
        notes.append(QStringLiteral("the serial driver refused %1 baud")
                         .arg(refused.join(QStringLiteral(" and "))));
    if (!failed.isEmpty())
        notes.append(
            QStringLiteral("%1 baud did not hold").arg(failed.join(QStringLiteral(" and "))));
    QString line = QStringLiteral("Line rate: %1 baud").arg(link.baud());
    if (!notes.isEmpty())
        line += QStringLiteral(" (%1)").arg(notes.join(QStringLiteral("; ")));
    device_.policy.report(line);
}

Connector::Rung Connector::_try_rate(int baud) {
    auto& link = device_.conn.link();
    const int old = link.baud();
    // The driver is asked first: a rate it refuses is passed by before the chip is told.
    try {
        link.set_baud(baud);
        link.set_baud(old);
    } catch (const BootloaderError& e) {
        if (e.kind() != ErrorKind::PortUnavailable)
            throw;
        link.set_baud(old);
        return Rung::Refused;
    }
    bool refused = false;
    bool switched = false; // the chip acknowledged the change: it is at the new rate now
    try {
        // The stub answers at the old rate and switches afterwards. A refusal leaves it where
        // it is; an answer the line damaged leaves it open, like a lost one.
        const auto status = device_.run(commands::change_baudrate(baud, old));
        if (status.kind == protocol::Status::Kind::Failed)
            return Rung::Failed;
        switched = status.ok();
    } catch (const BootloaderError& e) {
        // A lost answer leaves it open whether the chip switched; the proof below tells.
        if (!e.is_line_fault())
            throw;
    }
    try {
        link.set_baud(baud);
    } catch (const BootloaderError& e) {
        if (e.kind() != ErrorKind::PortUnavailable)
            throw;
        refused = true;
    }
    Proof proof = Proof::None;
    if (!refused) {
        link.pause(commands::BAUD_SETTLE);
        device_.conn.discard_input();
        device_.conn.take_received_count();
        proof = _prove_rate();
        if (proof == Proof::Held)
            return Rung::Held;
        // Bytes came back, so the chip is at the rung and the line damaged what it said: it is
        // asked again there (and proved once more when its first answer was lost), instead of
        // being taken for lost, which only a reset would mend.
        if (proof == Proof::None && device_.conn.take_received_count() > 0) {
            _drain();
            if (device_.sync(2).answered) {
                proof = _prove_rate();
                if (proof == Proof::Held)
                    return Rung::Held;
                proof = Proof::CommandsOnly;
            }
        }
        if (proof == Proof::CommandsOnly) {
            // Commands get through but a read window does not: ask the chip back.
            try {
                device_.run(commands::change_baudrate(old, baud));
            } catch (const BootloaderError& e) {
                if (!e.is_line_fault())
                    throw;
            }
        }
        link.set_baud(old);
        link.pause(commands::BAUD_SETTLE);
        device_.conn.discard_input();
    }
    // The chip may never have switched, or have come back; else only a reset reaches it. A
    // chip that acknowledged the change and then never answered is known to be out of reach.
    const bool unreachable = switched && proof == Proof::None;
    if (!unreachable) {
        const auto r = device_.sync(2);
        if (r.answered && r.stub)
            return refused ? Rung::Refused : Rung::Failed;
    }
    _restart_stub(baud);
    return refused ? Rung::Refused : Rung::Failed;
}

bool Connector::_answers_probe() {
    for (int i = 0; i < 2; ++i) {
        try {
            std::uint32_t value = 0;
            if (device_.run(commands::read_reg_probe(chips::CHIP_DETECT_MAGIC_REG), &value).ok())
                return true;
        } catch (const BootloaderError& e) {
            if (!e.is_line_fault())
                throw;
            // Silence at a new rate is a line that does not carry it; only a damaged answer
            // is worth asking again.
            if (e.kind() == ErrorKind::NoReply)
                return false;
        }
    }
    return false;
}

Connector::Proof Connector::_prove_rate() {
    if (!_answers_probe())
        return Proof::None;
    const std::uint32_t length =
        std::min(commands::RATE_PROOF_BYTES, device_.facts.flash_size.value_or(4096));
    // The proof's reader may resync but never steps the line down: the rung under proof is
    // what is in question, and the ladder itself moves on when it fails.
    class ProofRecovery final : public Recovery {
    public:
        explicit ProofRecovery(Device& device) : device_(device) {}
        bool resync(int tries) override { return device_.sync(tries).answered; }
        bool step_down() override { return false; }

    private:
        Device& device_;
    } recovery(device_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            FlashReader(device_, recovery).read_window(0, length);
            return Proof::Held;
        } catch (const BootloaderError& e) {
            // A damaged or lost reply fails this rung, never the stub, whatever kind the reader
            // gave it; only a port that went away ends the ladder.
            if (e.kind() == ErrorKind::PortUnavailable)
                throw;
        }
        _drain();
        if (!device_.sync(2).answered)
            return Proof::None;
    }
    return Proof::CommandsOnly;
}

void Connector::_drain() {
    auto& conn = device_.conn;
    const auto until = Clock::now() + commands::RATE_PROOF_DRAIN;
    while (conn.read_frame(std::min(until, Clock::now() + commands::SYNC_DRAIN))) {
    }
    conn.discard_input();
}

bool Connector::_find_stub_elsewhere() {
    auto& link = device_.conn.link();
    const int home = device_.policy.connect_baud;
    std::vector<int> rates;
    const auto add = [&](int rate) {
        if (rate != home && std::find(rates.begin(), rates.end(), rate) == rates.end())
            rates.push_back(rate);
    };
    for (const int rate : _recall().proved)
        add(rate);
    for (const int rate : device_.policy.rate_ladder())
        add(rate);
    for (const int rate : rates) {
        try {
            link.set_baud(rate);
        } catch (const BootloaderError& e) {
            if (e.kind() != ErrorKind::PortUnavailable)
                throw;
            continue;
        }
        link.pause(commands::BAUD_SETTLE);
        device_.conn.discard_input();
        const auto found = device_.sync(1);
        if (!found.answered || !found.stub)
            continue;
        device_.reached(true);
        qInfo().noquote() << QStringLiteral("Found the flasher stub on %1 at %2 baud, where an "
                                            "earlier run left it")
                                 .arg(device_.port())
                                 .arg(rate);
        // Back to the connect rate, so the session goes on as after any other connect. When the
        // chip does not take the change the session works at the rate it was found at.
        try {
            if (device_.run(commands::change_baudrate(home, rate)).ok()) {
                link.set_baud(home);
                link.pause(commands::BAUD_SETTLE);
                device_.conn.discard_input();
                if (device_.sync(2).answered)
                    return true;
                link.set_baud(rate);
                link.pause(commands::BAUD_SETTLE);
                device_.conn.discard_input();
            }
        } catch (const BootloaderError& e) {
            if (!e.is_line_fault())
                throw;
        }
        return device_.sync(2).answered;
    }
    link.set_baud(home);
    device_.conn.discard_input();
    return false;
}

void Connector::_restart_stub(int lost_baud) {
    device_.stub_stopped();
    bool connected = false;
    try {
        _reopen();
        _connect(RECONNECT_ATTEMPTS);
        connected = true;
        _identify();
        _upload_stub();
        _prepare_stub();
    } catch (const BootloaderError& e) {
        device_.stub_stopped();
        // Without the ROM loader either, there is nothing left to go on with.
        const bool rom_answers = connected && _recover_rom();
        QString text = QStringLiteral("The chip on %1 lost the line at %2 baud and the flasher "
                                      "stub could not be started again: %3")
                           .arg(device_.port())
                           .arg(lost_baud)
                           .arg(e.text());
        if (!rom_answers)
            text += QStringLiteral(". To get the chip back, press the board's reset button "
                                   "(holding BOOT if the board needs it for the download mode) "
                                   "or unplug the board and plug it in again, then retry");
        throw BootloaderError(rom_answers ? e.kind() : ErrorKind::LinkLost, text, e.command());
    }
}

void Connector::_start_stub_with_retry() {
    // An upload whose reply lost or changed a byte is made once more from the ROM before the
    // session falls back to the ROM loader.
    for (int attempt = 1;; ++attempt) {
        try {
            _upload_stub();
            _prepare_stub();
            return;
        } catch (const BootloaderError& e) {
            device_.stub_stopped();
            // A chip that answers neither the stub nor the ROM any more is lost: going on
            // through the ROM would only wait out each command's timeout.
            if (!_recover_rom())
                throw BootloaderError(ErrorKind::LinkLost,
                                      QStringLiteral("The chip on %1 stopped answering while the "
                                                     "flasher stub was started: %2")
                                          .arg(device_.port(), e.text()),
                                      e.command(), e.offset());
            if (attempt >= STUB_UPLOAD_ATTEMPTS || !e.is_line_fault() || device_.state().stub())
                throw BootloaderError(
                    e.kind(),
                    QStringLiteral("The flasher stub could not be started: %1").arg(e.text()),
                    e.command(), e.offset());
        }
    }
}

void Connector::_prepare_stub() {
    device_.stub_started();
    if (device_.facts.spi_attach_config != 0) {
        // The stub attaches the default pins itself; custom pads need telling (4 bytes).
        const auto status = device_.run(
            commands::spi_attach(device_.facts.spi_attach_config, commands::Loader::Stub));
        if (!status.ok())
            throw BootloaderError(error_kind(status),
                                  QStringLiteral("the stub could not attach the flash: %1")
                                      .arg(protocol::status_text(status)),
                                  Op::SPI_ATTACH);
    }
    _set_flash_params();
}

void Connector::_upload_stub() {
    const auto& chip = chips::facts(device_.facts.family);
    const auto image = find_stub_image(QString::fromLatin1(chip.stub_name));
    if (!image)
        throw BootloaderError(ErrorKind::Unsupported,
                              QStringLiteral("no flasher stub for %1 is built into this program")
                                  .arg(QString::fromLatin1(chip.name)));
    for (const StubSegment* segment : {&image->text, &image->data}) {
        if (segment->bytes.isEmpty())
            continue;
        const auto size = std::uint32_t(segment->bytes.size());
        const std::uint32_t block = device_.mem_block();
        const std::uint32_t blocks = (size + block - 1) / block;
        device_.check(commands::mem_begin(segment->address, size, blocks, block));
        for (std::uint32_t seq = 0; seq < blocks; ++seq) {
            // The last block is sent as it is, not padded.
            const QByteArray data = segment->bytes.mid(qsizetype(seq) * block, block);
            device_.check(commands::mem_data(data, seq));
        }
    }

    const auto& security = device_.facts.security;
    if (chip.secure_boot_stub_hook != 0 && security && security->secure_boot) {
        _run_stub_through_rom_hook(chip.secure_boot_stub_hook, image->entry);
        return;
    }

    // MEM_END's reply may be lost while the stub takes over the UART, or arrive right in
    // front of the greeting; accept either order and never drop a short frame unseen.
    auto& conn = device_.conn;
    const auto end = commands::mem_end(image->entry);
    conn.discard_input();
    conn.send_request(end.op, end.body);
    const auto deadline = Clock::now() + end.timeout_value();
    for (int frames = 0; frames < 100; ++frames) {
        const auto frame = conn.read_frame(deadline);
        if (!frame)
            break;
        if (*frame == QByteArrayLiteral("OHAI"))
            return;
        const auto r = protocol::parse_response(*frame);
        if (r && r->op == std::uint8_t(Op::MEM_END)) {
            const auto status = protocol::parse_status(*r, 0);
            if (!status.ok())
                throw BootloaderError(error_kind(status),
                                      QStringLiteral("the chip refused to run it: %1")
                                          .arg(protocol::status_text(status)),
                                      Op::MEM_END);
        }
    }
    // The greeting may have been lost on the line; a stub that answers SYNC (value 0, short
    // trailer) has started all the same.
    if (const auto r = device_.sync(2); r.answered && r.stub)
        return;
    device_.stub_stopped();
    throw BootloaderError(
        ErrorKind::NoReply,
        QStringLiteral("no greeting from the stub within %1 ms").arg(end.timeout_value().count()),
        Op::MEM_END);
}

void Connector::_run_stub_through_rom_hook(std::uint32_t hook, std::uint32_t entry) {
    // With secure boot on, this ROM does not jump to uploaded code on MEM_END. Its flash-read
    // function is called through a pointer in RAM, though: pointed at the stub's entry, the next
    // READ_FLASH_SLOW starts the stub, which greets instead of answering. The pointer is put
    // back once the stub runs.
    device_.check(commands::mem_end_stay_in_loader());
    const std::uint32_t saved = device_.read_reg(hook);
    device_.write_reg(hook, entry);
    auto& conn = device_.conn;
    const auto trigger = commands::read_flash_slow(0, 0);
    const auto greeting = commands::mem_end(entry).timeout_value();
    conn.discard_input();
    conn.send_request(trigger.op, trigger.body);
    const auto deadline = Clock::now() + greeting;
    for (int frames = 0; frames < 100; ++frames) {
        const auto frame = conn.read_frame(deadline);
        if (!frame)
            break;
        if (*frame == QByteArrayLiteral("OHAI")) {
            device_.stub_started();
            device_.write_reg(hook, saved);
            return;
        }
    }
    throw BootloaderError(ErrorKind::NoReply,
                          QStringLiteral("no greeting from the stub within %1 ms after starting it "
                                         "through the ROM's read function (secure boot is on)")
                              .arg(greeting.count()),
                          Op::READ_FLASH_SLOW);
}

bool Connector::_recover_rom() noexcept {
    // After a failed start the chip may still be in the ROM, or dead in a half-started stub;
    // in the second case only a reset brings the loader back.
    try {
        device_.stub_stopped();
        if (const auto r = device_.sync(2); r.answered && !r.stub)
            return true;
        _reopen();
        _connect(RECOVER_ATTEMPTS);
        _identify();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace orvanta
