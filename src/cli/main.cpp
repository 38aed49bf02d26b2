// orvanta-backup-cli: the backup tool's core for scripts and headless machines. Results go to
// standard output; progress, diagnostics, warnings and failures to standard error. Exit status:
// 0 success, 1 failure, 2 bad usage, 3 when compare found differences, 128 + the signal's number
// when Ctrl-C (130), SIGHUP (129) or SIGTERM (143) ended the run.

#include "cli/backup_command.h"
#include "cli/compare_command.h"
#include "cli/console.h"
#include "cli/doctor_command.h"
#include "cli/info_command.h"
#include "cli/inspect_command.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/list_command.h"
#include "cli/ports_command.h"
#include "cli/restore_command.h"
#include "cli/verify_command.h"
#include "core/link_store.h"
#include "core/utils.h"
#include "orvanta/version.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMap>
#include <QStringList>

#include <cstdio>
#include <optional>
#include <stdexcept>
#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

using namespace orvanta;
using namespace orvanta::cli;

namespace {

const char* const USAGE = R"(Usage: orvanta-backup-cli <command> [options]

Backs up and restores the whole SPI flash of an ESP32-based Orvanta device over its USB serial
port. A backup is bound to the device's MAC address and restores only to that device.

Commands:
  ports                               List serial ports that look like an ESP32 USB bridge,
                                      then the remote ports listed in
                                      ~/.config/orvanta-backup/remote-ports.
  info --port PORT                    Read the chip type, MAC address, flash size, crystal and
                                      security features (flash encryption, secure boot, Secure
                                      Download Mode).
  backup --port PORT [--output DIR]   Copy the whole flash into a new backup folder inside DIR
                                      (default: ~/Documents/OrvantaBackups).
  restore --port PORT --file FILE [--yes]
                                      Erase the device and write FILE (a firmware_full.bin
                                      next to its backup_info.txt) back to it. Refused unless
                                      the device's MAC matches the backup. Asks for
                                      confirmation unless --yes is given.
  verify --file FILE                  Check FILE against the MD5 recorded in its backup_info.txt.
  inspect FILE [--reveal]             Show what FILE (a firmware_full.bin, or a backup folder)
                                      holds: bootloader, partition table, each app's project,
                                      version and ESP-IDF, which OTA slot boots, and each NVS
                                      partition's keys (namespace, key, type, value). Reads the
                                      file only. Exit status 0 when it was read, 1 when not.
  inspect --port PORT [--reveal]      Read the device's partition table and NVS partitions
                                      only, and show them the same way (nothing is written, no
                                      backup is made).
  compare --port PORT --file FILE [--reveal]
                                      Tell whether the device still holds the backup FILE, by
                                      the chip's MD5 of each 64 KiB region (no flash data is
                                      read); names the regions and partitions that differ,
                                      and, where an NVS partition differs, reads it and names
                                      the keys added, removed or changed (namespace/key).
                                      Exit status 0 identical, 3 different, 1 failure.
  list [--output DIR]                 List the backups in DIR (default:
                                      ~/Documents/OrvantaBackups) by device MAC: time, chip,
                                      flash size, complete/damaged/incomplete, firmware.
  doctor --port PORT                  When a device does not answer, say why: checks in order
                                      that PORT is there, that you may open it, which program
                                      holds it, the USB bridge, what the port carries before
                                      and after each reset (the ROM's boot mode and reset
                                      cause, a firmware that runs, resets in a loop or browns
                                      out), SYNC, the chip's facts and the highest rate that
                                      holds. Exit status 0 when the device answers, 1 if not.

Options:
  -h, --help                          Show this text.
  --version                           Show the version.
  -v, --verbose                       Trace every command and reply exchanged with the chip
                                      (opcode, length, status, time; flash data abbreviated)
                                      on standard error, for a support request.
  --reveal                            inspect, compare: show the values of keys whose name
                                      holds pass, psk, secret or token; without it they show
                                      as (hidden).
  --json                              info, backup, restore, inspect, compare, list, doctor:
                                      write one JSON object with the results to standard
                                      output; the human text goes to standard error.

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
at once.

Exit status:
  0    success
  1    failure, or the restore was not confirmed
  2    bad usage
  3    compare: the device differs from the backup
  130  stopped by Ctrl-C (SIGINT)
  129  stopped by SIGHUP
  143  stopped by SIGTERM
)";

int usage_error(const QString& text) {
    err(QStringLiteral("orvanta-backup-cli: ") + text);
    err(QStringLiteral("Run 'orvanta-backup-cli --help' for usage."));
    return EXIT_USAGE;
}

struct Arguments {
    QString command;
    QMap<QString, QString> values; // --port, --output, --file
    bool yes = false;
    bool reveal = false;
    bool json = false;
    bool help = false;
    bool version = false;
    bool verbose = false;
};

// Parses "<command> [--name value | --name=value | --yes]"; returns an error text or nothing.
std::optional<QString> parse(const QStringList& args, Arguments& parsed) {
    static const QMap<QString, QStringList> OPTIONS{
        {QStringLiteral("ports"), {}},
        {QStringLiteral("info"), {QStringLiteral("--port"), QStringLiteral("--json")}},
        {QStringLiteral("backup"),
         {QStringLiteral("--port"), QStringLiteral("--output"), QStringLiteral("--json")}},
        {QStringLiteral("restore"),
         {QStringLiteral("--port"), QStringLiteral("--file"), QStringLiteral("--yes"),
          QStringLiteral("--json")}},
        {QStringLiteral("verify"), {QStringLiteral("--file")}},
        {QStringLiteral("inspect"),
         {QStringLiteral("--file"), QStringLiteral("--port"), QStringLiteral("--reveal"),
          QStringLiteral("--json")}},
        {QStringLiteral("compare"),
         {QStringLiteral("--port"), QStringLiteral("--file"), QStringLiteral("--reveal"),
          QStringLiteral("--json")}},
        {QStringLiteral("list"), {QStringLiteral("--output"), QStringLiteral("--json")}},
        {QStringLiteral("doctor"), {QStringLiteral("--port"), QStringLiteral("--json")}},
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            parsed.help = true;
            return std::nullopt;
        }
        if (arg == QLatin1String("--version")) {
            parsed.version = true;
            return std::nullopt;
        }
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            parsed.verbose = true;
            continue;
        }
        if (!arg.startsWith(QLatin1String("-"))) {
            // inspect takes its FILE as a plain argument too.
            if (parsed.command == QLatin1String("inspect") &&
                !parsed.values.contains(QStringLiteral("--file"))) {
                parsed.values.insert(QStringLiteral("--file"), arg);
                continue;
            }
            if (!parsed.command.isEmpty()) {
                return QStringLiteral("unexpected argument '%1'").arg(arg);
            }
            if (!OPTIONS.contains(arg)) {
                return QStringLiteral("unknown command '%1'").arg(arg);
            }
            parsed.command = arg;
            continue;
        }
        if (parsed.command.isEmpty()) {
            return QStringLiteral("the command comes first, before '%1'").arg(arg);
        }
        QString name = arg;
        std::optional<QString> value;
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        if (equals > 0) {
            name = arg.left(equals);
            value = arg.mid(equals + 1);
        }
        if (!OPTIONS.value(parsed.command).contains(name)) {
            return QStringLiteral("'%1' does not take the option '%2'").arg(parsed.command, name);
        }
        if (name == QLatin1String("--yes") || name == QLatin1String("--json") ||
            name == QLatin1String("--reveal")) {
            if (value) {
                return QStringLiteral("'%1' takes no value").arg(name);
            }
            (name == QLatin1String("--yes")      ? parsed.yes
             : name == QLatin1String("--reveal") ? parsed.reveal
                                                 : parsed.json) = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                return QStringLiteral("'%1' needs a value").arg(name);
            }
            value = args.at(++i);
        }
        if (value->isEmpty()) {
            return QStringLiteral("'%1' needs a non-empty value").arg(name);
        }
        if (parsed.values.contains(name)) {
            return QStringLiteral("'%1' is given twice").arg(name);
        }
        parsed.values.insert(name, *value);
    }
    if (parsed.command.isEmpty()) {
        return QStringLiteral("no command given");
    }
    if (parsed.command == QLatin1String("inspect")) {
        // A file or a device, one of them.
        const bool file = parsed.values.contains(QStringLiteral("--file"));
        const bool port = parsed.values.contains(QStringLiteral("--port"));
        if (file == port) {
            return file ? QStringLiteral("'inspect' takes a FILE or '--port', not both")
                        : QStringLiteral("'inspect' needs a FILE");
        }
        return std::nullopt;
    }
    for (const QString& required : {QStringLiteral("--port"), QStringLiteral("--file")}) {
        if (OPTIONS.value(parsed.command).contains(required) && !parsed.values.contains(required)) {
            return QStringLiteral("'%1' needs '%2'").arg(parsed.command, required);
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();

    Arguments parsed;
    if (const auto error = parse(args, parsed)) {
        return usage_error(*error);
    }
    if (parsed.help) {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (parsed.version) {
        out(QStringLiteral("orvanta-backup-cli " ORVANTA_VERSION));
        return EXIT_OK;
    }
    if (parsed.verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("orvanta.wire.debug=true"));
        qSetMessagePattern(QStringLiteral("%{time hh:mm:ss.zzz} %{message}"));
    }
    // The trace goes to standard error line by line; a progress line redrawn in place would
    // break it up.
    const bool terminal = !parsed.verbose && isatty(STDERR_FILENO) == 1;
    // The core's diagnostic lines are not results.
    set_console_to_standard_error(true);
    cli::install_interrupt_handler();
    cli::start_json_output(parsed.command, parsed.json);
    // Each bridge's proved and failed rates, from the runs before this one.
    LinkStore::install_default();
    std::optional<QString> output;
    if (parsed.values.contains(QStringLiteral("--output"))) {
        output = parsed.values.value(QStringLiteral("--output"));
    }
    try {
        if (parsed.command == QLatin1String("ports")) {
            return cli::command_ports();
        }
        if (parsed.command == QLatin1String("info")) {
            return cli::finish_json_output(
                cli::command_info(parsed.values.value(QStringLiteral("--port"))));
        }
        if (parsed.command == QLatin1String("backup")) {
            return cli::finish_json_output(cli::command_backup(
                parsed.values.value(QStringLiteral("--port")), output, terminal));
        }
        if (parsed.command == QLatin1String("restore")) {
            return cli::finish_json_output(cli::command_restore(
                parsed.values.value(QStringLiteral("--port")),
                parsed.values.value(QStringLiteral("--file")), parsed.yes, terminal));
        }
        if (parsed.command == QLatin1String("inspect")) {
            return cli::finish_json_output(
                parsed.values.contains(QStringLiteral("--port"))
                    ? cli::command_inspect_port(parsed.values.value(QStringLiteral("--port")),
                                                parsed.reveal, terminal)
                    : cli::command_inspect(parsed.values.value(QStringLiteral("--file")),
                                           parsed.reveal));
        }
        if (parsed.command == QLatin1String("compare")) {
            return cli::finish_json_output(cli::command_compare(
                parsed.values.value(QStringLiteral("--port")),
                parsed.values.value(QStringLiteral("--file")), terminal, parsed.reveal));
        }
        if (parsed.command == QLatin1String("list")) {
            return cli::finish_json_output(cli::command_list(output));
        }
        if (parsed.command == QLatin1String("doctor")) {
            return cli::finish_json_output(
                cli::command_doctor(parsed.values.value(QStringLiteral("--port"))));
        }
        return cli::command_verify(parsed.values.value(QStringLiteral("--file")));
    } catch (const std::exception& error) {
        err(QStringLiteral("Error: ") + error_text(error));
        cli::add_json_facts(
            {{QStringLiteral("error"), QStringLiteral("Error: ") + error_text(error)}});
        return cli::finish_json_output(EXIT_FAILED);
    }
}
