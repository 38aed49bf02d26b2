#pragma once
// The wire trace for support: one line per request, reply and frame exchanged with the chip, at
// debug level in the logging category "orvanta.wire" (off unless enabled, e.g. by the CLI's
// --verbose or QT_LOGGING_RULES="orvanta.wire.debug=true"). While the category is off the hooks
// format nothing. The hooks run on the thread that uses the connection; the time of a line is
// counted from the last request or frame that thread sent.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <cstdint>

Q_DECLARE_LOGGING_CATEGORY(lc_wire)

namespace orvanta::protocol {
// The command codes, defined in protocol.h; declared here so that this header needs no codec.
enum class Op : std::uint8_t;
} // namespace orvanta::protocol

namespace orvanta::trace {

// At most this many bytes of a body or frame are shown; flash data is abbreviated to them.
constexpr qsizetype SHOWN_BYTES = 16;

// "07 07 12 20" or, for longer data, its first SHOWN_BYTES bytes and "... (+N bytes)".
QString abbreviated_hex(const QByteArray& bytes);

// "> READ_REG len=4 data=0c 00 00 60"; the *_DATA commands also show their sequence number and
// checksum.
QString request_line(protocol::Op op, const QByteArray& body, std::uint32_t checksum);
// "> frame len=4 data=00 10 00 00" (a frame without a request header: stream acknowledgements).
QString frame_out_line(const QByteArray& payload);
// "< READ_REG len=4 value=0x... status=success data=00 00 00 00 +3 ms" for a reply,
// "< frame len=4096 data=... +2 ms" for anything else (flash data, the stub's greeting, digests).
QString frame_in_line(const QByteArray& frame, std::chrono::milliseconds since_sent);

// The connection's hooks: each logs one line when the category is on.
void sent_request(protocol::Op op, const QByteArray& body, std::uint32_t checksum);
void sent_frame(const QByteArray& payload);
// Logs `frame` and hands it back unchanged.
QByteArray received_frame(QByteArray frame);

} // namespace orvanta::trace
