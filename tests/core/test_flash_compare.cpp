// compare_flash through the real serial path on the simulator, with the OTA image of
// esp_images.h on a 1 MiB flash: an identical device, changed sectors named with their
// partitions, the ROM loader alone, and the refusals that end it before or after connecting.
// No flash data may cross the line.

#include "core/flash_compare.h"
#include "esp32_sim.h"
#include "esp_images.h"
#include "test_files.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;

namespace {

// start_sim() sets no MAC in its config, so this value has to equal the one the simulator reports
// by itself. write_set() records it by default, which lets a backup set pass the check that it
// belongs to the connected device.
const QString SIM_MAC = QStringLiteral("24:0a:c4:12:34:56");
// 1 MiB is 16 regions of 64 KiB with 16 sectors of 4 KiB each; the digest counts expected below
// follow from that.
constexpr std::uint32_t FLASH = 1024 * 1024;

// The simulator is already running when it is returned, and the caller's pointer owns it. It has
// to stay in scope until the last look at its stats and flash.
std::unique_ptr<Esp32Simulator> start_sim(const QByteArray& flash, bool refuse_stub = false) {
    SimConfig config;
    config.flash_size = FLASH;
    config.flash_content = flash;
    config.faults.refuse_stub = refuse_stub;
    config.symlink_path = private_port_path();
    auto sim = std::make_unique<Esp32Simulator>(config);
    sim->start();
    return sim;
}

// A backup set of `image` in `dir`, recording `mac`; the image's path.
QString write_set(const QTemporaryDir& dir, const QByteArray& image, const QString& mac = SIM_MAC) {
    const QString path = dir.filePath(QStringLiteral("firmware_full.bin"));
    write_all(path, image);
    // The size and MD5 are taken from the bytes just written. A test that overwrites the image
    // afterwards therefore leaves a set whose record no longer fits its file, which is how the
    // "damaged" case is made.
    BackupManager(dir.path())
        ._create_backup_info(dir.filePath(QStringLiteral("backup_info.txt")),
                             {{"mac_address", mac}, {"chip_type", "ESP32-D0WD-V3 (revision v3.0)"}},
                             path, image.size(), md5_hex(image), QStringLiteral("/dev/ttyUSB0"));
    return path;
}

// Sessions as the CLI's compare opens them: the line stays at the connect rate.
FlashComparer comparer() {
    LinkPolicy policy;
    policy.transfer_rates = {LinkPolicy::CONNECT_BAUD};
    // The link's own messages are dropped here; the tests check the messages that compare_flash()
    // passes to its callback.
    policy.report = [](const QString&) {
    };
    return FlashComparer(session_factory(policy));
}

// Flattens the differences into one text, so that a row can state them as a literal and a failure
// prints them readably. Offset 0x93000 with length 0x2000 in ota_1 becomes "0x93000+0x2000 ota_1";
// no differences give an empty text.
QString describe(const QList<FlashDifference>& differences) {
    QStringList parts;
    for (const FlashDifference& d : differences) {
        parts << QStringLiteral("0x%1+0x%2 %3")
                     .arg(d.offset, 0, 16)
                     .arg(d.length, 0, 16)
                     .arg(d.areas.join(QLatin1Char(',')));
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace

class TestFlashCompare : public QObject {
    Q_OBJECT

private slots:
    void differences_data() {
        QTest::addColumn<QList<int>>("changed"); // offsets of bytes changed on the device
        QTest::addColumn<bool>("refuse_stub");   // the ROM loader computes the digests
        QTest::addColumn<QString>("differences");
        QTest::addColumn<QStringList>("areas");
        QTest::addColumn<int>("regions");
        QTest::newRow("identical") << QList<int>{} << false << "" << QStringList{} << 0;
        // 0x9abc lies in the sector 0x9000 to 0x9fff, so one changed byte is reported as that
        // whole sector. It belongs to region 0, hence 16 + 16 = 32 digests.
        QTest::newRow("one sector of nvs")
            << QList<int>{0x9abc} << false << "0x9000+0x1000 nvs" << QStringList{"nvs"} << 1;
        QTest::newRow("one sector of nvs, ROM loader")
            << QList<int>{0x9abc} << true << "0x9000+0x1000 nvs" << QStringList{"nvs"} << 1;
        // 0x94fff is the last byte of the sector at 0x94000, which adjoins the one at 0x93000, so
        // both merge into one difference of 0x2000. The changes fall into the regions at 0x90000
        // and 0xf0000, hence 2 regions and 48 digests.
        QTest::newRow("two neighbouring sectors of ota_1 and the last byte of storage")
            << QList<int>{0x93000, 0x94fff, 0xFFFFF} << false
            << "0x93000+0x2000 ota_1; 0xff000+0x1000 storage" << QStringList{"ota_1", "storage"}
            << 2;
        // Two separate differences but one differing region, since both offsets lie below 0x10000.
        QTest::newRow("the bootloader and otadata")
            << QList<int>{0x1010, 0xE000} << false
            << "0x1000+0x1000 bootloader; 0xe000+0x1000 otadata"
            << QStringList{"bootloader", "otadata"} << 1;
    }
    void differences() {
        QFETCH(QList<int>, changed);
        QFETCH(bool, refuse_stub);
        QFETCH(QString, differences);
        QFETCH(QStringList, areas);
        QFETCH(int, regions);
        const QByteArray image = ota_flash();
        QByteArray device = image;
        for (const int at : changed) {
            // Inverting all bits changes the byte whatever the image holds there.
            device[at] = char(~device[at]);
        }
        auto sim = start_sim(device, refuse_stub);
        QTemporaryDir dir;
        // The set holds the unchanged image while the simulator runs with the changed copy.
        const QString path = write_set(dir, image);

        QStringList reports;
        const CompareResult result = comparer().compare_flash(
            sim->port_path(), path,
            [&reports](qint64, qint64, const QString& message) { reports << message; });
        QVERIFY2(result.success, qPrintable(result.error_message.value_or(QString())));
        QCOMPARE(result.identical, changed.isEmpty());
        QCOMPARE(describe(result.differences), differences);
        QCOMPARE(result.differing_areas, areas);
        QCOMPARE(result.differing_regions, regions);
        QCOMPARE(result.regions, 16);
        QCOMPARE(result.device_mac, SIM_MAC);
        QCOMPARE(result.flash_size, qint64(FLASH));
        // A digest per region, and one per sector of each differing region.
        QCOMPARE(result.digests, 16 + 16 * regions);
        QCOMPARE(reports.last(), "Compare complete!");
        // Progress counts the flash covered by digests, not bytes transferred, so it reaches the
        // full 1.0 MB although little crosses the line.
        QVERIFY(reports.contains("Comparing: 1.0 MB / 1.0 MB (100.0%)"));
        // Digests only (and the line's rate check): not even one region's data crossed the line,
        // and the flash is as it was.
        QVERIFY2(sim->stats().bytes_to_host < 64 * 1024,
                 qPrintable(QString::number(sim->stats().bytes_to_host)));
        QVERIFY(sim->flash() == device);
    }

    void refusals_data() {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("text");
        // True where the refusal needs something only the device can tell, its MAC or its flash
        // size; the other refusals come from the files alone.
        QTest::addColumn<bool>("connects");
        QTest::newRow("another device") << "mac"
                                        << "Compare failed: The device on %1 (MAC "
                                           "24:0a:c4:12:34:56) is not the device this backup was "
                                           "made from (MAC aa:bb:cc:dd:ee:ff)"
                                        << true;
        QTest::newRow("no backup_info.txt") << "no info"
                                            << "Compare failed: There is no backup_info.txt next "
                                               "to the image"
                                            << false;
        QTest::newRow("an image changed since the backup")
            << "damaged"
            << "Compare failed: The image's MD5 differs from the MD5 Checksum" << false;
        QTest::newRow("an image larger than the flash")
            << "large"
            << "Compare failed: The image (2097152 bytes) is larger than the device's flash "
               "(1048576 bytes)"
            << true;
        QTest::newRow("no image") << "missing"
                                  << "Compare failed: The backup file %2 does not exist." << false;
        QTest::newRow("a set without a MAC") << "unknown mac"
                                             << "records no device MAC" << false;
    }
    void refusals() {
        QFETCH(QString, case_);
        QFETCH(QString, text);
        QFETCH(bool, connects);
        const QByteArray image = ota_flash();
        auto sim = start_sim(image);
        QTemporaryDir dir;
        QString path;
        if (case_ == "mac") {
            path = write_set(dir, image, "aa:bb:cc:dd:ee:ff");
        } else if (case_ == "unknown mac") {
            path = write_set(dir, image, "Unknown");
        } else if (case_ == "large") {
            // The doubled image gets a matching size and MD5 in its record, so the set itself is
            // consistent and only the comparison with the flash size can refuse it.
            path = write_set(dir, image + image);
        } else {
            path = write_set(dir, image);
        }
        if (case_ == "no info") {
            QFile::remove(dir.filePath("backup_info.txt"));
        } else if (case_ == "damaged") {
            QByteArray changed = image;
            // The size stays the same, so the checksum is what gives the change away.
            changed[0x20000] = 'x';
            write_all(path, changed);
        } else if (case_ == "missing") {
            // The set in dir stays whole; only the path handed over points into a subdirectory
            // that was not created.
            path = dir.filePath("sub/firmware_full.bin");
        }
        QStringList reports;
        const CompareResult result = comparer().compare_flash(
            sim->port_path(), path,
            [&reports](qint64, qint64, const QString& message) { reports << message; });
        QVERIFY(!result.success);
        QVERIFY(!result.identical);
        QString expected = text;
        // arg() would fill the lowest marker present, so a text holding only %2 would receive the
        // port. Replacing by name puts the port and the path where they belong.
        expected.replace("%1", sim->port_path()).replace("%2", path);
        QVERIFY2(result.error_message->contains(expected), qPrintable(*result.error_message));
        QCOMPARE(reports.last(), *result.error_message);
        // The sync count shows whether the device was contacted at all, so a refusal based on
        // files has to come before the connection.
        QCOMPARE(sim->stats().syncs > 0, connects);
        QVERIFY(sim->flash() == image);
        // Nothing is made on the disk for a set that is not there.
        QVERIFY(!QFileInfo::exists(dir.filePath("sub")));
    }
};

QTEST_GUILESS_MAIN(TestFlashCompare)
#include "test_flash_compare.moc"
