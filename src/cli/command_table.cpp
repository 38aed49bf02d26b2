#include "cli/command.h"

#include "cli/backup_command.h"
#include "cli/compare_command.h"
#include "cli/doctor_command.h"
#include "cli/info_command.h"
#include "cli/inspect_command.h"
#include "cli/list_command.h"
#include "cli/partition_commands.h"
#include "cli/ports_command.h"
#include "cli/restore_command.h"
#include "cli/verify_command.h"

namespace orvanta::cli {

namespace {

using Kind = CommandOption::Kind;
constexpr Kind Required = Kind::Required;
constexpr Kind Value = Kind::Value;
constexpr Kind Flag = Kind::Flag;

const QString PORT_OPTION = QStringLiteral("--port");
const QString FILE_OPTION = QStringLiteral("--file");
const QString OUTPUT_OPTION = QStringLiteral("--output");
const QString YES_OPTION = QStringLiteral("--yes");
const QString JSON_OPTION = QStringLiteral("--json");
const QString REVEAL_OPTION = QStringLiteral("--reveal");
const QString PARTITION_OPTION = QStringLiteral("--partition");
const QString OUT_OPTION = QStringLiteral("--out");

// inspect reads a file or a device, one of them.
std::optional<QString> file_or_port(const CommandArguments& arguments) {
    const bool file = arguments.values.contains(FILE_OPTION);
    const bool port = arguments.values.contains(PORT_OPTION);
    if (file == port) {
        return file ? QStringLiteral("'inspect' takes a FILE or '--port', not both")
                    : QStringLiteral("'inspect' needs a FILE");
    }
    return std::nullopt;
}

// extract takes its FILE as a plain argument, and always a partition's name.
std::optional<QString> file_and_partition(const CommandArguments& arguments) {
    if (!arguments.values.contains(FILE_OPTION)) {
        return QStringLiteral("'extract' needs a FILE");
    }
    if (!arguments.values.contains(PARTITION_OPTION)) {
        return QStringLiteral("'extract' needs '--partition'");
    }
    return std::nullopt;
}

// --help: what comes before the commands' lines, and what comes after them.
const char* const USAGE_HEAD = R"(Usage: orvanta-backup-cli <command> [options]

Backs up and restores the whole SPI flash of an ESP32-based Orvanta device over its USB serial
port. A backup is bound to the device's MAC address and restores only to that device.

Commands:
)";
const char* const USAGE_TAIL = R"(
Options:
  -h, --help                          Show this text.
  --version                           Show the version.
  -v, --verbose                       Trace every command and reply exchanged with the chip
                                      (opcode, length, status, time; flash data abbreviated)
                                      on standard error, for a support request.
  --reveal                            inspect, compare: show the values of keys whose name
                                      holds pass, psk, secret or token; without it they show
                                      as (hidden).
  --json                              info, backup, restore, inspect, extract, compare, list,
                                      doctor: write one JSON object with the results to
                                      standard output; the human text goes to standard error.

PORT is any serial device path (/dev/ttyUSB0, /dev/cu.usbserial-0001, COM3, a pseudo-terminal),
or rfc2217://HOST:PORT for a port served over the network by an RFC 2217 server such as ser2net
(accepter telnet(rfc2217),tcp(nodelay),PORT). RFC 2217 has no authentication: serve it only on a
trusted network or through an SSH tunnel.
Results go to standard output; progress, diagnostics and failures to standard error.

Ctrl-C stops a backup at its next chunk and says what it left on disk. Before a restore
changes the flash, Ctrl-C stops it with the flash unchanged. Once a restore has begun erasing,
the first Ctrl-C says what stopping means for the device and a second one within 5 seconds
stops it after the 64 KiB region being written, then prints the command that repairs the
device. While a backup or a restore checks its result, it finishes. SIGTERM and SIGHUP (a
service manager, a logout, a closed terminal) stop the same way without asking. Before a
backup or a restore starts, and during ports, info and verify, each of them ends the program
at once. With several devices each signal stops every device the way it stops alone.

Several devices: exit status 0 when every one succeeded, 1 when any failed; one device's fault
never stops the others. A port given twice is refused before anything starts.

Exit status:
  0    success
  1    failure, or the restore was not confirmed
  2    bad usage
  3    compare: the device differs from the backup
  130  stopped by Ctrl-C (SIGINT)
  129  stopped by SIGHUP
  143  stopped by SIGTERM
)";

} // namespace

std::optional<QString> CommandArguments::optional_value(const QString& option) const {
    if (!values.contains(option)) {
        return std::nullopt;
    }
    return values.value(option);
}

const CommandOption* Command::option(const QString& name) const {
    for (const CommandOption& candidate : options) {
        if (candidate.name == name) {
            return &candidate;
        }
    }
    return nullptr;
}

// The one list of commands: name, options, --help lines, run.
const QList<Command>& command_table() {
    static const QList<Command> TABLE{
        {QStringLiteral("ports"),
         {},
         QString(),
         R"(  ports                               List serial ports that look like an ESP32 USB bridge,
                                      then the remote ports listed in
                                      ~/.config/orvanta-backup/remote-ports.
)",
         [](const CommandArguments& /*arguments*/) {
             return command_ports();
         }},
        {QStringLiteral("info"),
         {{PORT_OPTION, Required}, {JSON_OPTION, Flag}},
         QString(),
         R"(  info --port PORT                    Read the chip type, MAC address, flash size, crystal and
                                      security features (flash encryption, secure boot, Secure
                                      Download Mode).
)",
         [](const CommandArguments& arguments) {
             return command_info(arguments.value(PORT_OPTION));
         }},
        {QStringLiteral("backup"),
         {{PORT_OPTION, Required}, {OUTPUT_OPTION, Value}, {JSON_OPTION, Flag}},
         QString(),
         R"(  backup --port PORT [--output DIR]   Copy the whole flash into a new backup folder inside DIR
                                      (default: ~/Documents/OrvantaBackups).
  backup --port P1 --port P2 ... | --all [--output DIR]
                                      Back up several devices at once, each exactly as one.
                                      --all takes every port 'ports' lists and says which.
                                      Progress lines name their port; standard output gets a
                                      table (port, MAC, result, set, time, reason) and a count.
)",
         [](const CommandArguments& arguments) {
             return command_backup(arguments.value(PORT_OPTION),
                                   arguments.optional_value(OUTPUT_OPTION), arguments.terminal);
         }},
        {QStringLiteral("restore"),
         {{PORT_OPTION, Required},
          {FILE_OPTION, Required},
          {PARTITION_OPTION, Value},
          {YES_OPTION, Flag},
          {JSON_OPTION, Flag}},
         QString(),
         R"(  restore --port PORT --file FILE [--yes]
                                      Erase the device and write FILE (a firmware_full.bin
                                      next to its backup_info.txt) back to it. Refused unless
                                      the device's MAC matches the backup. Asks for
                                      confirmation unless --yes is given.
  restore --port PORT --file FILE --partition NAME[,NAME...] [--yes]
                                      Put back only the named partitions of FILE (names as
                                      inspect shows them: nvs, ota_0, ...) and leave the rest
                                      of the flash as it is. Refused unless the device's own
                                      partition table matches the backup's; the bootloader and
                                      the partition table come back with a whole restore only.
  restore --port P1 ... | --all --latest [--output DIR] [--yes]
                                      Restore each device, all at once (one port works too),
                                      from the newest complete set of its own MAC in DIR. A
                                      device without one is refused by name; the others go on.
                                      One confirmation lists every device and its set.
)",
         [](const CommandArguments& arguments) {
             return command_restore(arguments.value(PORT_OPTION), arguments.value(FILE_OPTION),
                                    arguments.optional_value(PARTITION_OPTION),
                                    arguments.flag(YES_OPTION), arguments.terminal);
         }},
        {QStringLiteral("verify"),
         {{FILE_OPTION, Required}},
         QString(),
         R"(  verify --file FILE                  Check FILE against the MD5 recorded in its backup_info.txt.
)",
         [](const CommandArguments& arguments) {
             return command_verify(arguments.value(FILE_OPTION));
         }},
        {QStringLiteral("inspect"),
         {{FILE_OPTION, Value}, {PORT_OPTION, Value}, {REVEAL_OPTION, Flag}, {JSON_OPTION, Flag}},
         FILE_OPTION,
         R"(  inspect FILE [--reveal]             Show what FILE (a firmware_full.bin, or a backup folder)
                                      holds: bootloader, partition table, each app's project,
                                      version and ESP-IDF, which OTA slot boots, and each NVS
                                      partition's keys (namespace, key, type, value). Reads the
                                      file only. Exit status 0 when it was read, 1 when not.
  inspect --port PORT [--reveal]      Read the device's partition table and NVS partitions
                                      only, and show them the same way (nothing is written, no
                                      backup is made).
)",
         [](const CommandArguments& arguments) {
             if (arguments.values.contains(PORT_OPTION)) {
                 return command_inspect_port(arguments.value(PORT_OPTION),
                                             arguments.flag(REVEAL_OPTION), arguments.terminal);
             }
             return command_inspect(arguments.value(FILE_OPTION), arguments.flag(REVEAL_OPTION));
         },
         file_or_port},
        {QStringLiteral("extract"),
         {{FILE_OPTION, Value},
          {PARTITION_OPTION, Value},
          {OUT_OPTION, Value},
          {JSON_OPTION, Flag}},
         FILE_OPTION,
         R"(  extract FILE --partition NAME [--out PATH]
                                      Write one partition's bytes out of FILE (a
                                      firmware_full.bin, or a backup folder) to PATH (default:
                                      NAME.bin), with its offset, size and MD5. Never replaces
                                      an existing file. Reads the file only.
)",
         [](const CommandArguments& arguments) {
             return command_extract(arguments.value(FILE_OPTION), arguments.value(PARTITION_OPTION),
                                    arguments.optional_value(OUT_OPTION));
         },
         file_and_partition},
        {QStringLiteral("compare"),
         {{PORT_OPTION, Required},
          {FILE_OPTION, Required},
          {REVEAL_OPTION, Flag},
          {JSON_OPTION, Flag}},
         QString(),
         R"(  compare --port PORT --file FILE [--reveal]
                                      Tell whether the device still holds the backup FILE, by
                                      the chip's MD5 of each 64 KiB region (no flash data is
                                      read); names the regions and partitions that differ,
                                      and, where an NVS partition differs, reads it and names
                                      the keys added, removed or changed (namespace/key).
                                      Exit status 0 identical, 3 different, 1 failure.
)",
         [](const CommandArguments& arguments) {
             return command_compare(arguments.value(PORT_OPTION), arguments.value(FILE_OPTION),
                                    arguments.terminal, arguments.flag(REVEAL_OPTION));
         }},
        {QStringLiteral("list"),
         {{OUTPUT_OPTION, Value}, {JSON_OPTION, Flag}},
         QString(),
         R"(  list [--output DIR]                 List the backups in DIR (default:
                                      ~/Documents/OrvantaBackups) by device MAC: time, chip,
                                      flash size, complete/damaged/incomplete, firmware.
)",
         [](const CommandArguments& arguments) {
             return command_list(arguments.optional_value(OUTPUT_OPTION));
         }},
        {QStringLiteral("doctor"),
         {{PORT_OPTION, Required}, {JSON_OPTION, Flag}},
         QString(),
         R"(  doctor --port PORT                  When a device does not answer, say why: checks in order
                                      that PORT is there, that you may open it, which program
                                      holds it, the USB bridge, what the port carries before
                                      and after each reset (the ROM's boot mode and reset
                                      cause, a firmware that runs, resets in a loop or browns
                                      out), SYNC, the chip's facts and the highest rate that
                                      holds. Exit status 0 when the device answers, 1 if not.
)",
         [](const CommandArguments& arguments) {
             return command_doctor(arguments.value(PORT_OPTION));
         }},
    };
    return TABLE;
}

const Command* find_command(const QString& name) {
    for (const Command& command : command_table()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

QString usage_text() {
    QString text = QString::fromUtf8(USAGE_HEAD);
    for (const Command& command : command_table()) {
        text += QString::fromUtf8(command.usage);
    }
    return text + QString::fromUtf8(USAGE_TAIL);
}

} // namespace orvanta::cli
