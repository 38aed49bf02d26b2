#pragma once
// The remote ports the user lists for the port choice: one address a line in
// `remote_ports_path()` (rfc2217://HOST:PORT; "HOST:PORT" alone means the same; empty lines and
// lines starting with # are skipped), listed after the system's own ports as
// "rfc2217://bench-3:4000" with the description "Remote serial port".

#include "core/device_manager.h"

#include <QList>
#include <QString>

namespace orvanta {

// ~/.config/orvanta-backup/remote-ports (the user's configuration folder elsewhere).
QString remote_ports_path();

// The ports listed in `path`, in its order, each once; none when it does not exist.
QList<SerialPort> remote_serial_ports(const QString& path = remote_ports_path());

} // namespace orvanta
