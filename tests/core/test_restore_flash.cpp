// The flash restore against a scripted session: the MAC check and the image checks that refuse
// before the port is opened, every report and phase in order, numbered blocks, stop requests,
// what a failure says of the device, the check that the flash holds the image, and the restart
// into the restored firmware.

#include "core/backup_manager.h"
#include "core_test_helpers.h"
#include "scripted_session.h"
#include "stdout_capture.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;

namespace {

const QString PORT = "/dev/ttyFAKE";
const QString MAC = "aa:bb:cc:01:02:03";

QVariantMap chip(const QString& mac = MAC, qint64 flash_size = 65536) {
    return QVariantMap{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                       {"mac_address", mac},
                       {"flash_size", flash_size},
                       {"crystal_freq", 40}};
}

QString mismatch(const QString& device, const QString& backup) {
    return "MAC address mismatch!\n\nDevice MAC:  " + device + "\nBackup MAC:  " + backup +
           "\n\nThis backup cannot be restored to this device.\nRestoring to wrong device may "
           "brick it!";
}

const QString UNCHANGED = "The device's flash was not changed: its firmware starts again when "
                          "the device is reset or replugged.";
const QString ERASED = "The device's flash was erased, so the device holds no working firmware "
                       "now. Running the restore again repairs it.";

// The scripted stub erases the whole chip before a write, as the real stub does without the
// region-by-region restore: the policy says so, so that the core's account of the device is
// the double's.
LinkPolicy whole_chip_erase() {
    LinkPolicy policy;
    policy.skip_unchanged = false;
    return policy;
}

struct Bench {
    QTemporaryDir dir;
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    Timeline timeline;
    OperationControl control;
    std::unique_ptr<BackupManager> manager;
    QString image_path;

    // A backup set holding `image` and an information file recording `mac` and its digest.
    explicit Bench(const QByteArray& image = pattern(4097), const QString& mac = MAC) {
        manager = std::make_unique<BackupManager>(
            dir.path(), scripted_factory(device, whole_chip_erase()), whole_chip_erase());
        QDir(dir.path()).mkdir("set");
        image_path = dir.filePath("set/firmware_full.bin");
        write_all(image_path, image);
        manager->_create_backup_info(dir.filePath("set/backup_info.txt"), chip(mac), image_path,
                                     image.size(), calculate_md5_of(image), PORT);
    }
    static QString calculate_md5_of(const QByteArray& bytes) {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
    }
    // `stop_at`: the report at which a stop is asked.
    bool run(const QVariantMap& facts = chip(), bool skip_mac_check = false,
             const QString& stop_at = {}) {
        return manager
            ->restore_flash(PORT, image_path, facts, stopping_at(timeline, control, stop_at),
                            115200, skip_mac_check, &control)
            .restored;
    }
};

// Replaces the line `from` of the bench's backup_info.txt with `to`.
void edit_info(Bench& bench, const QString& from, const QString& to) {
    const QString path = bench.dir.filePath("set/backup_info.txt");
    QString text = QString::fromUtf8(read_all(path));
    QVERIFY(text.contains(from + "\n"));
    text.replace(from + "\n", to.isEmpty() ? QString() : to + "\n");
    write_all(path, text.toUtf8());
}

} // namespace

class TestRestoreFlash : public QObject {
    Q_OBJECT

private slots:
    void restore_writes_verifies_and_restarts() {
        Bench bench;
        QCOMPARE(bench.manager->check_restore_image(bench.image_path, chip()), std::nullopt);
        QVERIFY(bench.run());
        QCOMPARE(
            bench.timeline.events,
            (QStringList{
                "0/0 Verifying device MAC address...",
                QString::fromUtf8("0/0 \u2713 MAC verified: aa:bb:cc:01:02:03"),
                "0/4097 Connecting to device...", "0/4097 Uploading flash writer stub...",
                "0/4097 Erasing flash (fast mode)...", "0/4097 Erasing flash...",
                "0/4097 Writing firmware...", "4096/4097 Writing: 4.0 KB / 4.0 KB (100.0%)",
                "4097/4097 Writing: 4.0 KB / 4.0 KB (100.0%)", "4097/4097 Restore complete!"}));
        QCOMPARE(bench.device->calls(),
                 (QStringList{"open /dev/ttyFAKE 5 115200", "resync", "read_factory_mac",
                              "start_stub", "stub.erase_all", "stub.begin_write 0 4097",
                              "stub.write_block 4096 0", "stub.write_block 1 1", "stub.end_write",
                              "stub.flash_md5 0 4097", "stub.hard_reset", "stub.close"}));
        QCOMPARE(bench.device->flash.left(4097), read_all(bench.image_path));
        QCOMPARE(bench.device->flash.mid(4097), QByteArray(65536 - 4097, char(0xFF)));
    }

    // The set's device notes are told before the device is touched.
    void device_notes_are_told() {
        Bench bench;
        write_all(bench.dir.filePath("set/device_notes.txt"),
                  "Orvanta Firmware Backup - device notes\nFlash Encryption: on: the image is "
                  "encrypted with this chip's own key and works on this device alone\n");
        QVERIFY(bench.run());
        QCOMPARE(bench.timeline.events.at(2),
                 "0/4097 Device note of this backup: Flash Encryption: on: the image is "
                 "encrypted with this chip's own key and works on this device alone");
        QCOMPARE(bench.timeline.events.at(3), "0/4097 Connecting to device...");
    }

    void four_megabytes_are_1024_numbered_blocks() {
        Bench bench(pattern(4194304));
        bench.device->flash = QByteArray(4194304, char(0xFF));
        QVERIFY(bench.run(chip(MAC, 4194304)));
        QStringList writes;
        for (const QString& call : bench.device->calls()) {
            if (call.startsWith("stub.write_block")) {
                writes << call;
            }
        }
        QCOMPARE(writes.size(), 1024);
        QCOMPARE(writes.first(), "stub.write_block 4096 0");
        QCOMPARE(writes.last(), "stub.write_block 4096 1023");
        QCOMPARE(bench.timeline.events.at(7), "4096/4194304 Writing: 4.0 KB / 4.0 MB (0.1%)");
        QCOMPARE(bench.device->flash, read_all(bench.image_path));
    }

    // Without the stub the ROM loader answers: it erases the whole flash with FLASH_BEGIN and
    // writes the image in its own blocks, slowly, and the restore ends with the image in place.
    void stub_refused_restores_through_the_rom() {
        Bench bench;
        bench.device->refuse_stub = true;
        bench.device->flash = pattern(65536, 7);
        QVERIFY(bench.run());
        QCOMPARE(bench.timeline.events.mid(3, 4),
                 (QStringList{"0/4097 Uploading flash writer stub...",
                              "0/4097 Stub upload failed, using direct mode (slower)...",
                              "0/4097 Erasing flash...", "0/4097 Writing firmware..."}));
        QCOMPARE(bench.timeline.events.last(), "4097/4097 Restore complete!");
        QCOMPARE(
            bench.device->calls().mid(4),
            (QStringList{"erase_all", "begin_write 0 4097", "write_block 4096 0", "write_block 1 1",
                         "end_write", "flash_md5 0 4097", "hard_reset", "close"}));
        QByteArray expected(65536, char(0xFF));
        expected.replace(0, 4097, pattern(4097));
        QCOMPARE(bench.device->flash, expected);
    }

    // Through the stub with the default policy only the changed regions are written, and the
    // chip's digests that come back from the write are checked against the image by the core:
    // one that differs is no proof, and the chip is asked for the digest of the image's range.
    void changed_regions_restore_is_checked_against_the_image_data() {
        QTest::addColumn<bool>("corrupt");
        QTest::newRow("the chip's digests show the image") << false;
        QTest::newRow("bytes changed on the way into the flash") << true;
    }
    void changed_regions_restore_is_checked_against_the_image() {
        QFETCH(bool, corrupt);
        Bench bench;
        bench.manager =
            std::make_unique<BackupManager>(bench.dir.path(), scripted_factory(bench.device));
        bench.device->flash = pattern(65536, 7);
        if (corrupt) {
            bench.device->corrupt_write_offset = 4000;
        }
        QCOMPARE(bench.run(), !corrupt);
        const QStringList calls = bench.device->calls().mid(4);
        QVERIFY(!calls.join(' ').contains("erase_all"));
        QCOMPARE(calls.mid(0, 2),
                 (QStringList{"stub.write_image 0 4097", "stub.flash_md5 0 65536"}));
        QCOMPARE(bench.timeline.events.mid(6, 3),
                 (QStringList{"0/4097 Writing firmware...",
                              "4096/4097 Writing: 4.0 KB / 4.0 KB (100.0%)",
                              "4097/4097 Writing: 4.0 KB / 4.0 KB (100.0%)"}));
        if (corrupt) {
            QCOMPARE(calls.mid(2),
                     (QStringList{"stub.flash_md5 0 4097", "stub.flash_md5 0 4097", "stub.close"}));
            QVERIFY2(bench.timeline.events.last().startsWith(
                         "0/0 Restore failed: The flash does not match the image after writing"),
                     qPrintable(bench.timeline.events.last()));
            return;
        }
        QCOMPARE(calls.mid(2), (QStringList{"stub.hard_reset", "stub.close"}));
        QByteArray expected(65536, char(0xFF));
        expected.replace(0, 4097, pattern(4097));
        QCOMPARE(bench.device->flash, expected);
    }

    // What the core takes as the chip's proof of a target: digests that cover it from 0 without
    // a gap, each matching; past the target's end the flash is to be erased.
    void write_proof_shows_data() {
        QTest::addColumn<QList<quint32>>("ranges"); // offset, length pairs
        QTest::addColumn<int>("damaged");           // the digest to damage; -1: none
        QTest::addColumn<bool>("shows");
        using R = QList<quint32>;
        QTest::newRow("whole flash in one") << R{0, 65536} << -1 << true;
        QTest::newRow("regions out of order") << R{32768, 32768, 0, 32768} << -1 << true;
        QTest::newRow("ends inside the erased rest") << R{0, 4096, 4096, 61440} << -1 << true;
        QTest::newRow("no digests") << R{} << -1 << false;
        QTest::newRow("a gap") << R{0, 4096, 8192, 57344} << -1 << false;
        QTest::newRow("short of the target") << R{0, 4096} << -1 << false;
        QTest::newRow("overlapping") << R{0, 4096, 2048, 63488} << -1 << false;
        QTest::newRow("one digest differs") << R{0, 4096, 4096, 61440} << 1 << false;
    }
    void write_proof_shows() {
        QFETCH(QList<quint32>, ranges);
        QFETCH(int, damaged);
        QFETCH(bool, shows);
        const QByteArray target = pattern(5000, 4);
        QByteArray flash(65536, char(0xFF));
        flash.replace(0, target.size(), target);
        WriteProof proof;
        for (qsizetype i = 0; i + 1 < ranges.size(); i += 2) {
            QByteArray md5 = QCryptographicHash::hash(flash.mid(ranges[i], ranges[i + 1]),
                                                      QCryptographicHash::Md5);
            if (damaged == int(i / 2)) {
                md5[0] = char(~md5[0]);
            }
            proof.digests.push_back({ranges[i], ranges[i + 1], md5});
        }
        QCOMPARE(proof.shows(target), shows);
    }

    void mac_in_other_letter_case_passes() {
        Bench bench(pattern(100), "AA:BB:CC:01:02:03");
        QVERIFY(bench.run(chip("aa:bb:cc:01:02:03")));
    }

    void skip_mac_check_starts_with_connecting() {
        Bench bench;
        QFile::remove(bench.dir.filePath("set/backup_info.txt"));
        QVERIFY(bench.run(chip("11:22:33:44:55:66"), true));
        QCOMPARE(bench.timeline.events.first(), "0/4097 Connecting to device...");
    }

    // Each refusal comes before the port is opened and reports like the MAC mismatch.
    void refusals_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("text"); // the start of the refusal text
        QTest::newRow("other device") << "other mac" << mismatch("aa:bb:cc:01:02:03", MAC);
        // A set that records no device at all is not another device's backup: the text names
        // the file's fault, not a mismatch.
        QTest::newRow("no information file") << "no info"
                                             << "There is no backup_info.txt next to the image in ";
        QTest::newRow("unreadable information file")
            << "binary info"
            << "The backup_info.txt next to the image cannot be read: ";
        // A file that reads but records no MAC says so, and what to do.
        const QString no_mac = mismatch("aa:bb:cc:01:02:03", "Unknown") +
                               "\n\nThe backup_info.txt in %1 records no MAC Address, so nothing "
                               "says which device the image came from. Choose a backup set "
                               "whose backup_info.txt records this device's MAC address, or put "
                               "back the backup_info.txt that was written with this image.";
        QTest::newRow("empty information file")
            << "empty info"
            << "backup_info.txt is empty: nothing in %1 records which device the image came "
               "from. The image cannot be checked against this device, so it is not restored. "
               "Put back the backup_info.txt that was written with this image, or choose another "
               "backup set of this device.";
        QTest::newRow("information file without its MAC lines") << "no mac lines" << no_mac;
        QTest::newRow("MAC recorded as Unknown")
            << "unknown mac"
            << mismatch("aa:bb:cc:01:02:03", "Unknown") +
                   "\n\nThe backup_info.txt in %1 records the MAC Address as Unknown: the "
                   "backup was made without the device's MAC address, so it belongs to no "
                   "device. Make a new backup of this device to restore later.";
        QTest::newRow("device facts without a MAC") << "no device mac" << mismatch("", MAC);
        QTest::newRow("empty image") << "empty"
                                     << "The image file firmware_full.bin is empty.";
        QTest::newRow("image larger than the flash")
            << "too large"
            << "The image (65537 bytes) is larger than the device's flash (65536 bytes)";
        QTest::newRow("a huge file picked by mistake")
            << "huge"
            << "The image (6442450944 bytes) is larger than the device's flash (65536 bytes)";
        QTest::newRow("a huge file, flash size unknown")
            << "huge, no flash size"
            << "The image (6442450944 bytes) is too large for any flash chip.";
        QTest::newRow("image changed since the backup") << "changed"
                                                        << "The image's MD5 ";
        QTest::newRow("image changed, MAC check skipped") << "changed, skip"
                                                          << "The image's MD5 ";
        const QString size_text = "The image's size of %1 bytes differs from the Backup Size %2 "
                                  "recorded in backup_info.txt: the image file is damaged or "
                                  "was changed.";
        QTest::newRow("image shorter than its Backup Size")
            << "shorter" << size_text.arg(4096).arg("4097 bytes");
        QTest::newRow("image longer than its Backup Size")
            << "longer" << size_text.arg(4098).arg("4097 bytes");
        QTest::newRow("Backup Size that is no size")
            << "size garbled" << size_text.arg(4097).arg("lots");
        QTest::newRow("image shorter, MAC check skipped")
            << "shorter, skip" << size_text.arg(4096).arg("4097 bytes");
    }
    void refusals() {
        QFETCH(QString, setup);
        QFETCH(QString, text);
        QByteArray image = pattern(4097);
        QString backup_mac = MAC;
        if (setup == "other mac") {
            backup_mac = "aa:bb:cc:01:02:03";
        }
        if (setup == "empty") {
            image.clear();
        } else if (setup == "too large") {
            image = pattern(65537);
        }
        Bench bench(image, backup_mac);
        QVariantMap facts = chip();
        if (setup == "other mac") {
            facts = chip("aa:bb:cc:01:02:03");
            bench.manager->_create_backup_info(bench.dir.filePath("set/backup_info.txt"),
                                               chip("11:11:11:11:11:11"), bench.image_path,
                                               image.size(), Bench::calculate_md5_of(image), PORT);
            text = mismatch("aa:bb:cc:01:02:03", "11:11:11:11:11:11");
        } else if (setup == "no info") {
            QFile::remove(bench.dir.filePath("set/backup_info.txt"));
        } else if (setup == "binary info") {
            write_all(bench.dir.filePath("set/backup_info.txt"), QByteArray("MAC\0", 4));
        } else if (setup == "empty info") {
            write_all(bench.dir.filePath("set/backup_info.txt"), {});
        } else if (setup == "no mac lines") {
            edit_info(bench, "MAC Address: " + MAC, ""); // and the indented one
            QVERIFY(!read_all(bench.dir.filePath("set/backup_info.txt")).contains("MAC Address"));
        } else if (setup == "unknown mac") {
            QVariantMap without_mac = chip();
            without_mac.remove("mac_address");
            bench.manager->_create_backup_info(bench.dir.filePath("set/backup_info.txt"),
                                               without_mac, bench.image_path, image.size(),
                                               Bench::calculate_md5_of(image), PORT);
        } else if (setup == "no device mac") {
            facts.remove("mac_address");
        } else if (setup.startsWith("huge")) {
            // Sparse: refused from its size, never read into memory.
            QFile file(bench.image_path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            if (!file.resize(qint64(6) << 30)) {
                QSKIP("this file system cannot hold a sparse 6 GB file");
            }
            file.close();
            if (setup.endsWith("no flash size")) {
                facts.remove("flash_size");
            }
        } else if (setup.startsWith("changed")) {
            QByteArray changed = image;
            changed[10] = char(~changed[10]);
            write_all(bench.image_path, changed);
        } else if (setup.startsWith("shorter")) {
            write_all(bench.image_path, image.left(4096));
        } else if (setup == "longer") {
            write_all(bench.image_path, image + "x");
        } else if (setup == "size garbled") {
            edit_info(bench, "Backup Size: 4097 bytes", "Backup Size: lots");
        }
        if (text.contains("%1")) {
            text = text.arg(QDir::toNativeSeparators(bench.dir.filePath("set")));
        }
        StdoutCapture capture;
        const bool restored = bench.run(facts, setup.endsWith("skip"));
        const auto check = bench.manager->check_restore_image(bench.image_path, facts);
        capture.lines();

        QVERIFY(!restored);
        QCOMPARE(bench.device->calls(), QStringList{});
        const QStringList& events = bench.timeline.events;
        QVERIFY(events.size() >= 2);
        const QString refusal = events.at(events.size() - 2);
        const QString failure = events.last();
        QVERIFY2(refusal.startsWith("0/0 Error: " + text), qPrintable(refusal));
        if (setup == "other mac" || setup == "empty info" || setup == "no mac lines" ||
            setup == "unknown mac") {
            QCOMPARE(refusal, "0/0 Error: " + text); // nothing follows the file's problem
        }
        QCOMPARE(failure, "0/0 Restore failed: " + refusal.mid(QString("0/0 Error: ").size()));
        // The same check is offered to callers that refuse before asking the user.
        const bool image_check = setup == "empty" || setup == "too large" ||
                                 setup.startsWith("changed") || setup.startsWith("huge") ||
                                 setup.startsWith("shorter") || setup == "longer" ||
                                 setup == "size garbled";
        QCOMPARE(check.has_value(), image_check);
        if (image_check) {
            QCOMPARE("0/0 Error: " + *check, refusal);
        }
        if (setup.endsWith("skip")) {
            QCOMPARE(events.size(), 2);
        } else {
            QCOMPARE(events.first(), "0/0 Verifying device MAC address...");
        }
    }

    // Records that a file edited or written elsewhere may hold, and that still describe the image.
    void accepted_records_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("MD5 Checksum in upper case")
            << "MD5 Checksum: " + Bench::calculate_md5_of(pattern(4097))
            << "MD5 Checksum: " + Bench::calculate_md5_of(pattern(4097)).toUpper();
        QTest::newRow("Backup Size without its unit") << "Backup Size: 4097 bytes"
                                                      << "Backup Size: 4097";
        QTest::newRow("no Backup Size line") << "Backup Size: 4097 bytes"
                                             << "";
        QTest::newRow("no MD5 Checksum line")
            << "MD5 Checksum: " + Bench::calculate_md5_of(pattern(4097)) << "";
    }
    void accepted_records() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        Bench bench;
        edit_info(bench, from, to);
        QCOMPARE(bench.manager->check_restore_image(bench.image_path, chip()), std::nullopt);
        QVERIFY(bench.run());
        QCOMPARE(bench.device->flash.left(4097), pattern(4097));
    }

    void missing_image_fails_without_opening_the_port() {
        Bench bench;
        QFile::remove(bench.image_path);
        QVERIFY(!bench.run(chip(), true));
        QCOMPARE(bench.device->calls(), QStringList{});
        QVERIFY(bench.timeline.events.last().startsWith("0/0 Restore failed: Image file "));
        QVERIFY(bench.manager->check_restore_image(bench.image_path, chip())
                    ->startsWith("Image file "));
    }

    void device_failures_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("last_call_before_close");
        QTest::newRow("connect") << "open"
                                 << "Restore failed: Port is busy"
                                 << "";
        QTest::newRow("resync") << "resync"
                                << "Restore failed: No answer"
                                << "resync";
        QTest::newRow("another board on the port than the one checked")
            << "swapped"
            << "Restore failed: The device on /dev/ttyFAKE is not the one that was read"
            << "read_factory_mac";
        QTest::newRow("erase") << "erase_all"
                               << "Restore failed: Erase refused"
                               << "stub.erase_all";
        QTest::newRow("write") << "write_block"
                               << "Restore failed: Write failed at sector 0"
                               << "stub.write_block 4096 0";
        QTest::newRow("end") << "end_write"
                             << "Restore failed: End refused"
                             << "stub.end_write";
        QTest::newRow("bytes changed on the way into the flash")
            << "corrupt"
            << "Restore failed: The flash does not match the image after writing"
            << "stub.flash_md5 0 4097";
    }
    void device_failures() {
        QFETCH(QString, operation);
        QFETCH(QString, text);
        QFETCH(QString, last_call_before_close);
        Bench bench;
        const QMap<QString, QString> errors{{"resync", "No answer"},
                                            {"erase_all", "Erase refused"},
                                            {"write_block", "Write failed at sector 0"},
                                            {"end_write", "End refused"}};
        if (operation == "open") {
            bench.device->open_errors = {"Port is busy"};
        } else if (operation == "swapped") {
            bench.device->mac = QByteArray::fromHex("112233445566");
        } else if (operation == "corrupt") {
            bench.device->corrupt_write_offset = 4000;
        } else {
            bench.device->failures[operation] = errors.value(operation);
        }
        QVERIFY(!bench.run());
        QVERIFY2(bench.timeline.events.last().startsWith("0/0 " + text),
                 qPrintable(bench.timeline.events.last()));
        QVERIFY(!bench.timeline.events.join('\n').contains("Restore complete!"));
        const QStringList calls = bench.device->calls();
        QVERIFY(!calls.join(' ').contains("hard_reset"));
        if (!last_call_before_close.isEmpty()) {
            QCOMPARE(calls.at(calls.size() - 2), last_call_before_close);
            QVERIFY(calls.last().endsWith("close"));
        }
    }

    // An error from the caller's progress callback while the stub starts is no failed stub: the
    // restore ends before the erase instead of going on in direct mode.
    void callback_error_at_the_stub_is_no_direct_mode() {
        Bench bench;
        bench.device->flash = pattern(65536, 7);
        const ProgressCallback record = bench.timeline.progress();
        QVERIFY(!bench.manager->restore_flash(
            PORT, bench.image_path, chip(), [&](qint64 done, qint64 total, const QString& message) {
                record(done, total, message);
                if (message == "Erasing flash (fast mode)...")
                    throw std::runtime_error("callback failed");
            }));
        QVERIFY(!bench.timeline.events.join('\n').contains("direct mode"));
        QVERIFY(!bench.device->calls().join(' ').contains("erase_all"));
        QCOMPARE(bench.device->flash, pattern(65536, 7));
    }

    // A failure says what it left on the device from what the session changed: a flash it
    // never changed is said to be unchanged, never erased. The scripted erase is refused before
    // it reaches the flash.
    void failure_says_whether_the_flash_changed_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("note");
        QTest::newRow("connect") << "open" << UNCHANGED;
        QTest::newRow("resync") << "resync" << UNCHANGED;
        QTest::newRow("chip lost while the stub starts") << "start_stub" << UNCHANGED;
        QTest::newRow("erase refused") << "erase_all" << UNCHANGED;
        QTest::newRow("write") << "write_block" << ERASED;
        QTest::newRow("digest") << "flash_md5" << ERASED;
        QTest::newRow("erase refused, ROM") << "rom erase_all" << UNCHANGED;
        QTest::newRow("write, ROM") << "rom write_block" << ERASED;
    }
    void failure_says_whether_the_flash_changed() {
        QFETCH(QString, operation);
        QFETCH(QString, note);
        Bench bench;
        bench.device->flash = pattern(65536, 7);
        if (operation.startsWith("rom ")) {
            bench.device->refuse_stub = true;
            operation = operation.mid(4);
        }
        if (operation == "open") {
            bench.device->open_errors = {"Line fault"};
        } else if (operation == "start_stub") {
            bench.device->on_call = [](const QString& name) {
                if (name == "start_stub")
                    throw BootloaderError(ErrorKind::LinkLost, "Line fault");
            };
        } else if (operation == "erase_all") {
            // Refused unread, as a chip refuses a command it does not take: nothing erased.
            bench.device->failures[operation] = Fault(ErrorKind::Unsupported, "Line fault");
        } else {
            bench.device->failures[operation] = "Line fault";
        }
        QVERIFY(!bench.run());
        const QString last = bench.timeline.events.last();
        QCOMPARE(last, "0/0 Restore failed: Line fault. " + note);
        QCOMPARE(bench.device->flash_changed, note == ERASED);
        if (note == UNCHANGED) {
            QCOMPARE(bench.device->flash, pattern(65536, 7));
        }
    }

    // Each phase is entered before its first report; Erasing comes before the report in front
    // of the first call that may change the flash.
    void phases_come_before_their_reports() {
        Bench bench;
        log_phases(bench.control, bench.timeline);
        QVERIFY(bench.run());
        QCOMPARE(phases_with_first_reports(bench.timeline.events),
                 (QStringList{"phase Connecting | 0/0 Verifying device MAC address...",
                              "phase Stub | 0/4097 Uploading flash writer stub...",
                              "phase Erasing | 0/4097 Erasing flash...",
                              "phase Writing | 0/4097 Writing firmware...",
                              "phase Verifying | phase Done",
                              "phase Done | 4097/4097 Restore complete!"}));
        QVERIFY(!bench.control.stopped());
    }

    // A stop before the first change leaves the flash as it was; one during the writes comes
    // at the next 64 KiB boundary of the image, with the region being written finished, and
    // says what the device holds; one after the writes comes too late.
    void stop_requests_data() {
        QTest::addColumn<bool>("rom");
        QTest::addColumn<QString>("stop_at");
        QTest::addColumn<qint64>("written"); // image bytes on the device; -1: flash unchanged
        QTest::addColumn<QString>("text");   // the failure; empty: the restore completes
        const QString stopped = "Restore failed: The restore was stopped on request. ";
        QTest::newRow("before connecting") << false << QString::fromUtf8("\u2713 MAC verified")
                                           << qint64(-1) << stopped + "The device was not touched.";
        QTest::newRow("while the stub starts")
            << false << "Uploading flash writer stub..." << qint64(-1) << stopped + UNCHANGED;
        QTest::newRow("right before the erase")
            << false << "Erasing flash (fast mode)..." << qint64(-1) << stopped + UNCHANGED;
        const QString holds = "The device's flash now holds the first 196608 bytes of the image "
                              "(3 of its 5 64 KB regions) and, after them, erased flash, so the "
                              "device holds no working firmware until the same restore runs "
                              "again, which repairs it.";
        QTest::newRow("inside the third region")
            << false << "Writing: 160.0 KB" << qint64(196608) << stopped + holds;
        QTest::newRow("inside the third region, ROM")
            << true << "Writing: 160.0 KB" << qint64(196608) << stopped + holds;
        QTest::newRow("on a boundary")
            << false << "Writing: 192.0 KB" << qint64(196608) << stopped + holds;
        QTest::newRow("at the erase, ROM: erased at once")
            << true << "Erasing flash..." << qint64(0) << stopped + ERASED;
        QTest::newRow("after the last block")
            << false << "Writing: 319.9 KB / 319.9 KB" << qint64(327580) << QString();
    }
    void stop_requests() {
        QFETCH(bool, rom);
        QFETCH(QString, stop_at);
        QFETCH(qint64, written);
        QFETCH(QString, text);
        const QByteArray image = pattern(5 * 65536 - 100, 3);
        Bench bench(image);
        const QByteArray before = pattern(512 * 1024, 9);
        bench.device->flash = before;
        bench.device->refuse_stub = rom;
        const bool restored = bench.run(chip(MAC, 512 * 1024), false, stop_at);
        QCOMPARE(restored, text.isEmpty());
        QCOMPARE(bench.control.stopped(), !text.isEmpty());
        if (!text.isEmpty()) {
            QCOMPARE(bench.timeline.events.last(), "0/0 " + text);
            QCOMPARE(bench.control.phase(), Phase::Failed);
        }
        const QStringList writes = bench.device->calls().filter("write_block");
        if (written < 0) {
            QCOMPARE(bench.device->flash, before);
            QVERIFY(bench.device->calls().filter("erase_all").isEmpty());
            return;
        }
        QCOMPARE(writes.size(), (written + 4095) / 4096);
        QByteArray expected(before.size(), char(0xFF));
        expected.replace(0, written, image.left(written));
        QCOMPARE(bench.device->flash, expected);
    }

    void failed_restart_still_restores() {
        Bench bench;
        bench.device->failures["hard_reset"] = "No modem lines";
        StdoutCapture capture;
        const bool restored = bench.run();
        const QStringList lines = capture.lines();
        QVERIFY(restored);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().contains("No modem lines"));
        QCOMPARE(bench.timeline.events.last(), "4097/4097 Restore complete!");
    }
};

QTEST_GUILESS_MAIN(TestRestoreFlash)
#include "test_restore_flash.moc"
