#pragma once
// Request/response exchange with the ROM loader or the stub over one serial link: SLIP framing,
// response matching with a bounded number of skipped frames, a deadline on every read. Used on
// one thread at a time.

#include "bootloader/link/serial_link.h"
#include "bootloader/wire/errors.h"
#include "bootloader/wire/protocol.h"
#include "bootloader/wire/slip.h"

#include <chrono>
#include <memory>
#include <optional>

namespace orvanta {

class LoaderConnection {
public:
    explicit LoaderConnection(std::unique_ptr<SerialLink> link);

    SerialLink& link() { return *link_; }
    QString port_name() const { return link_->port_name(); }

    // Frames one request and sends it (no flushing, no waiting for a reply).
    void send_request(protocol::Op op, const QByteArray& body, std::uint32_t checksum = 0);
    // Frames raw bytes (the READ_FLASH acknowledgements carry no header).
    void send_frame(const QByteArray& payload);

    // The next frame, or nothing when `deadline` passes first. With `longest`, a frame that
    // grows past that many bytes is handed over at once as it is: the frame meant cannot be that
    // long, so its closing delimiter was damaged, and the chip sends nothing more until it is
    // answered.
    std::optional<QByteArray> read_frame(Clock::time_point deadline,
                                         std::optional<qsizetype> longest = std::nullopt);
    // The response to `op`, skipping other frames; nothing when `deadline` passes first.
    // `longest` as for read_frame (a response handed over early is malformed).
    std::optional<protocol::Response>
    read_response(protocol::Op op, Clock::time_point deadline,
                  std::optional<qsizetype> longest = std::nullopt);

    // Drops stale input (keeping stray text for diagnosis), sends the request and waits up to
    // `timeout` (after the request has left) for its response. Throws BootloaderError of kind
    // NoReply on silence, naming the command. A ROM "not supported" answer drains the duplicates
    // some bridges deliver. `longest` as for read_response.
    protocol::Response command(protocol::Op op, const QByteArray& body,
                               std::chrono::milliseconds timeout, std::uint32_t checksum = 0,
                               std::optional<qsizetype> longest = std::nullopt);

    // Everything received and not consumed is dropped; bytes outside frames go to the stray log.
    // Bounded: a line that never stops sending is left for the frame matcher to skip.
    void discard_input();
    // The bytes seen outside frames since the last call (boot messages, noise).
    QByteArray take_stray();
    // Total bytes received since the last take_received_count().
    qint64 take_received_count();
    // The wire time of `bytes` at the current rate (10 bits per byte).
    std::chrono::milliseconds wire_time(qsizetype bytes) const;

private:
    std::unique_ptr<SerialLink> link_;
    slip::Decoder decoder_;
    QByteArray stray_;
    QByteArray chunk_;
    qint64 received_ = 0;
};

} // namespace orvanta
