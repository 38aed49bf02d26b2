#pragma once
// A device's configuration as its flash holds it now: the partition table at 0x8000 and every
// NVS partition it lays out, read over the serial line and nothing else (the flash is never
// written, no backup set is made). read_configuration never throws: it reports through the
// progress callback (on the calling thread) and its result, and has closed the port when it
// returns.

#include "core/backup_manager.h"
#include "core/image_inspect.h"
#include "core/nvs_reader.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace orvanta {

struct DeviceConfiguration {
    bool success = false;
    QString port;
    QString device_mac;
    QString chip; // the chip's description
    std::optional<qint64> flash_size;
    PartitionTable table;
    QList<NvsPartition> partitions;
    std::optional<QString> error_message; // "Reading the configuration failed: ..."
};

class DeviceConfigurationReader {
public:
    explicit DeviceConfigurationReader(SessionFactory session_factory = open_session);

    DeviceConfiguration read_configuration(const QString& port,
                                           const ProgressCallback& progress_callback = {},
                                           int baud = LinkPolicy::CONNECT_BAUD) const;

private:
    SessionFactory session_factory_;
};

// What changed in one NVS partition between a backup image and the device.
struct NvsPartitionChanges {
    QString partition;
    std::uint32_t offset = 0;
    QList<NvsChange> changes;   // backup -> device
    QList<NvsProblem> problems; // the device's copy's, offsets in the flash
};

// The NVS partitions of `table` that overlap one of `ranges` ((offset, length) in the flash),
// each read from the device through `session` and compared by key with the image's copy.
// Throws what the session throws.
QList<NvsPartitionChanges>
nvs_changes_on_device(BootloaderSession& session, const PartitionTable& table, QByteArrayView image,
                      const QList<std::pair<std::uint32_t, std::uint32_t>>& ranges);

} // namespace orvanta
