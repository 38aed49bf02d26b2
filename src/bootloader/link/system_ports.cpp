#include "bootloader/link/system_ports.h"

#include <QFileInfo>
#include <QSerialPortInfo>

#include <mutex>

namespace orvanta {

bool SystemPort::is(const QString& name) const {
    if (name.isEmpty())
        return false;
    if (system_location == name || port_name == name)
        return true;
    const QString canonical = QFileInfo(name).canonicalFilePath();
    return !canonical.isEmpty() && system_location == canonical;
}

QList<SystemPort> system_ports() {
    // libudev keeps state of its own (its random seed among it) that two threads enumerating
    // at once would share.
    static std::mutex lock;
    const std::lock_guard guard(lock);
    QList<SystemPort> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        SystemPort port;
        port.port_name = info.portName();
        port.system_location = info.systemLocation();
        port.description = info.description();
        port.manufacturer = info.manufacturer();
        port.serial_number = info.serialNumber();
        if (info.hasVendorIdentifier())
            port.vendor_id = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.product_id = info.productIdentifier();
        ports.append(std::move(port));
    }
    return ports;
}

} // namespace orvanta
