#pragma once
// The line rates of a connection, in one place: the rate the ROM loader is reached at, the
// rates the core's connection ladder tries, and the rate the flasher stub raises the line to.
// Handed in with the session factory; the default is what the product uses.

#include <array>
#include <vector>

namespace orvanta {

struct LinkPolicy {
    // The ROM loader auto-bauds; 115200 is what every bridge and every ROM manage.
    static constexpr int CONNECT_BAUD = 115200;
    // Rates a caller may probe to find one the port carries, fastest first.
    static constexpr std::array<int, 4> PROBE_RATES{921600, 460800, 230400, 115200};

    // Where a connection starts; the core's ladder tries its caller's rate first, then these.
    int connect_baud = CONNECT_BAUD;
    std::vector<int> connect_fallbacks{CONNECT_BAUD, 460800, 921600};
    // Once the stub runs, the line is raised to the first of these it holds; a rate it does not
    // hold is left for the connect rate (an empty list keeps the connect rate).
    std::vector<int> transfer_rates{921600};

    // The rates a connection ladder tries: `first`, then the fallbacks.
    std::vector<int> connection_ladder(int first) const {
        std::vector<int> rates{first};
        rates.insert(rates.end(), connect_fallbacks.begin(), connect_fallbacks.end());
        return rates;
    }
};

} // namespace orvanta
