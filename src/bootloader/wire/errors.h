#pragma once
// The one error type of the bootloader client. Its kind says what went wrong on the line, so a
// retry policy can tell a silent chip from a damaged frame or a refusal without reading the
// text; the text says what happened and what to do, for the user.

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace orvanta::protocol {
// The command codes, defined in protocol.h; declared here so that the error type needs no codec.
enum class Op : std::uint8_t;
} // namespace orvanta::protocol

namespace orvanta {

enum class ErrorKind {
    PortUnavailable, // the serial port cannot be opened, set or used (busy, unplugged, denied)
    NoReply,         // the chip did not answer in time
    DamagedReply,    // an answer arrived with bytes lost or changed, or data that fails its digest
    LinkLost,        // the chip stopped answering altogether; only a reconnect can help
    Refused,         // the chip answered with a failure status
    Unsupported,     // the chip or this session cannot do it (ROM limits, unknown chip, misuse)
    Cancelled,       // the caller asked to stop
};

class BootloaderError : public std::runtime_error {
public:
    // An error of no particular kind on the line (kept for callers outside the client).
    explicit BootloaderError(const QString& text) : BootloaderError(ErrorKind::Unsupported, text) {}
    BootloaderError(ErrorKind kind, const QString& text,
                    std::optional<protocol::Op> command = std::nullopt,
                    std::optional<std::uint32_t> offset = std::nullopt)
        : std::runtime_error(text.toStdString()), kind_(kind), command_(command), offset_(offset) {}

    QString text() const { return QString::fromStdString(what()); }
    ErrorKind kind() const { return kind_; }
    std::optional<protocol::Op> command() const { return command_; }
    std::optional<std::uint32_t> offset() const { return offset_; }

    // Whether sending the same request again may succeed: the line lost or damaged it.
    bool is_line_fault() const {
        return kind_ == ErrorKind::NoReply || kind_ == ErrorKind::DamagedReply;
    }

private:
    ErrorKind kind_;
    std::optional<protocol::Op> command_;
    std::optional<std::uint32_t> offset_;
};

} // namespace orvanta
