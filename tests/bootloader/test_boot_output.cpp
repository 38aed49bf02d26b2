// What a chip prints while no loader answers, decoded: each family's ROM banner with its reset
// cause and boot mode, a firmware's log, a boot loop and a brown-out, silence and noise; and the
// diagnosis each gives the user.

#include "bootloader/wire/boot_output.h"

#include <QTest>

using namespace orvanta;

Q_DECLARE_METATYPE(orvanta::BootOutput::Heard)

namespace {

using Heard = BootOutput::Heard;

const QByteArray ESP32_FLASH_BOOT =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
    "configsip: 0, SPIWP:0xee\r\nmode:DIO, clock div:2\r\nload:0x3fff0030,len:7104\r\n"
    "entry 0x4008064c\r\n\x1b[0;32mI (312) cpu_start: Pro cpu up.\x1b[0m\r\n";
const QByteArray ESP32_DOWNLOAD =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 "
    "(DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n";
const QByteArray BROWNOUT_AGAIN =
    "\r\nBrownout detector was triggered\r\n\r\nets Jun  8 2016 00:22:57\r\n\r\n"
    "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\nI (29) boot: ESP-IDF v5.1.2 2nd "
    "stage bootloader\r\n";

QByteArray noise(int size) {
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 0x3B + 0x5A) | 0x80));
    return bytes;
}

} // namespace

class TestBootOutput : public QObject {
    Q_OBJECT
private slots:
    void decodes_data();
    void decodes();
    void diagnosis_data();
    void diagnosis();
};

void TestBootOutput::decodes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Heard>("heard");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("reset");
    QTest::addColumn<QString>("boot");
    QTest::addColumn<int>("boots");
    QTest::addColumn<bool>("brownout");

    QTest::newRow("silence") << QByteArray() << Heard::Nothing << ""
                             << ""
                             << "" << 0 << false;
    QTest::newRow("ESP32 flash boot") << ESP32_FLASH_BOOT << Heard::FirmwareStarted << "ESP32"
                                      << "0x1 POWERON_RESET"
                                      << "0x13 SPI_FAST_FLASH_BOOT" << 1 << false;
    QTest::newRow("ESP32 download")
        << ESP32_DOWNLOAD << Heard::DownloadMode << "ESP32"
        << "0x1 POWERON_RESET"
        << "0x3 DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2)" << 1 << false;
    QTest::newRow("ESP32-C3 flash boot")
        << QByteArray("ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\nrst:0x1 "
                      "(POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)\r\nSPIWP:0xee\r\n")
        << Heard::FirmwareStarted << "ESP32-C3"
        << "0x1 POWERON"
        << "0xc SPI_FAST_FLASH_BOOT" << 1 << false;
    QTest::newRow("ESP32-C3 download")
        << QByteArray("ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\nrst:0x1 "
                      "(POWERON),boot:0x4 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n")
        << Heard::DownloadMode << "ESP32-C3"
        << "0x1 POWERON"
        << "0x4 DOWNLOAD(USB/UART0/1)" << 1 << false;
    QTest::newRow("ESP32-S3 download")
        << QByteArray("ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\nrst:0x1 "
                      "(POWERON),boot:0x0 (DOWNLOAD(USB/UART0))\r\nwaiting for download\r\n")
        << Heard::DownloadMode << "ESP32-S3"
        << "0x1 POWERON"
        << "0x0 DOWNLOAD(USB/UART0)" << 1 << false;
    QTest::newRow("ESP32-C6 software reset into the flash")
        << QByteArray("ESP-ROM:esp32c6-20220919\r\nBuild:Sep 19 2022\r\nrst:0xc "
                      "(SW_CPU),boot:0x6c (SPI_FAST_FLASH_BOOT)\r\n")
        << Heard::FirmwareStarted << "ESP32-C6"
        << "0xc SW_CPU"
        << "0x6c SPI_FAST_FLASH_BOOT" << 1 << false;
    QTest::newRow("ESP32-C3 SPI download strap")
        << QByteArray("ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb 7 2021\r\nrst:0x1 "
                      "(POWERON),boot:0x1 (SPI_DOWNLOAD_BOOT)\r\nwait spi download\r\n")
        << Heard::OtherBootMode << "ESP32-C3"
        << "0x1 POWERON"
        << "0x1 SPI_DOWNLOAD_BOOT" << 1 << false;
    QTest::newRow("brown-out loop")
        << ESP32_FLASH_BOOT + BROWNOUT_AGAIN + BROWNOUT_AGAIN << Heard::FirmwareStarted << "ESP32"
        << "0xc SW_CPU_RESET"
        << "0x13 SPI_FAST_FLASH_BOOT" << 3 << true;
    QTest::newRow("brown-out reset cause")
        << QByteArray("rst:0xf (RTCWDT_BROWN_OUT_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n")
        << Heard::FirmwareStarted << ""
        << "0xf RTCWDT_BROWN_OUT_RESET"
        << "0x13 SPI_FAST_FLASH_BOOT" << 1 << true;
    QTest::newRow("a running ESP-IDF firmware")
        << QByteArray("I (5312) wifi: connected\r\nW (5400) app: low memory\r\n")
        << Heard::FirmwareText << ""
        << ""
        << "" << 0 << false;
    QTest::newRow("an Arduino sketch's log")
        << QByteArray("[  1021][E][WiFiGeneric.cpp:1583] hostByName(): DNS Failed\r\n")
        << Heard::FirmwareText << ""
        << ""
        << "" << 0 << false;
    QTest::newRow("a crash without a banner")
        << QByteArray("Guru Meditation Error: Core  1 panic'ed (LoadProhibited).\r\n")
        << Heard::FirmwareText << ""
        << ""
        << "" << 0 << false;
    QTest::newRow("noise") << noise(64) << Heard::Unreadable << ""
                           << ""
                           << "" << 0 << false;
    QTest::newRow("a garbled banner behind noise")
        << noise(40) + ESP32_FLASH_BOOT << Heard::FirmwareStarted << "ESP32"
        << "0x1 POWERON_RESET"
        << "0x13 SPI_FAST_FLASH_BOOT" << 1 << false;
}

void TestBootOutput::decodes() {
    QFETCH(QByteArray, bytes);
    QFETCH(Heard, heard);
    QFETCH(QString, family);
    QFETCH(QString, reset);
    QFETCH(QString, boot);
    QFETCH(int, boots);
    QFETCH(bool, brownout);
    const BootOutput out = decode_boot_output(bytes);
    QCOMPARE(out.heard, heard);
    QCOMPARE(out.family, family);
    QCOMPARE((out.reset_code + QLatin1Char(' ') + out.reset_reason).trimmed(), reset);
    QCOMPARE((out.boot_code + QLatin1Char(' ') + out.boot_mode).trimmed(), boot);
    QCOMPARE(out.boots, boots);
    QCOMPARE(out.brownout, brownout);
    QCOMPARE(out.bytes, qint64(bytes.size()));
    // A caller that kept only the end of what came says how much came in all.
    QCOMPARE(decode_boot_output(bytes, 10000).bytes, qint64(10000));
}

void TestBootOutput::diagnosis_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("says");

    QTest::newRow("silence") << QByteArray()
                             << QStringList{"No reply from the chip on /dev/ttyUSB0 after 5 "
                                            "attempts",
                                            "data cable",
                                            "powered",
                                            "BOOT",
                                            "another device's port",
                                            "bridge whose chip has no "
                                            "power"};
    QTest::newRow("the firmware started")
        << ESP32_FLASH_BOOT
        << QStringList{"started its firmware instead of the download mode",
                       "boot:0x13 SPI_FAST_FLASH_BOOT, after rst:0x1 POWERON_RESET",
                       "BOOT (GPIO0)",
                       "auto-reset circuit did not do it",
                       "hold the BOOT button while connecting",
                       "Its firmware runs (it logs \"I (312) cpu_start: Pro cpu up.\")"};
    QTest::newRow("the C3's strap pin")
        << QByteArray("ESP-ROM:esp32c3-api1-20210207\r\nrst:0x1 (POWERON),boot:0xc "
                      "(SPI_FAST_FLASH_BOOT)\r\n")
        << QStringList{"BOOT (GPIO9)", "boot:0xc"};
    QTest::newRow("the loader waits")
        << ESP32_DOWNLOAD
        << QStringList{"is waiting in download mode", "boot:0x3", "transmit line"};
    QTest::newRow("a boot loop")
        << QByteArray(ESP32_FLASH_BOOT +
                      "Guru Meditation Error: Core  0 panic'ed\r\nRebooting...\r\n" +
                      ESP32_FLASH_BOOT)
        << QStringList{"started its firmware", "resets in a loop (2 boots seen",
                       "crashes (Guru Meditation Error)"};
    QTest::newRow("a brown-out loop")
        << ESP32_FLASH_BOOT + BROWNOUT_AGAIN + BROWNOUT_AGAIN
        << QStringList{"started its firmware", "Its supply sags",
                       "\"Brownout detector was triggered\", 3 boots seen", "powered hub"};
    QTest::newRow("a running firmware")
        << QByteArray("I (5312) wifi: connected\r\n")
        << QStringList{"runs its firmware", "not reset into the download mode",
                       "BOOT (GPIO0; "
                       "GPIO9 on the "
                       "ESP32-C3 and -C6)"};
    QTest::newRow("noise") << noise(64)
                           << QStringList{"Only unreadable data came from /dev/ttyUSB0 after 5 "
                                          "attempts (64 bytes",
                                          "wrong baud rate"};
}

void TestBootOutput::diagnosis() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, says);
    const QString text =
        boot_output_diagnosis(decode_boot_output(bytes), "/dev/ttyUSB0", "5 attempts");
    for (const QString& part : says)
        QVERIFY2(text.contains(part), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1Char('\n')), qPrintable(text)); // one paragraph
}

QTEST_GUILESS_MAIN(TestBootOutput)
#include "test_boot_output.moc"
