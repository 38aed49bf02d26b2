// read_nvs and what is made of its report on arbitrary bytes, as a partition of its own and as
// the data/nvs partition of an image. Beyond not crashing: every entry has a namespace that was
// defined and a key, every integer is of an integer type, offsets lie inside the partition, and
// a reading compared with itself has no changes.

#include "core/nvs_reader.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_report(const orvanta::NvsReport& report, qsizetype size) {
    using namespace orvanta;
    check(report.version >= 0 && report.version <= 2);
    check(!report.blank || (report.entries.isEmpty() && report.problems.isEmpty()));
    for (const NvsEntry& entry : report.entries) {
        check(!entry.key.isEmpty());
        check(report.namespaces.contains(entry.namespace_name));
        check(qsizetype(entry.offset) < size);
        check(nvs_type_is_integer(entry.type) || entry.integer == 0);
        check(!nvs_type_is_integer(entry.type) || entry.bytes.isEmpty());
        check(!nvs_value_text(entry).isEmpty());
        (void)nvs_shown_value(entry, false);
    }
    for (const NvsProblem& problem : report.problems) {
        check(!problem.problem.isEmpty());
        check(qsizetype(problem.offset) <= size);
    }
    check(nvs_changes(report, report).isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvanta;
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    const NvsReport report = read_nvs(input);
    check_report(report, input.size());
    for (const NvsChange& change : nvs_changes(report, read_nvs(input.first(input.size() / 2)))) {
        check(!nvs_change_text(change).isEmpty());
    }

    // The same bytes as the one NVS partition of an image, which may cut it short.
    PartitionTable table;
    table.entries.append(PartitionEntry{QStringLiteral("nvs"), 0x01, 0x02, 0x1000, 0x6000, 0});
    QByteArray image(0x1000, char(0xFF));
    image += input.first(std::min<qsizetype>(input.size(), 0x6000)).toByteArray();
    const QList<NvsPartition> partitions = read_image_nvs(table, image);
    check(partitions.size() == 1);
    check_report(partitions.first().report, 0x6000);
    return 0;
}
