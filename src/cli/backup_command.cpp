#include "cli/backup_command.h"

#include "cli/console.h"
#include "cli/controlled_run.h"
#include "cli/json_output.h"
#include "cli/progress_display.h"
#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/utils.h"

#include <stdexcept>

namespace orvanta::cli {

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
        ControlledRun run(Operation::Backup);
        result = backups->backup_flash(
            port, summary,
            [&display](qint64 done, qint64 total, const QString& message) {
                display.report(done, total, message);
            },
            LinkPolicy::CONNECT_BAUD, run.control());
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

} // namespace orvanta::cli
