#include "core/set_summary.h"

#include "core/backup_set.h"
#include "core/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace orvanta {

SetContents read_set_contents(const QString& image_path) {
    SetContents contents;
    try {
        const QFileInfo file(image_path);
        const BackupSet set(file.absolutePath());
        if (const auto info = set.info(true)) {
            if (!info->chip_type().isEmpty()) {
                contents.chip = info->chip_type();
            }
            if (!info->backup_time().isEmpty()) {
                contents.time = info->backup_time();
            }
        }
        contents.notes = set.notes().lines;
        if (!file.isFile()) {
            contents.problem = QStringLiteral("the file does not exist");
            return contents;
        }
        if (file.size() > BackupSet::IMAGE_CAP) {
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
