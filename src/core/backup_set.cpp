#include "core/backup_set.h"

#include "core/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orvanta {

const QString BackupSet::INFO_FILE_NAME = QStringLiteral("backup_info.txt");
const QString BackupSet::IMAGE_FILE_NAME = QStringLiteral("firmware_full.bin");
const QString BackupSet::NOTES_FILE_NAME = QStringLiteral("device_notes.txt");

namespace {

const QString WARNING_SIGN = QString::fromUtf8("\u26A0\uFE0F");
const QString UNKNOWN = QStringLiteral("Unknown");

#ifdef Q_OS_WIN
const QString LINE_END = QStringLiteral("\r\n");
#else
const QString LINE_END = QStringLiteral("\n");
#endif

const QString NOTES_TITLE = QStringLiteral("Orvanta Firmware Backup - device notes");
const QString ENCRYPTION_KEY = QStringLiteral("Flash Encryption");
// How the information file of older sets said it, as a line of its own.
const QString OLD_ENCRYPTION_KEY = QStringLiteral("Flash encryption is on");

// The notes of a record, one line each; none when the information file says it all.
QStringList note_lines(const SetRecord& record) {
    QStringList lines;
    if (record.chip.flash_encryption()) {
        lines << ENCRYPTION_KEY + QStringLiteral(": on: the image is encrypted with this chip's "
                                                 "own key and works on this device alone");
    }
    const qint64 part = record.part_size.value_or(0);
    if (part > record.size) {
        lines << QStringLiteral("Flash Part Size: %1MB (%2 bytes): the chip's loader addresses "
                                "only the first %3MB, which this backup holds; the rest is not "
                                "in it")
                     .arg(part / 1048576)
                     .arg(part)
                     .arg(record.size / 1048576);
    } else if (record.chip.flash_size_assumed) {
        lines << QStringLiteral("Flash Size Assumed: the device did not tell its flash size; "
                                "%1MB (%2 bytes) was assumed and backed up")
                     .arg(record.size / 1048576)
                     .arg(record.size);
    }
    return lines;
}

void write_lines(const QString& path, const QStringList& lines) {
    QString text;
    for (const QString& line : lines) {
        text += line + LINE_END;
    }
    QFile file(path);
    open_for_writing_or_throw(file, path);
    write_or_throw(file, path, text.toUtf8());
    file.close();
}

// The key -> value pairs of the information file at `path`, which exists. Throws CoreError
// naming why it cannot be read.
SetInfo parse_info(const QString& path) {
    const std::filesystem::path native(QFile::encodeName(path).toStdString());
    std::error_code status_error;
    const auto status = std::filesystem::status(native, status_error);
    // Only a regular file is opened: a folder has nothing to read, and a pipe or device
    // could block the read forever.
    if (std::filesystem::is_directory(status)) {
        throw CoreError(QStringLiteral("%1 is a folder, not a file").arg(path));
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw CoreError(QStringLiteral("%1 is not a regular file").arg(path));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CoreError(file.errorString());
    }
    const QByteArray bytes = file.read(BackupSet::INFO_FILE_READ_CAP + 1);
    if (file.error() != QFileDevice::NoError) {
        throw CoreError(file.errorString());
    }
    if (bytes.size() > BackupSet::INFO_FILE_READ_CAP) {
        throw CoreError(QStringLiteral("%1 is larger than %2 bytes, not a backup information file")
                            .arg(path)
                            .arg(BackupSet::INFO_FILE_READ_CAP));
    }
    if (bytes.contains('\0')) {
        throw CoreError(QStringLiteral("%1 holds binary data, not text").arg(path));
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw CoreError(QStringLiteral("%1 is not valid UTF-8 text").arg(path));
    }

    QMap<QString, QString> values;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && text.at(end) != QLatin1Char('\n') &&
               text.at(end) != QLatin1Char('\r')) {
            ++end;
        }
        const QString line = text.mid(start, end - start).trimmed();
        if (end < text.size() && text.at(end) == QLatin1Char('\r') && end + 1 < text.size() &&
            text.at(end + 1) == QLatin1Char('\n')) {
            ++end;
        }
        start = end + 1;
        if (!line.contains(QLatin1Char(':'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('=')) || line.startsWith(WARNING_SIGN)) {
            continue;
        }
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        values.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return SetInfo(values, text.trimmed().isEmpty());
}

} // namespace

QString digest_hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QString SetInfo::mac_address() const {
    return value(QStringLiteral("MAC Address"));
}

QString SetInfo::chip_type() const {
    return value(QStringLiteral("Chip Type"));
}

QString SetInfo::backup_time() const {
    return value(QStringLiteral("Backup Time"));
}

QString SetInfo::md5() const {
    return value(QStringLiteral("MD5 Checksum"));
}

QString SetInfo::size_text() const {
    return value(QStringLiteral("Backup Size"));
}

std::optional<qint64> SetInfo::size() const {
    return leading_bytes(size_text());
}

bool SetInfo::mac_unknown() const {
    return mac_address().compare(UNKNOWN, Qt::CaseInsensitive) == 0;
}

std::pair<bool, std::optional<QString>> SetInfo::match_mac(const QString& device_mac) const {
    const QString backup_mac = mac_address();
    if (backup_mac.isEmpty()) {
        return {false, std::nullopt};
    }
    // A set written without a device MAC belongs to no device.
    if (mac_unknown()) {
        return {false, backup_mac};
    }
    return {mac_key(backup_mac) == mac_key(device_mac), backup_mac};
}

bool SetInfo::size_differs(qint64 size) const {
    const QString recorded = size_text();
    return !recorded.isEmpty() && recorded != QStringLiteral("%1 bytes").arg(size) &&
           recorded != QString::number(size);
}

bool SetInfo::md5_differs(const QString& digest) const {
    const QString recorded = md5();
    return !recorded.isEmpty() && recorded.compare(digest, Qt::CaseInsensitive) != 0;
}

BackupSet BackupSet::containing(const QString& path) {
    return BackupSet(QFileInfo(path).path());
}

BackupSet BackupSet::create_new(const QString& root, const QString& name, int suffixes) {
    const QDir dir(root);
    for (int n = 1; n <= suffixes; ++n) {
        const QString candidate = n == 1 ? name : name + QStringLiteral("_%1").arg(n);
        const QString path = dir.filePath(candidate);
        errno = 0;
        if (dir.mkdir(candidate, PRIVATE_FOLDER)) {
            return BackupSet(path);
        }
        const int saved = errno;
        const QFileInfo taken(path);
        if (!taken.exists() && !taken.isSymLink()) {
            throw CoreError(QStringLiteral("Cannot create folder %1: %2")
                                .arg(path, saved != 0 ? QString::fromLocal8Bit(std::strerror(saved))
                                                      : QStringLiteral("the folder could not be "
                                                                       "created")));
        }
    }
    throw CoreError(QStringLiteral("Cannot create a new backup folder in %1: the names %2 to "
                                   "%2_%3 are all taken. Move older backups elsewhere.")
                        .arg(root, name)
                        .arg(suffixes));
}

QString BackupSet::name() const {
    return QFileInfo(folder_).fileName();
}

QString BackupSet::image_path() const {
    return QDir(folder_).filePath(IMAGE_FILE_NAME);
}

QString BackupSet::info_path() const {
    return QDir(folder_).filePath(INFO_FILE_NAME);
}

QString BackupSet::notes_path() const {
    return QDir(folder_).filePath(NOTES_FILE_NAME);
}

bool BackupSet::info_exists() const {
    std::error_code status_error;
    return std::filesystem::exists(
        std::filesystem::status(QFile::encodeName(info_path()).toStdString(), status_error));
}

SetInfo BackupSet::read_info() const {
    return parse_info(info_path());
}

std::optional<SetInfo> BackupSet::info(bool tell_console) const {
    if (!info_exists()) {
        return std::nullopt;
    }
    try {
        return read_info();
    } catch (const std::exception& error) {
        if (tell_console) {
            console_line(QStringLiteral("Failed to read backup info: %1").arg(error_text(error)));
        }
        return std::nullopt;
    }
}

std::optional<QString> BackupSet::info_problem() const {
    if (!info_exists()) {
        return QStringLiteral("There is no %1 next to the image in %2, so nothing records which "
                              "device the image came from.")
            .arg(INFO_FILE_NAME, QDir::toNativeSeparators(folder_));
    }
    try {
        read_info();
        return std::nullopt;
    } catch (const std::exception& error) {
        return QStringLiteral("The %1 next to the image cannot be read: %2")
            .arg(INFO_FILE_NAME, error_text(error));
    }
}

void BackupSet::write_info(const QString& info_path, const SetRecord& record) {
    const QString rule(38, QLatin1Char('='));
    const QString chip_type = record.chip.chip_type.isEmpty() ? UNKNOWN : record.chip.chip_type;
    const QString mac = record.chip.mac_address.isEmpty() ? UNKNOWN : record.chip.mac_address;
    QStringList lines{
        QStringLiteral("Orvanta Firmware Backup"),
        rule,
        QStringLiteral("Backup Time: %1").arg(get_readable_timestamp()),
        QStringLiteral("Device Port: %1").arg(record.port),
        QStringLiteral("Chip Type: %1").arg(chip_type),
        QStringLiteral("MAC Address: %1").arg(mac),
        QStringLiteral("Flash Size: %1MB (%2 bytes)").arg(record.size / 1048576).arg(record.size),
        QStringLiteral("Backup File: %1").arg(record.image_name),
        QStringLiteral("Backup Size: %1 bytes").arg(record.size),
        QStringLiteral("MD5 Checksum: %1").arg(record.md5),
        rule,
        WARNING_SIGN + QStringLiteral(" IMPORTANT: This backup is device-specific"),
        QStringLiteral("   MAC Address: %1").arg(mac),
        QStringLiteral("   Internal validation uses device MAC"),
        QStringLiteral("   Can only restore to SAME device"),
        rule,
        WARNING_SIGN + QStringLiteral(" WARNING: This backup contains:"),
        QStringLiteral("- Bootloader"),
        QStringLiteral("- Partition Table"),
        QStringLiteral("- Firmware Code"),
        QStringLiteral("- Filesystem (SPIFFS/LittleFS)"),
        QStringLiteral("- NVS Data (Configuration)"),
        QStringLiteral("- Write-Protected Areas"),
        QStringLiteral("Restoring will completely overwrite device flash"),
        rule,
    };
    write_lines(info_path, lines);
}

void BackupSet::write_notes(const QString& folder, const SetRecord& record) {
    const QStringList notes = note_lines(record);
    if (notes.isEmpty()) {
        return;
    }
    write_lines(BackupSet(folder).notes_path(), QStringList{NOTES_TITLE} + notes);
}

SetNotes BackupSet::notes() const {
    SetNotes notes;
    const QString path = notes_path();
    if (QFileInfo(path).isFile()) {
        try {
            const SetInfo values = parse_info(path);
            for (auto it = values.values().begin(); it != values.values().end(); ++it) {
                notes.lines << it.key() + QStringLiteral(": ") + it.value();
            }
            notes.flash_encryption = values.value(ENCRYPTION_KEY).startsWith(QLatin1String("on"));
        } catch (const std::exception&) {
            // Notes that cannot be read say nothing; the set itself is checked by its record.
        }
    }
    if (const auto info = this->info(); info && info->values().contains(OLD_ENCRYPTION_KEY)) {
        notes.flash_encryption = true;
        notes.lines << OLD_ENCRYPTION_KEY + QStringLiteral(": ") + info->value(OLD_ENCRYPTION_KEY);
    }
    return notes;
}

QByteArray BackupSet::read_image(const QString& image_path, qint64 size) {
    QFile file(image_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CoreError(QStringLiteral("Cannot read %1: %2").arg(image_path, file.errorString()));
    }
    QByteArray image = file.read(size + 1);
    if (file.error() != QFileDevice::NoError) {
        throw CoreError(QStringLiteral("Cannot read %1: %2").arg(image_path, file.errorString()));
    }
    if (image.size() != size) {
        throw CoreError(
            QStringLiteral("The image file %1 changed while it was read").arg(image_path));
    }
    return image;
}

} // namespace orvanta
