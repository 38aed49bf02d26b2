#pragma once
// The byte pipe to the chip: a serial port in 8N1 without flow control, used blocking on the
// thread that created it. Every read is bounded by a deadline; port failures throw
// BootloaderError with a text that says what to do.

#include "bootloader/reset.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace orvanta {

using Clock = std::chrono::steady_clock;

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
    // Whether the port's device exists now (a native USB port is gone while the chip resets).
    virtual bool present() const { return true; }
};

// The real port. The QSerialPort inside is created on the calling thread and must only be used
// there. Its USB id is the system's, or `usb_id` where the caller knows better.
std::unique_ptr<SerialLink> make_serial_link(const QString& port_name,
                                             std::optional<UsbId> usb_id = std::nullopt);

} // namespace orvanta
