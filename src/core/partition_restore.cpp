#include "core/partition_restore.h"

#include "core/attempts.h"
#include "core/backup_set.h"
#include "core/port_return.h"
#include "core/session_holder.h"
#include "core/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvanta {

namespace {

const QString RESTORE_STOPPED = QStringLiteral("The restore was stopped on request.");
// The unit the chip's digest compares and a stop is looked for at.
constexpr std::uint32_t REGION = 0x10000;
constexpr std::uint32_t BLOCK = 4096;
constexpr std::uint32_t SECTOR = 0x1000;

QString hex(std::uint64_t value) {
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

QString md5_hex(QByteArrayView bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString entry_text(const PartitionEntry& entry) {
    return QStringLiteral("%1 (%2, %3)")
        .arg(entry.name, hex(entry.offset), format_size(entry.size));
}

// The image file of `file`: itself, or the firmware_full.bin of the set folder it names.
QString image_path_of(const QString& file) {
    const QFileInfo info(file);
    if (info.isDir()) {
        return QDir(file).filePath(BackupSet::IMAGE_FILE_NAME);
    }
    return file;
}

// Reads the image at `path` whole, or throws CoreError.
QByteArray read_image(const QString& path) {
    const QFileInfo info(path);
    const QString shown = QDir::toNativeSeparators(info.absoluteFilePath());
    if (!info.isFile()) {
        throw CoreError(QStringLiteral("%1 does not exist: give a firmware_full.bin or the backup "
                                       "folder that holds one.")
                            .arg(shown));
    }
    if (info.size() > BackupSet::IMAGE_CAP) {
        throw CoreError(
            QStringLiteral("%1 is %2, larger than any flash chip: it is not a flash image.")
                .arg(shown, format_size(info.size())));
    }
    return BackupSet::read_image(path, info.size());
}

bool same_place(const PartitionEntry& a, const PartitionEntry& b) {
    return a.offset == b.offset && a.size == b.size;
}

} // namespace

QStringList partition_names(const PartitionTable& table) {
    QStringList names;
    for (const PartitionEntry& entry : table.entries) {
        names << entry.name;
    }
    return names;
}

std::optional<QString> partition_table_refusal(const PartitionTable& table, const QString& where) {
    switch (table.state) {
    case TableState::Valid:
        return std::nullopt;
    case TableState::Blank:
        return QStringLiteral("The partition table of %1 at %2 is erased, so it names no "
                              "partitions.")
            .arg(where, hex(PARTITION_TABLE_OFFSET));
    case TableState::Missing:
    case TableState::Damaged:
        break;
    }
    return QStringLiteral("The partition table of %1 at %2 cannot be read: %3")
        .arg(where, hex(PARTITION_TABLE_OFFSET),
             table.problems.isEmpty() ? QStringLiteral("its first entry is not one.")
                                      : table.problems.join(QLatin1Char(' ')));
}

PartitionChoice choose_partitions(const PartitionTable& table, const QStringList& names) {
    PartitionChoice choice;
    const QString listed = partition_names(table).join(QStringLiteral(", "));
    for (const QString& name : names) {
        const QString wanted = name.trimmed();
        if (wanted.compare(QLatin1String("bootloader"), Qt::CaseInsensitive) == 0 ||
            wanted.compare(QLatin1String("partition_table"), Qt::CaseInsensitive) == 0 ||
            wanted.compare(QLatin1String("partition-table"), Qt::CaseInsensitive) == 0) {
            choice.refusal =
                QStringLiteral("'%1' is not a partition: the bootloader and the partition table "
                               "lie outside the partitions, and a whole restore (without "
                               "--partition) puts them back. The set's partitions are: %2.")
                    .arg(wanted, listed);
            return choice;
        }
        const auto found = std::find_if(table.entries.cbegin(), table.entries.cend(),
                                        [&](const PartitionEntry& e) { return e.name == wanted; });
        if (found == table.entries.cend()) {
            choice.refusal =
                QStringLiteral("The backup set has no partition named '%1'. Its partitions are: "
                               "%2.")
                    .arg(wanted, listed);
            return choice;
        }
        if (std::any_of(choice.entries.cbegin(), choice.entries.cend(),
                        [&](const PartitionEntry& e) { return e.name == wanted; })) {
            choice.refusal = QStringLiteral("The partition '%1' is named twice.").arg(wanted);
            return choice;
        }
        choice.entries << *found;
    }
    if (choice.entries.isEmpty()) {
        choice.refusal =
            QStringLiteral("No partition was named. The set's partitions are: %1.").arg(listed);
    }
    return choice;
}

QStringList partition_table_differences(const PartitionTable& set_table,
                                        const PartitionTable& device_table) {
    QStringList differences;
    for (const PartitionEntry& mine : set_table.entries) {
        const auto theirs =
            std::find_if(device_table.entries.cbegin(), device_table.entries.cend(),
                         [&](const PartitionEntry& e) { return e.name == mine.name; });
        if (theirs == device_table.entries.cend()) {
            differences << QStringLiteral("%1 is gone: the device's table has no partition of "
                                          "that name.")
                               .arg(entry_text(mine));
            continue;
        }
        if (theirs->offset != mine.offset) {
            differences << QStringLiteral("%1 moved: it starts at %2 in the set's table and at %3 "
                                          "on the device.")
                               .arg(mine.name, hex(mine.offset), hex(theirs->offset));
        }
        if (theirs->size != mine.size) {
            differences << QStringLiteral("%1 is resized: %2 in the set's table, %3 on the device.")
                               .arg(mine.name, hex(mine.size), hex(theirs->size));
        }
        if (theirs->type != mine.type || theirs->subtype != mine.subtype) {
            differences << QStringLiteral("%1 changed its type: %2/%3 in the set's table, %4/%5 on "
                                          "the device.")
                               .arg(mine.name, partition_type_name(mine.type),
                                    partition_subtype_name(mine.type, mine.subtype),
                                    partition_type_name(theirs->type),
                                    partition_subtype_name(theirs->type, theirs->subtype));
        }
        if (theirs->flags != mine.flags && same_place(*theirs, mine)) {
            differences << QStringLiteral("%1 has other flags: %2 in the set's table, %3 on the "
                                          "device.")
                               .arg(mine.name, hex(mine.flags), hex(theirs->flags));
        }
    }
    for (const PartitionEntry& theirs : device_table.entries) {
        if (std::none_of(set_table.entries.cbegin(), set_table.entries.cend(),
                         [&](const PartitionEntry& e) { return e.name == theirs.name; })) {
            differences << QStringLiteral("%1 is added: the device's table has it, the set's has "
                                          "not.")
                               .arg(entry_text(theirs));
        }
    }
    return differences;
}

PartitionChoice choose_set_partitions(const QString& backup_path, const QStringList& names) {
    PartitionChoice choice;
    try {
        const ImageReport report = inspect_image(read_image(image_path_of(backup_path)));
        if (const auto refusal =
                partition_table_refusal(report.table, QStringLiteral("the backup set"))) {
            choice.refusal = refusal;
            return choice;
        }
        return choose_partitions(report.table, names);
    } catch (const std::exception& error) {
        choice.refusal = error_text(error);
    }
    return choice;
}

QString partition_list_text(const QList<PartitionEntry>& entries) {
    QStringList parts;
    for (const PartitionEntry& entry : entries) {
        parts << entry_text(entry);
    }
    return parts.join(QStringLiteral(", "));
}

ExtractResult extract_partition(const QString& file, const QString& name,
                                const std::optional<QString>& output) {
    ExtractResult result;
    result.image_path = QDir::toNativeSeparators(QFileInfo(image_path_of(file)).absoluteFilePath());
    try {
        const QByteArray image = read_image(image_path_of(file));
        // An image in a set that records its MD5 must be that image.
        const QString set_dir = QFileInfo(image_path_of(file)).absolutePath();
        if (const BackupSet set(set_dir); set.info_exists()) {
            if (const auto info = set.info(true)) {
                const QString recorded = info->md5();
                const QString digest = md5_hex(image);
                if (info->md5_differs(digest)) {
                    throw CoreError(QStringLiteral("The image's MD5 %1 differs from the MD5 "
                                                   "Checksum %2 recorded in backup_info.txt: the "
                                                   "image file is damaged or was changed.")
                                        .arg(digest, recorded));
                }
            }
        }
        const ImageReport report = inspect_image(image);
        if (const auto refusal =
                partition_table_refusal(report.table, QStringLiteral("the image"))) {
            throw CoreError(*refusal);
        }
        const PartitionChoice choice = choose_partitions(report.table, {name});
        if (choice.refusal) {
            throw CoreError(*choice.refusal);
        }
        result.entry = choice.entries.first();
        if (result.entry.end() > std::uint64_t(image.size())) {
            throw CoreError(
                QStringLiteral("The partition %1 ends at %2, past the image's end at "
                               "%3.")
                    .arg(result.entry.name, hex(result.entry.end()), hex(image.size())));
        }
        const QByteArray bytes = image.mid(result.entry.offset, result.entry.size);
        result.md5 = md5_hex(bytes);
        const QString target = output.value_or(result.entry.name + QStringLiteral(".bin"));
        const QString shown = QDir::toNativeSeparators(QFileInfo(target).absoluteFilePath());
        QFile out(target);
        errno = 0;
        // NewOnly: created here or not at all, so nothing already there is ever replaced.
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            const int saved = errno;
            if (saved == EEXIST) {
                throw CoreError(QStringLiteral("%1 already exists; it is left as it is. Give "
                                               "another --out or remove it first.")
                                    .arg(shown));
            }
            throw CoreError(QStringLiteral("Cannot write %1: %2")
                                .arg(shown, saved != 0
                                                ? QString::fromLocal8Bit(std::strerror(saved))
                                                : out.errorString()));
        }
        errno = 0;
        if (out.write(bytes) != bytes.size() || !out.flush()) {
            const int saved = errno;
            const QString why =
                saved != 0 ? QString::fromLocal8Bit(std::strerror(saved)) : out.errorString();
            out.close();
            out.remove();
            throw CoreError(QStringLiteral("Failed to write %1: %2").arg(shown, why));
        }
        out.close();
        result.output_path = shown;
        result.success = true;
    } catch (const std::exception& error) {
        result.error = QStringLiteral("Extract failed: ") + error_text(error);
    }
    return result;
}

QString partition_states_text(const QList<PartitionOutcome>& outcomes) {
    QStringList parts;
    for (const PartitionOutcome& outcome : outcomes) {
        switch (outcome.state) {
        case PartitionState::Untouched:
            parts << QStringLiteral("%1 is as it was before the restore").arg(outcome.entry.name);
            break;
        case PartitionState::Partly:
            parts << QStringLiteral("%1 is partly written (its first %2 of %3 are the "
                                    "backup's) and holds no consistent content")
                         .arg(outcome.entry.name, format_size(outcome.written),
                              format_size(outcome.entry.size));
            break;
        case PartitionState::InDoubt:
            parts << QStringLiteral("%1 is in doubt: a write to it failed").arg(outcome.entry.name);
            break;
        case PartitionState::Written:
            parts << QStringLiteral("%1 is written but not yet checked").arg(outcome.entry.name);
            break;
        case PartitionState::Restored:
            parts << QStringLiteral("%1 holds the backup's bytes, checked").arg(outcome.entry.name);
            break;
        }
    }
    return QStringLiteral("Now on the device: %1; the rest of the flash is as it was.")
        .arg(parts.join(QStringLiteral("; ")));
}

namespace {

// One partition restore: its steps in order, and the state they share.
class PartitionRun {
public:
    PartitionRun(const QString& port, const QString& backup_path, const QStringList& names,
                 const QVariantMap& chip_info, const ProgressCallback& progress,
                 const SessionFactory& factory, int baud, OperationControl* control)
        : port_(port), backup_path_(backup_path), names_(names), chip_info_(chip_info),
          progress_(progress), factory_(factory), baud_(baud), control_(control) {}

    PartitionRestoreResult run() {
        std::optional<QString> failure;
        try {
            _enter(Phase::Connecting);
            _load();
            _connect();
            _check_device_table();
            _check_boot();
            _enter(Phase::Erasing);
            _stop_if_asked();
            _enter(Phase::Writing);
            for (qsizetype i = 0; i < result_.outcomes.size(); ++i) {
                _write(result_.outcomes[i]);
            }
            _enter(Phase::Verifying);
            for (PartitionOutcome& outcome : result_.outcomes) {
                _prove(outcome);
            }
            try {
                session_->hard_reset();
            } catch (const std::exception& error) {
                console_line(QStringLiteral("Warning: device reset failed (%1); unplug and "
                                            "replug the device to start its firmware")
                                 .arg(error_text(error)));
            }
            _enter(Phase::Done);
            result_.success = true;
            result_.message = QStringLiteral("Restore complete!");
            _report(0, 0, result_.message);
        } catch (const BootloaderError& error) {
            result_.stopped = error.kind() == ErrorKind::Cancelled;
            failure = QStringLiteral("Restore failed: ") + error_text(error);
        } catch (const std::exception& error) {
            failure = QStringLiteral("Restore failed: ") + error_text(error);
        } catch (...) {
            failure = QStringLiteral("Restore failed: Unknown error");
        }
        if (failure) {
            if (!failure->endsWith(QLatin1Char('.'))) {
                *failure += QLatin1Char('.');
            }
            if (!session_ || !session_->flash_changed()) {
                *failure +=
                    reached_ ? QStringLiteral(" The device's flash was not changed.") : QString();
            } else {
                *failure += QLatin1Char(' ') + partition_states_text(result_.outcomes) +
                            QStringLiteral(" Running the same restore again repairs it.");
            }
            result_.message = *failure;
            if (control_ && result_.stopped) {
                control_->mark_stopped();
            }
            try {
                _enter(Phase::Failed);
                _report(0, 0, *failure);
            } catch (...) {
                // The callbacks are expected not to fail.
            }
        }
        session_.finish(false);
        return result_;
    }

private:
    void _enter(Phase phase) {
        if (control_) {
            control_->enter(phase);
        }
    }
    void _report(qint64 done, qint64 total, const QString& text) const {
        if (progress_) {
            progress_(done, total, text);
        }
    }
    void _stop_if_asked() const {
        if (control_ && control_->stop_requested()) {
            throw BootloaderError(ErrorKind::Cancelled, RESTORE_STOPPED);
        }
    }
    [[noreturn]] void _refuse(const QString& text) const {
        _report(0, 0, QStringLiteral("Error: ") + text);
        throw CoreError(text);
    }

    // The whole restore's checks of the set, then the names against the set's own table.
    void _load() {
        const QString backup_dir = QFileInfo(backup_path_).path();
        const BackupManager backups(backup_dir);
        const QString device_mac = chip_info_.value(QStringLiteral("mac_address")).toString();
        _report(0, 0, QStringLiteral("Verifying device MAC address..."));
        const auto [match, backup_mac] = backups.verify_device_mac(backup_dir, device_mac);
        if (!match) {
            _refuse(QStringLiteral("MAC address mismatch!\n\nDevice MAC:  %1\nBackup MAC:  %2\n\n"
                                   "This backup cannot be restored to this device.\n"
                                   "Restoring to wrong device may brick it!")
                        .arg(device_mac, backup_mac.value_or(QStringLiteral("Unknown"))));
        }
        _report(0, 0, QString::fromUtf8("\u2713 MAC verified: %1").arg(device_mac));
        if (const auto refusal = backups.check_restore_image(backup_path_, chip_info_)) {
            _refuse(*refusal);
        }
        image_ = read_image(backup_path_);
        // The bytes written are the ones just checked: the same digest as recorded.
        const auto info = BackupSet(backup_dir).info(true);
        if (info && info->md5_differs(md5_hex(image_))) {
            _refuse(QStringLiteral("The image file changed while it was read."));
        }
        const ImageReport report = inspect_image(image_);
        if (const auto refusal =
                partition_table_refusal(report.table, QStringLiteral("the backup set"))) {
            _refuse(*refusal);
        }
        set_table_ = report.table;
        const PartitionChoice choice = choose_partitions(set_table_, names_);
        if (choice.refusal) {
            _refuse(*choice.refusal);
        }
        for (const PartitionEntry& entry : choice.entries) {
            if (entry.offset % SECTOR != 0 || entry.size % SECTOR != 0) {
                _refuse(QStringLiteral("The partition %1 does not start and end on a 4 KiB "
                                       "sector, so it cannot be written without erasing part of "
                                       "its neighbours. A whole restore puts it back.")
                            .arg(entry_text(entry)));
            }
            if (entry.end() > std::uint64_t(image_.size())) {
                _refuse(QStringLiteral("The partition %1 ends past the image's end.")
                            .arg(entry_text(entry)));
            }
            result_.outcomes << PartitionOutcome{entry, PartitionState::Untouched, 0};
        }
    }

    void _connect() {
        _stop_if_asked();
        reached_ = true;
        _report(0, 0, QStringLiteral("Connecting to device..."));
        session_.replace(open_when_back(factory_, port_, attempts::OPERATION, baud_));
        if (!session_) {
            throw CoreError(QStringLiteral("No bootloader session on %1").arg(port_));
        }
        session_->resync();
        BackupManager::_check_same_device(
            *session_.get(), port_, chip_info_.value(QStringLiteral("mac_address")).toString());
        _stop_if_asked();
        _enter(Phase::Stub);
        _report(0, 0, QStringLiteral("Uploading flash writer stub..."));
        if (!start_stub(session_)) {
            _report(0, 0, QStringLiteral("Stub upload failed, using direct mode (slower)..."));
        }
        const std::optional<std::uint32_t> reach = session_->flash_size();
        for (const PartitionOutcome& outcome : result_.outcomes) {
            if (reach && outcome.entry.end() > *reach) {
                _refuse(QStringLiteral("The partition %1 lies beyond the %2 of flash this "
                                       "connection reaches.")
                            .arg(entry_text(outcome.entry), format_size(*reach)));
            }
        }
    }

    // The device's own table must describe the set's layout, or a partition would land on
    // another one's bytes.
    void _check_device_table() {
        _report(0, 0, QStringLiteral("Reading the device's partition table..."));
        const QByteArray bytes =
            session_->read_region(PARTITION_TABLE_OFFSET, PARTITION_TABLE_MAX_LENGTH);
        device_table_ = parse_partition_table(bytes);
        if (device_table_.state == TableState::Valid && device_table_.md5 == TableMd5::Differs) {
            device_table_.state = TableState::Damaged;
        }
        if (const auto refusal =
                partition_table_refusal(device_table_, QStringLiteral("the device"))) {
            _refuse(*refusal + QStringLiteral(" A whole restore puts the set's table back."));
        }
        const QStringList differences = partition_table_differences(set_table_, device_table_);
        if (!differences.isEmpty()) {
            _refuse(QStringLiteral("The device's partition table differs from the backup set's, "
                                   "so its partitions are not where the set's are:\n  %1\n"
                                   "Nothing was written. A whole restore puts the set's table "
                                   "back with everything else.")
                        .arg(differences.join(QStringLiteral("\n  "))));
        }
    }

    // Which app the device boots after the restore: its OTA data, or the set's when that is put
    // back too.
    void _check_boot() {
        const bool app_restored =
            std::any_of(result_.outcomes.cbegin(), result_.outcomes.cend(),
                        [](const PartitionOutcome& outcome) { return outcome.entry.is_app(); });
        if (!app_restored) {
            return;
        }
        const auto otadata_entry =
            std::find_if(device_table_.entries.cbegin(), device_table_.entries.cend(),
                         [](const PartitionEntry& e) { return e.type == 0x01 && e.subtype == 0; });
        QByteArray otadata;
        if (otadata_entry != device_table_.entries.cend()) {
            const bool restored_too = std::any_of(
                result_.outcomes.cbegin(), result_.outcomes.cend(),
                [&](const PartitionOutcome& o) { return o.entry.name == otadata_entry->name; });
            otadata = restored_too
                          ? image_.mid(otadata_entry->offset, otadata_entry->size)
                          : session_->read_region(otadata_entry->offset, otadata_entry->size);
        }
        const BootSelection boot = select_boot_app(device_table_.entries, otadata);
        if (!boot.entry) {
            return;
        }
        const PartitionEntry& booting = device_table_.entries[*boot.entry];
        if (std::any_of(result_.outcomes.cbegin(), result_.outcomes.cend(),
                        [&](const PartitionOutcome& o) { return o.entry.name == booting.name; })) {
            return;
        }
        result_.boot_note = QStringLiteral("The device boots %1 (%2), not the app partition put "
                                           "back; restore otadata as well to boot the backup's "
                                           "choice.")
                                .arg(booting.name, boot.reason);
        _report(0, 0, QStringLiteral("Note: ") + *result_.boot_note);
    }

    // The partition's whole 64 KiB regions through the differential writer where the session
    // has it (only the regions that differ are erased and written, compressed); the parts of
    // regions it shares with a neighbour, and everything where the writer is not available,
    // region by region with a plain write of just the partition's bytes in each region that
    // differs. A shared region is never erased whole: a neighbour such as the bootloader or the
    // partition table is never rewritten, not even with its own bytes.
    void _write(PartitionOutcome& outcome) {
        const PartitionEntry& entry = outcome.entry;
        _report(0, entry.size, QStringLiteral("Writing %1...").arg(entry_text(entry)));
        const std::uint64_t first_whole =
            (std::uint64_t(entry.offset) + REGION - 1) / REGION * REGION;
        const std::uint64_t end_whole = entry.end() / REGION * REGION;
        if (session_->capabilities().changed_regions && first_whole < end_whole) {
            _write_by_regions(outcome, entry.offset, std::uint32_t(first_whole));
            _write_range(outcome, std::uint32_t(first_whole), std::uint32_t(end_whole));
            _write_by_regions(outcome, std::uint32_t(end_whole), std::uint32_t(entry.end()));
        } else {
            _write_by_regions(outcome, entry.offset, std::uint32_t(entry.end()));
        }
        if (outcome.state == PartitionState::Partly) {
            outcome.state = PartitionState::Written;
        }
    }

    void _report_written(const PartitionOutcome& outcome) const {
        _report(outcome.written, outcome.entry.size,
                QStringLiteral("Writing %1: %2 / %3")
                    .arg(outcome.entry.name, format_size(outcome.written),
                         format_size(outcome.entry.size)));
    }

    // [from, to): whole regions inside the partition.
    void _write_range(PartitionOutcome& outcome, std::uint32_t from, std::uint32_t to) {
        const PartitionEntry& entry = outcome.entry;
        const QByteArray target = image_.mid(from, to - from);
        const qint64 lead = qint64(from) - entry.offset;
        const PartitionState before = outcome.state;
        outcome.state = PartitionState::Partly;
        try {
            session_->write_range(from, target, [&](std::uint32_t done) {
                outcome.written = lead + done;
                _report_written(outcome);
                if (done % REGION == 0 && done < std::uint32_t(target.size()) && control_ &&
                    control_->stop_requested()) {
                    throw BootloaderError(ErrorKind::Cancelled, RESTORE_STOPPED);
                }
            });
        } catch (const BootloaderError& error) {
            // A stop comes between regions: nothing of the partition is half written.
            if (error.kind() != ErrorKind::Cancelled) {
                outcome.state = PartitionState::InDoubt;
            } else if (outcome.written == 0) {
                outcome.state = before;
            }
            throw;
        } catch (...) {
            outcome.state = PartitionState::InDoubt;
            throw;
        }
        outcome.written = lead + target.size();
    }

    // [from, to) of the partition, one region's part at a time.
    void _write_by_regions(PartitionOutcome& outcome, std::uint32_t from, std::uint32_t to) {
        const PartitionEntry& entry = outcome.entry;
        std::uint32_t at = from;
        while (at < to) {
            _stop_if_asked();
            const std::uint32_t region_end = std::uint32_t(
                std::min<std::uint64_t>((at / REGION + 1) * std::uint64_t(REGION), to));
            const std::uint32_t length = region_end - at;
            const QByteArray target = image_.mid(at, length);
            const QByteArray on_chip = session_->flash_md5(at, length);
            if (on_chip != QCryptographicHash::hash(target, QCryptographicHash::Md5)) {
                outcome.state = PartitionState::InDoubt;
                session_->begin_write(at, length);
                for (std::uint32_t done = 0; done < length; done += BLOCK) {
                    session_->write_block(target.mid(done, BLOCK), done / BLOCK);
                }
                session_->end_write();
            }
            if (outcome.state == PartitionState::InDoubt) {
                outcome.state = PartitionState::Partly;
            }
            at = region_end;
            outcome.written = at - entry.offset;
            _report_written(outcome);
        }
    }

    void _prove(PartitionOutcome& outcome) {
        const PartitionEntry& entry = outcome.entry;
        const QByteArray expected =
            QCryptographicHash::hash(image_.mid(entry.offset, entry.size), QCryptographicHash::Md5);
        QByteArray digest = session_->flash_md5(entry.offset, entry.size);
        if (digest != expected) {
            // A digest damaged on the line differs once; a flash that differs, every time.
            digest = session_->flash_md5(entry.offset, entry.size);
        }
        if (digest != expected) {
            throw CoreError(QStringLiteral("The partition %1 does not match the backup after "
                                           "writing (flash MD5 %2, image MD5 %3).")
                                .arg(entry.name, QString::fromLatin1(digest.toHex()),
                                     QString::fromLatin1(expected.toHex())));
        }
        outcome.state = PartitionState::Restored;
    }

    const QString& port_;
    const QString& backup_path_;
    const QStringList& names_;
    const QVariantMap& chip_info_;
    const ProgressCallback& progress_;
    const SessionFactory& factory_;
    int baud_;
    OperationControl* control_;
    QByteArray image_;
    PartitionTable set_table_;
    PartitionTable device_table_;
    PartitionRestoreResult result_;
    bool reached_ = false; // the device was being connected to
    SessionHolder session_;
};

} // namespace

PartitionRestoreResult restore_partitions(const QString& port, const QString& backup_path,
                                          const QStringList& names, const QVariantMap& chip_info,
                                          const ProgressCallback& progress,
                                          SessionFactory session_factory, int baud,
                                          OperationControl* control) {
    return PartitionRun(port, backup_path, names, chip_info, progress, session_factory, baud,
                        control)
        .run();
}

} // namespace orvanta
