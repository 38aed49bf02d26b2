#pragma once
// Whether a device's flash still holds a backup image, asked of the chip's own MD5 of each
// 64 KiB region and, inside a region that differs, of each 4 KiB sector: no flash data crosses
// the line, so 4 MB take the chip's 2 s of digests plus the connection. The device must be the
// one the backup set records (its MAC), as for a restore; the flash is never changed.
// compare_flash never throws: it reports through the progress callback (on the calling thread)
// and its result, and has closed the port when it returns.

#include "bootloader/api/flash_geometry.h"
#include "core/backup_manager.h"
#include "core/nvs_device.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace orvanta {

// A run of consecutive 4 KiB sectors whose content differs from the image.
struct FlashDifference {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    QStringList areas; // what the image's partition table lays out there (flash_areas)
};

struct CompareResult {
    bool success = false;   // the comparison ran to its end, whatever it found
    bool identical = false; // success, and every compared byte matches
    QString port;
    QString image_path;
    QString device_mac; // as the chip reports it
    QString backup_mac; // as backup_info.txt records it
    qint64 image_size = 0;
    std::optional<qint64> flash_size; // the device's, when it tells it
    int regions = 0;                  // 64 KiB regions compared
    int differing_regions = 0;
    int digests = 0; // digests the chip computed
    QList<FlashDifference> differences;
    QStringList differing_areas; // every area the differences touch, in flash order, once
    // Each NVS partition a difference touches, read from the device: its keys that changed.
    QList<NvsPartitionChanges> nvs_changes;
    std::optional<QString> error_message; // "Compare failed: ..." when not success
};

class FlashComparer {
public:
    static constexpr std::uint32_t REGION = flash_geometry::REGION;
    static constexpr std::uint32_t SECTOR = flash_geometry::SECTOR;

    explicit FlashComparer(SessionFactory session_factory = open_session);

    // Compares the device on `port` with the image at `image_path` (a firmware_full.bin next to
    // its backup_info.txt), connecting at `baud`.
    CompareResult compare_flash(const QString& port, const QString& image_path,
                                const ProgressCallback& progress_callback = {},
                                int baud = LinkPolicy::CONNECT_BAUD) const;

private:
    SessionFactory session_factory_;
};

} // namespace orvanta
