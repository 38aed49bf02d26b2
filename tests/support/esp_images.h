#pragma once
// Flash images built for the tests from ESP-IDF's published formats (partition table entries
// with their MD5 entry, app images with their app description, checksum and SHA-256, otadata
// select entries with their CRC), so that no binary fixture is checked in; the NVS partitions
// alone are files, made by Espressif's NVS partition generator from the CSVs beside them.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvanta::testing {

struct FixturePartition {
    QString name;
    std::uint8_t type = 0;
    std::uint8_t subtype = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
};

// The table's bytes as written at 0x8000: the entries, the MD5 entry when asked, then 0xFF.
QByteArray partition_table(const QList<FixturePartition>& partitions, bool with_md5 = true);

struct FixtureApp {
    QString project = QStringLiteral("blink");
    QString version = QStringLiteral("1.0.0");
    QString idf_version = QStringLiteral("v5.1.2");
    QString date = QStringLiteral("Mar  7 2026");
    QString time = QStringLiteral("09:05:00");
    std::uint32_t secure_version = 0;
    std::uint16_t chip_id = 0x0000;
    bool hash_appended = true;
    qsizetype code_size = 3000; // bytes of the second segment
    std::uint32_t seed = 1;
};

// A complete app image: header, a first segment that starts with the app description, a code
// segment, the checksum and, when asked, the SHA-256.
QByteArray app_image(const FixtureApp& app);

// A bootloader image (no app description) for `chip_id`, its header naming the flash mode,
// size code and frequency code.
QByteArray bootloader_image(std::uint16_t chip_id, std::uint8_t flash_mode = 2,
                            std::uint8_t size_code = 2, std::uint8_t freq_code = 0);

// One esp_ota_select_entry_t (32 bytes) with a right CRC unless `bad_crc`.
QByteArray ota_select_entry(std::uint32_t sequence, std::uint32_t state = 2, bool bad_crc = false);

// The two 4 KiB sectors of an otadata partition; a missing entry stays erased.
QByteArray otadata(const std::optional<QByteArray>& first, const std::optional<QByteArray>& second);

// Copies `bytes` into `flash` at `offset`.
void place(QByteArray& flash, std::uint32_t offset, const QByteArray& bytes);

// The layout of the images below, for a flash of 1 MiB: nvs, otadata, phy_init, factory, ota_0,
// ota_1, storage.
QList<FixturePartition> ota_layout();

// A 1 MiB ESP32 flash: bootloader at 0x1000, the ota_layout() table at 0x8000, apps "blink"
// 1.0.0 (factory), 1.1.0 (ota_0) and 1.2.0 (ota_1), and otadata whose sequences 1 and 2 make
// ota_1 boot.
QByteArray ota_flash();

// An NVS partition made by Espressif's NVS partition generator from the CSV of the same name in
// tests/data/nvs ("nvs_v1.bin", "nvs_v2.bin"); empty when it cannot be read.
QByteArray nvs_fixture(const QString& name);

// The layout of nvs_flash(), 512 KiB: nvs (0x5000, nvs_v2.bin), otadata, factory, fctry (0x3000,
// nvs_v1.bin), spare (0x3000, an erased NVS partition).
QList<FixturePartition> nvs_layout();
// An ESP32 flash laid out by nvs_layout(), its factory app "blink" 1.2.0.
QByteArray nvs_flash();

} // namespace orvanta::testing
