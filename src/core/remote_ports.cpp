#include "core/remote_ports.h"

#include "bootloader/api/ports.h"

#include <QFile>
#include <QSet>
#include <QStandardPaths>

namespace orvanta {

QString remote_ports_path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/orvanta-backup/remote-ports");
}

QList<SerialPort> remote_serial_ports(const QString& path) {
    QList<SerialPort> ports;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return ports;
    QSet<QString> seen;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (!line.contains(QLatin1String("://")))
            line.prepend(QStringLiteral("rfc2217://"));
        // Another kind of address is not one this program opens.
        if (!is_remote_port(line) || seen.contains(line))
            continue;
        seen.insert(line);
        ports.append(SerialPort{line, QStringLiteral("Remote serial port"), QStringLiteral("n/a")});
    }
    return ports;
}

} // namespace orvanta
