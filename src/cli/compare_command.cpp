#include "cli/compare_command.h"

#include "cli/json_output.h"
#include "cli/nvs_output.h"
#include "cli/progress_display.h"
#include "core/flash_compare.h"
#include "core/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

namespace orvanta::cli {

namespace {

QString hex8(std::uint64_t value) {
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

QString change_kind_name(NvsChange::Kind kind) {
    switch (kind) {
    case NvsChange::Added:
        return QStringLiteral("added");
    case NvsChange::Removed:
        return QStringLiteral("removed");
    case NvsChange::Changed:
        return QStringLiteral("changed");
    }
    return {};
}

QJsonValue entry_json(const std::optional<NvsEntry>& entry, bool reveal) {
    if (!entry || (!reveal && nvs_key_is_secret(entry->key))) {
        return QJsonValue::Null;
    }
    return nvs_json_value(*entry);
}

QJsonArray nvs_changes_json(const CompareResult& result, bool reveal) {
    QJsonArray changes;
    for (const NvsPartitionChanges& partition : result.nvs_changes) {
        for (const NvsChange& change : partition.changes) {
            const NvsEntry& any = change.after ? *change.after : *change.before;
            changes.append(
                QJsonObject{{QStringLiteral("partition"), partition.partition},
                            {QStringLiteral("namespace"), change.namespace_name},
                            {QStringLiteral("key"), change.key},
                            {QStringLiteral("change"), change_kind_name(change.kind)},
                            {QStringLiteral("type"), nvs_type_name(any.type)},
                            {QStringLiteral("backup_value"), entry_json(change.before, reveal)},
                            {QStringLiteral("device_value"), entry_json(change.after, reveal)},
                            {QStringLiteral("masked"), !reveal && nvs_key_is_secret(change.key)}});
        }
    }
    return changes;
}

QJsonObject compare_json(const CompareResult& result, bool reveal) {
    QJsonObject object{
        {QStringLiteral("port"), result.port},
        {QStringLiteral("file"), result.image_path},
        {QStringLiteral("ok"), result.success},
        {QStringLiteral("identical"), result.identical},
        {QStringLiteral("device_mac"), result.device_mac},
        {QStringLiteral("backup_mac"), result.backup_mac},
        {QStringLiteral("image_size"), result.image_size},
        {QStringLiteral("flash_size"),
         result.flash_size ? QJsonValue(*result.flash_size) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("regions"), result.regions},
        {QStringLiteral("region_size"), qint64(FlashComparer::REGION)},
        {QStringLiteral("differing_regions"), result.differing_regions},
        {QStringLiteral("digests"), result.digests},
        {QStringLiteral("differing_areas"), QJsonArray::fromStringList(result.differing_areas)}};
    QJsonArray differences;
    for (const FlashDifference& difference : result.differences) {
        differences.append(
            QJsonObject{{QStringLiteral("offset"), qint64(difference.offset)},
                        {QStringLiteral("length"), qint64(difference.length)},
                        {QStringLiteral("areas"), QJsonArray::fromStringList(difference.areas)}});
    }
    object.insert(QStringLiteral("differences"), differences);
    object.insert(QStringLiteral("nvs_changes"), nvs_changes_json(result, reveal));
    if (result.error_message) {
        object.insert(QStringLiteral("error"), *result.error_message);
    }
    return object;
}

} // namespace

int command_compare(const QString& port, const QString& file, bool terminal, bool reveal) {
    QString image = file;
    if (QFileInfo(file).isDir()) {
        image = QDir(file).filePath(QStringLiteral("firmware_full.bin"));
    }
    image = QDir::toNativeSeparators(QFileInfo(image).absoluteFilePath());

    // Only digests cross the line, a few dozen bytes each: raising the rate would cost more
    // (each rung is proved, and a bridge's unknown top rungs time out) than it saves. The
    // line-rate note goes to standard error with the other diagnostics.
    LinkPolicy policy;
    policy.transfer_rates = {LinkPolicy::CONNECT_BAUD};
    policy.report = note_line;
    const FlashComparer comparer(session_factory(policy));
    ProgressDisplay display(terminal);
    const CompareResult result = comparer.compare_flash(
        port, image, [&display](qint64 done, qint64 total, const QString& message) {
            display.report(done, total, message);
        });
    display.finish();
    add_json_facts(compare_json(result, reveal));
    if (!result.success) {
        // The failure was the last report already.
        return 1;
    }
    if (result.flash_size && *result.flash_size > result.image_size) {
        note_line(QStringLiteral("Note: the device's flash (%1) is larger than the image (%2); "
                                 "only the image's bytes were compared.")
                      .arg(format_size(*result.flash_size), format_size(result.image_size)));
    }
    if (result.identical) {
        result_line(QString::fromUtf8("\u2713 The device on %1 holds the backup: all %2 bytes "
                                      "match %3 (%4 regions of 64 KiB, by the chip's MD5).")
                        .arg(port)
                        .arg(result.image_size)
                        .arg(image)
                        .arg(result.regions));
        return 0;
    }
    result_line(QString::fromUtf8("\u2717 The device on %1 differs from the backup in %2 of %3 "
                                  "regions of 64 KiB:")
                    .arg(port)
                    .arg(result.differing_regions)
                    .arg(result.regions));
    for (const FlashDifference& difference : result.differences) {
        result_line(QStringLiteral("  %1-%2  %3  %4")
                        .arg(hex8(difference.offset),
                             hex8(std::uint64_t(difference.offset) + difference.length - 1))
                        .arg(format_size(difference.length), -8)
                        .arg(difference.areas.join(QStringLiteral(", "))));
    }
    result_line(QStringLiteral("Partitions that differ: %1")
                    .arg(result.differing_areas.join(QStringLiteral(", "))));
    for (const NvsPartitionChanges& partition : result.nvs_changes) {
        if (partition.changes.isEmpty()) {
            result_line(QStringLiteral("NVS %1: no key changed (only how the entries are "
                                       "stored differs)")
                            .arg(partition.partition));
        } else {
            result_line(QStringLiteral("NVS %1, keys that differ (backup -> device):")
                            .arg(partition.partition));
        }
        for (const NvsChange& change : partition.changes) {
            result_line(QStringLiteral("  ") + nvs_change_text(change, reveal));
        }
        for (const NvsProblem& problem : partition.problems) {
            result_line(QStringLiteral("  Problem on the device at 0x%1: %2")
                            .arg(problem.offset, 6, 16, QLatin1Char('0'))
                            .arg(problem.problem));
        }
    }
    return EXIT_DIFFERENT;
}

} // namespace orvanta::cli
