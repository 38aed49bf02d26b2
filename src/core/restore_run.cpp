#include "core/restore_run.h"

#include "core/attempts.h"
#include "core/port_return.h"
#include "core/session_holder.h"

#include <QDir>
#include <QFileInfo>

namespace orvanta::run {

namespace {

const QString RESTORE_STOPPED = QStringLiteral("The restore was stopped on request.");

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

// Why an image of `size` bytes must not be written to the device described by `chip_info`, or
// nothing. Decided from the file system's size, before anything is read, so that a huge file
// picked by mistake is refused without loading it. Every reason would otherwise end in an
// erased device that cannot hold the backup.
std::optional<QString> size_refusal(qint64 size, const QString& name, const ChipInfo& chip_info) {
    if (size == 0) {
        return QStringLiteral("The image file %1 is empty. Restoring it would erase the device "
                              "and write nothing; choose a complete backup image.")
            .arg(name);
    }
    if (chip_info.flash_size > 0 && size > chip_info.flash_size) {
        return QStringLiteral("The image (%1 bytes) is larger than the device's flash (%2 "
                              "bytes); it cannot be a backup of this device.")
            .arg(size)
            .arg(chip_info.flash_size);
    }
    if (size > 0xFFFFFFFFLL) {
        return QStringLiteral("The image (%1 bytes) is too large for any flash chip.").arg(size);
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> load_checked_image(const QString& backup_path, const ChipInfo& chip_info,
                                          const std::optional<SetInfo>& info, QByteArray& image) {
    const QFileInfo image_info(backup_path);
    if (!image_info.isFile()) {
        throw CoreError(QStringLiteral("Image file %1 not found").arg(backup_path));
    }
    const qint64 size = image_info.size();
    if (auto refusal = size_refusal(size, image_info.fileName(), chip_info)) {
        return refusal;
    }
    // A truncated or extended image is refused from its size, before it is read.
    if (info && info->size_differs(size)) {
        return QStringLiteral("The image's size of %1 bytes differs from the Backup Size %2 "
                              "recorded in %3: the image file is damaged or was changed.")
            .arg(size)
            .arg(info->size_text(), BackupSet::INFO_FILE_NAME);
    }
    image = BackupSet::read_image(backup_path, size);
    const QString image_digest = digest_hex(image);
    if (info && info->md5_differs(image_digest)) {
        return QStringLiteral("The image's MD5 %1 differs from the MD5 Checksum %2 recorded in "
                              "%3: the image file is damaged or was changed.")
            .arg(image_digest, info->md5(), BackupSet::INFO_FILE_NAME);
    }
    return std::nullopt;
}

namespace {

// Why the information file's MAC record matches no device, for the MAC mismatch text.
std::optional<QString> mac_record_problem(const SetInfo& info, const QString& backup_dir) {
    const QString recorded = info.mac_address();
    const QString folder = QDir::toNativeSeparators(backup_dir);
    if (recorded.isEmpty()) {
        return QStringLiteral("The %1 in %2 records no MAC Address, so nothing says which device "
                              "the image came from. Choose a backup set whose %1 records this "
                              "device's MAC address, or put back the %1 that was written with "
                              "this image.")
            .arg(BackupSet::INFO_FILE_NAME, folder);
    }
    if (info.mac_unknown()) {
        return QStringLiteral("The %1 in %2 records the MAC Address as Unknown: the backup was "
                              "made without the device's MAC address, so it belongs to no "
                              "device. Make a new backup of this device to restore later.")
            .arg(BackupSet::INFO_FILE_NAME, folder);
    }
    return std::nullopt;
}

// Why the set records no device at all to check against (no information file, one that cannot
// be read, or an empty one), or nothing. Such a set is not another device's backup, and is not
// called one.
std::optional<QString> no_record_problem(const BackupSet& set, const std::optional<SetInfo>& info) {
    QString why;
    if (!info) {
        why = set.info_problem().value_or(QString());
        if (!why.endsWith(QLatin1Char('.'))) {
            why += QLatin1Char('.');
        }
    } else if (info->blank()) {
        why = QStringLiteral("%1 is empty: nothing in %2 records which device the image came "
                             "from.")
                  .arg(BackupSet::INFO_FILE_NAME, QDir::toNativeSeparators(set.folder()));
    } else {
        return std::nullopt;
    }
    return why + QStringLiteral(" The image cannot be checked against this device, so it is not "
                                "restored. Put back the %1 that was written with this image, or "
                                "choose another backup set of this device.")
                     .arg(BackupSet::INFO_FILE_NAME);
}

// One restore: its steps in order, and the state they share.
class RestoreRun {
public:
    RestoreRun(const RestoreTools& tools, const QString& port, const QString& backup_path,
               const ChipInfo& chip_info, int baud, bool skip_mac_check, const Reporter& report)
        : tools_(tools), port_(port), backup_path_(backup_path), chip_info_(chip_info), baud_(baud),
          skip_mac_check_(skip_mac_check), report_(report) {}

    RestoreResult run() {
        std::optional<QString> failure;
        bool stopped = false;
        try {
            report_.enter(Phase::Connecting);
            const BackupSet set = BackupSet::containing(backup_path_);
            const std::optional<SetInfo> info = set.info(true);
            if (!skip_mac_check_) {
                _check_mac(set, info);
            }
            _load_image(info);
            _tell_notes(set);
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
        RestoreResult result;
        result.flash_changed = session_ && session_->flash_changed();
        result.writes_begun = writes_begun_;
        session_.finish(false);
        if (failure) {
            report_.fail(*failure, stopped);
            result.error_message = failure;
            return result;
        }
        result.restored = true;
        return result;
    }

private:
    // A refusal is reported like the MAC mismatch: behind "Error: " now and behind
    // "Restore failed: " when the restore ends.
    [[noreturn]] void _refuse(const QString& text) const {
        report_(0, 0, QStringLiteral("Error: ") + text);
        throw CoreError(text);
    }

    QString _device_mac() const { return chip_info_.mac_address; }

    void _check_mac(const BackupSet& set, const std::optional<SetInfo>& info) const {
        report_(0, 0, QStringLiteral("Verifying device MAC address..."));
        const QString device_mac = _device_mac();
        const auto [match, backup_mac] =
            info ? info->match_mac(device_mac) : std::pair<bool, std::optional<QString>>{};
        if (match) {
            report_(0, 0, QString::fromUtf8("\u2713 MAC verified: %1").arg(device_mac));
            return;
        }
        if (const auto nothing_recorded = no_record_problem(set, info)) {
            _refuse(*nothing_recorded);
        }
        QString text =
            QStringLiteral("MAC address mismatch!\n\nDevice MAC:  %1\nBackup MAC:  %2\n\n"
                           "This backup cannot be restored to this device.\n"
                           "Restoring to wrong device may brick it!")
                .arg(device_mac, backup_mac.value_or(QStringLiteral("Unknown")));
        // "Unknown" alone reads like a device without a MAC; say that the file is at fault.
        if (const auto problem = mac_record_problem(*info, set.folder())) {
            text += QStringLiteral("\n\n") + *problem;
        }
        _refuse(text);
    }

    // What the set's device notes say about the device, before anything is done to it.
    void _tell_notes(const BackupSet& set) const {
        for (const QString& line : set.notes().lines) {
            report_(0, fs_, QStringLiteral("Device note of this backup: %1").arg(line));
        }
    }

    // The image is read once, checked, and exactly these bytes are written.
    void _load_image(const std::optional<SetInfo>& info) {
        fs_ = QFileInfo(backup_path_).size();
        if (const auto refusal = load_checked_image(backup_path_, chip_info_, info, image_)) {
            _refuse(*refusal);
        }
        image_digest_ = digest_hex(image_);
    }

    // One try, no ladder. The MAC check used the caller's facts; the chip on the port must be
    // that device.
    void _connect() {
        report_.stop_if_asked(RESTORE_STOPPED + QStringLiteral(" The device was not touched."));
        reached_ = true;
        report_(0, fs_, QStringLiteral("Connecting to device..."));
        session_.replace(open_when_back(tools_.session_factory, port_, attempts::OPERATION, baud_));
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
        writes_begun_ = true;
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
                // The stub erases the next region ahead while it inflates the current one.
                .arg(changed_regions_ ? QStringLiteral("what it held before the restore, and the "
                                                       "next 64 KB region may already be erased")
                                      : QStringLiteral("erased flash"));
        }
        return ERASED_DEVICE_NOTE;
    }

    const RestoreTools& tools_;
    const QString& port_;
    const QString& backup_path_;
    const ChipInfo& chip_info_;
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
    bool writes_begun_ = false;        // the erase or the writes were reached
    std::optional<qint64> stopped_at_; // the image offset a stop in the writes came at
    SessionHolder session_;
};

} // namespace

RestoreResult run_restore(const RestoreTools& tools, const QString& port,
                          const QString& backup_path, const ChipInfo& chip_info, int baud,
                          bool skip_mac_check, const Reporter& report) {
    return RestoreRun(tools, port, backup_path, chip_info, baud, skip_mac_check, report).run();
}

} // namespace orvanta::run
