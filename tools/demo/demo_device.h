#pragma once
// The demo's device: a simulated ESP32 (4 MiB flash with fixed pseudo-random content) on a
// pseudo-terminal, with line-rate emulation on so transfers take as long as on a real board.
// It is listed like a real port, before the system's own ports, and says it is simulated.

#include "gui/main_window.h"

#include <QString>

#include <memory>

namespace orvanta::sim {
class Esp32Simulator;
}

namespace orvanta {

class DemoDevice {
public:
    static inline const QString DESCRIPTION =
        QStringLiteral("Simulated ESP32 (CP2102 USB to UART Bridge)");
    static inline const QString HWID = QStringLiteral("USB VID:PID=10C4:EA60 SER=SIMULATED");

    // Starts the simulator; throws when the pseudo-terminal cannot be opened.
    DemoDevice();
    ~DemoDevice();
    DemoDevice(const DemoDevice&) = delete;
    DemoDevice& operator=(const DemoDevice&) = delete;

    QString port() const;
    // The product's window options with the simulated port added to the port list. Backups go to
    // the normal backup root.
    MainWindowOptions window_options() const;

private:
    std::unique_ptr<sim::Esp32Simulator> simulator;
};

} // namespace orvanta
