// orvanta-backup-demo: the window program with one simulated ESP32 attached, for trying a whole
// backup and restore without a board. It takes no arguments.

#include "demo_device.h"
#include "gui/startup.h"

#include <QString>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    std::unique_ptr<orvanta::DemoDevice> device;
    return orvanta::run_window_program(argc, argv, [&device] {
        device = std::make_unique<orvanta::DemoDevice>();
        std::printf("Simulated ESP32 on %s\n", device->port().toUtf8().constData());
        std::fflush(stdout);
        return std::make_unique<orvanta::MainWindow>(device->window_options());
    });
}
