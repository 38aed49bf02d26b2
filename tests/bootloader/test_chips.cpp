#include "bootloader/chip/chips.h"
#include "bootloader/connect/flasher_stub.h"

#include <QTest>

using namespace orvanta;

class TestChips : public QObject {
    Q_OBJECT
private slots:
    void describe_esp32_data();
    void describe_esp32();
    void mac_data();
    void mac();
    void flash_size_data();
    void flash_size();
    void crystal_data();
    void crystal();
    void magic_words();
    void spi_attach_config();
    void family_table_data();
    void family_table();
    void describe_family_data();
    void describe_family();
    void uartdev_buf_no_data();
    void uartdev_buf_no();
    void security_from_efuses_data();
    void security_from_efuses();
    void started_xmc_data();
    void started_xmc();
    void loader_reach();
};

void TestChips::describe_esp32_data() {
    QTest::addColumn<quint32>("w3");
    QTest::addColumn<quint32>("w5");
    QTest::addColumn<quint32>("date");
    QTest::addColumn<QString>("text");
    QTest::newRow("D0WD-V3 v3.0") << 0x0000A200u << 0x00100000u << 0x80000000u
                                  << "ESP32-D0WD-V3 (revision v3.0)";
    QTest::newRow("D0WD-V3 v3.1") << 0x0000A200u << 0x01100000u << 0x80000000u
                                  << "ESP32-D0WD-V3 (revision v3.1)";
    QTest::newRow("D0WD rev 1") << 0x00008200u << 0x00000000u << 0x00000000u
                                << "ESP32-D0WD (revision v1.0)";
    QTest::newRow("D0WDQ6 rev 0") << 0x00000000u << 0x00000000u << 0x00000000u
                                  << "ESP32-D0WDQ6 (revision v0.0)";
    QTest::newRow("single core S0WD") << 0x00000201u << 0u << 0u << "ESP32-S0WD (revision v0.0)";
    QTest::newRow("PICO-D4 rev 1") << 0x00008A00u << 0u << 0u << "ESP32-PICO-D4 (revision v1.0)";
    QTest::newRow("PICO-V3 (package bit 3 unset)")
        << 0x0000AA00u << 0x00100000u << 0x80000000u << "ESP32-PICO-V3 (revision v3.0)";
    QTest::newRow("package via bit 2 is unknown")
        << 0x00000004u << 0u << 0u << "Unknown ESP32 (revision v0.0)";
    QTest::newRow("revision bits 0,2 only give 0")
        << 0x00008200u << 0u << 0x80000000u << "ESP32-D0WD (revision v0.0)";
}

void TestChips::describe_esp32() {
    QFETCH(quint32, w3);
    QFETCH(quint32, w5);
    QFETCH(quint32, date);
    QFETCH(QString, text);
    QCOMPARE(chips::describe_esp32(w3, w5, date), text);
}

void TestChips::mac_data() {
    QTest::addColumn<quint32>("low");
    QTest::addColumn<quint32>("high");
    QTest::addColumn<QByteArray>("mac");
    QTest::newRow("ESP32 trace") << 0x287AD884u << 0x0000246Fu
                                 << QByteArray::fromHex("246f287ad884");
    QTest::newRow("C3 trace") << 0xF97E7BC0u << 0x00006055u << QByteArray::fromHex("6055f97e7bc0");
    QTest::newRow("CRC byte ignored")
        << 0x12345678u << 0x00AB9ABCu << QByteArray::fromHex("9abc12345678");
}

void TestChips::mac() {
    QFETCH(quint32, low);
    QFETCH(quint32, high);
    QFETCH(QByteArray, mac);
    QCOMPARE(chips::mac_from_words(low, high), mac);
}

void TestChips::flash_size_data() {
    QTest::addColumn<quint32>("id");
    QTest::addColumn<qint64>("size");
    QTest::newRow("Winbond 4 MB") << 0x001640EFu << qint64(4 << 20);
    QTest::newRow("GigaDevice 4 MB") << 0x001640C8u << qint64(4 << 20);
    QTest::newRow("16 MB") << 0x001840EFu << qint64(16 << 20);
    QTest::newRow("0x36 code, 4 MB") << 0x00366020u << qint64(4 << 20);
    QTest::newRow("Adesto 4 MB") << 0x0000471Fu << qint64(4 << 20);
    QTest::newRow("no flash (all ones)") << 0x00FFFFFFu << qint64(-1);
    QTest::newRow("no flash (zero)") << 0u << qint64(-1);
    QTest::newRow("no flash (FFFF3F)") << 0x00FFFF3Fu << qint64(-1);
    QTest::newRow("unknown code") << 0x001140EFu << qint64(-1);
}

void TestChips::flash_size() {
    QFETCH(quint32, id);
    QFETCH(qint64, size);
    const auto got = chips::flash_size_from_jedec(id);
    QCOMPARE(got ? qint64(*got) : qint64(-1), size);
}

void TestChips::crystal_data() {
    QTest::addColumn<quint32>("clkdiv");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("mhz");
    QTest::newRow("40 MHz at 115200 (fraction bits ignored)") << 0x0040015Bu << 115200 << 40;
    QTest::newRow("26 MHz at 115200") << 0x00B000E1u << 115200 << 26;
    QTest::newRow("40 MHz at 460800") << 87u << 460800 << 40;
    QTest::newRow("48 MHz") << 417u << 115200 << 48;
}

void TestChips::crystal() {
    QFETCH(quint32, clkdiv);
    QFETCH(int, baud);
    QFETCH(int, mhz);
    QCOMPARE(chips::crystal_mhz_from_clkdiv(clkdiv, baud), mhz);
}

void TestChips::magic_words() {
    QCOMPARE(chips::family_from_magic(0x00F01D83), chips::Family::Esp32);
    QCOMPARE(chips::family_from_magic(0x000007C6), chips::Family::Esp32S2);
    QCOMPARE(chips::family_from_magic(0x00000009), chips::Family::Esp32S3);
    for (const quint32 m : {0x6921506Fu, 0x1B31506Fu, 0x4881606Fu, 0x4361606Fu})
        QCOMPARE(chips::family_from_magic(m), chips::Family::Esp32C3);
    QCOMPARE(chips::family_from_magic(0x2CE0806F), chips::Family::Esp32C6);
    QVERIFY(!chips::family_from_magic(0));
    QVERIFY(!chips::family_from_magic(0xFFF0C101)); // ESP8266
    QVERIFY(!chips::family_from_chip_id(0));        // the ESP32 has no id there
    QCOMPARE(chips::family_from_chip_id(9), chips::Family::Esp32S3);
    QCOMPARE(chips::family_from_chip_id(5), chips::Family::Esp32C3);
    QCOMPARE(chips::family_from_chip_id(13), chips::Family::Esp32C6);
}

void TestChips::spi_attach_config() {
    QCOMPARE(chips::esp32_spi_attach_config(0x0000A200, 0x00100000), 0u);
    // clk 6, q 17, d 8, cs 16, hd 11 (an in-package flash layout)
    const quint32 w5 = 6 | (17 << 5) | (8 << 10) | (16 << 15);
    const quint32 w3 = 11 << 4;
    QCOMPARE(chips::esp32_spi_attach_config(w3, w5),
             quint32((11u << 24) | (16u << 18) | (8u << 12) | (17u << 6) | 6u));
}

// The facts of each family as Espressif's reference manuals and eFuse tables give them.
void TestChips::family_table_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stub");
    QTest::addColumn<quint32>("magic");
    QTest::addColumn<quint32>("chip_id");
    QTest::addColumn<quint32>("mac_reg");
    QTest::addColumn<quint32>("spi_base");
    QTest::addColumn<quint32>("spi_w0");
    QTest::addColumn<quint32>("clkdiv");
    QTest::addColumn<int>("crystal");
    QTest::addColumn<int>("flash_begin_bytes");
    QTest::addColumn<quint32>("rwdt_config0");
    QTest::addColumn<quint32>("swd_auto_feed");
    QTest::addColumn<quint32>("buf_no");
    using F = chips::Family;
    QTest::newRow("ESP32") << int(F::Esp32) << "ESP32"
                           << "esp32" << 0x00F01D83u << 0u << 0x3FF5A004u << 0x3FF42000u << 0x80u
                           << 0x3FF40014u << 0 << 16 << 0u << 0u << 0u;
    QTest::newRow("ESP32-S2") << int(F::Esp32S2) << "ESP32-S2"
                              << "esp32s2" << 0x000007C6u << 2u << 0x3F41A044u << 0x3F402000u
                              << 0x58u << 0x3F400014u << 40 << 20 << 0u << 0u << 0x3FFFFD14u;
    QTest::newRow("ESP32-S3") << int(F::Esp32S3) << "ESP32-S3"
                              << "esp32s3" << 0x00000009u << 9u << 0x60007044u << 0x60002000u
                              << 0x58u << 0x60000014u << 40 << 20 << 0x60008098u << 0x80000000u
                              << 0x3FCEF14Cu;
    QTest::newRow("ESP32-C3") << int(F::Esp32C3) << "ESP32-C3"
                              << "esp32c3" << 0x1B31506Fu << 5u << 0x60008844u << 0x60002000u
                              << 0x58u << 0x60000014u << 40 << 20 << 0x60008090u << 0x80000000u
                              << 0x3FCDF07Cu;
    QTest::newRow("ESP32-C6") << int(F::Esp32C6) << "ESP32-C6"
                              << "esp32c6" << 0x2CE0806Fu << 13u << 0x600B0844u << 0x60003000u
                              << 0x58u << 0x60000014u << 40 << 20 << 0x600B1C00u << 0x00040000u
                              << 0x4087F580u;
}

void TestChips::family_table() {
    QFETCH(int, family);
    QFETCH(QString, name);
    QFETCH(QString, stub);
    QFETCH(quint32, magic);
    QFETCH(quint32, chip_id);
    QFETCH(quint32, mac_reg);
    QFETCH(quint32, spi_base);
    QFETCH(quint32, spi_w0);
    QFETCH(quint32, clkdiv);
    QFETCH(int, crystal);
    QFETCH(int, flash_begin_bytes);
    QFETCH(quint32, rwdt_config0);
    QFETCH(quint32, swd_auto_feed);
    QFETCH(quint32, buf_no);
    const auto& f = chips::facts(chips::Family(family));
    QCOMPARE(int(f.family), family);
    QCOMPARE(QString::fromLatin1(f.name), name);
    QCOMPARE(QString::fromLatin1(f.stub_name), stub);
    QCOMPARE(chips::family_from_magic(magic), chips::Family(family));
    if (chip_id != 0)
        QCOMPARE(chips::family_from_chip_id(chip_id), chips::Family(family));
    QCOMPARE(f.chip_id, chip_id);
    QCOMPARE(f.mac_reg, mac_reg);
    QCOMPARE(f.spi.base, spi_base);
    QCOMPARE(f.spi.w0, spi_w0);
    QCOMPARE(f.uart_clkdiv_reg, clkdiv);
    QCOMPARE(f.fixed_crystal_mhz, crystal);
    QCOMPARE(f.rom_status_bytes, 4);
    QCOMPARE(f.rom_flash_begin_encrypt_word ? 20 : 16, flash_begin_bytes);
    QCOMPARE(f.watchdogs.rwdt_config0, rwdt_config0);
    QCOMPARE(f.watchdogs.swd_auto_feed, swd_auto_feed);
    QCOMPARE(f.uartdev_buf_no, buf_no);
    // Every family's stub image is built in.
    QVERIFY(find_stub_image(stub));
}

void TestChips::describe_family_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<quint32>("a");
    QTest::addColumn<quint32>("b");
    QTest::addColumn<quint32>("c");
    QTest::addColumn<QString>("text");
    using F = chips::Family;
    // S2: word 3 and word 4 of BLOCK1.
    QTest::newRow("S2 plain v0.0")
        << int(F::Esp32S2) << 0u << 0u << 0u << "ESP32-S2 (revision v0.0)";
    QTest::newRow("S2FH4 v1.0") << int(F::Esp32S2) << ((2u << 21) | (1u << 18)) << 0u << 0u
                                << "ESP32-S2FH4 (revision v1.0)";
    QTest::newRow("S2FNR2 v0.9") << int(F::Esp32S2) << ((1u << 28) | (2u << 21) | (1u << 20))
                                 << (1u << 4) << 0u << "ESP32-S2FNR2 (revision v0.9)";
    QTest::newRow("S2 unknown part")
        << int(F::Esp32S2) << (7u << 21) << 0u << 0u << "unknown ESP32-S2 (revision v0.0)";
    // S3 and C3: word 3 and word 5 of BLOCK1.
    QTest::newRow("S3 QFN56 v0.2")
        << int(F::Esp32S3) << (2u << 18) << 0u << 0u << "ESP32-S3 (QFN56) (revision v0.2)";
    QTest::newRow("S3 PICO v0.2") << int(F::Esp32S3) << ((1u << 21) | (2u << 18)) << 0u << 0u
                                  << "ESP32-S3-PICO-1 (LGA56) (revision v0.2)";
    QTest::newRow("S3 v1.9 (minor high bit)")
        << int(F::Esp32S3) << (1u << 18) << ((1u << 24) | (1u << 23)) << 0u
        << "ESP32-S3 (QFN56) (revision v1.9)";
    QTest::newRow("C3 QFN32 v0.4")
        << int(F::Esp32C3) << (4u << 18) << 0u << 0u << "ESP32-C3 (QFN32) (revision v0.4)";
    QTest::newRow("ESP8685 v0.3") << int(F::Esp32C3) << ((1u << 21) | (3u << 18)) << 0u << 0u
                                  << "ESP8685 (QFN28) (revision v0.3)";
    QTest::newRow("C3 AZ v1.1") << int(F::Esp32C3) << ((2u << 21) | (1u << 18)) << (1u << 24) << 0u
                                << "ESP32-C3 AZ (QFN32) (revision v1.1)";
    // C6: word 3 of BLOCK1, and word 4's embedded flash, which tells the parts of package 1
    // apart.
    QTest::newRow("C6 QFN40 v0.1")
        << int(F::Esp32C6) << (1u << 18) << 0u << 0u << "ESP32-C6 (QFN40) (revision v0.1)";
    QTest::newRow("C6FH4 v0.2") << int(F::Esp32C6) << ((1u << 24) | (2u << 18)) << 1u << 0u
                                << "ESP32-C6FH4 (QFN32) (revision v0.2)";
    QTest::newRow("C6FH8 v0.2") << int(F::Esp32C6) << ((1u << 24) | (2u << 18)) << 2u << 0u
                                << "ESP32-C6FH8 (QFN32) (revision v0.2)";
    QTest::newRow("C6 package 1, no flash code")
        << int(F::Esp32C6) << (1u << 24) << 0u << 0u << "unknown ESP32-C6 (revision v0.0)";
    QTest::newRow("C6 v1.15") << int(F::Esp32C6) << ((1u << 22) | (15u << 18)) << 0u << 0u
                              << "ESP32-C6 (QFN40) (revision v1.15)";
    // S3 v0.0 with eFuse block version v1.1: the major field is not one.
    QTest::newRow("S3 v0.0, block v1.1")
        << int(F::Esp32S3) << (1u << 24) << (2u << 24) << 1u << "ESP32-S3 (QFN56) (revision v0.0)";
    QTest::newRow("S3 v2.1, block v1.1") << int(F::Esp32S3) << ((1u << 24) | (1u << 18))
                                         << (2u << 24) << 1u << "ESP32-S3 (QFN56) (revision v2.1)";
    // The ESP32 goes through the same table: word 3, word 5 and APB_CTL_DATE.
    QTest::newRow("ESP32 via the table")
        << int(F::Esp32) << 0x0000A200u << 0x00100000u << 0u << "ESP32-D0WD (revision v2.0)";
}

void TestChips::describe_family() {
    QFETCH(int, family);
    QFETCH(quint32, a);
    QFETCH(quint32, b);
    QFETCH(quint32, c);
    QFETCH(QString, text);
    QCOMPARE(chips::describe(chips::Family(family), {a, b, c}), text);
}

// Which address UARTDEV_BUF_NO is read at: the C3's moved with revision v1.1, read from the
// same eFuse words its description comes from; the other families keep one address.
void TestChips::uartdev_buf_no_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<quint32>("word3");
    QTest::addColumn<quint32>("word5");
    QTest::addColumn<quint32>("address"); // 0: nothing read
    using F = chips::Family;
    QTest::newRow("C3 v0.0") << int(F::Esp32C3) << 0u << 0u << 0x3FCDF07Cu;
    QTest::newRow("C3 v0.4") << int(F::Esp32C3) << (4u << 18) << 0u << 0x3FCDF07Cu;
    QTest::newRow("C3 v0.8") << int(F::Esp32C3) << 0u << (1u << 23) << 0x3FCDF07Cu;
    QTest::newRow("C3 v1.0") << int(F::Esp32C3) << 0u << (1u << 24) << 0x3FCDF07Cu;
    QTest::newRow("C3 v1.1") << int(F::Esp32C3) << (1u << 18) << (1u << 24) << 0x3FCDF078u;
    QTest::newRow("C3 v2.0") << int(F::Esp32C3) << 0u << (2u << 24) << 0x3FCDF078u;
    QTest::newRow("S3 v1.1 keeps its address")
        << int(F::Esp32S3) << (1u << 18) << (1u << 24) << 0x3FCEF14Cu;
    QTest::newRow("ESP32 has none") << int(F::Esp32) << 0u << 0u << 0u;
}

void TestChips::uartdev_buf_no() {
    QFETCH(int, family);
    QFETCH(quint32, word3);
    QFETCH(quint32, word5);
    QFETCH(quint32, address);
    const auto& chip = chips::facts(chips::Family(family));
    QList<quint32> reads;
    // The eFuse words as given; any other register answers with its own address.
    const auto read = [&](std::uint32_t a) -> std::optional<std::uint32_t> {
        reads.append(a);
        if (a == chip.description_regs[0])
            return word3;
        if (a == chip.description_regs[1])
            return word5;
        return a;
    };
    const auto value = chips::uartdev_buf_no(chips::Family(family), read);
    if (address == 0) {
        QVERIFY(!value);
        QVERIFY(reads.isEmpty());
        return;
    }
    QVERIFY(value);
    QCOMPARE(*value, address);
    QCOMPARE(reads.back(), address);
    // Only the C3 reads its revision first.
    QCOMPARE(reads.size(), family == int(chips::Family::Esp32C3) ? 3 : 1);
    // A revision that cannot be read gives no address rather than a guessed one.
    const auto fails = chips::uartdev_buf_no(
        chips::Family(family), [&](std::uint32_t a) -> std::optional<std::uint32_t> {
            if (family == int(chips::Family::Esp32C3) && a == chip.description_regs[1])
                return std::nullopt;
            return read(a);
        });
    QCOMPARE(fails.has_value(), family != int(chips::Family::Esp32C3));
}

// Encryption is on while an odd number of the crypt-count bits are set: each enable and
// disable burns one more bit.
void TestChips::security_from_efuses_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<quint32>("crypt_word");
    QTest::addColumn<quint32>("secure_boot_word");
    QTest::addColumn<bool>("encryption");
    QTest::addColumn<bool>("secure_boot");
    using F = chips::Family;
    QTest::newRow("ESP32, count 1") << int(F::Esp32) << (1u << 20) << 0u << true << false;
    QTest::newRow("ESP32, count 3 (off again)")
        << int(F::Esp32) << (3u << 20) << 0u << false << false;
    QTest::newRow("ESP32, count 7") << int(F::Esp32) << (7u << 20) << 0u << true << false;
    QTest::newRow("ESP32, other bits of word 0")
        << int(F::Esp32) << 0x000F0000u << 0u << false << false;
    QTest::newRow("ESP32, secure boot v1") << int(F::Esp32) << 0u << (1u << 4) << false << true;
    QTest::newRow("ESP32, secure boot v2") << int(F::Esp32) << 0u << (1u << 5) << false << true;
    QTest::newRow("C3, count 1") << int(F::Esp32C3) << (1u << 18) << 0u << true << false;
    QTest::newRow("C3, two bits (off again)")
        << int(F::Esp32C3) << (3u << 18) << 0u << false << false;
    QTest::newRow("S3, secure boot") << int(F::Esp32S3) << 0u << (1u << 20) << false << true;
    QTest::newRow("S3, neighbour bits")
        << int(F::Esp32S3) << (1u << 21) << (1u << 21) << false << false;
}

void TestChips::security_from_efuses() {
    QFETCH(int, family);
    QFETCH(quint32, crypt_word);
    QFETCH(quint32, secure_boot_word);
    QFETCH(bool, encryption);
    QFETCH(bool, secure_boot);
    const auto s = chips::security_from_efuses(chips::facts(chips::Family(family)).security_efuses,
                                               crypt_word, secure_boot_word);
    QCOMPARE(s.flash_encryption, encryption);
    QCOMPARE(s.secure_boot, secure_boot);
    QVERIFY(!s.secure_download);
}

void TestChips::started_xmc_data() {
    QTest::addColumn<quint32>("id");
    QTest::addColumn<bool>("started");
    QTest::newRow("XMC 0x40, 4 MB") << 0x164020u << true;
    QTest::newRow("XMC 0x40, lowest capacity") << 0x134020u << true;
    QTest::newRow("XMC 0x40, below") << 0x124020u << false;
    QTest::newRow("XMC 0x41, 8 MB") << 0x174120u << true;
    QTest::newRow("XMC 0x41, 4 MB (none)") << 0x164120u << false;
    QTest::newRow("XMC 0x50, 2 MB") << 0x155020u << true;
    QTest::newRow("XMC 0x50, 8 MB (none)") << 0x175020u << false;
    QTest::newRow("zeros") << 0x000000u << false;
    QTest::newRow("Winbond with XMC's type") << 0x1640EFu << false;
}

void TestChips::started_xmc() {
    QFETCH(quint32, id);
    QFETCH(bool, started);
    QCOMPARE(chips::is_started_xmc(id), started);
}

// 24-bit flash addresses everywhere but in the S3's stub.
void TestChips::loader_reach() {
    const std::optional<std::uint32_t> sixteen(16u * 1024 * 1024);
    for (const auto& chip : chips::all_facts()) {
        QCOMPARE(chips::loader_reach(chip.family, false), sixteen);
        QCOMPARE(chips::loader_reach(chip.family, true),
                 chip.family == chips::Family::Esp32S3 ? std::nullopt : sixteen);
    }
}

QTEST_GUILESS_MAIN(TestChips)
#include "test_chips.moc"
