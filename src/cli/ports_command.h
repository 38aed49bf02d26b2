#pragma once
// orvanta-backup-cli ports: the serial ports that look like an ESP32 USB bridge.

namespace orvanta::cli {

// Exit status 0, with or without ports.
int command_ports();

} // namespace orvanta::cli
