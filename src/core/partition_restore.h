#pragma once
// Partitions of a backup set by name: picking them out of the set's partition table, comparing
// that table with the one a device holds, taking one partition's bytes out of a set (extract),
// and putting named partitions back on the device they came from while the rest of its flash
// stays as it is (restore_partitions). The whole-flash restore (BackupManager::restore_flash)
// puts back what lies outside the partitions: the bootloader and the partition table.
// restore_partitions never throws: it reports through the progress callback (on the calling
// thread) and its result, as restore_flash does.

#include "core/backup_manager.h"
#include "core/image_inspect.h"
#include "core/operation.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace orvanta {

// The names a user may give: every entry of the table, in table order.
QStringList partition_names(const PartitionTable& table);

// Why `table` (read from `where`: "the backup set", "the device") cannot be used to find
// partitions by name, or nothing when it is valid.
std::optional<QString> partition_table_refusal(const PartitionTable& table, const QString& where);

// The entries `names` stand for, in the order given, or a refusal: an unknown name (the text
// lists the table's names), a name given twice, or "bootloader" / "partition_table", which are
// no partitions (a whole restore puts them back).
struct PartitionChoice {
    QList<PartitionEntry> entries;
    std::optional<QString> refusal;
};
PartitionChoice choose_partitions(const PartitionTable& table, const QStringList& names);

// What differs between the set's table and the device's, one sentence per entry: one moved,
// resized, retyped, added on the device or gone from it. Empty when they describe the same
// layout.
QStringList partition_table_differences(const PartitionTable& set_table,
                                        const PartitionTable& device_table);

// The partitions `names` of the image at `backup_path` (a firmware_full.bin or a set folder),
// from the image's own table, without a device: the refusal restore_partitions would give for a
// table it cannot use or a name it does not know, so that a front-end refuses before it asks
// anything of the device.
PartitionChoice choose_set_partitions(const QString& backup_path, const QStringList& names);

// extract: one partition's bytes out of a firmware_full.bin (or the set folder holding one).
struct ExtractResult {
    bool success = false;
    QString image_path;   // the image read
    QString output_path;  // the file written; empty when nothing was written
    PartitionEntry entry; // the partition taken out
    QString md5;          // of the bytes written, 32 lower-case hex digits
    QString error;        // "Extract failed: ..." on failure
};
// Writes the partition to `output` (default: "<name>.bin" in the current folder), mode 0600,
// created anew: an existing file is never replaced.
ExtractResult extract_partition(const QString& file, const QString& name,
                                const std::optional<QString>& output = std::nullopt);

// What one partition of a partition restore holds on the device when the restore ends.
enum class PartitionState {
    Untouched, // nothing of it was written: as the device had it
    Partly,    // its first `written` bytes hold the backup's, the rest as the device had it
    InDoubt,   // a write to it failed: its content is unknown
    Written,   // every region that differed was written; not yet proved by its digest
    Restored,  // it holds the set's bytes, proved by the chip's digest
};

struct PartitionOutcome {
    PartitionEntry entry;
    PartitionState state = PartitionState::Untouched;
    qint64 written = 0; // bytes from its start settled to hold the backup's (found or written)
};

struct PartitionRestoreResult {
    bool success = false;
    bool stopped = false;             // a stop request ended it
    QList<PartitionOutcome> outcomes; // one per partition asked for, in the order asked
    // When an app was put back and the device's OTA data boots another app: which one.
    std::optional<QString> boot_note;
    QString message; // "Restore complete!" or the "Restore failed: ..." text with the device note
};

// The chosen partitions for a confirmation or a report: "nvs (0x9000, 16 KB)".
QString partition_list_text(const QList<PartitionEntry>& entries);

// Puts back the partitions `names` of the set at `backup_path` on the device on `port`: the MAC
// check and the image checks of a whole restore, the names checked against the set's table,
// then the device's own table read and compared with the set's before anything is written.
// Each partition is written region by region (64 KiB regions the chip's digest shows unchanged
// are not sent; bytes outside the partition are never written) and proved by the chip's digest
// of the whole partition. The device restarts when every partition is proved. `chip_info`
// comes from DeviceManager::to_chip_info_map.
PartitionRestoreResult restore_partitions(const QString& port, const QString& backup_path,
                                          const QStringList& names, const QVariantMap& chip_info,
                                          const ProgressCallback& progress = {},
                                          SessionFactory session_factory = open_session,
                                          int baud = LinkPolicy::CONNECT_BAUD,
                                          OperationControl* control = nullptr);

// The whole-device sentence of a failed partition restore: what each partition holds now.
QString partition_states_text(const QList<PartitionOutcome>& outcomes);

} // namespace orvanta
