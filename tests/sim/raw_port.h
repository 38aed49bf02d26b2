#pragma once
// The host side of the simulator's tests: a QSerialPort on the pseudo-terminal and raw request
// bytes built from the protocol reference. Its SLIP coder is the test's own, written from the
// reference like the simulator's, so a fault in one shows against the other.

#include <QByteArray>
#include <QSerialPort>
#include <QString>

#include <chrono>
#include <cstdint>
#include <vector>

namespace rawwire {

using namespace std::chrono_literals;

// "C0 00 ?? 1F" → bytes; "??" becomes 0 (see matches()).
QByteArray hex(const QString& text);
// Whether `wire` has the pattern's length and equals it wherever the pattern is not "??".
bool matches(const QByteArray& wire, const QString& pattern);

QByteArray slip(const QByteArray& payload);
std::vector<QByteArray> unslip(const QByteArray& wire);

QByteArray le32(std::uint32_t v);
std::uint32_t le32_at(const QByteArray& b, int at);
// A request payload: direction 0, opcode, size, checksum word, data.
QByteArray request(std::uint8_t op, const QByteArray& data, std::uint32_t checksum = 0);
// The 16-byte *_DATA header + data, with its XOR checksum.
QByteArray data_request(std::uint8_t op, const QByteArray& block, std::uint32_t seq);
std::uint8_t checksum(const QByteArray& data);
QByteArray sync_request();

class RawPort {
public:
    bool open(const QString& path, qint32 baud = 115200);
    void close();
    bool set_baud(qint32 baud);
    void send(const QByteArray& wire);
    void send_frame(const QByteArray& payload) { send(slip(payload)); }
    // Bytes until `count` have arrived or `timeout` passed, then whatever follows within `quiet`.
    QByteArray read(int count, std::chrono::milliseconds timeout = 3000ms,
                    std::chrono::milliseconds quiet = 30ms);
    // Everything that arrives until the line has been quiet for `quiet`.
    QByteArray drain(std::chrono::milliseconds quiet = 150ms);
    // The next `count` frames (decoded), or fewer when `timeout` passes first.
    std::vector<QByteArray> frames(int count, std::chrono::milliseconds timeout = 3000ms);
    QSerialPort::SerialPortError error() const { return port_.error(); }
    QSerialPort& port() { return port_; }

private:
    QSerialPort port_;
    QByteArray pending_; // bytes read past the last decoded frame
};

} // namespace rawwire
