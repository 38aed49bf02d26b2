#include "core/backup_run.h"

#include "core/attempts.h"
#include "core/earlier_set.h"
#include "core/port_return.h"
#include "core/session_holder.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <memory>
#include <vector>

namespace orvanta::run {

namespace {

const QString BACKUP_STOPPED = QStringLiteral("The backup was stopped on request.");
const QString BACKUP_LEAVES_FLASH =
    QStringLiteral("The device's flash was not changed: a backup never writes to it.");

// How many free names after `name` a backup tries ("_2" to "_999").
constexpr int SET_NAME_SUFFIXES = 999;

// The first `count` characters (code points, not UTF-16 units) of `text`.
QString first_characters(const QString& text, qsizetype count) {
    const QList<uint> points = text.toUcs4();
    if (points.size() <= count) {
        return text;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), count);
}

// One backup: its steps in order, and the state they share.
class BackupRun {
public:
    BackupRun(const BackupTools& tools, const QString& port, const ChipInfo& chip_info,
              const std::optional<QString>& facts_problem, int baud, const Reporter& report)
        : tools_(tools), port_(port), chip_info_(chip_info), facts_problem_(facts_problem),
          facts_(chip_info), baud_(baud), report_(report) {}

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
            _check_on_disk();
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
    bool _has_mac() const { return !chip_info_.mac_address.isEmpty(); }
    QString _mac() const { return _has_mac() ? chip_info_.mac_address : QStringLiteral("unknown"); }

    // The flash size from the facts, checked before anything is made on disk.
    void _take_flash_size() {
        if (facts_problem_) {
            throw CoreError(*facts_problem_);
        }
        if (chip_info_.flash_size > 0) {
            fs_ = chip_info_.flash_size;
        }
    }

    // A size the device read only assumed is asked of the chip again in this session, before
    // anything is read: a larger flash would otherwise be backed up short with no error.
    void _check_assumed_size() {
        if (!chip_info_.flash_size_assumed) {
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
        facts_.flash_size = fs_;
        facts_.flash_size_assumed = false;
        report_(0, fs_,
                QStringLiteral("Flash size checked: the device names %1, and all of it is backed "
                               "up")
                    .arg(format_size(fs_)));
    }

    // A new, private folder for the set. A name already taken (the clock was set back, a set
    // was copied in, another backup in the same second) is never written into: the next free
    // name with a suffix is taken.
    void _prepare_set(const QString& root) {
        _take_flash_size();
        ensure_directory(root, PRIVATE_FOLDER);
        const QString name = sanitize_mac_address(_mac()) + QLatin1Char('_') + get_timestamp();
        const BackupSet set = BackupSet::create_new(root, name, SET_NAME_SUFFIXES);
        folder_ = set.folder();
        image_path_ = set.image_path();
        info_path_ = set.info_path();
        if (set.name() != name) {
            report_(0, fs_,
                    QStringLiteral("A backup folder named %1 already exists; this backup goes "
                                   "into a new folder, %2, and leaves that one as it is.")
                        .arg(name, set.name()));
        }
    }

    // The ladder of rates; a stop is looked for before each attempt and after each pause.
    void _connect_through_ladder() {
        report_(0, fs_, QStringLiteral("Connecting to device..."));
        if (chip_info_.flash_size_assumed) {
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
                attempt = open_when_back(tools_.session_factory, port_, attempts::OPERATION, rate);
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
        if (_has_mac()) {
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
        part_size_ = fs_;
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
        SecurityFacts known = facts_.security.value_or(SecurityFacts{});
        known.flash_encryption = true;
        facts_.security = known;
    }

    // The newest earlier complete set of this device and flash size, once its image passed its
    // own check, is handed to the session: a region whose chip digest (taken now) equals that
    // image's is taken from it instead of crossing the line. Whatever is taken, the whole image
    // is proved against the chip's digest below, as every backup is.
    void _offer_earlier_set(const QString& root) {
        if (!_has_mac() || !session_->capabilities().stub) {
            return;
        }
        QStringList rejected;
        earlier_ = EarlierSet::find(root, _mac(), fs_, folder_, rejected);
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

    // The image as the disk holds it, range by range against every digest the chip gave for the
    // reads (each window, each erased range, each region taken from the earlier set): a byte put
    // in the wrong place on the way to the file (a window, an erased range's bounds, a copied
    // region) shows here even where the MD5 of the bytes handed out would match. Nothing is
    // asked of the chip. Ranges that reach past the image (read or proved ahead of its end) are
    // not checked.
    void _check_on_disk() {
        const std::vector<WriteProof::Digest> digests = session_->chip_digests();
        if (digests.empty()) {
            return;
        }
        QFile image(image_path_);
        if (!image.open(QIODevice::ReadOnly)) {
            throw CoreError(QStringLiteral("The image %1 could not be read back to check it: %2")
                                .arg(native_path(image_path_), image.errorString()));
        }
        const qint64 size = image.size();
        const uchar* bytes = size > 0 ? image.map(0, size) : nullptr;
        QByteArray whole;
        if (size > 0 && !bytes) {
            whole = image.readAll();
            bytes = reinterpret_cast<const uchar*>(whole.constData());
        }
        for (const WriteProof::Digest& chip : digests) {
            const qint64 end = qint64(chip.offset) + chip.length;
            // The reader reads ahead and proves regions ahead, up to the flash's end: a range
            // that reaches past what the backup holds says nothing about the file.
            if (end > fs_) {
                continue;
            }
            QString disk = QStringLiteral("none (the file ends at %1 bytes)").arg(size);
            if (end <= size) {
                disk = QString::fromLatin1(
                    QCryptographicHash::hash(
                        QByteArrayView(bytes + chip.offset, qsizetype(chip.length)),
                        QCryptographicHash::Md5)
                        .toHex());
            }
            const QString chip_md5 = QString::fromLatin1(chip.md5.toHex());
            if (disk != chip_md5) {
                throw CoreError(
                    QStringLiteral("The image on disk does not hold what the chip holds from "
                                   "0x%1 to 0x%2 (disk MD5 %3, chip MD5 %4): the backup put "
                                   "bytes in the wrong place on the way to the file. Run the "
                                   "backup again.")
                        .arg(chip.offset, 8, 16, QLatin1Char('0'))
                        .arg(end - 1, 8, 16, QLatin1Char('0'))
                        .arg(disk, chip_md5));
            }
        }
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
        const SetRecord record{facts_, BackupSet::IMAGE_FILE_NAME, fs_, digest, port_, part_size_};
        // The notes first: a set whose information file is written is complete, notes included.
        BackupSet::write_notes(folder_, record);
        BackupSet::write_info(info_path_, record);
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
                .arg(folder, BackupSet::IMAGE_FILE_NAME, BackupSet::INFO_FILE_NAME);
        }
        const QFileInfo image(image_path_);
        const QString holding = image.exists()
                                    ? QStringLiteral("a %1 holding %2 of the flash's %3 bytes")
                                          .arg(BackupSet::IMAGE_FILE_NAME)
                                          .arg(image.size())
                                          .arg(fs_)
                                    : QStringLiteral("no %1").arg(BackupSet::IMAGE_FILE_NAME);
        const QString info = QFileInfo(info_path_).exists() || QFileInfo(info_path_).isSymLink()
                                 ? QStringLiteral("no complete %1").arg(BackupSet::INFO_FILE_NAME)
                                 : QStringLiteral("no %1").arg(BackupSet::INFO_FILE_NAME);
        return QStringLiteral("Left on disk: the folder %1, with %2 and %3, so it is not a usable "
                              "backup. Delete the folder and run the backup again. ")
                   .arg(folder, holding, info) +
               BACKUP_LEAVES_FLASH;
    }

    const BackupTools& tools_;
    const QString& port_;
    const ChipInfo& chip_info_;
    const std::optional<QString>& facts_problem_;
    // The facts the information file records: chip_info_ and what the connection found out.
    ChipInfo facts_;
    std::optional<qint64> part_size_; // the whole flash, when the loader reaches less of it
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

} // namespace

BackupResult run_backup(const BackupTools& tools, const QString& port, const ChipInfo& chip_info,
                        const std::optional<QString>& facts_problem, int baud,
                        const Reporter& report, const QString& root) {
    return BackupRun(tools, port, chip_info, facts_problem, baud, report).run(root);
}

} // namespace orvanta::run
