#include "bootloader/link/port_names.h"

#include "bootloader/chip/usb_ports.h"

#include <QRegularExpression>

namespace orvanta {

PortPlatform this_platform() {
#if defined(Q_OS_WIN)
    return PortPlatform::Windows;
#elif defined(Q_OS_MACOS)
    return PortPlatform::MacOS;
#else
    return PortPlatform::Linux;
#endif
}

QString bridge_text(const std::optional<UsbId>& id) {
    if (!id)
        return QStringLiteral("no USB id (a built-in UART, a pseudo-terminal, or a system that "
                              "does not tell)");
    const QString usb_id = usb_id_text(id->vendor, id->product);
    if (const UsbPort* known = usb_ports::find(id->vendor, id->product)) {
        if (known->kind == PortKind::Bridge)
            return QStringLiteral("a %1 USB-UART bridge (%2)")
                .arg(QLatin1String(known->name), usb_id);
        return QStringLiteral("the chip's own USB port, %1 (%2)")
            .arg(QLatin1String(known->name), usb_id);
    }
    if (const char* maker = usb_ports::vendor_name(id->vendor))
        return QStringLiteral("an unknown %1 device (%2)").arg(QLatin1String(maker), usb_id);
    return QStringLiteral("an unknown USB serial device (%1)").arg(usb_id);
}

bool listed_port(const QString& location, const QStringList& all, PortPlatform platform) {
    if (platform != PortPlatform::MacOS || !location.startsWith(QLatin1String("/dev/tty.")))
        return true;
    return !all.contains(QStringLiteral("/dev/cu.") + location.mid(9));
}

namespace {

// "COM10", "com3", "\\.\COM10" -> "COM10"; nothing for another name.
std::optional<QString> com_name(const QString& port) {
    static const QRegularExpression com(QStringLiteral("^(?:\\\\\\\\\\.\\\\)?(COM[1-9][0-9]*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const auto m = com.match(port);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toUpper();
}

} // namespace

QString device_path(const QString& port, PortPlatform platform) {
    if (platform != PortPlatform::Windows)
        return port;
    if (const auto name = com_name(port))
        return QStringLiteral("\\\\.\\") + *name;
    return port;
}

bool same_port_name(const QString& a, const QString& b, PortPlatform platform) {
    if (a == b)
        return true;
    if (platform != PortPlatform::Windows)
        return false;
    const auto x = com_name(a);
    const auto y = com_name(b);
    return x && y && *x == *y;
}

} // namespace orvanta
