#pragma once
// The in-process simulated device started for a test, for the test programs that link the
// simulator (esp32sim).

#include "esp32_sim.h"
#include "test_files.h"

#include <memory>

namespace orvanta::testing {

// A simulated device on `config`, started, on a port path of this process's own unless the
// config names one.
inline std::unique_ptr<sim::Esp32Simulator> start_sim(sim::SimConfig config = {}) {
    if (config.symlink_path.isEmpty())
        config.symlink_path = private_port_path();
    auto device = std::make_unique<sim::Esp32Simulator>(std::move(config));
    device->start();
    return device;
}

// A simulated device of `flash_size` bytes whose content `seed` draws.
inline std::unique_ptr<sim::Esp32Simulator> start_sim(std::uint32_t flash_size,
                                                      std::uint32_t seed = 7) {
    sim::SimConfig config;
    config.flash_size = flash_size;
    config.seed = seed;
    return start_sim(std::move(config));
}

} // namespace orvanta::testing
