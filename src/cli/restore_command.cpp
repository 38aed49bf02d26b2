#include "cli/restore_command.h"

#include "cli/console.h"
#include "cli/controlled_run.h"
#include "cli/json_output.h"
#include "cli/progress_display.h"
#include "core/backup_manager.h"
#include "core/device_manager.h"

#include <QFileInfo>

#include <iostream>
#include <string>

namespace orvanta::cli {

namespace {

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

} // namespace

int command_restore(const QString& port, const QString& file, bool yes, bool terminal) {
    if (const auto problem = image_file_problem(file, QStringLiteral("Restore failed"))) {
        err(*problem);
        return EXIT_FAILED;
    }
    DeviceManager devices(session_factory(cli_policy()));
    const std::optional<ChipInfo> info = read_device(devices, port);
    if (!info) {
        return EXIT_FAILED;
    }
    const QVariantMap chip_info = DeviceManager::to_chip_info_map(*info);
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
    bool restored = false;
    bool stopped = false;
    bool writes_begun = false;
    {
        ControlledRun run(Operation::Restore);
        restored =
            backups.restore_flash(port, file, chip_info, progress, 115200, false, run.control());
        stopped = !restored && run.stopped();
        writes_begun = run.writes_begun();
    }
    display.finish();
    cli::json_restore(port, file, restored, display.last_message());
    // The failure text, which says whether and how the flash was changed, was the last report.
    if (stopped) {
        // A stop asked before the restore entered its erase is taken before the first change;
        // one asked during the erase or the writes, after the region being written.
        if (cli::stop_rule_at_stop() == StopRule::ConfirmThenStopAfterRegion) {
            err(QStringLiteral("Run the same restore again to repair it:"));
            err(repair_command(port, file));
        }
        return ControlledRun::exit_status();
    }
    if (!restored) {
        if (writes_begun) {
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

} // namespace orvanta::cli
