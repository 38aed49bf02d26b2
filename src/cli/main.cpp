// orvanta-backup-cli: the backup tool's core for scripts and headless machines. Results go to
// standard output, progress and errors to standard error. Exit status: 0 success, 1 failure,
// 2 bad usage, 130 interrupted with Ctrl-C.

#include "cli/compare_command.h"
#include "cli/inspect_command.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/list_command.h"
#include "cli/progress_display.h"
#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/utils.h"
#include "orvanta/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMap>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <set>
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

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE = R"(Usage: orvanta-backup-cli <command> [options]

Backs up and restores the whole SPI flash of an ESP32-based Orvanta device over its USB serial
port. A backup is bound to the device's MAC address and restores only to that device.

Commands:
  ports                               List serial ports that look like an ESP32 USB bridge.
  info --port PORT                    Read the chip type, MAC address, flash size and crystal.
  backup --port PORT [--output DIR]   Copy the whole flash into a new backup folder inside DIR
                                      (default: ~/Documents/OrvantaBackups).
  restore --port PORT --file FILE [--yes]
                                      Erase the device and write FILE (a firmware_full.bin
                                      next to its backup_info.txt) back to it. Refused unless
                                      the device's MAC matches the backup. Asks for
                                      confirmation unless --yes is given.
  verify --file FILE                  Check FILE against the MD5 recorded in its backup_info.txt.
  inspect FILE                        Show what FILE (a firmware_full.bin, or a backup folder)
                                      holds: bootloader, partition table, each app's project,
                                      version and ESP-IDF, and which OTA slot boots. Reads the
                                      file only. Exit status 0 when it was read, 1 when not.
  compare --port PORT --file FILE     Tell whether the device still holds the backup FILE, by
                                      the chip's MD5 of each 64 KiB region (no flash data is
                                      read); names the regions and partitions that differ.
                                      Exit status 0 identical, 3 different, 1 failure.
  list [--output DIR]                 List the backups in DIR (default:
                                      ~/Documents/OrvantaBackups) by device MAC: time, chip,
                                      flash size, complete/damaged/incomplete, firmware.

Options:
  -h, --help                          Show this text.
  --version                           Show the version.
  -v, --verbose                       Trace every command and reply exchanged with the chip
                                      (opcode, length, status, time; flash data abbreviated)
                                      on standard error, for a support request.
  --json                              info, backup, restore, inspect, compare, list: write one
                                      JSON object with the results to standard output; the
                                      human text goes to standard error.

PORT is any serial device path (/dev/ttyUSB0, /dev/cu.usbserial-0001, COM3, a pseudo-terminal).
Ctrl-C stops a backup and says what is left on disk. Once a restore has begun erasing, the
first Ctrl-C says what stopping means for the device and a second one within 5 seconds stops.
Exit status: 0 on success, 1 on failure or when cancelled, 2 on bad usage, 130 when
interrupted with Ctrl-C.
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
        {QStringLiteral("inspect"), {QStringLiteral("--file"), QStringLiteral("--json")}},
        {QStringLiteral("compare"),
         {QStringLiteral("--port"), QStringLiteral("--file"), QStringLiteral("--json")}},
        {QStringLiteral("list"), {QStringLiteral("--output"), QStringLiteral("--json")}},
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
        if (name == QLatin1String("--yes") || name == QLatin1String("--json")) {
            if (value) {
                return QStringLiteral("'%1' takes no value").arg(name);
            }
            (name == QLatin1String("--yes") ? parsed.yes : parsed.json) = true;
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
    for (const QString& required : {QStringLiteral("--port"), QStringLiteral("--file")}) {
        if (OPTIONS.value(parsed.command).contains(required) && !parsed.values.contains(required)) {
            return parsed.command == QLatin1String("inspect")
                       ? QStringLiteral("'inspect' needs a FILE")
                       : QStringLiteral("'%1' needs '%2'").arg(parsed.command, required);
        }
    }
    return std::nullopt;
}

int command_ports() {
    const QList<SerialPort> ports = DeviceManager().detect_ports();
    if (ports.isEmpty()) {
        out(QStringLiteral("No devices found"));
        return EXIT_OK;
    }
    for (const SerialPort& port : ports) {
        out(QStringLiteral("%1 - %2 [%3]").arg(port.device, port.description, port.hwid));
    }
    return EXIT_OK;
}

// Thrown from the progress callback to end the core's operation at its next report.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("Interrupted by Ctrl-C") {}
};

// The progress callback of a backup or restore: shows each report, and once Ctrl-C has asked
// for a stop, ends the operation by throwing from every further report until the core reports
// its failure, which is shown. Throwing once is not enough: the core takes an error inside its
// stub start for a stub that failed and goes on. The final report of a finished operation is
// never turned into a failure.
class StoppableProgress {
public:
    StoppableProgress(cli::ProgressDisplay& display, bool restore)
        : display_(display), restore_(restore) {}

    void operator()(qint64 done, qint64 total, const QString& message) {
        if (restore_ && message == QLatin1String("Erasing flash...")) {
            // The mode changes before the stop is checked: a press in between is either a stop
            // before the erase or a press that asks for confirmation, never a stop that the
            // erase overtakes.
            cli::set_interrupt_mode(cli::InterruptMode::ConfirmRestore);
            erase_begun_ = !cli::stop_requested();
        }
        const bool finished = message == QLatin1String("Backup complete!") ||
                              message == QLatin1String("Restore complete!");
        const bool failed = total == 0 && (message.startsWith(QLatin1String("Backup failed: ")) ||
                                           message.startsWith(QLatin1String("Restore failed: ")));
        if (!finished && !failed && cli::stop_requested()) {
            stopped_ = true;
            throw Interrupted();
        }
        display_.report(done, total, message);
    }
    // Whether a report was turned into a stop; the operation's result says whether it ended.
    bool stopped() const { return stopped_; }
    bool erase_begun() const { return erase_begun_; }

private:
    cli::ProgressDisplay& display_;
    bool restore_;
    bool stopped_ = false;
    bool erase_begun_ = false;
};

// Reads the device's facts as the window does before any backup or restore.
std::optional<ChipInfo> read_device(DeviceManager& devices, const QString& port) {
    err(QStringLiteral("Reading device info on %1...").arg(port));
    const std::optional<ChipInfo> info = devices.get_chip_info(port);
    cli::json_device(port, info);
    if (!info) {
        err(QStringLiteral("Failed to read device info on %1: check the port, the cable, and that "
                           "no other program uses the port.")
                .arg(port));
    }
    return info;
}

int command_info(const QString& port) {
    DeviceManager devices;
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
    return EXIT_OK;
}

// The entries of `folder`.
std::set<QString> folder_entries(const QString& folder) {
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    return std::set<QString>(names.cbegin(), names.cend());
}

// What an interrupted backup left in `root`: the sets that appeared since `before`.
void report_left_on_disk(const QString& root, const std::set<QString>& before, qint64 flash_size) {
    QStringList sets;
    for (const QString& name : folder_entries(root)) {
        if (before.count(name) == 0 && QFileInfo(QDir(root).filePath(name)).isDir()) {
            sets << QDir(root).filePath(name);
        }
    }
    if (sets.isEmpty()) {
        err(QStringLiteral("Backup stopped; nothing was written. The device's flash was not "
                           "changed."));
        return;
    }
    for (const QString& set : sets) {
        const QFileInfo image(QDir(set).filePath(QStringLiteral("firmware_full.bin")));
        const bool info = QFileInfo::exists(QDir(set).filePath(QStringLiteral("backup_info.txt")));
        err(QStringLiteral("Backup stopped. Left on disk: %1").arg(QDir::toNativeSeparators(set)));
        if (!image.exists()) {
            err(QStringLiteral("  The folder holds no image yet; delete it."));
        } else if (info) {
            err(QStringLiteral("  It holds a complete backup (firmware_full.bin and "
                               "backup_info.txt)."));
        } else if (image.size() < flash_size) {
            err(QStringLiteral("  firmware_full.bin holds only the first %1 of %2 bytes of the "
                               "flash and there is no backup_info.txt: it is not a backup that "
                               "can be restored. Delete the folder and run the backup again.")
                    .arg(image.size())
                    .arg(flash_size));
        } else {
            err(QStringLiteral("  firmware_full.bin holds all %1 bytes but was not checked "
                               "against the chip, and there is no backup_info.txt: it is not a "
                               "backup that can be restored. Delete the folder and run the "
                               "backup again.")
                    .arg(image.size()));
        }
    }
    err(QStringLiteral("The device's flash was not changed."));
}

// Sessions whose line-rate note goes to standard error with the other diagnostics: standard
// output carries results only.
SessionFactory cli_sessions() {
    LinkPolicy policy;
    policy.report = err;
    return session_factory(policy);
}

int command_backup(const QString& port, const std::optional<QString>& output, bool terminal) {
    DeviceManager devices;
    if (!read_device(devices, port)) {
        return EXIT_FAILED;
    }
    std::optional<BackupManager> backups;
    try {
        backups.emplace(output, cli_sessions());
    } catch (const std::exception& error) {
        err(QStringLiteral("Backup failed: ") + error_text(error));
        return EXIT_FAILED;
    }
    const QVariantMap summary = devices.get_device_summary();
    const QString root = backups->output_directory();
    const std::set<QString> before = folder_entries(root);
    cli::ProgressDisplay display(terminal);
    StoppableProgress progress(display, false);
    cli::set_interrupt_mode(cli::InterruptMode::StopBackup);
    const BackupResult result = backups->backup_flash(
        port, summary, [&progress](qint64 done, qint64 total, const QString& message) {
            progress(done, total, message);
        });
    cli::set_interrupt_mode(cli::InterruptMode::Immediate);
    display.finish();
    cli::json_backup(port, result);
    if (progress.stopped() && !result.success) {
        report_left_on_disk(
            root, before,
            summary.value(QStringLiteral("flash_size"), BackupManager::DEFAULT_FLASH_SIZE)
                .toLongLong());
        return cli::EXIT_INTERRUPTED;
    }
    if (!result.success) {
        // The failure text was the last report already.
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

int command_restore(const QString& port, const QString& file, bool yes, bool terminal) {
    if (!QFileInfo(file).isFile()) {
        err(QStringLiteral("Restore failed: the backup file %1 does not exist.").arg(file));
        return EXIT_FAILED;
    }
    DeviceManager devices;
    const std::optional<ChipInfo> info = read_device(devices, port);
    if (!info) {
        return EXIT_FAILED;
    }
    const QVariantMap chip_info = DeviceManager::to_chip_info_map(*info);
    BackupManager backups(QFileInfo(file).absolutePath(), cli_sessions());
    cli::ProgressDisplay display(terminal);
    const auto progress = [&display](qint64 done, qint64 total, const QString& message) {
        display.report(done, total, message);
    };

    // The checks restore_flash makes come first here too, so that nothing is asked in vain.
    const auto [match, backup_mac] =
        backups.verify_device_mac(QFileInfo(file).path(), info->mac_address);
    if (!match) {
        const bool restored = backups.restore_flash(port, file, chip_info, progress);
        cli::json_restore(port, file, restored, display.last_message());
        return restored ? EXIT_OK : EXIT_FAILED;
    }
    if (const auto refusal = backups.check_restore_image(file, chip_info)) {
        err(QStringLiteral("Restore failed: ") + *refusal);
        cli::json_restore(port, file, false, QStringLiteral("Restore failed: ") + *refusal);
        return EXIT_FAILED;
    }
    if (!yes && !confirm_restore(info->mac_address, backup_mac.value_or(QString()),
                                 QFileInfo(file).fileName())) {
        err(QStringLiteral("Restore cancelled; the device was not touched."));
        return EXIT_FAILED;
    }
    StoppableProgress stoppable(display, true);
    cli::set_interrupt_mode(cli::InterruptMode::StopRestore);
    const bool restored = backups.restore_flash(
        port, file, chip_info, [&stoppable](qint64 done, qint64 total, const QString& message) {
            stoppable(done, total, message);
        });
    cli::set_interrupt_mode(cli::InterruptMode::Immediate);
    display.finish();
    cli::json_restore(port, file, restored, display.last_message());
    if (stoppable.stopped() && !restored) {
        if (stoppable.erase_begun()) {
            err(QStringLiteral("Restore stopped after the erase had begun: the device's flash is "
                               "partly erased or written and holds no working firmware, so the "
                               "device will not start. Run the same restore again to repair it:"));
            err(QStringLiteral("  orvanta-backup-cli restore --port %1 --file %2")
                    .arg(port, QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath())));
        } else {
            err(QStringLiteral("Restore stopped before the flash was erased: the device's flash "
                               "was not changed. Reset or replug the device to start its "
                               "firmware."));
        }
        return cli::EXIT_INTERRUPTED;
    }
    if (!restored) {
        return EXIT_FAILED;
    }
    out(QStringLiteral("Restore complete: %1 written to %2; the device restarts into it.")
            .arg(QFileInfo(file).fileName(), port));
    return EXIT_OK;
}

int command_verify(const QString& file) {
    const QFileInfo image(file);
    if (!image.isFile()) {
        err(QStringLiteral("Verification failed: the backup file %1 does not exist.").arg(file));
        return EXIT_FAILED;
    }
    const BackupManager backups(image.absolutePath());
    const auto info = backups.read_backup_info(image.path());
    const QString expected = info ? info->value(QStringLiteral("MD5 Checksum")) : QString();
    if (expected.isEmpty()) {
        err(QStringLiteral("Verification failed: %1 records no MD5 Checksum.")
                .arg(QFileInfo(image.path() + QStringLiteral("/backup_info.txt")).filePath()));
        return EXIT_FAILED;
    }
    if (!backups.verify_backup(file, expected)) {
        err(QString::fromUtf8(
                "\u2717 %1 does not match the MD5 Checksum %2 of its backup_info.txt.")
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
    cli::install_interrupt_handler();
    cli::start_json_output(parsed.command, parsed.json);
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
            return cli::finish_json_output(command_restore(
                parsed.values.value(QStringLiteral("--port")),
                parsed.values.value(QStringLiteral("--file")), parsed.yes, terminal));
        }
        if (parsed.command == QLatin1String("inspect")) {
            return cli::finish_json_output(
                cli::command_inspect(parsed.values.value(QStringLiteral("--file"))));
        }
        if (parsed.command == QLatin1String("compare")) {
            return cli::finish_json_output(
                cli::command_compare(parsed.values.value(QStringLiteral("--port")),
                                     parsed.values.value(QStringLiteral("--file")), terminal));
        }
        if (parsed.command == QLatin1String("list")) {
            return cli::finish_json_output(cli::command_list(output));
        }
        return command_verify(parsed.values.value(QStringLiteral("--file")));
    } catch (const std::exception& error) {
        err(QStringLiteral("Error: ") + error_text(error));
        cli::add_json_facts(
            {{QStringLiteral("error"), QStringLiteral("Error: ") + error_text(error)}});
        return cli::finish_json_output(EXIT_FAILED);
    }
}
