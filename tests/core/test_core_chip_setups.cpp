// The backup and the restore on simulated chips set up as real boards can be: a flash larger
// than the loader's 24-bit addresses reach, and an encrypted flash. Through open_session on the
// simulator's pseudo-terminal; the 32 MiB flash is almost all erased, so its regions are proved
// by digests, not read.

#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core_test_helpers.h"
#include "esp32_sim.h"
#include "sim_device.h"
#include "stdout_capture.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;

namespace {

constexpr qint64 MiB = 1024 * 1024;

QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestCoreChipSetups : public QObject {
    Q_OBJECT

private slots:
    // An ESP32 with 32 MiB: its loaders address the first 16 MiB only. The backup holds those,
    // says that the rest could not be read, and the restore of it leaves the upper half as it
    // was, whether it goes region by region or erases first.
    void flash_beyond_the_loader_reach_data() {
        QTest::addColumn<bool>("skip_unchanged");
        QTest::newRow("restore region by region") << true;
        QTest::newRow("restore after an erase") << false;
    }
    void flash_beyond_the_loader_reach() {
        QFETCH(bool, skip_unchanged);
        SimConfig config;
        config.flash_size = 32 * MiB;
        QByteArray content(16 * MiB + 8192, char(0xFF));
        content.replace(0, 8192, noise(8192, 1));
        const QByteArray upper = noise(8192, 2);
        content.replace(16 * MiB, 8192, upper);
        config.flash_content = content;
        auto sim = start_sim(config);

        LinkPolicy policy;
        policy.skip_unchanged = skip_unchanged;
        DeviceManager devices(session_factory(policy));
        const auto info = devices.get_chip_info(sim->port_path());
        QVERIFY(info.has_value());
        QCOMPARE(info->flash_size, 32 * MiB);

        QTemporaryDir dir;
        BackupManager backups(dir.path(), session_factory(policy), policy);
        Timeline timeline;
        const QVariantMap chip_info = DeviceManager::to_chip_info_map(*info);
        const BackupResult result =
            backups.backup_flash(sim->port_path(), chip_info, timeline.progress());
        QVERIFY2(result.success, qPrintable(result.error_message.value_or(QString())));
        QCOMPARE(result.file_size, 16 * MiB);
        const QString warning = timeline.events.filter("could not be read").value(0);
        QVERIFY2(warning.contains("the flash holds 32") && warning.contains("first 16"),
                 qPrintable(timeline.events.join('\n')));
        QFile image(result.backup_path);
        QVERIFY(image.open(QIODevice::ReadOnly));
        QCOMPARE(image.read(8192), content.left(8192));
        // The information file keeps its 25 lines and their forms; what the loader could not
        // reach is a device note beside it.
        const QString info_text = read_text(result.info_path);
        QCOMPARE(info_text.count('\n'), 25);
        QVERIFY(info_text.contains("\nFlash Size: 16MB (16777216 bytes)\n"));
        const QString notes_path = QFileInfo(result.info_path).dir().filePath("device_notes.txt");
        QVERIFY2(read_text(notes_path)
                     .contains("Flash Part Size: 32MB (33554432 bytes): the chip's loader "
                               "addresses only the first 16MB"),
                 qPrintable(read_text(notes_path)));

        // The lower half changes on the device; the restore brings it back and leaves the part
        // it could not back up alone.
        QByteArray changed = content;
        changed.replace(0, 8192, noise(8192, 3));
        sim->set_flash(changed);
        QVERIFY(backups.restore_flash(sim->port_path(), result.backup_path, chip_info));
        const QByteArray flash = sim->flash();
        QCOMPARE(flash.left(8192), content.left(8192));
        QCOMPARE(flash.mid(16 * MiB, 8192), upper);
    }

    // A whole 32 MiB image (from a chip whose stub reaches all of it) cannot go back through a
    // loader that reaches 16 MiB: refused before anything is erased.
    void image_beyond_the_loader_reach_is_refused_before_the_erase() {
        SimConfig config;
        config.flash_size = 32 * MiB;
        config.flash_content = noise(8192, 5);
        auto sim = start_sim(config);
        DeviceManager devices;
        const auto info = devices.get_chip_info(sim->port_path());
        QVERIFY(info.has_value());
        const QVariantMap chip_info = DeviceManager::to_chip_info_map(*info);

        QTemporaryDir dir;
        BackupManager backups(dir.path());
        const QString image_path = dir.filePath("firmware_full.bin");
        QByteArray image(32 * MiB, char(0xFF));
        image.replace(0, 8192, noise(8192, 6));
        QFile file(image_path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
        file.close();
        backups._create_backup_info(
            dir.filePath("backup_info.txt"), chip_info, image_path, image.size(),
            QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()),
            sim->port_path());

        Timeline timeline;
        QVERIFY(
            !backups.restore_flash(sim->port_path(), image_path, chip_info, timeline.progress()));
        const QString last = timeline.events.last();
        QVERIFY2(last.contains("cannot be written back") && last.contains("was not changed"),
                 qPrintable(last));
        QCOMPARE(sim->stats().sectors_erased, 0);
        QCOMPARE(sim->flash().left(8192), config.flash_content);
    }

    // The image of an encrypted flash is ciphertext under this chip's key: the device read
    // names it, the backup says so and its information file records it.
    void encrypted_flash_is_named() {
        SimConfig config;
        config.flash_size = 256 * 1024;
        config.seed = 4;
        config.flash_encryption = true;
        auto sim = start_sim(config);
        DeviceManager devices;
        std::optional<ChipInfo> info;
        QStringList console;
        {
            StdoutCapture capture;
            info = devices.get_chip_info(sim->port_path());
            console = capture.lines();
        }
        QVERIFY(info.has_value());
        QCOMPARE(info->security, std::optional(SecurityFacts{true, false, false}));
        QVERIFY2(console.contains("Device security: flash encryption on, secure boot off, Secure "
                                  "Download Mode off"),
                 qPrintable(console.join('\n')));

        QTemporaryDir dir;
        BackupManager backups(dir.path());
        Timeline timeline;
        const BackupResult result = backups.backup_flash(
            sim->port_path(), DeviceManager::to_chip_info_map(*info), timeline.progress());
        QVERIFY2(result.success, qPrintable(result.error_message.value_or(QString())));
        QVERIFY2(!timeline.events.filter("encrypted with this chip's own key").isEmpty(),
                 qPrintable(timeline.events.join('\n')));
        const QString info_text = read_text(result.info_path);
        QCOMPARE(info_text.count('\n'), 25);
        QVERIFY(!info_text.contains("encrypt"));
        const BackupSet set = BackupSet::containing(result.info_path);
        QVERIFY(
            read_text(set.notes_path()).contains("Flash Encryption: on: the image is encrypted"));
        QVERIFY(set.notes().flash_encryption);
        QCOMPARE(result.file_size, 256 * 1024);
    }
};

QTEST_GUILESS_MAIN(TestCoreChipSetups)
#include "test_core_chip_setups.moc"
