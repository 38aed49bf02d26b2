/*
 * Turns wire traffic into single log lines and times incoming frames against outgoing ones. The
 * two sending hooks stamp a per-thread clock, and the receiving hook measures from that stamp
 * without resetting it, so several frames answering one request all count from the same moment.
 * The text builders touch no shared state; they depend only on their arguments.
 */
#include "bootloader/loader/trace.h"

#include "bootloader/wire/protocol.h"

Q_LOGGING_CATEGORY(lc_wire, "orvanta.wire", QtInfoMsg)

namespace orvanta::trace {

namespace {

using Clock = std::chrono::steady_clock;

// One connection per thread at a time, so "since the last send" is kept per thread.
thread_local Clock::time_point last_sent = Clock::now();

bool is_data_command(protocol::Op op) {
    return op == protocol::Op::FLASH_DATA || op == protocol::Op::FLASH_DEFL_DATA ||
           op == protocol::Op::MEM_DATA;
}

QString hex32(std::uint32_t value) {
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

// A reply's status trailer: ROM reply data are whole words followed by a 4-byte trailer, the
// stubs' are whole words followed by 2 bytes, so the length tells the two apart.
QString reply_status(const protocol::Response& reply) {
    // A 68-byte reply divides by 4, so its trailer is 4 bytes after 64 of data; an 18-byte one
    // leaves 2 over, so it is 16 plus 2.
    const qsizetype trailer = reply.data.size() % 4 == 0 ? 4 : 2;
    // An empty reply would give 0 - 4; the clamp keeps the body length from going negative.
    const qsizetype body = std::max<qsizetype>(0, reply.data.size() - trailer);
    return protocol::status_text(protocol::parse_status(reply, body));
}

} // namespace

QString abbreviated_hex(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return QStringLiteral("(none)");
    // Cutting before the conversion keeps large blocks cheap: of 40 bytes, 16 become hex and the
    // suffix says +24.
    QString text = QString::fromLatin1(bytes.left(SHOWN_BYTES).toHex(' '));
    if (bytes.size() > SHOWN_BYTES)
        text += QStringLiteral(" ... (+%1 bytes)").arg(bytes.size() - SHOWN_BYTES);
    return text;
}

QString request_line(protocol::Op op, const QByteArray& body, std::uint32_t checksum) {
    QString line = QStringLiteral("> %1 len=%2").arg(protocol::op_name(op)).arg(body.size());
    // A shorter body takes the general line below, since reading the sequence number at offset 4
    // needs the header to be there. The printed len includes these 16 bytes.
    if (is_data_command(op) && body.size() >= 16) {
        // size, seq, 0, 0, then the data: the header is shown apart, the data abbreviated.
        line += QStringLiteral(" seq=%1 checksum=0x%2 data=%3")
                    .arg(protocol::read_u32(body, 4))
                    .arg(checksum, 2, 16, QLatin1Char('0'))
                    .arg(abbreviated_hex(body.mid(16)));
        return line;
    }
    return line + QStringLiteral(" data=") + abbreviated_hex(body);
}

QString frame_out_line(const QByteArray& payload) {
    return QStringLiteral("> frame len=%1 data=%2")
        .arg(payload.size())
        .arg(abbreviated_hex(payload));
}

QString frame_in_line(const QByteArray& frame, std::chrono::milliseconds since_sent) {
    const QString time = QStringLiteral(" +%1 ms").arg(since_sent.count());
    if (const auto reply = protocol::parse_response(frame)) {
        return QStringLiteral("< %1 len=%2 value=%3 status=%4 data=%5")
                   .arg(protocol::op_name(protocol::Op(reply->op)))
                   .arg(reply->data.size())
                   .arg(hex32(reply->value), reply_status(*reply), abbreviated_hex(reply->data)) +
               time;
    }
    return QStringLiteral("< frame len=%1 data=%2").arg(frame.size()).arg(abbreviated_hex(frame)) +
           time;
}

void sent_request(protocol::Op op, const QByteArray& body, std::uint32_t checksum) {
    // Stamped even while logging is off, so a reply is timed correctly if the category is enabled
    // in between.
    last_sent = Clock::now();
    if (lc_wire().isDebugEnabled())
        qCDebug(lc_wire).noquote() << request_line(op, body, checksum);
}

void sent_frame(const QByteArray& payload) {
    last_sent = Clock::now();
    if (lc_wire().isDebugEnabled())
        qCDebug(lc_wire).noquote() << frame_out_line(payload);
}

QByteArray received_frame(QByteArray frame) {
    if (lc_wire().isDebugEnabled()) {
        // The cast truncates: 3.9 ms is shown as +3 ms.
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_sent);
        qCDebug(lc_wire).noquote() << frame_in_line(frame, since);
    }
    return frame;
}

} // namespace orvanta::trace
