// Backup sets on disk: the backup root, the 25-line information file, reading it back, the MAC
// check that guards every restore and the digest check of an image.

#include "core/backup_manager.h"
#include "core/utils.h"
#include "stdout_capture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace orvanta;
using orvanta::testing::StdoutCapture;

namespace {

void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

const QVariantMap CHIP{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                       {"mac_address", "aa:bb:cc:01:02:03"},
                       {"flash_size", qint64(4194304)},
                       {"crystal_freq", 40}};

// The file as it must be on disk, apart from the time on line 3.
QByteArray expected_info(const QString& time_line, const QString& chip_type, const QString& mac,
                         qint64 size, const QString& md5, const QString& port) {
    const QString rule(38, '=');
    QStringList lines{"Orvanta Firmware Backup",
                      rule,
                      time_line,
                      "Device Port: " + port,
                      "Chip Type: " + chip_type,
                      "MAC Address: " + mac,
                      QStringLiteral("Flash Size: %1MB (%2 bytes)").arg(size / 1048576).arg(size),
                      "Backup File: firmware_full.bin",
                      QStringLiteral("Backup Size: %1 bytes").arg(size),
                      "MD5 Checksum: " + md5,
                      rule,
                      QString::fromUtf8("\u26A0\uFE0F IMPORTANT: This backup is device-specific"),
                      "   MAC Address: " + mac,
                      "   Internal validation uses device MAC",
                      "   Can only restore to SAME device",
                      rule,
                      QString::fromUtf8("\u26A0\uFE0F WARNING: This backup contains:"),
                      "- Bootloader",
                      "- Partition Table",
                      "- Firmware Code",
                      "- Filesystem (SPIFFS/LittleFS)",
                      "- NVS Data (Configuration)",
                      "- Write-Protected Areas",
                      "Restoring will completely overwrite device flash",
                      rule};
    return (lines.join('\n') + '\n').toUtf8();
}

} // namespace

class TestBackupSet : public QObject {
    Q_OBJECT

private slots:
    void default_root_is_documents_orvanta_backups() {
        QTemporaryDir home;
        const QByteArray saved = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        const BackupManager manager;
        qputenv("HOME", saved);
        const QString expected = QDir(home.path()).filePath("Documents/OrvantaBackups");
        QCOMPARE(manager.output_directory(), expected);
        QVERIFY(QFileInfo(expected).isDir());
    }
    void given_root_is_created_with_parents() {
        QTemporaryDir dir;
        const BackupManager manager(dir.filePath("x/y"));
        QCOMPARE(manager.output_directory(), dir.filePath("x/y"));
        QVERIFY(QFileInfo(dir.filePath("x/y")).isDir());
    }
    void unusable_root_fails_construction_data() {
        QTest::addColumn<QString>("root");
        QTest::newRow("empty text is a given folder") << "";
        QTest::newRow("a file in the way") << "file";
        QTest::newRow("below a file") << "file/sub";
    }
    void unusable_root_fails_construction() {
        QFETCH(QString, root);
        QTemporaryDir dir;
        write_file(dir.filePath("file"), "x");
        const QString path = root.isEmpty() ? root : dir.filePath(root);
        QVERIFY_THROWS_EXCEPTION(CoreError, BackupManager{path});
    }

    void info_file_matches_the_format_byte_for_byte() {
        QTemporaryDir dir;
        const BackupManager manager(dir.path());
        const QString info_path = dir.filePath("backup_info.txt");
        const QString md5 = "0123456789abcdef0123456789abcdef";
        manager._create_backup_info(info_path, CHIP, dir.filePath("firmware_full.bin"), 4194304,
                                    md5, "/dev/ttyUSB0");
        const QByteArray bytes = read_file(info_path);
        const QList<QByteArray> lines = bytes.split('\n');
        QCOMPARE(lines.size(), 26); // 25 lines, each ended by LF
        const QString time_line = QString::fromUtf8(lines.at(2));
        QVERIFY2(QRegularExpression("^Backup Time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d $")
                     .match(time_line)
                     .hasMatch(),
                 qPrintable(time_line));
        QCOMPARE(bytes, expected_info(time_line, "ESP32-D0WD-V3 (revision v3.0)",
                                      "aa:bb:cc:01:02:03", 4194304, md5, "/dev/ttyUSB0"));
    }
    // Facts beyond the 25 lines go into device_notes.txt; the information file keeps its form.
    void facts_beyond_the_info_lines_are_device_notes_data() {
        QTest::addColumn<bool>("encryption");
        QTest::addColumn<bool>("above_reach");
        QTest::addColumn<QStringList>("notes");
        const QString encrypted = "Flash Encryption: on: the image is encrypted with this chip's "
                                  "own key and works on this device alone";
        const QString part = "Flash Part Size: 32MB (33554432 bytes): the chip's loader "
                             "addresses only the first 16MB, which this backup holds; the rest "
                             "is not in it";
        QTest::newRow("none") << false << false << QStringList{};
        QTest::newRow("encryption") << true << false << QStringList{encrypted};
        QTest::newRow("both") << true << true << QStringList{encrypted, part};
    }
    void facts_beyond_the_info_lines_are_device_notes() {
        QFETCH(bool, encryption);
        QFETCH(bool, above_reach);
        QFETCH(QStringList, notes);
        QTemporaryDir dir;
        const qint64 size = 16 * 1048576;
        SetRecord record{chip_info_from_map(CHIP), "firmware_full.bin", size,
                         QString(32, 'a'),         "/dev/ttyUSB0",      std::nullopt};
        if (encryption) {
            record.chip.security = SecurityFacts{true, false, false};
        }
        if (above_reach) {
            record.part_size = 2 * size;
        }
        const BackupSet set(dir.path());
        BackupSet::write_notes(set.folder(), record);
        BackupSet::write_info(set.info_path(), record);
        const QByteArray bytes = read_file(set.info_path());
        const QString time_line = QString::fromUtf8(bytes.split('\n').at(2));
        QCOMPARE(bytes, expected_info(time_line, "ESP32-D0WD-V3 (revision v3.0)",
                                      "aa:bb:cc:01:02:03", size, QString(32, 'a'), "/dev/ttyUSB0"));
        QCOMPARE(QFileInfo::exists(set.notes_path()), !notes.isEmpty());
        QCOMPARE(set.notes().lines, notes);
        QCOMPARE(set.notes().flash_encryption, encryption);
    }
    // A set written when the encryption note was a 16th line of the information file reads
    // as before, and its note is still found.
    void older_26_line_file_is_read() {
        QTemporaryDir dir;
        const BackupSet set(dir.path());
        QList<QByteArray> lines =
            expected_info("Backup Time: 2024-01-02 03:04:05 ", "ESP32", "aa:bb:cc:01:02:03", 4096,
                          QString(32, 'b'), "/dev/ttyUSB0")
                .split('\n');
        lines.insert(15, "   Flash encryption is on: the image is encrypted with this chip's own "
                         "key and works on this device alone");
        write_file(set.info_path(), lines.join('\n'));
        const auto info = set.info();
        QVERIFY(info.has_value());
        QCOMPARE(info->mac_address(), "aa:bb:cc:01:02:03");
        QCOMPARE(info->size(), qint64(4096));
        QCOMPARE(info->md5(), QString(32, 'b'));
        QVERIFY(set.notes().flash_encryption);
        QCOMPARE(set.notes().lines.size(), 1);
    }
    void info_file_without_chip_facts_says_unknown() {
        QTemporaryDir dir;
        const BackupManager manager(dir.path());
        const QString info_path = dir.filePath("backup_info.txt");
        write_file(info_path, QByteArray(5000, 'z')); // truncated, not appended to
        manager._create_backup_info(info_path, QVariantMap{{"flash_size", 100}},
                                    "/elsewhere/firmware_full.bin", 3 * 1048576 - 1, "d", "COM3");
        const QByteArray bytes = read_file(info_path);
        const QString time_line = QString::fromUtf8(bytes.split('\n').at(2));
        QCOMPARE(bytes,
                 expected_info(time_line, "Unknown", "Unknown", 3 * 1048576 - 1, "d", "COM3"));
    }
    void info_file_write_error_propagates() {
        QTemporaryDir dir;
        const BackupManager manager(dir.path());
        QVERIFY(QDir(dir.path()).mkdir("backup_info.txt"));
        QVERIFY_THROWS_EXCEPTION(CoreError,
                                 manager._create_backup_info(dir.filePath("backup_info.txt"), CHIP,
                                                             "firmware_full.bin", 1, "d", "p"));
    }

    void written_file_reads_back() {
        QTemporaryDir dir;
        const BackupManager manager(dir.path());
        manager._create_backup_info(dir.filePath("backup_info.txt"), CHIP, "firmware_full.bin",
                                    4194304, "0123456789abcdef0123456789abcdef", "/dev/ttyUSB0");
        const auto info = manager.read_backup_info(dir.path());
        QVERIFY(info.has_value());
        QCOMPARE(info->keys(),
                 (QStringList{"Backup File", "Backup Size", "Backup Time", "Chip Type",
                              "Device Port", "Flash Size", "MAC Address", "MD5 Checksum"}));
        QCOMPARE(info->value("MAC Address"), "aa:bb:cc:01:02:03");
        QCOMPARE(info->value("Flash Size"), "4MB (4194304 bytes)");
        QCOMPARE(info->value("Backup Size"), "4194304 bytes");
        QCOMPARE(info->value("MD5 Checksum"), "0123456789abcdef0123456789abcdef");
        QCOMPARE(info->value("Device Port"), "/dev/ttyUSB0");
        // Only the first ":" splits; the trailing space of the time is trimmed.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                    .match(info->value("Backup Time"))
                    .hasMatch());
    }

    void read_rules_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("expected"); // key=value pairs in key order
        QTest::newRow("LF") << QByteArray("A: 1\nB: 2\n") << QStringList{"A=1", "B=2"};
        QTest::newRow("CR LF") << QByteArray("A: 1\r\nB: 2\r\n") << QStringList{"A=1", "B=2"};
        QTest::newRow("lone CR") << QByteArray("A: 1\rB: 2\r") << QStringList{"A=1", "B=2"};
        QTest::newRow("mixed, no final line end")
            << QByteArray("A: 1\r\nB: 2\rC: 3\nD: 4") << QStringList{"A=1", "B=2", "C=3", "D=4"};
        QTest::newRow("lines without a colon")
            << QByteArray("- Bootloader\nRestoring will completely overwrite device flash\nA: 1\n")
            << QStringList{"A=1"};
        QTest::newRow("rules and warning lines")
            << QString::fromUtf8(
                   "===: x\n\u26A0\uFE0F IMPORTANT: y\n\u26A0\uFE0F WARNING: z\nA: 1\n")
                   .toUtf8()
            << QStringList{"A=1"};
        QTest::newRow("indented rule is skipped after trimming")
            << QByteArray("   ==== a: b\nA: 1\n") << QStringList{"A=1"};
        QTest::newRow("first colon splits") << QByteArray("Backup Time: 2026-03-07 09:05:00 \n")
                                            << QStringList{"Backup Time=2026-03-07 09:05:00"};
        QTest::newRow("surrounding white space")
            << QByteArray("  \t Key  :   value \t \n") << QStringList{"Key=value"};
        QTest::newRow("empty key and value") << QByteArray(":\n") << QStringList{"="};
        QTest::newRow("later line wins") << QByteArray("A: 1\nA: 2\n") << QStringList{"A=2"};
        QTest::newRow("empty file") << QByteArray() << QStringList{};
        QTest::newRow("non-ASCII text") << QString::fromUtf8("Chip Type: ESP32 \u2713\n").toUtf8()
                                        << QStringList{QString::fromUtf8("Chip Type=ESP32 \u2713")};
    }
    void read_rules() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        write_file(dir.filePath("backup_info.txt"), content);
        const auto info = BackupManager(dir.path()).read_backup_info(dir.path());
        QVERIFY(info.has_value());
        QStringList pairs;
        for (auto it = info->cbegin(); it != info->cend(); ++it) {
            pairs << it.key() + "=" + it.value();
        }
        QCOMPARE(pairs, expected);
    }

    void missing_file_is_nothing_without_a_message() {
        QTemporaryDir dir;
        const BackupManager manager(dir.path());
        StdoutCapture capture;
        const auto info = manager.read_backup_info(dir.filePath("no-such-folder"));
        const auto problem = manager.backup_info_problem(dir.filePath("no-such-folder"));
        const QStringList lines = capture.lines();
        QVERIFY(!info.has_value());
        QCOMPARE(lines, QStringList{});
        QCOMPARE(problem.value_or("<none>"),
                 "There is no backup_info.txt next to the image in " +
                     QDir::toNativeSeparators(dir.filePath("no-such-folder")) +
                     ", so nothing records which device the image came from.");
    }

    void bad_input_is_nothing_with_a_message_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not UTF-8") << "latin1";
        QTest::newRow("binary") << "binary";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("huge") << "huge";
        QTest::newRow("a pipe") << "fifo";
        QTest::newRow("unreadable") << "unreadable";
    }
    void bad_input_is_nothing_with_a_message() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("backup_info.txt");
        if (kind == "latin1") {
            write_file(path, "MAC Address: caf\xe9\n");
        } else if (kind == "binary") {
            write_file(path, QByteArray("MAC Address: aa\0\x01\x02:03\n", 22));
        } else if (kind == "folder") {
            QVERIFY(QDir(dir.path()).mkdir("backup_info.txt"));
        } else if (kind == "huge") {
            write_file(path, QByteArray(64 * 1024 - 12, '\n') + "MAC Address: aa:bb\n");
        } else if (kind == "fifo") {
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == "unreadable") {
            write_file(path, "MAC Address: aa\n");
            QFile::setPermissions(path, QFileDevice::WriteOwner);
            if (QFile(path).open(QIODevice::ReadOnly)) {
                QSKIP("running with rights that ignore file permissions");
            }
        }
        const BackupManager manager(dir.path());
        StdoutCapture capture;
        const auto info = manager.read_backup_info(dir.path());
        const auto problem = manager.backup_info_problem(dir.path());
        const QStringList lines = capture.lines();
        QVERIFY(!info.has_value());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("Failed to read backup info: "),
                 qPrintable(lines.first()));
        // The same reason, for a refusal to show; asking writes no second line.
        QCOMPARE(problem.value_or("<none>"),
                 "The backup_info.txt next to the image cannot be read: " +
                     lines.first().mid(QString("Failed to read backup info: ").size()));
    }
    void file_just_under_the_cap_is_read() {
        QTemporaryDir dir;
        write_file(dir.filePath("backup_info.txt"),
                   QByteArray(64 * 1024 - 19, '\n') + "MAC Address: aa:bb\n");
        const BackupManager manager(dir.path());
        const auto info = manager.read_backup_info(dir.path());
        QVERIFY(info.has_value());
        QCOMPARE(info->value("MAC Address"), "aa:bb");
        QCOMPARE(manager.backup_info_problem(dir.path()), std::nullopt);
    }

    void verify_device_mac_data() {
        QTest::addColumn<QByteArray>("content"); // empty: no information file
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("match");
        QTest::addColumn<QString>("backup"); // "<none>": nothing
        const QByteArray standard =
            "MAC Address: aa:bb:cc:01:02:03\n   MAC Address: aa:bb:cc:01:02:03\n";
        QTest::newRow("same") << standard << "aa:bb:cc:01:02:03" << true << "aa:bb:cc:01:02:03";
        QTest::newRow("letter case only")
            << standard << "AA:BB:CC:01:02:03" << true << "aa:bb:cc:01:02:03";
        QTest::newRow("other device")
            << standard << "aa:bb:cc:01:02:04" << false << "aa:bb:cc:01:02:03";
        QTest::newRow("dashes do not match colons")
            << standard << "aa-bb-cc-01-02-03" << false << "aa:bb:cc:01:02:03";
        QTest::newRow("colons are ignored")
            << standard << "aabbcc010203" << true << "aa:bb:cc:01:02:03";
        QTest::newRow("the second MAC line decides")
            << QByteArray("MAC Address: 11:11:11:11:11:11\n   MAC Address: aa:bb:cc:01:02:03\n")
            << "aa:bb:cc:01:02:03" << true << "aa:bb:cc:01:02:03";
        QTest::newRow("the first MAC line does not")
            << QByteArray("MAC Address: aa:bb:cc:01:02:03\n   MAC Address: 11:11:11:11:11:11\n")
            << "aa:bb:cc:01:02:03" << false << "11:11:11:11:11:11";
        QTest::newRow("Unknown never matches")
            << QByteArray("MAC Address: Unknown\n") << "unknown" << false << "Unknown";
        QTest::newRow("empty MAC") << QByteArray("MAC Address:   \n") << "" << false << "<none>";
        QTest::newRow("no MAC line")
            << QByteArray("Chip Type: ESP32\n") << "aa:bb:cc:01:02:03" << false << "<none>";
        QTest::newRow("no information file")
            << QByteArray() << "aa:bb:cc:01:02:03" << false << "<none>";
    }
    void verify_device_mac() {
        QFETCH(QByteArray, content);
        QFETCH(QString, device);
        QFETCH(bool, match);
        QFETCH(QString, backup);
        QTemporaryDir dir;
        if (!content.isEmpty()) {
            write_file(dir.filePath("backup_info.txt"), content);
        }
        const auto [matched, backup_mac] =
            BackupManager(dir.path()).verify_device_mac(dir.path(), device);
        QCOMPARE(matched, match);
        QCOMPARE(backup_mac.value_or("<none>"), backup);
    }

    // The recorded digest may be in either letter case: restore accepts both, so must verify.
    void verify_backup_data() {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("verified");
        QTest::newRow("lower case") << "900150983cd24fb0d6963f7d28e17f72" << true;
        QTest::newRow("upper case") << "900150983CD24FB0D6963F7D28E17F72" << true;
        QTest::newRow("mixed case") << "900150983Cd24fB0d6963F7d28e17f72" << true;
        QTest::newRow("another digest") << "d41d8cd98f00b204e9800998ecf8427e" << false;
        QTest::newRow("one digit short") << "900150983cd24fb0d6963f7d28e17f7" << false;
        QTest::newRow("empty") << "" << false;
    }
    void verify_backup() {
        QFETCH(QString, expected);
        QFETCH(bool, verified);
        QTemporaryDir dir;
        write_file(dir.filePath("firmware_full.bin"), "abc");
        const BackupManager manager(dir.path());
        QCOMPARE(manager.verify_backup(dir.filePath("firmware_full.bin"), expected), verified);
    }
    void verify_backup_of_a_missing_image() {
        QTemporaryDir dir;
        const BackupManager manager(dir.path());
        StdoutCapture capture;
        const bool missing = manager.verify_backup(dir.filePath("gone.bin"), "x");
        const QStringList lines = capture.lines();
        QVERIFY(!missing);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith("Verification failed: Failed to calculate MD5: "));
    }
};

QTEST_GUILESS_MAIN(TestBackupSet)
#include "test_backup_set.moc"
