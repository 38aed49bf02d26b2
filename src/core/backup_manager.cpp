#include "core/backup_manager.h"

#include "core/earlier_set.h"
#include "core/session_holder.h"
#include "core/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace orvanta {

namespace {

const QString INFO_FILE_NAME = QStringLiteral("backup_info.txt");
const QString IMAGE_FILE_NAME = QStringLiteral("firmware_full.bin");
const QString WARNING_SIGN = QString::fromUtf8("\u26A0\uFE0F");

// A real information file is under 1 KiB; anything far larger is not one and is not read.
constexpr qint64 INFO_FILE_READ_CAP = 64 * 1024;
constexpr std::uint32_t CHUNK_SIZE = 4096;

#ifdef Q_OS_WIN
const QString LINE_END = QStringLiteral("\r\n");
#else
const QString LINE_END = QStringLiteral("\n");
#endif

// Why the last operation on `file` failed. Qt's text can lose errno on a short write (a file
// size limit gives "Unknown error"), so the system's own text for `saved_errno` is used then.
QString file_error(const QFileDevice& file, int saved_errno) {
    const QString text = file.errorString();
    if (saved_errno != 0 && (file.error() == QFileDevice::NoError || text.isEmpty() ||
                             text == QLatin1String("Unknown error"))) {
        return QString::fromLocal8Bit(std::strerror(saved_errno));
    }
    return text;
}

// Opens `file` (at `path`) to be written from the start, or throws CoreError naming the cause.
// A file it creates is private from the start. `new_only`: a file already there is never
// written. Unbuffered: a failing write reports its own cause instead of a later flush.
void open_for_writing_or_throw(QFile& file, const QString& path, bool new_only = false) {
    errno = 0;
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
    if (new_only) {
        mode |= QIODevice::NewOnly;
    }
    if (!file.open(mode, PRIVATE_FILE)) {
        const int saved = errno;
        throw CoreError(QStringLiteral("Cannot write %1: %2").arg(path, file_error(file, saved)));
    }
}

// Writes all of `bytes` to `file` or throws CoreError naming `path` and the cause.
void write_or_throw(QFile& file, const QString& path, const QByteArray& bytes) {
    errno = 0;
    if (file.write(bytes) != bytes.size()) {
        const int saved = errno;
        throw CoreError(
            QStringLiteral("Failed to write %1: %2").arg(path, file_error(file, saved)));
    }
}

// The first `count` characters (code points, not UTF-16 units) of `text`.
QString first_characters(const QString& text, qsizetype count) {
    const QList<uint> points = text.toUcs4();
    if (points.size() <= count) {
        return text;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), count);
}

QString percent_text(qint64 done, qint64 total) {
    return format_fixed(static_cast<double>(done) / static_cast<double>(total) * 100.0, 1);
}

QString md5_hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Whether the device facts say that the flash size is the default, not the device's own.
bool flash_size_assumed(const QVariantMap& chip_info) {
    return chip_info.value(QStringLiteral("flash_size_assumed")).toBool();
}

// The information file's "Flash Size" line; it says when the image is not the whole flash.
QString flash_size_line(const QVariantMap& chip_info, qint64 file_size) {
    const qint64 part = chip_info.value(QStringLiteral("flash_part_size")).toLongLong();
    if (part > file_size) {
        return QStringLiteral("Flash Size: %1MB (%2 bytes, the first %1MB of a %3MB flash: the "
                              "chip's loader cannot address the rest, which is not in this "
                              "backup)")
            .arg(file_size / 1048576)
            .arg(file_size)
            .arg(part / 1048576);
    }
    if (flash_size_assumed(chip_info)) {
        return QStringLiteral("Flash Size: %1MB (%2 bytes, assumed: the device did not tell its "
                              "flash size)")
            .arg(file_size / 1048576)
            .arg(file_size);
    }
    return QStringLiteral("Flash Size: %1MB (%2 bytes)").arg(file_size / 1048576).arg(file_size);
}

} // namespace

BackupManager::BackupManager(std::optional<QString> output_directory,
                             SessionFactory session_factory, LinkPolicy link_policy)
    : session_factory_(std::move(session_factory)), link_policy_(std::move(link_policy)),
      pause_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
    const QString root = output_directory.value_or(
        QDir(QDir::homePath()).filePath(QStringLiteral("Documents/OrvantaBackups")));
    output_directory_.store(unshared(root));
    ensure_directory(root, PRIVATE_FOLDER);
}

void BackupManager::_create_backup_info(const QString& info_path, const QVariantMap& chip_info,
                                        const QString& firmware_path, qint64 file_size,
                                        const QString& md5_checksum, const QString& port) const {
    const QString rule(38, QLatin1Char('='));
    const QString unknown = QStringLiteral("Unknown");
    const QString chip_type = chip_info.contains(QStringLiteral("chip_type"))
                                  ? chip_info.value(QStringLiteral("chip_type")).toString()
                                  : unknown;
    const QString mac = chip_info.contains(QStringLiteral("mac_address"))
                            ? chip_info.value(QStringLiteral("mac_address")).toString()
                            : unknown;
    QStringList lines{
        QStringLiteral("Orvanta Firmware Backup"),
        rule,
        QStringLiteral("Backup Time: %1").arg(get_readable_timestamp()),
        QStringLiteral("Device Port: %1").arg(port),
        QStringLiteral("Chip Type: %1").arg(chip_type),
        QStringLiteral("MAC Address: %1").arg(mac),
        flash_size_line(chip_info, file_size),
        QStringLiteral("Backup File: %1").arg(QFileInfo(firmware_path).fileName()),
        QStringLiteral("Backup Size: %1 bytes").arg(file_size),
        QStringLiteral("MD5 Checksum: %1").arg(md5_checksum),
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
    if (chip_info.value(QStringLiteral("flash_encryption")).toBool()) {
        lines.insert(lines.indexOf(QStringLiteral("   Can only restore to SAME device")) + 1,
                     QStringLiteral("   Flash encryption is on: the image is encrypted with this "
                                    "chip's own key and works on this device alone"));
    }
    QString text;
    for (const QString& line : lines) {
        text += line + LINE_END;
    }
    const QByteArray bytes = text.toUtf8();

    QFile file(info_path);
    open_for_writing_or_throw(file, info_path);
    write_or_throw(file, info_path, bytes);
    file.close();
}

namespace {

// Whether `path` exists at all (a dangling link counts as missing).
bool info_file_exists(const QString& path) {
    std::error_code status_error;
    return std::filesystem::exists(
        std::filesystem::status(QFile::encodeName(path).toStdString(), status_error));
}

// The key -> value pairs of the information file at `path`, which exists. Throws CoreError
// naming why it cannot be read.
QMap<QString, QString> parse_backup_info(const QString& path) {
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
    const QByteArray bytes = file.read(INFO_FILE_READ_CAP + 1);
    if (file.error() != QFileDevice::NoError) {
        throw CoreError(file.errorString());
    }
    if (bytes.size() > INFO_FILE_READ_CAP) {
        throw CoreError(QStringLiteral("%1 is larger than %2 bytes, not a backup information file")
                            .arg(path)
                            .arg(INFO_FILE_READ_CAP));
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
    return values;
}

} // namespace

std::optional<QMap<QString, QString>>
BackupManager::read_backup_info(const QString& backup_dir) const {
    const QString path = QDir(backup_dir).filePath(INFO_FILE_NAME);
    if (!info_file_exists(path)) {
        return std::nullopt;
    }
    try {
        return parse_backup_info(path);
    } catch (const std::exception& error) {
        console_line(QStringLiteral("Failed to read backup info: %1").arg(error_text(error)));
        return std::nullopt;
    }
}

std::optional<QString> BackupManager::backup_info_problem(const QString& backup_dir) const {
    const QString path = QDir(backup_dir).filePath(INFO_FILE_NAME);
    if (!info_file_exists(path)) {
        return QStringLiteral("There is no %1 next to the image in %2, so nothing records which "
                              "device the image came from.")
            .arg(INFO_FILE_NAME, QDir::toNativeSeparators(backup_dir));
    }
    try {
        parse_backup_info(path);
        return std::nullopt;
    } catch (const std::exception& error) {
        return QStringLiteral("The %1 next to the image cannot be read: %2")
            .arg(INFO_FILE_NAME, error_text(error));
    }
}

namespace {

// The MAC check of one backup set's information (nothing when it could not be read).
std::pair<bool, std::optional<QString>> match_mac(const std::optional<QMap<QString, QString>>& info,
                                                  const QString& device_mac) {
    if (!info) {
        return {false, std::nullopt};
    }
    const QString backup_mac = info->value(QStringLiteral("MAC Address")).trimmed();
    if (backup_mac.isEmpty()) {
        return {false, std::nullopt};
    }
    // A set written without a device MAC belongs to no device.
    if (backup_mac.compare(QStringLiteral("Unknown"), Qt::CaseInsensitive) == 0) {
        return {false, backup_mac};
    }
    return {mac_key(backup_mac) == mac_key(device_mac), backup_mac};
}

// Why an image of `size` bytes must not be written to the device described by `chip_info`, or
// nothing. Decided from the file system's size, before anything is read, so that a huge file
// picked by mistake is refused without loading it. Every reason would otherwise end in an
// erased device that cannot hold the backup.
std::optional<QString> size_refusal(qint64 size, const QString& name,
                                    const QVariantMap& chip_info) {
    if (size == 0) {
        return QStringLiteral("The image file %1 is empty. Restoring it would erase the device "
                              "and write nothing; choose a complete backup image.")
            .arg(name);
    }
    if (chip_info.contains(QStringLiteral("flash_size"))) {
        const qint64 flash_size = chip_info.value(QStringLiteral("flash_size")).toLongLong();
        if (flash_size > 0 && size > flash_size) {
            return QStringLiteral("The image (%1 bytes) is larger than the device's flash (%2 "
                                  "bytes); it cannot be a backup of this device.")
                .arg(size)
                .arg(flash_size);
        }
    }
    if (size > 0xFFFFFFFFLL) {
        return QStringLiteral("The image (%1 bytes) is too large for any flash chip.").arg(size);
    }
    return std::nullopt;
}

// Checks the image file and reads it into `image`: a refusal text, or nothing when `image` may
// be written. Throws CoreError when the file cannot be read.
std::optional<QString> load_checked_image(const QString& backup_path, const QVariantMap& chip_info,
                                          const std::optional<QMap<QString, QString>>& info,
                                          QByteArray& image) {
    const QFileInfo image_info(backup_path);
    if (!image_info.isFile()) {
        throw CoreError(QStringLiteral("Image file %1 not found").arg(backup_path));
    }
    const qint64 size = image_info.size();
    if (auto refusal = size_refusal(size, image_info.fileName(), chip_info)) {
        return refusal;
    }
    // A truncated or extended image is refused from its size, before it is read.
    const QString recorded_size =
        info ? info->value(QStringLiteral("Backup Size")).trimmed() : QString();
    if (!recorded_size.isEmpty() && recorded_size != QStringLiteral("%1 bytes").arg(size) &&
        recorded_size != QString::number(size)) {
        return QStringLiteral("The image's size of %1 bytes differs from the Backup Size %2 "
                              "recorded in %3: the image file is damaged or was changed.")
            .arg(size)
            .arg(recorded_size, INFO_FILE_NAME);
    }
    QFile file(backup_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CoreError(QStringLiteral("Cannot read %1: %2").arg(backup_path, file.errorString()));
    }
    image = file.read(size + 1);
    if (file.error() != QFileDevice::NoError) {
        throw CoreError(QStringLiteral("Cannot read %1: %2").arg(backup_path, file.errorString()));
    }
    if (image.size() != size) {
        throw CoreError(
            QStringLiteral("The image file %1 changed while it was read").arg(backup_path));
    }
    const QString recorded_md5 =
        info ? info->value(QStringLiteral("MD5 Checksum")).trimmed() : QString();
    const QString image_digest = md5_hex(image);
    if (!recorded_md5.isEmpty() && recorded_md5.compare(image_digest, Qt::CaseInsensitive) != 0) {
        return QStringLiteral("The image's MD5 %1 differs from the MD5 Checksum %2 recorded in "
                              "%3: the image file is damaged or was changed.")
            .arg(image_digest, recorded_md5, INFO_FILE_NAME);
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> BackupManager::check_restore_image(const QString& backup_path,
                                                          const QVariantMap& chip_info) const {
    try {
        QByteArray image;
        return load_checked_image(backup_path, chip_info,
                                  read_backup_info(QFileInfo(backup_path).path()), image);
    } catch (const std::exception& error) {
        return error_text(error);
    }
}

void BackupManager::_check_same_device(BootloaderSession& session, const QString& port,
                                       const QString& expected_mac) {
    const QString actual = QString::fromLatin1(session.read_factory_mac().toHex(':'));
    if (mac_key(actual) != mac_key(expected_mac)) {
        throw CoreError(QStringLiteral("The device on %1 is not the one that was read: its MAC "
                                       "address is %2, not %3. Read the device again and retry.")
                            .arg(port, actual, expected_mac));
    }
}

std::pair<bool, std::optional<QString>>
BackupManager::verify_device_mac(const QString& backup_dir, const QString& device_mac) const {
    return match_mac(read_backup_info(backup_dir), device_mac);
}

bool BackupManager::verify_backup(const QString& backup_path, const QString& expected_md5) const {
    try {
        // Our digests are lower case; a file edited or written elsewhere may hold upper case.
        return calculate_md5(backup_path).compare(expected_md5, Qt::CaseInsensitive) == 0;
    } catch (const std::exception& error) {
        console_line(QStringLiteral("Verification failed: %1").arg(error_text(error)));
        return false;
    }
}

namespace {

const QString BACKUP_STOPPED = QStringLiteral("The backup was stopped on request.");
const QString RESTORE_STOPPED = QStringLiteral("The restore was stopped on request.");
const QString BACKUP_LEAVES_FLASH =
    QStringLiteral("The device's flash was not changed: a backup never writes to it.");

// Appended to a restore's failure when the session may have changed the flash (an erase or a
// write the chip acknowledged); the failure stays one line, for the progress line and the
// console.
const QString ERASED_DEVICE_NOTE =
    QStringLiteral("The device's flash was erased, so the device holds no working firmware now. "
                   "Running the restore again repairs it.");
// Appended to a restore's failure after the device was reached, while its flash is unchanged.
const QString FLASH_UNCHANGED_NOTE =
    QStringLiteral("The device's flash was not changed: its firmware starts again when the "
                   "device is reset or replugged.");

// The unit the session writes the image in: a 64 KiB region is written when its last block
// arrives, so a restore that stops at a region boundary leaves no region half written.
constexpr qint64 REGION = 0x10000;

// How many free names after `name` a backup tries ("_2" to "_999").
constexpr int SET_NAME_SUFFIXES = 999;

// The progress callback and the control of one operation.
class Reporter {
public:
    Reporter(const ProgressCallback& callback, OperationControl* control)
        : callback_(callback), control_(control) {}

    void operator()(qint64 done, qint64 total, const QString& message) const {
        if (callback_) {
            callback_(done, total, message);
        }
    }
    void enter(Phase phase) const {
        if (control_) {
            control_->enter(phase);
        }
    }
    bool stop_requested() const { return control_ && control_->stop_requested(); }
    // Ends the operation here, with `text`, when a stop was asked.
    void stop_if_asked(const QString& text) const {
        if (stop_requested()) {
            throw BootloaderError(ErrorKind::Cancelled, text);
        }
    }
    // The failure's phase and report; neither may turn into a throw.
    void fail(const QString& text, bool stopped) const noexcept {
        if (control_ && stopped) {
            control_->mark_stopped();
        }
        try {
            enter(Phase::Failed);
        } catch (...) {
            // The phase callback is expected not to fail.
        }
        try {
            (*this)(0, 0, text);
        } catch (...) {
            // The callback is expected not to fail; a failing one must not turn into a throw.
        }
    }

private:
    const ProgressCallback& callback_;
    OperationControl* control_;
};

bool is_stop(const std::exception& error) {
    const auto* bootloader_error = dynamic_cast<const BootloaderError*>(&error);
    return bootloader_error && bootloader_error->kind() == ErrorKind::Cancelled;
}

QString native_path(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// What a backup uses of its manager.
struct BackupTools {
    const BackupManager& manager;
    const SessionFactory& session_factory;
    const LinkPolicy& link_policy;
    const BackupManager::PauseFunction& pause;
};

// One backup: its steps in order, and the state they share.
class BackupRun {
public:
    BackupRun(const BackupTools& tools, const QString& port, const QVariantMap& chip_info, int baud,
              const Reporter& report)
        : tools_(tools), port_(port), chip_info_(chip_info), facts_(chip_info), baud_(baud),
          report_(report) {}

    BackupResult run(const QString& root) {
        BackupResult result;
        bool stopped = false;
        try {
            report_.enter(Phase::Connecting);
            _prepare_set(root);
            _connect_through_ladder();
            _check_device();
            _check_assumed_size();
            _start_stub();
            _fit_to_loader_reach();
            _note_encryption();
            _offer_earlier_set(root);
            _read_image();
            const QString digest = _prove_image();
            _write_info(digest);
            _tell_unchanged();
            report_.enter(Phase::Done);
            report_(fs_, fs_, QStringLiteral("Backup complete!"));
            result.success = true;
            result.backup_path = image_path_;
            result.info_path = info_path_;
            result.file_size = fs_;
            result.md5_checksum = digest;
        } catch (const std::exception& error) {
            stopped = is_stop(error);
            result = _failure(error_text(error));
        } catch (...) {
            result = _failure(QStringLiteral("Unknown error"));
        }
        // A backup leaves the flash as it was, so the device goes back to its firmware either
        // way.
        session_.finish(true);
        if (!result.success) {
            report_.fail(*result.error_message, stopped);
        }
        return result;
    }

private:
    QString _mac() const {
        return chip_info_.contains(QStringLiteral("mac_address"))
                   ? chip_info_.value(QStringLiteral("mac_address")).toString()
                   : QStringLiteral("unknown");
    }

    // The flash size from the facts, checked before anything is made on disk.
    void _take_flash_size() {
        if (!chip_info_.contains(QStringLiteral("flash_size"))) {
            return;
        }
        bool ok = false;
        fs_ = chip_info_.value(QStringLiteral("flash_size")).toLongLong(&ok);
        // A size of 0 would make an empty image that verifies against nothing.
        if (!ok || fs_ <= 0 || fs_ > 0xFFFFFFFFLL) {
            throw CoreError(QStringLiteral("Invalid flash size in the device facts: %1")
                                .arg(chip_info_.value(QStringLiteral("flash_size")).toString()));
        }
    }

    // A size the device read only assumed is asked of the chip again in this session, before
    // anything is read: a larger flash would otherwise be backed up short with no error.
    void _check_assumed_size() {
        if (!flash_size_assumed(chip_info_)) {
            return;
        }
        // The whole part, where the loader reaches only its first 16 MB: the reach is taken
        // below, with its own warning.
        std::optional<std::uint32_t> size = session_->flash_part_size();
        if (!size) {
            size = session_->flash_size();
        }
        if (!size) {
            report_(0, fs_,
                    QStringLiteral("Flash size checked: the device names no size in this session "
                                   "either; %1 is backed up")
                        .arg(format_size(fs_)));
            return;
        }
        fs_ = *size;
        facts_.insert(QStringLiteral("flash_size"), fs_);
        facts_.remove(QStringLiteral("flash_size_assumed"));
        report_(0, fs_,
                QStringLiteral("Flash size checked: the device names %1, and all of it is backed "
                               "up")
                    .arg(format_size(fs_)));
    }

    // A new, private folder for the set. A name already taken (the clock was set back, a set
    // was copied in, another backup in the same second) is never written into: the next free
    // name with a suffix is taken, each made by one mkdir so two backups never share one.
    void _prepare_set(const QString& root) {
        _take_flash_size();
        ensure_directory(root, PRIVATE_FOLDER);
        const QString name = sanitize_mac_address(_mac()) + QLatin1Char('_') + get_timestamp();
        const QDir dir(root);
        for (int n = 1; n <= SET_NAME_SUFFIXES; ++n) {
            const QString candidate = n == 1 ? name : name + QStringLiteral("_%1").arg(n);
            const QString path = dir.filePath(candidate);
            errno = 0;
            if (dir.mkdir(candidate, PRIVATE_FOLDER)) {
                folder_ = path;
                image_path_ = QDir(path).filePath(IMAGE_FILE_NAME);
                info_path_ = QDir(path).filePath(INFO_FILE_NAME);
                if (n > 1) {
                    report_(0, fs_,
                            QStringLiteral("A backup folder named %1 already exists; this backup "
                                           "goes into a new folder, %2, and leaves that one as "
                                           "it is.")
                                .arg(name, candidate));
                }
                return;
            }
            const int saved = errno;
            const QFileInfo taken(path);
            if (!taken.exists() && !taken.isSymLink()) {
                throw CoreError(QStringLiteral("Cannot create folder %1: %2")
                                    .arg(path, saved != 0
                                                   ? QString::fromLocal8Bit(std::strerror(saved))
                                                   : QStringLiteral("the folder could not be "
                                                                    "created")));
            }
        }
        throw CoreError(QStringLiteral("Cannot create a new backup folder in %1: the names %2 to "
                                       "%2_%3 are all taken. Move older backups elsewhere.")
                            .arg(root, name)
                            .arg(SET_NAME_SUFFIXES));
    }

    // The ladder of rates; a stop is looked for before each attempt and after each pause.
    void _connect_through_ladder() {
        report_(0, fs_, QStringLiteral("Connecting to device..."));
        if (flash_size_assumed(chip_info_)) {
            report_(0, fs_,
                    QStringLiteral("Warning: the device did not tell its flash size; %1 is "
                                   "assumed, and a larger flash is backed up only that far")
                        .arg(format_size(fs_)));
        }
        const std::vector<int> rates = tools_.link_policy.connection_ladder(baud_);
        const int attempts = static_cast<int>(rates.size());
        std::optional<QString> last_error;
        for (int i = 1; i <= attempts; ++i) {
            report_.stop_if_asked(BACKUP_STOPPED);
            const int rate = rates.at(std::size_t(i - 1));
            std::unique_ptr<BootloaderSession> attempt;
            try {
                if (i > 1) {
                    report_(0, fs_, QStringLiteral("Waiting for device reset..."));
                    tools_.pause(BackupManager::RECONNECT_PAUSE);
                    report_.stop_if_asked(BACKUP_STOPPED);
                }
                report_(0, fs_,
                        QStringLiteral("Connecting at %1 baud... (attempt %2/%3)")
                            .arg(rate)
                            .arg(i)
                            .arg(attempts));
                attempt = tools_.session_factory(port_, 5, rate);
                report_(0, fs_, QString::fromUtf8("\u2713 Connected at %1 baud").arg(rate));
                session_.replace(std::move(attempt));
                break;
            } catch (const std::exception& error) {
                if (is_stop(error)) {
                    throw;
                }
                last_error = error_text(error);
                report_(0, fs_,
                        QString::fromUtf8("\u2717 Failed at %1 baud: %2...")
                            .arg(rate)
                            .arg(first_characters(*last_error, 50)));
                if (attempt && attempt->is_open()) {
                    attempt->close();
                }
            }
        }
        if (!session_) {
            throw CoreError(
                QStringLiteral(
                    "Failed to connect to device after %1 attempts.\n\nLast error: %2\n\n"
                    "Troubleshooting:\n"
                    "1. Check USB cable connection (use a data cable, not charge-only)\n"
                    "2. Try a different USB port (prefer USB 2.0)\n"
                    "3. Close other programs using serial port:\n"
                    "   - PlatformIO Monitor\n"
                    "   - Arduino IDE Serial Monitor\n"
                    "   - Other backup tool instances\n"
                    "4. Unplug device, wait 5 seconds, plug back in\n"
                    "5. Try restarting the application")
                    .arg(attempts)
                    .arg(last_error.value_or(QStringLiteral("Unknown error"))));
        }
    }

    // The set is named after and bound to the MAC in the device facts: they must describe the
    // chip that is actually on the port (a board may have been swapped since the read).
    void _check_device() {
        report_(0, fs_, QStringLiteral("Initializing connection..."));
        session_->resync();
        if (chip_info_.contains(QStringLiteral("mac_address"))) {
            BackupManager::_check_same_device(*session_.get(), port_, _mac());
        }
    }

    void _start_stub() {
        report_.stop_if_asked(BACKUP_STOPPED);
        report_.enter(Phase::Stub);
        report_(0, fs_, QStringLiteral("Uploading flash reader stub..."));
        if (start_stub(session_)) {
            report_.enter(Phase::Reading);
            report_(0, fs_, QStringLiteral("Reading flash memory (fast mode)..."));
        } else {
            report_(0, fs_, QStringLiteral("Stub upload failed, using direct mode (slower)..."));
            report_.enter(Phase::Reading);
        }
    }

    // A loader with 24-bit addresses reaches the first 16 MB of a larger flash only; above, it
    // would read the start again. The backup holds what it reaches and says so.
    void _fit_to_loader_reach() {
        const std::optional<std::uint32_t> part = session_->flash_part_size();
        const std::optional<std::uint32_t> reach = session_->flash_size();
        if (!part || !reach || fs_ <= qint64(*reach)) {
            return;
        }
        report_(0, *reach,
                QStringLiteral("Warning: the flash holds %1, but the chip's loader addresses only "
                               "the first %2: the backup holds those %2, and the remaining %3 "
                               "could not be read. A restore of it writes only those %2.")
                    .arg(format_size(fs_), format_size(*reach), format_size(fs_ - *reach)));
        facts_.insert(QStringLiteral("flash_part_size"), fs_);
        fs_ = *reach;
    }

    // An encrypted flash reads as ciphertext under this chip's own key.
    void _note_encryption() {
        const std::optional<SecurityFacts> security = session_->security();
        if (!security || !security->flash_encryption) {
            return;
        }
        report_(0, fs_,
                QStringLiteral("Flash encryption is on: the image is encrypted with this chip's "
                               "own key, so it can be restored to this device only"));
        facts_.insert(QStringLiteral("flash_encryption"), true);
    }

    // The newest earlier complete set of this device and flash size, once its image passed its
    // own check, is handed to the session: a region whose chip digest (taken now) equals that
    // image's is taken from it instead of crossing the line. Whatever is taken, the whole image
    // is proved against the chip's digest below, as every backup is.
    void _offer_earlier_set(const QString& root) {
        if (!chip_info_.contains(QStringLiteral("mac_address")) || !session_->capabilities().stub) {
            return;
        }
        QStringList rejected;
        earlier_ = EarlierSet::find(tools_.manager, root, _mac(), fs_, folder_, rejected);
        for (const QString& line : rejected) {
            console_line(line);
        }
        if (earlier_) {
            session_->read_unchanged_from(earlier_->source());
        }
    }

    // [0, fs) in chunks, each appended to the image as it arrives; a stop is looked for before
    // each chunk.
    void _read_image() {
        QFile image(image_path_);
        open_for_writing_or_throw(image, image_path_, true);
        const QString total_text = format_size(fs_);
        qint64 done = 0;
        while (done < fs_) {
            report_.stop_if_asked(BACKUP_STOPPED);
            const auto length =
                static_cast<std::uint32_t>(std::min<qint64>(CHUNK_SIZE, fs_ - done));
            const QByteArray data = session_->read_region(static_cast<std::uint32_t>(done), length);
            // A short or long chunk would shift every later byte of the image.
            if (data.size() != static_cast<qsizetype>(length)) {
                throw CoreError(
                    QStringLiteral("Flash read at offset 0x%1 returned %2 bytes instead of %3")
                        .arg(done, 8, 16, QLatin1Char('0'))
                        .arg(data.size())
                        .arg(length));
            }
            write_or_throw(image, image_path_, data);
            done += length;
            report_(done, fs_,
                    QStringLiteral("Reading flash: %1 / %2 (%3%)")
                        .arg(format_size(done), total_text, percent_text(done, fs_)));
        }
        image.close();
    }

    // ROM reads carry no digest of their own: the chip's digest of the same range is what
    // proves that the image on disk is the flash.
    QString _prove_image() {
        report_.enter(Phase::Verifying);
        report_(fs_, fs_, QStringLiteral("Calculating checksum..."));
        const QString digest = calculate_md5(image_path_);
        const QString chip_digest = QString::fromLatin1(
            session_->flash_md5(BackupManager::FLASH_START_ADDRESS, static_cast<std::uint32_t>(fs_))
                .toHex());
        if (chip_digest != digest) {
            throw CoreError(
                QStringLiteral("The image does not match the flash (image MD5 %1, chip MD5 %2): "
                               "data was corrupted on the way. Run the backup again.")
                    .arg(digest, chip_digest));
        }
        return digest;
    }

    void _write_info(const QString& digest) {
        tools_.manager._create_backup_info(info_path_, facts_, image_path_, fs_, digest, port_);
        complete_ = true;
    }

    void _tell_unchanged() const {
        if (!earlier_) {
            return;
        }
        console_line(QStringLiteral("%1 of the flash's %2 regions of 64 KB were unchanged since "
                                    "the backup set %3; only the others were read from the "
                                    "device.")
                         .arg(earlier_->unchanged_regions(image_path_))
                         .arg(earlier_->regions())
                         .arg(earlier_->name()));
    }

    BackupResult _failure(const QString& reason) const {
        BackupResult result;
        result.error_message =
            QStringLiteral("Backup failed: ") + reason + QStringLiteral("\n\n") + _left_on_disk();
        return result;
    }

    // What the failed backup leaves on disk and what to do with it.
    QString _left_on_disk() const {
        if (folder_.isEmpty()) {
            return QStringLiteral("No backup folder was created, so nothing was left on disk. ") +
                   BACKUP_LEAVES_FLASH;
        }
        const QString folder = native_path(folder_);
        if (complete_) {
            return QStringLiteral("The backup in %1 is complete all the same: its %2 and %3 were "
                                  "written and checked.")
                .arg(folder, IMAGE_FILE_NAME, INFO_FILE_NAME);
        }
        const QFileInfo image(image_path_);
        const QString holding = image.exists()
                                    ? QStringLiteral("a %1 holding %2 of the flash's %3 bytes")
                                          .arg(IMAGE_FILE_NAME)
                                          .arg(image.size())
                                          .arg(fs_)
                                    : QStringLiteral("no %1").arg(IMAGE_FILE_NAME);
        const QString info = QFileInfo(info_path_).exists() || QFileInfo(info_path_).isSymLink()
                                 ? QStringLiteral("no complete %1").arg(INFO_FILE_NAME)
                                 : QStringLiteral("no %1").arg(INFO_FILE_NAME);
        return QStringLiteral("Left on disk: the folder %1, with %2 and %3, so it is not a usable "
                              "backup. Delete the folder and run the backup again. ")
                   .arg(folder, holding, info) +
               BACKUP_LEAVES_FLASH;
    }

    const BackupTools& tools_;
    const QString& port_;
    const QVariantMap& chip_info_;
    // The facts the information file records: chip_info_ and what the connection found out.
    QVariantMap facts_;
    int baud_;
    const Reporter& report_;
    qint64 fs_ = BackupManager::DEFAULT_FLASH_SIZE;
    QString folder_; // empty until the set's folder was made
    QString image_path_;
    QString info_path_;
    bool complete_ = false;             // image proved and information file written
    std::optional<EarlierSet> earlier_; // the checked set unchanged regions are taken from
    SessionHolder session_;
};

// What a restore uses of its manager.
struct RestoreTools {
    const BackupManager& manager;
    const SessionFactory& session_factory;
    const LinkPolicy& link_policy;
};

// Why the information file's MAC record matches no device, for the MAC mismatch text.
std::optional<QString> mac_record_problem(const QMap<QString, QString>& info,
                                          const QString& backup_dir) {
    const QString recorded = info.value(QStringLiteral("MAC Address")).trimmed();
    const QString folder = QDir::toNativeSeparators(backup_dir);
    if (recorded.isEmpty()) {
        return QStringLiteral("The %1 in %2 records no MAC Address, so nothing says which device "
                              "the image came from. Choose a backup set whose %1 records this "
                              "device's MAC address, or put back the %1 that was written with "
                              "this image.")
            .arg(INFO_FILE_NAME, folder);
    }
    if (recorded.compare(QStringLiteral("Unknown"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("The %1 in %2 records the MAC Address as Unknown: the backup was "
                              "made without the device's MAC address, so it belongs to no "
                              "device. Make a new backup of this device to restore later.")
            .arg(INFO_FILE_NAME, folder);
    }
    return std::nullopt;
}

// One restore: its steps in order, and the state they share.
class RestoreRun {
public:
    RestoreRun(const RestoreTools& tools, const QString& port, const QString& backup_path,
               const QVariantMap& chip_info, int baud, bool skip_mac_check, const Reporter& report)
        : tools_(tools), port_(port), backup_path_(backup_path), chip_info_(chip_info), baud_(baud),
          skip_mac_check_(skip_mac_check), report_(report) {}

    bool run() {
        std::optional<QString> failure;
        bool stopped = false;
        try {
            report_.enter(Phase::Connecting);
            const QString backup_dir = QFileInfo(backup_path_).path();
            const auto info = tools_.manager.read_backup_info(backup_dir);
            if (!skip_mac_check_) {
                _check_mac(backup_dir, info);
            }
            _load_image(info);
            _connect();
            _start_stub();
            _check_loader_reach();
            _erase();
            _write();
            _prove();
            _restart();
            report_.enter(Phase::Done);
            report_(fs_, fs_, QStringLiteral("Restore complete!"));
        } catch (const std::exception& error) {
            stopped = is_stop(error);
            failure = QStringLiteral("Restore failed: ") + error_text(error);
        } catch (...) {
            failure = QStringLiteral("Restore failed: Unknown error");
        }
        if (failure) {
            if (const auto note = _device_note()) {
                if (!failure->endsWith(QLatin1Char('.'))) {
                    *failure += QLatin1Char('.');
                }
                *failure += QLatin1Char(' ') + *note;
            }
        }
        session_.finish(false);
        if (failure) {
            report_.fail(*failure, stopped);
            return false;
        }
        return true;
    }

private:
    // A refusal is reported like the MAC mismatch: behind "Error: " now and behind
    // "Restore failed: " when the restore ends.
    [[noreturn]] void _refuse(const QString& text) const {
        report_(0, 0, QStringLiteral("Error: ") + text);
        throw CoreError(text);
    }

    QString _device_mac() const {
        return chip_info_.value(QStringLiteral("mac_address")).toString();
    }

    void _check_mac(const QString& backup_dir,
                    const std::optional<QMap<QString, QString>>& info) const {
        report_(0, 0, QStringLiteral("Verifying device MAC address..."));
        const QString device_mac = _device_mac();
        const auto [match, backup_mac] = match_mac(info, device_mac);
        if (match) {
            report_(0, 0, QString::fromUtf8("\u2713 MAC verified: %1").arg(device_mac));
            return;
        }
        QString text =
            QStringLiteral("MAC address mismatch!\n\nDevice MAC:  %1\nBackup MAC:  %2\n\n"
                           "This backup cannot be restored to this device.\n"
                           "Restoring to wrong device may brick it!")
                .arg(device_mac, backup_mac.value_or(QStringLiteral("Unknown")));
        // "Unknown" alone reads like a device without a MAC; say that the file is at fault.
        const std::optional<QString> problem = info
                                                   ? mac_record_problem(*info, backup_dir)
                                                   : tools_.manager.backup_info_problem(backup_dir);
        if (problem) {
            text += QStringLiteral("\n\n") + *problem;
        }
        _refuse(text);
    }

    // The image is read once, checked, and exactly these bytes are written.
    void _load_image(const std::optional<QMap<QString, QString>>& info) {
        fs_ = QFileInfo(backup_path_).size();
        if (const auto refusal = load_checked_image(backup_path_, chip_info_, info, image_)) {
            _refuse(*refusal);
        }
        image_digest_ = md5_hex(image_);
    }

    // One try, no ladder. The MAC check used the caller's facts; the chip on the port must be
    // that device.
    void _connect() {
        report_.stop_if_asked(RESTORE_STOPPED + QStringLiteral(" The device was not touched."));
        reached_ = true;
        report_(0, fs_, QStringLiteral("Connecting to device..."));
        session_.replace(tools_.session_factory(port_, 5, baud_));
        if (!session_) {
            throw CoreError(QStringLiteral("No bootloader session on %1").arg(port_));
        }
        session_->resync();
        if (!skip_mac_check_) {
            BackupManager::_check_same_device(*session_.get(), port_, _device_mac());
        }
    }

    void _start_stub() {
        report_.stop_if_asked(RESTORE_STOPPED);
        report_.enter(Phase::Stub);
        report_(0, fs_, QStringLiteral("Uploading flash writer stub..."));
        if (start_stub(session_)) {
            report_(0, fs_, QStringLiteral("Erasing flash (fast mode)..."));
        } else {
            report_(0, fs_, QStringLiteral("Stub upload failed, using direct mode (slower)..."));
        }
    }

    // An image larger than what the loader addresses (24-bit addresses end at 16 MB) could
    // only be written by wrapping over its own start: refused before anything is erased.
    void _check_loader_reach() const {
        const std::optional<std::uint32_t> part = session_->flash_part_size();
        const std::optional<std::uint32_t> reach = session_->flash_size();
        if (!part || !reach || image_.size() <= qint64(*reach)) {
            return;
        }
        _refuse(QStringLiteral("The image holds %1, but the chip's loader addresses only the "
                               "first %2 of its %3 flash, so it cannot be written back through "
                               "this connection.")
                    .arg(format_size(image_.size()), format_size(*reach), format_size(*part)));
    }

    void _erase() {
        report_.enter(Phase::Erasing);
        // Looked for once the phase says Erasing: a front-end that asked while it still saw an
        // earlier phase is always seen here, before anything is changed.
        report_.stop_if_asked(RESTORE_STOPPED);
        report_(0, fs_, QStringLiteral("Erasing flash..."));
        // A write of only the changed regions erases what it changes itself.
        changed_regions_ = _writes_only_changed_regions();
        if (!changed_regions_) {
            session_->erase_all();
        }
    }

    // The image in numbered blocks, or through the session's write of only the changed
    // regions; either way a stop is looked for only at 64 KiB boundaries of the image, so the
    // region being written is always finished.
    void _write() {
        report_.enter(Phase::Writing);
        report_(0, fs_, QStringLiteral("Writing firmware..."));
        const qint64 length = image_.size();
        const QString total_text = format_size(length);
        // Before the bytes from `written` on go to the device.
        const auto stop_if_asked = [&](qint64 written) {
            if (written % REGION == 0 && report_.stop_requested()) {
                stopped_at_ = written;
                throw BootloaderError(ErrorKind::Cancelled, RESTORE_STOPPED);
            }
        };
        const auto report_written = [&](qint64 written) {
            report_(written, length,
                    QStringLiteral("Writing: %1 / %2 (%3%)")
                        .arg(format_size(written), total_text, percent_text(written, length)));
        };
        if (changed_regions_) {
            stop_if_asked(0);
            proof_ = session_->write_image(BackupManager::FLASH_START_ADDRESS, image_,
                                           [&](std::uint32_t written) {
                                               report_written(written);
                                               if (written < length) {
                                                   stop_if_asked(written);
                                               }
                                           });
            return;
        }
        session_->begin_write(BackupManager::FLASH_START_ADDRESS,
                              static_cast<std::uint32_t>(length));
        qint64 written = 0;
        while (written < length) {
            stop_if_asked(written);
            const QByteArray block = image_.mid(written, CHUNK_SIZE);
            session_->write_block(block, static_cast<std::uint32_t>(written / CHUNK_SIZE));
            written += block.size();
            report_written(written);
        }
        session_->end_write();
    }

    // Every byte of the image is proved by digests the chip computed after the write: those of
    // the changed-regions write where they cover the image (the flash starts at 0, and erased
    // flash follows the image), else the chip's digest of the whole range.
    void _prove() {
        report_.enter(Phase::Verifying);
        if (proof_.shows(image_)) {
            proved_ = true;
            return;
        }
        const auto length = static_cast<std::uint32_t>(image_.size());
        QString flash_digest = QString::fromLatin1(
            session_->flash_md5(BackupManager::FLASH_START_ADDRESS, length).toHex());
        if (flash_digest != image_digest_) {
            // A digest damaged on the line differs once; a flash that differs, every time.
            flash_digest = QString::fromLatin1(
                session_->flash_md5(BackupManager::FLASH_START_ADDRESS, length).toHex());
        }
        if (flash_digest != image_digest_) {
            throw CoreError(QStringLiteral("The flash does not match the image after writing "
                                           "(flash MD5 %1, image MD5 %2). Run the restore again.")
                                .arg(flash_digest, image_digest_));
        }
        proved_ = true;
    }

    // The flash holds the image: restart the device into it.
    void _restart() {
        try {
            session_->hard_reset();
        } catch (const std::exception& error) {
            console_line(QStringLiteral("Warning: device reset failed (%1); unplug and replug the "
                                        "device to start its firmware")
                             .arg(error_text(error)));
        }
    }

    // Whether the session writes only the regions that differ, leaving the others as they
    // were: the stub's region-by-region restore (see LinkPolicy::skip_unchanged). Otherwise the
    // erase took the whole flash.
    bool _writes_only_changed_regions() const {
        const Capabilities capabilities = session_->capabilities();
        return capabilities.changed_regions &&
               writes_changed_regions(capabilities.stub, session_->flash_size(),
                                      BackupManager::FLASH_START_ADDRESS,
                                      std::uint64_t(image_.size()));
    }

    // What the failure leaves on the device, from what the session knows it changed; nothing
    // when the device was never reached.
    std::optional<QString> _device_note() const {
        if (!reached_) {
            return std::nullopt;
        }
        if (proved_) {
            return QStringLiteral("The device's flash holds the whole image all the same: it was "
                                  "written and checked.");
        }
        if (!session_ || !session_->flash_changed()) {
            return FLASH_UNCHANGED_NOTE;
        }
        if (stopped_at_ && *stopped_at_ > 0) {
            const qint64 regions = (image_.size() + REGION - 1) / REGION;
            return QStringLiteral("The device's flash now holds the first %1 bytes of the image "
                                  "(%2 of its %3 64 KB regions) and, after them, %4, so the "
                                  "device holds no working firmware until the same restore runs "
                                  "again, which repairs it.")
                .arg(*stopped_at_)
                .arg(*stopped_at_ / REGION)
                .arg(regions)
                .arg(changed_regions_ ? QStringLiteral("what it held before the restore")
                                      : QStringLiteral("erased flash"));
        }
        return ERASED_DEVICE_NOTE;
    }

    const RestoreTools& tools_;
    const QString& port_;
    const QString& backup_path_;
    const QVariantMap& chip_info_;
    int baud_;
    bool skip_mac_check_;
    const Reporter& report_;
    qint64 fs_ = 0;
    QByteArray image_;
    QString image_digest_;
    WriteProof proof_;
    bool changed_regions_ = false;     // the write changes only the regions that differ
    bool reached_ = false;             // the device was being connected to
    bool proved_ = false;              // the flash was proved to hold the image
    std::optional<qint64> stopped_at_; // the image offset a stop in the writes came at
    SessionHolder session_;
};

} // namespace

BackupResult BackupManager::backup_flash(const QString& port, const QVariantMap& chip_info,
                                         const ProgressCallback& progress_callback, int baud,
                                         OperationControl* control) {
    const BackupTools tools{*this, session_factory_, link_policy_, pause_};
    const Reporter report(progress_callback, control);
    return BackupRun(tools, port, chip_info, baud, report).run(output_directory_.load());
}

bool BackupManager::restore_flash(const QString& port, const QString& backup_path,
                                  const QVariantMap& chip_info,
                                  const ProgressCallback& progress_callback, int baud,
                                  bool skip_mac_check, OperationControl* control) {
    const RestoreTools tools{*this, session_factory_, link_policy_};
    const Reporter report(progress_callback, control);
    return RestoreRun(tools, port, backup_path, chip_info, baud, skip_mac_check, report).run();
}

} // namespace orvanta
