#pragma once
// What a backup file holds, for a glance before a restore: the device its set records (chip
// and time, from backup_info.txt beside it), the firmware that boots in the image, and how much
// configuration its NVS partitions keep. Reads the files only, never a device; may take a moment
// for a large image, so the window calls it off the UI thread. Never throws.

#include "core/image_inspect.h"
#include "core/nvs_reader.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta {

struct SetContents {
    std::optional<QString> chip; // "Chip Type" of backup_info.txt
    std::optional<QString> time; // "Backup Time"
    bool image_read = false;     // the image file could be read
    QString problem;             // why not, when not
    bool blank = false;          // every byte of the image is 0xFF
    std::optional<AppDescription> firmware;
    NvsTotals configuration;
    QStringList notes; // the set's device notes (device_notes.txt), one per line
};

SetContents read_set_contents(const QString& image_path);

} // namespace orvanta
