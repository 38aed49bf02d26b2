// The core through the real serial path: open_session over QSerialPort on the simulator's
// pseudo-terminal. One full 4 MiB backup; everything else on small flashes: stop requests at
// the phases that matter, what failures say of the disk and the device.

#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/flash_compare.h"
#include "core_test_helpers.h"
#include "esp32_sim.h"
#include "short_waits.h"
#include "sim_device.h"
#include "stdout_capture.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;
using orvanta::sim::SimFaults;

namespace {

const QString SIM_MAC = "24:0a:c4:12:34:56";

QVariantMap facts(qint64 flash_size, const QString& mac = SIM_MAC) {
    return QVariantMap{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                       {"mac_address", mac},
                       {"flash_size", flash_size},
                       {"crystal_freq", 40}};
}

// open_session, recording the rate of each call, failing the first `failures` calls before the
// port is touched.
struct RecordingOpener {
    QList<int> rates;
    int failures = 0;
    SessionFactory factory() {
        return [this](const QString& port, int attempts, int baud) {
            rates << baud;
            if (failures > 0) {
                --failures;
                throw BootloaderError("Serial port " + port + " is busy");
            }
            return open_session(port, attempts, baud);
        };
    }
};

} // namespace

class TestCoreOnSim : public QObject {
    Q_OBJECT

private slots:
    void chip_info_from_the_simulator() {
        auto sim = start_sim(1024 * 1024);
        DeviceManager devices;
        const auto info = devices.get_chip_info(sim->port_path());
        QVERIFY(info.has_value());
        QCOMPARE(info->chip_type, "ESP32-D0WD-V3 (revision v3.0)");
        QCOMPARE(info->mac_address, SIM_MAC);
        QCOMPARE(info->flash_size, qint64(1048576));
        QCOMPARE(info->crystal_freq, 40);
        QVERIFY(devices.verify_esp32(sim->port_path()));
        QCOMPARE(devices.get_device_summary().value("port"), sim->port_path());
        QTRY_VERIFY_WITH_TIMEOUT(!sim->stats().host_connected, 10000); // the port was closed
    }
    void chip_info_from_a_missing_port() {
        DeviceManager devices;
        StdoutCapture capture;
        const auto info = devices.get_chip_info("/dev/orvanta-no-such-port");
        const QStringList lines = capture.lines();
        QVERIFY(!info.has_value());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith("Failed to read chip info: "));
        // A missing port is waited for, a bounded time, and the failure says so.
        QVERIFY2(lines.first().endsWith("The port did not come back within 5 s."),
                 qPrintable(lines.first()));
    }

    // The one full-size run: read the device as the window does, then back it up.
    void full_4mb_backup_is_the_flash() {
        auto sim = start_sim(4 * 1024 * 1024);
        QTemporaryDir dir;
        DeviceManager devices;
        QVERIFY(devices.get_chip_info(sim->port_path()).has_value());
        BackupManager backups(dir.path());
        Timeline timeline;
        const BackupResult result = backups.backup_flash(
            sim->port_path(), devices.get_device_summary(), timeline.progress());
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QCOMPARE(result.file_size, qint64(4194304));
        const QByteArray image = read_all(result.backup_path);
        QCOMPARE(image.size(), 4194304);
        QVERIFY(image == sim->flash());
        QCOMPARE(result.md5_checksum,
                 QString(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()));
        QVERIFY(timeline.events.contains("0/4194304 Reading flash memory (fast mode)..."));
        QCOMPARE(timeline.events.last(), "4194304/4194304 Backup complete!");
        QVERIFY(QRegularExpression("/24_0a_c4_12_34_56_\\d{8}_\\d{6}/firmware_full.bin$")
                    .match(result.backup_path)
                    .hasMatch());

        const QList<QByteArray> lines = read_all(result.info_path).split('\n');
        QCOMPARE(lines.size(), 26);
        QCOMPARE(lines.at(3), "Device Port: " + sim->port_path().toUtf8());
        QCOMPARE(lines.at(4), "Chip Type: ESP32-D0WD-V3 (revision v3.0)");
        QCOMPARE(lines.at(5), "MAC Address: 24:0a:c4:12:34:56");
        QCOMPARE(lines.at(6), "Flash Size: 4MB (4194304 bytes)");
        QCOMPARE(lines.at(9), "MD5 Checksum: " + result.md5_checksum.toUtf8());
        QCOMPARE(lines.at(12), "   MAC Address: 24:0a:c4:12:34:56");
        QTRY_VERIFY_WITH_TIMEOUT(!sim->stats().host_connected, 10000); // the port was closed
    }

    // A board without auto-reset wiring: the close cannot reset the chip, so it stays in the
    // stub. The session brings it back to the connect rate first, so the next device read and
    // backups find it again (in the stub) without a power cycle.
    void board_without_reset_wiring_backs_up_again_and_again() {
        SimConfig config;
        config.flash_size = 64 * 1024;
        config.seed = 12;
        config.reset_wiring = false;
        config.symlink_path = testing::private_port_path();
        Esp32Simulator sim(config);
        sim.start();
        QTemporaryDir dir;
        BackupManager backups(dir.path());
        backups.set_pause_function([](std::chrono::milliseconds) {});
        DeviceManager devices;
        for (int run = 1; run <= 3; ++run) {
            const BackupResult result = backups.backup_flash(sim.port_path(), facts(65536));
            QVERIFY2(result.success, qPrintable(QStringLiteral("backup %1: %2")
                                                    .arg(run)
                                                    .arg(result.error_message.value_or(""))));
            QVERIFY(read_all(result.backup_path) == sim.flash());
            QTRY_VERIFY_WITH_TIMEOUT(!sim.stats().host_connected, 10000);
            QVERIFY(sim.stats().stub_running);
            QCOMPARE(sim.stats().baud, 115200u);
            const auto info = devices.get_chip_info(sim.port_path());
            QVERIFY2(info.has_value(), qPrintable(QStringLiteral("device read %1").arg(run)));
            QCOMPARE(info->mac_address, SIM_MAC);
        }
        QCOMPARE(sim.stats().resets, 0);
    }

    void ladder_reaches_the_device_at_later_rates() {
        auto sim = start_sim(64 * 1024);
        QTemporaryDir dir;
        RecordingOpener opener;
        opener.failures = 2;
        BackupManager backups(dir.path(), opener.factory());
        Timeline timeline;
        backups.set_pause_function(timeline.pause());
        const BackupResult result =
            backups.backup_flash(sim->port_path(), facts(65536), timeline.progress());
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QCOMPARE(opener.rates, (QList<int>{115200, 115200, 460800}));
        QCOMPARE(timeline.events.count("pause 1500"), 2);
        QVERIFY(
            timeline.events.contains(QString::fromUtf8("0/65536 \u2713 Connected at 460800 baud")));
        QVERIFY(read_all(result.backup_path) == sim->flash());
    }

    void stub_refused_gives_the_same_image_directly() {
        auto sim = start_sim(200000); // not a multiple of 4096
        SimFaults faults;
        faults.refuse_stub = true;
        sim->set_faults(faults);
        QTemporaryDir dir;
        BackupManager backups(dir.path(), short_wait_factory());
        Timeline timeline;
        const BackupResult result =
            backups.backup_flash(sim->port_path(), facts(200000), timeline.progress());
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QVERIFY(
            timeline.events.contains("0/200000 Stub upload failed, using direct mode (slower)..."));
        QCOMPARE(timeline.events.at(timeline.events.size() - 3),
                 "200000/200000 Reading flash: 195.3 KB / 195.3 KB (100.0%)");
        const QByteArray image = read_all(result.backup_path);
        QCOMPARE(image.size(), 200000);
        QVERIFY(image == sim->flash());
    }

    // Bytes changed on the line never end in a backup that counts.
    void corrupted_reads_fail_the_backup_data() {
        QTest::addColumn<bool>("refuse_stub");
        QTest::newRow("stub path") << false;
        QTest::newRow("direct path, each region checked by the chip's digest") << true;
    }
    void corrupted_reads_fail_the_backup() {
        QFETCH(bool, refuse_stub);
        auto sim = start_sim(64 * 1024);
        SimFaults faults;
        faults.refuse_stub = refuse_stub;
        faults.corrupt_read_offset = 40000;
        sim->set_faults(faults);
        QTemporaryDir dir;
        BackupManager backups(dir.path(), short_wait_factory());
        Timeline timeline;
        const BackupResult result =
            backups.backup_flash(sim->port_path(), facts(65536), timeline.progress());
        QVERIFY(!result.success);
        QVERIFY(result.error_message->startsWith("Backup failed: "));
        if (refuse_stub) {
            // The region's digest shows it at once, on every read of it: the backup ends there
            // instead of after reading the whole flash.
            QVERIFY2(result.error_message->startsWith(
                         "Backup failed: Reading flash at 0x00009000 failed 3 times: the data did "
                         "not match the chip's MD5 digest"),
                     qPrintable(*result.error_message));
            QVERIFY(!timeline.events.join('\n').contains("Calculating checksum..."));
        }
        QCOMPARE(timeline.events.last(), "0/0 " + *result.error_message);
        const QString set = QDir(dir.path()).filePath(backup_sets(dir.path()).value(0));
        QVERIFY(!QFile::exists(QDir(set).filePath("backup_info.txt")));
    }

    void leftovers_after_failures_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("no device on the port") << "connect";
        QTest::newRow("line goes dead while reading") << "read";
        QTest::newRow("information file cannot be written") << "info";
    }
    void leftovers_after_failures() {
        QFETCH(QString, fault);
        auto sim = start_sim(256 * 1024);
        QTemporaryDir dir;
        BackupManager backups(dir.path());
        Timeline timeline;
        backups.set_pause_function(timeline.pause());
        QString port = sim->port_path();
        ProgressCallback progress = timeline.progress();
        if (fault == "connect") {
            port = dir.filePath("no-such-port");
        } else if (fault == "info") {
            // A folder in the way of backup_info.txt, made in the set once the image is read.
            progress = [&dir](qint64, qint64, const QString& message) {
                if (message == "Calculating checksum...") {
                    const QString set = QDir(dir.path()).filePath(backup_sets(dir.path()).value(0));
                    QVERIFY(QDir(set).mkdir("backup_info.txt"));
                }
            };
        } else {
            SimFaults faults;
            faults.hangup_after = 60000; // well into the flash data
            sim->set_faults(faults);
        }
        const BackupResult result = backups.backup_flash(port, facts(262144), progress);
        QVERIFY(!result.success);
        if (fault == "info") {
            QVERIFY2(result.error_message->startsWith("Backup failed: Cannot write "),
                     qPrintable(*result.error_message));
            // The complete image stays; the information file was never written.
            int complete = 0;
            for (const QString& name : backup_sets(dir.path())) {
                const QDir set(QDir(dir.path()).filePath(name));
                if (set.exists("firmware_full.bin")) {
                    QVERIFY(read_all(set.filePath("firmware_full.bin")) == sim->flash());
                    QVERIFY(QFileInfo(set.filePath("backup_info.txt")).isDir());
                    ++complete;
                }
            }
            QCOMPARE(complete, 1);
            return;
        }
        const QStringList sets = backup_sets(dir.path());
        QCOMPARE(sets.size(), 1);
        const QDir set(QDir(dir.path()).filePath(sets.first()));
        if (fault == "connect") {
            QVERIFY(result.error_message->startsWith(
                "Backup failed: Failed to connect to device after 4 attempts."));
            QCOMPARE(set.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
        } else {
            QCOMPARE(set.entryList(QDir::Files), QStringList{"firmware_full.bin"});
            const QByteArray partial = read_all(set.filePath("firmware_full.bin"));
            QVERIFY(partial.size() < 262144);
            QVERIFY(partial == sim->flash().left(partial.size()));
        }
    }

    void restore_round_trip() {
        auto sim = start_sim(256 * 1024, 11);
        QTemporaryDir dir;
        BackupManager backups(dir.path());
        const BackupResult backup = backups.backup_flash(sim->port_path(), facts(200000));
        QVERIFY2(backup.success, qPrintable(backup.error_message.value_or("")));
        const QByteArray original = sim->flash();

        sim->set_flash(pattern(256 * 1024, 99));
        Timeline timeline;
        QVERIFY(backups.restore_flash(sim->port_path(), backup.backup_path, facts(262144),
                                      timeline.progress()));
        const QByteArray flash = sim->flash();
        QVERIFY(flash.left(200000) == original.left(200000));
        // The whole chip was erased first.
        QVERIFY(flash.mid(200000) == QByteArray(256 * 1024 - 200000, char(0xFF)));
        QCOMPARE(timeline.events.last(), "200000/200000 Restore complete!");
        QTRY_VERIFY_WITH_TIMEOUT(!sim->stats().host_connected, 10000); // the port was closed
    }

    // A chip's own USB port goes away for a moment at each reset (the end of every session):
    // each connect waits for it to come back, whatever the port's name says.
    void native_port_is_waited_for_data() {
        QTest::addColumn<QString>("case_");
        QTest::newRow("restore after the device read") << "restore";
        QTest::newRow("compare after the device read") << "compare";
        QTest::newRow("two device reads in a row") << "two reads";
    }
    void native_port_is_waited_for() {
        QFETCH(QString, case_);
        QTemporaryDir dir;
        SimConfig config;
        config.flash_size = 128 * 1024;
        config.seed = 12;
        QVERIFY(orvanta::sim::set_chip_description(config, "ESP32-C3 (QFN32) (revision v0.4)"));
        config.link = orvanta::sim::SimLink::UsbSerialJtag;
        // A name that does not tell a native port: only its absence does.
        config.symlink_path = dir.filePath("esp-board");
        auto sim = start_sim(config);
        BackupManager backups(dir.filePath("root"));
        const BackupResult backup = backups.backup_flash(sim->port_path(), facts(128 * 1024));
        QVERIFY2(backup.success, qPrintable(backup.error_message.value_or("")));
        DeviceManager devices;
        const auto info = devices.get_chip_info(sim->port_path());
        QVERIFY(info.has_value());
        if (case_ == "restore") {
            const RestoreResult restored =
                backups.restore_flash(sim->port_path(), backup.backup_path, *info);
            QVERIFY2(restored.restored, qPrintable(restored.error_message.value_or("")));
        } else if (case_ == "compare") {
            const CompareResult compared =
                FlashComparer().compare_flash(sim->port_path(), backup.backup_path);
            QVERIFY2(compared.success && compared.identical,
                     qPrintable(compared.error_message.value_or("")));
        } else {
            QVERIFY(devices.get_chip_info(sim->port_path()).has_value());
        }
    }

    void restore_refusals_never_touch_the_port_data() {
        QTest::addColumn<QString>("case_");
        QTest::newRow("other device") << "mac";
        QTest::newRow("image changed") << "md5";
        QTest::newRow("image larger than the flash") << "size";
    }
    void restore_refusals_never_touch_the_port() {
        QFETCH(QString, case_);
        auto sim = start_sim(64 * 1024);
        QTemporaryDir dir;
        BackupManager backups(dir.path());
        QDir(dir.path()).mkdir("set");
        const QString image_path = dir.filePath("set/firmware_full.bin");
        QByteArray image = pattern(case_ == "size" ? 65537 : 4096);
        write_all(image_path, image);
        backups._create_backup_info(
            dir.filePath("set/backup_info.txt"),
            facts(65536, case_ == "mac" ? "aa:bb:cc:dd:ee:ff" : SIM_MAC), image_path, image.size(),
            QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex(), "p");
        if (case_ == "md5") {
            image[0] = char(~image[0]);
            write_all(image_path, image);
        }
        const QByteArray before = sim->flash();
        Timeline timeline;
        QVERIFY(!backups.restore_flash(sim->port_path(), image_path, facts(65536),
                                       timeline.progress()));
        QVERIFY(timeline.events.last().startsWith("0/0 Restore failed: "));
        const auto stats = sim->stats();
        QCOMPARE(stats.bytes_from_host, qint64(0));
        QCOMPARE(stats.resets, 0);
        QVERIFY(sim->flash() == before);
    }

    // Facts read from one board, another board on the port: nothing is written or labelled.
    void swapped_board_is_refused_data() {
        QTest::addColumn<bool>("restore");
        QTest::newRow("backup") << false;
        QTest::newRow("restore") << true;
    }
    void swapped_board_is_refused() {
        QFETCH(bool, restore);
        auto sim = start_sim(64 * 1024);
        QTemporaryDir dir;
        BackupManager backups(dir.path());
        const QString other = "aa:bb:cc:dd:ee:ff";
        const QByteArray before = sim->flash();
        Timeline timeline;
        if (restore) {
            QDir(dir.path()).mkdir("set");
            const QString image_path = dir.filePath("set/firmware_full.bin");
            const QByteArray image = pattern(8192);
            write_all(image_path, image);
            backups._create_backup_info(
                dir.filePath("set/backup_info.txt"), facts(65536, other), image_path, image.size(),
                QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex(), "p");
            QVERIFY(!backups.restore_flash(sim->port_path(), image_path, facts(65536, other),
                                           timeline.progress()));
            QVERIFY(timeline.events.last().startsWith("0/0 Restore failed: The device on "));
        } else {
            const BackupResult result =
                backups.backup_flash(sim->port_path(), facts(65536, other), timeline.progress());
            QVERIFY(!result.success);
            QVERIFY(result.error_message->startsWith("Backup failed: The device on "));
            const QString set = QDir(dir.path()).filePath(backup_sets(dir.path()).value(0));
            QCOMPARE(QDir(set).entryList(QDir::Files), QStringList{});
        }
        QVERIFY(
            timeline.events.last().contains("its MAC address is 24:0a:c4:12:34:56, not " + other));
        QVERIFY(sim->flash() == before);
    }

    // The failure's account of the device follows what the chip acknowledged: a changed flash
    // is always said to be erased, and a flash the session knows it never changed is said to
    // be unchanged. A write the stub acknowledged before its erase failed may have changed it.
    void restore_device_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("note"); // "erased", "unchanged"; empty: as the session knows
        QTest::newRow("a write fails") << "write"
                                       << "erased";
        QTest::newRow("the erase fails") << "erase" << QString();
        QTest::newRow("the chip falls silent at the erase") << "silent"
                                                            << "unchanged";
    }
    void restore_device_faults() {
        QFETCH(QString, fault);
        QFETCH(QString, note);
        auto sim = start_sim(64 * 1024);
        QTemporaryDir dir;
        BackupManager backups(dir.path(), short_wait_factory());
        const BackupResult backup = backups.backup_flash(sim->port_path(), facts(65536));
        QVERIFY(backup.success);
        // The device changed since: the restore has to erase and write.
        sim->set_flash(pattern(64 * 1024, 99));
        const QByteArray before = sim->flash();
        SimFaults faults;
        if (fault == "write") {
            faults.fail_write_sector = 0x8000;
        } else if (fault == "erase") {
            faults.fail_erase = true;
        }
        sim->set_faults(faults);
        Timeline timeline;
        const ProgressCallback record = timeline.progress();
        QVERIFY(!backups.restore_flash(sim->port_path(), backup.backup_path, facts(65536),
                                       [&](qint64 done, qint64 total, const QString& message) {
                                           record(done, total, message);
                                           if (fault == "silent" && message == "Erasing flash...") {
                                               SimFaults silent;
                                               silent.silent_after = 0;
                                               sim->set_faults(silent);
                                           }
                                       }));
        const QString last = timeline.events.last();
        QVERIFY2(last.startsWith("0/0 Restore failed: "), qPrintable(last));
        QVERIFY(!timeline.events.join('\n').contains("Restore complete!"));
        const bool says_erased = last.endsWith("The device's flash was erased, so the device holds "
                                               "no working firmware now. Running the restore "
                                               "again repairs it.");
        const bool says_unchanged = last.endsWith("The device's flash was not changed: its "
                                                  "firmware starts again when the device is reset "
                                                  "or replugged.");
        QVERIFY2(says_erased || says_unchanged, qPrintable(last));
        if (sim->flash() != before || note == "erased") {
            QVERIFY2(says_erased, qPrintable(last));
        }
        if (note == "unchanged") {
            QVERIFY2(says_unchanged, qPrintable(last));
            QVERIFY(sim->flash() == before);
        }
    }

    // A stop through OperationControl at the phases that matter, on the real serial path: a
    // backup while it reads leaves its partial image and says so; a restore before the erase
    // leaves the flash as it was; a restore in its writes stops at a 64 KiB boundary of the
    // image, with the regions before it written and, through the stub, every region after it
    // as it was, and says so.
    void stops_on_the_device_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("stop_at");
        QTest::newRow("backup while reading") << "backup"
                                              << "Reading flash: 64.0 KB";
        QTest::newRow("restore before the erase") << "restore"
                                                  << "Erasing flash (fast mode)...";
        QTest::newRow("restore in its writes") << "restore"
                                               << "Writing: 136.0 KB";
    }
    void stops_on_the_device() {
        QFETCH(QString, operation);
        QFETCH(QString, stop_at);
        constexpr qint64 FLASH = 512 * 1024;
        auto sim = start_sim(FLASH, 31);
        const QByteArray before = sim->flash();
        QTemporaryDir dir;
        BackupManager backups(dir.path());
        OperationControl control;
        Timeline timeline;
        log_phases(control, timeline);
        const ProgressCallback progress = stopping_at(timeline, control, stop_at);
        if (operation == "backup") {
            const BackupResult result =
                backups.backup_flash(sim->port_path(), facts(FLASH), progress, 115200, &control);
            QVERIFY(!result.success);
            QVERIFY(control.stopped());
            const QString set = QDir(dir.path()).filePath(backup_sets(dir.path()).value(0));
            const QByteArray partial = read_all(QDir(set).filePath("firmware_full.bin"));
            QCOMPARE(partial.size(), 64 * 1024);
            QVERIFY(partial == before.left(partial.size()));
            QCOMPARE(*result.error_message,
                     "Backup failed: The backup was stopped on request.\n\nLeft on disk: the "
                     "folder " +
                         QDir::toNativeSeparators(set) +
                         ", with a firmware_full.bin holding 65536 of the flash's 524288 bytes and "
                         "no backup_info.txt, so it is not a usable backup. Delete the folder and "
                         "run the backup again. The device's flash was not changed: a backup never "
                         "writes to it.");
            QCOMPARE(
                timeline.events.filter(QRegularExpression("^phase ")),
                (QStringList{"phase Connecting", "phase Stub", "phase Reading", "phase Failed"}));
        } else {
            QDir().mkpath(dir.filePath("set"));
            const QString path = dir.filePath("set/firmware_full.bin");
            const QByteArray image = pattern(FLASH, 32);
            write_all(path, image);
            backups._create_backup_info(dir.filePath("set/backup_info.txt"), facts(FLASH), path,
                                        image.size(), md5_hex(image), sim->port_path());
            QVERIFY(!backups.restore_flash(sim->port_path(), path, facts(FLASH), progress, 115200,
                                           false, &control));
            QVERIFY(control.stopped());
            const QString stopped = "0/0 Restore failed: The restore was stopped on request. ";
            if (stop_at.startsWith("Erasing")) {
                QVERIFY(sim->flash() == before);
                QCOMPARE(timeline.events.last(),
                         stopped + "The device's flash was not changed: its firmware starts "
                                   "again when the device is reset or replugged.");
            } else {
                // Stopped inside the third region: the first three are written, the rest as
                // they were.
                QByteArray expected = before;
                expected.replace(0, 3 * 65536, image.left(3 * 65536));
                QVERIFY(sim->flash() == expected);
                QCOMPARE(timeline.events.last(),
                         stopped + "The device's flash now holds the first 196608 bytes of the "
                                   "image (3 of its 8 64 KB regions) and, after them, what it "
                                   "held before the restore, and the next 64 KB region may "
                                   "already be erased, so the device holds no working "
                                   "firmware until the same restore runs again, which repairs "
                                   "it.");
            }
            QCOMPARE(control.phase(), Phase::Failed);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!sim->stats().host_connected, 10000); // the port was closed
    }

    // Without the stub the restore goes through the ROM loader: its FLASH_BEGIN erases the
    // whole flash, 1 KiB blocks write the image, and the flash equals the image.
    void stub_refused_restores_through_the_rom() {
        auto sim = start_sim(64 * 1024);
        QTemporaryDir dir;
        BackupManager backups(dir.path(), short_wait_factory());
        const QByteArray image = pattern(64 * 1024 - 100, 8);
        QDir().mkpath(dir.filePath("set"));
        const QString path = dir.filePath("set/firmware_full.bin");
        write_all(path, image);
        backups._create_backup_info(dir.filePath("set/backup_info.txt"), facts(65536), path,
                                    image.size(), md5_hex(image), sim->port_path());
        SimFaults faults;
        faults.refuse_stub = true;
        sim->set_faults(faults);
        Timeline timeline;
        QVERIFY(backups.restore_flash(sim->port_path(), path, facts(65536), timeline.progress()));
        QVERIFY(timeline.events.join('\n').contains("using direct mode"));
        QByteArray expected(64 * 1024, char(0xFF));
        expected.replace(0, image.size(), image);
        QVERIFY(sim->flash() == expected);
    }
};

QTEST_GUILESS_MAIN(TestCoreOnSim)
#include "test_core_on_sim.moc"
