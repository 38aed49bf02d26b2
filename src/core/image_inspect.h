#pragma once
// What a whole-flash image holds, read by ESP-IDF's published formats: the partition table at
// 0x8000, each app partition's image header and app description, the OTA data that picks the
// app that boots, and the bootloader's image header at the chip's bootloader offset.
// Pure functions over the image's bytes: no I/O, and any input (damaged, cut short, encrypted)
// gives a record that says what was found, never an exception or a read outside the bytes.

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace orvanta {

constexpr std::uint32_t PARTITION_TABLE_OFFSET = 0x8000;
// 95 entries and the MD5 entry; the table's sector ends at 0x9000.
constexpr std::uint32_t PARTITION_TABLE_MAX_LENGTH = 0xC00;
constexpr std::uint32_t PARTITION_TABLE_SECTOR_END = 0x9000;

struct PartitionEntry {
    QString name; // the 16-byte label up to its first NUL
    std::uint8_t type = 0;
    std::uint8_t subtype = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;

    bool encrypted() const { return (flags & 1u) != 0; }
    bool readonly() const { return (flags & 2u) != 0; }
    bool is_app() const { return type == 0x00; }
    // N for an app partition of subtype ota_N.
    std::optional<int> ota_slot() const;
    std::uint64_t end() const { return std::uint64_t(offset) + size; }
};

// "app", "data", "bootloader", "partition_table", or the code ("0x40").
QString partition_type_name(std::uint8_t type);
// "factory", "ota_1", "nvs", "spiffs", ... or the code ("0x99").
QString partition_subtype_name(std::uint8_t type, std::uint8_t subtype);

enum class TableState {
    Valid,   // read to its end, every entry sound, its MD5 (when present) right
    Damaged, // read in part, or its MD5 or its entries are wrong: see problems
    Blank,   // erased: the flash at 0x8000 holds no table
    Missing, // the first entry is not one: no table, or an unreadable one
};
enum class TableMd5 { Absent, Matches, Differs };

struct PartitionTable {
    TableState state = TableState::Missing;
    QList<PartitionEntry> entries; // in table order; those before a damaged entry too
    TableMd5 md5 = TableMd5::Absent;
    QStringList problems; // one sentence each
};

// The table from its first byte (the flash at 0x8000). Checks the entries' framing and the MD5
// entry; the entries' places are checked by inspect_image, which knows the image's size.
PartitionTable parse_partition_table(QByteArrayView table);

// esp_image_header_t with its extended header (24 bytes).
struct ImageHeader {
    std::uint8_t segment_count = 0;
    std::uint8_t flash_mode = 0;      // 0 QIO, 1 QOUT, 2 DIO, 3 DOUT, 4 FAST_READ, 5 SLOW_READ
    std::uint8_t flash_size_code = 0; // high nibble of byte 3: 0 1MB ... 7 128MB
    std::uint8_t flash_freq_code = 0; // low nibble of byte 3, chip-specific
    std::uint32_t entry_address = 0;
    std::uint16_t chip_id = 0;
    std::uint16_t min_chip_revision = 0; // major * 100 + minor
    std::uint16_t max_chip_revision = 0;
    bool hash_appended = false;
};

constexpr std::size_t IMAGE_HEADER_SIZE = 24;

// The header at the start of `bytes`: nothing unless its magic (0xE9) and all 24 bytes are there.
std::optional<ImageHeader> parse_image_header(QByteArrayView bytes);

// "ESP32", "ESP32-S3", ... or "unknown chip 0x0042".
QString chip_name(std::uint16_t chip_id);
// Where the chip's ROM loads the bootloader from: 0x1000 on the ESP32 and ESP32-S2, 0x2000 on
// the ESP32-P4 and ESP32-C5, 0x0 on the others; nothing for a chip id we do not know.
std::optional<std::uint32_t> bootloader_offset(std::uint16_t chip_id);
QString flash_mode_name(std::uint8_t mode);       // "DIO", or "mode 9"
QString flash_size_name(std::uint8_t code);       // "4MB", or "size code 9"
QString flash_frequency_name(const ImageHeader&); // "40 MHz", or "frequency code 3"

// esp_app_desc_t, found at the start of an app image's first segment.
struct AppDescription {
    QString project_name;
    QString version;
    QString idf_version;
    QString date; // "Mar  7 2026", as the compiler wrote it
    QString time; // "09:05:00"
    std::uint32_t secure_version = 0;
};

struct AppImage {
    std::optional<ImageHeader> header;
    std::optional<AppDescription> description;
    // Header and description read, every segment inside the partition, checksum right, and
    // the appended SHA-256 right when the header says there is one.
    bool valid = false;
    bool blank = false;          // its first 4 KiB are erased: nothing was ever written there
    QString problem;             // why it is not valid; empty when it is
    std::uint32_t image_end = 0; // bytes up to and with the checksum (and digest), once walked
};

// The app image at the start of a partition's bytes.
AppImage parse_app_image(QByteArrayView partition);

// One of the two esp_ota_select_entry_t of the otadata partition (at its start and at 4 KiB).
struct OtaSelectEntry {
    std::uint32_t sequence = 0xFFFFFFFF;
    std::uint32_t state = 0xFFFFFFFF; // 0 new, 1 pending verify, 2 valid, 3 invalid, 4 aborted
    bool blank = true;                // never written
    bool crc_ok = false;              // its CRC32 of the sequence number is right
    // It may select an app: written, CRC right, state neither invalid nor aborted.
    bool usable() const { return !blank && crc_ok && state != 3 && state != 4; }
};
OtaSelectEntry parse_ota_select_entry(QByteArrayView bytes);
// "new", "pending verify", "valid", "invalid", "aborted", "undefined", or the code.
QString ota_state_name(std::uint32_t state);
// The CRC the bootloader expects for `sequence` (CRC-32 of its 4 little-endian bytes, started
// from all ones as esp_rom_crc32_le(UINT32_MAX, ...) is).
std::uint32_t ota_sequence_crc(std::uint32_t sequence);

struct BootSelection {
    std::optional<qsizetype> entry; // index into the table's entries of the app that boots
    QString reason;                 // "otadata sequence 3", "otadata is blank", ...
    QList<OtaSelectEntry> otadata;  // the two entries, when the table has an otadata partition
};

// Which app the bootloader starts, by the OTA data's highest usable sequence number, else the
// factory app, else ota_0. `otadata` holds the otadata partition's bytes (empty without one).
BootSelection select_boot_app(const QList<PartitionEntry>& entries, QByteArrayView otadata);

struct BootloaderInfo {
    std::uint32_t offset = 0;
    ImageHeader header;
    // The header's chip loads its bootloader from this offset (false: a header found at an
    // offset another chip uses).
    bool offset_matches_chip = false;
};

struct InspectedApp {
    qsizetype entry = 0; // index into the table's entries
    AppImage image;
};

struct ImageReport {
    qint64 size = 0;
    bool blank = false; // every byte is 0xFF (or there are none)
    // Not blank, yet neither the bootloader nor the partition table reads: flash encryption
    // was on when it was read.
    bool looks_encrypted = false;
    std::optional<BootloaderInfo> bootloader;
    PartitionTable table;
    QList<InspectedApp> apps; // one per app partition, in table order
    BootSelection boot;
};

ImageReport inspect_image(QByteArrayView image);

// The firmware the image runs: the app that boots when it is valid, else the first valid app.
std::optional<AppDescription> running_firmware(const ImageReport& report);

// What lies in [offset, offset + length) of a flash laid out by `table`: "bootloader" (below
// 0x8000), "partition table" (its sector), the partitions' names, and "unpartitioned space";
// in flash order, each once.
QStringList flash_areas(const PartitionTable& table, std::uint32_t offset, std::uint32_t length);

} // namespace orvanta
