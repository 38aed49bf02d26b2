#include "esp_images.h"

#include "test_files.h"

#include <QCryptographicHash>

namespace orvanta::testing {

namespace {

void put_u16(QByteArray& bytes, qsizetype at, std::uint16_t value) {
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
}

void put_u32(QByteArray& bytes, qsizetype at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = char((value >> (8 * i)) & 0xFF);
    }
}

QByteArray u32(std::uint32_t value) {
    QByteArray bytes(4, '\0');
    put_u32(bytes, 0, value);
    return bytes;
}

// A NUL-padded field of `size` bytes.
QByteArray field(const QString& text, qsizetype size) {
    QByteArray bytes = text.toUtf8().left(size);
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

// Header, segments, padding, checksum and optional digest, as elf2image lays them out.
QByteArray image(std::uint16_t chip_id, std::uint8_t mode, std::uint8_t size_code,
                 std::uint8_t freq_code, const QList<QByteArray>& segments, bool hash_appended) {
    QByteArray out(24, '\0');
    out[0] = char(0xE9);
    out[1] = char(segments.size());
    out[2] = char(mode);
    out[3] = char((size_code << 4) | (freq_code & 0x0F));
    put_u32(out, 4, 0x40080000);
    out[8] = char(0xEE); // WP pin disabled
    put_u16(out, 12, chip_id);
    put_u16(out, 15, 0);
    put_u16(out, 17, 0xFFFF);
    out[23] = char(hash_appended ? 1 : 0);
    std::uint8_t checksum = 0xEF;
    std::uint32_t load = 0x3F400020;
    for (const QByteArray& segment : segments) {
        out += u32(load) + u32(std::uint32_t(segment.size())) + segment;
        for (const char byte : segment) {
            checksum ^= std::uint8_t(byte);
        }
        load += 0x10000;
    }
    while ((out.size() + 1) % 16 != 0) {
        out.append('\0');
    }
    out.append(char(checksum));
    if (hash_appended) {
        out += QCryptographicHash::hash(out, QCryptographicHash::Sha256);
    }
    return out;
}

} // namespace

QByteArray partition_table(const QList<FixturePartition>& partitions, bool with_md5) {
    QByteArray table;
    for (const FixturePartition& p : partitions) {
        QByteArray entry(32, '\0');
        put_u16(entry, 0, 0x50AA);
        entry[2] = char(p.type);
        entry[3] = char(p.subtype);
        put_u32(entry, 4, p.offset);
        put_u32(entry, 8, p.size);
        entry.replace(12, 16, field(p.name, 16));
        put_u32(entry, 28, p.flags);
        table += entry;
    }
    if (with_md5) {
        QByteArray entry(16, char(0xFF));
        put_u16(entry, 0, 0xEBEB);
        table += entry + QCryptographicHash::hash(table, QCryptographicHash::Md5);
    }
    table.append(QByteArray(0xC00 - table.size(), char(0xFF)));
    return table;
}

QByteArray app_image(const FixtureApp& app) {
    QByteArray description = u32(0xABCD5432) + u32(app.secure_version) + QByteArray(8, '\0');
    description += field(app.version, 32) + field(app.project, 32) + field(app.time, 16) +
                   field(app.date, 16) + field(app.idf_version, 32);
    description += pattern(32, app.seed + 500); // the ELF's SHA-256
    description.append(QByteArray(256 - description.size(), '\0'));
    const QByteArray rodata = description + code_like(512, app.seed + 1000);
    return image(app.chip_id, 2, 2, 0, {rodata, code_like(app.code_size, app.seed)},
                 app.hash_appended);
}

QByteArray bootloader_image(std::uint16_t chip_id, std::uint8_t flash_mode, std::uint8_t size_code,
                            std::uint8_t freq_code) {
    return image(chip_id, flash_mode, size_code, freq_code,
                 {code_like(1200, 77), code_like(800, 78)}, true);
}

QByteArray ota_select_entry(std::uint32_t sequence, std::uint32_t state, bool bad_crc) {
    // CRC-32 of the sequence's four bytes, the register started at 0 (esp_rom_crc32_le with
    // UINT32_MAX); computed bit by bit here, independent of the table the code uses.
    std::uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) {
        crc ^= (sequence >> (8 * i)) & 0xFF;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    crc = ~crc;
    if (bad_crc) {
        crc ^= 1;
    }
    QByteArray entry = u32(sequence) + QByteArray(20, char(0xFF)) + u32(state) + u32(crc);
    return entry;
}

QByteArray otadata(const std::optional<QByteArray>& first,
                   const std::optional<QByteArray>& second) {
    QByteArray sectors(0x2000, char(0xFF));
    if (first) {
        sectors.replace(0, first->size(), *first);
    }
    if (second) {
        sectors.replace(0x1000, second->size(), *second);
    }
    return sectors;
}

void place(QByteArray& flash, std::uint32_t offset, const QByteArray& bytes) {
    flash.replace(offset, bytes.size(), bytes);
}

QList<FixturePartition> ota_layout() {
    return {
        {QStringLiteral("nvs"), 0x01, 0x02, 0x9000, 0x4000},
        {QStringLiteral("otadata"), 0x01, 0x00, 0xD000, 0x2000},
        {QStringLiteral("phy_init"), 0x01, 0x01, 0xF000, 0x1000},
        {QStringLiteral("factory"), 0x00, 0x00, 0x10000, 0x40000},
        {QStringLiteral("ota_0"), 0x00, 0x10, 0x50000, 0x40000},
        {QStringLiteral("ota_1"), 0x00, 0x11, 0x90000, 0x40000},
        {QStringLiteral("storage"), 0x01, 0x82, 0xD0000, 0x30000},
    };
}

QByteArray ota_flash() {
    QByteArray flash(1024 * 1024, char(0xFF));
    place(flash, 0x1000, bootloader_image(0x0000));
    place(flash, 0x8000, partition_table(ota_layout()));
    place(flash, 0x9000, pattern(0x800, 31)); // some NVS pages
    FixtureApp app;
    place(flash, 0x10000, app_image(app));
    app.version = QStringLiteral("1.1.0");
    app.seed = 2;
    place(flash, 0x50000, app_image(app));
    app.version = QStringLiteral("1.2.0");
    app.seed = 3;
    place(flash, 0x90000, app_image(app));
    place(flash, 0xD000, otadata(ota_select_entry(1), ota_select_entry(2)));
    place(flash, 0xD0000, code_like(0x8000, 40)); // a file system's first blocks
    return flash;
}

QByteArray nvs_fixture(const QString& name) {
    QFile file(QStringLiteral(ORVANTA_NVS_FIXTURE_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<FixturePartition> nvs_layout() {
    return {
        {QStringLiteral("nvs"), 0x01, 0x02, 0x9000, 0x5000},
        {QStringLiteral("otadata"), 0x01, 0x00, 0xE000, 0x2000},
        {QStringLiteral("factory"), 0x00, 0x00, 0x10000, 0x40000},
        {QStringLiteral("fctry"), 0x01, 0x02, 0x50000, 0x3000},
        {QStringLiteral("spare"), 0x01, 0x02, 0x53000, 0x3000},
    };
}

QByteArray nvs_flash() {
    QByteArray flash(512 * 1024, char(0xFF));
    place(flash, 0x1000, bootloader_image(0x0000));
    place(flash, 0x8000, partition_table(nvs_layout()));
    place(flash, 0x9000, nvs_fixture(QStringLiteral("nvs_v2.bin")));
    FixtureApp app;
    app.version = QStringLiteral("1.2.0");
    place(flash, 0x10000, app_image(app));
    place(flash, 0x50000, nvs_fixture(QStringLiteral("nvs_v1.bin")));
    return flash;
}

} // namespace orvanta::testing
