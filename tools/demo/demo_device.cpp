#include "demo_device.h"

#include "esp32_sim.h"

namespace orvanta {

DemoDevice::DemoDevice() {
    sim::SimConfig config;
    config.flash_size = 4 * 1024 * 1024;
    config.seed = 2024;
    config.line_rate = true;
    simulator = std::make_unique<sim::Esp32Simulator>(config);
    simulator->start();
}

DemoDevice::~DemoDevice() = default;

QString DemoDevice::port() const {
    return simulator->port_path();
}

MainWindowOptions DemoDevice::window_options() const {
    MainWindowOptions options;
    options.port_enumerator = [device = port()] {
        QList<SerialPort> ports{SerialPort{device, DESCRIPTION, HWID}};
        ports.append(enumerate_serial_ports());
        return ports;
    };
    return options;
}

} // namespace orvanta
