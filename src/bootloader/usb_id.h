#pragma once
// The USB vendor and product id of a serial port's device (a USB-UART bridge, or the chip's own
// USB port), as the system reports it.

#include <cstdint>

namespace orvanta {

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

} // namespace orvanta
