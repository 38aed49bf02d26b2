// inspect_image and the parsers under it on arbitrary bytes. The input's first 3 KiB become the
// partition table at 0x8000, the rest the flash from 0x9000 on (and, for the bootloader's
// header, from 0x1000), so that small inputs reach every parser. Beyond not crashing: what the
// report points at exists, a valid app lies inside its partition, and the firmware named is a
// valid app's.

#include "core/image_inspect.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvanta;
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype table_length = std::min<qsizetype>(input.size(), PARTITION_TABLE_MAX_LENGTH);
    const QByteArrayView rest = input.sliced(table_length);

    QByteArray flash(qsizetype(PARTITION_TABLE_SECTOR_END) + rest.size(), char(0xFF));
    flash.replace(PARTITION_TABLE_OFFSET, table_length, input.first(table_length).toByteArray());
    flash.replace(PARTITION_TABLE_SECTOR_END, rest.size(), rest.toByteArray());
    const qsizetype boot_length = std::min<qsizetype>(rest.size(), PARTITION_TABLE_OFFSET - 0x1000);
    flash.replace(0x1000, boot_length, rest.first(boot_length).toByteArray());

    const ImageReport report = inspect_image(flash);
    check(report.size == flash.size());
    check(report.table.entries.size() <= qsizetype(PARTITION_TABLE_MAX_LENGTH / 32));
    check(report.table.state != TableState::Valid || report.table.problems.isEmpty());
    qsizetype app_entries = 0;
    for (const PartitionEntry& entry : report.table.entries) {
        app_entries += entry.is_app() ? 1 : 0;
        const QStringList areas = flash_areas(report.table, entry.offset, std::max(entry.size, 1u));
        check(!areas.isEmpty());
    }
    check(report.apps.size() == app_entries);
    for (const InspectedApp& app : report.apps) {
        check(app.entry >= 0 && app.entry < report.table.entries.size());
        const PartitionEntry& entry = report.table.entries[app.entry];
        check(entry.is_app());
        check(app.image.valid == app.image.problem.isEmpty());
        if (app.image.valid) {
            check(app.image.description && app.image.header);
            check(app.image.image_end <= entry.size);
            check(std::uint64_t(entry.offset) + app.image.image_end <= std::uint64_t(flash.size()));
        }
    }
    if (report.boot.entry) {
        check(*report.boot.entry >= 0 && *report.boot.entry < report.table.entries.size());
        check(report.table.entries[*report.boot.entry].is_app());
    }
    if (const auto firmware = running_firmware(report)) {
        bool found = false;
        for (const InspectedApp& app : report.apps) {
            found =
                found || (app.image.valid && app.image.description->version == firmware->version &&
                          app.image.description->project_name == firmware->project_name);
        }
        check(found);
    }
    if (report.bootloader) {
        check(report.bootloader->offset <= 0x2000);
    }

    // The parsers alone, on the raw input.
    const AppImage app = parse_app_image(input);
    check(!app.valid || app.image_end <= size);
    const PartitionTable table = parse_partition_table(input);
    (void)select_boot_app(table.entries, input);
    (void)parse_ota_select_entry(input);
    return 0;
}
