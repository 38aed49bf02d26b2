#include "bootloader/chips.h"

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
    QVERIFY(!chips::family_from_magic(0xFFF0C101)); // ESP8266
    QVERIFY(!chips::family_from_chip_id(0));        // the ESP32 has no id there
    QCOMPARE(chips::family_from_chip_id(9), chips::Family::Esp32S3);
}

void TestChips::spi_attach_config() {
    QCOMPARE(chips::esp32_spi_attach_config(0x0000A200, 0x00100000), 0u);
    // clk 6, q 17, d 8, cs 16, hd 11 (an in-package flash layout)
    const quint32 w5 = 6 | (17 << 5) | (8 << 10) | (16 << 15);
    const quint32 w3 = 11 << 4;
    QCOMPARE(chips::esp32_spi_attach_config(w3, w5),
             quint32((11u << 24) | (16u << 18) | (8u << 12) | (17u << 6) | 6u));
}

QTEST_GUILESS_MAIN(TestChips)
#include "test_chips.moc"
