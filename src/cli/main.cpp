// orvanta-backup-cli: the backup tool's core for scripts and headless machines. Results go to
// standard output; progress, diagnostics, warnings and failures to standard error. Exit status:
// 0 success, 1 failure, 2 bad usage, 3 when compare found differences, 128 + the signal's number
// when Ctrl-C (130), SIGHUP (129) or SIGTERM (143) ended the run.

#include "cli/compare_command.h"
#include "cli/doctor_command.h"
#include "cli/inspect_command.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/list_command.h"
#include "cli/partition_commands.h"
#include "cli/progress_display.h"
#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/link_store.h"
#include "core/utils.h"
#include "orvanta/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

using namespace orvanta;
using orvanta::cli::InterruptMode;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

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
  restore --port PORT --file FILE --partition NAME[,NAME...] [--yes]
                                      Put back only the named partitions of FILE (names as
                                      inspect shows them: nvs, ota_0, ...) and leave the rest
                                      of the flash as it is. Refused unless the device's own
                                      partition table matches the backup's; the bootloader and
                                      the partition table come back with a whole restore only.
  verify --file FILE                  Check FILE against the MD5 recorded in its backup_info.txt.
  inspect FILE [--reveal]             Show what FILE (a firmware_full.bin, or a backup folder)
                                      holds: bootloader, partition table, each app's project,
                                      version and ESP-IDF, which OTA slot boots, and each NVS
                                      partition's keys (namespace, key, type, value). Reads the
                                      file only. Exit status 0 when it was read, 1 when not.
  inspect --port PORT [--reveal]      Read the device's partition table and NVS partitions
                                      only, and show them the same way (nothing is written, no
                                      backup is made).
  extract FILE --partition NAME [--out PATH]
                                      Write one partition's bytes out of FILE (a
                                      firmware_full.bin, or a backup folder) to PATH (default:
                                      NAME.bin), with its offset, size and MD5. Never replaces
                                      an existing file. Reads the file only.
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

void out(const QString& text) {
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void err(const QString& text) {
    std::fflush(stdout);
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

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
         {QStringLiteral("--port"), QStringLiteral("--file"), QStringLiteral("--partition"),
          QStringLiteral("--yes"), QStringLiteral("--json")}},
        {QStringLiteral("extract"),
         {QStringLiteral("--file"), QStringLiteral("--partition"), QStringLiteral("--out"),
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
            // inspect and extract take their FILE as a plain argument too.
            if ((parsed.command == QLatin1String("inspect") ||
                 parsed.command == QLatin1String("extract")) &&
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
            return parsed.command == QLatin1String("extract")
                       ? QStringLiteral("'extract' needs a FILE")
                       : QStringLiteral("'%1' needs '%2'").arg(parsed.command, required);
        }
    }
    if (parsed.command == QLatin1String("extract") &&
        !parsed.values.contains(QStringLiteral("--partition"))) {
        return QStringLiteral("'extract' needs '--partition'");
    }
    return std::nullopt;
}

int command_ports() {
    const QList<SerialPort> ports = DeviceManager().detect_ports();
    if (ports.isEmpty()) {
        // A message, not a port: standard output stays empty for a script that reads it.
        err(QStringLiteral("No devices found. Plug the device in with a data cable; a port that "
                           "is not listed can still be given to --port."));
        return EXIT_OK;
    }
    for (const SerialPort& port : ports) {
        out(QStringLiteral("%1 - %2 [%3]").arg(port.device, port.description, port.hwid));
    }
    return EXIT_OK;
}

// Sessions whose line-rate note goes to standard error with the other diagnostics: standard
// output carries results only.
LinkPolicy cli_policy() {
    LinkPolicy policy;
    policy.report = err;
    return policy;
}

// One backup or restore under the signal handler: the handler's mode follows the operation's
// phase, and a signal asks this control to stop.
class ControlledRun {
public:
    explicit ControlledRun(InterruptMode (*mode_for)(Phase)) {
        control_.on_phase = [mode_for](Phase phase) {
            // The mode changes before the core looks at the stop request again: a signal in
            // between is taken in the mode of the phase that is about to act.
            cli::set_interrupt_mode(mode_for(phase));
        };
        // The control first: a signal in the new mode always has an operation to stop.
        cli::set_operation(&control_);
        cli::set_interrupt_mode(mode_for(Phase::Idle));
    }
    ~ControlledRun() {
        // The outcome is being reported: a signal now changes nothing.
        cli::set_interrupt_mode(InterruptMode::Ended);
        cli::set_operation(nullptr);
    }
    ControlledRun(const ControlledRun&) = delete;
    ControlledRun& operator=(const ControlledRun&) = delete;

    OperationControl* control() { return &control_; }
    // Whether the operation ended because a signal asked it to stop.
    bool stopped() const { return control_.stopped(); }
    // 128 + the number of the signal that stopped it.
    static int exit_status() {
        const int signal_number = cli::stop_signal();
        return signal_number != 0 ? cli::signal_exit_status(signal_number) : cli::EXIT_INTERRUPTED;
    }

private:
    OperationControl control_;
};

// Reads the device's facts as the window does before any backup or restore.
std::optional<ChipInfo> read_device(DeviceManager& devices, const QString& port) {
    err(QStringLiteral("Reading device info on %1...").arg(port));
    const std::optional<ChipInfo> info = devices.get_chip_info(port);
    cli::json_device(port, info);
    if (!info && devices.last_failure_may_be_the_port()) {
        err(QStringLiteral("Failed to read device info on %1: check the port, the cable, and that "
                           "no other program uses the port.")
                .arg(port));
    } else if (!info) {
        // The reason above is the whole story: the port is not at fault.
        err(QStringLiteral("Failed to read device info on %1.").arg(port));
    }
    return info;
}

int command_info(const QString& port) {
    DeviceManager devices(session_factory(cli_policy()));
    const std::optional<ChipInfo> info = read_device(devices, port);
    if (!info) {
        return EXIT_FAILED;
    }
    out(QStringLiteral("Port:        %1").arg(port));
    out(QStringLiteral("Chip type:   %1").arg(info->chip_type));
    out(QStringLiteral("MAC address: %1").arg(info->mac_address));
    out(QStringLiteral("Flash size:  %1MB (%2 bytes)")
            .arg(info->flash_size / 1048576)
            .arg(info->flash_size));
    out(QStringLiteral("Crystal:     %1 MHz").arg(info->crystal_freq));
    out(QStringLiteral("Security:    %1").arg(security_text(info->security)));
    return EXIT_OK;
}

int command_backup(const QString& port, const std::optional<QString>& output, bool terminal) {
    DeviceManager devices(session_factory(cli_policy()));
    if (!read_device(devices, port)) {
        return EXIT_FAILED;
    }
    std::optional<BackupManager> backups;
    try {
        backups.emplace(output, session_factory(cli_policy()), cli_policy());
    } catch (const std::exception& error) {
        err(QStringLiteral("Backup failed: ") + error_text(error));
        return EXIT_FAILED;
    }
    const QVariantMap summary = devices.get_device_summary();
    cli::ProgressDisplay display(terminal);
    BackupResult result;
    bool stopped = false;
    {
        ControlledRun run(cli::backup_mode);
        result = backups->backup_flash(
            port, summary,
            [&display](qint64 done, qint64 total, const QString& message) {
                display.report(done, total, message);
            },
            115200, run.control());
        stopped = !result.success && run.stopped();
    }
    display.finish();
    cli::json_backup(port, result);
    // The failure text, which names what the backup left on disk, was the last report.
    if (stopped) {
        return ControlledRun::exit_status();
    }
    if (!result.success) {
        return EXIT_FAILED;
    }
    out(QStringLiteral("Backup file: %1").arg(result.backup_path));
    out(QStringLiteral("Info file:   %1").arg(result.info_path));
    out(QStringLiteral("Size:        %1 (%2 bytes)")
            .arg(format_size(result.file_size))
            .arg(result.file_size));
    out(QStringLiteral("MD5:         %1").arg(result.md5_checksum));
    return EXIT_OK;
}

// Asks on the terminal; only "yes" goes on. End of input cancels.
bool confirm_restore(const QString& device_mac, const QString& backup_mac, const QString& file) {
    err(QString::fromUtf8(
            "\u26A0\uFE0F  This will COMPLETELY ERASE the device flash and write the backup.\n"
            "   Device MAC: %1\n   Backup MAC: %2\n   Restore file: %3\n"
            "   Do NOT disconnect the device during the restore.")
            .arg(device_mac, backup_mac, file));
    err(QStringLiteral("Type 'yes' to continue, anything else cancels: "));
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return QString::fromStdString(answer).trimmed().compare(QLatin1String("yes"),
                                                            Qt::CaseInsensitive) == 0;
}

// `argument` as one word of a shell command line, quoted only when it must be.
QString shell_word(const QString& argument) {
#ifdef Q_OS_WIN
    if (!argument.isEmpty() &&
        !argument.contains(QRegularExpression(QStringLiteral("[\\s\"&|<>^%]")))) {
        return argument;
    }
    return QLatin1Char('"') + argument + QLatin1Char('"');
#else
    static const QRegularExpression PLAIN(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (PLAIN.match(argument).hasMatch()) {
        return argument;
    }
    QString quoted = argument;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
#endif
}

// The command that runs the same restore again.
QString repair_command(const QString& port, const QString& file) {
    return QStringLiteral("  orvanta-backup-cli restore --port %1 --file %2")
        .arg(shell_word(port),
             shell_word(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath())));
}

// Why `file` cannot be the image to restore or verify, with what to give instead, or nothing.
// `failed` is "Restore failed" or "Verification failed".
std::optional<QString> image_file_problem(const QString& file, const QString& failed) {
    const QFileInfo image(file);
    if (image.isDir()) {
        const QFileInfo inside(QDir(file).filePath(QStringLiteral("firmware_full.bin")));
        if (inside.isFile()) {
            return QStringLiteral("%1: %2 is a folder, not a backup image. Give the image inside "
                                  "it: --file %3")
                .arg(failed, QDir::toNativeSeparators(file),
                     shell_word(QDir::toNativeSeparators(inside.filePath())));
        }
        return QStringLiteral("%1: %2 is a folder, not a backup image, and it holds no "
                              "firmware_full.bin. Give the firmware_full.bin inside a backup "
                              "set's folder (named after the device's MAC and the time of the "
                              "backup).")
            .arg(failed, QDir::toNativeSeparators(file));
    }
    if (!image.exists()) {
        return QStringLiteral("%1: the backup file %2 does not exist. Check the path; a backup's "
                              "image is the firmware_full.bin inside its set's folder.")
            .arg(failed, QDir::toNativeSeparators(file));
    }
    if (!image.isFile()) {
        return QStringLiteral("%1: %2 is not a regular file. Give the firmware_full.bin inside a "
                              "backup set's folder.")
            .arg(failed, QDir::toNativeSeparators(file));
    }
    return std::nullopt;
}

int command_restore(const QString& port, const QString& file,
                    const std::optional<QString>& partitions, bool yes, bool terminal) {
    if (const auto problem = image_file_problem(file, QStringLiteral("Restore failed"))) {
        err(*problem);
        return EXIT_FAILED;
    }
    // Names the set does not have are refused before the device is touched.
    if (partitions && cli::refuse_partition_request(port, file, cli::partition_list(*partitions))) {
        return EXIT_FAILED;
    }
    DeviceManager devices(session_factory(cli_policy()));
    const std::optional<ChipInfo> info = read_device(devices, port);
    if (!info) {
        return EXIT_FAILED;
    }
    if (partitions) {
        return cli::command_restore_partitions(port, file, cli::partition_list(*partitions), *info,
                                               yes, terminal);
    }
    BackupManager backups(QFileInfo(file).absolutePath(), session_factory(cli_policy()),
                          cli_policy());
    cli::ProgressDisplay display(terminal);
    const auto progress = [&display](qint64 done, qint64 total, const QString& message) {
        display.report(done, total, message);
    };

    // The checks restore_flash makes come first here too, so that nothing is asked in vain.
    const auto [match, backup_mac] =
        backups.verify_device_mac(QFileInfo(file).path(), info->mac_address);
    if (!match) {
        const RestoreResult result = backups.restore_flash(port, file, *info, progress);
        cli::json_restore(port, file, result.restored, result.error_message.value_or(QString()));
        return result.restored ? EXIT_OK : EXIT_FAILED;
    }
    if (const auto refusal = backups.check_restore_image(file, *info)) {
        err(QStringLiteral("Restore failed: ") + *refusal);
        cli::json_restore(port, file, false, QStringLiteral("Restore failed: ") + *refusal);
        return EXIT_FAILED;
    }
    if (!yes && !confirm_restore(info->mac_address, backup_mac.value_or(QString()),
                                 QFileInfo(file).fileName())) {
        err(QStringLiteral("Restore cancelled; the device was not touched."));
        return EXIT_FAILED;
    }
    RestoreResult result;
    bool stopped = false;
    {
        ControlledRun run(cli::restore_mode);
        result = backups.restore_flash(port, file, *info, progress, 115200, false, run.control());
        stopped = !result.restored && run.stopped();
    }
    display.finish();
    // The failure text says whether and how the flash was changed.
    cli::json_restore(port, file, result.restored, result.error_message.value_or(QString()));
    if (stopped) {
        // A stop asked before the restore entered its erase is taken before the first change;
        // one asked during the erase or the writes, after the region being written.
        if (cli::stop_mode() == InterruptMode::ConfirmRestore) {
            err(QStringLiteral("Run the same restore again to repair it:"));
            err(repair_command(port, file));
        }
        return ControlledRun::exit_status();
    }
    if (!result.restored) {
        if (result.writes_begun) {
            err(QStringLiteral("To write the image to the device, run the same restore again "
                               "once the device answers:"));
            err(repair_command(port, file));
        }
        return EXIT_FAILED;
    }
    out(QStringLiteral("Restore complete: %1 written to %2; the device restarts into it.")
            .arg(QFileInfo(file).fileName(), port));
    return EXIT_OK;
}

int command_verify(const QString& file) {
    if (const auto problem = image_file_problem(file, QStringLiteral("Verification failed"))) {
        err(*problem);
        return EXIT_FAILED;
    }
    const QFileInfo image(file);
    const BackupManager backups(image.absolutePath());
    const QString info_path =
        QDir::toNativeSeparators(QDir(image.path()).filePath(QStringLiteral("backup_info.txt")));
    if (!QFileInfo::exists(info_path)) {
        err(QStringLiteral("Verification failed: there is no information file next to %1 (%2 is "
                           "missing), so there is no recorded MD5 checksum to check the image "
                           "against. Give the firmware_full.bin that sits in its backup set's "
                           "folder beside its backup_info.txt.")
                .arg(QDir::toNativeSeparators(file), info_path));
        return EXIT_FAILED;
    }
    const auto info = backups.read_backup_info(image.path());
    if (!info) {
        err(QStringLiteral("Verification failed: %1 cannot be read, so there is no recorded MD5 "
                           "checksum to check the image against. %2")
                .arg(info_path, backups.backup_info_problem(image.path()).value_or(QString())));
        return EXIT_FAILED;
    }
    const QString expected = info->value(QStringLiteral("MD5 Checksum"));
    if (expected.isEmpty()) {
        err(QStringLiteral("Verification failed: %1 records no MD5 Checksum, so the image cannot "
                           "be checked. The information file is damaged or was not written by "
                           "this tool; make a new backup of the device.")
                .arg(info_path));
        return EXIT_FAILED;
    }
    if (!backups.verify_backup(file, expected)) {
        err(QString::fromUtf8(
                "\u2717 %1 does not match the MD5 Checksum %2 of its backup_info.txt: the image "
                "was changed or damaged after the backup. Do not restore it; use another backup "
                "of the device.")
                .arg(file, expected));
        return EXIT_FAILED;
    }
    out(QString::fromUtf8("\u2713 %1 matches its MD5 Checksum %2").arg(file, expected));
    out(QStringLiteral("MAC Address: %1")
            .arg(info->value(QStringLiteral("MAC Address"), QStringLiteral("Unknown"))));
    return EXIT_OK;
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
            return command_ports();
        }
        if (parsed.command == QLatin1String("info")) {
            return cli::finish_json_output(
                command_info(parsed.values.value(QStringLiteral("--port"))));
        }
        if (parsed.command == QLatin1String("backup")) {
            return cli::finish_json_output(
                command_backup(parsed.values.value(QStringLiteral("--port")), output, terminal));
        }
        if (parsed.command == QLatin1String("restore")) {
            std::optional<QString> partitions;
            if (parsed.values.contains(QStringLiteral("--partition"))) {
                partitions = parsed.values.value(QStringLiteral("--partition"));
            }
            return cli::finish_json_output(command_restore(
                parsed.values.value(QStringLiteral("--port")),
                parsed.values.value(QStringLiteral("--file")), partitions, parsed.yes, terminal));
        }
        if (parsed.command == QLatin1String("extract")) {
            std::optional<QString> out_path;
            if (parsed.values.contains(QStringLiteral("--out"))) {
                out_path = parsed.values.value(QStringLiteral("--out"));
            }
            return cli::finish_json_output(
                cli::command_extract(parsed.values.value(QStringLiteral("--file")),
                                     parsed.values.value(QStringLiteral("--partition")), out_path));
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
        return command_verify(parsed.values.value(QStringLiteral("--file")));
    } catch (const std::exception& error) {
        err(QStringLiteral("Error: ") + error_text(error));
        cli::add_json_facts(
            {{QStringLiteral("error"), QStringLiteral("Error: ") + error_text(error)}});
        return cli::finish_json_output(EXIT_FAILED);
    }
}
