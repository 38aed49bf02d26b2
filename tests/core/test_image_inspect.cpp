// The image parsers on images built from ESP-IDF's formats: partition tables whole, without
// their MD5, with a wrong MD5 and damaged; app images whole and damaged in each way the walk can
// see; the OTA data's choice; the bootloader at each chip's offset; blank and encrypted-looking
// images.

#include "core/image_inspect.h"
#include "esp_images.h"
#include "test_files.h"

#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;

// The data functions use these types as columns, and QFETCH gets them back through QVariant, which
// needs them known as metatypes. The macros have to stand outside any namespace and before the
// first use.
Q_DECLARE_METATYPE(orvanta::TableState)
Q_DECLARE_METATYPE(orvanta::TableMd5)
Q_DECLARE_METATYPE(QList<orvanta::testing::FixturePartition>)

namespace {

// The table of ota_layout() as parsed from a whole image.
const PartitionEntry* entry_named(const PartitionTable& table, const QString& name) {
    // The result points into the table's own list, so it is valid only while that table lives
    // unchanged. With duplicate names the first entry wins.
    for (const PartitionEntry& entry : table.entries) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// boot.entry is an optional index into table.entries, not an index into the apps. Without a choice
// the name is empty, so a comparison fails cleanly instead of reading an empty optional.
QString boot_name(const ImageReport& report) {
    return report.boot.entry ? report.table.entries[*report.boot.entry].name : QString();
}

} // namespace

// The flash contents are built in memory, so neither a device nor a file is involved. A slot
// ending in _data supplies the rows for the slot of the same name, which Qt Test runs once per
// row.
class TestImageInspect : public QObject {
    Q_OBJECT

private slots:
    void a_whole_ota_image() {
        const ImageReport report = inspect_image(ota_flash());
        QVERIFY(!report.blank);
        QVERIFY(!report.looks_encrypted);
        QVERIFY(report.bootloader);
        QCOMPARE(report.bootloader->offset, 0x1000u);
        QVERIFY(report.bootloader->offset_matches_chip);
        QCOMPARE(chip_name(report.bootloader->header.chip_id), "ESP32");
        QCOMPARE(flash_mode_name(report.bootloader->header.flash_mode), "DIO");
        QCOMPARE(flash_size_name(report.bootloader->header.flash_size_code), "4MB");
        QCOMPARE(flash_frequency_name(report.bootloader->header), "40 MHz");

        QCOMPARE(report.table.state, TableState::Valid);
        QCOMPARE(report.table.md5, TableMd5::Matches);
        // An intact layout has to yield no problems at all, including those about partition
        // placement.
        QVERIFY2(report.table.problems.isEmpty(), qPrintable(report.table.problems.join(' ')));
        QCOMPARE(report.table.entries.size(), 7);
        const PartitionEntry* storage = entry_named(report.table, "storage");
        QVERIFY(storage);
        QCOMPARE(partition_type_name(storage->type), "data");
        QCOMPARE(partition_subtype_name(storage->type, storage->subtype), "spiffs");
        QCOMPARE(storage->offset, 0xD0000u);
        // 0xD0000 + 0x30000 is 0x100000, exactly the end of the 1 MiB image. A partition that ends
        // there is still inside, as the empty problem list above confirms.
        QCOMPARE(storage->size, 0x30000u);

        QCOMPARE(report.apps.size(), 3);
        const QStringList versions{"1.0.0", "1.1.0", "1.2.0"};
        // Apps are listed in the order of their table entries, so the versions rise from factory
        // through ota_0 to ota_1.
        for (qsizetype i = 0; i < 3; ++i) {
            const AppImage& app = report.apps[i].image;
            QVERIFY2(app.valid, qPrintable(app.problem));
            QCOMPARE(app.description->project_name, "blink");
            QCOMPARE(app.description->version, versions[i]);
            QCOMPARE(app.description->idf_version, "v5.1.2");
            QCOMPARE(app.description->date, "Mar  7 2026");
            QCOMPARE(app.description->time, "09:05:00");
        }
        // Sequence 2 with two OTA slots selects slot (2 - 1) % 2 = 1, which is ota_1.
        QCOMPARE(boot_name(report), "ota_1");
        QCOMPARE(report.boot.reason, "otadata sequence 2");
        // The running firmware is the description of the app in the selected partition, here the
        // third app.
        QCOMPARE(running_firmware(report)->version, "1.2.0");
    }

    void partition_tables_data() {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<TableState>("state");
        QTest::addColumn<TableMd5>("md5");
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("problem");
        // Seven entries of 32 bytes come first, and the MD5 row follows at byte 7 * 32 = 224. The
        // damaged rows below are made by patching copies at such offsets.
        const QByteArray whole = partition_table(ota_layout());
        QTest::newRow("with its MD5") << whole << TableState::Valid << TableMd5::Matches << 7 << "";
        QTest::newRow("without an MD5") << partition_table(ota_layout(), false) << TableState::Valid
                                        << TableMd5::Absent << 7 << "";
        QByteArray resized = whole;
        // Entry 3, counted from 0, starts at byte 96 and its size field 8 bytes later. The row
        // stays a readable partition, so all 7 entries are still returned and only the MD5 tells
        // of the change.
        resized[3 * 32 + 8] = char(0x05); // factory's size, after the MD5 was taken
        QTest::newRow("an entry changed after its MD5")
            << resized << TableState::Damaged << TableMd5::Differs << 7
            << "The table's MD5 does not match its entries";
        QByteArray broken = whole;
        // Overwrites the magic and the type bytes of the row at 2 * 32 = 0x40, which is 0x8040 in
        // flash. Parsing stops there, so two entries remain and the MD5 row is not reached, which
        // makes it Absent rather than Differs.
        broken.replace(2 * 32, 4, "\x12\x34\x56\x78");
        QTest::newRow("third entry damaged")
            << broken << TableState::Damaged << TableMd5::Absent << 2
            << "Entry 3 (at 0x8040) is neither a partition, the table's MD5 nor its end";
        QTest::newRow("blank") << QByteArray(0xC00, char(0xFF)) << TableState::Blank
                               << TableMd5::Absent << 0 << "";
        // Without a single readable entry the state is Missing; Damaged is kept for a table that
        // began properly.
        QTest::newRow("noise") << pattern(0xC00, 5) << TableState::Missing << TableMd5::Absent << 0
                               << "The flash at 0x8000 holds no partition table.";
        // 40 bytes hold the first entry of 32 bytes and 8 bytes of the next, so one entry
        // survives.
        QTest::newRow("cut inside its second entry")
            << whole.left(40) << TableState::Damaged << TableMd5::Absent << 1
            << "The image ends inside the partition table";
        // An empty table area is Missing here, whereas inspect_image() calls an entirely empty
        // image Blank.
        QTest::newRow("nothing") << QByteArray() << TableState::Missing << TableMd5::Absent << 0
                                 << "The image ends before the partition table.";
        QByteArray after_md5 = whole;
        // Row 8 at byte 256 comes right after the MD5 row. The copied entry is still read as the
        // eighth, and the MD5 matches because it covers only the rows before it.
        after_md5.replace(8 * 32, 32, whole.left(32));
        QTest::newRow("an entry after the MD5")
            << after_md5 << TableState::Damaged << TableMd5::Matches << 8
            << "follows the table's MD5";
    }
    void partition_tables() {
        QFETCH(QByteArray, table);
        QFETCH(TableState, state);
        QFETCH(TableMd5, md5);
        QFETCH(int, entries);
        QFETCH(QString, problem);
        const PartitionTable parsed = parse_partition_table(table);
        QCOMPARE(parsed.state, state);
        QCOMPARE(parsed.md5, md5);
        QCOMPARE(parsed.entries.size(), entries);
        if (problem.isEmpty()) {
            QVERIFY2(parsed.problems.isEmpty(), qPrintable(parsed.problems.join(' ')));
        } else {
            QVERIFY2(parsed.problems.join(' ').contains(problem),
                     qPrintable(parsed.problems.join(' ')));
        }
        // first() must not be called on an empty list. In the rows that have entries the damage
        // lies behind the first one, so nvs stays readable.
        if (entries > 0) {
            QCOMPARE(parsed.entries.first().name, "nvs");
        }
    }

    void entry_fields_and_names_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("subtype");
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("type_name");
        QTest::addColumn<QString>("subtype_name");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("readonly");
        QTest::newRow("factory") << 0 << 0x00 << 0 << "app"
                                 << "factory" << false << false;
        // OTA subtypes count from 0x10, so 0x1F is slot 15, the last one; 0x20 in the next row is
        // already the test app.
        QTest::newRow("ota_15") << 0 << 0x1F << 0 << "app"
                                << "ota_15" << false << false;
        QTest::newRow("test") << 0 << 0x20 << 0 << "app"
                              << "test" << false << false;
        // Flag bit 0 means encrypted and bit 1 read-only. The rows use 1, 2 and 3 to check the
        // bits alone and together.
        QTest::newRow("encrypted nvs_keys") << 1 << 0x04 << 1 << "data"
                                            << "nvs_keys" << true << false;
        QTest::newRow("read-only littlefs") << 1 << 0x83 << 2 << "data"
                                            << "littlefs" << false << true;
        // A subtype without a name is shown as two hex digits, while its known type keeps its
        // name.
        QTest::newRow("unknown data subtype") << 1 << 0x99 << 3 << "data"
                                              << "0x99" << true << true;
        QTest::newRow("bootloader partition") << 2 << 0x00 << 0 << "bootloader"
                                              << "primary" << false << false;
        // Subtype names depend on the type, so under an unnamed type the subtype is shown as a
        // number as well.
        QTest::newRow("custom type") << 0x40 << 0x07 << 0 << "0x40"
                                     << "0x07" << false << false;
    }
    void entry_fields_and_names() {
        QFETCH(int, type);
        QFETCH(int, subtype);
        QFETCH(int, flags);
        QFETCH(QString, type_name);
        QFETCH(QString, subtype_name);
        QFETCH(bool, encrypted);
        QFETCH(bool, readonly);
        // The label fills its 16 bytes completely, so the parser has to stop at the field's width;
        // otherwise the flags behind it would run into the name.
        const PartitionTable table = parse_partition_table(
            partition_table({{"a-sixteen-chars!", std::uint8_t(type), std::uint8_t(subtype),
                              0x10000, 0x1000, std::uint32_t(flags)}}));
        QCOMPARE(table.state, TableState::Valid);
        const PartitionEntry& entry = table.entries.first();
        QCOMPARE(entry.name, "a-sixteen-chars!"); // a full label has no NUL
        QCOMPARE(partition_type_name(entry.type), type_name);
        QCOMPARE(partition_subtype_name(entry.type, entry.subtype), subtype_name);
        QCOMPARE(entry.encrypted(), encrypted);
        QCOMPARE(entry.readonly(), readonly);
    }

    void app_images_data() {
        QTest::addColumn<QByteArray>("partition");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("described");
        QTest::addColumn<QString>("problem");
        const QByteArray whole = app_image(FixtureApp{});
        // Puts the image at the start of an erased 64 KiB partition. The parser has to find the
        // image's end from its headers, since the data goes on with 0xFF.
        const auto in_partition = [](const QByteArray& image) {
            QByteArray partition(0x10000, char(0xFF));
            partition.replace(0, image.size(), image);
            return partition;
        };
        QTest::newRow("whole") << in_partition(whole) << true << true << "";
        FixtureApp without_hash;
        // Without the appended digest the image ends after its checksum, and that alone is enough
        // for it to be valid.
        without_hash.hash_appended = false;
        QTest::newRow("without a SHA-256")
            << in_partition(app_image(without_hash)) << true << true << "";
        QTest::newRow("blank") << QByteArray(0x10000, char(0xFF)) << false << false
                               << "the partition is blank";
        QTest::newRow("noise") << pattern(0x10000, 3) << false << false << "no app image header";
        QByteArray no_description = whole;
        // Byte 32 follows the 24-byte image header and the first 8-byte segment header, so it is
        // the first byte of the app description's magic. The change upsets the checksum too, but
        // the lack of a description is reported first.
        no_description[32] = 0;
        QTest::newRow("no app description") << in_partition(no_description) << false << false
                                            << "an image header but no app description";
        QByteArray code_changed = whole;
        // 200 bytes before the end lies in the code, ahead of the checksum and the 32-byte digest.
        // Both checks would fail, and the checksum is the one named. The description sits in the
        // first segment and stays readable.
        code_changed[whole.size() - 200] = char(~code_changed[whole.size() - 200]);
        QTest::newRow("a code byte changed")
            << in_partition(code_changed) << false << true << "the image's checksum is wrong";
        QByteArray digest_changed = whole;
        // The last byte belongs to the appended SHA-256. The checksum covers segment data only, so
        // it still holds and the digest is what fails.
        digest_changed[whole.size() - 1] = char(~digest_changed[whole.size() - 1]);
        QTest::newRow("its digest changed")
            << in_partition(digest_changed) << false << true << "the image's SHA-256 is wrong";
        // No padding here: the partition ends where the data was cut, inside the second segment.
        QTest::newRow("cut inside its code") << whole.left(whole.size() - 300) << false << true
                                             << "segment 2 reaches beyond the partition's end";
        // Only 10 of the digest's 32 bytes are gone, so the segments and the checksum are complete
        // and the walk fails at its last step.
        QTest::newRow("cut before its digest")
            << whole.left(whole.size() - 10) << false << true << "the image's SHA-256 lies beyond";
        QByteArray many = whole;
        // Byte 1 of the header is the segment count. It is refused before the segments are walked,
        // yet the description is still returned.
        many[1] = char(40);
        QTest::newRow("40 segments")
            << in_partition(many) << false << true << "the header names 40 segments";
        QByteArray long_segment = whole;
        // Bytes 28 to 31 are the length in the first segment's header. In 32 bits, 32 + 0xFFFFFFFF
        // wraps to 31 and would seem to fit, so this row checks that the bounds test does not
        // overflow.
        long_segment.replace(24 + 4, 4, "\xff\xff\xff\xff");
        QTest::newRow("a segment of 4 GB") << in_partition(long_segment) << false << true
                                           << "segment 1 reaches beyond the partition's end";
    }
    void app_images() {
        QFETCH(QByteArray, partition);
        QFETCH(bool, valid);
        QFETCH(bool, described);
        QFETCH(QString, problem);
        const AppImage app = parse_app_image(partition);
        QCOMPARE(app.valid, valid);
        QCOMPARE(app.description.has_value(), described);
        if (problem.isEmpty()) {
            QVERIFY2(app.problem.isEmpty(), qPrintable(app.problem));
        } else {
            // Only the start is compared, because some messages go on with details.
            QVERIFY2(app.problem.startsWith(problem), qPrintable(app.problem));
        }
        // A description can be present in an invalid image, so its text is checked independently
        // of valid.
        if (described) {
            QCOMPARE(app.description->project_name, "blink");
        }
        if (valid) {
            // The checksum byte is padded to a multiple of 16 and the optional digest adds 32
            // more, so the end stays a multiple of 16 in both cases. A segment end at 1000, for
            // example, gives 1008, or 1040 with the digest.
            QVERIFY(app.image_end > 256 && app.image_end % 16 == 0);
        }
    }

    // Texts from a damaged description never carry control characters onto a terminal.
    void description_texts_are_printable() {
        FixtureApp app;
        app.project = QStringLiteral("evil\x1b[2Jname\nx");
        const AppImage parsed = parse_app_image(app_image(app));
        // The escape and the newline each become one question mark. The printable rest of the
        // sequence, "[2J", stays as plain text.
        QCOMPARE(parsed.description->project_name, "evil?[2Jname?x");
    }

    void boot_selection_data() {
        QTest::addColumn<QList<FixturePartition>>("layout");
        QTest::addColumn<QByteArray>("otadata");
        QTest::addColumn<QString>("boots");
        QTest::addColumn<QString>("reason");
        const QList<FixturePartition> ota = ota_layout();
        // The valid entry with the highest sequence decides, and its slot is (sequence - 1) modulo
        // the number of OTA apps, which is 2 in this layout.
        QTest::newRow("sequences 1 and 2")
            << ota << otadata(ota_select_entry(1), ota_select_entry(2)) << "ota_1"
            << "otadata sequence 2";
        // (3 - 1) % 2 = 0 gives ota_0. The blank first sector must not hide the entry in the
        // second.
        QTest::newRow("sequence 3 alone, in the second sector")
            << ota << otadata(std::nullopt, ota_select_entry(3)) << "ota_0"
            << "otadata sequence 3";
        // The third argument spoils the CRC, so sequence 2 does not count and sequence 1 selects
        // slot 0.
        QTest::newRow("the higher one's CRC is wrong")
            << ota << otadata(ota_select_entry(1), ota_select_entry(2, 2, true)) << "ota_0"
            << "otadata sequence 1";
        // State 3 rules out sequence 5 despite its good CRC; sequence 4 then gives (4 - 1) % 2 =
        // 1.
        QTest::newRow("the higher one was marked invalid")
            << ota << otadata(ota_select_entry(5, 3), ota_select_entry(4, 2)) << "ota_1"
            << "otadata sequence 4";
        // State 1 does not rule an entry out: sequence 7 gives slot 0, whereas falling back to 6
        // would have given ota_1.
        QTest::newRow("pending verification still boots")
            << ota << otadata(ota_select_entry(7, 1), ota_select_entry(6, 2)) << "ota_0"
            << "otadata sequence 7";
        QTest::newRow("blank otadata") << ota << otadata(std::nullopt, std::nullopt) << "factory"
                                       << "otadata is blank";
        // The fallback is the same as for blank otadata, but the reason differs, so a reader can
        // tell unused data from unusable data.
        QTest::newRow("both CRCs wrong")
            << ota << otadata(ota_select_entry(1, 2, true), ota_select_entry(2, 2, true))
            << "factory"
            << "otadata selects no app";
        QList<FixturePartition> no_factory = ota;
        // Entry 3 is the factory app. Without it, blank otadata falls back to the first OTA slot.
        no_factory.removeAt(3);
        QTest::newRow("blank otadata, no factory")
            << no_factory << otadata(std::nullopt, std::nullopt) << "ota_0"
            << "otadata is blank";
        QTest::newRow("no otadata partition")
            << QList<FixturePartition>{{"factory", 0, 0, 0x10000, 0x40000}} << QByteArray()
            << "factory"
            << "no otadata partition";
    }
    void boot_selection() {
        QFETCH(QList<FixturePartition>, layout);
        QFETCH(QByteArray, otadata);
        QFETCH(QString, boots);
        QFETCH(QString, reason);
        const PartitionTable table = parse_partition_table(partition_table(layout));
        const BootSelection boot = select_boot_app(table.entries, otadata);
        // The choice is an optional index; it has to be checked before the next line uses it.
        QVERIFY(boot.entry);
        QCOMPARE(table.entries[*boot.entry].name, boots);
        QCOMPARE(boot.reason, reason);
    }

    // The value an ESP-IDF device writes for its first OTA update.
    void otadata_crc_of_a_real_device() { QCOMPARE(ota_sequence_crc(1), 0x4743989Au); }

    void bootloaders_data() {
        QTest::addColumn<int>("chip_id");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("freq_code");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<QString>("frequency");
        // The same frequency code means different things on different chips: 0xF is 80 MHz here
        // and 60 MHz on the ESP32-C2, and 0 has several meanings below.
        QTest::newRow("ESP32 at 0x1000") << 0x0000 << 0x1000 << 0xF << "ESP32" << true << "80 MHz";
        QTest::newRow("ESP32-S2 at 0x1000")
            << 0x0002 << 0x1000 << 1 << "ESP32-S2" << true << "26 MHz";
        QTest::newRow("ESP32-S3 at 0x0") << 0x0009 << 0x0 << 0 << "ESP32-S3" << true << "40 MHz";
        // A bootloader at another chip's offset is still found and reported; only
        // offset_matches_chip turns false.
        QTest::newRow("ESP32-C3 at 0x1000 (not its offset)")
            << 0x0005 << 0x1000 << 2 << "ESP32-C3" << false << "20 MHz";
        QTest::newRow("ESP32-C2") << 0x000C << 0x0 << 0xF << "ESP32-C2" << true << "60 MHz";
        // Code 0 does not settle the frequency on this chip, so both possibilities are named.
        QTest::newRow("ESP32-C6") << 0x000D << 0x0 << 0 << "ESP32-C6" << true << "80 MHz or 40 MHz";
        QTest::newRow("ESP32-H2") << 0x0010 << 0x0 << 0 << "ESP32-H2" << true << "24 MHz";
        QTest::newRow("ESP32-P4 at 0x2000")
            << 0x0012 << 0x2000 << 0 << "ESP32-P4" << true << "40 MHz";
        // An unknown chip has no expected offset to match and no frequency table, so the raw codes
        // are shown.
        QTest::newRow("an unknown chip")
            << 0x0042 << 0x0 << 0 << "unknown chip 0x0042" << false << "frequency code 0";
    }
    void bootloaders() {
        QFETCH(int, chip_id);
        QFETCH(int, offset);
        QFETCH(int, freq_code);
        QFETCH(QString, chip);
        QFETCH(bool, matches);
        QFETCH(QString, frequency);
        QByteArray flash = ota_flash();
        // Erases everything below the partition table first. Otherwise the fixture's own
        // bootloader at 0x1000 would remain and could be found instead of the one under test. The
        // table at 0x8000 is left alone, so it still parses as Valid.
        place(flash, 0, QByteArray(0x8000, char(0xFF)));
        place(flash, std::uint32_t(offset),
              bootloader_image(std::uint16_t(chip_id), 3, 3, std::uint8_t(freq_code)));
        const ImageReport report = inspect_image(flash);
        QVERIFY(report.bootloader);
        QCOMPARE(report.bootloader->offset, std::uint32_t(offset));
        QCOMPARE(chip_name(report.bootloader->header.chip_id), chip);
        QCOMPARE(report.bootloader->offset_matches_chip, matches);
        // Mode 3 and size code 3 from the bootloader_image() call above read as DOUT and 8MB.
        QCOMPARE(flash_mode_name(report.bootloader->header.flash_mode), "DOUT");
        QCOMPARE(flash_size_name(report.bootloader->header.flash_size_code), "8MB");
        QCOMPARE(flash_frequency_name(report.bootloader->header), frequency);
        QCOMPARE(report.table.state, TableState::Valid);
    }

    void blank_encrypted_and_damaged_images_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<TableState>("state");
        QTest::addColumn<bool>("bootloader");
        QTest::newRow("erased") << QByteArray(1024 * 1024, char(0xFF)) << true << false
                                << TableState::Blank << false;
        // An image without bytes holds nothing but erased flash, so it counts as blank.
        QTest::newRow("empty") << QByteArray() << true << false << TableState::Blank << false;
        // Flash encryption turns the bootloader and the table into noise alike.
        QTest::newRow("encrypted")
            << pattern(1024 * 1024, 9) << false << true << TableState::Missing << false;
        QByteArray zeroed = ota_flash();
        // 0x9000 bytes cover the bootloader and the table's sector. Zeros are neither erased flash
        // nor noise, so the image is neither blank nor taken for encrypted.
        place(zeroed, 0, QByteArray(0x9000, '\0'));
        QTest::newRow("bootloader and table zeroed")
            << zeroed << false << false << TableState::Missing << false;
        QByteArray table_gone = ota_flash();
        // The table is noise as in the encrypted image, but the readable bootloader speaks against
        // encryption.
        place(table_gone, 0x8000, pattern(0x1000, 2));
        QTest::newRow("a plain bootloader, the table overwritten")
            << table_gone << false << false << TableState::Missing << true;
        QByteArray entry_broken = ota_flash();
        // Hits the first magic byte of the fifth entry, so the four entries before it are still
        // read.
        entry_broken[0x8000 + 4 * 32] = 'x';
        QTest::newRow("an entry damaged")
            << entry_broken << false << false << TableState::Damaged << true;
        // The table itself is complete, but storage ends at 0x100000, beyond the 0x80000 bytes
        // kept.
        QTest::newRow("a table too large for the image")
            << ota_flash().left(512 * 1024) << false << false << TableState::Damaged << true;
        // 40 KiB end at 0xA000, behind the table but before the first app. The table is read in
        // full and its apps are inspected without any data.
        QTest::newRow("only the first 40 KiB")
            << ota_flash().left(40 * 1024) << false << false << TableState::Damaged << true;
    }
    void blank_encrypted_and_damaged_images() {
        QFETCH(QByteArray, image);
        QFETCH(bool, blank);
        QFETCH(bool, encrypted);
        QFETCH(TableState, state);
        QFETCH(bool, bootloader);
        const ImageReport report = inspect_image(image);
        QCOMPARE(report.blank, blank);
        QCOMPARE(report.looks_encrypted, encrypted);
        QCOMPARE(report.table.state, state);
        QCOMPARE(report.bootloader.has_value(), bootloader);
        // Whatever was read of the table is inspected: an app beyond the image is no app.
        for (const InspectedApp& app : report.apps) {
            const PartitionEntry& entry = report.table.entries[app.entry];
            if (entry.offset >= image.size()) {
                QVERIFY(!app.image.valid);
            }
        }
    }

    void placement_problems_data() {
        QTest::addColumn<QList<FixturePartition>>("layout");
        QTest::addColumn<QString>("problem");
        // 0x10000 + 0x200000 = 0x210000, past the image's end at 0x100000.
        QTest::newRow("beyond the image")
            << QList<FixturePartition>{{"big", 1, 0x82, 0x10000, 0x200000}}
            << "Partition big (0x10000 to 0x210000) reaches beyond the image's 1048576 bytes.";
        // Partition a runs up to 0x30000 while b starts at 0x20000; the message names the start of
        // the shared part.
        QTest::newRow("overlapping")
            << QList<FixturePartition>{{"a", 1, 2, 0x10000, 0x20000}, {"b", 1, 2, 0x20000, 0x10000}}
            << "Partitions a and b overlap at 0x20000.";
        // Partitions may begin only behind the table's sector, that is from 0x9000 on.
        QTest::newRow("over the table")
            << QList<FixturePartition>{{"low", 1, 2, 0x8000, 0x1000}}
            << "Partition low starts at 0x8000, inside the bootloader or the partition table.";
        QTest::newRow("empty") << QList<FixturePartition>{{"none", 1, 2, 0x10000, 0}}
                               << "Partition none has a size of 0.";
    }
    void placement_problems() {
        QFETCH(QList<FixturePartition>, layout);
        QFETCH(QString, problem);
        QByteArray flash(1024 * 1024, char(0xFF));
        place(flash, 0x1000, bootloader_image(0));
        place(flash, 0x8000, partition_table(layout));
        const ImageReport report = inspect_image(flash);
        QCOMPARE(report.table.state, TableState::Damaged);
        // The MD5 is right because the table was written with this layout. The Damaged state thus
        // comes from the placement checks alone.
        QCOMPARE(report.table.md5, TableMd5::Matches);
        // contains() on the list wants one complete message, unlike the substring search in
        // partition_tables().
        QVERIFY2(report.table.problems.contains(problem),
                 qPrintable(report.table.problems.join('|')));
    }

    void apps_in_encrypted_partitions_say_so() {
        // The last value sets flag bit 0, encrypted. The bootloader and the table stay plain, so
        // only the app itself is unreadable.
        QList<FixturePartition> layout{{"factory", 0, 0, 0x10000, 0x10000, 1}};
        QByteArray flash(0x20000, char(0xFF));
        place(flash, 0x1000, bootloader_image(0));
        place(flash, 0x8000, partition_table(layout));
        place(flash, 0x10000, pattern(0x10000, 4));
        const ImageReport report = inspect_image(flash);
        // An unreadable app still gets its place in the list, with the flag offered as the likely
        // reason.
        QCOMPARE(report.apps.size(), 1);
        QCOMPARE(report.apps.first().image.problem,
                 "no app image header (the partition is marked encrypted)");
        // The factory partition is the only candidate, but without a description there is no
        // firmware to name.
        QVERIFY(!running_firmware(report));
    }

    void flash_areas_data() {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");
        QTest::addColumn<QStringList>("areas");
        QTest::newRow("bootloader") << 0x1000 << 0x1000 << QStringList{"bootloader"};
        QTest::newRow("partition table") << 0x8000 << 0x1000 << QStringList{"partition table"};
        QTest::newRow("inside nvs") << 0xA000 << 0x1000 << QStringList{"nvs"};
        QTest::newRow("across two") << 0xC000 << 0x2000 << QStringList{"nvs", "otadata"};
        // The range ends before 0x10000, where factory starts, so factory must not appear. The
        // areas come in flash order.
        QTest::newRow("a 64 KiB region from 0")
            << 0 << 0x10000
            << QStringList{"bootloader", "partition table", "nvs", "otadata", "phy_init"};
        // 0x1F000 to 0x20FFF takes the last sector of factory and the first one behind it, so both
        // are named.
        QTest::newRow("into the gap")
            << 0x1F000 << 0x2000 << QStringList{"factory", "unpartitioned space"};
        QTest::newRow("in the gap") << 0x30000 << 0x1000 << QStringList{"unpartitioned space"};
        QTest::newRow("gap then a partition")
            << 0x3F000 << 0x2000 << QStringList{"unpartitioned space", "storage"};
    }
    void flash_areas() {
        QFETCH(int, offset);
        QFETCH(int, length);
        QFETCH(QStringList, areas);
        // Keeps nvs, otadata, phy_init and factory. With factory shortened and storage placed at
        // 0x40000, a gap from 0x20000 to 0x3FFFF is left for the rows about unpartitioned space.
        QList<FixturePartition> layout = ota_layout().mid(0, 4);
        layout[3].size = 0x10000; // factory ends at 0x20000
        layout << FixturePartition{"storage", 1, 0x82, 0x40000, 0x10000};
        const PartitionTable table = parse_partition_table(partition_table(layout));
        // The qualified name is needed because this slot has the same name and would hide the
        // function inside the class.
        QCOMPARE(orvanta::flash_areas(table, std::uint32_t(offset), std::uint32_t(length)), areas);
    }
};

// Supplies a main() without a GUI application. The moc file is included below because the Q_OBJECT
// class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestImageInspect)
#include "test_image_inspect.moc"
