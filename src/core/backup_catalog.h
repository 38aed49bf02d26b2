#pragma once
// The backup sets under a backup root, grouped by device: for each set folder its time, chip,
// flash size, whether it is complete (its image matches the MD5 its backup_info.txt records),
// damaged or incomplete (no backup_info.txt: the backup did not finish), and the firmware that
// inspect_image finds in its image. Only reads; never throws.

#include "core/image_inspect.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta {

enum class SetState {
    Complete,   // backup_info.txt, and an image that matches its Backup Size and MD5 Checksum
    Damaged,    // backup_info.txt, but an image that is missing, changed, or cannot be checked
    Incomplete, // no backup_info.txt: the backup did not finish
};

// "complete", "damaged", "incomplete".
QString set_state_name(SetState state);

struct BackupSetSummary {
    QString path;        // the set's folder
    QString name;        // its folder name
    QString mac_address; // lower case with ":", recorded or from the folder's name; or "unknown"
    QString time;        // "YYYY-MM-DD HH:MM:SS": recorded, else from the folder's name
    QString chip_type;   // recorded; empty when nothing records it
    std::optional<qint64> flash_size; // recorded Backup Size, else the image's size
    SetState state = SetState::Incomplete;
    QString problem;                        // why it is damaged or incomplete; empty when complete
    std::optional<AppDescription> firmware; // running_firmware of its image
    QStringList notes;                      // its device notes (device_notes.txt), one per line
};

struct DeviceBackups {
    QString mac_address;
    QList<BackupSetSummary> sets; // newest first
};

// The sets directly inside `root` (folders holding firmware_full.bin or backup_info.txt, or
// named as backup_flash names them), grouped by MAC in MAC order. Empty when `root` is no folder.
QList<DeviceBackups> list_backups(const QString& root);

} // namespace orvanta
