#include "cli/inspect_command.h"

#include "cli/json_output.h"
#include "cli/nvs_output.h"
#include "cli/progress_display.h"
#include "core/backup_manager.h"
#include "core/backup_set.h"
#include "core/nvs_device.h"
#include "core/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

namespace orvanta::cli {

namespace {

// A whole-flash image is at most this large; a larger file is not one.

QString hex(std::uint64_t value) {
    return QStringLiteral("0x%1").arg(value, 6, 16, QLatin1Char('0'));
}

QString table_state_name(TableState state) {
    switch (state) {
    case TableState::Valid:
        return QStringLiteral("valid");
    case TableState::Damaged:
        return QStringLiteral("damaged");
    case TableState::Blank:
        return QStringLiteral("blank");
    case TableState::Missing:
        return QStringLiteral("missing");
    }
    return {};
}

QString md5_state_name(TableMd5 md5) {
    switch (md5) {
    case TableMd5::Absent:
        return QStringLiteral("absent");
    case TableMd5::Matches:
        return QStringLiteral("matches");
    case TableMd5::Differs:
        return QStringLiteral("differs");
    }
    return {};
}

QString flags_text(const PartitionEntry& entry) {
    QStringList flags;
    if (entry.encrypted()) {
        flags << QStringLiteral("encrypted");
    }
    if (entry.readonly()) {
        flags << QStringLiteral("readonly");
    }
    return flags.join(QLatin1Char(','));
}

QString header_text(const ImageHeader& header) {
    return QStringLiteral("%1, flash mode %2, %3, %4")
        .arg(chip_name(header.chip_id), flash_mode_name(header.flash_mode),
             flash_size_name(header.flash_size_code), flash_frequency_name(header));
}

QJsonObject header_json(const ImageHeader& header) {
    return {{QStringLiteral("chip"), chip_name(header.chip_id)},
            {QStringLiteral("chip_id"), header.chip_id},
            {QStringLiteral("flash_mode"), flash_mode_name(header.flash_mode)},
            {QStringLiteral("flash_size"), flash_size_name(header.flash_size_code)},
            {QStringLiteral("flash_frequency"), flash_frequency_name(header)},
            {QStringLiteral("entry_address"), qint64(header.entry_address)},
            {QStringLiteral("segments"), header.segment_count}};
}

QJsonObject description_json(const AppDescription& d) {
    return {{QStringLiteral("project_name"), d.project_name},
            {QStringLiteral("version"), d.version},
            {QStringLiteral("idf_version"), d.idf_version},
            {QStringLiteral("date"), d.date},
            {QStringLiteral("time"), d.time},
            {QStringLiteral("secure_version"), qint64(d.secure_version)}};
}

QString description_text(const AppDescription& d) {
    return QStringLiteral("%1, ESP-IDF %2, built %3 %4, secure version %5")
        .arg(firmware_text(d), d.idf_version, d.date, d.time)
        .arg(d.secure_version);
}

// One line of the partition table, in columns, without trailing blanks.
QString table_row(const QString& name, const QString& type, const QString& subtype,
                  const QString& offset, const QString& size, const QString& flags) {
    QString line = QStringLiteral("  %1 %2 %3 %4  %5  %6")
                       .arg(name, -16)
                       .arg(type, -5)
                       .arg(subtype, -9)
                       .arg(offset, -8)
                       .arg(size, -20)
                       .arg(flags);
    while (line.endsWith(QLatin1Char(' '))) {
        line.chop(1);
    }
    return line;
}

// The partition table's line, its entries in columns and its problems.
void print_table(const PartitionTable& table) {
    const QString md5 = table.md5 == TableMd5::Matches   ? QStringLiteral("its MD5 matches")
                        : table.md5 == TableMd5::Differs ? QStringLiteral("its MD5 does NOT match")
                                                         : QStringLiteral("no MD5 entry");
    result_line(QStringLiteral("Partition table: at 0x8000, %1 entries, %2%3")
                    .arg(table.entries.size())
                    .arg(md5, table.state == TableState::Damaged ? QStringLiteral(", DAMAGED")
                                                                 : QString()));
    result_line(table_row(QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Subtype"),
                          QStringLiteral("Offset"), QStringLiteral("Size"),
                          QStringLiteral("Flags")));
    for (const PartitionEntry& entry : table.entries) {
        result_line(
            table_row(entry.name, partition_type_name(entry.type),
                      partition_subtype_name(entry.type, entry.subtype), hex(entry.offset),
                      QStringLiteral("%1 (%2)").arg(hex(entry.size), format_size(entry.size)),
                      flags_text(entry)));
    }
    for (const QString& problem : table.problems) {
        result_line(QStringLiteral("  Problem: %1").arg(problem));
    }
}

// The human text of an inspected image.
// `encryption_recorded`: the image's set says that flash encryption was on when it was read.
void print_report(const ImageReport& report, bool encryption_recorded) {
    if (report.blank) {
        result_line(QStringLiteral("The image is blank (every byte is 0xFF): the flash held no "
                                   "firmware when it was read."));
        return;
    }
    if (report.bootloader) {
        const BootloaderInfo& boot = *report.bootloader;
        QString where = QStringLiteral("at %1").arg(hex(boot.offset));
        if (!boot.offset_matches_chip) {
            const auto expected = bootloader_offset(boot.header.chip_id);
            where += expected ? QStringLiteral(" (not where this chip's ROM loads it from, %1)")
                                    .arg(hex(*expected))
                              : QStringLiteral(" (a chip this tool does not know)");
        }
        result_line(QStringLiteral("Bootloader:      %1: %2").arg(where, header_text(boot.header)));
    } else {
        result_line(QStringLiteral("Bootloader:      none found at 0x0, 0x1000 or 0x2000"));
    }

    const PartitionTable& table = report.table;
    if (report.looks_encrypted) {
        result_line(QStringLiteral("Partition table: none readable at 0x8000"));
        // Random bytes look the same: only the set's own record makes the guess a fact.
        result_line(encryption_recorded
                        ? QStringLiteral("The image looks encrypted: it is not blank, but neither "
                                         "a bootloader nor a partition table can be read in it. "
                                         "Flash encryption was on when it was read, as its "
                                         "backup set records, so its contents can only be read "
                                         "on the device.")
                        : QStringLiteral("The image looks encrypted: it is not blank, but neither "
                                         "a bootloader nor a partition table can be read in it. "
                                         "Nothing beside it records flash encryption, so it may "
                                         "also be damaged or not a flash image at all."));
        return;
    }
    if (table.state == TableState::Blank || table.state == TableState::Missing) {
        result_line(QStringLiteral("Partition table: none at 0x8000 (%1)")
                        .arg(table.state == TableState::Blank
                                 ? QStringLiteral("the flash there is erased")
                                 : table.problems.value(0, QStringLiteral("unreadable"))));
        return;
    }
    print_table(table);
    if (!table.entries.isEmpty()) {
        result_line(QStringLiteral("  (extract --partition NAME and restore --partition NAME take "
                                   "these names)"));
    }

    if (!report.apps.isEmpty()) {
        result_line(QStringLiteral("Apps:"));
    }
    for (const InspectedApp& app : report.apps) {
        const QString name = table.entries[app.entry].name;
        QString text;
        if (app.image.description && app.image.valid) {
            text = description_text(*app.image.description);
        } else if (app.image.description) {
            text = QStringLiteral("%1 (not a valid app: %2)")
                       .arg(description_text(*app.image.description), app.image.problem);
        } else {
            text = QStringLiteral("no valid app (%1)").arg(app.image.problem);
        }
        result_line(QStringLiteral("  %1 %2").arg(name, -16).arg(text));
    }
    if (report.boot.entry) {
        result_line(QStringLiteral("Boots:           %1 (%2)")
                        .arg(table.entries[*report.boot.entry].name, report.boot.reason));
    } else if (!report.apps.isEmpty()) {
        result_line(QStringLiteral("Boots:           no app (%1)").arg(report.boot.reason));
    }
    if (const auto firmware = running_firmware(report)) {
        result_line(QStringLiteral("Firmware:        %1").arg(firmware_text(*firmware)));
    } else {
        result_line(QStringLiteral("Firmware:        no valid app in the image"));
    }
}

QJsonObject table_json(const PartitionTable& table) {
    QJsonArray entries;
    for (const PartitionEntry& entry : table.entries) {
        entries.append(QJsonObject{
            {QStringLiteral("name"), entry.name},
            {QStringLiteral("type"), partition_type_name(entry.type)},
            {QStringLiteral("subtype"), partition_subtype_name(entry.type, entry.subtype)},
            {QStringLiteral("type_code"), entry.type},
            {QStringLiteral("subtype_code"), entry.subtype},
            {QStringLiteral("offset"), qint64(entry.offset)},
            {QStringLiteral("size"), qint64(entry.size)},
            {QStringLiteral("flags"), qint64(entry.flags)},
            {QStringLiteral("encrypted"), entry.encrypted()},
            {QStringLiteral("readonly"), entry.readonly()}});
    }
    return QJsonObject{{QStringLiteral("offset"), qint64(PARTITION_TABLE_OFFSET)},
                       {QStringLiteral("state"), table_state_name(table.state)},
                       {QStringLiteral("md5"), md5_state_name(table.md5)},
                       {QStringLiteral("problems"), QJsonArray::fromStringList(table.problems)},
                       {QStringLiteral("entries"), entries}};
}

} // namespace

QString firmware_text(const AppDescription& firmware) {
    return QStringLiteral("%1 %2").arg(firmware.project_name, firmware.version);
}

QJsonObject image_report_json(const ImageReport& report) {
    QJsonObject object{{QStringLiteral("size"), report.size},
                       {QStringLiteral("blank"), report.blank},
                       {QStringLiteral("looks_encrypted"), report.looks_encrypted}};
    if (report.bootloader) {
        QJsonObject boot = header_json(report.bootloader->header);
        boot.insert(QStringLiteral("offset"), qint64(report.bootloader->offset));
        boot.insert(QStringLiteral("offset_matches_chip"), report.bootloader->offset_matches_chip);
        object.insert(QStringLiteral("bootloader"), boot);
    } else {
        object.insert(QStringLiteral("bootloader"), QJsonValue::Null);
    }
    object.insert(QStringLiteral("partition_table"), table_json(report.table));
    QJsonArray apps;
    for (const InspectedApp& app : report.apps) {
        const PartitionEntry& entry = report.table.entries[app.entry];
        QJsonObject item{{QStringLiteral("partition"), entry.name},
                         {QStringLiteral("offset"), qint64(entry.offset)},
                         {QStringLiteral("valid"), app.image.valid},
                         {QStringLiteral("problem"), app.image.valid
                                                         ? QJsonValue(QJsonValue::Null)
                                                         : QJsonValue(app.image.problem)}};
        item.insert(QStringLiteral("header"), app.image.header
                                                  ? QJsonValue(header_json(*app.image.header))
                                                  : QJsonValue(QJsonValue::Null));
        item.insert(QStringLiteral("description"),
                    app.image.description ? QJsonValue(description_json(*app.image.description))
                                          : QJsonValue(QJsonValue::Null));
        apps.append(item);
    }
    object.insert(QStringLiteral("apps"), apps);
    QJsonArray otadata;
    for (const OtaSelectEntry& entry : report.boot.otadata) {
        otadata.append(QJsonObject{{QStringLiteral("sequence"), qint64(entry.sequence)},
                                   {QStringLiteral("state"), ota_state_name(entry.state)},
                                   {QStringLiteral("blank"), entry.blank},
                                   {QStringLiteral("crc_ok"), entry.crc_ok},
                                   {QStringLiteral("usable"), entry.usable()}});
    }
    object.insert(
        QStringLiteral("boot"),
        QJsonObject{{QStringLiteral("partition"),
                     report.boot.entry ? QJsonValue(report.table.entries[*report.boot.entry].name)
                                       : QJsonValue(QJsonValue::Null)},
                    {QStringLiteral("reason"), report.boot.reason},
                    {QStringLiteral("otadata"), otadata}});
    const auto firmware = running_firmware(report);
    object.insert(QStringLiteral("firmware"), firmware ? QJsonValue(description_json(*firmware))
                                                       : QJsonValue(QJsonValue::Null));
    return object;
}

int command_inspect(const QString& file, bool reveal) {
    QFileInfo image_info(file);
    if (image_info.isDir()) {
        image_info = QFileInfo(BackupSet(file).image_path());
    }
    const QString path = QDir::toNativeSeparators(image_info.absoluteFilePath());
    add_json_facts({{QStringLiteral("file"), path}});
    const auto fail = [](const QString& text) {
        note_line(QStringLiteral("Inspect failed: ") + text);
        add_json_facts({{QStringLiteral("error"), QStringLiteral("Inspect failed: ") + text}});
        return 1;
    };
    if (!image_info.isFile()) {
        return fail(QStringLiteral("%1 does not exist: give a firmware_full.bin or the backup "
                                   "folder that holds one.")
                        .arg(path));
    }
    if (image_info.size() == 0) {
        return fail(QStringLiteral("%1 is empty (0 bytes): it holds no flash image.").arg(path));
    }
    if (image_info.size() > BackupSet::IMAGE_CAP) {
        return fail(QStringLiteral("%1 is %2, larger than any flash chip: it is not a flash "
                                   "image.")
                        .arg(path, format_size(image_info.size())));
    }
    QFile image_file(image_info.absoluteFilePath());
    if (!image_file.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("cannot read %1: %2").arg(path, image_file.errorString()));
    }
    const QByteArray image = image_file.readAll();
    if (image_file.error() != QFileDevice::NoError) {
        return fail(QStringLiteral("cannot read %1: %2").arg(path, image_file.errorString()));
    }

    result_line(QStringLiteral("Image:           %1 (%2 bytes, %3)")
                    .arg(path)
                    .arg(image.size())
                    .arg(format_size(image.size())));
    // The set's own record of the device, when the image sits in one.
    const BackupSet set(image_info.absolutePath());
    if (const auto info = set.info()) {
        const QString mac = info->mac_address();
        const QString chip = info->chip_type();
        const QString time = info->backup_time();
        result_line(QStringLiteral("Backup of:       %1, %2, %3").arg(mac, chip, time));
        add_json_facts({{QStringLiteral("backup"),
                         QJsonObject{{QStringLiteral("mac_address"), mac},
                                     {QStringLiteral("chip_type"), chip},
                                     {QStringLiteral("backup_time"), time},
                                     {QStringLiteral("md5_checksum"), info->md5()}}}});
    }
    const SetNotes notes = set.notes();
    for (const QString& line : notes.lines) {
        result_line(QStringLiteral("Device note:     %1").arg(line));
    }
    if (!notes.lines.isEmpty()) {
        add_json_facts({{QStringLiteral("device_notes"), QJsonArray::fromStringList(notes.lines)}});
    }
    const ImageReport report = inspect_image(image);
    print_report(report, notes.flash_encryption);
    add_json_facts(image_report_json(report));
    const QList<NvsPartition> partitions = read_image_nvs(report.table, image);
    print_nvs(partitions, reveal);
    add_json_facts(nvs_json(partitions, reveal));
    return 0;
}

int command_inspect_port(const QString& port, bool reveal, bool terminal) {
    add_json_facts({{QStringLiteral("port"), port}});
    // A few dozen kilobytes cross the line: the connection's rate carries them in seconds,
    // and proving the higher rungs would cost more.
    LinkPolicy policy;
    policy.transfer_rates = {LinkPolicy::CONNECT_BAUD};
    policy.report = note_line;
    const DeviceConfigurationReader reader(session_factory(policy));
    ProgressDisplay display(terminal);
    const DeviceConfiguration device = reader.read_configuration(
        port, [&display](qint64 done, qint64 total, const QString& message) {
            display.report(done, total, message);
        });
    display.finish();
    if (!device.success) {
        // The failure was the last report already.
        add_json_facts({{QStringLiteral("error"), device.error_message.value_or(QString())}});
        return 1;
    }
    result_line(QStringLiteral("Device:          %1: %2, MAC %3%4")
                    .arg(port, device.chip, device.device_mac,
                         device.flash_size
                             ? QStringLiteral(", %1 flash").arg(format_size(*device.flash_size))
                             : QString()));
    add_json_facts(
        {{QStringLiteral("device_mac"), device.device_mac},
         {QStringLiteral("chip"), device.chip},
         {QStringLiteral("flash_size"),
          device.flash_size ? QJsonValue(*device.flash_size) : QJsonValue(QJsonValue::Null)},
         {QStringLiteral("partition_table"), table_json(device.table)}});
    if (device.table.state == TableState::Blank || device.table.state == TableState::Missing) {
        result_line(QStringLiteral("Partition table: none at 0x8000 (%1)")
                        .arg(device.table.state == TableState::Blank
                                 ? QStringLiteral("the flash there is erased")
                                 : device.table.problems.value(0, QStringLiteral("unreadable"))));
    } else {
        print_table(device.table);
    }
    print_nvs(device.partitions, reveal);
    add_json_facts(nvs_json(device.partitions, reveal));
    return 0;
}

} // namespace orvanta::cli
