#include "bootloader/link/link_policy.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace orvanta {

namespace {

struct BridgeRate {
    UsbId id;
    int rate;
};

// The highest rung each bridge is made for. CP210x parts share 10C4:EA60 whatever their speed,
// so they are left to the unknown-bridge start. On Espressif's own USB ports no UART is in
// the way and the rate is nominal.
constexpr BridgeRate BRIDGE_RATES[] = {
    {{0x1A86, 0x7523}, 2000000}, // CH340
    {{0x1A86, 0x7522}, 2000000}, // CH340K
    {{0x1A86, 0x5523}, 2000000}, // CH341
    {{0x1A86, 0x55D3}, 3000000}, // CH343
    {{0x1A86, 0x55D4}, 3000000}, // CH9102
    {{0x0403, 0x6001}, 3000000}, // FT232R
    {{0x0403, 0x6010}, 3000000}, // FT2232H
    {{0x0403, 0x6011}, 3000000}, // FT4232H
    {{0x0403, 0x6014}, 3000000}, // FT232H
    {{0x0403, 0x6015}, 3000000}, // FT-X series
    {{0x303A, 0x1001}, 3000000}, // USB Serial/JTAG
    {{0x303A, 0x0002}, 3000000}, // USB OTG CDC (ESP32-S2 ROM)
    {{0x303A, 0x0009}, 3000000}, // USB OTG CDC (ESP32-S3 ROM)
};

} // namespace

void write_console_line(const QString& line) {
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(mutex);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

int LinkPolicy::bridge_rate(std::optional<UsbId> bridge) {
    if (bridge)
        for (const auto& b : BRIDGE_RATES)
            if (b.id == *bridge)
                return b.rate;
    return UNKNOWN_BRIDGE_RATE;
}

std::vector<int> LinkPolicy::rate_ladder() const {
    if (!transfer_rates.empty())
        return transfer_rates;
    const int start = bridge_rate(bridge);
    std::vector<int> rungs;
    std::copy_if(RATE_LADDER.begin(), RATE_LADDER.end(), std::back_inserter(rungs),
                 [&](int rate) { return rate <= start; });
    return rungs;
}

} // namespace orvanta
