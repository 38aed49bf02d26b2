// Partitions by name, as a process: extract out of a set, and restore --partition against the
// in-process simulator on a 1 MiB flash through the real serial path. The image is the OTA
// layout of esp_images.h: bootloader, table, nvs, otadata, phy_init, factory, ota_0, ota_1,
// storage.

#include "cli_process.h"
#include "core_test_helpers.h"
#include "esp32_sim.h"
#include "esp_images.h"
#include "test_files.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;
using orvanta::sim::SimFaults;

namespace {

const QString SIM_MAC = QStringLiteral("24:0a:c4:12:34:56");

std::unique_ptr<Esp32Simulator> start_sim(const QByteArray& flash) {
    SimConfig config;
    config.flash_size = 1024 * 1024;
    config.flash_content = flash;
    config.symlink_path = private_port_path();
    auto sim = std::make_unique<Esp32Simulator>(config);
    sim->start();
    return sim;
}

FixturePartition layout_entry(const QString& name) {
    for (const FixturePartition& partition : ota_layout()) {
        if (partition.name == name) {
            return partition;
        }
    }
    return {};
}

// `flash` with every byte of the named partitions changed.
QByteArray changed(QByteArray flash, const QStringList& names, quint32 seed) {
    for (const QString& name : names) {
        const FixturePartition entry = layout_entry(name);
        place(flash, entry.offset, pattern(entry.size, seed));
    }
    return flash;
}

QByteArray range(const QByteArray& flash, const QString& name) {
    const FixturePartition entry = layout_entry(name);
    return flash.mid(entry.offset, entry.size);
}

} // namespace

class TestCliPartitions : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    CliRun run(const QStringList& args, const QByteArray& input = {}) {
        return run_cli(ORVANTA_CLI, home_.path(), args, input);
    }

    // `image` as the firmware_full.bin of a set in `dir` whose backup_info.txt records it.
    static QString write_set(const QTemporaryDir& dir, const QByteArray& image) {
        return write_recorded_set(dir.path(), image, SIM_MAC);
    }

private slots:
    void inspect_shows_the_names() {
        QTemporaryDir dir;
        const QString image = write_set(dir, ota_flash());
        const CliRun result = run({"inspect", image});
        QCOMPARE(result.exit_code, 0);
        QVERIFY2(result.out.contains("--partition"), qPrintable(result.out));
    }

    void extract_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("folder");
        QTest::newRow("nvs from the image") << "nvs" << false;
        QTest::newRow("an app from the set folder") << "ota_0" << true;
        QTest::newRow("the file system") << "storage" << false;
    }
    void extract() {
        QFETCH(QString, name);
        QFETCH(bool, folder);
        QTemporaryDir dir;
        const QByteArray flash = changed(ota_flash(), {"storage"}, 9);
        const QString image = write_set(dir, flash);
        const QString out = dir.filePath("part.bin");
        NoUmask umask;
        const CliRun result = run(
            {"extract", "--json", folder ? dir.path() : image, "--partition", name, "--out", out});
        QCOMPARE(result.exit_code, 0);
        const FixturePartition entry = layout_entry(name);
        QVERIFY(read_all(out) == range(flash, name));
        QCOMPARE(mode_of(out), 0600);
        const QJsonObject json = result.json();
        QCOMPARE(json["partition"].toString(), name);
        QCOMPARE(json["offset"].toInteger(), qint64(entry.offset));
        QCOMPARE(json["size"].toInteger(), qint64(entry.size));
        QCOMPARE(json["md5"].toString(), md5_hex(range(flash, name)));
        // The human text gives the same facts.
        const CliRun again =
            run({"extract", image, "--partition", name, "--out", dir.filePath("again.bin")});
        QVERIFY2(again.out.contains(QStringLiteral("Offset:    0x%1").arg(entry.offset, 0, 16)),
                 qPrintable(again.out));
        QVERIFY(again.out.contains("MD5:       " + md5_hex(range(flash, name))));
    }

    void extract_refusals_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown name") << "config" << false
                                      << "no partition named 'config'. Its partitions are: nvs, "
                                         "otadata, phy_init, factory, ota_0, ota_1, storage.";
        QTest::newRow("the bootloader")
            << "bootloader" << false << "'bootloader' is not a partition";
        QTest::newRow("an existing file") << "nvs" << true << "already exists; it is left as it is";
    }
    void extract_refusals() {
        QFETCH(QString, name);
        QFETCH(bool, existing);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString image = write_set(dir, ota_flash());
        const QString out = dir.filePath("out.bin");
        if (existing) {
            write_all(out, "keep me");
        }
        const CliRun result = run({"extract", image, "--partition", name, "--out", out});
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.err.contains("Extract failed: ") && result.err.contains(text),
                 qPrintable(result.err));
        QCOMPARE(read_all(out), existing ? QByteArray("keep me") : QByteArray());
        QCOMPARE(QFileInfo::exists(out), existing);
    }

    // The device differs from the set in `changed_on_device`; only `names` are put back, the
    // rest of the flash stays as the device had it, neighbours in the same 64 KiB region too.
    void restore_data() {
        QTest::addColumn<QString>("names");
        QTest::addColumn<QStringList>("changed_on_device");
        QTest::addColumn<QString>("boot_note");
        QTest::addColumn<bool>("rom_only"); // no stub: plain writes of the regions that differ
        const QStringList neighbours{"nvs", "otadata", "phy_init", "ota_0"};
        QTest::newRow("nvs only, its neighbours differ") << "nvs" << neighbours << "" << false;
        QTest::newRow("nvs only through the ROM loader") << "nvs" << neighbours << "" << true;
        QTest::newRow("app only") << "ota_0" << QStringList{"nvs", "ota_0"}
                                  << "The device boots ota_1" << false;
        QTest::newRow("two names") << "nvs,ota_0" << QStringList{"nvs", "ota_0", "storage"}
                                   << "The device boots ota_1" << false;
    }
    void restore() {
        QFETCH(QString, names);
        QFETCH(QStringList, changed_on_device);
        QFETCH(QString, boot_note);
        QFETCH(bool, rom_only);
        QTemporaryDir dir;
        const QByteArray set = ota_flash();
        const QString image = write_set(dir, set);
        const QByteArray device = changed(set, changed_on_device, 5);
        auto sim = start_sim(device);
        if (rom_only) {
            SimFaults faults;
            faults.refuse_stub = true;
            sim->set_faults(faults);
        }
        const CliRun result = run({"restore", "--json", "--yes", "--port", sim->port_path(),
                                   "--file", image, "--partition", names});
        QVERIFY2(result.exit_code == 0, qPrintable(result.err));
        QByteArray expected = device;
        const QStringList restored = names.split(',');
        for (const QString& name : restored) {
            place(expected, layout_entry(name).offset, range(set, name));
        }
        QVERIFY(sim->flash() == expected);
        // Nothing outside the named partitions was erased, not even to be written back as it was.
        qint64 sectors = 0;
        for (const QString& name : restored) {
            sectors += layout_entry(name).size / 0x1000;
        }
        QVERIFY(sim->stats().sectors_erased <= sectors);
        const QJsonObject json = result.json();
        QCOMPARE(json["restored"].toBool(), true);
        const QJsonArray partitions = json["partitions"].toArray();
        QCOMPARE(partitions.size(), restored.size());
        for (const QJsonValue& partition : partitions) {
            QCOMPARE(partition["state"].toString(), "restored");
        }
        if (boot_note.isEmpty()) {
            QVERIFY(!json.contains("boot_note"));
        } else {
            QVERIFY2(json["boot_note"].toString().startsWith(boot_note),
                     qPrintable(json["boot_note"].toString()));
            QVERIFY(result.err.contains("Note: " + boot_note));
        }
    }

    // Refused with the device's flash unchanged.
    void restore_refusals_data() {
        QTest::addColumn<QString>("names");
        QTest::addColumn<QByteArray>("device_table");
        QTest::addColumn<QStringList>("texts");
        const QByteArray same;
        QTest::newRow("unknown name")
            << "nvs,config" << same
            << QStringList{"no partition named 'config'", "Its partitions are: nvs, otadata",
                           "The device was not touched."};
        QTest::newRow("the partition table")
            << "partition_table" << same
            << QStringList{"'partition_table' is not a partition", "a whole restore"};
        QList<FixturePartition> other = ota_layout();
        other[5].size = 0x30000;                             // ota_1 resized
        other[6] = {"spiffs", 0x01, 0x82, 0xD0000, 0x30000}; // storage gone, spiffs added
        QTest::newRow("a device with another table")
            << "nvs" << partition_table(other)
            << QStringList{"ota_1 is resized", "storage (0xd0000, 192.0 KB) is gone",
                           "spiffs (0xd0000, 192.0 KB) is added", "Nothing was written."};
        QList<FixturePartition> moved = ota_layout();
        moved[0].offset = 0xA000;
        QTest::newRow("an entry moved")
            << "nvs" << partition_table(moved)
            << QStringList{"nvs moved: it starts at 0x9000 in the set's table and at 0xa000"};
        QByteArray damaged = partition_table(ota_layout());
        damaged[40] = char(damaged[40] ^ 0x01); // an entry's offset: the MD5 entry disagrees
        QTest::newRow("a device table whose MD5 differs")
            << "nvs" << damaged << QStringList{"The partition table of the device at 0x8000"};
    }
    void restore_refusals() {
        QFETCH(QString, names);
        QFETCH(QByteArray, device_table);
        QFETCH(QStringList, texts);
        QTemporaryDir dir;
        const QByteArray set = ota_flash();
        const QString image = write_set(dir, set);
        QByteArray device = changed(set, {"nvs"}, 5);
        if (!device_table.isEmpty()) {
            place(device, 0x8000, QByteArray(0xC00, char(0xFF)));
            place(device, 0x8000, device_table);
        }
        auto sim = start_sim(device);
        const CliRun result = run({"restore", "--yes", "--port", sim->port_path(), "--file", image,
                                   "--partition", names});
        QCOMPARE(result.exit_code, 1);
        for (const QString& text : texts) {
            QVERIFY2(result.err.contains(text), qPrintable(result.err));
        }
        QVERIFY(sim->flash() == device);
        QCOMPARE(sim->stats().bytes_programmed, qint64(0));
    }

    // A write that fails inside ota_0: the text says what each partition holds now.
    void fault_names_the_partition() {
        QTemporaryDir dir;
        const QByteArray set = ota_flash();
        const QString image = write_set(dir, set);
        const QByteArray device = changed(set, {"nvs", "ota_0"}, 5);
        auto sim = start_sim(device);
        SimFaults faults;
        faults.fail_write_sector = 0x50000; // the app image at the start of ota_0
        sim->set_faults(faults);
        const CliRun result = run({"restore", "--yes", "--port", sim->port_path(), "--file", image,
                                   "--partition", "nvs,ota_0"});
        QVERIFY2(result.exit_code == 1, qPrintable(result.err.right(1200)));
        // nvs was written whole before ota_0's failing region; ota_0's first region is written.
        QVERIFY2(result.err.contains("nvs is written but not yet checked"), qPrintable(result.err));
        QVERIFY2(result.err.contains("ota_0 is in doubt: a write to it failed"),
                 qPrintable(result.err));
        QVERIFY(result.err.contains("Running the same restore again repairs it."));
        QVERIFY(result.err.contains("the rest of the flash is as it was"));
        // The command that repairs it names the same partitions.
        QVERIFY2(result.err.contains("--partition nvs,ota_0"), qPrintable(result.err.right(600)));
        // Outside the two partitions nothing changed.
        const QByteArray now = sim->flash();
        QVERIFY(now.left(0x9000) == device.left(0x9000));
        QVERIFY(now.mid(0x90000) == device.mid(0x90000));
    }
};

QTEST_GUILESS_MAIN(TestCliPartitions)
#include "test_cli_partitions.moc"
