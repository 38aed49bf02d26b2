#include "core/set_summary.h"

#include "core/backup_manager.h"
#include "core/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace orvanta {

namespace {

// A whole-flash image is at most this large; a larger file is not one.
constexpr qint64 IMAGE_CAP = qint64(256) * 1024 * 1024;

} // namespace

SetContents read_set_contents(const QString& image_path) {
    SetContents contents;
    try {
        const QFileInfo file(image_path);
        const QString set = file.absolutePath();
        if (QFileInfo::exists(QDir(set).filePath(QStringLiteral("backup_info.txt")))) {
            const BackupManager backups(set);
            if (const auto info = backups.read_backup_info(set)) {
                const QString chip = info->value(QStringLiteral("Chip Type")).trimmed();
                const QString time = info->value(QStringLiteral("Backup Time")).trimmed();
                if (!chip.isEmpty()) {
                    contents.chip = chip;
                }
                if (!time.isEmpty()) {
                    contents.time = time;
                }
            }
        }
        if (!file.isFile()) {
            contents.problem = QStringLiteral("the file does not exist");
            return contents;
        }
        if (file.size() > IMAGE_CAP) {
            contents.problem = QStringLiteral("the file is larger than any flash chip");
            return contents;
        }
        QFile image_file(image_path);
        if (!image_file.open(QIODevice::ReadOnly)) {
            contents.problem = image_file.errorString();
            return contents;
        }
        const QByteArray image = image_file.readAll();
        if (image_file.error() != QFileDevice::NoError) {
            contents.problem = image_file.errorString();
            return contents;
        }
        contents.image_read = true;
        const ImageReport report = inspect_image(image);
        contents.blank = report.blank;
        contents.firmware = running_firmware(report);
        contents.configuration = nvs_totals(read_image_nvs(report.table, image));
    } catch (const std::exception& error) {
        contents.image_read = false;
        contents.problem = error_text(error);
    } catch (...) {
        contents.image_read = false;
        contents.problem = QStringLiteral("Unknown error");
    }
    return contents;
}

} // namespace orvanta
