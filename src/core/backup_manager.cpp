#include "core/backup_manager.h"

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
// Unbuffered: a failing write reports its own cause instead of a later flush.
void open_for_writing_or_throw(QFile& file, const QString& path) {
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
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

QString normalise_mac(const QString& mac) {
    QString out = mac;
    out.remove(QLatin1Char(':'));
    return out.toUpper();
}

// Closes the active session (after a best-effort reset when asked) and only then lets the
// sessions it replaced go, so no destructor can touch the port while the active one uses it.
class SessionHolder {
public:
    BootloaderSession* get() const { return active_.get(); }
    BootloaderSession* operator->() const { return active_.get(); }
    explicit operator bool() const { return static_cast<bool>(active_); }
    void replace(std::unique_ptr<BootloaderSession> session) {
        if (active_) {
            retired_.push_back(std::move(active_));
        }
        active_ = std::move(session);
    }
    void finish(bool reset_device) noexcept {
        if (active_ && active_->is_open()) {
            if (reset_device) {
                try {
                    active_->hard_reset();
                } catch (...) {
                    // Leaving the chip in its loader is harmless; the close still happens.
                }
            }
            active_->close();
        }
        active_.reset();
        retired_.clear();
    }
    ~SessionHolder() { finish(false); }

private:
    std::unique_ptr<BootloaderSession> active_;
    std::vector<std::unique_ptr<BootloaderSession>> retired_;
};

// Whether the device facts say that the flash size is the default, not the device's own.
bool flash_size_assumed(const QVariantMap& chip_info) {
    return chip_info.value(QStringLiteral("flash_size_assumed")).toBool();
}

// Replaces the session by the flasher stub's; false, with the session as it was, when the
// client could not start the stub. Only the client's own failure means that: an error from
// anywhere else (a progress callback, the system) goes on to the caller.
bool start_stub(SessionHolder& session) {
    std::unique_ptr<BootloaderSession> stub;
    try {
        stub = session->start_stub();
    } catch (const BootloaderError& error) {
        // A chip that answers nothing any more, or a port that cannot be used, leaves no direct
        // mode to go on with.
        if (error.kind() == ErrorKind::Cancelled || error.kind() == ErrorKind::LinkLost ||
            error.kind() == ErrorKind::PortUnavailable) {
            throw;
        }
        return false;
    }
    if (!stub) {
        return false;
    }
    session.replace(std::move(stub));
    return true;
}

// Appended to a restore's failure once the erase has begun; the failure stays one line, for the
// progress line and the console.
const QString ERASED_DEVICE_NOTE =
    QStringLiteral("The device's flash was erased, so the device holds no working firmware now. "
                   "Running the restore again repairs it.");

} // namespace

BackupManager::BackupManager(std::optional<QString> output_directory,
                             SessionFactory session_factory, LinkPolicy link_policy)
    : session_factory_(std::move(session_factory)), link_policy_(std::move(link_policy)),
      pause_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
    const QString root = output_directory.value_or(
        QDir(QDir::homePath()).filePath(QStringLiteral("Documents/OrvantaBackups")));
    output_directory_.store(unshared(root));
    ensure_directory(root);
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
    const QStringList lines{
        QStringLiteral("Orvanta Firmware Backup"),
        rule,
        QStringLiteral("Backup Time: %1").arg(get_readable_timestamp()),
        QStringLiteral("Device Port: %1").arg(port),
        QStringLiteral("Chip Type: %1").arg(chip_type),
        QStringLiteral("MAC Address: %1").arg(mac),
        flash_size_assumed(chip_info)
            ? QStringLiteral("Flash Size: %1MB (%2 bytes, assumed: the device did not tell its "
                             "flash size)")
                  .arg(file_size / 1048576)
                  .arg(file_size)
            : QStringLiteral("Flash Size: %1MB (%2 bytes)").arg(file_size / 1048576).arg(file_size),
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
    return {normalise_mac(backup_mac) == normalise_mac(device_mac), backup_mac};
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
    if (normalise_mac(actual) != normalise_mac(expected_mac)) {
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

BackupResult BackupManager::backup_flash(const QString& port, const QVariantMap& chip_info,
                                         const ProgressCallback& progress_callback, int baud,
                                         OperationControl* control) {
    const auto report = [&](qint64 done, qint64 total, const QString& message) {
        if (progress_callback) {
            progress_callback(done, total, message);
        }
    };
    SessionHolder session;
    BackupResult result;
    try {
        const QString mac = chip_info.contains(QStringLiteral("mac_address"))
                                ? chip_info.value(QStringLiteral("mac_address")).toString()
                                : QStringLiteral("unknown");
        const QString folder =
            QDir(output_directory_.load())
                .filePath(sanitize_mac_address(mac) + QLatin1Char('_') + get_timestamp());
        ensure_directory(folder);
        const QString image_path = QDir(folder).filePath(IMAGE_FILE_NAME);
        const QString info_path = QDir(folder).filePath(INFO_FILE_NAME);

        qint64 fs = DEFAULT_FLASH_SIZE;
        if (chip_info.contains(QStringLiteral("flash_size"))) {
            bool ok = false;
            fs = chip_info.value(QStringLiteral("flash_size")).toLongLong(&ok);
            // A size of 0 would make an empty image that verifies against nothing.
            if (!ok || fs <= 0 || fs > 0xFFFFFFFFLL) {
                throw CoreError(QStringLiteral("Invalid flash size in the device facts: %1")
                                    .arg(chip_info.value(QStringLiteral("flash_size")).toString()));
            }
        }

        report(0, fs, QStringLiteral("Connecting to device..."));
        if (flash_size_assumed(chip_info)) {
            report(0, fs,
                   QStringLiteral("Warning: the device did not tell its flash size; %1 is assumed, "
                                  "and a larger flash is backed up only that far")
                       .arg(format_size(fs)));
        }
        const std::vector<int> rates = link_policy_.connection_ladder(baud);
        const int attempts = static_cast<int>(rates.size());
        std::optional<QString> last_error;
        for (int i = 1; i <= attempts; ++i) {
            const int rate = rates.at(std::size_t(i - 1));
            std::unique_ptr<BootloaderSession> attempt;
            try {
                if (i > 1) {
                    report(0, fs, QStringLiteral("Waiting for device reset..."));
                    pause_(RECONNECT_PAUSE);
                }
                report(0, fs,
                       QStringLiteral("Connecting at %1 baud... (attempt %2/%3)")
                           .arg(rate)
                           .arg(i)
                           .arg(attempts));
                attempt = session_factory_(port, 5, rate);
                report(0, fs, QString::fromUtf8("\u2713 Connected at %1 baud").arg(rate));
                session.replace(std::move(attempt));
                break;
            } catch (const std::exception& error) {
                last_error = error_text(error);
                report(0, fs,
                       QString::fromUtf8("\u2717 Failed at %1 baud: %2...")
                           .arg(rate)
                           .arg(first_characters(*last_error, 50)));
                if (attempt && attempt->is_open()) {
                    attempt->close();
                }
            }
        }
        if (!session) {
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

        report(0, fs, QStringLiteral("Initializing connection..."));
        session->resync();
        // The set is named after and bound to the MAC in the device facts: they must describe
        // the chip that is actually on the port (a board may have been swapped since the read).
        if (chip_info.contains(QStringLiteral("mac_address"))) {
            _check_same_device(*session.get(), port, mac);
        }

        report(0, fs, QStringLiteral("Uploading flash reader stub..."));
        if (start_stub(session)) {
            report(0, fs, QStringLiteral("Reading flash memory (fast mode)..."));
        } else {
            report(0, fs, QStringLiteral("Stub upload failed, using direct mode (slower)..."));
        }

        QFile image(image_path);
        open_for_writing_or_throw(image, image_path);
        const QString total_text = format_size(fs);
        qint64 done = 0;
        while (done < fs) {
            const auto length = static_cast<std::uint32_t>(std::min<qint64>(CHUNK_SIZE, fs - done));
            const QByteArray data = session->read_region(static_cast<std::uint32_t>(done), length);
            // A short or long chunk would shift every later byte of the image.
            if (data.size() != static_cast<qsizetype>(length)) {
                throw CoreError(
                    QStringLiteral("Flash read at offset 0x%1 returned %2 bytes instead of %3")
                        .arg(done, 8, 16, QLatin1Char('0'))
                        .arg(data.size())
                        .arg(length));
            }
            write_or_throw(image, image_path, data);
            done += length;
            report(done, fs,
                   QStringLiteral("Reading flash: %1 / %2 (%3%)")
                       .arg(format_size(done), total_text, percent_text(done, fs)));
        }
        image.close();

        report(fs, fs, QStringLiteral("Calculating checksum..."));
        const QString digest = calculate_md5(image_path);
        // ROM reads carry no digest of their own: the chip's digest of the same range is what
        // proves that the image on disk is the flash.
        const QString chip_digest = QString::fromLatin1(
            session->flash_md5(FLASH_START_ADDRESS, static_cast<std::uint32_t>(fs)).toHex());
        if (chip_digest != digest) {
            throw CoreError(
                QStringLiteral("The image does not match the flash (image MD5 %1, chip MD5 %2): "
                               "data was corrupted on the way. Run the backup again.")
                    .arg(digest, chip_digest));
        }

        _create_backup_info(info_path, chip_info, image_path, fs, digest, port);

        report(fs, fs, QStringLiteral("Backup complete!"));
        result.success = true;
        result.backup_path = image_path;
        result.info_path = info_path;
        result.file_size = fs;
        result.md5_checksum = digest;
        result.error_message.reset();
    } catch (const std::exception& error) {
        result = BackupResult{};
        result.error_message = QStringLiteral("Backup failed: ") + error_text(error);
    } catch (...) {
        result = BackupResult{};
        result.error_message = QStringLiteral("Backup failed: Unknown error");
    }
    // A backup leaves the flash as it was, so the device goes back to its firmware either way.
    session.finish(true);
    if (!result.success) {
        try {
            report(0, 0, *result.error_message);
        } catch (...) {
            // The callback is expected not to fail; a failing one must not turn into a throw.
        }
    }
    return result;
}

bool BackupManager::restore_flash(const QString& port, const QString& backup_path,
                                  const QVariantMap& chip_info,
                                  const ProgressCallback& progress_callback, int baud,
                                  bool skip_mac_check, OperationControl* control) {
    const auto report = [&](qint64 done, qint64 total, const QString& message) {
        if (progress_callback) {
            progress_callback(done, total, message);
        }
    };
    // A refusal is reported like the MAC mismatch: behind "Error: " now and behind
    // "Restore failed: " when the restore ends.
    const auto refuse = [&](const QString& text) {
        report(0, 0, QStringLiteral("Error: ") + text);
        throw CoreError(text);
    };
    SessionHolder session;
    std::optional<QString> failure;
    bool erase_begun = false;
    try {
        const QString backup_dir = QFileInfo(backup_path).path();
        const std::optional<QMap<QString, QString>> info = read_backup_info(backup_dir);

        if (!skip_mac_check) {
            report(0, 0, QStringLiteral("Verifying device MAC address..."));
            const QString device_mac = chip_info.value(QStringLiteral("mac_address")).toString();
            const auto [match, backup_mac] = match_mac(info, device_mac);
            if (!match) {
                QString text =
                    QStringLiteral("MAC address mismatch!\n\nDevice MAC:  %1\nBackup MAC:  %2\n\n"
                                   "This backup cannot be restored to this device.\n"
                                   "Restoring to wrong device may brick it!")
                        .arg(device_mac, backup_mac.value_or(QStringLiteral("Unknown")));
                // "Unknown" alone reads like a device without a MAC; say that the file is at fault.
                if (!info) {
                    if (const auto problem = backup_info_problem(backup_dir)) {
                        text += QStringLiteral("\n\n") + *problem;
                    }
                }
                refuse(text);
            }
            report(0, 0, QString::fromUtf8("\u2713 MAC verified: %1").arg(device_mac));
        }

        const qint64 fs = QFileInfo(backup_path).size();
        // The image is read once, checked, and exactly these bytes are written.
        QByteArray image;
        if (const auto refusal = load_checked_image(backup_path, chip_info, info, image)) {
            refuse(*refusal);
        }
        const QString image_digest = md5_hex(image);

        report(0, fs, QStringLiteral("Connecting to device..."));
        session.replace(session_factory_(port, 5, baud));
        if (!session) {
            throw CoreError(QStringLiteral("No bootloader session on %1").arg(port));
        }
        session->resync();
        // The MAC check above used the caller's facts; the chip on the port must be that device.
        if (!skip_mac_check) {
            _check_same_device(*session.get(), port,
                               chip_info.value(QStringLiteral("mac_address")).toString());
        }

        report(0, fs, QStringLiteral("Uploading flash writer stub..."));
        if (start_stub(session)) {
            report(0, fs, QStringLiteral("Erasing flash (fast mode)..."));
        } else {
            report(0, fs, QStringLiteral("Stub upload failed, using direct mode (slower)..."));
        }

        report(0, fs, QStringLiteral("Erasing flash..."));
        // From here on a failure leaves the device without its firmware.
        erase_begun = true;
        session->erase_all();

        report(0, fs, QStringLiteral("Writing firmware..."));
        const qint64 length = image.size();
        const QString total_text = format_size(length);
        session->begin_write(static_cast<std::uint32_t>(length), FLASH_START_ADDRESS);
        qint64 written = 0;
        while (written < length) {
            const QByteArray block = image.mid(written, CHUNK_SIZE);
            session->write_block(block, static_cast<std::uint32_t>(written / CHUNK_SIZE));
            written += block.size();
            report(written, length,
                   QStringLiteral("Writing: %1 / %2 (%3%)")
                       .arg(format_size(written), total_text, percent_text(written, length)));
        }
        session->end_write();

        QString flash_digest = QString::fromLatin1(
            session->flash_md5(FLASH_START_ADDRESS, static_cast<std::uint32_t>(length)).toHex());
        if (flash_digest != image_digest) {
            // A digest damaged on the line differs once; a flash that differs, every time.
            flash_digest = QString::fromLatin1(
                session->flash_md5(FLASH_START_ADDRESS, static_cast<std::uint32_t>(length))
                    .toHex());
        }
        if (flash_digest != image_digest) {
            throw CoreError(QStringLiteral("The flash does not match the image after writing "
                                           "(flash MD5 %1, image MD5 %2). Run the restore again.")
                                .arg(flash_digest, image_digest));
        }

        // The flash holds the image: restart the device into it.
        try {
            session->hard_reset();
        } catch (const std::exception& error) {
            console_line(QStringLiteral("Warning: device reset failed (%1); unplug and replug the "
                                        "device to start its firmware")
                             .arg(error_text(error)));
        }

        report(fs, fs, QStringLiteral("Restore complete!"));
    } catch (const std::exception& error) {
        failure = QStringLiteral("Restore failed: ") + error_text(error);
    } catch (...) {
        failure = QStringLiteral("Restore failed: Unknown error");
    }
    if (failure && erase_begun) {
        if (!failure->endsWith(QLatin1Char('.'))) {
            *failure += QLatin1Char('.');
        }
        *failure += QLatin1Char(' ') + ERASED_DEVICE_NOTE;
    }
    session.finish(false);
    if (failure) {
        try {
            report(0, 0, *failure);
        } catch (...) {
            // The callback is expected not to fail; a failing one must not turn into a throw.
        }
        return false;
    }
    return true;
}

} // namespace orvanta
