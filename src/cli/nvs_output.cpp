#include "cli/nvs_output.h"

#include "cli/json_output.h"
#include "core/utils.h"

#include <QJsonObject>

#include <limits>

namespace orvanta::cli {

namespace {

QString hex(std::uint64_t value) {
    return QStringLiteral("0x%1").arg(value, 6, 16, QLatin1Char('0'));
}

QString row(const QString& ns, const QString& key, const QString& type, const QString& value) {
    QString line =
        QStringLiteral("  %1 %2 %3 %4").arg(ns, -15).arg(key, -15).arg(type, -6).arg(value);
    while (line.endsWith(QLatin1Char(' '))) {
        line.chop(1);
    }
    return line;
}

} // namespace

void print_nvs(const QList<NvsPartition>& partitions, bool reveal) {
    for (const NvsPartition& partition : partitions) {
        const NvsReport& report = partition.report;
        const QString where =
            QStringLiteral("NVS %1 at %2 (%3)")
                .arg(partition.name, hex(partition.offset), format_size(partition.size));
        if (report.blank) {
            result_line(where + QStringLiteral(": erased, no keys"));
            continue;
        }
        QString version = report.version > 0
                              ? QStringLiteral(", format version %1").arg(report.version)
                              : QString();
        result_line(QStringLiteral("%1%2: %3")
                        .arg(where, version,
                             nvs_counts_text(report.namespaces.size(), report.entries.size())));
        if (!report.entries.isEmpty()) {
            result_line(row(QStringLiteral("Namespace"), QStringLiteral("Key"),
                            QStringLiteral("Type"), QStringLiteral("Value")));
        }
        for (const NvsEntry& entry : report.entries) {
            result_line(row(nvs_name_text(entry.namespace_name), nvs_name_text(entry.key),
                            nvs_type_name(entry.type), nvs_shown_value(entry, reveal)));
        }
        for (const NvsProblem& problem : report.problems) {
            result_line(
                QStringLiteral("  Problem at %1: %2")
                    .arg(hex(std::uint64_t(partition.offset) + problem.offset), problem.problem));
        }
    }
}

QJsonValue nvs_json_value(const NvsEntry& entry) {
    if (nvs_type_is_signed(entry.type)) {
        return QJsonValue(qint64(entry.signed_value()));
    }
    if (nvs_type_is_integer(entry.type)) {
        // JSON numbers here are 64-bit signed integers or doubles: a u64 above that range is
        // given as the nearest double.
        return entry.integer <= std::uint64_t(std::numeric_limits<qint64>::max())
                   ? QJsonValue(qint64(entry.integer))
                   : QJsonValue(double(entry.integer));
    }
    if (entry.type == NvsType::String) {
        return QString::fromUtf8(entry.bytes);
    }
    return QString::fromLatin1(entry.bytes.toHex());
}

QJsonObject nvs_json(const QList<NvsPartition>& partitions, bool reveal) {
    QJsonArray entries;
    QJsonArray problems;
    for (const NvsPartition& partition : partitions) {
        for (const NvsEntry& entry : partition.report.entries) {
            const bool masked = !reveal && nvs_key_is_secret(entry.key);
            entries.append(
                QJsonObject{{QStringLiteral("partition"), partition.name},
                            {QStringLiteral("namespace"), entry.namespace_name},
                            {QStringLiteral("key"), entry.key},
                            {QStringLiteral("type"), nvs_type_name(entry.type)},
                            {QStringLiteral("value"),
                             masked ? QJsonValue(QJsonValue::Null) : nvs_json_value(entry)},
                            {QStringLiteral("masked"), masked}});
        }
        for (const NvsProblem& problem : partition.report.problems) {
            problems.append(QJsonObject{
                {QStringLiteral("partition"), partition.name},
                {QStringLiteral("offset"), qint64(partition.offset) + qint64(problem.offset)},
                {QStringLiteral("problem"), problem.problem}});
        }
    }
    return {{QStringLiteral("nvs"), entries}, {QStringLiteral("nvs_problems"), problems}};
}

} // namespace orvanta::cli
