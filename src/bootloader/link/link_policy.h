#pragma once
// The line rates of a connection, in one place: the rate the ROM loader is reached at, the
// rates the core's connection ladder tries, and the ladder of rates the flasher stub's line is
// raised through. Handed in with the session factory; the default is what the product uses.

#include <QString>

#include "bootloader/link/link_memory.h"
#include "bootloader/link/serial_link.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvanta {

// Writes `line` and a line break to standard output (the program's console).
void write_console_line(const QString& line);

struct LinkPolicy {
    // The ROM loader auto-bauds; 115200 is what every bridge and every ROM manage.
    static constexpr int CONNECT_BAUD = 115200;
    // The rungs the stub's line climbs down from, fastest first. Each is proved before use; a
    // rung that fails is left for the next one down.
    static constexpr std::array<int, 8> RATE_LADDER{5000000, 4000000, 3000000, 2000000,
                                                    1500000, 921600,  460800,  230400};
    // Where a ladder starts whose bridge's id is shared by parts of different speeds: the rungs
    // above it only for the bridges that name them (usb_ports).
    static constexpr int SHARED_ID_TOP = 3000000;
    // Where the ladder starts when the bridge is not known by its id, or when its id is shared
    // by parts of different speeds (CP2102 and CP2102N): only a proved rung tells them apart.
    static constexpr int UNKNOWN_BRIDGE_RATE = 2000000;
    // The highest rate every bridge the port list names carries, clones and long cables
    // included, and the rate assumed for a port with no id. Above it a rung may not hold, and a
    // chip whose stub moved to a rate the line does not carry is reached again only by a reset.
    static constexpr int SAFE_BRIDGE_RATE = 921600;

    // Where a connection starts; the core's ladder tries its caller's rate first, then these.
    int connect_baud = CONNECT_BAUD;
    std::vector<int> connect_fallbacks{CONNECT_BAUD, 460800, 921600};
    // Once the stub runs, the line is raised to the first of these that proves itself, fastest
    // first. Empty: the rungs of RATE_LADDER from the bridge's rate down (from SHARED_ID_TOP
    // where a memory is at hand and the id is shared by parts of different speeds). A rate at or
    // below the one in use ends the climb there ({CONNECT_BAUD} keeps the connect rate).
    std::vector<int> transfer_rates;
    // The USB id of the port's bridge. Unset: the session takes the id its serial link reports
    // from the system's port list (a pseudo-terminal has none).
    std::optional<UsbId> bridge;
    // Before reading, the stub proves 64 KiB regions erased by their MD5 and those are not read;
    // a whole-flash digest after such reads is their own. Off: every byte is read and the chip
    // computes every digest (the way to measure what skipping saves).
    bool skip_erased = true;
    // A restore through the stub is a write of only the changed regions (ChangedRegions): the
    // chip's MD5 of each 64 KiB region is compared with what the region is to hold, and only the
    // regions that differ are erased and written, compressed; their digests then prove the
    // result. Off: the whole chip is erased and every block that is not blank is written as it
    // is (the way to measure what this saves).
    bool skip_unchanged = true;
    // What earlier sessions proved and saw fail on this bridge, read before the stub's line is
    // raised and written after; nothing: every session starts from the ladder alone.
    std::shared_ptr<LinkMemory> memory = default_link_memory();
    // Where the one line naming the chosen rate goes; empty: nowhere.
    std::function<void(const QString&)> report = write_console_line;

    // The highest rung the bridge with id `bridge` is made for.
    static int bridge_rate(std::optional<UsbId> bridge);
    // The highest rate every bridge with id `bridge` carries: a chip's own USB port carries
    // its nominal rate, every UART bridge SAFE_BRIDGE_RATE.
    static int safe_rate(std::optional<UsbId> bridge);
    // The rates the stub's line tries, fastest first.
    std::vector<int> rate_ladder() const;

    // The rates a connection ladder tries: `first`, then the fallbacks.
    std::vector<int> connection_ladder(int first) const {
        std::vector<int> rates{first};
        rates.insert(rates.end(), connect_fallbacks.begin(), connect_fallbacks.end());
        return rates;
    }
};

} // namespace orvanta
