#include "bootloader/bootloader_session.h"

#include "bootloader/serial_session.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace orvanta {

namespace {

// The USB id of the bridge behind `port` ("/dev/ttyUSB0", "COM3"), from the system's port list;
// nothing for a port without one (a pseudo-terminal, a built-in UART).
std::optional<UsbId> usb_id_of(const QString& port) {
    const QString canonical = QFileInfo(port).canonicalFilePath();
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const bool same = info.systemLocation() == port || info.portName() == port ||
                          (!canonical.isEmpty() && info.systemLocation() == canonical);
        if (same && info.hasVendorIdentifier() && info.hasProductIdentifier())
            return UsbId{info.vendorIdentifier(), info.productIdentifier()};
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<BootloaderSession> open_session(const QString& port, int attempts, int baud) {
    return open_session_with(port, attempts, baud, LinkPolicy{});
}

std::unique_ptr<BootloaderSession> open_session_with(const QString& port, int attempts, int baud,
                                                     const LinkPolicy& policy) {
    LinkPolicy used = policy;
    if (!used.bridge && used.transfer_rates.empty())
        used.bridge = usb_id_of(port);
    return SerialSession::connect(make_serial_link(port), attempts, baud, used);
}

SessionFactory session_factory(LinkPolicy policy) {
    return [policy = std::move(policy)](const QString& port, int attempts, int baud) {
        return open_session_with(port, attempts, baud, policy);
    };
}

} // namespace orvanta
