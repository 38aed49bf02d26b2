// The NVS reader on partitions made by Espressif's NVS partition generator (tests/data/nvs, from
// the CSVs there): every integer type at its edges, empty, long and control-byte strings, blobs
// of version 1 and a version 2 blob spanning pages; the same partitions with a damaged entry,
// page header, data and page state; an erased partition; the image's NVS partitions; the texts
// and the changes between two readings.

#include "core/nvs_reader.h"
#include "esp_images.h"
#include "test_files.h"

#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;

namespace {

const NvsEntry* find(const NvsReport& report, const QString& ns, const QString& key) {
    for (const NvsEntry& entry : report.entries) {
        if (entry.namespace_name == ns && entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

QString problems_text(const NvsReport& report) {
    QStringList lines;
    for (const NvsProblem& problem : report.problems) {
        lines << QStringLiteral("0x%1: %2").arg(problem.offset, 0, 16).arg(problem.problem);
    }
    return lines.join(QLatin1Char('\n'));
}

// The offset in the partition of entry `index` of page `page`.
constexpr std::uint32_t entry_offset(int page, int index) {
    return std::uint32_t(page) * NVS_PAGE_SIZE + 64 + std::uint32_t(index) * 32;
}

// The 5000 bytes of nvs_v2.csv's "big" blob.
QByteArray big_blob() {
    QByteArray bytes(5000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 37 + 11) & 0xFF);
    }
    return bytes;
}

// NVS's CRC32 (zlib.crc32(data, 0xFFFFFFFF), as the generator computes it).
std::uint32_t crc32(const QByteArray& bytes) {
    std::uint32_t crc = 0;
    for (const char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
    }
    return ~crc;
}

void put_u32(QByteArray& bytes, qsizetype at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = char(value >> (8 * i));
    }
}

QByteArray flipped(QByteArray bytes, qsizetype at) {
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

} // namespace

class TestNvsReader : public QObject {
    Q_OBJECT

private slots:
    void integers_at_their_edges_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("value");
        QTest::newRow("u8 min") << "u8_min"
                                << "u8"
                                << "0";
        QTest::newRow("u8 max") << "u8_max"
                                << "u8"
                                << "255";
        QTest::newRow("i8 min") << "i8_min"
                                << "i8"
                                << "-128";
        QTest::newRow("i8 max") << "i8_max"
                                << "i8"
                                << "127";
        QTest::newRow("u16 max") << "u16_max"
                                 << "u16"
                                 << "65535";
        QTest::newRow("i16 min") << "i16_min"
                                 << "i16"
                                 << "-32768";
        QTest::newRow("i16 max") << "i16_max"
                                 << "i16"
                                 << "32767";
        QTest::newRow("u32 max") << "u32_max"
                                 << "u32"
                                 << "4294967295";
        QTest::newRow("i32 min") << "i32_min"
                                 << "i32"
                                 << "-2147483648";
        QTest::newRow("i32 max") << "i32_max"
                                 << "i32"
                                 << "2147483647";
        QTest::newRow("u64 max") << "u64_max"
                                 << "u64"
                                 << "18446744073709551615";
        QTest::newRow("i64 min") << "i64_min"
                                 << "i64"
                                 << "-9223372036854775808";
        QTest::newRow("i64 max") << "i64_max"
                                 << "i64"
                                 << "9223372036854775807";
    }
    void integers_at_their_edges() {
        QFETCH(QString, key);
        QFETCH(QString, type);
        QFETCH(QString, value);
        const NvsReport report = read_nvs(nvs_fixture("nvs_v2.bin"));
        const NvsEntry* entry = find(report, "ints", key);
        QVERIFY(entry);
        QCOMPARE(nvs_type_name(entry->type), type);
        QCOMPARE(nvs_value_text(*entry), value);
    }

    void a_version_2_partition() {
        const NvsReport report = read_nvs(nvs_fixture("nvs_v2.bin"));
        QVERIFY2(report.problems.isEmpty(), qPrintable(problems_text(report)));
        QVERIFY(!report.blank);
        QCOMPARE(report.version, 2);
        QCOMPARE(report.namespaces, QStringList({"ints", "texts", "wifi", "blobs"}));
        QCOMPARE(report.entries.size(), 13 + 4 + 3 + 2);

        QCOMPARE(find(report, "texts", "empty")->bytes, QByteArray());
        QCOMPARE(nvs_value_text(*find(report, "texts", "empty")), "\"\"");
        QCOMPARE(find(report, "texts", "server")->bytes, "mqtt.example.com");
        QCOMPARE(nvs_value_text(*find(report, "texts", "ctrl")), "\"tab\\there\\nline\"");
        const NvsEntry* long_string = find(report, "texts", "long");
        QCOMPARE(long_string->type, NvsType::String);
        QCOMPARE(long_string->bytes.size(), 1500);
        QVERIFY(long_string->bytes.startsWith("abcdefghijklmnopqrstuvwxyzabcd"));

        const NvsEntry* small = find(report, "blobs", "small");
        QCOMPARE(small->type, NvsType::Blob);
        QCOMPARE(small->bytes, QByteArray::fromHex("deadbeef"));
        // Two blob_data chunks, on pages 0 and 1, gathered by the blob_idx on page 1.
        const NvsEntry* big = find(report, "blobs", "big");
        QCOMPARE(big->bytes, big_blob());
        QCOMPARE(nvs_value_text(*big),
                 QStringLiteral("5000 bytes, MD5 %1, %2...")
                     .arg(md5_hex(big_blob()), QString::fromLatin1(big_blob().first(32).toHex())));
        QCOMPARE(find(report, "wifi", "api_token")->bytes,
                 QByteArray::fromHex("00112233445566778899aabbccddeeff"));
    }

    void a_version_1_partition() {
        const NvsReport report = read_nvs(nvs_fixture("nvs_v1.bin"));
        QVERIFY2(report.problems.isEmpty(), qPrintable(problems_text(report)));
        QCOMPARE(report.version, 1);
        QCOMPARE(report.namespaces, QStringList{"factory"});
        QCOMPARE(report.entries.size(), 5);
        QCOMPARE(find(report, "factory", "serial")->bytes, "ORV-000123");
        QCOMPARE(nvs_value_text(*find(report, "factory", "hw_rev")), "3");
        QCOMPARE(nvs_value_text(*find(report, "factory", "cal_offset")), "-42");
        QByteArray table(64, Qt::Uninitialized);
        for (int i = 0; i < 64; ++i) {
            table[i] = char(i);
        }
        QCOMPARE(find(report, "factory", "cal_table")->type, NvsType::Blob);
        QCOMPARE(find(report, "factory", "cal_table")->bytes, table);
    }

    void an_erased_partition() {
        const NvsReport report = read_nvs(QByteArray(0x3000, char(0xFF)));
        QVERIFY(report.blank);
        QVERIFY(report.entries.isEmpty());
        QVERIFY(report.problems.isEmpty());
        QCOMPARE(report.version, 0);
    }

    // Each damage is named at its place and skipped; everything else is read.
    void damage_is_skipped_data() {
        QTest::addColumn<QByteArray>("partition");
        QTest::addColumn<quint32>("offset");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QStringList>("missing");
        const QByteArray v2 = nvs_fixture("nvs_v2.bin");
        // u8_max is entry 2 of page 0: a byte of its key.
        QTest::newRow("entry CRC")
            << flipped(v2, entry_offset(0, 2) + 9) << entry_offset(0, 2)
            << "entry 2 of page 0 has a wrong CRC32: skipped" << QStringList{"ints/u8_max"};
        // The string "long" is entry 21 of page 0; its data follows.
        QTest::newRow("data CRC") << flipped(v2, entry_offset(0, 30)) << entry_offset(0, 21)
                                  << "entry 21 of page 0 (long): the CRC32 of its data is "
                                     "wrong: skipped"
                                  << QStringList{"texts/long"};
        // Page 1 holds the second chunk and the index of "big".
        QTest::newRow("page header CRC")
            << flipped(v2, NVS_PAGE_SIZE + 12) << NVS_PAGE_SIZE
            << "page 1's header CRC32 is wrong: skipped" << QStringList{"blobs/big"};
        QByteArray corrupt = v2;
        corrupt.replace(NVS_PAGE_SIZE, 4, QByteArray::fromHex("f0ffffff"));
        QTest::newRow("page marked corrupt")
            << corrupt << NVS_PAGE_SIZE << "page 1 is marked corrupt: skipped"
            << QStringList{"blobs/big"};
        QByteArray odd = v2;
        odd.replace(0, 4, QByteArray::fromHex("78563412"));
        QTest::newRow("unknown page state")
            << odd << 0u << "page 0 has the state 0x12345678, which NVS does not use: skipped"
            << QStringList{"ints/u8_min", "wifi/ssid", "blobs/big"};
    }
    void damage_is_skipped() {
        QFETCH(QByteArray, partition);
        QFETCH(quint32, offset);
        QFETCH(QString, problem);
        QFETCH(QStringList, missing);
        const NvsReport whole = read_nvs(nvs_fixture("nvs_v2.bin"));
        const NvsReport report = read_nvs(partition);
        QVERIFY(!report.problems.isEmpty());
        QCOMPARE(report.problems.first().offset, offset);
        QCOMPARE(report.problems.first().problem, problem);
        for (const QString& name : missing) {
            QVERIFY2(!find(report, name.section('/', 0, 0), name.section('/', 1)),
                     qPrintable(name));
        }
        // What the damage does not reach is read as before.
        for (const NvsEntry& entry : whole.entries) {
            const QString name = entry.namespace_name + '/' + entry.key;
            if (missing.contains(name) || entry.offset < NVS_PAGE_SIZE) {
                continue;
            }
            const NvsEntry* found = find(report, entry.namespace_name, entry.key);
            QVERIFY2(found && found->same_value(entry), qPrintable(name));
        }
        if (missing.size() == 1 && missing.first() != "blobs/big") {
            QCOMPARE(report.entries.size(), whole.entries.size() - 1);
        }
    }

    // A key written again while the old copy is not yet erased: the page with the higher
    // sequence number holds the value.
    void the_newer_copy_of_a_key_wins() {
        QByteArray partition = nvs_fixture("nvs_v1.bin");
        // Page 1 becomes a copy of page 0 with sequence number 7 and hw_rev (entry 3) = 4.
        QByteArray page = partition.first(NVS_PAGE_SIZE);
        put_u32(page, 4, 7);
        put_u32(page, 28, crc32(page.mid(4, 24)));
        const qsizetype entry = 64 + 3 * 32;
        page[entry + 24] = 4;
        put_u32(page, entry + 4, crc32(page.mid(entry, 4) + page.mid(entry + 8, 24)));
        partition.replace(NVS_PAGE_SIZE, NVS_PAGE_SIZE, page);
        const NvsReport report = read_nvs(partition);
        QVERIFY2(report.problems.isEmpty(), qPrintable(problems_text(report)));
        QCOMPARE(report.entries.size(), 5);
        QCOMPARE(nvs_value_text(*find(report, "factory", "hw_rev")), "4");
        QCOMPARE(find(report, "factory", "hw_rev")->offset, NVS_PAGE_SIZE + entry);
        // The same page before the first one in sequence: the first page's copy is newer.
        put_u32(page, 4, 0);
        put_u32(page, 28, crc32(page.mid(4, 24)));
        QByteArray older = nvs_fixture("nvs_v1.bin");
        put_u32(older, 4, 1);
        put_u32(older, 28, crc32(older.mid(4, 24)));
        older.replace(NVS_PAGE_SIZE, NVS_PAGE_SIZE, page);
        QCOMPARE(nvs_value_text(*find(read_nvs(older), "factory", "hw_rev")), "3");
    }

    // NVS encryption: headers and bitmaps plain, entries not readable.
    void an_encrypted_partition() {
        QByteArray partition = nvs_fixture("nvs_v2.bin");
        const QByteArray key = pattern(NVS_PAGE_SIZE - 64, 5);
        for (int page = 0; page < 2; ++page) {
            for (qsizetype i = 64; i < NVS_PAGE_SIZE; ++i) {
                const qsizetype at = page * NVS_PAGE_SIZE + i;
                partition[at] = char(partition[at] ^ key[i - 64]);
            }
        }
        const NvsReport report = read_nvs(partition);
        QVERIFY(report.entries.isEmpty());
        QCOMPARE(report.problems.last().problem,
                 "no entry reads although the page headers do: the partition is probably "
                 "encrypted (NVS encryption), so its keys can only be read on the device");
    }

    void the_nvs_partitions_of_an_image() {
        const QByteArray flash = nvs_flash();
        const QList<NvsPartition> partitions = read_image_nvs(inspect_image(flash).table, flash);
        QCOMPARE(partitions.size(), 3);
        QCOMPARE(partitions[0].name, "nvs");
        QCOMPARE(partitions[0].offset, 0x9000u);
        QCOMPARE(partitions[0].report.version, 2);
        QCOMPARE(partitions[1].name, "fctry");
        QCOMPARE(partitions[1].report.version, 1);
        QCOMPARE(partitions[2].name, "spare");
        QVERIFY(partitions[2].report.blank);
        const NvsTotals totals = nvs_totals(partitions);
        QCOMPARE(totals.partitions, 3);
        QCOMPARE(totals.namespaces, 5);
        QCOMPARE(totals.keys, 22 + 5);

        // An image cut inside a partition reads as far as it goes.
        const QList<NvsPartition> cut =
            read_image_nvs(inspect_image(flash).table, QByteArrayView(flash).first(0xA000));
        QCOMPARE(cut[0].report.problems.last().problem,
                 "the partition runs past the image's end: read as far as the image goes");
        QCOMPARE(cut[1].report.problems.last().problem,
                 "the partition lies past the image's end: not read");
    }

    void values_as_shown_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("bench-ap") << "\"bench-ap\"";
        QTest::newRow("quote and backslash") << QByteArray("a\"b\\c") << "\"a\\\"b\\\\c\"";
        QTest::newRow("control bytes") << QByteArray("\x01\r\x7f", 3) << "\"\\x01\\r\\x7f\"";
        QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9") << QString::fromUtf8("\"caf\xc3\xa9\"");
        QTest::newRow("not UTF-8") << QByteArray("a\xff") << "\"a\\xff\"";
    }
    void values_as_shown() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        NvsEntry entry;
        entry.type = NvsType::String;
        entry.bytes = bytes;
        QCOMPARE(nvs_value_text(entry), text);
    }

    void secrets_are_hidden_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("secret");
        QTest::newRow("pass") << "wifi_pass" << true;
        QTest::newRow("PSK") << "sta.PSK" << true;
        QTest::newRow("secret") << "secret_key" << true;
        QTest::newRow("token") << "api_token" << true;
        QTest::newRow("ssid") << "ssid" << false;
    }
    void secrets_are_hidden() {
        QFETCH(QString, key);
        QFETCH(bool, secret);
        NvsEntry entry;
        entry.key = key;
        entry.type = NvsType::String;
        entry.bytes = "x";
        QCOMPARE(nvs_key_is_secret(key), secret);
        QCOMPARE(nvs_shown_value(entry, false), secret ? "(hidden)" : "\"x\"");
        QCOMPARE(nvs_shown_value(entry, true), "\"x\"");
    }

    void changes_by_key() {
        NvsReport before;
        NvsReport after;
        const auto string = [](const QString& ns, const QString& key, const QByteArray& value) {
            NvsEntry entry;
            entry.namespace_name = ns;
            entry.key = key;
            entry.type = NvsType::String;
            entry.bytes = value;
            return entry;
        };
        before.entries << string("wifi", "ssid", "old-ap") << string("wifi", "wifi_pass", "a")
                       << string("app", "gone", "x") << string("app", "same", "s");
        after.entries << string("app", "same", "s") << string("wifi", "ssid", "new-ap")
                      << string("wifi", "wifi_pass", "b") << string("app", "new", "y");
        QStringList texts;
        for (const NvsChange& change : nvs_changes(before, after)) {
            texts << nvs_change_text(change);
        }
        QCOMPARE(texts, QStringList({QString::fromUtf8("wifi/ssid changed: \"old-ap\" \u2192 "
                                                       "\"new-ap\""),
                                     QString::fromUtf8("wifi/wifi_pass changed: (hidden) \u2192 "
                                                       "(hidden)"),
                                     "app/new added: \"y\"", "app/gone removed (was \"x\")"}));
    }
};

QTEST_GUILESS_MAIN(TestNvsReader)
#include "test_nvs_reader.moc"
