#include "cli/ports_command.h"

#include "cli/console.h"
#include "core/device_manager.h"

namespace orvanta::cli {

int command_ports() {
    const QList<SerialPort> ports = DeviceManager().detect_ports();
    if (ports.isEmpty()) {
        // A message, not a port: standard output stays empty for a script that reads it.
        err(QStringLiteral("No devices found. Plug the device in with a data cable; a port that "
                           "is not listed can still be given to --port."));
        return EXIT_OK;
    }
    for (const SerialPort& port : ports) {
        out(QStringLiteral("%1 - %2 [%3]").arg(port.device, port.description, port.hwid));
    }
    return EXIT_OK;
}

} // namespace orvanta::cli
