#include "chip_model.h"

#include "chip_family.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace orvanta::sim {

namespace {

// Request opcodes.
constexpr std::uint8_t FLASH_BEGIN = 0x02, FLASH_DATA = 0x03, FLASH_END = 0x04;
constexpr std::uint8_t MEM_BEGIN = 0x05, MEM_END = 0x06, MEM_DATA = 0x07;
constexpr std::uint8_t SYNC = 0x08, WRITE_REG = 0x09, READ_REG = 0x0A;
constexpr std::uint8_t SPI_SET_PARAMS = 0x0B, SPI_ATTACH = 0x0D, READ_FLASH_SLOW = 0x0E;
constexpr std::uint8_t CHANGE_BAUDRATE = 0x0F;
constexpr std::uint8_t FLASH_DEFL_BEGIN = 0x10, FLASH_DEFL_DATA = 0x11, FLASH_DEFL_END = 0x12;
constexpr std::uint8_t SPI_FLASH_MD5 = 0x13, GET_SECURITY_INFO = 0x14;
constexpr std::uint8_t ERASE_FLASH = 0xD0, ERASE_REGION = 0xD1, READ_FLASH = 0xD2;
constexpr std::uint8_t RUN_USER_CODE = 0xD3;

// ROM error codes (second trailer byte after a 1).
constexpr std::uint8_t ROM_BAD_PARAMETER = 0x01;
constexpr std::uint8_t ROM_INVALID_FORMAT = 0x05;
constexpr std::uint8_t ROM_FAILED = 0x06;
constexpr std::uint8_t ROM_BAD_CHECKSUM = 0x07;
constexpr std::uint8_t ROM_WRITE_ERROR = 0x08;
constexpr std::uint8_t ROM_READ_ERROR = 0x09;
constexpr std::uint8_t ROM_READ_LENGTH = 0x0A;
constexpr std::uint8_t ROM_DEFLATE = 0x0B;
constexpr std::uint8_t ROM_ADLER = 0x0C;
constexpr std::uint8_t ROM_RAM_SIZE = 0x0E;

// Stub error codes (first trailer byte).
constexpr std::uint8_t STUB_BAD_LEN = 0xC0;
constexpr std::uint8_t STUB_BAD_CHECKSUM = 0xC1;
constexpr std::uint8_t STUB_BAD_BLOCKSIZE = 0xC2;
constexpr std::uint8_t STUB_INVALID_COMMAND = 0xC3;
constexpr std::uint8_t STUB_SPI_FAILED = 0xC4;
constexpr std::uint8_t STUB_NOT_IN_FLASH_MODE = 0xC6;
constexpr std::uint8_t STUB_INFLATE = 0xC7;
constexpr std::uint8_t STUB_NOT_ENOUGH_DATA = 0xC8;
constexpr std::uint8_t STUB_TOO_MUCH_DATA = 0xC9;
constexpr std::uint8_t STUB_NOT_IMPLEMENTED = 0xFF;

constexpr std::uint32_t SECTOR = 0x1000;
constexpr std::uint32_t BLOCK = 0x10000;
constexpr std::uint32_t ROM_SYNC_VALUE = 0x20120707;
constexpr std::uint64_t ROM_DEFAULT_FLASH_LIMIT = 2u * 1024 * 1024;
constexpr std::uint64_t STUB_DEFAULT_FLASH_LIMIT = 16u * 1024 * 1024;
constexpr std::uint32_t ROM_MAX_FLASH_BLOCK = 0x400;
constexpr std::uint32_t ROM_MAX_MEM_BLOCK = 0x1800;
constexpr std::uint32_t STUB_MAX_BLOCK = 0x4000;
constexpr std::uint32_t STUB_MAX_READ_PACKET = 0x1000;

// Registers of the classic ESP32.
constexpr std::uint32_t REG_CHIP_MAGIC = 0x40001000;
constexpr std::uint32_t REG_EFUSE_BLK0 = 0x3FF5A000;
constexpr std::uint32_t REG_APB_CTL_DATE = 0x3FF6607C;
constexpr std::uint32_t REG_RTCCALICFG1 = 0x3FF5F06C;
constexpr std::uint32_t REG_GPIO_STRAP = 0x3FF44038;
constexpr std::uint32_t STRAP_DOWNLOAD_BOOT = 0x03; // GPIO0 low: "boot:0x3"
constexpr std::uint32_t SPI_CMD_USR = 1u << 18;
constexpr std::uint32_t STUB_OTG_MAX_BLOCK = 0x800; // the ROM's USB-OTG stack buffers 2 KiB
constexpr std::uint32_t RWDT_KEY = 0x50D83AA1;
constexpr std::uint32_t RWDT_ENABLED = 1u << 31;

std::uint32_t u32_at(const QByteArray& data, int offset) {
    if (offset + 4 > data.size()) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + offset;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void put_u32(QByteArray& out, std::uint32_t v) {
    out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
    out.append(char((v >> 16) & 0xFF)).append(char((v >> 24) & 0xFF));
}

std::uint8_t data_checksum(const QByteArray& data) {
    std::uint8_t sum = 0xEF;
    for (char c : data) {
        sum ^= std::uint8_t(c);
    }
    return sum;
}

std::uint64_t align_down(std::uint64_t v) {
    return v / SECTOR * SECTOR;
}
std::uint64_t align_up(std::uint64_t v) {
    return (v + SECTOR - 1) / SECTOR * SECTOR;
}

// Dallas/Maxim CRC-8 over the MAC, as kept beside it in eFuse word 2.
std::uint8_t mac_crc8(const QByteArray& mac) {
    std::uint8_t crc = 0;
    for (char c : mac) {
        crc ^= std::uint8_t(c);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? std::uint8_t((crc >> 1) ^ 0x8C) : std::uint8_t(crc >> 1);
        }
    }
    return crc;
}

} // namespace

struct ChipModel::WriteJob {
    bool deflate = false;
    std::uint32_t offset = 0;
    std::uint64_t total = 0; // bytes that will land in flash
    std::uint32_t block_size = 0;
    std::uint32_t num_blocks = 0;
    std::uint64_t position = 0;               // bytes written (or inflated) so far
    std::uint64_t erased_to = 0;              // stub: erased ahead over [offset, erased_to)
    std::optional<std::uint8_t> sticky_error; // legacy stub: every later reply carries it
    bool stream_end = false;
    bool z_ready = false;
    z_stream z{};

    ~WriteJob() {
        if (z_ready) {
            inflateEnd(&z);
        }
    }

    enum class Inflated { Ok, BadData, BadCheck };
    // Feeds one compressed block to the stream and appends what it yields to `out`.
    Inflated inflate_block(const QByteArray& block, QByteArray& out) {
        QByteArray buffer(64 * 1024, Qt::Uninitialized);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.constData()));
        z.avail_in = uInt(block.size());
        while (z.avail_in > 0 && !stream_end) {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = uInt(buffer.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            out.append(buffer.constData(), buffer.size() - int(z.avail_out));
            if (rc == Z_STREAM_END) {
                stream_end = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return z.msg && std::strstr(z.msg, "check") ? Inflated::BadCheck
                                                            : Inflated::BadData;
            }
        }
        return Inflated::Ok;
    }
};

struct ChipModel::ReadJob {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t packet = 0;
    std::uint32_t sent = 0;
    QCryptographicHash md5{QCryptographicHash::Md5};
};

ChipModel::ChipModel(const SimConfig& config, QByteArray& flash)
    : config_(config), chip_(traits(config.family)), flash_(flash) {
    const std::uint32_t b = chip_.spi1;
    // The ESP32's SPI1 has USER at 0x1C and the data buffer at 0x80; the later families'
    // SPI_MEM controller moved them to 0x18 and 0x58.
    spi_ = chip_.classic_spi
               ? SpiMap{b, b + 0x04, b + 0x1C, b + 0x20, b + 0x24, b + 0x28, b + 0x2C, b + 0x80}
               : SpiMap{b, b + 0x04, b + 0x18, b + 0x1C, b + 0x20, b + 0x24, b + 0x28, b + 0x58};
    faults_ = config.faults;
    xmc_started_ = !config.xmc_not_started;
    board_reset();
}

ChipModel::~ChipModel() = default;

void ChipModel::board_reset() {
    mode_ = Mode::Rom;
    baud_ = 115200;
    uartdev_baud_ = 115200;
    baud_locked_ = false;
    last_value_ = ROM_SYNC_VALUE;
    spi_attached_ = false;
    size_limit_ = ROM_DEFAULT_FLASH_LIMIT;
    registers_.clear();
    std::fill(std::begin(status_regs_), std::end(status_regs_), std::uint8_t(0));
    segments_.clear();
    loading_segment_.reset();
    pending_error_.reset();
    write_.reset();
    read_.reset();
    commands_since_reset_ = 0;
    if (chip_.rwdt_config0 != 0) {
        // The ROM leaves the RTC watchdog running and the super watchdog unfed.
        registers_[chip_.rwdt_config0] = RWDT_ENABLED;
        registers_[chip_.swd_conf] = 0;
    }
    if (chip_.option1 != 0 && config_.link == SimLink::UsbOtg) {
        // Download mode over USB-OTG keeps itself for the next reset until told otherwise.
        registers_[chip_.option1] = 1;
    }
}

void ChipModel::start_firmware() {
    mode_ = Mode::App;
    if (chip_.option1 != 0) {
        registers_[chip_.option1] = 0;
    }
}

void ChipModel::leave_in_stub(std::uint32_t baud) {
    _enter_stub();
    --stub_starts_;
    baud_ = baud;
}

bool ChipModel::forced_download() const {
    return chip_.option1 != 0 && (read_register(chip_.option1) & 1) != 0;
}

bool ChipModel::watchdogs_quiet() const {
    if (chip_.rwdt_config0 == 0) {
        return true;
    }
    return (read_register(chip_.rwdt_config0) & RWDT_ENABLED) == 0 &&
           (read_register(chip_.swd_conf) & chip_.swd_auto_feed) != 0;
}

bool ChipModel::_watchdog_fires() {
    ++commands_since_reset_;
    if (config_.link != SimLink::UsbSerialJtag || !config_.watchdog_after_commands ||
        commands_since_reset_ <= *config_.watchdog_after_commands) {
        return false;
    }
    return !watchdogs_quiet();
}

std::uint32_t ChipModel::_rom_mem_limit() const {
    return config_.link == SimLink::UsbOtg ? STUB_OTG_MAX_BLOCK : ROM_MAX_MEM_BLOCK;
}

std::uint32_t ChipModel::_stub_block_limit() const {
    return config_.link == SimLink::UsbOtg ? STUB_OTG_MAX_BLOCK : STUB_MAX_BLOCK;
}

// Flags, flash-crypt count, seven key purposes, then (not on the S2) chip id and ROM version.
Burst ChipModel::_security_info(std::uint8_t op) const {
    QByteArray body(12, '\0');
    const std::uint32_t flags =
        (config_.secure_boot ? 1u : 0u) | (config_.secure_download ? 4u : 0u);
    for (int i = 0; i < 4; ++i) {
        body[i] = char((flags >> (8 * i)) & 0xFF);
    }
    body[4] = char(config_.flash_encryption ? 1 : 0);
    if (chip_.security_info_bytes >= 20) {
        put_u32(body, chip_.chip_id);
        put_u32(body, 0);
    }
    Burst b;
    b.frames.push_back(_rom_reply(op, body));
    return b;
}

void ChipModel::arm_faults(const SimFaults& faults) {
    faults_ = faults;
    syncs_ignored_ = 0;
    writes_failed_ = 0;
}

bool ChipModel::auto_bauding() const {
    return mode_ == Mode::Rom && !baud_locked_;
}

void ChipModel::lock_baud(std::uint32_t host_baud) {
    if (host_baud > 0) {
        baud_ = host_baud;
        uartdev_baud_ = host_baud;
    }
}

// ---- frames ----------------------------------------------------------------------------------

Burst ChipModel::on_frame(const QByteArray& frame) {
    Burst b = _on_frame(frame);
    if (firmware_reset_armed_) {
        // The watchdog fires before the answer is out; the simulator resets the chip, which
        // starts its firmware.
        firmware_reset_armed_ = false;
        b = Burst{};
        b.firmware_reset = true;
    }
    return b;
}

Burst ChipModel::_on_frame(const QByteArray& frame) {
    if (mode_ == Mode::App) {
        return {};
    }
    if (read_) {
        return _read_ack(frame);
    }
    if (frame.size() < 8) {
        return {};
    }
    const auto direction = std::uint8_t(frame[0]);
    const auto op = std::uint8_t(frame[1]);
    const std::uint32_t size = std::uint8_t(frame[2]) | std::uint32_t(std::uint8_t(frame[3])) << 8;
    ++commands_;
    if (_watchdog_fires()) {
        board_reset();
        Burst b;
        b.chip_reset = true;
        return b;
    }
    if (direction != 0) {
        // The ROM drops such frames; the new stub names them an invalid command.
        if (mode_ == Mode::Stub && !config_.legacy_stub) {
            return _stub_error(op, STUB_INVALID_COMMAND);
        }
        return {};
    }
    const QByteArray data = frame.mid(8);
    if (size != std::uint32_t(data.size())) {
        return mode_ == Mode::Rom ? _rom_error(op, ROM_INVALID_FORMAT)
                                  : _stub_error(op, STUB_BAD_LEN);
    }
    if (faults_.refuse_flash_begin && (op == FLASH_BEGIN || op == FLASH_DEFL_BEGIN) &&
        data.size() >= 4 && u32_at(data, 0) != 0) {
        if (mode_ == Mode::Rom) {
            baud_locked_ = true;
            return _rom_error(op, ROM_INVALID_FORMAT);
        }
        return _stub_error(op, STUB_BAD_LEN);
    }
    if (mode_ == Mode::Rom) {
        baud_locked_ = true; // the ROM has measured the first frame's rate
        if (_refused_in_secure_download(op)) {
            return _rom_error(op, ROM_INVALID_FORMAT);
        }
        if (op == MEM_DATA || op == FLASH_DATA || op == FLASH_DEFL_DATA) {
            return op == MEM_DATA ? _mem_data(op, data, u32_at(frame, 4), true)
                                  : _rom_command(op, frame.mid(4));
        }
        return _rom_command(op, data);
    }
    if (pending_error_) {
        // The new stub reports a failure of the previous command's after-work here, and does
        // not run this command.
        const std::uint8_t code = *pending_error_;
        pending_error_.reset();
        return _stub_error(op, code);
    }
    if (op == MEM_DATA) {
        return _mem_data(op, data, u32_at(frame, 4), false);
    }
    if (op == FLASH_DATA || op == FLASH_DEFL_DATA) {
        return _stub_write_data(op, data, u32_at(frame, 4));
    }
    return _stub_command(op, data);
}

QByteArray ChipModel::_rom_reply(std::uint8_t op, const QByteArray& data, std::uint8_t error,
                                 std::optional<std::uint32_t> value) const {
    QByteArray out;
    const int size = data.size() + 4;
    out.append(char(0x01)).append(char(op)).append(char(size & 0xFF)).append(char(size >> 8));
    put_u32(out, value.value_or(last_value_));
    out.append(data);
    out.append(char(error ? 1 : 0)).append(char(error)).append(char(0)).append(char(0));
    return out;
}

QByteArray ChipModel::_stub_reply(std::uint8_t op, const QByteArray& data, std::uint8_t code,
                                  std::uint32_t value) const {
    QByteArray out;
    const int size = data.size() + 2;
    out.append(char(0x01)).append(char(op)).append(char(size & 0xFF)).append(char(size >> 8));
    put_u32(out, value);
    out.append(data);
    out.append(char(code)).append(char(0));
    return out;
}

Burst ChipModel::_rom_error(std::uint8_t op, std::uint8_t error) const {
    Burst b;
    b.frames.push_back(_rom_reply(op, {}, error));
    return b;
}

Burst ChipModel::_stub_error(std::uint8_t op, std::uint8_t code) const {
    Burst b;
    b.frames.push_back(_stub_reply(op, {}, code));
    return b;
}

// ---- ROM personality ---------------------------------------------------------------------------

Burst ChipModel::_rom_command(std::uint8_t op, const QByteArray& data) {
    Burst ok;
    auto reply = [&](const QByteArray& payload = {}) {
        ok.frames.push_back(_rom_reply(op, payload));
        return ok;
    };
    auto needs_flash = [&](std::uint64_t end) -> std::optional<std::uint8_t> {
        if (!spi_attached_) {
            return ROM_FAILED;
        }
        if (end > size_limit_) {
            return ROM_FAILED;
        }
        return std::nullopt;
    };

    switch (op) {
    case SYNC:
        return _sync(op, data, true);
    case READ_REG: {
        if (data.size() != 4) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        last_value_ = read_register(u32_at(data, 0));
        return reply();
    }
    case WRITE_REG: {
        if (data.isEmpty() || data.size() % 16 != 0) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        ok.work += _write_registers(data);
        return reply();
    }
    case SPI_SET_PARAMS:
        if (data.size() != 24) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        size_limit_ = u32_at(data, 4);
        return reply();
    case SPI_ATTACH:
        if (data.size() != 8) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        spi_attached_ = true;
        return reply();
    case CHANGE_BAUDRATE:
        return _change_baud(op, data, true);
    case MEM_BEGIN:
        return _mem_begin(op, data, true);
    case MEM_END:
        return _mem_end(op, data, true);
    case READ_FLASH_SLOW: {
        if (data.size() != 8 && data.size() != 16) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        if (_read_hook_set()) {
            // The ROM's read goes through the pointer into the uploaded stub, which greets.
            Burst b;
            b.frames.push_back(QByteArrayLiteral("OHAI"));
            _enter_stub();
            return b;
        }
        const std::uint32_t offset = u32_at(data, 0);
        const std::uint32_t length = u32_at(data, 4);
        if (!spi_attached_) {
            return _rom_error(op, ROM_FAILED);
        }
        if (length > 64) {
            return _rom_error(op, ROM_READ_LENGTH);
        }
        if (std::uint64_t(offset) + length > size_limit_) {
            return _rom_error(op, ROM_READ_ERROR);
        }
        // The ROM always answers with 64 bytes; the host keeps the first `length`.
        QByteArray block = _flash_read(offset, 64);
        if (faults_.corrupt_read_offset && *faults_.corrupt_read_offset >= offset &&
            *faults_.corrupt_read_offset < std::uint64_t(offset) + 64) {
            block[int(*faults_.corrupt_read_offset - offset)] ^= char(0x01);
        }
        ok.work += _read_time(64);
        return reply(block);
    }
    case SPI_FLASH_MD5: {
        if (data.size() != 16) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        const std::uint32_t offset = u32_at(data, 0);
        const std::uint32_t length = u32_at(data, 4);
        if (!spi_attached_) {
            return _rom_error(op, ROM_FAILED);
        }
        if (std::uint64_t(offset) + length > size_limit_) {
            return _rom_error(op, ROM_READ_ERROR);
        }
        const QByteArray digest =
            QCryptographicHash::hash(_flash_read(offset, length), QCryptographicHash::Md5);
        ok.work += _md5_time(length);
        return reply(digest.toHex());
    }
    case FLASH_BEGIN:
    case FLASH_DEFL_BEGIN: {
        // The later ROMs read a fifth word (encryption); without it they refuse.
        const bool length_ok =
            chip_.flash_begin_20_bytes ? data.size() == 20 : data.size() == 16 || data.size() == 20;
        if (!length_ok) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        const std::uint32_t size = u32_at(data, 0);
        const std::uint32_t offset = u32_at(data, 12);
        // FLASH_BEGIN(0, 0) touches no flash: it only prepares the "run the firmware" exit.
        if (size != 0) {
            if (auto error = needs_flash(std::uint64_t(offset) + size)) {
                return _rom_error(op, *error);
            }
        }
        write_ = std::make_unique<WriteJob>();
        write_->deflate = op == FLASH_DEFL_BEGIN;
        write_->offset = offset;
        write_->total = size;
        write_->num_blocks = u32_at(data, 4);
        write_->block_size = u32_at(data, 8);
        if (write_->deflate) {
            if (inflateInit(&write_->z) != Z_OK) {
                write_.reset();
                return _rom_error(op, ROM_FAILED);
            }
            write_->z_ready = true;
        }
        // The ROM erases the whole range before it answers.
        _flash_erase(offset, std::uint64_t(offset) + size);
        ok.work += _erase_time(offset, std::uint64_t(offset) + size);
        return reply();
    }
    case FLASH_DATA:
    case FLASH_DEFL_DATA: {
        // `data` here starts with the checksum word of the request header.
        const std::uint32_t checksum = u32_at(data, 0);
        const QByteArray body = data.mid(4);
        if (!write_ || write_->deflate != (op == FLASH_DEFL_DATA)) {
            return _rom_error(op, ROM_FAILED);
        }
        if (body.size() < 16 || u32_at(body, 0) != std::uint32_t(body.size() - 16)) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        const QByteArray block = body.mid(16);
        if (std::uint32_t(block.size()) > ROM_MAX_FLASH_BLOCK) {
            return _rom_error(op, ROM_INVALID_FORMAT);
        }
        if (data_checksum(block) != (checksum & 0xFF)) {
            return _rom_error(op, ROM_BAD_CHECKSUM);
        }
        QByteArray out;
        if (write_->deflate) {
            if (write_->stream_end) {
                return _rom_error(op, ROM_DEFLATE);
            }
            const auto inflated = write_->inflate_block(block, out);
            if (inflated != WriteJob::Inflated::Ok) {
                return _rom_error(op, inflated == WriteJob::Inflated::BadCheck ? ROM_ADLER
                                                                               : ROM_DEFLATE);
            }
        } else {
            out = block;
        }
        const std::uint64_t address = std::uint64_t(write_->offset) + write_->position;
        if (address + out.size() > size_limit_) {
            return _rom_error(op, ROM_WRITE_ERROR);
        }
        if (_write_fails(address, out.size())) {
            return _rom_error(op, ROM_WRITE_ERROR);
        }
        _flash_program(std::uint32_t(address), out);
        write_->position += out.size();
        ok.work += _program_time(std::uint64_t(out.size()));
        return reply();
    }
    case FLASH_END:
    case FLASH_DEFL_END:
        if (data.size() != 4) {
            return _rom_error(op, ROM_BAD_PARAMETER);
        }
        // Either flag leaves the loader: 0 reboots (the strapping pins are released by then, so
        // the firmware boots), 1 runs the firmware. Both stop the loader until the next reset.
        reply();
        write_.reset();
        mode_ = Mode::App;
        return ok;
    case GET_SECURITY_INFO:
        if (chip_.chip_id != 0) {
            if (!data.isEmpty()) {
                return _rom_error(op, ROM_BAD_PARAMETER);
            }
            return _security_info(op);
        }
        [[fallthrough]];
    default: {
        // GET_SECURITY_INFO on the ESP32, every stub-only command and anything unknown.
        Burst b = _rom_error(op, ROM_INVALID_FORMAT);
        for (int i = 1; i < std::clamp(config_.unsupported_reply_copies, 1, 8); ++i) {
            b.frames.push_back(b.frames.front());
        }
        return b;
    }
    }
}

Burst ChipModel::_sync(std::uint8_t op, const QByteArray& data, bool rom) {
    ++syncs_;
    static const QByteArray pattern = QByteArray::fromHex("07071220") + QByteArray(32, char(0x55));
    if (rom && data != pattern) {
        return {}; // not a sync pattern the auto-baud logic can lock on to
    }
    if (!rom && data.size() != 36) {
        return _stub_error(op, STUB_BAD_LEN);
    }
    if (_sync_ignored()) {
        return {};
    }
    Burst b;
    const QByteArray one = rom ? _rom_reply(op, {}, 0, ROM_SYNC_VALUE) : _stub_reply(op, {}, 0, 0);
    for (int i = 0; i < 8; ++i) {
        b.frames.push_back(one);
    }
    return b;
}

bool ChipModel::_sync_ignored() {
    if (syncs_ignored_ < faults_.ignore_syncs) {
        ++syncs_ignored_;
        return true;
    }
    return false;
}

std::chrono::microseconds ChipModel::_write_registers(const QByteArray& data) {
    // Each entry is address, value, mask and a delay after the write.
    std::chrono::microseconds delay{0};
    for (int i = 0; i + 16 <= data.size(); i += 16) {
        _write_register(u32_at(data, i), u32_at(data, i + 4), u32_at(data, i + 8));
        delay += std::chrono::microseconds(u32_at(data, i + 12));
    }
    return delay;
}

// A request of the wrong length, as whichever personality is answering refuses it.
Burst ChipModel::_bad_length(std::uint8_t op, bool rom) const {
    return rom ? _rom_error(op, ROM_BAD_PARAMETER) : _stub_error(op, STUB_BAD_LEN);
}

Burst ChipModel::_change_baud(std::uint8_t op, const QByteArray& data, bool rom) {
    if (data.size() != 8) {
        return _bad_length(op, rom);
    }
    const std::uint32_t requested = u32_at(data, 0);
    const std::uint32_t claimed_old = u32_at(data, 4);
    if (requested == 0) {
        return _bad_length(op, rom);
    }
    Burst b;
    b.frames.push_back(rom ? _rom_reply(op, {}) : _stub_reply(op, {}));
    std::uint32_t actual = requested;
    if (rom && config_.family == SimFamily::Esp32) {
        // This ROM derives its divider from its estimate of its 8 MHz oscillator (the
        // calibration word times the eFuse's nominal 80): the rate comes out scaled by how far
        // that estimate is from the crystal, and by the oscillator's drift since it was
        // calibrated.
        const double estimate = double(_rom_calibration()) * 31250.0;
        const double crystal = estimate > 33e6 ? 40e6 : 26e6;
        actual =
            std::uint32_t(double(requested) * crystal / estimate * (1.0 + config_.rom_clock_drift));
        baud_ = actual;
    }
    if (!rom && config_.legacy_stub && claimed_old != 0) {
        // The legacy stub scales its current divider by old/new, so it trusts the host's word
        // for the rate in use.
        actual = std::uint32_t(std::uint64_t(requested) * baud_ / claimed_old);
    }
    if (faults_.refuse_baud && *faults_.refuse_baud == requested) {
        actual = requested + requested / 14; // 7 % off: every byte is garbled
    }
    if (!rom || config_.family != SimFamily::Esp32) {
        baud_ = requested;
    }
    b.line_baud_after = actual;
    return b;
}

Burst ChipModel::_mem_begin(std::uint8_t op, const QByteArray& data, bool rom) {
    if (data.size() != 16) {
        return _bad_length(op, rom);
    }
    Segment s;
    s.size = u32_at(data, 0);
    s.address = u32_at(data, 12);
    segments_.push_back(s);
    loading_segment_ = segments_.size() - 1;
    Burst b;
    b.frames.push_back(rom ? _rom_reply(op, {}) : _stub_reply(op, {}));
    return b;
}

Burst ChipModel::_mem_data(std::uint8_t op, const QByteArray& data, std::uint32_t checksum,
                           bool rom) {
    if (!loading_segment_) {
        return rom ? _rom_error(op, ROM_FAILED) : _stub_error(op, STUB_NOT_IN_FLASH_MODE);
    }
    if (data.size() < 16 || u32_at(data, 0) != std::uint32_t(data.size() - 16)) {
        return _bad_length(op, rom);
    }
    const QByteArray block = data.mid(16);
    Segment& s = segments_[*loading_segment_];
    if (rom) {
        if (std::uint32_t(block.size()) > _rom_mem_limit()) {
            return _rom_error(op, ROM_INVALID_FORMAT);
        }
        // Only the ROM checks MEM_DATA checksums.
        if (data_checksum(block) != (checksum & 0xFF)) {
            return _rom_error(op, ROM_BAD_CHECKSUM);
        }
        if (std::uint64_t(s.received) + block.size() > s.size) {
            return _rom_error(op, ROM_RAM_SIZE);
        }
    }
    s.received += std::uint32_t(block.size());
    Burst b;
    b.frames.push_back(rom ? _rom_reply(op, {}) : _stub_reply(op, {}));
    return b;
}

Burst ChipModel::_mem_end(std::uint8_t op, const QByteArray& data, bool rom) {
    if (data.size() != 8) {
        return _bad_length(op, rom);
    }
    const std::uint32_t flag = u32_at(data, 0);
    const std::uint32_t entry = u32_at(data, 4);
    Burst b;
    b.frames.push_back(rom ? _rom_reply(op, {}) : _stub_reply(op, {}));
    loading_segment_.reset();
    const bool jumps = rom || !config_.legacy_stub ? flag == 0 : entry != 0;
    if (!jumps) {
        return b;
    }
    if (!rom) {
        mode_ = Mode::App; // the stub hands the CPU to the code it loaded
        return b;
    }
    // Whatever was uploaded is taken for a flasher stub when the entry lies inside it; nothing
    // of it runs, but it answers like one.
    const bool inside = std::any_of(segments_.begin(), segments_.end(), [&](const Segment& s) {
        return s.received > 0 && entry >= s.address && entry - s.address < s.received;
    });
    if (!inside) {
        mode_ = Mode::App; // a jump into nothing: the chip is gone until reset
        return b;
    }
    if (faults_.refuse_stub) {
        return b; // the upload "failed to start": no greeting, the ROM keeps answering
    }
    if (config_.secure_boot && (chip_.no_uploads_with_secure_boot || chip_.secure_boot_read_hook)) {
        return b; // with secure boot this ROM does not jump to uploaded code
    }
    if (config_.family == SimFamily::Esp32 || config_.family == SimFamily::Esp32S2) {
        // The shipped stub's start-up on these two sets UART0's divider from the ROM's
        // UartDev.baud_rate, so it greets at the rate the ROM auto-bauded to, whatever rate
        // the ROM was moved to since. The later families' stub keeps the divider.
        baud_ = uartdev_baud_;
        b.last_frame_baud = baud_;
    }
    b.frames.push_back(QByteArrayLiteral("OHAI"));
    _enter_stub();
    return b;
}

bool ChipModel::_read_hook_set() const {
    if (chip_.secure_boot_read_hook == 0) {
        return false;
    }
    const std::uint32_t entry = read_register(chip_.secure_boot_read_hook);
    return std::any_of(segments_.begin(), segments_.end(), [&](const Segment& s) {
        return s.received > 0 && entry >= s.address && entry - s.address < s.received;
    });
}

bool ChipModel::_refused_in_secure_download(std::uint8_t op) const {
    if (!config_.secure_download || chip_.chip_id == 0) {
        return false;
    }
    switch (op) {
    case SYNC:
    case SPI_ATTACH:
    case SPI_SET_PARAMS:
    case CHANGE_BAUDRATE:
    case FLASH_BEGIN:
    case FLASH_DATA:
    case FLASH_END:
    case GET_SECURITY_INFO:
        return false;
    default:
        return true;
    }
}

std::uint32_t ChipModel::_loader_address(std::uint64_t address) const {
    const bool four_byte = mode_ == Mode::Stub && config_.family == SimFamily::Esp32S3;
    return four_byte ? std::uint32_t(address) : std::uint32_t(address & 0xFFFFFF);
}

std::uint32_t ChipModel::_rom_calibration() const {
    return config_.rom_calibration != 0 ? config_.rom_calibration
                                        : std::uint32_t(config_.crystal_mhz) * 1000000 / 31250;
}

void ChipModel::_enter_stub() {
    mode_ = Mode::Stub;
    ++stub_starts_;
    stub_started_at_ = baud_;
    spi_attached_ = true; // the stub attaches the default flash itself
    size_limit_ = STUB_DEFAULT_FLASH_LIMIT;
    write_.reset();
    read_.reset();
    pending_error_.reset();
    segments_.clear();
}

// ---- stub personality --------------------------------------------------------------------------

Burst ChipModel::_stub_command(std::uint8_t op, const QByteArray& data) {
    Burst ok;
    auto reply = [&](const QByteArray& payload = {}, std::uint32_t value = 0) {
        ok.frames.push_back(_stub_reply(op, payload, 0, value));
        return ok;
    };
    auto wrong_length = [&]() {
        return _stub_error(op, STUB_BAD_LEN);
    };
    const bool legacy = config_.legacy_stub;

    switch (op) {
    case SYNC:
        return _sync(op, data, false);
    case READ_REG:
        if (data.size() != 4) {
            return wrong_length();
        }
        return reply({}, read_register(u32_at(data, 0)));
    case WRITE_REG:
        if (data.isEmpty() || data.size() % 16 != 0) {
            return _stub_error(op, legacy ? STUB_BAD_LEN : STUB_NOT_ENOUGH_DATA);
        }
        ok.work += _write_registers(data);
        return reply();
    case SPI_SET_PARAMS:
        if (data.size() != 24) {
            return wrong_length();
        }
        size_limit_ = u32_at(data, 4);
        return reply();
    case SPI_ATTACH:
        if (data.size() != 4) {
            return wrong_length();
        }
        spi_attached_ = true;
        return reply();
    case CHANGE_BAUDRATE:
        return _change_baud(op, data, false);
    case MEM_BEGIN:
        return _mem_begin(op, data, false);
    case MEM_END:
        return _mem_end(op, data, false);
    case FLASH_BEGIN:
    case FLASH_DEFL_BEGIN:
        return _stub_write_begin(op, data, op == FLASH_DEFL_BEGIN);
    case FLASH_END:
    case FLASH_DEFL_END:
        return _stub_write_end(op, data);
    case SPI_FLASH_MD5: {
        if (data.size() != 16) {
            return wrong_length();
        }
        const std::uint32_t offset = u32_at(data, 0);
        const std::uint32_t length = u32_at(data, 4);
        if (std::uint64_t(offset) + length > size_limit_) {
            return _stub_error(op, STUB_SPI_FAILED);
        }
        ok.header_first = legacy;
        ok.work += _md5_time(length);
        return reply(
            QCryptographicHash::hash(_flash_read(offset, length), QCryptographicHash::Md5));
    }
    case ERASE_FLASH: {
        if (legacy && !data.isEmpty()) {
            return wrong_length();
        }
        if (faults_.fail_erase) {
            return _stub_error(op, STUB_SPI_FAILED);
        }
        _flash_erase(0, flash_.size(), true);
        ok.work += _chip_erase_time();
        ok.header_first = legacy;
        return reply();
    }
    case ERASE_REGION: {
        if (data.size() != 8) {
            return wrong_length();
        }
        const std::uint32_t offset = u32_at(data, 0);
        const std::uint32_t size = u32_at(data, 4);
        if (offset % SECTOR != 0) {
            return _stub_error(op, legacy ? 0x32 : STUB_BAD_LEN);
        }
        if (size % SECTOR != 0) {
            return _stub_error(op, legacy ? 0x33 : STUB_BAD_LEN);
        }
        if (std::uint64_t(offset) + size > size_limit_ || faults_.fail_erase) {
            return _stub_error(op, STUB_SPI_FAILED);
        }
        _flash_erase(offset, std::uint64_t(offset) + size);
        ok.work += _erase_time(offset, std::uint64_t(offset) + size);
        ok.header_first = legacy;
        return reply();
    }
    case READ_FLASH:
        return _stub_read_flash(op, data);
    case RUN_USER_CODE:
        // No reply at all. The legacy stub leaves its loop; the new one ignores the request.
        if (legacy) {
            mode_ = Mode::App;
        }
        return {};
    case GET_SECURITY_INFO:
        return _stub_error(op, STUB_NOT_IMPLEMENTED); // not on the classic ESP32
    default:
        return _stub_error(op, legacy ? STUB_NOT_IMPLEMENTED : STUB_INVALID_COMMAND);
    }
}

Burst ChipModel::_stub_write_begin(std::uint8_t op, const QByteArray& data, bool deflate) {
    if (data.size() != 16 && data.size() != 20) {
        return _stub_error(op, STUB_BAD_LEN);
    }
    const std::uint32_t size = u32_at(data, 0);
    const std::uint32_t block_size = u32_at(data, 8);
    const std::uint32_t offset = u32_at(data, 12);
    if (block_size > _stub_block_limit()) {
        return _stub_error(op, config_.legacy_stub ? STUB_BAD_BLOCKSIZE : STUB_BAD_LEN);
    }
    if (std::uint64_t(offset) + size > size_limit_) {
        return _stub_error(op, STUB_SPI_FAILED);
    }
    write_ = std::make_unique<WriteJob>();
    write_->deflate = deflate;
    write_->offset = offset;
    write_->total = size;
    write_->block_size = block_size;
    write_->num_blocks = u32_at(data, 4);
    write_->erased_to = align_down(offset);
    if (deflate) {
        if (inflateInit(&write_->z) != Z_OK) {
            write_.reset();
            return _stub_error(op, STUB_INFLATE);
        }
        write_->z_ready = true;
    }
    Burst b;
    b.frames.push_back(_stub_reply(op, {}));
    return b;
}

Burst ChipModel::_stub_write_data(std::uint8_t op, const QByteArray& data, std::uint32_t checksum) {
    const bool legacy = config_.legacy_stub;
    if (!write_ || write_->deflate != (op == FLASH_DEFL_DATA)) {
        return _stub_error(op, STUB_NOT_IN_FLASH_MODE);
    }
    if (data.size() < 16) {
        return _stub_error(op, legacy ? STUB_BAD_LEN : STUB_NOT_ENOUGH_DATA);
    }
    if (u32_at(data, 0) != std::uint32_t(data.size() - 16)) {
        return _stub_error(op, legacy ? STUB_BAD_LEN : STUB_TOO_MUCH_DATA);
    }
    const QByteArray block = data.mid(16);
    if (std::uint32_t(block.size()) > _stub_block_limit()) {
        return _stub_error(op, STUB_BAD_LEN);
    }
    if (data_checksum(block) != (checksum & 0xFF)) {
        return _stub_error(op, STUB_BAD_CHECKSUM);
    }
    if (write_->sticky_error) {
        return _stub_error(op, *write_->sticky_error); // legacy: nothing more is written
    }

    // The stub answers at once and writes while the next block arrives; a failure of that
    // work shows in a later reply.
    Burst b;
    b.frames.push_back(_stub_reply(op, {}));
    auto fail = [&](std::uint8_t code) {
        if (legacy) {
            write_->sticky_error = code;
        } else {
            pending_error_ = code;
        }
        return b;
    };

    QByteArray out;
    if (write_->deflate) {
        if (write_->stream_end) {
            return fail(STUB_TOO_MUCH_DATA);
        }
        if (write_->inflate_block(block, out) != WriteJob::Inflated::Ok) {
            return fail(STUB_INFLATE);
        }
        if (write_->position + out.size() > write_->total) {
            return fail(STUB_TOO_MUCH_DATA);
        }
    } else {
        const std::uint64_t room = write_->total - write_->position;
        if (room == 0 && legacy) {
            return fail(STUB_TOO_MUCH_DATA);
        }
        out = block.left(int(std::min<std::uint64_t>(room, block.size()))); // drops the padding
    }
    const std::uint64_t address = std::uint64_t(write_->offset) + write_->position;
    write_->position += out.size();
    if (out.isEmpty()) {
        return b;
    }
    if (_write_fails(address, out.size())) {
        return fail(STUB_SPI_FAILED);
    }
    // Erase ahead of the write pointer, never past the announced range, up to and including
    // the sector the write ends in: a 64 KiB block where the next erase is block-aligned and a
    // whole block of the range remains, a 4 KiB sector otherwise. The new stub reads a unit
    // first and leaves it alone when it is blank already; the legacy one erases every unit.
    const std::uint64_t range_end = align_up(std::uint64_t(write_->offset) + write_->total);
    const std::uint64_t need = std::min(align_up(address + out.size()), range_end);
    if (need > write_->erased_to && faults_.fail_erase) {
        return fail(STUB_SPI_FAILED);
    }
    std::chrono::microseconds erase{0};
    while (write_->erased_to < need) {
        const std::uint64_t from = write_->erased_to;
        const bool block = from % BLOCK == 0 && from + BLOCK <= range_end;
        const std::uint64_t to = from + (block ? BLOCK : SECTOR);
        if (!legacy && _flash_blank(from, to)) {
            erase += _read_time(to - from);
        } else {
            _flash_erase(from, to);
            erase += _erase_time(from, to);
        }
        write_->erased_to = to;
    }
    // The stub has answered already and erases and programs while the next block arrives.
    (config_.chip_timings ? b.after : b.work) += erase;
    _flash_program(std::uint32_t(address), out);
    b.after += _program_time(std::uint64_t(out.size()));
    return b;
}

Burst ChipModel::_stub_write_end(std::uint8_t op, const QByteArray& data) {
    const bool legacy = config_.legacy_stub;
    if (!legacy && data.size() != 4) {
        return _stub_error(op, STUB_BAD_LEN);
    }
    if (!write_) {
        return _stub_error(op, STUB_NOT_IN_FLASH_MODE);
    }
    const bool complete = write_->position >= write_->total;
    const std::optional<std::uint8_t> sticky = write_->sticky_error;
    const bool deflate = write_->deflate;
    write_.reset();
    if (!complete) {
        return _stub_error(op, deflate || legacy ? STUB_NOT_ENOUGH_DATA : STUB_BAD_LEN);
    }
    if (sticky) {
        return _stub_error(op, *sticky);
    }
    Burst b;
    b.frames.push_back(_stub_reply(op, {}));
    if (legacy && u32_at(data, 0) == 0) {
        // The legacy stub reboots on flag 0; the soft reset lands in the ROM loader again.
        board_reset();
    }
    return b;
}

Burst ChipModel::_stub_read_flash(std::uint8_t op, const QByteArray& data) {
    if (data.size() != 16) {
        return _stub_error(op, STUB_BAD_LEN);
    }
    const std::uint32_t offset = u32_at(data, 0);
    const std::uint32_t length = u32_at(data, 4);
    const std::uint32_t packet = u32_at(data, 8);
    const std::uint32_t in_flight = u32_at(data, 12);
    if (packet == 0 || in_flight == 0 || std::uint64_t(offset) + length > size_limit_) {
        return _stub_error(op, STUB_BAD_LEN);
    }
    Burst b;
    b.frames.push_back(_stub_reply(op, {}));
    if (packet > STUB_MAX_READ_PACKET) {
        // Both stubs accept the request and send nothing; the new one reports it next time.
        if (!config_.legacy_stub) {
            pending_error_ = STUB_BAD_LEN;
        }
        return b;
    }
    read_ = std::make_unique<ReadJob>();
    read_->offset = offset;
    read_->length = length;
    read_->packet = packet;
    if (length == 0) {
        b.frames.push_back(read_->md5.result());
        read_.reset();
        return b;
    }
    b.work += _read_time(std::min(packet, length));
    b.frames.push_back(_next_read_packet());
    return b;
}

QByteArray ChipModel::_next_read_packet() {
    const std::uint32_t n = std::min(read_->packet, read_->length - read_->sent);
    const std::uint32_t address = read_->offset + read_->sent;
    QByteArray chunk = _flash_read(address, n);
    read_->md5.addData(chunk); // the digest covers the true flash content
    if (faults_.corrupt_read_offset && *faults_.corrupt_read_offset >= address &&
        *faults_.corrupt_read_offset < std::uint64_t(address) + n) {
        chunk[int(*faults_.corrupt_read_offset - address)] ^= char(0x01);
    }
    read_->sent += n;
    return chunk;
}

Burst ChipModel::_read_ack(const QByteArray& frame) {
    Burst b;
    if (frame.size() != 4) {
        // Anything but an acknowledgement ends the transfer with the digest of what was sent.
        b.frames.push_back(read_->md5.result());
        read_.reset();
        return b;
    }
    const std::uint32_t acked = u32_at(frame, 0);
    if (acked < read_->sent) {
        return b; // a packet is still unacknowledged: keep waiting
    }
    if (read_->sent < read_->length) {
        b.work += _read_time(std::min(read_->packet, read_->length - read_->sent));
        b.frames.push_back(_next_read_packet());
    } else {
        b.frames.push_back(read_->md5.result());
        read_.reset();
    }
    return b;
}

// ---- registers ---------------------------------------------------------------------------------

std::uint32_t ChipModel::read_register(std::uint32_t address) const {
    const QByteArray& mac = config_.mac;
    auto mac_byte = [&](int i) {
        return i < mac.size() ? std::uint32_t(std::uint8_t(mac[i])) : 0u;
    };
    if (address == REG_CHIP_MAGIC) {
        return chip_.magic;
    }
    // From revision v1.1 on the C3's ROM keeps the byte 4 bytes lower; the old address then
    // holds something else.
    const bool v1_1 =
        (config_.block1_word5 >> 24 & 3) * 100 +
            ((config_.block1_word5 >> 23 & 1) << 3 | (config_.block1_word3 >> 18 & 7)) >=
        101;
    const std::uint32_t buf_no_at = chip_.uartdev_buf_no_from_v1_1 != 0 && v1_1
                                        ? chip_.uartdev_buf_no_from_v1_1
                                        : chip_.uartdev_buf_no;
    if (chip_.efuse_block0 != 0 && address == chip_.efuse_block0 + 4) {
        return config_.flash_encryption ? 1u << 18 : 0u; // SPI_BOOT_CRYPT_CNT = 1
    }
    if (chip_.efuse_block0 != 0 && address == chip_.efuse_block0 + 8) {
        return config_.secure_boot ? 1u << 20 : 0u; // SECURE_BOOT_EN
    }
    if (chip_.gpio_strap != 0 && address == chip_.gpio_strap) {
        return config_.download_by_strap ? 0u : 1u << 3;
    }
    if (chip_.uartdev_buf_no != 0 && address == buf_no_at) {
        // The ROM notes which port its loader serves.
        switch (config_.link) {
        case SimLink::UsbOtg:
            return chip_.buf_no_otg;
        case SimLink::UsbSerialJtag:
            return chip_.buf_no_jtag;
        case SimLink::Bridge:
            return 0;
        }
    }
    if (address == chip_.uart_clkdiv) {
        // The ROM runs its UART from the crystal: divider = crystal / baud in 1/16 steps.
        const std::uint64_t sixteenths =
            (std::uint64_t(config_.crystal_mhz) * 1000000 * 16 + baud_ / 2) / std::max(baud_, 1u);
        return std::uint32_t((sixteenths & 0xF) << 20 | ((sixteenths >> 4) & 0xFFFFF));
    }
    if (chip_.efuse_block1 != 0) {
        // BLOCK1 of the later families: the MAC, then package and revision words.
        switch (address - chip_.efuse_block1) {
        case 0x00:
            return mac_byte(2) << 24 | mac_byte(3) << 16 | mac_byte(4) << 8 | mac_byte(5);
        case 0x04:
            return mac_byte(0) << 8 | mac_byte(1);
        case 0x08:
            return 0;
        case 0x0C:
            return config_.block1_word3;
        case 0x10:
            return config_.block1_word4;
        case 0x14:
            return config_.block1_word5;
        default:
            break;
        }
    } else {
        switch (address) {
        case REG_EFUSE_BLK0 + 0x00:
            return config_.flash_encryption ? 1u << 20 : 0u; // FLASH_CRYPT_CNT = 1
        case REG_EFUSE_BLK0 + 0x04:
            return mac_byte(2) << 24 | mac_byte(3) << 16 | mac_byte(4) << 8 | mac_byte(5);
        case REG_EFUSE_BLK0 + 0x08:
            return std::uint32_t(mac_crc8(mac)) << 16 | mac_byte(0) << 8 | mac_byte(1);
        case REG_EFUSE_BLK0 + 0x0C:
            return config_.efuse_word3;
        case REG_EFUSE_BLK0 + 0x10:
            // CK8M_FREQ 0x50 with the calibration word below puts the ROM's clock estimate
            // exactly on the crystal, so the baud workaround asks for the real rate.
            return 0x00001150;
        case REG_EFUSE_BLK0 + 0x14:
            return config_.efuse_word5;
        case REG_EFUSE_BLK0 + 0x18:
            return config_.secure_boot ? 1u << 5 : 0u; // ABS_DONE_1: secure boot v2
        case REG_APB_CTL_DATE:
            return config_.apb_ctl_date;
        case REG_RTCCALICFG1:
            return _rom_calibration() << 7;
        case REG_GPIO_STRAP:
            return STRAP_DOWNLOAD_BOOT;
        default:
            break;
        }
    }
    const auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

void ChipModel::_write_register(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
    const std::uint32_t old = read_register(address);
    const std::uint32_t merged = mask == 0xFFFFFFFF ? value : (old & ~mask) | (value & mask);
    const bool read_only = address == REG_CHIP_MAGIC || address == chip_.uart_clkdiv ||
                           (chip_.efuse_block1 != 0
                                ? address >= chip_.efuse_block1 && address < chip_.efuse_block1 + 24
                                : (address >= REG_EFUSE_BLK0 && address < REG_EFUSE_BLK0 + 28) ||
                                      address == REG_APB_CTL_DATE || address == REG_GPIO_STRAP ||
                                      address == REG_RTCCALICFG1);
    if (read_only) {
        return; // ROM, eFuse and status words do not take writes
    }
    // The watchdogs' configuration takes writes only while its protection word holds the key.
    if (chip_.rwdt_config0 != 0 && address == chip_.rwdt_config0 &&
        read_register(chip_.rwdt_wprotect) != RWDT_KEY) {
        return;
    }
    if (chip_.swd_conf != 0 && address == chip_.swd_conf &&
        read_register(chip_.swd_wprotect) != chip_.swd_key) {
        return;
    }
    if (config_.link == SimLink::UsbOtg && chip_.otg_wdt_config0 != 0 &&
        address == chip_.otg_wdt_config0 && (merged & (1u << 31)) &&
        read_register(chip_.otg_wdt_wprotect) == RWDT_KEY) {
        firmware_reset_armed_ = true; // the watchdog's system reset reads the straps again
    }
    registers_[address] = merged;
    if (address == spi_.cmd && (merged & SPI_CMD_USR)) {
        _run_spi_command();
        registers_[spi_.cmd] = merged & ~SPI_CMD_USR; // done at once
    }
}

void ChipModel::_run_spi_command() {
    auto reg = [&](std::uint32_t a) {
        return read_register(a);
    };
    const std::uint32_t user = reg(spi_.user);
    const bool has_command = user & (1u << 31);
    const bool has_address = user & (1u << 30);
    const bool has_miso = user & (1u << 28);
    const bool has_mosi = user & (1u << 27);
    const std::uint8_t opcode = has_command ? std::uint8_t(reg(spi_.user2) & 0xFF) : 0;
    std::uint32_t address = 0;
    if (has_address) {
        const std::uint32_t bits = (reg(spi_.user1) >> 26) + 1;
        address = bits >= 32 ? reg(spi_.addr) : reg(spi_.addr) >> (32 - bits); // left-aligned
    }
    QByteArray mosi;
    if (has_mosi) {
        const std::uint32_t bytes =
            std::min<std::uint32_t>(((reg(spi_.mosi_dlen) & 0xFFFFFF) + 8) / 8, 64);
        for (std::uint32_t i = 0; i < bytes; ++i) {
            mosi.append(char(reg(spi_.w0 + (i / 4) * 4) >> (8 * (i % 4))));
        }
    }
    const std::uint32_t jedec = config_.jedec_id;
    // The XMC start-up sequence counts only in its order.
    xmc_step_ = opcode == 0xB9                     ? 1
                : opcode == 0x79 && xmc_step_ == 1 ? 2
                : opcode == 0xFF && xmc_step_ == 2 ? 3
                : opcode == 0xAB                   ? xmc_step_
                                                   : 0;
    QByteArray miso;
    switch (opcode) {
    case 0x9F: // RDID
        if (!xmc_started_) {
            miso = QByteArray(3, '\0');
            break;
        }
        miso.append(char(jedec & 0xFF)).append(char((jedec >> 8) & 0xFF));
        miso.append(char((jedec >> 16) & 0xFF));
        break;
    case 0xAB: // release from power-down / device id
        if (xmc_step_ == 3) {
            xmc_started_ = true;
        }
        miso = QByteArray(4, char(((jedec >> 16) & 0xFF) - 1));
        break;
    case 0x5A: // SFDP
        miso = _sfdp().mid(int(std::min<std::uint32_t>(address, 256)), 64);
        break;
    case 0x05:
        miso.append(char(status_regs_[0]));
        break;
    case 0x35:
        miso.append(char(status_regs_[1]));
        break;
    case 0x15:
        miso.append(char(status_regs_[2]));
        break;
    case 0x01:
        if (!mosi.isEmpty()) {
            status_regs_[0] = std::uint8_t(mosi[0]);
        }
        if (mosi.size() > 1 && (reg(spi_.mosi_dlen) & 0xFFFFFF) >= 15) {
            status_regs_[1] = std::uint8_t(mosi[1]);
        }
        break;
    case 0x31:
        if (!mosi.isEmpty()) {
            status_regs_[1] = std::uint8_t(mosi[0]);
        }
        break;
    case 0x11:
        if (!mosi.isEmpty()) {
            status_regs_[2] = std::uint8_t(mosi[0]);
        }
        break;
    case 0x03:
    case 0x0B:
        miso = _flash_read(address, 64);
        break;
    case 0x06:
    case 0x04:
    case 0x50:
    case 0x66:
    case 0x99:
    case 0xB9:
    case 0x79:
    case 0xFF:
        break; // write enable/disable, reset, power-down: nothing to clock in
    default:
        miso = QByteArray(64, char(0xFF)); // nobody drives MISO
        break;
    }
    if (!has_miso) {
        return;
    }
    const std::uint32_t bits = (reg(spi_.miso_dlen) & 0xFFFFFF) + 1;
    const std::uint32_t bytes = std::min<std::uint32_t>((bits + 7) / 8, 64);
    for (std::uint32_t i = 0; i < bytes; ++i) {
        const std::uint32_t word_address = spi_.w0 + (i / 4) * 4;
        const std::uint32_t shift = 8 * (i % 4);
        const std::uint32_t byte = i < std::uint32_t(miso.size()) ? std::uint8_t(miso[int(i)]) : 0;
        registers_[word_address] = (reg(word_address) & ~(0xFFu << shift)) | byte << shift;
    }
}

QByteArray ChipModel::_sfdp() const {
    // A minimal JESD216 table: the header, one parameter header, and the first two words of
    // the basic flash parameters (4 KiB erase, density).
    QByteArray t(256, char(0xFF));
    const char header[] = {'S',  'F',  'D',  'P',  0x06,       0x01, 0x00, char(0xFF),
                           0x00, 0x06, 0x01, 0x10, char(0x80), 0x00, 0x00, char(0xFF)};
    std::memcpy(t.data(), header, sizeof header);
    if ((config_.jedec_id & 0xFF) == 0x20) {
        // XMC parts add a vendor parameter header, whose id is the maker's.
        t[6] = 0x01;
        t[0x10] = 0x20;
    }
    QByteArray words;
    put_u32(words, 0xFFF920E5);
    put_u32(words, std::uint32_t(std::uint64_t(flash_.size()) * 8 - 1));
    t.replace(0x80, words.size(), words);
    return t;
}

// ---- flash -------------------------------------------------------------------------------------

// Addresses past the chip's end wrap, as the upper address bits of a NOR chip are ignored.
std::uint8_t ChipModel::_flash_at(std::uint32_t address) const {
    return std::uint8_t(flash_[int(address % std::uint32_t(flash_.size()))]);
}

QByteArray ChipModel::_flash_read(std::uint32_t address, std::uint32_t length) const {
    const std::uint32_t size = std::uint32_t(flash_.size());
    const std::uint64_t end = std::uint64_t(address) + length;
    if (end <= size && _loader_address(end - (length > 0 ? 1 : 0)) == end - (length > 0 ? 1 : 0)) {
        return flash_.mid(int(address), int(length));
    }
    QByteArray out(int(length), Qt::Uninitialized);
    for (std::uint32_t i = 0; i < length; ++i) {
        out[int(i)] = char(_flash_at(_loader_address(std::uint64_t(address) + i)));
    }
    return out;
}

void ChipModel::_flash_program(std::uint32_t address, const QByteArray& data) {
    // NOR programming only clears bits.
    const std::uint32_t size = std::uint32_t(flash_.size());
    char* f = flash_.data();
    for (int i = 0; i < data.size(); ++i) {
        f[_loader_address(std::uint64_t(address) + i) % size] &= data[i];
    }
    bytes_programmed_ += data.size();
}

std::uint32_t ChipModel::_flash_erase(std::uint64_t start, std::uint64_t end, bool whole_chip) {
    const std::uint64_t size = std::uint64_t(flash_.size());
    std::uint32_t sectors = 0;
    char* f = flash_.data();
    for (std::uint64_t s = align_down(start); s < align_up(end); s += SECTOR) {
        const std::uint64_t at = (whole_chip ? s : _loader_address(s)) % size;
        std::memset(f + at, 0xFF, std::size_t(std::min<std::uint64_t>(SECTOR, size - at)));
        ++sectors;
    }
    sectors_erased_ += sectors;
    return sectors;
}

bool ChipModel::_flash_blank(std::uint64_t start, std::uint64_t end) const {
    const QByteArray bytes = _flash_read(std::uint32_t(start), std::uint32_t(end - start));
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == char(0xFF); });
}

bool ChipModel::_write_fails(std::uint64_t start, std::uint64_t length) {
    if (!faults_.fail_write_sector || length == 0) {
        return false;
    }
    if (faults_.fail_write_times > 0 && writes_failed_ >= faults_.fail_write_times) {
        return false;
    }
    const std::uint64_t sector = align_down(*faults_.fail_write_sector);
    if (start >= sector + SECTOR || start + length <= sector) {
        return false;
    }
    ++writes_failed_;
    ++failed_writes_;
    return true;
}

std::chrono::microseconds ChipModel::_erase_time(std::uint64_t start, std::uint64_t end) const {
    std::uint64_t blocks = 0;
    std::uint64_t sectors = 0;
    for (std::uint64_t s = align_down(start); s < align_up(end);) {
        if (config_.chip_timings && s % BLOCK == 0 && s + BLOCK <= align_up(end)) {
            ++blocks;
            s += BLOCK;
        } else {
            ++sectors;
            s += SECTOR;
        }
    }
    if (!config_.chip_timings) {
        return config_.erase_time_per_sector * std::int64_t(sectors);
    }
    return config_.timings.block_erase * std::int64_t(blocks) +
           config_.timings.sector_erase * std::int64_t(sectors);
}

std::chrono::microseconds ChipModel::_chip_erase_time() const {
    if (!config_.chip_timings) {
        return _erase_time(0, flash_.size());
    }
    return std::chrono::microseconds(std::int64_t(
        double(config_.timings.chip_erase_per_mib.count()) * double(flash_.size()) / 1048576.0));
}

std::chrono::microseconds ChipModel::_program_time(std::uint64_t bytes) const {
    if (!config_.chip_timings) {
        return std::chrono::microseconds(0);
    }
    return config_.timings.page_program * std::int64_t((bytes + 255) / 256);
}

std::chrono::microseconds ChipModel::_read_time(std::uint64_t bytes) const {
    if (!config_.chip_timings || config_.timings.read_bytes_per_second <= 0) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(
        std::int64_t(double(bytes) * 1e6 / config_.timings.read_bytes_per_second));
}

std::chrono::microseconds ChipModel::_md5_time(std::uint64_t bytes) const {
    if (!config_.chip_timings || config_.timings.md5_bytes_per_second <= 0) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(
        std::int64_t(double(bytes) * 1e6 / config_.timings.md5_bytes_per_second));
}

} // namespace orvanta::sim
