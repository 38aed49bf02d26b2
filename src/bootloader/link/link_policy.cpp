#include "bootloader/link/link_policy.h"

#include "bootloader/chip/usb_ports.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace orvanta {

void write_console_line(const QString& line) {
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(mutex);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

int LinkPolicy::bridge_rate(std::optional<UsbId> bridge) {
    const UsbPort* port = bridge ? usb_ports::find(bridge->vendor, bridge->product) : nullptr;
    return port && port->highest_rate > 0 ? port->highest_rate : UNKNOWN_BRIDGE_RATE;
}

int LinkPolicy::safe_rate(std::optional<UsbId> bridge) {
    const UsbPort* port = bridge ? usb_ports::find(bridge->vendor, bridge->product) : nullptr;
    if (port && port->kind != PortKind::Bridge && port->highest_rate > 0)
        return port->highest_rate;
    return SAFE_BRIDGE_RATE;
}

std::vector<int> LinkPolicy::rate_ladder() const {
    if (!transfer_rates.empty())
        return transfer_rates;
    int start = bridge_rate(bridge);
    // Where the id is shared by parts of different speeds (a CP2102N has the CP2102's), a
    // remembered ladder starts at the top: the first operation pays once for the rungs the part
    // does not carry, and the faster part gets its own rate.
    const UsbPort* port = bridge ? usb_ports::find(bridge->vendor, bridge->product) : nullptr;
    if (memory && port && port->highest_rate == 0)
        start = SHARED_ID_TOP;
    std::vector<int> rungs;
    std::copy_if(RATE_LADDER.begin(), RATE_LADDER.end(), std::back_inserter(rungs),
                 [&](int rate) { return rate <= start; });
    return rungs;
}

} // namespace orvanta
