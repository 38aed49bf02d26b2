#include "core/image_inspect.h"

#include <QCryptographicHash>

#include <algorithm>
#include <array>

namespace orvanta {

namespace {

constexpr std::size_t ENTRY_SIZE = 32;
constexpr std::uint16_t ENTRY_MAGIC = 0x50AA;
constexpr std::uint16_t MD5_MAGIC = 0xEBEB;
constexpr std::uint8_t IMAGE_MAGIC = 0xE9;
constexpr std::uint32_t APP_DESC_MAGIC = 0xABCD5432;
constexpr std::size_t SEGMENT_HEADER_SIZE = 8;
constexpr std::size_t APP_DESC_SIZE = 256;
constexpr int MAX_SEGMENTS = 16; // ESP_IMAGE_MAX_SEGMENTS
constexpr std::uint8_t CHECKSUM_SEED = 0xEF;
constexpr qsizetype SHA256_SIZE = 32;
constexpr qsizetype OTA_SELECT_SIZE = 32;
constexpr qsizetype OTADATA_SECOND_ENTRY = 0x1000;

std::uint16_t u16_at(QByteArrayView bytes, qsizetype at) {
    return std::uint16_t(std::uint8_t(bytes[at]) | (std::uint8_t(bytes[at + 1]) << 8));
}

std::uint32_t u32_at(QByteArrayView bytes, qsizetype at) {
    return std::uint32_t(std::uint8_t(bytes[at])) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 3])) << 24);
}

bool all_bytes(QByteArrayView bytes, char value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](char c) { return c == value; });
}

// A fixed-size C string field up to its first NUL. Control characters become '?', so that a
// damaged field cannot move a terminal's cursor or break a line of output.
QString c_string(QByteArrayView field) {
    qsizetype length = 0;
    while (length < field.size() && field[length] != '\0') {
        ++length;
    }
    QString text = QString::fromUtf8(field.first(length));
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control) {
            c = QLatin1Char('?');
        }
    }
    return text;
}

QString hex(std::uint32_t value) {
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

QString code_text(std::uint32_t value) {
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

PartitionEntry parse_entry(QByteArrayView e) {
    PartitionEntry entry;
    entry.type = std::uint8_t(e[2]);
    entry.subtype = std::uint8_t(e[3]);
    entry.offset = u32_at(e, 4);
    entry.size = u32_at(e, 8);
    entry.name = c_string(e.sliced(12, 16));
    entry.flags = u32_at(e, 28);
    return entry;
}

// The problems of the entries' places in an image of `size` bytes: beyond its end, or
// overlapping each other or the bootloader and table below 0x9000.
QStringList placement_problems(const QList<PartitionEntry>& entries, qint64 size) {
    QStringList problems;
    QList<const PartitionEntry*> by_offset;
    for (const PartitionEntry& entry : entries) {
        if (entry.size == 0) {
            problems << QStringLiteral("Partition %1 has a size of 0.").arg(entry.name);
        } else if (entry.end() > std::uint64_t(size)) {
            problems << QStringLiteral("Partition %1 (%2 to %3) reaches beyond the image's %4 "
                                       "bytes.")
                            .arg(entry.name, hex(entry.offset),
                                 QStringLiteral("0x%1").arg(entry.end(), 0, 16))
                            .arg(size);
        }
        if (entry.offset < PARTITION_TABLE_SECTOR_END) {
            problems << QStringLiteral("Partition %1 starts at %2, inside the bootloader or the "
                                       "partition table.")
                            .arg(entry.name, hex(entry.offset));
        }
        by_offset << &entry;
    }
    std::stable_sort(
        by_offset.begin(), by_offset.end(),
        [](const PartitionEntry* a, const PartitionEntry* b) { return a->offset < b->offset; });
    for (qsizetype i = 1; i < by_offset.size(); ++i) {
        const PartitionEntry& before = *by_offset[i - 1];
        const PartitionEntry& after = *by_offset[i];
        if (after.offset < before.end()) {
            problems << QStringLiteral("Partitions %1 and %2 overlap at %3.")
                            .arg(before.name, after.name, hex(after.offset));
        }
    }
    return problems;
}

} // namespace

std::optional<int> PartitionEntry::ota_slot() const {
    if (type == 0x00 && subtype >= 0x10 && subtype <= 0x1F) {
        return subtype - 0x10;
    }
    return std::nullopt;
}

QString partition_type_name(std::uint8_t type) {
    switch (type) {
    case 0x00:
        return QStringLiteral("app");
    case 0x01:
        return QStringLiteral("data");
    case 0x02:
        return QStringLiteral("bootloader");
    case 0x03:
        return QStringLiteral("partition_table");
    default:
        return code_text(type);
    }
}

QString partition_subtype_name(std::uint8_t type, std::uint8_t subtype) {
    if (type == 0x00) {
        if (subtype == 0x00) {
            return QStringLiteral("factory");
        }
        if (subtype >= 0x10 && subtype <= 0x1F) {
            return QStringLiteral("ota_%1").arg(subtype - 0x10);
        }
        if (subtype == 0x20) {
            return QStringLiteral("test");
        }
    } else if (type == 0x01) {
        static const std::array<const char*, 7> LOW{"ota",      "phy",   "nvs",      "coredump",
                                                    "nvs_keys", "efuse", "undefined"};
        static const std::array<const char*, 4> HIGH{"esphttpd", "fat", "spiffs", "littlefs"};
        if (subtype < LOW.size()) {
            return QString::fromLatin1(LOW[subtype]);
        }
        if (subtype >= 0x80 && subtype < 0x80 + HIGH.size()) {
            return QString::fromLatin1(HIGH[subtype - 0x80]);
        }
    } else if (type == 0x02 || type == 0x03) {
        if (subtype == 0x00) {
            return QStringLiteral("primary");
        }
        if (subtype == 0x01) {
            return QStringLiteral("ota");
        }
        if (type == 0x02 && subtype == 0x02) {
            return QStringLiteral("recovery");
        }
    }
    return code_text(subtype);
}

PartitionTable parse_partition_table(QByteArrayView table) {
    PartitionTable result;
    const QByteArrayView area =
        table.first(std::min<qsizetype>(table.size(), PARTITION_TABLE_MAX_LENGTH));
    if (area.size() >= qsizetype(ENTRY_SIZE) && all_bytes(area.first(ENTRY_SIZE), char(0xFF))) {
        result.state = TableState::Blank;
        return result;
    }
    bool damaged = false;
    for (qsizetype at = 0; at < PARTITION_TABLE_MAX_LENGTH; at += ENTRY_SIZE) {
        const QString where = QStringLiteral("Entry %1 (at %2)")
                                  .arg(at / qsizetype(ENTRY_SIZE) + 1)
                                  .arg(hex(PARTITION_TABLE_OFFSET + std::uint32_t(at)));
        if (at + qsizetype(ENTRY_SIZE) > area.size()) {
            if (at == 0) {
                result.problems << QStringLiteral("The image ends before the partition table.");
                return result;
            }
            result.problems << QStringLiteral("The image ends inside the partition table, before "
                                              "its end.");
            damaged = true;
            break;
        }
        const QByteArrayView e = area.sliced(at, ENTRY_SIZE);
        const std::uint16_t magic = u16_at(e, 0);
        if (magic == ENTRY_MAGIC) {
            if (result.md5 != TableMd5::Absent) {
                result.problems << where + QStringLiteral(" follows the table's MD5 entry.");
                damaged = true;
            }
            result.entries << parse_entry(e);
            continue;
        }
        if (magic == MD5_MAGIC && at > 0 && result.md5 == TableMd5::Absent) {
            const QByteArray digest =
                QCryptographicHash::hash(area.first(at), QCryptographicHash::Md5);
            const bool matches = e.sliced(16, 16) == QByteArrayView(digest);
            result.md5 = matches ? TableMd5::Matches : TableMd5::Differs;
            if (!matches) {
                result.problems << QStringLiteral("The table's MD5 does not match its entries: "
                                                  "the table was changed or damaged.");
                damaged = true;
            }
            continue;
        }
        if (all_bytes(e, char(0xFF))) {
            break;
        }
        if (at == 0) {
            // Nothing here reads as a table; whether it is encrypted or overwritten is for the
            // caller, who sees the rest of the image.
            result.problems << QStringLiteral("The flash at %1 holds no partition table.")
                                   .arg(hex(PARTITION_TABLE_OFFSET));
            return result;
        }
        result.problems << where +
                               QStringLiteral(" is neither a partition, the table's MD5 nor its "
                                              "end: the table is damaged from there on.");
        damaged = true;
        break;
    }
    result.state = damaged ? TableState::Damaged : TableState::Valid;
    return result;
}

std::optional<ImageHeader> parse_image_header(QByteArrayView bytes) {
    if (bytes.size() < qsizetype(IMAGE_HEADER_SIZE) || std::uint8_t(bytes[0]) != IMAGE_MAGIC) {
        return std::nullopt;
    }
    ImageHeader header;
    header.segment_count = std::uint8_t(bytes[1]);
    header.flash_mode = std::uint8_t(bytes[2]);
    header.flash_size_code = std::uint8_t(bytes[3]) >> 4;
    header.flash_freq_code = std::uint8_t(bytes[3]) & 0x0F;
    header.entry_address = u32_at(bytes, 4);
    header.chip_id = u16_at(bytes, 12);
    header.min_chip_revision = u16_at(bytes, 15);
    header.max_chip_revision = u16_at(bytes, 17);
    header.hash_appended = std::uint8_t(bytes[23]) == 1;
    return header;
}

namespace {

struct ChipFacts {
    std::uint16_t id;
    const char* name;
    std::uint32_t bootloader_offset;
};

constexpr ChipFacts CHIPS[] = {
    {0x0000, "ESP32", 0x1000},    {0x0002, "ESP32-S2", 0x1000}, {0x0005, "ESP32-C3", 0x0},
    {0x0009, "ESP32-S3", 0x0},    {0x000C, "ESP32-C2", 0x0},    {0x000D, "ESP32-C6", 0x0},
    {0x0010, "ESP32-H2", 0x0},    {0x0012, "ESP32-P4", 0x2000}, {0x0014, "ESP32-C61", 0x0},
    {0x0017, "ESP32-C5", 0x2000},
};

const ChipFacts* chip_facts(std::uint16_t chip_id) {
    for (const ChipFacts& chip : CHIPS) {
        if (chip.id == chip_id) {
            return &chip;
        }
    }
    return nullptr;
}

} // namespace

QString chip_name(std::uint16_t chip_id) {
    if (const ChipFacts* chip = chip_facts(chip_id)) {
        return QString::fromLatin1(chip->name);
    }
    return QStringLiteral("unknown chip 0x%1").arg(chip_id, 4, 16, QLatin1Char('0'));
}

std::optional<std::uint32_t> bootloader_offset(std::uint16_t chip_id) {
    if (const ChipFacts* chip = chip_facts(chip_id)) {
        return chip->bootloader_offset;
    }
    return std::nullopt;
}

QString flash_mode_name(std::uint8_t mode) {
    static const std::array<const char*, 6> MODES{"QIO",  "QOUT",      "DIO",
                                                  "DOUT", "FAST_READ", "SLOW_READ"};
    if (mode < MODES.size()) {
        return QString::fromLatin1(MODES[mode]);
    }
    return QStringLiteral("mode %1").arg(mode);
}

QString flash_size_name(std::uint8_t code) {
    if (code <= 7) {
        return QStringLiteral("%1MB").arg(1 << code);
    }
    return QStringLiteral("size code %1").arg(code);
}

QString flash_frequency_name(const ImageHeader& header) {
    // The codes name other clocks on the chips whose flash clock derives from another source.
    const char* const* names = nullptr;
    static const std::array<const char*, 3> DEFAULT{"40 MHz", "26 MHz", "20 MHz"};
    static const std::array<const char*, 3> C2{"30 MHz", "20 MHz", "15 MHz"};
    static const std::array<const char*, 3> H2{"24 MHz", "16 MHz", "12 MHz"};
    const char* fastest = "80 MHz";
    switch (header.chip_id) {
    case 0x000C:
        names = C2.data();
        fastest = "60 MHz";
        break;
    case 0x0010:
        names = H2.data();
        fastest = "48 MHz";
        break;
    case 0x000D:
        // On the ESP32-C6 code 0 means 80 MHz or 40 MHz, by the MSPI clock source.
        if (header.flash_freq_code == 0) {
            return QStringLiteral("80 MHz or 40 MHz");
        }
        names = DEFAULT.data();
        break;
    default:
        if (chip_facts(header.chip_id)) {
            names = DEFAULT.data();
        }
        break;
    }
    if (names && header.flash_freq_code <= 2) {
        return QString::fromLatin1(names[header.flash_freq_code]);
    }
    if (names && header.flash_freq_code == 0x0F) {
        return QString::fromLatin1(fastest);
    }
    return QStringLiteral("frequency code %1").arg(header.flash_freq_code);
}

AppImage parse_app_image(QByteArrayView partition) {
    AppImage app;
    if (partition.isEmpty() ||
        all_bytes(partition.first(std::min<qsizetype>(partition.size(), 4096)), char(0xFF))) {
        app.blank = true;
        app.problem = QStringLiteral("the partition is blank");
        return app;
    }
    app.header = parse_image_header(partition);
    if (!app.header) {
        app.problem = QStringLiteral("no app image header");
        return app;
    }
    const qsizetype desc_at = qsizetype(IMAGE_HEADER_SIZE + SEGMENT_HEADER_SIZE);
    if (app.header->segment_count == 0 || partition.size() < desc_at + qsizetype(APP_DESC_SIZE) ||
        u32_at(partition, desc_at) != APP_DESC_MAGIC) {
        app.problem = QStringLiteral("an image header but no app description");
        return app;
    }
    const QByteArrayView d = partition.sliced(desc_at, APP_DESC_SIZE);
    AppDescription description;
    description.secure_version = u32_at(d, 4);
    description.version = c_string(d.sliced(16, 32));
    description.project_name = c_string(d.sliced(48, 32));
    description.time = c_string(d.sliced(80, 16));
    description.date = c_string(d.sliced(96, 16));
    description.idf_version = c_string(d.sliced(112, 32));
    app.description = description;

    if (app.header->segment_count > MAX_SEGMENTS) {
        app.problem = QStringLiteral("the header names %1 segments, more than an image holds")
                          .arg(app.header->segment_count);
        return app;
    }
    // Walk the segments: their data, XORed together from 0xEF, gives the checksum byte that
    // ends the image, padded so that the checksum is the last byte of a 16-byte block.
    qsizetype at = qsizetype(IMAGE_HEADER_SIZE);
    std::uint8_t checksum = CHECKSUM_SEED;
    for (int i = 0; i < app.header->segment_count; ++i) {
        if (at + qsizetype(SEGMENT_HEADER_SIZE) > partition.size()) {
            app.problem = QStringLiteral("segment %1 starts beyond the partition's end").arg(i + 1);
            return app;
        }
        const std::uint32_t length = u32_at(partition, at + 4);
        at += qsizetype(SEGMENT_HEADER_SIZE);
        if (length > std::uint64_t(partition.size() - at)) {
            app.problem =
                QStringLiteral("segment %1 reaches beyond the partition's end").arg(i + 1);
            return app;
        }
        for (const char byte : partition.sliced(at, qsizetype(length))) {
            checksum ^= std::uint8_t(byte);
        }
        at += qsizetype(length);
    }
    const qsizetype checksum_at = ((at + 1 + 15) & ~qsizetype(15)) - 1;
    if (checksum_at >= partition.size()) {
        app.problem = QStringLiteral("the image's checksum lies beyond the partition's end");
        return app;
    }
    if (std::uint8_t(partition[checksum_at]) != checksum) {
        app.problem = QStringLiteral("the image's checksum is wrong: the app is damaged or was "
                                     "only partly written");
        return app;
    }
    qsizetype end = checksum_at + 1;
    if (app.header->hash_appended) {
        if (end + SHA256_SIZE > partition.size()) {
            app.problem = QStringLiteral("the image's SHA-256 lies beyond the partition's end");
            return app;
        }
        const QByteArray digest =
            QCryptographicHash::hash(partition.first(end), QCryptographicHash::Sha256);
        if (partition.sliced(end, SHA256_SIZE) != QByteArrayView(digest)) {
            app.problem = QStringLiteral("the image's SHA-256 is wrong: the app is damaged or "
                                         "was only partly written");
            return app;
        }
        end += SHA256_SIZE;
    }
    app.image_end = std::uint32_t(end);
    app.valid = true;
    return app;
}

std::uint32_t ota_sequence_crc(std::uint32_t sequence) {
    static const std::array<std::uint32_t, 256> TABLE = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
        }
        return table;
    }();
    // esp_rom_crc32_le inverts the value it is given before and after, so UINT32_MAX starts
    // the register at 0 rather than at the all-ones of the common CRC-32.
    std::uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t byte = std::uint8_t(sequence >> (8 * i));
        crc = TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

OtaSelectEntry parse_ota_select_entry(QByteArrayView bytes) {
    OtaSelectEntry entry;
    if (bytes.size() < OTA_SELECT_SIZE) {
        return entry;
    }
    const QByteArrayView e = bytes.first(OTA_SELECT_SIZE);
    entry.blank = all_bytes(e, char(0xFF));
    entry.sequence = u32_at(e, 0);
    entry.state = u32_at(e, 24);
    entry.crc_ok = u32_at(e, 28) == ota_sequence_crc(entry.sequence);
    // A sequence of all ones is the erased value, whatever else the entry holds.
    if (entry.sequence == 0xFFFFFFFF) {
        entry.blank = true;
    }
    return entry;
}

QString ota_state_name(std::uint32_t state) {
    switch (state) {
    case 0:
        return QStringLiteral("new");
    case 1:
        return QStringLiteral("pending verify");
    case 2:
        return QStringLiteral("valid");
    case 3:
        return QStringLiteral("invalid");
    case 4:
        return QStringLiteral("aborted");
    case 0xFFFFFFFF:
        return QStringLiteral("undefined");
    default:
        return QStringLiteral("state %1").arg(state);
    }
}

BootSelection select_boot_app(const QList<PartitionEntry>& entries, QByteArrayView otadata) {
    BootSelection selection;
    std::optional<qsizetype> factory;
    QList<qsizetype> ota_by_slot(16, -1);
    int ota_count = 0;
    bool has_otadata = false;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const PartitionEntry& entry = entries[i];
        if (entry.is_app() && entry.subtype == 0x00 && !factory) {
            factory = i;
        }
        if (const auto slot = entry.ota_slot(); slot && ota_by_slot[*slot] < 0) {
            ota_by_slot[*slot] = i;
            ++ota_count;
        }
        if (entry.type == 0x01 && entry.subtype == 0x00) {
            has_otadata = true;
        }
    }
    std::optional<qsizetype> first_ota;
    for (const qsizetype index : ota_by_slot) {
        if (index >= 0) {
            first_ota = index;
            break;
        }
    }
    const auto fallback = [&](const QString& why) {
        selection.entry = factory ? factory : first_ota;
        selection.reason = why;
    };
    if (!has_otadata) {
        fallback(QStringLiteral("no otadata partition"));
        return selection;
    }
    selection.otadata << parse_ota_select_entry(
        otadata.first(std::min<qsizetype>(otadata.size(), OTA_SELECT_SIZE)));
    selection.otadata << parse_ota_select_entry(otadata.size() > OTADATA_SECOND_ENTRY
                                                    ? otadata.sliced(OTADATA_SECOND_ENTRY)
                                                    : QByteArrayView());
    const OtaSelectEntry* best = nullptr;
    for (const OtaSelectEntry& entry : selection.otadata) {
        if (entry.usable() && (!best || entry.sequence > best->sequence)) {
            best = &entry;
        }
    }
    if (!best || ota_count == 0) {
        const bool blank = std::all_of(selection.otadata.cbegin(), selection.otadata.cend(),
                                       [](const OtaSelectEntry& e) { return e.blank; });
        fallback(blank ? QStringLiteral("otadata is blank")
                       : QStringLiteral("otadata selects no app"));
        return selection;
    }
    // The sequence counts updates from 1; slot (sequence - 1) mod the number of OTA slots runs.
    const int slot = int((best->sequence - 1) % std::uint32_t(ota_count));
    const qsizetype chosen = ota_by_slot[slot];
    selection.reason = QStringLiteral("otadata sequence %1").arg(best->sequence);
    if (chosen < 0) {
        fallback(QStringLiteral("otadata selects ota_%1, which the table lacks").arg(slot));
        return selection;
    }
    selection.entry = chosen;
    return selection;
}

ImageReport inspect_image(QByteArrayView image) {
    ImageReport report;
    report.size = image.size();
    report.blank = all_bytes(image, char(0xFF));
    if (report.blank) {
        report.table.state = TableState::Blank;
        return report;
    }

    // The bootloader's header at the offset its own chip loads it from; a header at an offset
    // that another chip uses is still shown, marked.
    std::optional<BootloaderInfo> other_offset;
    for (const std::uint32_t offset : {0x0u, 0x1000u, 0x2000u}) {
        if (offset >= std::uint64_t(image.size())) {
            break;
        }
        const auto header = parse_image_header(image.sliced(offset));
        if (!header) {
            continue;
        }
        const BootloaderInfo found{offset, *header, bootloader_offset(header->chip_id) == offset};
        if (found.offset_matches_chip) {
            report.bootloader = found;
            break;
        }
        if (!other_offset) {
            other_offset = found;
        }
    }
    if (!report.bootloader) {
        report.bootloader = other_offset;
    }

    const QByteArrayView table_bytes = image.size() > PARTITION_TABLE_OFFSET
                                           ? image.sliced(PARTITION_TABLE_OFFSET)
                                           : QByteArrayView();
    report.table = parse_partition_table(table_bytes);
    if (report.table.state == TableState::Missing && !report.bootloader &&
        image.size() > PARTITION_TABLE_OFFSET) {
        // An encrypted flash read raw is noise everywhere; a table overwritten with one value
        // (zeros) is not encryption.
        const QByteArrayView area =
            table_bytes.first(std::min<qsizetype>(table_bytes.size(), PARTITION_TABLE_MAX_LENGTH));
        report.looks_encrypted = !all_bytes(area, area.isEmpty() ? '\0' : area[0]);
    }
    report.table.problems << placement_problems(report.table.entries, image.size());
    if (report.table.state == TableState::Valid && report.table.problems.size() > 0) {
        report.table.state = TableState::Damaged;
    }

    const auto partition_bytes = [&](const PartitionEntry& entry) {
        if (entry.offset >= std::uint64_t(image.size())) {
            return QByteArrayView();
        }
        const qint64 available = image.size() - qint64(entry.offset);
        return image.sliced(entry.offset, std::min<qint64>(available, entry.size));
    };
    QByteArrayView otadata;
    for (qsizetype i = 0; i < report.table.entries.size(); ++i) {
        const PartitionEntry& entry = report.table.entries[i];
        if (entry.is_app()) {
            InspectedApp app{i, parse_app_image(partition_bytes(entry))};
            if (!app.image.header && !app.image.blank && entry.encrypted()) {
                app.image.problem += QStringLiteral(" (the partition is marked encrypted)");
            }
            report.apps << app;
        } else if (entry.type == 0x01 && entry.subtype == 0x00 && otadata.isNull()) {
            otadata = partition_bytes(entry);
        }
    }
    report.boot = select_boot_app(report.table.entries, otadata);
    return report;
}

std::optional<AppDescription> running_firmware(const ImageReport& report) {
    const InspectedApp* first_valid = nullptr;
    for (const InspectedApp& app : report.apps) {
        if (app.image.valid && report.boot.entry == app.entry) {
            return app.image.description;
        }
        if (app.image.valid && !first_valid) {
            first_valid = &app;
        }
    }
    if (first_valid) {
        return first_valid->image.description;
    }
    return std::nullopt;
}

QStringList flash_areas(const PartitionTable& table, std::uint32_t offset, std::uint32_t length) {
    struct Area {
        std::uint64_t start;
        std::uint64_t end;
        QString name;
    };
    QList<Area> areas{
        {0, PARTITION_TABLE_OFFSET, QStringLiteral("bootloader")},
        {PARTITION_TABLE_OFFSET, PARTITION_TABLE_SECTOR_END, QStringLiteral("partition table")}};
    for (const PartitionEntry& entry : table.entries) {
        areas << Area{entry.offset, entry.end(), entry.name};
    }
    std::stable_sort(areas.begin(), areas.end(),
                     [](const Area& a, const Area& b) { return a.start < b.start; });
    const std::uint64_t start = offset;
    const std::uint64_t end = start + length;
    QStringList names;
    const auto add = [&names](const QString& name) {
        if (!names.contains(name)) {
            names << name;
        }
    };
    // Walk the range, naming each area it touches and the gaps no area covers.
    std::uint64_t covered = start;
    for (const Area& area : areas) {
        if (area.end <= start || area.start >= end || area.end <= area.start) {
            continue;
        }
        if (area.start > covered) {
            add(QStringLiteral("unpartitioned space"));
        }
        add(area.name);
        covered = std::max(covered, area.end);
    }
    if (covered < end) {
        add(QStringLiteral("unpartitioned space"));
    }
    return names;
}

} // namespace orvanta
