#pragma once
// The checks a user runs when a device does not answer, each on its own, before and beside a
// session: whether the port exists and may be opened, who else holds it, what leads to the chip
// (the bridge, by its USB id), and what the port carries at a rate without a reset and after
// each of the port's reset sequences. Blocking; run from one thread. Linux reads /proc for the
// holders; elsewhere that check finds nothing.

#include "bootloader/link/port_holders.h"
#include "bootloader/link/serial_link.h"
#include "bootloader/wire/boot_output.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace orvanta {

struct PortFacts {
    bool remote = false;              // an rfc2217:// port: nothing of it is on this machine
    bool present = false;             // the device exists (or the system lists it)
    std::optional<QString> no_access; // why this user may not open it, when that is so
    QList<PortHolder> holders;        // other processes that have it open
    std::optional<PortLock> lock;     // its lock file, where there is one
    std::optional<UsbId> usb_id;
    QString bridge; // bridge_text of the USB id
};

// Looks at `port` without opening it.
PortFacts look_at_port(const QString& port);

struct HeardStep {
    QString step;           // "at 115200 baud, without a reset", "after the classic reset ..."
    bool reset_sent = true; // false: the port has no modem lines, so nothing was reset
    bool port_gone = false; // the port went away with the reset (the chip's own USB port)
    qint64 received = 0;
    BootOutput heard;
};

// Opens `port` at `baud` and listens for `listen` without touching its lines, then for `listen`
// after each reset into the download mode the port's kind calls for; a port that goes away
// with a reset ends the listening there. Throws BootloaderError when the port cannot be opened.
std::vector<HeardStep> listen_to_port(const QString& port, int baud,
                                      std::chrono::milliseconds listen);

} // namespace orvanta
