#include "core/device_manager.h"

#include "bootloader/api/ports.h"
#include "core/attempts.h"
#include "core/port_return.h"
#include "core/remote_ports.h"
#include "core/utils.h"

#include <utility>

namespace orvanta {

namespace {

ChipInfo unshared(const ChipInfo& info) {
    return ChipInfo{orvanta::unshared(info.chip_type),
                    orvanta::unshared(info.mac_address),
                    info.flash_size,
                    info.crystal_freq,
                    info.flash_size_assumed,
                    info.security};
}

QString on_off(bool on) {
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

} // namespace

QString security_text(const std::optional<SecurityFacts>& security) {
    if (!security) {
        return QStringLiteral("not known (the chip could not be asked)");
    }
    return QStringLiteral("flash encryption %1, secure boot %2, Secure Download Mode %3")
        .arg(on_off(security->flash_encryption), on_off(security->secure_boot),
             on_off(security->secure_download));
}

QString format_hwid(std::optional<quint16> vendor_id, std::optional<quint16> product_id,
                    const QString& serial_number) {
    if (!vendor_id || !product_id) {
        return QStringLiteral("n/a");
    }
    QString text = QStringLiteral("USB VID:PID=") + usb_id_text(*vendor_id, *product_id);
    if (!serial_number.isEmpty()) {
        text += QStringLiteral(" SER=") + serial_number;
    }
    return text;
}

// The flash id, read again when the line lost or damaged the reply: a line fault is not a
// flash without a size, and after the last attempt it fails the read instead of assuming one.
std::uint32_t read_jedec_id_through_faults(BootloaderSession& session) {
    for (int attempt = 1;; ++attempt) {
        try {
            return session.read_jedec_id();
        } catch (const BootloaderError& error) {
            if (!error.is_line_fault() || attempt >= attempts::FLASH_ID)
                throw;
        }
        session.resync();
    }
}

QList<SerialPort> enumerate_serial_ports() {
    QList<SerialPort> ports;
    for (const SystemPort& port : system_ports()) {
#ifdef Q_OS_WIN
        const QString& device = port.port_name;
#else
        const QString& device = port.system_location;
#endif
        ports.append(SerialPort{device, port.description,
                                format_hwid(port.vendor_id, port.product_id, port.serial_number)});
    }
    // The remote ports the user listed, after the local ones.
    ports.append(remote_serial_ports());
    return ports;
}

DeviceManager::DeviceManager(SessionFactory session_factory, PortEnumerator port_enumerator)
    : session_factory_(std::move(session_factory)), port_enumerator_(std::move(port_enumerator)) {}

QList<SerialPort> DeviceManager::detect_ports() const {
    QList<SerialPort> likely;
    const QList<SerialPort> ports = port_enumerator_();
    for (const SerialPort& port : ports) {
        if (_is_likely_esp32_port(port)) {
            likely.append(port);
        }
    }
    return likely;
}

bool DeviceManager::_is_likely_esp32_port(const SerialPort& port) {
    static const QStringList IDENTIFIERS{QStringLiteral("CP210"),     QStringLiteral("CH340"),
                                         QStringLiteral("CH341"),     QStringLiteral("FTDI"),
                                         QStringLiteral("usbserial"), QStringLiteral("USB-SERIAL"),
                                         QStringLiteral("USB Serial")};
    // Linux names a port from the USB product string or the USB id database, and several
    // bridges on ESP32 boards (CH340 "USB2.0-Serial", CH9102 "USB Single Serial", FT232R "FT232R
    // USB UART") and the chips' own USB ports hold none of the names above. Their USB ids do.
    static const QStringList USB_IDS = [] {
        QStringList ids;
        for (const UsbPort& usb : usb_ports::TABLE)
            ids.append(usb_id_text(usb.vendor, usb.product));
        return ids;
    }();
    // A remote port is listed only because the user named it.
    if (is_remote_port(port.device))
        return true;
    const QString text =
        QStringLiteral("%1 %2 %3").arg(port.device, port.description, port.hwid).toUpper();
    for (const QString& identifier : IDENTIFIERS) {
        if (text.contains(identifier.toUpper())) {
            return true;
        }
    }
    // Only the "VID:PID=" field of the hardware text counts, not an id-like serial number.
    const QString hwid = port.hwid.toUpper();
    for (const QString& id : USB_IDS) {
        if (hwid.contains(QStringLiteral("VID:PID=") + id)) {
            return true;
        }
    }
    return false;
}

std::optional<ChipInfo> DeviceManager::get_chip_info(const QString& port, int baud) {
    std::unique_ptr<BootloaderSession> session;
    std::optional<ChipInfo> result;
    try {
        session = open_when_back(session_factory_, port, attempts::DEVICE_READ, baud);
        if (!session) {
            throw CoreError(QStringLiteral("No bootloader session on %1").arg(port));
        }
        session->resync();
        ChipInfo info;
        info.chip_type = session->describe_chip();
        info.mac_address = QString::fromLatin1(session->read_factory_mac().toHex(':'));

        try {
            const std::uint32_t word = read_jedec_id_through_faults(*session);
            // The bootloader client decodes the capacity by the flash makers' tables; only a
            // code that none of them knows falls back to 4 MB.
            if (const auto size = session->flash_size()) {
                // The part's whole size: where the loader reaches less, the backup says so.
                info.flash_size = session->flash_part_size().value_or(*size);
            } else {
                const int code = static_cast<int>((word >> 16) & 0xFF);
                console_line(
                    QStringLiteral("Warning: Invalid flash size_id: 0x%1, using default 4MB")
                        .arg(code, 2, 16, QLatin1Char('0')));
                info.flash_size = 4194304;
                info.flash_size_assumed = true;
            }
        } catch (const std::exception& error) {
            // A line that keeps failing, or a chip gone, fails the read: only a chip that
            // answers without naming a size gets the default.
            if (const auto* lost = dynamic_cast<const BootloaderError*>(&error);
                lost && (lost->is_line_fault() || lost->kind() == ErrorKind::LinkLost ||
                         lost->kind() == ErrorKind::PortUnavailable))
                throw;
            console_line(
                QStringLiteral("Warning: Flash size detection failed (%1), using default 4MB")
                    .arg(error_text(error)));
            info.flash_size = 4194304;
            info.flash_size_assumed = true;
        }

        info.crystal_freq = session->has_crystal_mhz() ? session->crystal_mhz() : 40;
        info.security = session->security();
        if (info.security && (info.security->flash_encryption || info.security->secure_boot)) {
            console_line(QStringLiteral("Device security: %1").arg(security_text(info.security)));
        }

        current_port_.store(unshared(port));
        current_chip_info_.store(unshared(info));
        last_read_error_.store(QString());
        result = info;
    } catch (const std::exception& error) {
        console_line(QStringLiteral("Failed to read chip info: %1").arg(error_text(error)));
        last_read_error_.store(unshared(error_text(error)));
        const auto* bootloader_error = dynamic_cast<const BootloaderError*>(&error);
        last_failure_may_be_the_port_.store(!bootloader_error ||
                                            (bootloader_error->kind() != ErrorKind::Refused &&
                                             bootloader_error->kind() != ErrorKind::Unsupported));
        result.reset();
    } catch (...) {
        console_line(QStringLiteral("Failed to read chip info: unknown error"));
        last_read_error_.store(QStringLiteral("unknown error"));
        result.reset();
    }
    if (session && session->is_open()) {
        session->close();
    }
    return result;
}

bool DeviceManager::verify_esp32(const QString& port) {
    const std::optional<ChipInfo> info = get_chip_info(port);
    return info && info->chip_type.toUpper().contains(QStringLiteral("ESP32"));
}

QVariantMap DeviceManager::to_chip_info_map(const ChipInfo& info) {
    return chip_info_map(info);
}

QString DeviceManager::last_read_error() const {
    return last_read_error_.load();
}

std::optional<QString> DeviceManager::current_port() const {
    const std::optional<QString> port = current_port_.load();
    return port ? std::optional<QString>(unshared(*port)) : std::nullopt;
}

std::optional<ChipInfo> DeviceManager::current_chip_info() const {
    const std::optional<ChipInfo> info = current_chip_info_.load();
    return info ? std::optional<ChipInfo>(unshared(*info)) : std::nullopt;
}

QVariantMap DeviceManager::get_device_summary() const {
    const std::optional<QString> port = current_port();
    const std::optional<ChipInfo> info = current_chip_info();
    if (!info) {
        return QVariantMap{{QStringLiteral("connected"), false},
                           {QStringLiteral("error"), QStringLiteral("No device detected")}};
    }
    QVariantMap summary = to_chip_info_map(*info);
    summary.insert(QStringLiteral("connected"), true);
    summary.insert(QStringLiteral("port"), port.value_or(QString()));
    summary.insert(QStringLiteral("flash_size_mb"), info->flash_size / 1048576);
    return summary;
}

} // namespace orvanta
