#pragma once
// Requests and responses of the ESP ROM loader and flasher stub protocol (little-endian
// packets inside SLIP frames). Pure codecs: no I/O, no timing.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace orvanta::protocol {

enum class Op : std::uint8_t {
    FLASH_BEGIN = 0x02,
    FLASH_DATA = 0x03,
    FLASH_END = 0x04,
    MEM_BEGIN = 0x05,
    MEM_END = 0x06,
    MEM_DATA = 0x07,
    SYNC = 0x08,
    WRITE_REG = 0x09,
    READ_REG = 0x0A,
    SPI_SET_PARAMS = 0x0B,
    SPI_ATTACH = 0x0D,
    READ_FLASH_SLOW = 0x0E,
    CHANGE_BAUDRATE = 0x0F,
    FLASH_DEFL_BEGIN = 0x10,
    FLASH_DEFL_DATA = 0x11,
    FLASH_DEFL_END = 0x12,
    SPI_FLASH_MD5 = 0x13,
    GET_SECURITY_INFO = 0x14,
    ERASE_FLASH = 0xD0,
    ERASE_REGION = 0xD1,
    READ_FLASH = 0xD2,
};

QString op_name(Op op);

// XOR of all bytes, seeded with 0xEF; the *_DATA commands carry it in the checksum field.
std::uint8_t checksum(const QByteArray& data);

// Little-endian words, the form of almost every request body.
QByteArray words(std::initializer_list<std::uint32_t> values);
std::uint32_t read_u32(const QByteArray& bytes, qsizetype at);

// One request packet (before SLIP framing): direction 0, opcode, size, checksum, body.
QByteArray request(Op op, const QByteArray& body, std::uint32_t checksum_value = 0);

// The body of MEM_DATA / FLASH_DATA: 16-byte header (size, seq, 0, 0) and the data.
QByteArray data_body(const QByteArray& data, std::uint32_t seq);

// The 36-byte SYNC body: 07 07 12 20 and 32 times 0x55.
QByteArray sync_body();

struct Response {
    std::uint8_t op = 0;
    std::uint32_t value = 0;
    QByteArray data; // response data including the status trailer
};

// A frame is a response when it is at least 8 bytes long and its direction byte is 1.
std::optional<Response> parse_response(const QByteArray& frame);

// The outcome read from the status trailer behind `body_length` bytes of response data. ROM
// trailers are 4 bytes (status, error, 0, 0), stub trailers 2 (error code, 0); in both the
// first trailer byte is non-zero on failure, which is all the parser relies on.
struct Status {
    enum class Kind { Ok, Failed, TooShort };
    Kind kind = Kind::TooShort;
    std::uint8_t first = 0;  // ROM: 1 on failure; stub: the error code
    std::uint8_t second = 0; // ROM: the error code
    QByteArray body;         // the `body_length` bytes in front of the trailer

    bool ok() const { return kind == Kind::Ok; }
    // The ROM's "command not supported" answer (also given in Secure Download Mode).
    bool rom_unsupported() const { return kind == Kind::Failed && first == 0x01 && second == 0x05; }
    // The stubs' "unknown command" answers (legacy FF 00, new C3 00).
    bool stub_unsupported() const {
        return kind == Kind::Failed && (first == 0xFF || first == 0xC3) && second == 0;
    }
};

Status parse_status(const Response& response, qsizetype body_length);

// "ROM error 0x05 (received message has invalid format or the command is not supported)",
// "stub error 0xC1 (bad data checksum)", "malformed reply".
QString status_text(const Status& status);

// The 16-byte MD5 from SPI_FLASH_MD5's reply body: 16 raw bytes (stub) or 32 hex digits (ROM).
std::optional<QByteArray> md5_from_body(const QByteArray& body);

} // namespace orvanta::protocol
