// list_backups on a root holding one set of each state, two devices and things that are not
// sets: grouping, order, the facts of each set, and the firmware inspect finds in its image.

#include "core/backup_catalog.h"
#include "core/backup_manager.h"
#include "esp_images.h"
#include "test_files.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;

namespace {

const QString MAC_A = QStringLiteral("24:0a:c4:12:34:56");
const QString MAC_B = QStringLiteral("aa:bb:cc:01:02:03");

QString sanitize_mac(const QString& mac) {
    return QString(mac).replace(':', '_');
}

// A set folder in `root` named as backup_flash names it, holding `image` and, unless `info` is
// false, a backup_info.txt written at `time` that records `mac`.
QString make_set(const QString& root, const QString& mac, const QString& stamp,
                 const QByteArray& image, bool info = true, const QString& time = {}) {
    const QString folder = QDir(root).filePath(sanitize_mac(mac) + "_" + stamp);
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath("firmware_full.bin");
    write_all(path, image);
    if (info) {
        const QString info_path = QDir(folder).filePath("backup_info.txt");
        BackupManager(root)._create_backup_info(info_path,
                                                {{"mac_address", mac},
                                                 {"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                                                 {"flash_size", image.size()}},
                                                path, image.size(), md5_hex(image), "/dev/ttyUSB0");
        QString text = QString::fromUtf8(read_all(info_path));
        text.replace(QRegularExpression("Backup Time: [^\n]*"), "Backup Time: " + time + " ");
        write_all(info_path, text.toUtf8());
    }
    return folder;
}

} // namespace

class TestBackupCatalog : public QObject {
    Q_OBJECT

private slots:
    void every_state_grouped_by_device() {
        QTemporaryDir root;
        const QByteArray image = ota_flash();
        make_set(root.path(), MAC_A, "20260301_080000", image, true, "2026-03-01 08:00:00");
        make_set(root.path(), MAC_A, "20260307_090500", image, true, "2026-03-07 09:05:00");
        // Written elsewhere in upper case: the same device.
        make_set(root.path(), MAC_A.toUpper(), "20260305_120000", image, true,
                 "2026-03-05 12:00:00");
        const QString changed =
            make_set(root.path(), MAC_B, "20260302_100000", image, true, "2026-03-02 10:00:00");
        QByteArray edited = image;
        edited[0x20000] = 'x';
        write_all(QDir(changed).filePath("firmware_full.bin"), edited);
        // An interrupted backup: part of the image and no information file.
        make_set(root.path(), MAC_B, "20260303_110000", image.left(256 * 1024), false);
        const QString gone =
            make_set(root.path(), MAC_B, "20260304_110000", image, true, "2026-03-04 11:00:00");
        QFile::remove(QDir(gone).filePath("firmware_full.bin"));
        const QString binary =
            make_set(root.path(), MAC_B, "20260306_110000", image, true, "2026-03-06 11:00:00");
        write_all(QDir(binary).filePath("backup_info.txt"), QByteArray("MAC\0Address", 11));
        // Not sets: another folder and a file.
        QDir(root.path()).mkdir("notes");
        write_all(root.filePath("readme.txt"), "x");

        const QList<DeviceBackups> devices = list_backups(root.path());
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0].mac_address, MAC_A);
        QCOMPARE(devices[1].mac_address, MAC_B);

        const QList<BackupSetSummary>& a = devices[0].sets;
        QCOMPARE(a.size(), 3);
        QCOMPARE(a[0].time, "2026-03-07 09:05:00");
        QCOMPARE(a[1].time, "2026-03-05 12:00:00");
        QCOMPARE(a[2].time, "2026-03-01 08:00:00");
        for (const BackupSetSummary& set : a) {
            QCOMPARE(set.state, SetState::Complete);
            QVERIFY(set.problem.isEmpty());
            QCOMPARE(set.chip_type, "ESP32-D0WD-V3 (revision v3.0)");
            QCOMPARE(set.flash_size, qint64(1024 * 1024));
            QVERIFY(set.firmware);
            QCOMPARE(set.firmware->project_name, "blink");
            QCOMPARE(set.firmware->version, "1.2.0");
        }

        const QList<BackupSetSummary>& b = devices[1].sets;
        QCOMPARE(b.size(), 4);
        QStringList states;
        for (const BackupSetSummary& set : b) {
            states << set.time + " " + set_state_name(set.state) + ": " + set.problem;
        }
        QCOMPARE(states,
                 (QStringList{
                     "2026-03-06 11:00:00 damaged: The backup_info.txt next to the image cannot "
                     "be read: " +
                         QDir(binary).filePath("backup_info.txt") + " holds binary data, not text",
                     "2026-03-04 11:00:00 damaged: firmware_full.bin is missing.",
                     "2026-03-03 11:00:00 incomplete: There is no backup_info.txt: the backup did "
                     "not finish, so the set cannot be restored.",
                     "2026-03-02 10:00:00 damaged: firmware_full.bin does not match the MD5 "
                     "Checksum in backup_info.txt: the image was changed or damaged."}));
        // The incomplete set's facts come from its folder's name and its image.
        QCOMPARE(b[2].flash_size, qint64(256 * 1024));
        QCOMPARE(b[2].chip_type, QString());
        // Its first 256 KiB hold the factory app, but not ota_1 that otadata selects.
        QCOMPARE(b[2].firmware->version, "1.0.0");
        QVERIFY(!b[1].firmware);
    }

    // A set's device notes are listed with it.
    void device_notes_are_listed() {
        QTemporaryDir root;
        const QString folder = make_set(root.path(), "aa:bb:cc:01:02:03", "20260307_090500",
                                        QByteArray(4096, 'x'), true, "2026-03-07 09:05:00");
        write_all(QDir(folder).filePath("device_notes.txt"),
                  "Orvanta Firmware Backup - device notes\nFlash Encryption: on: encrypted\n");
        const QList<DeviceBackups> devices = list_backups(root.path());
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].sets.size(), 1);
        QCOMPARE(devices[0].sets[0].state, SetState::Complete);
        QCOMPARE(devices[0].sets[0].notes, QStringList{"Flash Encryption: on: encrypted"});
    }

    void a_root_that_is_not_a_folder_lists_nothing() {
        QTemporaryDir dir;
        QVERIFY(list_backups(dir.filePath("missing")).isEmpty());
        write_all(dir.filePath("file"), "x");
        QVERIFY(list_backups(dir.filePath("file")).isEmpty());
        QVERIFY(!QFileInfo::exists(dir.filePath("missing"))); // and nothing was made
    }
};

QTEST_GUILESS_MAIN(TestBackupCatalog)
#include "test_backup_catalog.moc"
