/*
 * Encodes loader requests and decodes their replies, without I/O or shared state. On the way out,
 * words() or data_body() builds a body and request() puts the 8-byte header before it. On the way
 * back, parse_response() strips the header from an unframed reply, and parse_status() splits the
 * remaining data into body and status trailer, for which the caller must supply the expected body
 * length. status_text() and md5_from_body() then interpret those two parts.
 */
#include "bootloader/wire/protocol.h"

namespace orvanta::protocol {

QString op_name(Op op) {
    switch (op) {
    case Op::FLASH_BEGIN:
        return QStringLiteral("FLASH_BEGIN");
    case Op::FLASH_DATA:
        return QStringLiteral("FLASH_DATA");
    case Op::FLASH_END:
        return QStringLiteral("FLASH_END");
    case Op::MEM_BEGIN:
        return QStringLiteral("MEM_BEGIN");
    case Op::MEM_END:
        return QStringLiteral("MEM_END");
    case Op::MEM_DATA:
        return QStringLiteral("MEM_DATA");
    case Op::SYNC:
        return QStringLiteral("SYNC");
    case Op::WRITE_REG:
        return QStringLiteral("WRITE_REG");
    case Op::READ_REG:
        return QStringLiteral("READ_REG");
    case Op::SPI_SET_PARAMS:
        return QStringLiteral("SPI_SET_PARAMS");
    case Op::SPI_ATTACH:
        return QStringLiteral("SPI_ATTACH");
    case Op::READ_FLASH_SLOW:
        return QStringLiteral("READ_FLASH_SLOW");
    case Op::CHANGE_BAUDRATE:
        return QStringLiteral("CHANGE_BAUDRATE");
    case Op::FLASH_DEFL_BEGIN:
        return QStringLiteral("FLASH_DEFL_BEGIN");
    case Op::FLASH_DEFL_DATA:
        return QStringLiteral("FLASH_DEFL_DATA");
    case Op::FLASH_DEFL_END:
        return QStringLiteral("FLASH_DEFL_END");
    case Op::SPI_FLASH_MD5:
        return QStringLiteral("SPI_FLASH_MD5");
    case Op::GET_SECURITY_INFO:
        return QStringLiteral("GET_SECURITY_INFO");
    case Op::ERASE_FLASH:
        return QStringLiteral("ERASE_FLASH");
    case Op::ERASE_REGION:
        return QStringLiteral("ERASE_REGION");
    case Op::READ_FLASH:
        return QStringLiteral("READ_FLASH");
    }
    // Reached for a value outside the enumerators, such as a cast byte: 0x0C gives "command 0x0c".
    // The switch has no default, which lets a compiler warn when a new enumerator is left out.
    return QStringLiteral("command 0x%1").arg(int(op), 2, 16, QLatin1Char('0'));
}

// Empty data yields the seed 0xEF itself. For the bytes 01 02 the steps are EF ^ 01 = EE, then EE
// ^ 02 = EC.
std::uint8_t checksum(const QByteArray& data) {
    std::uint8_t sum = 0xEF;
    for (const char c : data)
        sum ^= static_cast<std::uint8_t>(c);
    return sum;
}

namespace {
// Shifting fixes the byte order whatever the host's is: 0x12345678 is appended as 78 56 34 12.
void append_u32(QByteArray& out, std::uint32_t v) {
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
    out.append(char((v >> 16) & 0xFF));
    out.append(char((v >> 24) & 0xFF));
}
} // namespace

QByteArray words(std::initializer_list<std::uint32_t> values) {
    QByteArray out;
    out.reserve(qsizetype(values.size() * 4));
    for (const auto v : values)
        append_u32(out, v);
    return out;
}

// Out-of-range reads return 0, which looks the same as a stored zero, so a caller that must tell
// them apart checks the length first, as parse_response() does.
std::uint32_t read_u32(const QByteArray& bytes, qsizetype at) {
    if (at < 0 || at + 4 > bytes.size())
        return 0;
    const auto b = [&](qsizetype i) {
        // The step through uint8_t prevents sign extension where char is signed: byte 0x80 would
        // otherwise widen to 0xFFFFFF80 and spoil the higher bytes of the result.
        return std::uint32_t(std::uint8_t(bytes[at + i]));
    };
    return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// The size field holds 16 bits, so a body must not exceed 65,535 bytes. READ_REG with its one-word
// body starts 00 0A 04 00, followed by four zero checksum bytes and the address.
QByteArray request(Op op, const QByteArray& body, std::uint32_t checksum_value) {
    QByteArray out;
    out.reserve(8 + body.size());
    out.append('\0');
    out.append(char(op));
    out.append(char(body.size() & 0xFF));
    out.append(char((body.size() >> 8) & 0xFF));
    append_u32(out, checksum_value);
    out.append(body);
    return out;
}

QByteArray data_body(const QByteArray& data, std::uint32_t seq) {
    // The size word counts the data alone; the packet's own size field, written by request(), also
    // includes these 16 bytes.
    QByteArray out = words({std::uint32_t(data.size()), seq, 0, 0});
    out.append(data);
    return out;
}

QByteArray sync_body() {
    QByteArray out = QByteArray::fromHex("07071220");
    out.append(QByteArray(32, '\x55'));
    return out;
}

// The header is direction, opcode, two size bytes and a four-byte value. A frame of exactly 8
// bytes is accepted with empty data, which parse_status() then reports as TooShort. The opcode
// stays a raw byte and is not checked against the request here.
std::optional<Response> parse_response(const QByteArray& frame) {
    if (frame.size() < 8 || frame[0] != '\x01')
        return std::nullopt;
    Response r;
    r.op = std::uint8_t(frame[1]);
    r.value = read_u32(frame, 4);
    // The size field is not trusted (stub builds disagree about it); the frame length is.
    r.data = frame.mid(8);
    return r;
}

Status parse_status(const Response& response, qsizetype body_length) {
    Status s;
    const QByteArray& d = response.data;
    // The full-length case comes first because body data may itself begin with a non-zero byte.
    // With a body_length of 32, a 36-byte ROM reply has its trailer at bytes 32 and 33, and the
    // last two bytes are ignored. A 4-byte answer 01 05 00 00 to the same request falls to the
    // second branch as a failure. Short data starting with 0 matches neither and keeps the default
    // TooShort.
    if (d.size() >= body_length + 2) {
        s.first = std::uint8_t(d[body_length]);
        s.second = std::uint8_t(d[body_length + 1]);
        s.kind = s.first == 0 ? Status::Kind::Ok : Status::Kind::Failed;
        s.body = d.left(body_length);
    } else if (d.size() >= 2 && d[0] != '\0') {
        // A failure answer carries no body: its trailer sits at the front.
        s.first = std::uint8_t(d[0]);
        s.second = std::uint8_t(d[1]);
        s.kind = Status::Kind::Failed;
    }
    return s;
}

namespace {
// Takes the second trailer byte, as the first is just the ROM's failure flag. Code 0x05 is the one
// Status::rom_unsupported() tests for.
QString rom_error_meaning(std::uint8_t code) {
    switch (code) {
    case 0x00:
        return QStringLiteral("undefined error");
    case 0x01:
        return QStringLiteral("invalid input parameter");
    case 0x02:
        return QStringLiteral("out of memory");
    case 0x03:
        return QStringLiteral("failed to send message");
    case 0x04:
        return QStringLiteral("failed to receive message");
    case 0x05:
        return QStringLiteral("invalid message format or command not supported");
    case 0x06:
        return QStringLiteral("execution failed");
    case 0x07:
        return QStringLiteral("checksum error");
    case 0x08:
        return QStringLiteral("flash write error");
    case 0x09:
        return QStringLiteral("flash read error");
    case 0x0A:
        return QStringLiteral("flash read length error");
    case 0x0B:
        return QStringLiteral("deflate failed");
    case 0x0E:
        return QStringLiteral("invalid RAM binary size");
    case 0x0F:
        return QStringLiteral("invalid RAM binary address");
    default:
        return QStringLiteral("unknown error");
    }
}

// Takes the first trailer byte, where stubs put their code. 0xC3 and 0xFF are the two that
// Status::stub_unsupported() accepts, provided the second byte is 0.
QString stub_error_meaning(std::uint8_t code) {
    switch (code) {
    case 0xC0:
        return QStringLiteral("bad data length");
    case 0xC1:
        return QStringLiteral("bad data checksum");
    case 0xC2:
        return QStringLiteral("bad block size");
    case 0xC3:
        return QStringLiteral("invalid command");
    case 0xC4:
        return QStringLiteral("SPI flash operation failed");
    case 0xC5:
        return QStringLiteral("SPI flash unlock failed");
    case 0xC6:
        return QStringLiteral("not in flash mode");
    case 0xC7:
        return QStringLiteral("inflate error");
    case 0xC8:
        return QStringLiteral("not enough data");
    case 0xC9:
        return QStringLiteral("too much data");
    case 0xFF:
        return QStringLiteral("command not implemented");
    case 0x63:
        return QStringLiteral("flash read failed");
    default:
        return QStringLiteral("unknown error");
    }
}

// Only the digits are upper-cased, so the prefix keeps its small x: 10 becomes "0x0A".
QString hex2(std::uint8_t v) {
    return QStringLiteral("0x") +
           QString::number(v, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}
} // namespace

QString status_text(const Status& status) {
    switch (status.kind) {
    case Status::Kind::Ok:
        return QStringLiteral("success");
    case Status::Kind::TooShort:
        return QStringLiteral("malformed reply");
    case Status::Kind::Failed:
        break;
    }
    // A first byte of 1 is the ROM's failure flag and is not among the listed stub codes, so it
    // alone decides which table applies. Trailer 01 07 reads "ROM error 0x07 (checksum error)",
    // and C1 00 reads "stub error 0xC1 (bad data checksum)".
    if (status.first == 0x01)
        return QStringLiteral("ROM error %1 (%2)")
            .arg(hex2(status.second), rom_error_meaning(status.second));
    return QStringLiteral("stub error %1 (%2)")
        .arg(hex2(status.first), stub_error_meaning(status.first));
}

std::optional<QByteArray> md5_from_body(const QByteArray& body) {
    if (body.size() == 16)
        return body;
    if (body.size() == 32) {
        // QByteArray::fromHex() skips characters that are not hex digits, so without this check a
        // damaged digest would come back shorter than 16 bytes instead of being rejected.
        for (const char c : body) {
            const bool hex =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex)
                return std::nullopt;
        }
        return QByteArray::fromHex(body);
    }
    return std::nullopt;
}

} // namespace orvanta::protocol
