#pragma once
// The byte pipe to the chip, as an interface: a serial port in 8N1 without flow control, used
// blocking on the thread that created it, with its modem lines. Every read is bounded by a
// deadline; port failures throw BootloaderError with a text that says what to do. The real port
// is in serial_port.h; tests put their own links behind this.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvanta {

using Clock = std::chrono::steady_clock;

// The USB vendor and product id of a serial port's device (a USB-UART bridge, or the chip's own
// USB port), as the system reports it.

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

// The modem control lines of a serial port. Each call returns false when the port has no such
// lines (a pseudo-terminal, some USB CDC ports); the sequences then stop and report it.
class ModemLines {
public:
    virtual ~ModemLines() = default;
    virtual bool set_dtr(bool asserted) = 0;
    virtual bool set_rts(bool asserted) = 0;
    // Both lines in one step where the system offers it (TIOCMSET), else one after the other.
    virtual bool set_dtr_rts(bool dtr, bool rts) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

class SerialLink : public ModemLines {
public:
    // Opens (or reopens) the port at `baud`.
    virtual void open(int baud) = 0;
    virtual void close() noexcept = 0;
    virtual bool is_open() const = 0;
    virtual QString port_name() const = 0;
    virtual void set_baud(int baud) = 0;
    virtual int baud() const = 0;
    // Queues all of `bytes` and waits until the system has taken them.
    virtual void write(const QByteArray& bytes) = 0;
    // Appends what has arrived, waiting for at least one byte until `deadline`. False when the
    // deadline passed with nothing new.
    virtual bool read_some(QByteArray& into, Clock::time_point deadline) = 0;
    // The USB id of the device behind the port, where the system tells it.
    virtual std::optional<UsbId> usb_id() const { return std::nullopt; }
    // The USB serial number of that device, where it has one.
    virtual QString usb_serial_number() const { return {}; }
    // Whether the port's device exists now (a native USB port is gone while the chip resets).
    virtual bool present() const { return true; }
};

} // namespace orvanta
