#include "bootloader/link/system_ports.h"

#include "bootloader/link/port_names.h"

#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStringList>

#include <mutex>

namespace orvanta {

bool SystemPort::is(const QString& name) const {
    if (name.isEmpty())
        return false;
    const PortPlatform platform = this_platform();
    if (same_port_name(system_location, name, platform) ||
        same_port_name(port_name, name, platform))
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
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    QStringList locations;
    for (const QSerialPortInfo& info : infos)
        locations << info.systemLocation();
    for (const QSerialPortInfo& info : infos) {
        if (!listed_port(info.systemLocation(), locations, this_platform()))
            continue;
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
