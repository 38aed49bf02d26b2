#include "bootloader/device.h"

#include "bootloader/reset.h"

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

void Device::release_forced_download() noexcept {
    const auto& chip = chips::facts(facts.family);
    if (chip.force_download_reg == 0 || closed || !conn.link().is_open())
        return;
    try {
        run(commands::write_reg(chip.force_download_reg, 0, chip.force_download_mask));
    } catch (...) {
        // The reset follows all the same; at worst the chip comes back into the loader.
    }
}

void Device::close() noexcept {
    if (closed)
        return;
    try {
        // A board we put into download mode is reset again, so it runs its firmware.
        if (conn.link().is_open() && reset_into_download && !firmware_started) {
            release_forced_download();
            reset_into_firmware(conn.link(), port_kind);
        }
    } catch (...) {
    }
    closed = true;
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

protocol::Status Device::run(const commands::Command& command, std::uint32_t* value) {
    const auto wire = conn.wire_time(command.body.size() + command.reply_body + 32) * 2;
    const int attempts = command.repeatable ? commands::REPEAT_ATTEMPTS : 1;
    for (int attempt = 1;; ++attempt) {
        const auto response = conn.command(command.op, command.body, command.timeout_value() + wire,
                                           command.checksum);
        const qsizetype trailer = stub_running ? 2 : chips::facts(facts.family).rom_status_bytes;
        if (well_formed(response, command.reply_body, trailer)) {
            if (value)
                *value = response.value;
            return protocol::parse_status(response, command.reply_body);
        }
        if (attempt >= attempts)
            return protocol::Status{}; // malformed
    }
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
    const auto command = commands::spi_flash_md5(offset, length, loader());
    const auto status = run(command);
    if (!status.ok())
        throw BootloaderError(error_kind(status),
                              QStringLiteral("The chip on %1 could not compute the MD5 of the "
                                             "flash at %2 (%3 bytes): %4")
                                  .arg(port(), hex32(offset))
                                  .arg(length)
                                  .arg(protocol::status_text(status)),
                              command.op, offset);
    const auto md5 = protocol::md5_from_body(status.body);
    if (!md5)
        throw BootloaderError(
            ErrorKind::DamagedReply,
            QStringLiteral("The chip on %1 sent an unreadable MD5 digest").arg(port()), command.op,
            offset);
    return *md5;
}

// The RDID command (0x9F) driven through the SPI1 user-command registers; works the same
// through the ROM and the stub.
std::uint32_t Device::_read_flash_id() {
    const auto& spi = chips::facts(facts.family).spi;
    const auto reg = [&](std::uint32_t offset) {
        return spi.base + offset;
    };
    const std::uint32_t old_usr = read_reg(reg(spi.usr));
    const std::uint32_t old_usr2 = read_reg(reg(spi.usr2));
    write_reg(reg(spi.miso_dlen), 23);    // 24 bits in
    write_reg(reg(spi.usr), 0x90000000);  // COMMAND | MISO phases
    write_reg(reg(spi.usr2), 0x7000009F); // 8-bit opcode 0x9F
    write_reg(reg(spi.w0), 0);
    write_reg(reg(0), 1u << 18); // start the user command
    bool done = false;
    for (int i = 0; i < 10 && !done; ++i)
        done = (read_reg(reg(0)) & (1u << 18)) == 0;
    const std::uint32_t id = read_reg(reg(spi.w0));
    write_reg(reg(spi.usr), old_usr);
    write_reg(reg(spi.usr2), old_usr2);
    if (!done)
        throw BootloaderError(ErrorKind::NoReply,
                              QStringLiteral("The SPI flash of the chip on %1 did not finish the "
                                             "identification command")
                                  .arg(port()));
    return id & 0xFFFFFF;
}

} // namespace orvanta
