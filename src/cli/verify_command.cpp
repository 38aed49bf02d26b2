#include "cli/verify_command.h"

#include "cli/console.h"
#include "core/backup_manager.h"
#include "core/backup_set.h"

#include <QDir>
#include <QFileInfo>

namespace orvanta::cli {

int command_verify(const QString& file) {
    if (const auto problem = image_file_problem(file, QStringLiteral("Verification failed"))) {
        err(*problem);
        return EXIT_FAILED;
    }
    const QFileInfo image(file);
    const BackupManager backups(image.absolutePath());
    const BackupSet set = BackupSet::containing(file);
    const QString info_path = QDir::toNativeSeparators(set.info_path());
    if (!set.info_exists()) {
        err(QStringLiteral("Verification failed: there is no information file next to %1 (%2 is "
                           "missing), so there is no recorded MD5 checksum to check the image "
                           "against. Give the firmware_full.bin that sits in its backup set's "
                           "folder beside its backup_info.txt.")
                .arg(QDir::toNativeSeparators(file), info_path));
        return EXIT_FAILED;
    }
    const std::optional<SetInfo> info = set.info(true);
    if (!info) {
        err(QStringLiteral("Verification failed: %1 cannot be read, so there is no recorded MD5 "
                           "checksum to check the image against. %2")
                .arg(info_path, set.info_problem().value_or(QString())));
        return EXIT_FAILED;
    }
    const QString expected = info->md5();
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
    const QString mac = info->mac_address();
    out(QStringLiteral("MAC Address: %1").arg(mac.isEmpty() ? QStringLiteral("Unknown") : mac));
    return EXIT_OK;
}

} // namespace orvanta::cli
