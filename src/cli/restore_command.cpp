#include "cli/restore_command.h"

#include "cli/console.h"
#include "cli/controlled_run.h"
#include "cli/json_output.h"
#include "cli/partition_commands.h"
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
    return answered_yes();
}

} // namespace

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
        ControlledRun run(Operation::Restore);
        result = backups.restore_flash(port, file, *info, progress, LinkPolicy::CONNECT_BAUD, false,
                                       run.control());
        stopped = !result.restored && run.stopped();
    }
    display.finish();
    // The failure text says whether and how the flash was changed.
    cli::json_restore(port, file, result.restored, result.error_message.value_or(QString()));
    if (stopped) {
        // A stop asked before the restore entered its erase is taken before the first change;
        // one asked during the erase or the writes, after the region being written.
        if (cli::stop_rule_at_stop() == StopRule::ConfirmThenStopAfterRegion) {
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

} // namespace orvanta::cli
