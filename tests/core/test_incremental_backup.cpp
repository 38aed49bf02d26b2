// A backup next to an earlier set of the same device, through the real serial path on the
// simulator: only the 64 KiB regions whose chip digest differs from the earlier image cross the
// line, and whatever the earlier set holds, the new image is the device's flash.

#include "core/backup_manager.h"
#include "esp32_sim.h"
#include "stdout_capture.h"
#include "test_files.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;
using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;
using orvanta::sim::SimFaults;

namespace {

const QString SIM_MAC = "24:0a:c4:12:34:56";
constexpr std::uint32_t FLASH = 512 * 1024;
constexpr qint64 REGION = 0x10000;
const QString EARLIER = "24_0a_c4_12_34_56_20260101_120000";

QVariantMap facts(const QString& mac = SIM_MAC, qint64 flash_size = FLASH) {
    return QVariantMap{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                       {"mac_address", mac},
                       {"flash_size", flash_size},
                       {"crystal_freq", 40}};
}

// A FLASH-sized device whose content `seed` draws, on a port of this process's own.
SimConfig device(std::uint32_t seed) {
    SimConfig config;
    config.flash_size = FLASH;
    config.seed = seed;
    config.symlink_path = private_port_path();
    return config;
}

// What differs between the device, the earlier set on disk and its record.
enum class Earlier {
    Same,           // the set holds the device's flash
    DeviceChanged,  // 16 KiB of the device's NVS changed since the set was made
    ImageDamaged,   // a byte of the image changed; the record still holds the old MD5
    ImageRecorded,  // a byte of the image changed, and the record was made to match it
    InfoOtherMd5,   // the record's MD5 Checksum is not the image's
    InfoUnreadable, // backup_info.txt holds binary data
    ImageTruncated, // the image is shorter than its record
    OtherMac,       // the set is another device's
    OtherSize,      // the set is of a smaller flash
    Incomplete,     // no backup_info.txt: that backup never finished
};

// Writes the earlier set into `root` as a backup of `flash` would have left it, then spoils it
// as `how` says.
void write_earlier_set(const QString& root, const QByteArray& flash, Earlier how) {
    const QString folder = QDir(root).filePath(EARLIER);
    QVERIFY(QDir().mkpath(folder));
    QByteArray image = how == Earlier::OtherSize ? flash.left(FLASH / 2) : flash;
    const QString image_path = folder + "/firmware_full.bin";
    const QString info_path = folder + "/backup_info.txt";
    QVERIFY(write_all(image_path, image));
    if (how == Earlier::Incomplete) {
        return;
    }
    BackupManager(root)._create_backup_info(
        info_path, facts(how == Earlier::OtherMac ? "24:0a:c4:00:00:01" : SIM_MAC), image_path,
        image.size(), md5_hex(image), "/dev/ttyUSB0");
    switch (how) {
    case Earlier::ImageDamaged:
        image[0x20010] = char(~image[0x20010]);
        QVERIFY(write_all(image_path, image));
        break;
    case Earlier::ImageRecorded:
        image[0x20010] = char(~image[0x20010]);
        QVERIFY(write_all(image_path, image));
        BackupManager(root)._create_backup_info(info_path, facts(), image_path, image.size(),
                                                md5_hex(image), "/dev/ttyUSB0");
        break;
    case Earlier::InfoOtherMd5: {
        QByteArray info = read_all(info_path);
        info.replace(md5_hex(image).toLatin1(), QByteArray(32, '0'));
        QVERIFY(write_all(info_path, info));
        break;
    }
    case Earlier::InfoUnreadable:
        QVERIFY(write_all(info_path, QByteArray("MD5 Checksum: \0\xff\xfe", 17)));
        break;
    case Earlier::ImageTruncated:
        QVERIFY(write_all(image_path, image.left(image.size() - 4096)));
        break;
    default:
        break;
    }
}

// The real session, but for a reader that puts one 4 KiB piece of a region it took from the
// earlier set 16 bytes out of place: the bytes it hands out, and its own MD5 of them, carry the
// slip; the chip's digests it relied on are the real ones.
class SlippedSession final : public BootloaderSession {
public:
    SlippedSession(std::unique_ptr<BootloaderSession> inner, std::optional<std::uint32_t> slip_at)
        : inner_(std::move(inner)), slip_at_(slip_at) {}

    Capabilities capabilities() const override { return inner_->capabilities(); }
    void resync() override { inner_->resync(); }
    QString describe_chip() override { return inner_->describe_chip(); }
    QByteArray read_factory_mac() override { return inner_->read_factory_mac(); }
    std::uint32_t read_jedec_id() override { return inner_->read_jedec_id(); }
    std::optional<std::uint32_t> flash_size() override { return inner_->flash_size(); }
    std::optional<std::uint32_t> flash_part_size() override { return inner_->flash_part_size(); }
    std::optional<SecurityFacts> security() override { return inner_->security(); }
    bool has_crystal_mhz() const override { return inner_->has_crystal_mhz(); }
    int crystal_mhz() override { return inner_->crystal_mhz(); }
    std::unique_ptr<BootloaderSession> start_stub() override {
        return std::make_unique<SlippedSession>(inner_->start_stub(), slip_at_);
    }
    QByteArray read_region(std::uint32_t offset, std::uint32_t length) override {
        QByteArray data = inner_->read_region(offset, length);
        if (slip_at_ && offset <= *slip_at_ && *slip_at_ + 4096 <= offset + length) {
            const qsizetype at = qsizetype(*slip_at_ - offset);
            const QByteArray piece = data.mid(at, 4096);
            data.replace(at, 4096, piece.mid(16) + piece.left(16));
        }
        if (offset == handed_) {
            md5_.addData(data);
            handed_ += std::uint32_t(data.size());
        }
        return data;
    }
    void read_unchanged_from(EarlierCopy copy) override {
        inner_->read_unchanged_from(std::move(copy));
    }
    void erase_all() override { inner_->erase_all(); }
    void begin_write(std::uint32_t offset, std::uint32_t size) override {
        inner_->begin_write(offset, size);
    }
    void write_block(const QByteArray& data, std::uint32_t seq) override {
        inner_->write_block(data, seq);
    }
    void end_write() override { inner_->end_write(); }
    WriteProof write_image(std::uint32_t offset, const QByteArray& image,
                           const WriteProgress& progress) override {
        return inner_->write_image(offset, image, progress);
    }
    QByteArray flash_md5(std::uint32_t offset, std::uint32_t length) override {
        if (offset == 0 && length == handed_) {
            return md5_.result();
        }
        return inner_->flash_md5(offset, length);
    }
    std::vector<WriteProof::Digest> chip_digests() const override { return inner_->chip_digests(); }
    bool flash_changed() const override { return inner_->flash_changed(); }
    void hard_reset() override { inner_->hard_reset(); }
    bool is_open() const override { return inner_->is_open(); }
    void close() noexcept override { inner_->close(); }

private:
    std::unique_ptr<BootloaderSession> inner_;
    std::optional<std::uint32_t> slip_at_;
    std::uint32_t handed_ = 0;
    QCryptographicHash md5_{QCryptographicHash::Md5};
};

} // namespace

class TestIncrementalBackup : public QObject {
    Q_OBJECT

private slots:
    void reads_only_what_changed_data() {
        QTest::addColumn<Earlier>("earlier");
        QTest::addColumn<QString>("fault");    // "flip" or "drop" a byte to the host, or ""
        QTest::addColumn<int>("from_end");     // where: this many bytes before a clean run's end
        QTest::addColumn<int>("regions_read"); // -1: not counted (faults resend data)
        QTest::addColumn<QString>("console");  // a line the backup writes, or "" for none

        const QString unchanged = "%1 of the flash's 8 regions of 64 KB were unchanged since "
                                  "the backup set " +
                                  EARLIER;
        const QString not_used =
            "The earlier backup set " + EARLIER + " is not used to skip unchanged regions: ";
        const QString none;
        QTest::newRow("unchanged device") << Earlier::Same << none << 0 << 0 << unchanged.arg(8);
        QTest::newRow("one 16 KiB change")
            << Earlier::DeviceChanged << none << 0 << 1 << unchanged.arg(7);
        QTest::newRow("earlier image damaged")
            << Earlier::ImageDamaged << none << 0 << 8 << not_used + "its image's MD5";
        QTest::newRow("earlier image changed with its record")
            << Earlier::ImageRecorded << none << 0 << 1 << unchanged.arg(7);
        QTest::newRow("earlier record holds another MD5")
            << Earlier::InfoOtherMd5 << none << 0 << 8 << not_used + "its image's MD5";
        QTest::newRow("earlier image truncated")
            << Earlier::ImageTruncated << none << 0 << 8 << not_used + "its image holds";
        QTest::newRow("earlier info file unreadable")
            << Earlier::InfoUnreadable << none << 0 << 8 << QString();
        QTest::newRow("earlier set incomplete")
            << Earlier::Incomplete << none << 0 << 8 << QString();
        QTest::newRow("another device's set") << Earlier::OtherMac << none << 0 << 8 << QString();
        QTest::newRow("a smaller flash's set") << Earlier::OtherSize << none << 0 << 8 << QString();
        // The regions' digests come last on an unchanged device, and just before the one
        // region read otherwise.
        for (const QString fault : {"flip", "drop"}) {
            for (const int from_end : {60, 200, 380}) {
                QTest::addRow("unchanged device, %s at %d from the end", qPrintable(fault),
                              from_end)
                    << Earlier::Same << fault << from_end << -1 << unchanged.arg(8);
                QTest::addRow("changed earlier image, %s at %d before its region",
                              qPrintable(fault), from_end)
                    << Earlier::ImageRecorded << fault << int(REGION) + 40 + from_end << -1
                    << unchanged.arg(7);
            }
        }
    }
    void reads_only_what_changed() {
        QFETCH(Earlier, earlier);
        QFETCH(QString, fault);
        QFETCH(int, from_end);
        QFETCH(int, regions_read);
        QFETCH(QString, console);

        Esp32Simulator sim(device(31));
        sim.start();
        QTemporaryDir root;
        write_earlier_set(root.path(), sim.flash(), earlier);
        std::int64_t clean_run = 0;
        if (!fault.isEmpty()) {
            // The same backup without faults, next to the same earlier set, tells where its
            // bytes are.
            QTemporaryDir other;
            write_earlier_set(other.path(), sim.flash(), earlier);
            const auto before = sim.stats().bytes_to_host;
            QVERIFY(BackupManager(other.path()).backup_flash(sim.port_path(), facts()).success);
            clean_run = sim.stats().bytes_to_host - before;
        }
        const QByteArray earlier_image = read_all(root.filePath(EARLIER + "/firmware_full.bin"));
        if (earlier == Earlier::DeviceChanged) {
            QByteArray flash = sim.flash();
            flash.replace(0x9000, 0x4000, QByteArray(0x4000, '\x5a'));
            sim.set_flash(flash);
        }
        if (!fault.isEmpty()) {
            SimFaults armed;
            (fault == "flip" ? armed.flip_byte_at : armed.drop_byte_at) = clean_run - from_end;
            sim.set_faults(armed);
        }

        BackupManager backups(root.path());
        backups.set_pause_function([](std::chrono::milliseconds) {});
        const auto before = sim.stats();
        StdoutCapture capture;
        const BackupResult result = backups.backup_flash(sim.port_path(), facts());
        const QStringList lines = capture.lines();
        const std::int64_t sent = sim.stats().bytes_to_host - before.bytes_to_host;

        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        const QByteArray image = read_all(result.backup_path);
        QVERIFY(image == sim.flash());
        QCOMPARE(result.md5_checksum, md5_hex(image));
        QVERIFY(backups.verify_backup(
            result.backup_path,
            backups.read_backup_info(QFileInfo(result.backup_path).path())->value("MD5 Checksum")));
        // The earlier set is only read.
        QVERIFY(read_all(root.filePath(EARLIER + "/firmware_full.bin")) == earlier_image);

        if (regions_read >= 0) {
            // Replies, the stub's greeting and the digests add a few KiB to the regions read.
            QVERIFY2(sent >= regions_read * REGION && sent < regions_read * REGION + 32 * 1024,
                     qPrintable(QStringLiteral("%1 bytes to the host").arg(sent)));
        }
        const QStringList told = lines.filter("regions of 64 KB were unchanged since") +
                                 lines.filter("is not used to skip unchanged regions");
        if (console.isEmpty()) {
            QVERIFY2(told.isEmpty(), qPrintable(told.join('\n')));
        } else {
            QCOMPARE(told.size(), 1);
            QVERIFY2(told.first().startsWith(console), qPrintable(told.first()));
        }
    }

    // The image on disk is checked against every digest the chip gave for the backup's reads: a
    // region taken from the earlier set and put 16 bytes out of place fails the backup, naming
    // the range, although the MD5 of the bytes handed out matches the file.
    void disk_check_data() {
        QTest::addColumn<bool>("slip");
        QTest::newRow("every byte in place") << false;
        QTest::newRow("a copied region out of place") << true;
    }
    void disk_check() {
        QFETCH(bool, slip);
        Esp32Simulator sim(device(33));
        sim.start();
        QTemporaryDir root;
        write_earlier_set(root.path(), sim.flash(), Earlier::Same);
        const std::optional<std::uint32_t> slip_at =
            slip ? std::optional<std::uint32_t>(0x11000) : std::nullopt;
        QVERIFY(sim.flash().mid(0x11000, 4096) != QByteArray(4096, char(0xFF)));
        BackupManager backups(root.path(), [&](const QString& port, int attempts, int baud) {
            return std::unique_ptr<BootloaderSession>(
                std::make_unique<SlippedSession>(open_session(port, attempts, baud), slip_at));
        });
        StdoutCapture capture;
        const BackupResult result = backups.backup_flash(sim.port_path(), facts());
        const QStringList lines = capture.lines();
        if (!slip) {
            QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
            QVERIFY(read_all(result.backup_path) == sim.flash());
            // Every region came from the earlier set.
            QCOMPARE(lines.filter("8 of the flash's 8 regions of 64 KB were unchanged").size(), 1);
            return;
        }
        QVERIFY(!result.success);
        const QString error = result.error_message.value_or("");
        QVERIFY2(error.startsWith("Backup failed: The image on disk does not hold what the chip "
                                  "holds from 0x00010000 to 0x0001ffff (disk MD5 "),
                 qPrintable(error));
        QVERIFY2(error.contains("Left on disk: the folder ") &&
                     error.contains(QStringLiteral("a firmware_full.bin holding %1 of the flash's "
                                                   "%1 bytes and no backup_info.txt")
                                        .arg(FLASH)),
                 qPrintable(error));
    }

    // The newest complete set is the one compared with; a newer damaged one is named and
    // passed over.
    void takes_the_newest_set_that_passes_its_check() {
        Esp32Simulator sim(device(32));
        sim.start();
        QTemporaryDir root;
        BackupManager backups(root.path());
        const BackupResult first = backups.backup_flash(sim.port_path(), facts());
        QVERIFY(first.success);
        QByteArray flash = sim.flash();
        flash.replace(0x30000, 0x1000, QByteArray(0x1000, '\x11'));
        sim.set_flash(flash);
        QTest::qWait(1100); // a new second: the next set gets its own folder name
        const BackupResult second = backups.backup_flash(sim.port_path(), facts());
        QVERIFY(second.success);
        // The newest set is damaged afterwards; the first one is still whole.
        QByteArray damaged = read_all(second.backup_path);
        damaged[5] = char(~damaged[5]);
        QVERIFY(write_all(second.backup_path, damaged));

        StdoutCapture capture;
        const BackupResult third = backups.backup_flash(sim.port_path(), facts());
        const QStringList lines = capture.lines();
        QVERIFY(third.success);
        QVERIFY(read_all(third.backup_path) == sim.flash());
        const QString second_name = QFileInfo(second.backup_path).dir().dirName();
        const QString first_name = QFileInfo(first.backup_path).dir().dirName();
        QCOMPARE(lines.filter("The earlier backup set " + second_name + " is not used").size(), 1);
        QCOMPARE(lines
                     .filter("7 of the flash's 8 regions of 64 KB were unchanged since the "
                             "backup set " +
                             first_name)
                     .size(),
                 1);
    }
};

QTEST_GUILESS_MAIN(TestIncrementalBackup)
#include "test_incremental_backup.moc"
