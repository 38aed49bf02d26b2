#include "core/backup_manager.h"

#include "core/backup_run.h"
#include "core/restore_run.h"
#include "core/utils.h"

#include <QDir>
#include <QFileInfo>

#include <thread>

namespace orvanta {

BackupManager::BackupManager(std::optional<QString> output_directory,
                             SessionFactory session_factory, LinkPolicy link_policy)
    : session_factory_(std::move(session_factory)), link_policy_(std::move(link_policy)),
      pause_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
    const QString root = output_directory.value_or(
        QDir(QDir::homePath()).filePath(QStringLiteral("Documents/OrvantaBackups")));
    output_directory_.store(unshared(root));
    ensure_directory(root, PRIVATE_FOLDER);
}

void BackupManager::_create_backup_info(const QString& info_path, const QVariantMap& chip_info,
                                        const QString& firmware_path, qint64 file_size,
                                        const QString& md5_checksum, const QString& port) const {
    BackupSet::write_info(info_path, SetRecord{chip_info_from_map(chip_info),
                                               QFileInfo(firmware_path).fileName(), file_size,
                                               md5_checksum, port, std::nullopt});
}

std::optional<QMap<QString, QString>>
BackupManager::read_backup_info(const QString& backup_dir) const {
    const std::optional<SetInfo> info = BackupSet(backup_dir).info(true);
    if (!info) {
        return std::nullopt;
    }
    return info->values();
}

std::optional<QString> BackupManager::backup_info_problem(const QString& backup_dir) const {
    return BackupSet(backup_dir).info_problem();
}

std::optional<QString> BackupManager::check_restore_image(const QString& backup_path,
                                                          const ChipInfo& chip_info) const {
    try {
        QByteArray image;
        return run::load_checked_image(backup_path, chip_info,
                                       BackupSet::containing(backup_path).info(true), image);
    } catch (const std::exception& error) {
        return error_text(error);
    }
}

std::optional<QString> BackupManager::check_restore_image(const QString& backup_path,
                                                          const QVariantMap& chip_info) const {
    return check_restore_image(backup_path, chip_info_from_map(chip_info));
}

void BackupManager::_check_same_device(BootloaderSession& session, const QString& port,
                                       const QString& expected_mac) {
    const QString actual = QString::fromLatin1(session.read_factory_mac().toHex(':'));
    if (mac_key(actual) != mac_key(expected_mac)) {
        throw CoreError(QStringLiteral("The device on %1 is not the one that was read: its MAC "
                                       "address is %2, not %3. Read the device again and retry.")
                            .arg(port, actual, expected_mac));
    }
}

std::pair<bool, std::optional<QString>>
BackupManager::verify_device_mac(const QString& backup_dir, const QString& device_mac) const {
    const std::optional<SetInfo> info = BackupSet(backup_dir).info(true);
    if (!info) {
        return {false, std::nullopt};
    }
    return info->match_mac(device_mac);
}

bool BackupManager::verify_backup(const QString& backup_path, const QString& expected_md5) const {
    try {
        // Our digests are lower case; a file edited or written elsewhere may hold upper case.
        return calculate_md5(backup_path).compare(expected_md5, Qt::CaseInsensitive) == 0;
    } catch (const std::exception& error) {
        console_line(QStringLiteral("Verification failed: %1").arg(error_text(error)));
        return false;
    }
}

BackupResult BackupManager::backup_flash(const QString& port, const ChipInfo& chip_info,
                                         const ProgressCallback& progress_callback, int baud,
                                         OperationControl* control) {
    const run::BackupTools tools{*this, session_factory_, link_policy_, pause_};
    const run::Reporter report(progress_callback, control);
    return run::run_backup(tools, port, chip_info, std::nullopt, baud, report,
                           output_directory_.load());
}

BackupResult BackupManager::backup_flash(const QString& port, const QVariantMap& chip_info,
                                         const ProgressCallback& progress_callback, int baud,
                                         OperationControl* control) {
    const run::BackupTools tools{*this, session_factory_, link_policy_, pause_};
    const run::Reporter report(progress_callback, control);
    return run::run_backup(tools, port, chip_info_from_map(chip_info),
                           flash_size_problem(chip_info), baud, report, output_directory_.load());
}

RestoreResult BackupManager::restore_flash(const QString& port, const QString& backup_path,
                                           const ChipInfo& chip_info,
                                           const ProgressCallback& progress_callback, int baud,
                                           bool skip_mac_check, OperationControl* control) {
    const run::RestoreTools tools{*this, session_factory_, link_policy_};
    const run::Reporter report(progress_callback, control);
    return run::run_restore(tools, port, backup_path, chip_info, baud, skip_mac_check, report);
}

RestoreResult BackupManager::restore_flash(const QString& port, const QString& backup_path,
                                           const QVariantMap& chip_info,
                                           const ProgressCallback& progress_callback, int baud,
                                           bool skip_mac_check, OperationControl* control) {
    return restore_flash(port, backup_path, chip_info_from_map(chip_info), progress_callback, baud,
                         skip_mac_check, control);
}

} // namespace orvanta
