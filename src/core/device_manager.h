#pragma once
// Finds serial ports that look like an ESP32 board's USB bridge and reads the chip's facts
// (description, MAC, flash size, crystal) through a bootloader session. get_chip_info never
// throws: failures are a console line and std::nullopt. current_port / current_chip_info may be
// read from another thread while a read runs.

#include "bootloader/bootloader_session.h"
#include "core/atomic_value.h"
#include "core/chip_info.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace orvanta {

struct SerialPort {
    QString device; // the name used to open the port (/dev/ttyUSB0, COM3)
    QString description;
    QString hwid; // "USB VID:PID=10C4:EA60 SER=0001", or "n/a" without USB ids
};

// "flash encryption on, secure boot off, Secure Download Mode off", or "not known".
QString security_text(const std::optional<SecurityFacts>& security);

// Lists every serial port of the system (device, description, hardware text). May throw.
using PortEnumerator = std::function<QList<SerialPort>()>;

// The system's ports (QSerialPortInfo, under the one lock of bootloader/api/ports.h), then the
// remote ports the user listed (core/remote_ports.h).
QList<SerialPort> enumerate_serial_ports();

// The common hardware text: "USB VID:PID=10C4:EA60 SER=0001" (" SER=..." only with a serial
// number), or "n/a" without both USB ids.
QString format_hwid(std::optional<quint16> vendor_id, std::optional<quint16> product_id,
                    const QString& serial_number);

class DeviceManager {
public:
    explicit DeviceManager(SessionFactory session_factory = open_session,
                           PortEnumerator port_enumerator = enumerate_serial_ports);

    // The enumerator's ports that look like an ESP32 bridge, and its remote ports, in its order.
    // Enumerator errors propagate.
    QList<SerialPort> detect_ports() const;
    static bool _is_likely_esp32_port(const SerialPort& port);

    // Opens a session (3 attempts, `baud` first) on exactly `port` and reads the chip. On success
    // stores current_port then current_chip_info. Never throws.
    std::optional<ChipInfo> get_chip_info(const QString& port, int baud = LinkPolicy::CONNECT_BAUD);
    bool verify_esp32(const QString& port);

    // {"connected": false, "error": "No device detected"} before any successful read, otherwise
    // connected, port, chip_type, mac_address, flash_size, crystal_freq, flash_size_mb.
    QVariantMap get_device_summary() const;

    // The text of the last read that failed (what get_chip_info wrote to the console after
    // "Failed to read chip info: "), for a front-end to show under its own failure text; empty
    // after a read that succeeded.
    QString last_read_error() const;
    // Whether the last get_chip_info that failed may be helped by checking the port, the cable
    // and other programs on the port: false when the client named a specific reason (a chip
    // that refuses, such as one in Secure Download Mode, or one this tool does not know).
    bool last_failure_may_be_the_port() const { return last_failure_may_be_the_port_.load(); }

    std::optional<QString> current_port() const;
    std::optional<ChipInfo> current_chip_info() const;

    // The four-key chip_info map of a ChipInfo, with "flash_size_assumed", "flash_encryption"
    // and "secure_boot" where they are true.
    static QVariantMap to_chip_info_map(const ChipInfo& info);

private:
    SessionFactory session_factory_;
    PortEnumerator port_enumerator_;
    AtomicValue<std::optional<QString>> current_port_;
    AtomicValue<std::optional<ChipInfo>> current_chip_info_;
    AtomicValue<QString> last_read_error_;
    AtomicValue<bool> last_failure_may_be_the_port_{true};
};

} // namespace orvanta
