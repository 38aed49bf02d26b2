#include "bootloader/serial_session.h"

#include "bootloader/flasher_stub.h"
#include "bootloader/reset.h"

#include <QRegularExpression>
#include <QThread>

#include <algorithm>

namespace orvanta {

using namespace std::chrono_literals;
using protocol::Op;
using protocol::words;

namespace timeouts {
std::chrono::milliseconds erase_chip(std::optional<std::uint32_t> flash_size) {
    if (!flash_size)
        return ERASE_CHIP;
    // The 16 MB figure scaled to the chip, with a floor for small parts' fixed overhead.
    const auto t = std::chrono::milliseconds(ERASE_CHIP.count() * std::int64_t(*flash_size) /
                                             (16 * 1024 * 1024));
    return std::clamp(t, ERASE_CHIP_MIN, ERASE_CHIP);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds per_mb, std::uint64_t bytes) {
    const auto t =
        std::chrono::milliseconds(std::int64_t(double(per_mb.count()) * double(bytes) / 1e6));
    return std::clamp(t, DEFAULT, MAX_COMMAND);
}
} // namespace timeouts

namespace {

constexpr std::uint32_t READ_PACKET = 4096;
constexpr std::uint32_t ROM_READ_BLOCK = 64;
constexpr std::uint32_t STUB_WRITE_BLOCK = 0x4000;
constexpr std::uint32_t ROM_WRITE_BLOCK = 0x400;
constexpr std::uint32_t MEM_BLOCK = 0x1800;
constexpr std::uint32_t CORE_BLOCK = 4096;
constexpr std::uint32_t DEFAULT_FLASH_SIZE = 4 * 1024 * 1024;
constexpr int HIGH_BAUD = 921600;
constexpr int READ_ATTEMPTS = 3;
constexpr int ROM_BLOCK_ATTEMPTS = 3;
constexpr int SYNC_TRIES = 5;
constexpr int SYNC_REPLIES = 8;

QString hex32(std::uint32_t v) {
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

// Printable excerpt of what the chip sent, for error texts.
QString excerpt(const QByteArray& bytes) {
    QString out;
    for (const char c : bytes.right(160)) {
        if (c == '\n' || c == '\r')
            out.append(QLatin1Char(' '));
        else if (c >= 0x20 && c < 0x7F)
            out.append(QLatin1Char(c));
    }
    return out.simplified().right(100);
}

bool all_blank(const QByteArray& data) {
    return std::all_of(data.cbegin(), data.cend(), [](char c) { return c == '\xFF'; });
}

} // namespace

void Device::close() noexcept {
    if (closed)
        return;
    closed = true;
    try {
        // A board we put into download mode is reset again, so it runs its firmware.
        if (conn.link().is_open() && reset_into_download && !firmware_started)
            reset_into_firmware(conn.link());
    } catch (...) {
    }
    conn.link().close();
}

SerialSession::SerialSession(std::shared_ptr<Device> device, Mode mode)
    : device_(std::move(device)), mode_(mode) {}

// ---------------------------------------------------------------------------------------------
// Commands

namespace {
// Commands that may simply be sent again when their reply arrived damaged.
bool repeatable(Op op) {
    return op == Op::READ_REG || op == Op::WRITE_REG || op == Op::SPI_SET_PARAMS ||
           op == Op::SPI_ATTACH || op == Op::SPI_FLASH_MD5;
}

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

protocol::Status SerialSession::_command(Device& device, Op op, const QByteArray& body,
                                         std::chrono::milliseconds timeout, qsizetype body_length,
                                         std::uint32_t checksum, std::uint32_t* value) {
    const auto wire = device.conn.wire_time(body.size() + body_length + 32) * 2;
    const int attempts = repeatable(op) ? 3 : 1;
    for (int attempt = 1;; ++attempt) {
        const auto response = device.conn.command(op, body, timeout + wire, checksum);
        if (well_formed(response, body_length, device.stub_running ? 2 : 4)) {
            if (value)
                *value = response.value;
            return protocol::parse_status(response, body_length);
        }
        if (attempt >= attempts)
            return protocol::Status{}; // malformed
    }
}

// Identity facts (MAC, eFuse words, the flash id) decide where a backup belongs, and a READ_REG
// reply carries no checksum: a value counts only when two reads in a row agree.
std::uint32_t SerialSession::_read_reg_stable(Device& device, std::uint32_t address) {
    std::uint32_t previous = _read_reg(device, address);
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t v = _read_reg(device, address);
        if (v == previous)
            return v;
        previous = v;
    }
    throw BootloaderError(QStringLiteral("The chip on %1 gives a different value for register %2 "
                                         "on every read: the line is noisy; try another cable or "
                                         "USB port")
                              .arg(device.conn.port_name(), hex32(address)));
}

std::uint32_t SerialSession::_read_jedec_stable(Device& device) {
    std::uint32_t previous = _read_jedec(device);
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t v = _read_jedec(device);
        if (v == previous)
            return v;
        previous = v;
    }
    throw BootloaderError(QStringLiteral("The SPI flash of the chip on %1 gives a different "
                                         "identification on every read: the line is noisy; try "
                                         "another cable or USB port")
                              .arg(device.conn.port_name()));
}

protocol::Status SerialSession::_check(Op op, const QByteArray& body,
                                       std::chrono::milliseconds timeout, qsizetype body_length,
                                       std::uint32_t checksum, std::uint32_t* value) {
    const auto status = _command(*device_, op, body, timeout, body_length, checksum, value);
    if (!status.ok())
        throw BootloaderError(
            QStringLiteral("The chip on %1 refused %2: %3")
                .arg(_port(), protocol::op_name(op), protocol::status_text(status)));
    return status;
}

std::uint32_t SerialSession::_read_reg(Device& device, std::uint32_t address,
                                       std::chrono::milliseconds timeout) {
    std::uint32_t value = 0;
    const auto status = _command(device, Op::READ_REG, words({address}), timeout, 0, 0, &value);
    if (!status.ok())
        throw BootloaderError(
            QStringLiteral("The chip on %1 refused to read register %2: %3")
                .arg(device.conn.port_name(), hex32(address), protocol::status_text(status)));
    return value;
}

void SerialSession::_write_reg(Device& device, std::uint32_t address, std::uint32_t value) {
    const auto status = _command(device, Op::WRITE_REG, words({address, value, 0xFFFFFFFF, 0}),
                                 timeouts::DEFAULT, 0, 0, nullptr);
    if (!status.ok())
        throw BootloaderError(
            QStringLiteral("The chip on %1 refused to write register %2: %3")
                .arg(device.conn.port_name(), hex32(address), protocol::status_text(status)));
}

// The RDID command (0x9F) driven through the SPI1 user-command registers; works the same
// through the ROM and the stub.
std::uint32_t SerialSession::_read_jedec(Device& device) {
    const auto& spi = chips::facts(device.family).spi;
    const auto reg = [&](std::uint32_t offset) {
        return spi.base + offset;
    };
    const std::uint32_t old_usr = _read_reg(device, reg(spi.usr));
    const std::uint32_t old_usr2 = _read_reg(device, reg(spi.usr2));
    _write_reg(device, reg(spi.miso_dlen), 23);    // 24 bits in
    _write_reg(device, reg(spi.usr), 0x90000000);  // COMMAND | MISO phases
    _write_reg(device, reg(spi.usr2), 0x7000009F); // 8-bit opcode 0x9F
    _write_reg(device, reg(spi.w0), 0);
    _write_reg(device, reg(0), 1u << 18); // start the user command
    bool done = false;
    for (int i = 0; i < 10 && !done; ++i)
        done = (_read_reg(device, reg(0)) & (1u << 18)) == 0;
    const std::uint32_t id = _read_reg(device, reg(spi.w0));
    _write_reg(device, reg(spi.usr), old_usr);
    _write_reg(device, reg(spi.usr2), old_usr2);
    if (!done)
        throw BootloaderError(QStringLiteral("The SPI flash of the chip on %1 did not finish the "
                                             "identification command")
                                  .arg(device.conn.port_name()));
    return id & 0xFFFFFF;
}

void SerialSession::_set_flash_params(Device& device) {
    // The ROM assumes 2 MB until told; reads and erases beyond need the real size.
    const std::uint32_t size = device.flash_size.value_or(DEFAULT_FLASH_SIZE);
    const auto status =
        _command(device, Op::SPI_SET_PARAMS, words({0, size, 0x10000, 0x1000, 0x100, 0xFFFF}),
                 timeouts::DEFAULT, 0, 0, nullptr);
    if (!status.ok())
        throw BootloaderError(QStringLiteral("The chip on %1 refused the flash size %2: %3")
                                  .arg(device.conn.port_name())
                                  .arg(size)
                                  .arg(protocol::status_text(status)));
}

// ---------------------------------------------------------------------------------------------
// Connecting

std::unique_ptr<SerialSession> SerialSession::connect(std::unique_ptr<SerialLink> link,
                                                      int attempts, int baud) {
    auto device = std::make_shared<Device>(std::move(link));
    device->connect_baud = baud;
    try {
        device->conn.link().open(baud);
        _connect(*device, std::max(1, attempts));
        _identify(*device);
    } catch (...) {
        device->close();
        throw;
    }
    return std::make_unique<SerialSession>(device, device->stub_running ? Mode::Stub : Mode::Rom);
}

SerialSession::SyncResult SerialSession::_sync_once(Device& device) {
    auto& conn = device.conn;
    conn.discard_input();
    conn.send_request(Op::SYNC, protocol::sync_body());
    SyncResult result;
    const auto first = conn.read_response(Op::SYNC, Clock::now() + timeouts::SYNC_REPLY);
    if (!first)
        return result;
    result.answered = true;
    // ROM replies carry a 4-byte status trailer and a non-zero value; a stub that is already
    // running answers with value 0 and 2 bytes.
    result.stub = first->value == 0 && first->data.size() == 2;
    // The chip answers SYNC up to eight times; count on none of the extra replies, but let
    // them arrive before the next command.
    const auto until = Clock::now() + timeouts::SYNC_DRAIN;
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

void SerialSession::_reopen(Device& device) {
    // Start again from a freshly opened port at the rate that worked; the connect that follows
    // resets the chip into the loader where the port has modem lines.
    auto& link = device.conn.link();
    link.close();
    device.conn.take_stray();
    device.conn.take_received_count();
    link.open(device.connect_baud);
}

bool SerialSession::_sync(Device& device, int tries) {
    for (int t = 0; t < tries; ++t) {
        const auto r = _sync_once(device);
        if (r.answered) {
            device.stub_running = r.stub;
            return true;
        }
        device.conn.link().pause(timeouts::SYNC_RETRY_PAUSE);
    }
    return false;
}

void SerialSession::_connect(Device& device, int attempts) {
    auto& conn = device.conn;
    const auto strategies = reset_strategies();
    qint64 received = 0;
    QByteArray seen;
    // What arrived since the port was opened counts too: a pseudo-terminal cannot be reset,
    // and a chip that printed its banner on open has said all it will say.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        conn.discard_input();
        // Without modem lines (a pseudo-terminal, some CDC ports) the chip cannot be reset
        // from here; the attempt goes on with whatever state it is in.
        if (reset_into_download(conn.link(),
                                strategies[std::size_t(attempt) % strategies.size()])) {
            device.reset_into_download = true;
            device.firmware_started = false;
        }
        const bool synced = _sync(device, SYNC_TRIES);
        const QByteArray stray = conn.take_stray();
        received += conn.take_received_count();
        seen.append(stray);
        if (synced) {
            device.boot_log = stray;
            return;
        }
    }
    device.boot_log = seen.right(4096);
    throw BootloaderError(_no_connection_text(device, attempts, received));
}

QString SerialSession::_no_connection_text(const Device& device, int attempts, qint64 received) {
    const QString port = device.conn.port_name();
    const QString tries =
        attempts == 1 ? QStringLiteral("1 attempt") : QStringLiteral("%1 attempts").arg(attempts);
    if (received == 0)
        return QStringLiteral("No reply from the chip on %1 after %2: check the USB cable (a data "
                              "cable, not a charge-only one) and that the board is powered; if it "
                              "has no auto-reset, hold the BOOT button while connecting")
            .arg(port, tries);
    static const QRegularExpression boot_mode(
        QStringLiteral("boot:(0x[0-9a-fA-F]+)(.*waiting for download)?"),
        QRegularExpression::DotMatchesEverythingOption);
    const QString log = QString::fromLatin1(device.boot_log);
    const auto m = boot_mode.match(log);
    if (m.hasMatch() && m.captured(2).isEmpty())
        return QStringLiteral("The chip on %1 started its firmware instead of the download mode "
                              "(boot:%2): hold the BOOT button while connecting (or hold BOOT, "
                              "press and release EN/RESET, then release BOOT) and try again")
            .arg(port, m.captured(1));
    if (m.hasMatch())
        return QStringLiteral("The chip on %1 is waiting in download mode (boot:%2) but does not "
                              "answer: the adapter's transmit line may not reach the chip, or "
                              "another program is sending to the port")
            .arg(port, m.captured(1));
    return QStringLiteral("Only unreadable data came from %1 after %2 (%3 bytes, no loader reply; "
                          "seen: \"%4\"): a wrong baud rate, a noisy line or a running firmware; "
                          "try 115200 baud, another cable, or hold BOOT while connecting")
        .arg(port, tries)
        .arg(received)
        .arg(excerpt(device.boot_log));
}

void SerialSession::_identify(Device& device) {
    std::uint32_t magic = 0;
    std::uint32_t value = 0;
    const auto status = _command(device, Op::READ_REG, words({chips::CHIP_DETECT_MAGIC_REG}),
                                 timeouts::DEFAULT, 0, 0, &value);
    std::optional<chips::Family> family;
    if (status.ok()) {
        magic = value == _read_reg(device, chips::CHIP_DETECT_MAGIC_REG)
                    ? value
                    : _read_reg_stable(device, chips::CHIP_DETECT_MAGIC_REG);
        family = chips::family_from_magic(magic);
    }
    if (!family) {
        // Later chips name themselves in GET_SECURITY_INFO; in Secure Download Mode it is
        // the only way, because register reads are refused.
        const auto reply = device.conn.command(Op::GET_SECURITY_INFO, {}, timeouts::DEFAULT);
        auto info = protocol::parse_status(reply, 20);
        if (!info.ok())
            info = protocol::parse_status(reply, 12); // the ESP32-S2 ROM sends the short form
        if (info.ok()) {
            const std::uint32_t flags = protocol::read_u32(info.body, 0);
            if (flags & (1u << 2))
                throw BootloaderError(
                    QStringLiteral("The chip on %1 is in Secure Download Mode: its flash cannot "
                                   "be read or restored over the serial loader")
                        .arg(device.conn.port_name()));
            family = chips::family_from_chip_id(protocol::read_u32(info.body, 12));
        }
    }
    if (!family)
        throw BootloaderError(
            QStringLiteral("The chip on %1 is not one this tool knows (magic word %2); it "
                           "supports ESP32, ESP32-S2, ESP32-S3 and ESP32-C3")
                .arg(device.conn.port_name(),
                     status.ok() ? hex32(magic) : QStringLiteral("unreadable")));
    device.family = *family;
    const auto& facts = chips::facts(device.family);

    if (device.family == chips::Family::Esp32) {
        const std::uint32_t w3 = _read_reg_stable(device, chips::ESP32_EFUSE_WORD_BASE + 12);
        const std::uint32_t w5 = _read_reg_stable(device, chips::ESP32_EFUSE_WORD_BASE + 20);
        device.spi_attach_config = chips::esp32_spi_attach_config(w3, w5);
    }
    if (!device.stub_running) {
        // The ROM does not attach the flash on its own (the stub does at start-up).
        const auto attach = _command(device, Op::SPI_ATTACH, words({device.spi_attach_config, 0}),
                                     timeouts::DEFAULT, 0, 0, nullptr);
        if (!attach.ok())
            throw BootloaderError(
                QStringLiteral("The chip on %1 could not attach its SPI flash: %2")
                    .arg(device.conn.port_name(), protocol::status_text(attach)));
        if (facts.fixed_crystal_mhz > 0)
            device.crystal_mhz = facts.fixed_crystal_mhz;
        else
            // The ROM auto-bauded to our rate, so its divider tells the crystal.
            device.crystal_mhz = chips::crystal_mhz_from_clkdiv(
                _read_reg_stable(device, facts.uart_clkdiv_reg), device.conn.link().baud());
    } else if (facts.fixed_crystal_mhz > 0) {
        device.crystal_mhz = facts.fixed_crystal_mhz;
    }
    device.flash_size = chips::flash_size_from_jedec(_read_jedec_stable(device));
    _set_flash_params(device);
}

// ---------------------------------------------------------------------------------------------
// Facts

void SerialSession::_require_usable() const {
    if (retired_)
        throw BootloaderError(QStringLiteral("This loader session was replaced by the flasher "
                                             "stub session on %1")
                                  .arg(_port()));
    if (device_->closed || !device_->conn.link().is_open())
        throw BootloaderError(QStringLiteral("Serial port %1 is closed").arg(_port()));
}

void SerialSession::resync() {
    _require_usable();
    cache_.clear();
    if (!_sync(*device_, SYNC_TRIES))
        throw BootloaderError(QStringLiteral("The chip on %1 stopped answering SYNC: check the "
                                             "cable, then reconnect")
                                  .arg(_port()));
}

QString SerialSession::describe_chip() {
    _require_usable();
    const auto& facts = chips::facts(device_->family);
    if (device_->family != chips::Family::Esp32)
        return QString::fromLatin1(facts.name);
    const std::uint32_t w3 = _read_reg_stable(*device_, chips::ESP32_EFUSE_WORD_BASE + 12);
    const std::uint32_t w5 = _read_reg_stable(*device_, chips::ESP32_EFUSE_WORD_BASE + 20);
    const std::uint32_t date = _read_reg_stable(*device_, chips::ESP32_APB_CTL_DATE);
    return chips::describe_esp32(w3, w5, date);
}

QByteArray SerialSession::read_factory_mac() {
    _require_usable();
    const auto& facts = chips::facts(device_->family);
    const std::uint32_t low = _read_reg_stable(*device_, facts.mac_reg);
    const std::uint32_t high = _read_reg_stable(*device_, facts.mac_reg + 4);
    return chips::mac_from_words(low, high);
}

std::uint32_t SerialSession::read_jedec_id() {
    _require_usable();
    return _read_jedec_stable(*device_);
}

bool SerialSession::has_crystal_mhz() const {
    return device_->crystal_mhz.has_value();
}

int SerialSession::crystal_mhz() {
    if (!device_->crystal_mhz)
        throw BootloaderError(QStringLiteral("The crystal frequency of the chip on %1 is not "
                                             "known in this session")
                                  .arg(_port()));
    return *device_->crystal_mhz;
}

// ---------------------------------------------------------------------------------------------
// Stub

std::unique_ptr<BootloaderSession> SerialSession::start_stub() {
    _require_usable();
    cache_.clear();
    if (mode_ == Mode::Stub || device_->stub_running) {
        retired_ = true;
        return std::make_unique<SerialSession>(device_, Mode::Stub);
    }
    const auto& facts = chips::facts(device_->family);
    if (!find_stub_image(QString::fromLatin1(facts.stub_name)))
        throw BootloaderError(QStringLiteral("No flasher stub for %1 is built into this program; "
                                             "the ROM loader can still be used")
                                  .arg(QString::fromLatin1(facts.name)));
    try {
        _upload_stub();
        _prepare_stub();
    } catch (const BootloaderError& e) {
        device_->stub_running = false;
        _recover_rom();
        throw BootloaderError(
            QStringLiteral("The flasher stub could not be started: %1").arg(e.text()));
    }
    auto stub = std::make_unique<SerialSession>(device_, Mode::Stub);

    // A deliberate choice of this client: the stub runs the line at 921600 baud, which every
    // common bridge (CP210x, CH340/CH341, FTDI) holds, so a 4 MB backup takes under a minute.
    if (device_->conn.link().baud() < HIGH_BAUD && !stub->_raise_baud(HIGH_BAUD)) {
        // The line is garbled at the new rate: reset, reconnect at the rate that worked and
        // start the stub again there.
        device_->stub_running = false;
        try {
            _reopen(*device_);
            _connect(*device_, 3);
            _identify(*device_);
            _upload_stub();
            _prepare_stub();
        } catch (const BootloaderError& e) {
            device_->stub_running = false;
            throw BootloaderError(
                QStringLiteral("The chip on %1 lost the line at %2 baud and the flasher stub "
                               "could not be started again: %3")
                    .arg(_port())
                    .arg(HIGH_BAUD)
                    .arg(e.text()));
        }
    }
    retired_ = true;
    return stub;
}

void SerialSession::_prepare_stub() {
    device_->stub_running = true;
    if (device_->spi_attach_config != 0) {
        // The stub attaches the default pins itself; custom pads need telling (4 bytes).
        const auto status = _command(*device_, Op::SPI_ATTACH, words({device_->spi_attach_config}),
                                     timeouts::DEFAULT, 0, 0, nullptr);
        if (!status.ok())
            throw BootloaderError(QStringLiteral("the stub could not attach the flash: %1")
                                      .arg(protocol::status_text(status)));
    }
    _set_flash_params(*device_);
}

void SerialSession::_upload_stub() {
    const auto& facts = chips::facts(device_->family);
    const auto image = find_stub_image(QString::fromLatin1(facts.stub_name));
    if (!image)
        throw BootloaderError(QStringLiteral("no flasher stub for %1 is built into this program")
                                  .arg(QString::fromLatin1(facts.name)));
    for (const StubSegment* segment : {&image->text, &image->data}) {
        if (segment->bytes.isEmpty())
            continue;
        const auto size = std::uint32_t(segment->bytes.size());
        const std::uint32_t blocks = (size + MEM_BLOCK - 1) / MEM_BLOCK;
        _check(Op::MEM_BEGIN, words({size, blocks, MEM_BLOCK, segment->address}),
               timeouts::DEFAULT);
        for (std::uint32_t seq = 0; seq < blocks; ++seq) {
            // The last block is sent as it is, not padded.
            const QByteArray block = segment->bytes.mid(qsizetype(seq) * MEM_BLOCK, MEM_BLOCK);
            _check(Op::MEM_DATA, protocol::data_body(block, seq), timeouts::DEFAULT, 0,
                   protocol::checksum(block));
        }
    }

    // MEM_END's reply may be lost while the stub takes over the UART, or arrive right in
    // front of the greeting; accept either order and never drop a short frame unseen.
    auto& conn = _conn();
    conn.discard_input();
    conn.send_request(Op::MEM_END, words({0, image->entry}));
    const auto deadline = Clock::now() + timeouts::GREETING;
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
                throw BootloaderError(QStringLiteral("the chip refused to run it: %1")
                                          .arg(protocol::status_text(status)));
        }
    }
    // The greeting may have been lost on the line; a stub that answers SYNC (value 0, short
    // trailer) has started all the same.
    if (_sync(*device_, 2) && device_->stub_running)
        return;
    device_->stub_running = false;
    throw BootloaderError(
        QStringLiteral("no greeting from the stub within %1 ms").arg(timeouts::GREETING.count()));
}

bool SerialSession::_raise_baud(int baud) {
    auto& link = _conn().link();
    const int old = link.baud();
    try {
        // The stub takes the rate the host uses now as the second word; it answers at the old
        // rate and switches afterwards.
        const auto status = _command(*device_, Op::CHANGE_BAUDRATE,
                                     words({std::uint32_t(baud), std::uint32_t(old)}),
                                     timeouts::DEFAULT, 0, 0, nullptr);
        if (!status.ok())
            return false;
        link.set_baud(baud);
        link.pause(timeouts::BAUD_SETTLE);
        _conn().discard_input();
        for (int i = 0; i < 2; ++i) {
            try {
                // Any well-formed answer at the new rate proves the line.
                _read_reg(*device_, chips::CHIP_DETECT_MAGIC_REG, timeouts::BAUD_PROBE);
                return true;
            } catch (const NoReplyError&) {
            }
        }
    } catch (const NoReplyError&) {
    }
    return false;
}

void SerialSession::_recover_rom() noexcept {
    // After a failed start the chip may still be in the ROM, or dead in a half-started stub;
    // in the second case only a reset brings the loader back.
    try {
        device_->stub_running = false;
        if (_sync(*device_, 2) && !device_->stub_running)
            return;
        _reopen(*device_);
        _connect(*device_, 2);
        _identify(*device_);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

std::uint32_t SerialSession::read_window_packets(int baud) {
    const double bytes_per_second = double(baud) / 10.0;
    const auto packets = std::uint32_t(bytes_per_second * 1.5 / READ_PACKET);
    return std::clamp<std::uint32_t>(packets, 4, 64);
}

QByteArray SerialSession::read_region(std::uint32_t offset, std::uint32_t length) {
    _require_usable();
    if (std::uint64_t(offset) + length >= 0x100000000ull)
        throw BootloaderError(QStringLiteral("Flash read beyond the 4 GB address space requested"));
    if (length == 0)
        return {};
    if (mode_ == Mode::Rom)
        return _rom_read(offset, length);

    QByteArray out;
    out.reserve(qsizetype(length));
    std::uint32_t pos = offset;
    const std::uint32_t end = offset + length;
    while (pos < end) {
        const std::uint32_t cache_end = cache_offset_ + std::uint32_t(cache_.size());
        if (!cache_.isEmpty() && pos >= cache_offset_ && pos < cache_end) {
            const std::uint32_t n = std::min(end, cache_end) - pos;
            out.append(cache_.constData() + (pos - cache_offset_), qsizetype(n));
            pos += n;
            continue;
        }
        // Read ahead of a sequential run of requests, but not past the flash.
        std::uint32_t window_end = end;
        const std::uint64_t ahead =
            std::uint64_t(pos) + std::uint64_t(read_window_packets(baud())) * READ_PACKET;
        if (device_->flash_size && ahead > end)
            window_end = std::uint32_t(
                std::max<std::uint64_t>(end, std::min<std::uint64_t>(ahead, *device_->flash_size)));
        _fetch_window(pos, window_end - pos, end - pos);
    }
    return out;
}

void SerialSession::_fetch_window(std::uint32_t offset, std::uint32_t length,
                                  std::uint32_t needed) {
    cache_.clear();
    QString last;
    for (int attempt = 1; attempt <= READ_ATTEMPTS; ++attempt) {
        try {
            cache_ = _read_window(offset, length);
            cache_offset_ = offset;
            return;
        } catch (const NoReplyError& e) {
            last = e.text();
        }
        // Retry with only what the caller asked for, so a failure names its offset.
        length = needed;
    }
    throw BootloaderError(QStringLiteral("Reading flash at %1 failed %2 times: %3")
                              .arg(hex32(offset))
                              .arg(READ_ATTEMPTS)
                              .arg(last));
}

// One READ_FLASH transfer: the stub sends packets of READ_PACKET bytes, each after our
// acknowledgement of the total so far, then the MD5 of all of them. Recoverable faults throw
// NoReplyError; a refusal or a dead chip throws BootloaderError.
QByteArray SerialSession::_read_window(std::uint32_t offset, std::uint32_t length) {
    auto& conn = _conn();
    // max_in_flight 1: both stubs run lock-step anyway, and 0 would make them send nothing.
    const auto status = _command(*device_, Op::READ_FLASH, words({offset, length, READ_PACKET, 1}),
                                 timeouts::DEFAULT, 0, 0, nullptr);
    if (!status.ok())
        throw BootloaderError(QStringLiteral("The flasher stub refused to read %1 bytes of flash "
                                             "at %2: %3")
                                  .arg(length)
                                  .arg(hex32(offset), protocol::status_text(status)));
    QByteArray data;
    data.reserve(qsizetype(length));
    QString problem;
    const auto frame_timeout = timeouts::READ_FRAME + conn.wire_time(READ_PACKET) * 4;
    std::uint32_t acked = 0;
    while (acked < length) {
        const auto frame = conn.read_frame(Clock::now() + frame_timeout);
        if (!frame) {
            _abort_stream(offset + acked);
            throw NoReplyError(QStringLiteral("no data at %1 within %2 ms")
                                   .arg(hex32(offset + acked))
                                   .arg(frame_timeout.count()));
        }
        const std::uint32_t expected = std::min(READ_PACKET, length - acked);
        if (std::uint32_t(frame->size()) != expected && problem.isEmpty())
            problem = QStringLiteral("a data frame at %1 had %2 bytes instead of %3 (bytes lost "
                                     "on the line)")
                          .arg(hex32(offset + acked))
                          .arg(frame->size())
                          .arg(expected);
        data.append(frame->left(qsizetype(expected)));
        // Acknowledge what the stub sent, not what arrived, so that it carries on to the
        // end of the transfer and the link stays in step.
        acked += expected;
        conn.send_frame(words({acked}));
    }
    const auto digest = conn.read_frame(Clock::now() + frame_timeout);
    if (!digest) {
        _abort_stream(offset + length);
        throw NoReplyError(QStringLiteral("no digest after the data at %1").arg(hex32(offset)));
    }
    if (!problem.isEmpty())
        throw NoReplyError(problem);
    if (digest->size() != 16)
        throw NoReplyError(QStringLiteral("the digest frame had %1 bytes").arg(digest->size()));
    if (QCryptographicHash::hash(data, QCryptographicHash::Md5) != *digest)
        throw NoReplyError(QStringLiteral("the data did not match the chip's MD5 digest "
                                          "(corrupted on the line)"));
    return data;
}

void SerialSession::_abort_stream(std::uint32_t offset) {
    auto& conn = _conn();
    // An acknowledgement that is not 4 bytes long ends a transfer in both stubs.
    conn.send_frame(QByteArray(1, '\0'));
    const auto until = Clock::now() + 200ms;
    while (conn.read_frame(until)) {
    }
    conn.discard_input();
    if (!_sync(*device_, 2))
        throw BootloaderError(QStringLiteral("The chip on %1 stopped answering while reading "
                                             "flash at %2: check the cable and the board's "
                                             "power, then start again")
                                  .arg(_port(), hex32(offset)));
}

QByteArray SerialSession::_rom_read(std::uint32_t offset, std::uint32_t length) {
    QByteArray out;
    out.reserve(qsizetype(length));
    for (std::uint32_t pos = offset; pos < offset + length;) {
        const std::uint32_t n = std::min(ROM_READ_BLOCK, offset + length - pos);
        QString last;
        bool done = false;
        for (int attempt = 0; attempt < ROM_BLOCK_ATTEMPTS && !done; ++attempt) {
            try {
                // The ROM always answers with 64 bytes; the first n are ours.
                const auto status = _command(*device_, Op::READ_FLASH_SLOW, words({pos, n}),
                                             timeouts::DEFAULT, ROM_READ_BLOCK, 0, nullptr);
                if (status.kind == protocol::Status::Kind::Failed)
                    throw BootloaderError(
                        QStringLiteral("The chip on %1 could not read flash at "
                                       "%2: %3")
                            .arg(_port(), hex32(pos), protocol::status_text(status)));
                if (status.ok()) {
                    out.append(status.body.left(qsizetype(n)));
                    done = true;
                } else {
                    last = QStringLiteral("a short reply");
                }
            } catch (const NoReplyError& e) {
                last = e.text();
            }
        }
        if (!done)
            throw BootloaderError(QStringLiteral("Reading flash at %1 failed %2 times: %3")
                                      .arg(hex32(pos))
                                      .arg(ROM_BLOCK_ATTEMPTS)
                                      .arg(last));
        pos += n;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Erasing and writing

void SerialSession::erase_all() {
    _require_usable();
    cache_.clear();
    if (mode_ == Mode::Rom) {
        // The ROM has no whole-chip erase and says so at once; a silent line is no reason to
        // wait for an erase that cannot be running.
        QString why;
        try {
            why = protocol::status_text(
                _command(*device_, Op::ERASE_FLASH, {}, timeouts::DEFAULT, 0, 0, nullptr));
        } catch (const NoReplyError&) {
            why = QStringLiteral("no answer");
        }
        throw BootloaderError(QStringLiteral("The ROM loader of the chip on %1 cannot erase the "
                                             "whole flash (%2); erasing needs the flasher stub")
                                  .arg(_port(), why));
    }
    const auto status = _command(*device_, Op::ERASE_FLASH, {},
                                 timeouts::erase_chip(device_->flash_size), 0, 0, nullptr);
    if (status.rom_unsupported())
        throw BootloaderError(QStringLiteral("The ROM loader of the chip on %1 cannot erase the "
                                             "whole flash (%2); erasing needs the flasher stub")
                                  .arg(_port(), protocol::status_text(status)));
    if (!status.ok())
        throw BootloaderError(QStringLiteral("Erasing the flash of the chip on %1 failed: %2")
                                  .arg(_port(), protocol::status_text(status)));
    erased_ = true;
    written_.clear();
}

void SerialSession::begin_write(std::uint32_t total_size, std::uint32_t offset) {
    _require_usable();
    cache_.clear();
    if (std::uint64_t(offset) + total_size >= 0x100000000ull)
        throw BootloaderError(
            QStringLiteral("Flash write beyond the 4 GB address space requested"));
    write_md5_.reset();
    write_ = WriteState{};
    write_.active = true;
    write_.offset = offset;
    write_.total = total_size;
    if (total_size == 0)
        return;
    if (mode_ == Mode::Rom) {
        // The ROM erases the whole range now, before it answers.
        const std::uint32_t blocks = (total_size + ROM_WRITE_BLOCK - 1) / ROM_WRITE_BLOCK;
        QByteArray body = words({total_size, blocks, ROM_WRITE_BLOCK, offset});
        if (chips::facts(device_->family).rom_flash_begin_encrypt_word)
            body.append(words({0}));
        _check(Op::FLASH_BEGIN, body, timeouts::scaled(timeouts::ROM_ERASE_PER_MB, total_size));
    }
}

bool SerialSession::_may_skip(std::uint32_t offset, const QByteArray& data) const {
    if (!erased_ || !all_blank(data))
        return false;
    const std::uint32_t end = offset + std::uint32_t(data.size());
    for (const auto& [s, e] : written_)
        if (offset < e && s < end)
            return false;
    return true;
}

void SerialSession::_note_written(std::uint32_t offset, std::uint32_t length) {
    if (length == 0)
        return;
    if (!written_.empty() && written_.back().second == offset)
        written_.back().second = offset + length;
    else
        written_.emplace_back(offset, offset + length);
}

void SerialSession::write_block(const QByteArray& data, std::uint32_t seq) {
    _require_usable();
    if (!write_.active)
        throw BootloaderError(QStringLiteral("write_block without begin_write"));
    if (seq != write_.next_seq)
        throw BootloaderError(QStringLiteral("Flash block %1 handed in where block %2 was due")
                                  .arg(seq)
                                  .arg(write_.next_seq));
    const std::uint32_t left = write_.total - write_.received;
    if (data.isEmpty() || std::uint32_t(data.size()) > CORE_BLOCK ||
        std::uint32_t(data.size()) > left ||
        (std::uint32_t(data.size()) < CORE_BLOCK && std::uint32_t(data.size()) != left))
        throw BootloaderError(QStringLiteral("Flash block %1 has %2 bytes; blocks are 4096 bytes "
                                             "except the last, and %3 bytes remain")
                                  .arg(seq)
                                  .arg(data.size())
                                  .arg(left));
    const std::uint32_t pos = write_.offset + write_.received;
    write_md5_.addData(data);
    write_.received += std::uint32_t(data.size());
    ++write_.next_seq;

    if (mode_ == Mode::Rom) {
        _rom_write(data);
        return;
    }
    // After a whole-chip erase a blank block is already what the flash holds: end the current
    // run and start a new one at the next block that carries data.
    if (_may_skip(pos, data)) {
        _stub_end_run();
        write_.skipped_blank = true;
        return;
    }
    if (!write_.run_active)
        _stub_begin_run(pos, write_.total - (pos - write_.offset));
    write_.pending.append(data);
    _note_written(pos, std::uint32_t(data.size()));
    if (std::uint32_t(write_.pending.size()) == STUB_WRITE_BLOCK)
        _stub_send_pending();
}

void SerialSession::_stub_begin_run(std::uint32_t offset, std::uint32_t total) {
    const std::uint32_t blocks = (total + STUB_WRITE_BLOCK - 1) / STUB_WRITE_BLOCK;
    // A deferred error from the previous run's last block comes back here.
    const auto status =
        _command(*device_, Op::FLASH_BEGIN, words({total, blocks, STUB_WRITE_BLOCK, offset}),
                 timeouts::DEFAULT, 0, 0, nullptr);
    if (!status.ok())
        throw BootloaderError(QStringLiteral("Writing flash at %1 failed: %2")
                                  .arg(hex32(offset), protocol::status_text(status)));
    write_.run_active = true;
    write_.run_offset = offset;
    write_.run_total = total;
    write_.run_sent = 0;
    write_.run_seq = 0;
    write_.pending.clear();
}

void SerialSession::_stub_send_pending() {
    if (write_.pending.isEmpty())
        return;
    QByteArray block = write_.pending;
    // Every block has the announced size; the stub writes no further than the announced
    // total, and beyond the data the erased flash already holds 0xFF.
    if (block.size() < qsizetype(STUB_WRITE_BLOCK))
        block.append(QByteArray(qsizetype(STUB_WRITE_BLOCK) - block.size(), '\xFF'));
    const std::uint32_t at = write_.run_offset + write_.run_sent;
    // The stub answers before writing and may erase up to 128 KiB ahead while it writes.
    const auto timeout = timeouts::scaled(timeouts::WRITE_PER_MB, STUB_WRITE_BLOCK + 2 * 64 * 1024);
    const auto status =
        _command(*device_, Op::FLASH_DATA, protocol::data_body(block, write_.run_seq), timeout, 0,
                 protocol::checksum(block), nullptr);
    if (!status.ok())
        throw BootloaderError(
            QStringLiteral("Writing flash at %1 failed: %2 (the stub reports a failed write with "
                           "the next block, so the fault may lie in the block before)")
                .arg(hex32(at), protocol::status_text(status)));
    write_.run_sent = std::min(write_.run_total, write_.run_sent + STUB_WRITE_BLOCK);
    ++write_.run_seq;
    write_.pending.clear();
}

void SerialSession::_stub_end_run() {
    if (!write_.run_active)
        return;
    _stub_send_pending();
    write_.run_active = false;
}

void SerialSession::_rom_write(const QByteArray& data) {
    for (qsizetype at = 0; at < data.size(); at += ROM_WRITE_BLOCK) {
        QByteArray block = data.mid(at, ROM_WRITE_BLOCK);
        // The ROM takes only whole blocks; the padding is written as erased flash.
        if (block.size() < qsizetype(ROM_WRITE_BLOCK))
            block.append(QByteArray(qsizetype(ROM_WRITE_BLOCK) - block.size(), '\xFF'));
        const std::uint32_t seq = write_.rom_seq++;
        const std::uint32_t flash_at = write_.offset + seq * ROM_WRITE_BLOCK;
        QString last;
        bool done = false;
        for (int attempt = 0; attempt < ROM_BLOCK_ATTEMPTS && !done; ++attempt) {
            try {
                const auto status =
                    _command(*device_, Op::FLASH_DATA, protocol::data_body(block, seq),
                             timeouts::scaled(timeouts::WRITE_PER_MB, ROM_WRITE_BLOCK), 0,
                             protocol::checksum(block), nullptr);
                if (status.ok()) {
                    done = true;
                } else if (status.kind == protocol::Status::Kind::Failed &&
                           !(status.first == 0x01 && status.second == 0x07)) {
                    throw BootloaderError(QStringLiteral("Writing flash at %1 failed: %2")
                                              .arg(hex32(flash_at), protocol::status_text(status)));
                } else {
                    // A checksum error means the block was damaged on the way: send it again.
                    last = protocol::status_text(status);
                }
            } catch (const NoReplyError& e) {
                last = e.text();
            }
        }
        if (!done)
            throw BootloaderError(QStringLiteral("Writing flash at %1 failed %2 times: %3")
                                      .arg(hex32(flash_at))
                                      .arg(ROM_BLOCK_ATTEMPTS)
                                      .arg(last));
    }
}

void SerialSession::end_write() {
    _require_usable();
    if (!write_.active)
        throw BootloaderError(QStringLiteral("end_write without begin_write"));
    if (write_.received != write_.total)
        throw BootloaderError(QStringLiteral("The write ended after %1 of %2 bytes")
                                  .arg(write_.received)
                                  .arg(write_.total));
    if (mode_ == Mode::Stub && write_.run_active) {
        _stub_send_pending();
        write_.run_active = false;
        if (write_.run_sent >= write_.run_total) {
            // Its reply comes after the last block is really written, with the final status.
            const auto status =
                _command(*device_, Op::FLASH_END, words({1}),
                         timeouts::scaled(timeouts::WRITE_PER_MB, STUB_WRITE_BLOCK + 2 * 64 * 1024),
                         0, 0, nullptr);
            if (!status.ok())
                throw BootloaderError(QStringLiteral("Finishing the flash write failed: %1")
                                          .arg(protocol::status_text(status)));
        }
    }
    // The ROM gets no FLASH_END: it would leave the loader and start the firmware.
    write_.active = false;
    if (write_.skipped_blank)
        _verify_written();
}

void SerialSession::_verify_written() {
    // Blank blocks were not sent at all, and a run that ended early got no FLASH_END with its
    // final status: the chip's own digest of the whole range proves what the flash holds now.
    const QByteArray expected = write_md5_.result();
    const QByteArray actual = flash_md5(write_.offset, write_.total);
    if (actual != expected)
        throw BootloaderError(
            QStringLiteral("The flash at %1 (%2 bytes) does not hold what was written: the chip's "
                           "MD5 is %3, the image's %4; write it again")
                .arg(hex32(write_.offset))
                .arg(write_.total)
                .arg(QString::fromLatin1(actual.toHex()), QString::fromLatin1(expected.toHex())));
}

QByteArray SerialSession::flash_md5(std::uint32_t offset, std::uint32_t length) {
    _require_usable();
    // The ROM answers with 32 hex digits, the stub with 16 raw bytes.
    const qsizetype body = mode_ == Mode::Rom ? 32 : 16;
    const auto status = _command(*device_, Op::SPI_FLASH_MD5, words({offset, length, 0, 0}),
                                 timeouts::scaled(timeouts::MD5_PER_MB, length), body, 0, nullptr);
    if (!status.ok())
        throw BootloaderError(QStringLiteral("The chip on %1 could not compute the MD5 of the "
                                             "flash at %2 (%3 bytes): %4")
                                  .arg(_port(), hex32(offset))
                                  .arg(length)
                                  .arg(protocol::status_text(status)));
    const auto md5 = protocol::md5_from_body(status.body);
    if (!md5)
        throw BootloaderError(
            QStringLiteral("The chip on %1 sent an unreadable MD5 digest").arg(_port()));
    return *md5;
}

// ---------------------------------------------------------------------------------------------
// Reset and close

void SerialSession::hard_reset() {
    if (device_->closed || !device_->conn.link().is_open())
        return;
    cache_.clear();
    if (reset_into_firmware(device_->conn.link())) {
        device_->firmware_started = true;
        device_->stub_running = false;
    }
}

bool SerialSession::is_open() const {
    return !retired_ && !device_->closed && device_->conn.link().is_open();
}

void SerialSession::close() noexcept {
    device_->close();
}

} // namespace orvanta
