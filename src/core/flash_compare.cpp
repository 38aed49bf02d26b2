#include "core/flash_compare.h"

#include "core/attempts.h"
#include "core/backup_set.h"
#include "core/image_inspect.h"
#include "core/port_return.h"
#include "core/session_holder.h"
#include "core/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <vector>

namespace orvanta {

namespace {

QByteArray md5(QByteArrayView bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// The image, checked against what its backup_info.txt records. Throws CoreError.
QByteArray load_image(const QString& image_path, const SetInfo& info) {
    const QFileInfo file_info(image_path);
    if (!file_info.isFile()) {
        throw CoreError(QStringLiteral("The backup file %1 does not exist.").arg(image_path));
    }
    if (file_info.size() == 0) {
        throw CoreError(QStringLiteral("The backup file %1 is empty: it is not a backup of any "
                                       "device.")
                            .arg(image_path));
    }
    if (file_info.size() > BackupSet::IMAGE_CAP) {
        throw CoreError(QStringLiteral("The backup file %1 is larger than any flash chip: it is "
                                       "not a backup image.")
                            .arg(image_path));
    }
    const QByteArray image = BackupSet::read_image(image_path, file_info.size());
    // A damaged image would name differences the device does not have.
    const QString recorded_md5 = info.md5();
    if (info.md5_differs(digest_hex(image))) {
        throw CoreError(QStringLiteral("The image's MD5 differs from the MD5 Checksum %1 in its "
                                       "backup_info.txt: the image file is damaged or was "
                                       "changed, so it cannot tell what the device should hold. "
                                       "Compare with another backup.")
                            .arg(recorded_md5));
    }
    return image;
}

} // namespace

FlashComparer::FlashComparer(SessionFactory session_factory)
    : session_factory_(std::move(session_factory)) {}

CompareResult FlashComparer::compare_flash(const QString& port, const QString& image_path,
                                           const ProgressCallback& progress_callback,
                                           int baud) const {
    const auto report = [&](qint64 done, qint64 total, const QString& message) {
        if (progress_callback) {
            progress_callback(done, total, message);
        }
    };
    CompareResult result;
    result.port = port;
    result.image_path = image_path;
    try {
        // The comparison leaves the flash as it was: the device goes back to its firmware.
        SessionHolder sessions(true);
        // Before anything else: the backup set's folder is opened below, and must not be made.
        if (!QFileInfo(image_path).isFile()) {
            throw CoreError(QStringLiteral("The backup file %1 does not exist.").arg(image_path));
        }
        const BackupSet set(QFileInfo(image_path).absolutePath());
        const std::optional<SetInfo> info = set.info(true);
        if (!info) {
            throw CoreError(
                set.info_problem().value_or(QStringLiteral("backup_info.txt cannot be read.")));
        }
        result.backup_mac = info->mac_address();
        if (result.backup_mac.isEmpty() || info->mac_unknown()) {
            throw CoreError(QStringLiteral("The backup_info.txt in %1 records no device MAC, so "
                                           "nothing says which device the backup belongs to.")
                                .arg(QDir::toNativeSeparators(set.folder())));
        }
        const QByteArray image = load_image(image_path, *info);
        const qint64 size = image.size();
        result.image_size = size;

        report(0, size, QStringLiteral("Connecting to device..."));
        sessions.replace(open_when_back(session_factory_, port, attempts::OPERATION, baud));
        if (!sessions) {
            throw CoreError(QStringLiteral("No bootloader session on %1").arg(port));
        }
        sessions->resync();
        result.device_mac = QString::fromLatin1(sessions->read_factory_mac().toHex(':'));
        if (mac_key(result.device_mac) != mac_key(result.backup_mac)) {
            throw CoreError(QStringLiteral("The device on %1 (MAC %2) is not the device this "
                                           "backup was made from (MAC %3): there is nothing to "
                                           "compare. Connect that device, or compare with one of "
                                           "this device's backups.")
                                .arg(port, result.device_mac, result.backup_mac));
        }
        report(0, size, QString::fromUtf8("\u2713 MAC verified: %1").arg(result.device_mac));
        if (const auto flash = sessions->flash_size()) {
            result.flash_size = qint64(*flash);
            if (size > qint64(*flash)) {
                throw CoreError(QStringLiteral("The image (%1 bytes) is larger than the device's "
                                               "flash (%2 bytes); it cannot be this device's "
                                               "backup.")
                                    .arg(size)
                                    .arg(*flash));
            }
        }

        report(0, size, QStringLiteral("Uploading flash reader stub..."));
        start_stub(sessions);

        const auto chip_digest = [&](std::uint32_t offset, std::uint32_t length) {
            ++result.digests;
            return sessions->flash_md5(offset, length);
        };
        const auto holds = [&](std::uint32_t offset, std::uint32_t length) {
            return chip_digest(offset, length) == md5(QByteArrayView(image).sliced(offset, length));
        };
        const QString total_text = format_size(size);
        QList<std::uint32_t> sectors;
        for (qint64 at = 0; at < size; at += REGION) {
            const auto offset = std::uint32_t(at);
            const auto length = std::uint32_t(std::min<qint64>(REGION, size - at));
            ++result.regions;
            if (!holds(offset, length)) {
                // The sectors name what changed; a region whose sectors all match was a digest
                // the line damaged, unless it differs once more.
                QList<std::uint32_t> changed;
                for (std::uint32_t s = offset; s < offset + length; s += SECTOR) {
                    const std::uint32_t n = std::min(SECTOR, offset + length - s);
                    if (!holds(s, n)) {
                        changed << s;
                    }
                }
                if (changed.isEmpty() && !holds(offset, length)) {
                    for (std::uint32_t s = offset; s < offset + length; s += SECTOR) {
                        changed << s;
                    }
                }
                if (!changed.isEmpty()) {
                    ++result.differing_regions;
                    sectors << changed;
                }
            }
            const qint64 done = at + length;
            report(done, size,
                   QStringLiteral("Comparing: %1 / %2 (%3%)")
                       .arg(format_size(done), total_text,
                            format_fixed(double(done) / double(size) * 100.0, 1)));
        }

        const PartitionTable table = inspect_image(image).table;
        for (const std::uint32_t sector : sectors) {
            if (!result.differences.isEmpty() &&
                result.differences.last().offset + result.differences.last().length == sector) {
                result.differences.last().length +=
                    std::min<std::uint32_t>(SECTOR, std::uint32_t(size) - sector);
            } else {
                result.differences << FlashDifference{
                    sector, std::min<std::uint32_t>(SECTOR, std::uint32_t(size) - sector), {}};
            }
        }
        for (FlashDifference& difference : result.differences) {
            difference.areas = flash_areas(table, difference.offset, difference.length);
            for (const QString& area : difference.areas) {
                if (!result.differing_areas.contains(area)) {
                    result.differing_areas << area;
                }
            }
        }
        if (!result.differences.isEmpty()) {
            // The keys behind a changed NVS region are what a technician decides on.
            QList<std::pair<std::uint32_t, std::uint32_t>> ranges;
            for (const FlashDifference& difference : std::as_const(result.differences)) {
                ranges.append({difference.offset, difference.length});
            }
            result.nvs_changes = nvs_changes_on_device(*sessions.get(), table, image, ranges);
        }
        result.identical = result.differences.isEmpty();
        result.success = true;
        report(size, size, QStringLiteral("Compare complete!"));
    } catch (const std::exception& error) {
        result.success = false;
        result.identical = false;
        result.error_message = QStringLiteral("Compare failed: ") + error_text(error);
    } catch (...) {
        result.success = false;
        result.identical = false;
        result.error_message = QStringLiteral("Compare failed: Unknown error");
    }
    if (!result.success) {
        try {
            report(0, 0, *result.error_message);
        } catch (...) {
            // The callback is expected not to fail; a failing one must not turn into a throw.
        }
    }
    return result;
}

} // namespace orvanta
