// The disk failing under a backup or a restore: a backup root that cannot be written, a disk
// that fills up while the image is written, an image that vanishes between the choice and the
// restore, an information file that cannot be written. The device is the simulator on the
// real serial path.
//
// Root ignores permission bits, so unwritable and full disks are real file systems: small or
// read-only tmpfs mounts in a mount namespace private to this process (skipped where mounting
// is not allowed), and a child process under a file-size limit, which needs no privilege.

#include "fault_helpers.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

using namespace orvanta;
using namespace orvanta::faults;

namespace {

constexpr std::uint32_t FLASH = 128 * 1024;

// Mounts in a mount namespace of this thread's own, so nothing is seen outside the test and
// everything goes when it ends. `why_not` says why mounting is impossible here.
class Mounts {
public:
    Mounts() {
        if (::unshare(CLONE_NEWNS) != 0) {
            why_not_ = QStringLiteral("no private mount namespace: %1").arg(std::strerror(errno));
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_not_ =
                QStringLiteral("mounts cannot be made private: %1").arg(std::strerror(errno));
        }
    }
    const QString& why_not() const { return why_not_; }

    // Unmounts when it goes, before the test's temporary folder is removed.
    struct Mounted {
        QByteArray path;
        Mounted() = default;
        Mounted(const Mounted&) = delete;
        Mounted& operator=(const Mounted&) = delete;
        ~Mounted() {
            if (!path.isEmpty()) {
                ::umount2(path.constData(), MNT_DETACH);
            }
        }
    };

    // A tmpfs of `size` bytes at `dir`, held by `mounted`; empty on success, else why not.
    QString tmpfs(const QString& dir, qint64 size, Mounted& mounted, bool read_only = false) {
        if (!why_not_.isEmpty()) {
            return why_not_;
        }
        const QByteArray path = QFile::encodeName(dir);
        const QByteArray options = "size=" + QByteArray::number(size);
        if (::mount("tmpfs", path.constData(), "tmpfs", read_only ? MS_RDONLY : 0,
                    options.constData()) != 0) {
            return QStringLiteral("cannot mount a tmpfs: %1").arg(std::strerror(errno));
        }
        mounted.path = path;
        return {};
    }
    bool remount_read_only(const QString& dir) {
        return ::mount(nullptr, QFile::encodeName(dir).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                       nullptr) == 0;
    }

private:
    QString why_not_;
};

void no_pause(std::chrono::milliseconds) {}

// The one backup-set folder inside `root`, or an empty text.
QString only_set(const QString& root) {
    const QStringList sets = backup_sets(root);
    return sets.size() == 1 ? QDir(root).filePath(sets.first()) : QString();
}

} // namespace

class TestDiskFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<Mounts> mounts_;

private slots:
    void initTestCase() { mounts_ = std::make_unique<Mounts>(); }
    void cleanupTestCase() { mounts_.reset(); }

    // The backup stops before it touches the device, and says which folder failed.
    void backup_root_unwritable_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::newRow("read-only file system") << "read-only"
                                               << "Read-only file system";
        QTest::newRow("a file where the root was") << "file"
                                                   << "";
        QTest::newRow("a file in the root's path") << "file in path"
                                                   << "";
    }
    void backup_root_unwritable() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        auto device = start_sim(FLASH);
        QTemporaryDir scratch;
        const QString root = scratch.filePath("root");
        QVERIFY(QDir().mkpath(root));
        BackupManager manager(root);
        manager.set_pause_function(no_pause);
        Mounts::Mounted mounted;
        QString target = root;
        if (kind == "read-only") {
            const QString why = mounts_->tmpfs(root, 1024 * 1024, mounted, true);
            if (!why.isEmpty()) {
                QSKIP(qPrintable(why));
            }
        } else {
            // The root was replaced by a file after the window chose it.
            QVERIFY(QDir(root).removeRecursively());
            QVERIFY(write_all(root, "not a folder"));
            if (kind == "file in path") {
                target = QDir(root).filePath("backups");
                manager.set_output_directory(target);
            }
        }
        const BackupResult result = manager.backup_flash(device->port_path(), facts(FLASH));
        QVERIFY(!result.success);
        const QString text = result.error_message.value_or(QString());
        QVERIFY2(text.startsWith("Backup failed: "), qPrintable(text));
        QVERIFY2(text.contains(target), qPrintable(text));
        QVERIFY2(text.contains(cause), qPrintable(text));
        QCOMPARE(device->stats().bytes_from_host, qint64(0));
        QVERIFY2(text.endsWith("No backup folder was created, so nothing was left on disk. The "
                               "device's flash was not changed: a backup never writes to it."),
                 qPrintable(text));
        if (kind == "read-only") {
            QCOMPARE(backup_sets(root), QStringList{});
        }
        // A new manager on such a root fails at once.
        if (kind != "read-only") {
            QVERIFY_THROWS_EXCEPTION(std::exception, BackupManager{target});
        }
    }

    // The image write fails with the file system's reason; what was written stays, with no
    // information file.
    void disk_fills_during_image_write_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("small file system") << "tmpfs";
        QTest::newRow("file size limit of the process") << "rlimit";
    }
    void disk_fills_during_image_write() {
        QFETCH(QString, kind);
        auto device = start_sim(FLASH);
        QTemporaryDir scratch;
        const QString root = scratch.filePath("root");
        QVERIFY(QDir().mkpath(root));
        QString text;
        Mounts::Mounted mounted;
        if (kind == "tmpfs") {
            const QString why = mounts_->tmpfs(root, 48 * 1024, mounted);
            if (!why.isEmpty()) {
                QSKIP(qPrintable(why));
            }
            BackupManager manager(root);
            manager.set_pause_function(no_pause);
            const BackupResult result = manager.backup_flash(device->port_path(), facts(FLASH));
            QVERIFY(!result.success);
            text = result.error_message.value_or(QString());
            QVERIFY2(text.contains("No space left on device"), qPrintable(text));
        } else {
            QProcess child;
            child.setChildProcessModifier([] {
                // Past the limit a write fails with EFBIG instead of killing the process.
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{40000, 40000};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            });
            child.start(BACKUP_IN_CHILD, {device->port_path(), root, QString::number(FLASH)});
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitCode(), 0);
            // The result is the child's last line; the line-rate note may come before it.
            text = QString::fromUtf8(child.readAllStandardOutput()).trimmed().section('\n', -1);
            QVERIFY2(text.startsWith("failed Backup failed: "), qPrintable(text));
            QVERIFY2(text.contains("File too large"), qPrintable(text));
        }
        QVERIFY2(text.contains("firmware_full.bin"), qPrintable(text));
        const QString set = only_set(root);
        QVERIFY(!set.isEmpty());
        const QByteArray partial = read_all(QDir(set).filePath("firmware_full.bin"));
        QVERIFY(partial.size() < qsizetype(FLASH));
        QVERIFY(partial == device->flash().left(partial.size()));
        QVERIFY(!QFileInfo::exists(QDir(set).filePath("backup_info.txt")));
        // The failure says what is left: the folder, the bytes that fitted, no information file.
        QVERIFY2(text.contains(QStringLiteral("Left on disk: the folder %1, with a "
                                              "firmware_full.bin holding %2 of the flash's %3 "
                                              "bytes and no backup_info.txt")
                                   .arg(QDir::toNativeSeparators(set))
                                   .arg(partial.size())
                                   .arg(FLASH)),
                 qPrintable(text));
        QTRY_VERIFY(!device->stats().host_connected);
    }

    // The image is complete; the backup fails without a complete information file.
    void information_file_cannot_be_written_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::newRow("disk full after the image") << "full"
                                                   << "No space left on device";
        QTest::newRow("file system turned read-only") << "read-only"
                                                      << "Read-only file system";
    }
    void information_file_cannot_be_written() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        auto device = start_sim(FLASH);
        QTemporaryDir scratch;
        const QString root = scratch.filePath("root");
        QVERIFY(QDir().mkpath(root));
        // Room for the image and not one page more.
        Mounts::Mounted mounted;
        const QString why = mounts_->tmpfs(root, kind == "full" ? FLASH : 1024 * 1024, mounted);
        if (!why.isEmpty()) {
            QSKIP(qPrintable(why));
        }
        BackupManager manager(root);
        manager.set_pause_function(no_pause);
        bool remounted = false;
        const BackupResult result = manager.backup_flash(
            device->port_path(), facts(FLASH), [&](qint64, qint64, const QString& message) {
                if (kind == "read-only" && message == "Calculating checksum...") {
                    remounted = mounts_->remount_read_only(root);
                }
            });
        if (kind == "read-only" && !remounted) {
            QSKIP("the tmpfs cannot be remounted read-only here");
        }
        QVERIFY(!result.success);
        const QString text = result.error_message.value_or(QString());
        QVERIFY2(text.contains("backup_info.txt") && text.contains(cause), qPrintable(text));
        const QString set = only_set(root);
        QVERIFY(read_all(QDir(set).filePath("firmware_full.bin")) == device->flash());
        const QByteArray info = read_all(QDir(set).filePath("backup_info.txt"));
        QVERIFY2(!info.contains("Restoring will completely overwrite device flash"),
                 "a complete information file was written");
    }

    // The choice was fine; by the time the restore starts the image is gone or changed. The
    // restore refuses before the port is opened.
    void image_vanishes_before_restore_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::newRow("image removed") << "removed"
                                       << "not found";
        QTest::newRow("image replaced by a folder") << "folder"
                                                    << "not found";
        QTest::newRow("image emptied") << "emptied"
                                       << "is empty";
        // Nothing records a device any more: named as such, not as another device's set.
        QTest::newRow("whole backup set removed")
            << "set"
            << "There is no backup_info.txt next to the image";
    }
    void image_vanishes_before_restore() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        auto device = start_sim(FLASH);
        const QByteArray flash_before = device->flash();
        QTemporaryDir scratch;
        BackupManager manager(scratch.path());
        const QString folder = scratch.filePath("set");
        const QString image_path = make_backup_set(manager, folder, pattern(FLASH, 4));
        QCOMPARE(manager.check_restore_image(image_path, facts(FLASH)), std::nullopt);

        if (kind == "removed") {
            QVERIFY(QFile::remove(image_path));
        } else if (kind == "folder") {
            QVERIFY(QFile::remove(image_path));
            QVERIFY(QDir().mkpath(image_path));
        } else if (kind == "emptied") {
            QVERIFY(write_all(image_path, {}));
        } else if (kind == "huge") {
            QFile huge(image_path);
            if (!huge.open(QIODevice::ReadWrite) || !huge.resize(6LL << 30)) {
                QSKIP("this file system cannot hold a sparse 6 GiB file");
            }
        } else {
            QVERIFY(QDir(folder).removeRecursively());
        }
        QStringList reports;
        const bool ok =
            manager
                .restore_flash(device->port_path(), image_path, facts(FLASH),
                               [&](qint64, qint64, const QString& message) { reports << message; })
                .restored;
        QVERIFY(!ok);
        QVERIFY2(reports.last().startsWith("Restore failed: ") && reports.last().contains(cause),
                 qPrintable(reports.last()));
        QCOMPARE(device->stats().bytes_from_host, qint64(0));
        QVERIFY(device->flash() == flash_before);
    }
};

QTEST_GUILESS_MAIN(TestDiskFaults)
#include "test_disk_faults.moc"
