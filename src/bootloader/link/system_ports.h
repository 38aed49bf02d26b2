#pragma once
// The system's list of serial ports. The enumerator behind it (libudev on Linux) is not safe to
// use from two threads at once, so every look-up of the system's ports in this program goes
// through here, under one process-wide lock. Thread-safe; the values returned share nothing.

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvanta {

struct SystemPort {
    QString port_name;       // ttyUSB0, COM3
    QString system_location; // /dev/ttyUSB0, \\.\COM3
    QString description;
    QString manufacturer;
    QString serial_number;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;

    // Whether `name` names this port: its device path, its short name, or (for a link such as
    // /dev/serial/by-id/...) the device the link leads to.
    bool is(const QString& name) const;
};

// Every serial port the system lists now.
QList<SystemPort> system_ports();

} // namespace orvanta
