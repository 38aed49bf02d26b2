#include "cli/partition_commands.h"

#include "cli/console.h"
#include "cli/controlled_run.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "cli/progress_display.h"
#include "core/backup_manager.h"
#include "core/partition_restore.h"
#include "core/utils.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <iostream>
#include <string>

namespace orvanta::cli {

namespace {

QString hex(std::uint64_t value) {
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

QString state_name(PartitionState state) {
    switch (state) {
    case PartitionState::Untouched:
        return QStringLiteral("unchanged");
    case PartitionState::Partly:
        return QStringLiteral("partly written");
    case PartitionState::InDoubt:
        return QStringLiteral("in doubt");
    case PartitionState::Written:
        return QStringLiteral("written, unchecked");
    case PartitionState::Restored:
        return QStringLiteral("restored");
    }
    return {};
}

QJsonObject entry_json(const PartitionEntry& entry) {
    return {{QStringLiteral("name"), entry.name},
            {QStringLiteral("offset"), qint64(entry.offset)},
            {QStringLiteral("size"), qint64(entry.size)}};
}

bool confirm(const ChipInfo& device, const QString& file, const QList<PartitionEntry>& entries) {
    QStringList lines;
    lines << QString::fromUtf8("\u26A0\uFE0F  This will rewrite these partitions of the device "
                               "with the backup's bytes:");
    for (const PartitionEntry& entry : entries) {
        lines << QStringLiteral("     %1 at %2, %3 (%4 bytes)")
                     .arg(entry.name, hex(entry.offset), format_size(entry.size))
                     .arg(entry.size);
    }
    lines << QStringLiteral("   The rest of the flash (bootloader, partition table and every "
                            "other partition) is left as it is.")
          << QStringLiteral("   Device MAC: %1").arg(device.mac_address)
          << QStringLiteral("   Restore file: %1").arg(QFileInfo(file).fileName())
          << QStringLiteral("   Do NOT disconnect the device during the restore.");
    note_line(lines.join(QLatin1Char('\n')));
    note_line(QStringLiteral("Type 'yes' to continue, anything else cancels: "));
    return answered_yes();
}

} // namespace

QStringList partition_list(const QString& value) {
    QStringList names;
    for (const QString& part : value.split(QLatin1Char(','))) {
        names << part.trimmed();
    }
    return names;
}

int command_extract(const QString& file, const QString& partition,
                    const std::optional<QString>& output) {
    const ExtractResult result = extract_partition(file, partition, output);
    add_json_facts({{QStringLiteral("file"), result.image_path}});
    if (!result.success) {
        note_line(result.error);
        add_json_facts({{QStringLiteral("error"), result.error}});
        return 1;
    }
    result_line(QStringLiteral("Partition: %1").arg(result.entry.name));
    result_line(QStringLiteral("Offset:    %1").arg(hex(result.entry.offset)));
    result_line(QStringLiteral("Size:      %1 (%2 bytes)")
                    .arg(format_size(result.entry.size))
                    .arg(result.entry.size));
    result_line(QStringLiteral("MD5:       %1").arg(result.md5));
    result_line(QStringLiteral("Written:   %1").arg(result.output_path));
    add_json_facts({{QStringLiteral("partition"), result.entry.name},
                    {QStringLiteral("offset"), qint64(result.entry.offset)},
                    {QStringLiteral("size"), qint64(result.entry.size)},
                    {QStringLiteral("md5"), result.md5},
                    {QStringLiteral("output"), result.output_path}});
    return 0;
}

bool refuse_partition_request(const QString& port, const QString& file, const QStringList& names) {
    const PartitionChoice choice = choose_set_partitions(file, names);
    if (!choice.refusal) {
        return false;
    }
    const QString text = QStringLiteral("Restore failed: ") + *choice.refusal +
                         QStringLiteral(" The device was not touched.");
    note_line(text);
    add_json_facts({{QStringLiteral("port"), port},
                    {QStringLiteral("file"), QFileInfo(file).absoluteFilePath()},
                    {QStringLiteral("restored"), false},
                    {QStringLiteral("error"), text}});
    return true;
}

int command_restore_partitions(const QString& port, const QString& file, const QStringList& names,
                               const ChipInfo& device, bool yes, bool terminal) {
    const QVariantMap chip_info = DeviceManager::to_chip_info_map(device);
    const PartitionChoice choice = choose_set_partitions(file, names);
    // A set the restore refuses anyway (another device, a damaged image) is refused unasked.
    const BackupManager backups(QFileInfo(file).absolutePath());
    const bool refused =
        choice.refusal ||
        !backups.verify_device_mac(QFileInfo(file).path(), device.mac_address).first ||
        backups.check_restore_image(file, chip_info);
    if (!yes && !refused && !confirm(device, file, choice.entries)) {
        note_line(QStringLiteral("Restore cancelled; the device was not touched."));
        return 1;
    }
    ProgressDisplay display(terminal);
    PartitionRestoreResult result;
    {
        ControlledRun guard(Operation::Restore);
        result = restore_partitions(
            port, file, names, chip_info,
            [&display](qint64 done, qint64 total, const QString& message) {
                display.report(done, total, message);
            },
            session_factory(cli_policy()), LinkPolicy::CONNECT_BAUD, guard.control());
    }
    display.finish();
    QJsonArray partitions;
    for (const PartitionOutcome& outcome : result.outcomes) {
        QJsonObject item = entry_json(outcome.entry);
        item.insert(QStringLiteral("state"), state_name(outcome.state));
        item.insert(QStringLiteral("bytes_settled"), outcome.written);
        partitions.append(item);
    }
    QJsonObject facts{{QStringLiteral("port"), port},
                      {QStringLiteral("file"), QFileInfo(file).absoluteFilePath()},
                      {QStringLiteral("restored"), result.success},
                      {QStringLiteral("partitions"), partitions}};
    if (result.boot_note) {
        facts.insert(QStringLiteral("boot_note"), *result.boot_note);
    }
    if (!result.success) {
        facts.insert(QStringLiteral("error"), result.message);
    }
    add_json_facts(facts);
    // A partition that a write reached holds neither the backup nor what it held before: the
    // same command puts it back once the device answers.
    const bool touched = std::any_of(result.outcomes.begin(), result.outcomes.end(),
                                     [](const PartitionOutcome& outcome) {
                                         return outcome.state != PartitionState::Untouched &&
                                                outcome.state != PartitionState::Restored;
                                     });
    if (!result.success && touched) {
        note_line(QStringLiteral("To put the partitions back, run the same restore again once the "
                                 "device answers:"));
        note_line(repair_command(port, file) + QStringLiteral(" --partition ") +
                  shell_word(names.join(QLatin1Char(','))));
    }
    if (result.stopped) {
        const int signal_number = stop_signal();
        return signal_number != 0 ? signal_exit_status(signal_number) : EXIT_INTERRUPTED;
    }
    if (!result.success) {
        return 1;
    }
    result_line(QStringLiteral("Restore complete: %1 written to %2 and checked; the rest of the "
                               "flash is as it was, and the device restarts.")
                    .arg(partition_list_text(choice.entries), port));
    if (result.boot_note) {
        result_line(QStringLiteral("Note: ") + *result.boot_note);
    }
    return 0;
}

} // namespace orvanta::cli
