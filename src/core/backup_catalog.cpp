#include "core/backup_catalog.h"

#include "core/backup_set.h"
#include "core/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>

namespace orvanta {

namespace {

// "{mac}_{YYYYmmdd}_{HHMMSS}", the name backup_flash gives a set.
const QRegularExpression
    SET_NAME(QStringLiteral("^(.+)_(\\d{4})(\\d\\d)(\\d\\d)_(\\d\\d)(\\d\\d)(\\d\\d)$"));

QString normalised_mac(const QString& mac) {
    QString out = mac.trimmed().toLower();
    out.replace(QLatin1Char('-'), QLatin1Char(':'));
    return out.isEmpty() ? QStringLiteral("unknown") : out;
}

BackupSetSummary summarise(const QString& folder) {
    const BackupSet backup(folder);
    BackupSetSummary set;
    set.path = folder;
    set.name = QFileInfo(folder).fileName();
    const auto name = SET_NAME.match(set.name);
    if (name.hasMatch()) {
        set.mac_address =
            normalised_mac(name.captured(1).replace(QLatin1Char('_'), QLatin1Char(':')));
        set.time = QStringLiteral("%1-%2-%3 %4:%5:%6")
                       .arg(name.captured(2), name.captured(3), name.captured(4), name.captured(5),
                            name.captured(6), name.captured(7));
    } else {
        set.mac_address = QStringLiteral("unknown");
    }

    // An unreadable information file is named as the set's problem, without a console line.
    const bool has_info = QFileInfo::exists(backup.info_path());
    std::optional<SetInfo> info;
    if (has_info) {
        if (const auto problem = backup.info_problem()) {
            set.state = SetState::Damaged;
            set.problem = *problem;
        } else {
            info = backup.info();
        }
    }
    if (info) {
        const QString mac = info->mac_address();
        if (!mac.isEmpty()) {
            set.mac_address = normalised_mac(mac);
        }
        const QString time = info->backup_time();
        if (!time.isEmpty()) {
            set.time = time;
        }
        set.chip_type = info->chip_type();
        set.flash_size = info->size();
    }

    const QFileInfo image_info(backup.image_path());
    QByteArray image;
    if (image_info.isFile() && image_info.size() <= BackupSet::IMAGE_CAP) {
        QFile file(image_info.filePath());
        if (file.open(QIODevice::ReadOnly)) {
            image = file.readAll();
        }
    }
    if (!set.flash_size && image_info.isFile()) {
        set.flash_size = image_info.size();
    }
    if (!image.isEmpty()) {
        set.firmware = running_firmware(inspect_image(image));
    }
    set.notes = backup.notes().lines;

    if (!has_info) {
        set.state = SetState::Incomplete;
        set.problem = image_info.isFile()
                          ? QStringLiteral("There is no backup_info.txt: the backup did not "
                                           "finish, so the set cannot be restored.")
                          : QStringLiteral("The folder holds neither firmware_full.bin nor "
                                           "backup_info.txt: the backup did not begin reading.");
        return set;
    }
    if (!info) {
        return set; // damaged: the information file's own problem
    }
    set.state = SetState::Damaged;
    const QString recorded_md5 = info->md5();
    if (!image_info.isFile()) {
        set.problem = QStringLiteral("firmware_full.bin is missing.");
    } else if (set.flash_size && *set.flash_size != image_info.size()) {
        set.problem = QStringLiteral("firmware_full.bin holds %1 bytes, but backup_info.txt "
                                     "records %2 bytes.")
                          .arg(image_info.size())
                          .arg(*set.flash_size);
    } else if (recorded_md5.isEmpty()) {
        set.problem = QStringLiteral("backup_info.txt records no MD5 Checksum, so the image "
                                     "cannot be checked.");
    } else if (image.size() != image_info.size()) {
        set.problem = QStringLiteral("firmware_full.bin cannot be read.");
    } else if (info->md5_differs(digest_hex(image))) {
        set.problem = QStringLiteral("firmware_full.bin does not match the MD5 Checksum in "
                                     "backup_info.txt: the image was changed or damaged.");
    } else {
        set.state = SetState::Complete;
    }
    return set;
}

bool is_set_folder(const QString& folder) {
    const QDir dir(folder);
    return dir.exists(BackupSet::IMAGE_FILE_NAME) || dir.exists(BackupSet::INFO_FILE_NAME) ||
           SET_NAME.match(QFileInfo(folder).fileName()).hasMatch();
}

} // namespace

QString set_state_name(SetState state) {
    switch (state) {
    case SetState::Complete:
        return QStringLiteral("complete");
    case SetState::Damaged:
        return QStringLiteral("damaged");
    case SetState::Incomplete:
        return QStringLiteral("incomplete");
    }
    return {};
}

QList<DeviceBackups> list_backups(const QString& root) {
    QList<DeviceBackups> devices;
    if (!QFileInfo(root).isDir()) {
        return devices;
    }
    try {
        QMap<QString, QList<BackupSetSummary>> by_mac;
        const QStringList names =
            QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QString& name : names) {
            const QString folder = QDir(root).filePath(name);
            if (is_set_folder(folder)) {
                const BackupSetSummary set = summarise(folder);
                by_mac[set.mac_address] << set;
            }
        }
        for (auto it = by_mac.begin(); it != by_mac.end(); ++it) {
            QList<BackupSetSummary> sets = it.value();
            std::stable_sort(sets.begin(), sets.end(),
                             [](const BackupSetSummary& a, const BackupSetSummary& b) {
                                 return a.time != b.time ? a.time > b.time : a.name > b.name;
                             });
            devices << DeviceBackups{it.key(), sets};
        }
    } catch (const std::exception&) {
        // The root vanished or cannot be opened while it was listed: nothing more to list.
    }
    return devices;
}

} // namespace orvanta
