// The window program at process level under the signals of a logout or a service manager:
// SIGTERM and SIGHUP sent to a real window process (a scripted user, the simulated ESP32 over the
// real serial path) idle, during a backup and before and during a restore's writes. Checked: the
// exit status, standard error, the backup sets on disk, the support log and the device's flash.
// Besides, Ctrl-C during a restore, which needs a second press.

#include "core/backup_manager.h"
#include "window_fixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

using namespace orvanta;
using namespace orvanta::test;

namespace {

const QString PROGRAM = QStringLiteral(ORVANTA_SCRIPTED_WINDOW_PATH);
constexpr int REGION = 64 * 1024;

QByteArray pattern(int size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return data;
}

// Reads the child's standard output until a line equal to `marker` has come; the output up to
// and including it is appended to `seen`.
bool wait_for_line(QProcess& process, const QString& marker, QString& seen) {
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        seen += QString::fromUtf8(process.readAllStandardOutput());
        if (seen.split(QLatin1Char('\n')).contains(marker))
            return true;
        if (process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(100);
    }
    return false;
}

} // namespace

class TestWindowSignals : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<sim::Esp32Simulator> simulator;

    QString backups() const { return home->filePath(QStringLiteral("backups")); }
    QString support_log() const {
        return home->filePath(QStringLiteral("state/orvanta-backup/last-operation.log"));
    }

    // A backup set of the simulated device holding `image`; the image's path.
    QString backup_set(const QByteArray& image) {
        const QString folder = home->filePath(QStringLiteral("set"));
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(QStringLiteral("firmware_full.bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(image);
        file.close();
        const QVariantMap facts{{QStringLiteral("chip_type"), SIM_CHIP},
                                {QStringLiteral("mac_address"), SIM_MAC},
                                {QStringLiteral("flash_size"), qint64(FLASH_SIZE)},
                                {QStringLiteral("crystal_freq"), 40}};
        BackupManager(backups())._create_backup_info(
            QDir(folder).filePath(QStringLiteral("backup_info.txt")), facts, path, image.size(),
            md5_of(image), QStringLiteral("/dev/ttyUSB0"));
        return path;
    }

    void start(QProcess& process, const QString& action, const QString& hold) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home->path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home->path());
        env.insert(QStringLiteral("XDG_STATE_HOME"), home->filePath(QStringLiteral("state")));
        process.setProcessEnvironment(env);
        QStringList arguments{simulator->port_path(), backups(), action};
        if (!hold.isEmpty())
            arguments << hold;
        process.start(PROGRAM, arguments);
    }

    QStringList sets() const {
        return QDir(backups()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

private slots:
    void init() {
        home = std::make_unique<QTemporaryDir>();
        simulator = start_simulator();
    }
    void cleanup() { simulator.reset(); }

    void a_signal_ends_the_window_after_its_operation_data() {
        QTest::addColumn<QString>("action"); // idle, backup, restore
        QTest::addColumn<QString>("hold");   // where the operation is when the signal comes
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("notice"); // what the window says at once, after the name
        const QString idle = " received: no backup or restore is running; the window closes.";
        const QString backup = " received: the backup stops before its next chunk, then the "
                               "window closes.";
        const QString before = " received: the restore stops before it changes the device's "
                               "flash, then the window closes.";
        const QString during = " received: the restore finishes the 64 KiB region it is writing "
                               "and stops, then the window closes.";
        QTest::newRow("idle, SIGTERM") << "idle"
                                       << "" << SIGTERM << idle;
        QTest::newRow("idle, SIGHUP") << "idle"
                                      << "" << SIGHUP << idle;
        QTest::newRow("backup while connecting, SIGHUP") << "backup"
                                                         << "open" << SIGHUP << backup;
        QTest::newRow("backup while reading, SIGTERM") << "backup"
                                                       << "read:3" << SIGTERM << backup;
        QTest::newRow("restore before its writes, SIGTERM") << "restore"
                                                            << "open" << SIGTERM << before;
        QTest::newRow("restore before its writes, SIGHUP") << "restore"
                                                           << "open" << SIGHUP << before;
        // Block 20 lies in the second 64 KiB region.
        QTest::newRow("restore during its writes, SIGHUP") << "restore"
                                                           << "write:20" << SIGHUP << during;
        QTest::newRow("restore during its writes, SIGTERM") << "restore"
                                                            << "write:20" << SIGTERM << during;
    }
    void a_signal_ends_the_window_after_its_operation() {
        QFETCH(QString, action);
        QFETCH(QString, hold);
        QFETCH(int, signal);
        QFETCH(QString, notice);
        notice.prepend(signal == SIGTERM ? "SIGTERM" : "SIGHUP").append('\n');
        const QByteArray flash_before = simulator->flash();
        const QByteArray image = pattern(FLASH_SIZE, 21);
        QString file;
        if (action == "restore")
            file = backup_set(image);

        QProcess process;
        start(process, action == "restore" ? "restore=" + file : action, hold);
        QString out;
        QVERIFY2(wait_for_line(process, hold.isEmpty() ? "ready" : "held", out),
                 qPrintable(out + process.readAllStandardError()));
        ::kill(static_cast<pid_t>(process.processId()), signal);
        QVERIFY(process.waitForFinished(120000));
        out += QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 128 + signal);
        // No box: what it would have said is on standard error, after the notice.
        QVERIFY2(!out.contains("prompt info") && !out.contains("prompt error"), qPrintable(out));
        const qsizetype at = err.indexOf(notice);
        QVERIFY2(at >= 0, qPrintable(err));
        const QString after = err.mid(at + notice.size());
        QVERIFY(!simulator->stats().host_connected);

        if (action == "idle") {
            QVERIFY2(after.isEmpty(), qPrintable(err));
            QVERIFY(sets().isEmpty());
            QVERIFY(simulator->flash() == flash_before);
        } else if (action == "backup") {
            QCOMPARE(sets().size(), 1);
            const QString folder = QDir(backups()).filePath(sets().first());
            QVERIFY(!QFileInfo::exists(folder + "/backup_info.txt"));
            // Stopped at its next chunk: three read before the signal was handled, or none.
            QCOMPARE(QFileInfo(folder + "/firmware_full.bin").size(),
                     hold == "read:3" ? 3 * 4096 : 0);
            // The core's failure names what it left, on standard error and in the support log.
            const QString failure = after.trimmed();
            QVERIFY2(failure.startsWith("Backup failed: ") && failure.contains(folder),
                     qPrintable(err));
            QVERIFY2(QString::fromUtf8(read_file(support_log())).contains(failure),
                     qPrintable(read_file(support_log())));
            QVERIFY(simulator->flash() == flash_before);
        } else if (hold == "open") {
            // The core's failure says that the flash was not changed; nothing to finish.
            QVERIFY2(after.startsWith("Restore failed: "), qPrintable(err));
            QVERIFY2(!after.contains("orvanta-backup-cli"), qPrintable(err));
            QVERIFY(simulator->flash() == flash_before);
        } else {
            // The core's failure (what the device holds), then the command that finishes it.
            QVERIFY2(after.startsWith("Restore failed: "), qPrintable(err));
            QVERIFY2(after.endsWith("\nTo finish the restore, run:\n  orvanta-backup-cli restore "
                                    "--port " +
                                    simulator->port_path() + " --file " + file + "\n"),
                     qPrintable(err));
            // The region being written was finished: each region holds the backup or what was
            // there, the first two the backup, the last one what was there.
            const QByteArray flash = simulator->flash();
            const int regions = int(FLASH_SIZE) / REGION;
            for (int r = 0; r < regions; ++r) {
                const QByteArray now = flash.mid(r * REGION, REGION);
                const bool is_new = now == image.mid(r * REGION, REGION);
                const bool is_old = now == flash_before.mid(r * REGION, REGION);
                QVERIFY2(r < 2 ? is_new : is_new || is_old,
                         qPrintable(QStringLiteral("region %1").arg(r)));
            }
            QVERIFY(flash.mid((regions - 1) * REGION) == flash_before.mid((regions - 1) * REGION));
        }
    }

    void ctrl_c_during_a_restore_needs_a_second_one() {
        QProcess process;
        start(process, "restore=" + backup_set(pattern(FLASH_SIZE, 22)), "open");
        QString seen;
        QVERIFY2(wait_for_line(process, "held", seen), qPrintable(seen));
        const QString warning = QStringLiteral(
            "\nA restore is writing the device's flash. Closing now leaves the device without "
            "working firmware.\nPress Ctrl-C again within 5 seconds to quit anyway.\n");
        QString out;
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(process.readAllStandardOutput())) ==
                                         warning ||
                                     process.state() == QProcess::NotRunning,
                                 60000);
        QCOMPARE(out, warning);
        QCOMPARE(process.state(), QProcess::Running); // the first one only warned
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        QVERIFY2(process.waitForFinished(60000), process.readAllStandardError().constData());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        out += QString::fromUtf8(process.readAllStandardOutput());
        QCOMPARE(out, warning + QStringLiteral("\nApplication terminated by user.\n"));
    }
};

QTEST_GUILESS_MAIN(TestWindowSignals)
#include "tst_window_signals.moc"
