#pragma once
// backup and restore of several devices at once: "backup --port P1 --port P2 ... | --all" and
// "restore --port P1 ... | --all --latest". One worker thread and one bootloader session per
// device; each device's backup or restore is the core's own, with its checks and texts, and
// its fault stays its own. Progress per device on standard error, a summary table (or, with
// --json, one object with a "devices" list) on standard output. Main thread only.

#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta::cli {

// Whether `args` (without the program's name) ask for a run of several devices: backup with
// more than one --port or with --all, restore with --latest. --help and --version never do.
bool is_fleet_run(const QStringList& args);

// The run `args` ask for, from parsing to the exit status: 0 when every device succeeded, 1
// when any failed, 2 for bad usage, 128 + the signal's number when a signal stopped a device.
int run_fleet(const QStringList& args);

// The arguments of a run of several devices.
struct FleetArguments {
    QString command; // "backup" or "restore"
    QStringList ports;
    bool all = false;
    bool latest = false;
    std::optional<QString> output;
    bool yes = false;
    bool json = false;
    bool verbose = false;
};

// Parses `args`; an error text for bad usage, or nothing. A port named twice (by the same name,
// or by two names of one device) is bad usage.
std::optional<QString> parse_fleet_arguments(const QStringList& args, FleetArguments& parsed);

} // namespace orvanta::cli
