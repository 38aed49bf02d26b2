// The flash backup against a scripted session: the connection ladder, every report and phase in
// order, the stub and the direct path, stop requests, what stays on disk after each kind of
// failure and what the failure says of it, new folders beside existing sets, private modes, and
// the check that the image equals the flash.

#include "core/backup_manager.h"
#include "core_test_helpers.h"
#include "scripted_session.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <thread>

Q_DECLARE_METATYPE(orvanta::ErrorKind)

using namespace orvanta;
using namespace orvanta::testing;

namespace {

const QString PORT = "/dev/ttyFAKE";
const QVariantMap CHIP{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                       {"mac_address", "aa:bb:cc:01:02:03"},
                       {"flash_size", qint64(8193)},
                       {"crystal_freq", 40}};

QString ladder_failure(const QString& last) {
    return "Backup failed: Failed to connect to device after 4 attempts.\n\nLast error: " + last +
           "\n\nTroubleshooting:\n1. Check USB cable connection (use a data cable, not "
           "charge-only)\n2. Try a different USB port (prefer USB 2.0)\n3. Close other programs "
           "using serial port:\n   - PlatformIO Monitor\n   - Arduino IDE Serial Monitor\n   - "
           "Other backup tool instances\n4. Unplug device, wait 5 seconds, plug back in\n5. Try "
           "restarting the application";
}

// Reports of a backup of 8193 bytes from the ladder's end on, along the stub path.
const QStringList STUB_READ{"0/8193 Initializing connection...",
                            "0/8193 Uploading flash reader stub...",
                            "0/8193 Reading flash memory (fast mode)...",
                            "4096/8193 Reading flash: 4.0 KB / 8.0 KB (50.0%)",
                            "8192/8193 Reading flash: 8.0 KB / 8.0 KB (100.0%)",
                            "8193/8193 Reading flash: 8.0 KB / 8.0 KB (100.0%)",
                            "8193/8193 Calculating checksum...",
                            "8193/8193 Backup complete!"};

// What a failed backup says it left in `set`: its image holding `image_bytes` (-1: no image),
// and no information file, or an incomplete one.
QString left_in(const QString& set, qint64 image_bytes, bool info_incomplete = false) {
    const QString image =
        image_bytes < 0
            ? QString("no firmware_full.bin")
            : QString("a firmware_full.bin holding %1 of the flash's 8193 bytes").arg(image_bytes);
    return "Left on disk: the folder " + QDir::toNativeSeparators(set) + ", with " + image +
           (info_incomplete ? " and no complete backup_info.txt" : " and no backup_info.txt") +
           ", so it is not a usable backup. Delete the folder and run the backup again. The "
           "device's flash was not changed: a backup never writes to it.";
}

const QString NOTHING_LEFT = "No backup folder was created, so nothing was left on disk. The "
                             "device's flash was not changed: a backup never writes to it.";

struct Bench {
    QTemporaryDir dir;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    Timeline timeline;
    OperationControl control;
    std::unique_ptr<BackupManager> manager;

    explicit Bench(qsizetype flash_size = 8193) {
        device->flash = pattern(flash_size);
        manager = std::make_unique<BackupManager>(dir.path(), scripted_factory(device));
        manager->set_pause_function(timeline.pause());
    }
    // `stop_at`: the report at which a stop is asked.
    BackupResult run(const QVariantMap& chip = CHIP, int baud = 115200,
                     const QString& stop_at = {}) {
        return manager->backup_flash(PORT, chip, stopping_at(timeline, control, stop_at), baud,
                                     &control);
    }
    QString only_set() const {
        const QStringList sets = backup_sets(dir.path());
        return sets.size() == 1 ? QDir(dir.path()).filePath(sets.first()) : QString();
    }
};

} // namespace

class TestBackupFlash : public QObject {
    Q_OBJECT

private slots:
    void stub_backup_is_the_flash() {
        Bench bench;
        const BackupResult result = bench.run();
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QCOMPARE(bench.timeline.events,
                 QStringList({"0/8193 Connecting to device...",
                              "0/8193 Connecting at 115200 baud... (attempt 1/4)",
                              QString::fromUtf8("0/8193 \u2713 Connected at 115200 baud")}) +
                     STUB_READ);
        QCOMPARE(bench.device->calls(),
                 (QStringList{"open /dev/ttyFAKE 5 115200", "resync", "read_factory_mac",
                              "start_stub", "stub.read_region 0 4096", "stub.read_region 4096 4096",
                              "stub.read_region 8192 1", "stub.flash_md5 0 8193", "stub.hard_reset",
                              "stub.close"}));

        const QString set = bench.only_set();
        QVERIFY(QRegularExpression("/aa_bb_cc_01_02_03_\\d{8}_\\d{6}$").match(set).hasMatch());
        QCOMPARE(result.backup_path, QDir(set).filePath("firmware_full.bin"));
        QCOMPARE(result.info_path, QDir(set).filePath("backup_info.txt"));
        QCOMPARE(read_all(result.backup_path), bench.device->flash);
        QCOMPARE(result.file_size, qint64(8193));
        QCOMPARE(
            result.md5_checksum,
            QString(
                QCryptographicHash::hash(bench.device->flash, QCryptographicHash::Md5).toHex()));
        QVERIFY(!result.error_message.has_value());
        const auto info = bench.manager->read_backup_info(set);
        QCOMPARE(info->value("MD5 Checksum"), result.md5_checksum);
        QCOMPARE(info->value("Backup Size"), "8193 bytes");
        QCOMPARE(info->value("Flash Size"), "0MB (8193 bytes)");
        QCOMPARE(info->value("Device Port"), PORT);
        QCOMPARE(info->value("Chip Type"), "ESP32-D0WD-V3 (revision v3.0)");
    }

    void stub_refused_reads_directly() {
        Bench bench;
        bench.device->refuse_stub = true;
        const BackupResult result = bench.run();
        QVERIFY(result.success);
        QCOMPARE(bench.timeline.events.mid(3, 3),
                 (QStringList{"0/8193 Initializing connection...",
                              "0/8193 Uploading flash reader stub...",
                              "0/8193 Stub upload failed, using direct mode (slower)..."}));
        QCOMPARE(bench.timeline.events.mid(6), STUB_READ.mid(3));
        QCOMPARE(read_all(result.backup_path), bench.device->flash);
        QCOMPARE(bench.device->calls().mid(4),
                 (QStringList{"read_region 0 4096", "read_region 4096 4096", "read_region 8192 1",
                              "flash_md5 0 8193", "hard_reset", "close"}));
    }

    // The kind of the stub's failure decides: a chip that did not take the stub still answers
    // its ROM loader, so the backup goes on in direct mode; a chip that answers nothing any
    // more, a port that stopped working or a stop request ends it.
    void stub_failure_kind_decides_direct_mode_data() {
        QTest::addColumn<ErrorKind>("kind");
        QTest::addColumn<bool>("direct");
        QTest::newRow("no reply") << ErrorKind::NoReply << true;
        QTest::newRow("damaged reply") << ErrorKind::DamagedReply << true;
        QTest::newRow("refused") << ErrorKind::Refused << true;
        QTest::newRow("unsupported") << ErrorKind::Unsupported << true;
        QTest::newRow("link lost") << ErrorKind::LinkLost << false;
        QTest::newRow("port unavailable") << ErrorKind::PortUnavailable << false;
        QTest::newRow("cancelled") << ErrorKind::Cancelled << false;
    }
    void stub_failure_kind_decides_direct_mode() {
        QFETCH(ErrorKind, kind);
        QFETCH(bool, direct);
        Bench bench;
        bench.device->failures["start_stub"] = Fault(kind, "The flasher stub could not start");
        const BackupResult result = bench.run();
        QCOMPARE(result.success, direct);
        QCOMPARE(bench.timeline.events.join('\n').contains("using direct mode"), direct);
        if (direct) {
            QCOMPARE(read_all(result.backup_path), bench.device->flash);
        } else {
            QCOMPARE(result.error_message->section("\n\n", 0, 0),
                     "Backup failed: The flasher stub could not start");
            QVERIFY(!bench.device->calls().join(' ').contains("read_region"));
        }
    }

    // Only the client's own failure to start the stub means "direct mode": an error from the
    // caller's progress callback, or one that is not the client's, ends the backup.
    void only_a_client_error_falls_back_to_direct_mode_data() {
        QTest::addColumn<QString>("source");
        QTest::newRow("progress callback") << "callback";
        QTest::newRow("not the client's") << "system";
    }
    void only_a_client_error_falls_back_to_direct_mode() {
        QFETCH(QString, source);
        Bench bench;
        if (source == "system") {
            bench.device->on_call = [](const QString& name) {
                if (name == "start_stub")
                    throw std::runtime_error("out of memory");
            };
        }
        const ProgressCallback record = bench.timeline.progress();
        const BackupResult result = bench.manager->backup_flash(
            PORT, CHIP, [&](qint64 done, qint64 total, const QString& message) {
                record(done, total, message);
                if (source == "callback" && message == "Reading flash memory (fast mode)...")
                    throw std::runtime_error("callback failed");
            });
        QVERIFY(!result.success);
        QCOMPARE(result.error_message->section("\n\n", 0, 0), source == "callback"
                                                                  ? "Backup failed: callback failed"
                                                                  : "Backup failed: out of memory");
        QVERIFY(!bench.timeline.events.join('\n').contains("direct mode"));
        QVERIFY(!bench.device->calls().join(' ').contains("read_region"));
    }

    // A size that is only the default is said to be assumed, in the reports and in the
    // information file; a size the device told is not.
    void assumed_flash_size_is_said_data() {
        QTest::addColumn<bool>("assumed");
        QTest::newRow("assumed") << true;
        QTest::newRow("told by the device") << false;
    }
    void assumed_flash_size_is_said() {
        QFETCH(bool, assumed);
        Bench bench;
        bench.device->jedec_id = 0x0B4020; // a capacity code no table knows: no size
        QVariantMap chip = CHIP;
        if (assumed)
            chip.insert("flash_size_assumed", true);
        const BackupResult result = bench.run(chip);
        QVERIFY(result.success);
        const QString warning = "0/8193 Warning: the device did not tell its flash size; 8.0 KB "
                                "is assumed, and a larger flash is backed up only that far";
        QCOMPARE(bench.timeline.events.contains(warning), assumed);
        const auto info = bench.manager->read_backup_info(bench.only_set());
        // The line keeps its form; that the size was only assumed is a device note.
        QCOMPARE(info->value("Flash Size"), "0MB (8193 bytes)");
        const BackupSet set(bench.only_set());
        QCOMPARE(set.notes().lines,
                 assumed ? QStringList{"Flash Size Assumed: the device did not tell its flash "
                                       "size; 0MB (8193 bytes) was assumed and backed up"}
                         : QStringList{});
        QCOMPARE(info->value("Backup Size"), "8193 bytes");
    }

    // A size the device read only assumed is asked of the chip in the backup's own session:
    // the size it names there is the one backed up, and the backup says what it found.
    void assumed_flash_size_is_checked_data() {
        QTest::addColumn<quint32>("jedec_id");
        QTest::addColumn<qint64>("backed_up");
        QTest::addColumn<QString>("report");
        QTest::newRow("the device names 256 KiB")
            << quint32(0x124020) << qint64(262144)
            << "0/262144 Flash size checked: the device names 256.0 KB, and all of it is backed "
               "up";
        QTest::newRow("the device names none")
            << quint32(0x0B4020) << qint64(8193)
            << "0/8193 Flash size checked: the device names no size in this session either; "
               "8.0 KB is backed up";
    }
    void assumed_flash_size_is_checked() {
        QFETCH(quint32, jedec_id);
        QFETCH(qint64, backed_up);
        QFETCH(QString, report);
        Bench bench(262144);
        bench.device->jedec_id = jedec_id;
        QVariantMap chip = CHIP;
        chip.insert("flash_size_assumed", true);
        const BackupResult result = bench.run(chip);
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QCOMPARE(result.file_size, backed_up);
        QVERIFY2(bench.timeline.events.contains(report),
                 qPrintable(bench.timeline.events.join('\n')));
        QCOMPARE(read_all(result.backup_path), bench.device->flash.left(backed_up));
        // That the size stayed assumed is a device note beside the information file.
        QCOMPARE(BackupSet(bench.only_set()).notes().lines.join('\n').contains("assumed"),
                 backed_up != 262144);
    }

    // The ladder: rates, counters, the pause before attempts 2 to 4 only, the error texts.
    void ladder_data() {
        QTest::addColumn<int>("baud");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("opens");
        const QString connecting = "0/8193 Connecting at %1 baud... (attempt %2/4)";
        const QString connected = QString::fromUtf8("0/8193 \u2713 Connected at %1 baud");
        const QString failed = QString::fromUtf8("0/8193 \u2717 Failed at %1 baud: %2...");
        const QString waiting = "0/8193 Waiting for device reset...";
        QTest::newRow("third attempt connects")
            << 115200 << QStringList{"Port is busy", "No answer to SYNC"}
            << QStringList{"0/8193 Connecting to device...",
                           connecting.arg(115200).arg(1),
                           failed.arg(115200).arg("Port is busy"),
                           waiting,
                           "pause 1500",
                           connecting.arg(115200).arg(2),
                           failed.arg(115200).arg("No answer to SYNC"),
                           waiting,
                           "pause 1500",
                           connecting.arg(460800).arg(3),
                           connected.arg(460800)}
            << QStringList{"open /dev/ttyFAKE 5 115200", "open /dev/ttyFAKE 5 115200",
                           "open /dev/ttyFAKE 5 460800"};
        QTest::newRow("fourth attempt connects, first rate 230400")
            << 230400 << QStringList{"a", "b", "c"}
            << QStringList{"0/8193 Connecting to device...",
                           connecting.arg(230400).arg(1),
                           failed.arg(230400).arg("a"),
                           waiting,
                           "pause 1500",
                           connecting.arg(115200).arg(2),
                           failed.arg(115200).arg("b"),
                           waiting,
                           "pause 1500",
                           connecting.arg(460800).arg(3),
                           failed.arg(460800).arg("c"),
                           waiting,
                           "pause 1500",
                           connecting.arg(921600).arg(4),
                           connected.arg(921600)}
            << QStringList{"open /dev/ttyFAKE 5 230400", "open /dev/ttyFAKE 5 115200",
                           "open /dev/ttyFAKE 5 460800", "open /dev/ttyFAKE 5 921600"};
        const QString long_error = QString::fromUtf8("\U0001F600").repeated(55);
        QTest::newRow("first 50 characters of a long error")
            << 115200 << QStringList{long_error}
            << QStringList{"0/8193 Connecting to device...",
                           connecting.arg(115200).arg(1),
                           failed.arg(115200).arg(QString::fromUtf8("\U0001F600").repeated(50)),
                           waiting,
                           "pause 1500",
                           connecting.arg(115200).arg(2),
                           connected.arg(115200)}
            << QStringList{"open /dev/ttyFAKE 5 115200", "open /dev/ttyFAKE 5 115200"};
    }
    void ladder() {
        QFETCH(int, baud);
        QFETCH(QStringList, errors);
        QFETCH(QStringList, events);
        QFETCH(QStringList, opens);
        Bench bench;
        bench.device->open_errors = {errors.begin(), errors.end()};
        const BackupResult result = bench.run(CHIP, baud);
        QVERIFY(result.success);
        QCOMPARE(bench.timeline.events.mid(0, events.size()), events);
        QCOMPARE(bench.timeline.events.mid(events.size()), STUB_READ);
        QCOMPARE(bench.device->calls().mid(0, opens.size()), opens);
        QCOMPARE(bench.device->calls().at(opens.size()), "resync");
    }

    void failures_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("last_reports"); // before the failure report
        QTest::addColumn<QString>("image");            // "none", "empty", "partial", "complete"
        QTest::addColumn<bool>("info_written");
        QTest::newRow("every attempt fails")
            << "ladder" << ladder_failure("error 4")
            << QStringList{"0/8193 Waiting for device reset...", "pause 1500",
                           "0/8193 Connecting at 921600 baud... (attempt 4/4)",
                           QString::fromUtf8("0/8193 \u2717 Failed at 921600 baud: error 4...")}
            << "none" << false;
        QTest::newRow("the client yields no session")
            << "nothing" << ladder_failure("Unknown error")
            << QStringList{QString::fromUtf8("0/8193 \u2713 Connected at 115200 baud")} << "none"
            << false;
        QTest::newRow("resync fails, no retry")
            << "resync"
            << "Backup failed: No answer to SYNC"
            << QStringList{"0/8193 Initializing connection..."} << "none" << false;
        QTest::newRow("another board on the port since the read")
            << "swapped"
            << "Backup failed: The device on /dev/ttyFAKE is not the one that was read: its MAC "
               "address is 11:22:33:44:55:66, not aa:bb:cc:01:02:03."
            << QStringList{"0/8193 Initializing connection..."} << "none" << false;
        QTest::newRow("first read fails")
            << "read"
            << "Backup failed: Read timed out at 0x0"
            << QStringList{"0/8193 Reading flash memory (fast mode)..."} << "empty" << false;
        QTest::newRow("second read fails")
            << "second read"
            << "Backup failed: Read timed out at 0x1000"
            << QStringList{"4096/8193 Reading flash: 4.0 KB / 8.0 KB (50.0%)"} << "partial"
            << false;
        QTest::newRow("a short read")
            << "short read"
            << "Backup failed: Flash read at offset 0x00001000 returned 4095 bytes instead of 4096"
            << QStringList{"4096/8193 Reading flash: 4.0 KB / 8.0 KB (50.0%)"} << "partial"
            << false;
        QTest::newRow("bytes changed on the line")
            << "corrupt"
            << "Backup failed: The image does not match the flash"
            << QStringList{"8193/8193 Calculating checksum..."} << "corrupt" << false;
        QTest::newRow("chip digest fails")
            << "digest"
            << "Backup failed: MD5 command failed"
            << QStringList{"8193/8193 Calculating checksum..."} << "complete" << false;
        QTest::newRow("information file cannot be written")
            << "info"
            << "Backup failed: Cannot write " << QStringList{"8193/8193 Calculating checksum..."}
            << "complete" << false;
        // A stop is looked for before each attempt: no pause, no second open.
        QTest::newRow("stop asked while connecting")
            << "stop connecting"
            << "Backup failed: The backup was stopped on request.\n\n"
            << QStringList{QString::fromUtf8(
                   "0/8193 \u2717 Failed at 115200 baud: Port is busy...")}
            << "none" << false;
        QTest::newRow("stop asked before the stub")
            << "stop before stub"
            << "Backup failed: The backup was stopped on request.\n\n"
            << QStringList{"0/8193 Initializing connection..."} << "none" << false;
        // And before each chunk: what was read stays, nothing more is asked of the chip.
        QTest::newRow("stop asked while reading")
            << "stop reading"
            << "Backup failed: The backup was stopped on request.\n\n"
            << QStringList{"4096/8193 Reading flash: 4.0 KB / 8.0 KB (50.0%)"} << "partial"
            << false;
    }
    void failures() {
        QFETCH(QString, fault);
        QFETCH(QString, text);
        QFETCH(QStringList, last_reports);
        QFETCH(QString, image);
        QFETCH(bool, info_written);
        Bench bench;
        int reads = 0;
        QString stop_at;
        if (fault == "stop connecting") {
            bench.device->open_errors = {"Port is busy"};
            stop_at = QString::fromUtf8("\u2717 Failed at");
        } else if (fault == "stop before stub") {
            stop_at = "Initializing connection...";
        } else if (fault == "stop reading") {
            stop_at = "Reading flash: 4.0 KB";
        } else if (fault == "ladder") {
            bench.device->open_errors = {"error 1", "error 2", "error 3", "error 4"};
        } else if (fault == "nothing") {
            bench.device->open_yields_nothing = true;
        } else if (fault == "resync") {
            bench.device->failures["resync"] = "No answer to SYNC";
        } else if (fault == "swapped") {
            bench.device->mac = QByteArray::fromHex("112233445566");
        } else if (fault == "read") {
            bench.device->failures["read_region"] = "Read timed out at 0x0";
        } else if (fault == "second read") {
            bench.device->on_call = [&reads](const QString& name) {
                if (name == "read_region" && ++reads == 2) {
                    throw BootloaderError("Read timed out at 0x1000");
                }
            };
        } else if (fault == "short read") {
            bench.device->short_read_offset = 4096;
        } else if (fault == "corrupt") {
            bench.device->corrupt_read_offset = 5000;
        } else if (fault == "digest") {
            bench.device->failures["flash_md5"] = "MD5 command failed";
        } else if (fault == "info") {
            bench.device->on_call = [&bench](const QString& name) {
                if (name == "flash_md5") {
                    QDir(bench.only_set()).mkdir("backup_info.txt");
                }
            };
        }
        const BackupResult result = bench.run(CHIP, 115200, stop_at);

        QVERIFY(!result.success);
        QVERIFY2(result.error_message.value_or("").startsWith(text),
                 qPrintable(result.error_message.value_or("<none>")));
        QVERIFY(result.backup_path.isEmpty());
        QVERIFY(result.info_path.isEmpty());
        QVERIFY(result.md5_checksum.isEmpty());
        QCOMPARE(result.file_size, qint64(0));
        const QStringList& events = bench.timeline.events;
        QCOMPARE(events.last(), "0/0 " + *result.error_message);
        QCOMPARE(events.mid(events.size() - 1 - last_reports.size(), last_reports.size()),
                 last_reports);

        // Nothing is removed: the set stays with whatever had been written.
        const QString set = bench.only_set();
        QVERIFY(!set.isEmpty());
        const QString image_path = QDir(set).filePath("firmware_full.bin");
        const QByteArray bytes = read_all(image_path);
        if (image == "none") {
            QCOMPARE(backup_sets(set) + QDir(set).entryList(QDir::Files), QStringList{});
        } else if (image == "empty") {
            QVERIFY(QFile::exists(image_path));
            QCOMPARE(bytes.size(), 0);
        } else if (image == "partial") {
            QCOMPARE(bytes, bench.device->flash.left(4096));
        } else if (image == "complete") {
            QCOMPARE(bytes, bench.device->flash);
        } else if (image == "corrupt") {
            QCOMPARE(bytes.size(), bench.device->flash.size());
            QVERIFY(bytes != bench.device->flash);
        }
        QCOMPARE(QFileInfo(QDir(set).filePath("backup_info.txt")).isFile(), info_written);
        // The failure says what it left, after its reason.
        const qint64 image_bytes = image == "none"      ? -1
                                   : image == "empty"   ? 0
                                   : image == "partial" ? 4096
                                                        : 8193;
        QVERIFY2(
            result.error_message->endsWith("\n\n" + left_in(set, image_bytes, fault == "info")),
            qPrintable(*result.error_message));
        QCOMPARE(bench.control.stopped(), fault.startsWith("stop"));
        QCOMPARE(bench.control.phase(), Phase::Failed);
        if (fault.startsWith("stop")) {
            QCOMPARE(bench.device->calls().filter("open").size(), 1);
            QVERIFY(!bench.timeline.events.contains("pause 1500"));
            QCOMPARE(bench.device->calls().contains("start_stub"), fault == "stop reading");
            QCOMPARE(bench.device->calls().filter("read_region").size(),
                     fault == "stop reading" ? 1 : 0);
        }
        // A session that was opened is closed after a reset into the firmware.
        const QStringList calls = bench.device->calls();
        if (calls.contains("resync")) {
            QVERIFY(calls.last().endsWith("close"));
            QVERIFY(calls.at(calls.size() - 2).endsWith("hard_reset"));
        }
    }

    // A volume or quota that limits file sizes: the failure names the cause.
    void image_beyond_a_file_size_limit() {
        Bench bench;
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 6000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const BackupResult result = bench.run();
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous_handler);

        QVERIFY(!result.success);
        QVERIFY2(result.error_message->startsWith("Backup failed: Failed to write "),
                 qPrintable(*result.error_message));
        QVERIFY2(result.error_message->section("\n\n", 0, 0)
                     .endsWith("firmware_full.bin: File too large"),
                 qPrintable(*result.error_message));
        // What fitted stays, as after any failure while reading, and the failure says so.
        const QByteArray partial = read_all(QDir(bench.only_set()).filePath("firmware_full.bin"));
        QCOMPARE(partial.size(), 6000);
        QCOMPARE(partial, bench.device->flash.left(6000));
        QVERIFY2(result.error_message->endsWith("\n\n" + left_in(bench.only_set(), 6000)),
                 qPrintable(*result.error_message));
    }

    void chip_info_without_flash_size_or_mac() {
        Bench bench(4194304);
        const BackupResult result = bench.run(QVariantMap{{"chip_type", "ESP32"}});
        QVERIFY(result.success);
        QCOMPARE(result.file_size, qint64(4194304));
        QCOMPARE(bench.timeline.events.size(), 6 + 1024 + 2);
        QCOMPARE(bench.timeline.events.at(6), "4096/4194304 Reading flash: 4.0 KB / 4.0 MB (0.1%)");
        QCOMPARE(read_all(result.backup_path), bench.device->flash);
        QVERIFY(QRegularExpression("/unknown_\\d{8}_\\d{6}$").match(bench.only_set()).hasMatch());
        const auto info = bench.manager->read_backup_info(bench.only_set());
        QCOMPARE(info->value("MAC Address"), "Unknown");
        QCOMPARE(info->value("Flash Size"), "4MB (4194304 bytes)");
    }

    void unusable_flash_size_fails_before_connecting_data() {
        QTest::addColumn<QVariant>("size");
        QTest::newRow("zero") << QVariant(0);
        QTest::newRow("negative") << QVariant(-4096);
        QTest::newRow("text") << QVariant("big");
    }
    void unusable_flash_size_fails_before_connecting() {
        QFETCH(QVariant, size);
        Bench bench;
        QVariantMap chip = CHIP;
        chip["flash_size"] = size;
        const BackupResult result = bench.run(chip);
        QVERIFY(!result.success);
        QVERIFY(result.error_message->startsWith("Backup failed: Invalid flash size"));
        QVERIFY(result.error_message->endsWith("\n\n" + NOTHING_LEFT));
        QCOMPARE(bench.device->calls(), QStringList{});
        QCOMPARE(backup_sets(bench.dir.path()), QStringList{});
    }

    // A root that cannot be made leaves nothing, and says so.
    void uncreatable_root_leaves_nothing() {
        Bench bench;
        QVERIFY(write_all(bench.dir.filePath("file"), "in the way"));
        bench.manager->set_output_directory(bench.dir.filePath("file/root"));
        const BackupResult result = bench.run();
        QVERIFY(!result.success);
        QVERIFY2(result.error_message->startsWith("Backup failed: Cannot create folder " +
                                                  bench.dir.filePath("file/root")),
                 qPrintable(*result.error_message));
        QVERIFY(result.error_message->endsWith("\n\n" + NOTHING_LEFT));
        QCOMPARE(bench.device->calls(), QStringList{});
    }

    // Each phase is entered before its first report; a stop asked in Verifying comes too late
    // and the backup completes.
    void phases_come_before_their_reports() {
        Bench bench;
        log_phases(bench.control, bench.timeline);
        const BackupResult result = bench.run(CHIP, 115200, "Calculating checksum...");
        QVERIFY(result.success);
        QVERIFY(!bench.control.stopped());
        QCOMPARE(phases_with_first_reports(bench.timeline.events),
                 (QStringList{"phase Connecting | 0/8193 Connecting to device...",
                              "phase Stub | 0/8193 Uploading flash reader stub...",
                              "phase Reading | 0/8193 Reading flash memory (fast mode)...",
                              "phase Verifying | 8193/8193 Calculating checksum...",
                              "phase Done | 8193/8193 Backup complete!"}));
        // Without the stub, the direct path's note belongs to the stub's phase.
        Bench direct;
        direct.device->refuse_stub = true;
        log_phases(direct.control, direct.timeline);
        QVERIFY(direct.run().success);
        QVERIFY(phases_with_first_reports(direct.timeline.events)
                    .contains("phase Reading | 4096/8193 Reading flash: 4.0 KB / 8.0 KB (50.0%)"));
    }

    // A set already under the name this backup would take is never written into: the next free
    // suffix is taken, one line says so, and the older set stays byte for byte.
    void existing_set_name_takes_the_next_free_suffix_data() {
        QTest::addColumn<QString>("in_the_way");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("a complete set") << "set"
                                        << "_2";
        QTest::newRow("a set and its _2") << "set and _2"
                                          << "_3";
        QTest::newRow("a file of that name") << "file"
                                             << "_2";
        QTest::newRow("a dangling link of that name") << "link"
                                                      << "_2";
    }
    void existing_set_name_takes_the_next_free_suffix() {
        QFETCH(QString, in_the_way);
        QFETCH(QString, suffix);
        Bench bench;
        // Every name the next seconds could give, so the backup meets one whenever it runs.
        const QDateTime now = QDateTime::currentDateTime();
        QStringList taken;
        for (int second = 0; second < 30; ++second) {
            const QString name =
                "aa_bb_cc_01_02_03_" + now.addSecs(second).toString("yyyyMMdd_HHmmss");
            const QString path = bench.dir.filePath(name);
            if (in_the_way == "file") {
                QVERIFY(write_all(path, "not a set"));
            } else if (in_the_way == "link") {
                QVERIFY(QFile::link(bench.dir.filePath("nowhere"), path));
            } else {
                QVERIFY(QDir().mkpath(path));
                QVERIFY(write_all(path + "/firmware_full.bin", "older image"));
                QVERIFY(write_all(path + "/backup_info.txt", "older information"));
                if (in_the_way == "set and _2") {
                    QVERIFY(QDir().mkpath(path + "_2"));
                    QVERIFY(write_all(path + "_2/firmware_full.bin", "older image 2"));
                }
            }
            taken << name;
        }
        const BackupResult result = bench.run();
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        const QString set = QFileInfo(result.backup_path).path();
        const QString base = QFileInfo(set).fileName().chopped(suffix.size());
        QCOMPARE(QFileInfo(set).fileName(), base + suffix);
        QVERIFY(taken.contains(base));
        QCOMPARE(read_all(result.backup_path), bench.device->flash);
        const QString line = "0/8193 A backup folder named " + base +
                             " already exists; this backup goes into a new folder, " + base +
                             suffix + ", and leaves that one as it is.";
        QCOMPARE(bench.timeline.events.first(), line);
        QCOMPARE(bench.timeline.events.count(line), 1);
        for (const QString& name : taken) {
            const QString path = bench.dir.filePath(name);
            if (in_the_way == "file") {
                QCOMPARE(read_all(path), "not a set");
            } else if (in_the_way == "link") {
                QVERIFY(QFileInfo(path).isSymLink());
                QVERIFY(!QFileInfo::exists(bench.dir.filePath("nowhere")));
            } else {
                QCOMPARE(read_all(path + "/firmware_full.bin"), "older image");
                QCOMPARE(read_all(path + "/backup_info.txt"), "older information");
                if (in_the_way == "set and _2") {
                    QCOMPARE(read_all(path + "_2/firmware_full.bin"), "older image 2");
                    QVERIFY(!QFileInfo::exists(path + "_2/backup_info.txt"));
                }
            }
        }
    }

    // Backups of two devices started together in one root: each has a folder of its own, even
    // within one second.
    void backups_at_the_same_time_never_share_a_folder() {
        QTemporaryDir root;
        constexpr int RUNS = 4;
        std::vector<std::shared_ptr<FakeDevice>> devices;
        std::vector<std::unique_ptr<BackupManager>> managers;
        for (int i = 0; i < RUNS; ++i) {
            devices.push_back(std::make_shared<FakeDevice>());
            devices.back()->flash = pattern(8193, quint32(i + 1));
            managers.push_back(
                std::make_unique<BackupManager>(root.path(), scripted_factory(devices.back())));
        }
        std::vector<BackupResult> results(RUNS);
        std::vector<std::thread> threads;
        for (int i = 0; i < RUNS; ++i) {
            threads.emplace_back([&, i] {
                results[std::size_t(i)] = managers[std::size_t(i)]->backup_flash(PORT, CHIP);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        QSet<QString> folders;
        for (int i = 0; i < RUNS; ++i) {
            const BackupResult& result = results[std::size_t(i)];
            QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
            QCOMPARE(read_all(result.backup_path), devices[std::size_t(i)]->flash);
            folders.insert(QFileInfo(result.backup_path).path());
        }
        QCOMPARE(folders.size(), RUNS);
    }

    // An image holds the device's NVS (Wi-Fi passwords, keys): the set is the owner's alone,
    // whatever the umask, from its creation on. A root made for it is private too; a root the
    // user already has keeps its mode.
    void backups_are_private_data() {
        QTest::addColumn<bool>("new_root");
        QTest::newRow("root made by the backup") << true;
        QTest::newRow("root the user has") << false;
    }
    void backups_are_private() {
        QFETCH(bool, new_root);
        Bench bench;
        const NoUmask no_umask;
        const QString root = bench.dir.filePath("root");
        if (!new_root) {
            QVERIFY(QDir().mkdir(root));
            QVERIFY(QFile::setPermissions(root, QFile::Permissions(0x7755)));
        }
        bench.manager->set_output_directory(root);
        const BackupResult result = bench.run();
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QCOMPARE(mode_of(root), new_root ? 0700 : 0755);
        QCOMPARE(mode_of(QFileInfo(result.backup_path).path()), 0700);
        QCOMPARE(mode_of(result.backup_path), 0600);
        QCOMPARE(mode_of(result.info_path), 0600);
        // So are the leftovers of a failed backup.
        bench.device->failures["read_region"] = "Read timed out";
        const BackupResult failed = bench.run();
        QVERIFY(!failed.success);
        QStringList sets = backup_sets(root);
        sets.removeAll(QFileInfo(QFileInfo(result.backup_path).path()).fileName());
        QCOMPARE(sets.size(), 1);
        QCOMPARE(mode_of(QDir(root).filePath(sets.first())), 0700);
        QCOMPARE(mode_of(QDir(root).filePath(sets.first() + "/firmware_full.bin")), 0600);
    }

    // A manager made on a root that does not exist yet makes it private.
    void a_new_default_root_is_private() {
        QTemporaryDir dir;
        const NoUmask no_umask;
        const QString root = dir.filePath("Documents/OrvantaBackups");
        BackupManager manager(root, scripted_factory(std::make_shared<FakeDevice>()));
        QCOMPARE(mode_of(root), 0700);
    }

    void without_callback_nothing_is_reported() {
        Bench bench;
        const BackupResult result = bench.manager->backup_flash(PORT, CHIP);
        QVERIFY(result.success);
        QCOMPARE(read_all(result.backup_path), bench.device->flash);
    }

    void output_directory_replaced_between_backups() {
        Bench bench;
        QTemporaryDir other;
        bench.manager->set_output_directory(other.filePath("new/root"));
        const BackupResult result = bench.run();
        QVERIFY(result.success);
        QVERIFY(result.backup_path.startsWith(other.filePath("new/root/aa_bb_cc_01_02_03_")));
        QCOMPARE(backup_sets(bench.dir.path()), QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestBackupFlash)
#include "test_backup_flash.moc"
