// orvanta-backup-cli backing up and restoring several devices at once, as a process against
// several simulator instances through the real serial path: each device's images byte for
// byte, one device's fault staying its own, a device without a set of its own in a --latest
// restore, Ctrl-C during a run, and the JSON report.

#include "cli_process.h"
#include "esp32_sim.h"
#include "sim_device.h"
#include "test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;

namespace {

using Sims = std::vector<std::unique_ptr<Esp32Simulator>>;

constexpr std::uint32_t FLASH = 256 * 1024;

class TestCliFleet : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    CliRun run(const QStringList& args, const QByteArray& input = {}) {
        return run_cli(ORVANTA_CLI, home_.path(), args, input);
    }

    // `count` devices with MACs 24:0a:c4:00:00:01 and on and flashes of their own.
    static Sims start_sims(int count, std::uint32_t flash_size = FLASH) {
        Sims sims;
        for (int i = 1; i <= count; ++i) {
            SimConfig config;
            config.flash_size = flash_size;
            config.seed = std::uint32_t(20 + i);
            config.mac = QByteArray::fromHex("240ac40000") + char(i);
            sims.push_back(start_sim(config));
        }
        return sims;
    }

    static QStringList port_args(const Sims& sims) {
        QStringList args;
        for (const auto& sim : sims) {
            args << "--port" << sim->port_path();
        }
        return args;
    }

    static QString mac_of(int i) { return QString("24:0a:c4:00:00:%1").arg(i, 2, 10, QChar('0')); }

    // The summary table's row of `port`, split into its columns; empty when there is none.
    static QStringList row_of(const QString& out, const QString& port) {
        for (const QString& line : out.split('\n')) {
            if (line.startsWith(port + ' ')) {
                return line.split(QRegularExpression("\\s{2,}"));
            }
        }
        return {};
    }

    // The image of the one complete set of `mac` under `root`; empty when there is not one.
    static QString image_of(const QString& root, const QString& mac) {
        QString found;
        const QString prefix = QString(mac).replace(':', '_') + '_';
        for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QDir set(QDir(root).filePath(name));
            if (name.startsWith(prefix) && set.exists("backup_info.txt")) {
                if (!found.isEmpty()) {
                    return {};
                }
                found = set.filePath("firmware_full.bin");
            }
        }
        return found;
    }

    std::unique_ptr<QProcess> start_cli(const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(cli_environment(home_.path()));
        process->setReadChannel(QProcess::StandardError);
        process->start(ORVANTA_CLI, args);
        return process;
    }

private slots:
    // Refused before any device is touched.
    void usage_errors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("text");
        QTest::newRow("a port twice")
            << QStringList{"backup", "--port", "{a}", "--port", "{b}", "--port", "{a}"}
            << "is given twice";
        QTest::newRow("one port by two names")
            << QStringList{"backup", "--port", "{a}", "--port", "{link}"} << "are the same port";
        QTest::newRow("--all and --port")
            << QStringList{"backup", "--all", "--port", "{a}"} << "give either '--all' or '--port'";
        QTest::newRow("several restores without --latest")
            << QStringList{"restore", "--port", "{a}", "--port", "{b}", "--yes"}
            << "needs '--latest'";
        QTest::newRow("--latest with --file")
            << QStringList{"restore", "--port", "{a}", "--latest", "--file", "x"}
            << "take no '--file'";
        QTest::newRow("backup --latest")
            << QStringList{"backup", "--port", "{a}", "--port", "{b}", "--latest"}
            << "'backup' does not take the option '--latest'";
    }
    void usage_errors() {
        QFETCH(QStringList, args);
        QFETCH(QString, text);
        const Sims sims = start_sims(2);
        QTemporaryDir dir;
        const QString link = dir.filePath("same-device");
        QVERIFY(QFile::link(sims[0]->port_path(), link));
        args.replaceInStrings("{a}", sims[0]->port_path());
        args.replaceInStrings("{b}", sims[1]->port_path());
        args.replaceInStrings("{link}", link);
        const CliRun result = run(args);
        QCOMPARE(result.exit_code, 2);
        QVERIFY2(result.err.contains(text), qPrintable(result.err));
        QCOMPARE(result.out, QString());
        for (const auto& sim : sims) {
            QCOMPARE(sim->stats().syncs, 0);
        }
    }

    // Four devices backed up at once, then each restored from its own newest set.
    void four_devices_byte_exact() {
        const Sims sims = start_sims(4);
        QTemporaryDir root;
        const CliRun backup =
            run(QStringList{"backup"} + port_args(sims) + QStringList{"--output", root.path()});
        QVERIFY2(backup.exit_code == 0, qPrintable(backup.err));
        QVERIFY2(backup.out.contains("4 of 4 devices backed up, 0 failed."),
                 qPrintable(backup.out));
        std::vector<QByteArray> originals;
        for (int i = 0; i < 4; ++i) {
            const QString image = image_of(root.path(), mac_of(i + 1));
            QVERIFY2(!image.isEmpty(), qPrintable(mac_of(i + 1)));
            QVERIFY(read_all(image) == sims[std::size_t(i)]->flash());
            const QStringList row = row_of(backup.out, sims[std::size_t(i)]->port_path());
            QVERIFY2(row.size() >= 5, qPrintable(backup.out));
            QCOMPARE(row.at(1), mac_of(i + 1));
            QCOMPARE(row.at(2), "ok");
            QCOMPARE(row.at(3), QFileInfo(QFileInfo(image).path()).fileName());
            // Every progress line names its device.
            QVERIFY(backup.err.contains(
                QString("[%1] Backup complete!").arg(sims[std::size_t(i)]->port_path())));
            originals.push_back(sims[std::size_t(i)]->flash());
            sims[std::size_t(i)]->set_flash(pattern(FLASH, std::uint32_t(40 + i)));
        }

        const CliRun restore = run(QStringList{"restore"} + port_args(sims) +
                                   QStringList{"--latest", "--output", root.path(), "--yes"});
        QVERIFY2(restore.exit_code == 0, qPrintable(restore.err));
        QVERIFY(restore.out.contains("4 of 4 devices restored, 0 failed."));
        for (std::size_t i = 0; i < 4; ++i) {
            QVERIFY2(sims[i]->flash() == originals[i], qPrintable(sims[i]->port_path()));
        }
    }

    // restore --latest with one port: the device gets its own newest set.
    void latest_with_one_port() {
        const Sims sims = start_sims(1);
        QTemporaryDir root;
        const CliRun backup =
            run({"backup", "--port", sims[0]->port_path(), "--output", root.path()});
        QVERIFY2(backup.exit_code == 0, qPrintable(backup.err));
        const QByteArray original = sims[0]->flash();
        sims[0]->set_flash(pattern(FLASH, 71));
        const CliRun restore = run({"restore", "--port", sims[0]->port_path(), "--latest",
                                    "--output", root.path(), "--yes"});
        QVERIFY2(restore.exit_code == 0, qPrintable(restore.err));
        QVERIFY(restore.out.contains("1 of 1 device restored, 0 failed."));
        QVERIFY(sims[0]->flash() == original);
    }

    // One device of four falls silent while it is read: the other three complete, and the
    // run fails naming it.
    void one_of_four_silent_mid_read() {
        Sims sims = start_sims(3);
        SimConfig slow;
        slow.flash_size = 1024 * 1024;
        slow.seed = 29;
        slow.mac = QByteArray::fromHex("240ac4000009");
        // Reads ahead in windows of up to 256 KiB: four windows keep it reading for seconds.
        slow.chip_timings = true;
        slow.timings.read_bytes_per_second = slow.flash_size / 4.0;
        sims.push_back(start_sim(slow));
        Esp32Simulator& silent = *sims.back();
        QTemporaryDir root;
        const auto process = start_cli(QStringList{"backup"} + port_args(sims) +
                                       QStringList{"--output", root.path()});
        QVERIFY(process->waitForStarted());
        QByteArray err;
        QVERIFY2(
            wait_for_text(*process, err, QString("[%1] Reading flash: ").arg(silent.port_path())),
            err.constData());
        orvanta::sim::SimFaults faults;
        faults.silent_after = 0;
        silent.set_faults(faults);
        QVERIFY(process->waitForFinished(120000));
        err += process->readAllStandardError();
        const QString out = QString::fromUtf8(process->readAllStandardOutput());
        QVERIFY2(process->exitCode() == 1, err.constData());
        QVERIFY2(out.contains("3 of 4 devices backed up, 1 failed."), qPrintable(out));
        for (int i = 0; i < 3; ++i) {
            const QString image = image_of(root.path(), mac_of(i + 1));
            QVERIFY(!image.isEmpty());
            QVERIFY(read_all(image) == sims[std::size_t(i)]->flash());
            QCOMPARE(row_of(out, sims[std::size_t(i)]->port_path()).value(2), "ok");
        }
        const QStringList row = row_of(out, silent.port_path());
        QCOMPARE(row.value(1), QString("24:0a:c4:00:00:09"));
        QCOMPARE(row.value(2), "failed");
        QVERIFY2(row.value(5).startsWith("Backup failed: "), qPrintable(out));
        QVERIFY(QString::fromUtf8(err).contains(
            QString("[%1] Backup failed: ").arg(silent.port_path())));
        QVERIFY(image_of(root.path(), "24:0a:c4:00:00:09").isEmpty());
    }

    // A --latest restore of two devices of which one has no set of its own: that one is
    // refused by name and left as it was, the other is restored; the JSON report says so.
    void latest_restore_without_a_set_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("table") << false;
        QTest::newRow("JSON") << true;
    }
    void latest_restore_without_a_set() {
        QFETCH(bool, json);
        const Sims sims = start_sims(2);
        QTemporaryDir root;
        const CliRun backup =
            run({"backup", "--port", sims[0]->port_path(), "--output", root.path()});
        QVERIFY2(backup.exit_code == 0, qPrintable(backup.err));
        const QString image = image_of(root.path(), mac_of(1));
        const QByteArray original = sims[0]->flash();
        sims[0]->set_flash(pattern(FLASH, 51));
        const QByteArray untouched = sims[1]->flash();

        QStringList args = QStringList{"restore"} + port_args(sims) +
                           QStringList{"--latest", "--output", root.path()};
        if (json) {
            args << "--json";
        }
        // The one confirmation lists each device and the set it gets.
        const CliRun restore = run(args, "yes\n");
        QVERIFY2(restore.exit_code == 1, qPrintable(restore.err));
        QVERIFY(sims[0]->flash() == original);
        QVERIFY(sims[1]->flash() == untouched);
        QVERIFY2(restore.err.contains(
                     QString("%1  MAC %2  gets  %3").arg(sims[0]->port_path(), mac_of(1), image)),
                 qPrintable(restore.err));
        const QString refusal = QString("Restore refused: there is no complete backup set of this "
                                        "device (MAC %1) in %2")
                                    .arg(mac_of(2), root.path());
        QVERIFY2(restore.err.contains(QString("[%1] %2").arg(sims[1]->port_path(), refusal)),
                 qPrintable(restore.err));
        if (!json) {
            QCOMPARE(row_of(restore.out, sims[0]->port_path()).value(2), "ok");
            QCOMPARE(row_of(restore.out, sims[1]->port_path()).value(2), "refused");
            QVERIFY(restore.out.contains("1 of 2 devices restored, 1 failed."));
            return;
        }
        const QJsonObject report = restore.json();
        QVERIFY2(!report.isEmpty(), qPrintable(restore.out));
        QCOMPARE(report.value("command").toString(), "restore");
        QCOMPARE(report.value("ok").toBool(true), false);
        QCOMPARE(report.value("exit_status").toInt(), 1);
        const QJsonArray devices = report.value("devices").toArray();
        QCOMPARE(devices.size(), 2);
        const QJsonObject done = devices.at(0).toObject();
        QCOMPARE(done.value("port").toString(), sims[0]->port_path());
        QCOMPARE(done.value("mac_address").toString(), mac_of(1));
        QCOMPARE(done.value("ok").toBool(), true);
        QCOMPARE(done.value("set").toString(), QFileInfo(image).path());
        QVERIFY(done.value("seconds").isDouble());
        QVERIFY(done.value("error").isNull());
        const QJsonObject refused = devices.at(1).toObject();
        QCOMPARE(refused.value("port").toString(), sims[1]->port_path());
        QCOMPARE(refused.value("mac_address").toString(), mac_of(2));
        QCOMPARE(refused.value("ok").toBool(true), false);
        QVERIFY(refused.value("set").isNull());
        QVERIFY(refused.value("error").toString().startsWith(refusal));
    }

    // Ctrl-C while two devices are read: each stops at its next chunk, as one device alone
    // does, leaving its partial set; the run ends with 130.
    void ctrl_c_during_a_backup() {
        Sims sims;
        for (int i = 1; i <= 2; ++i) {
            SimConfig config;
            config.flash_size = 1024 * 1024;
            config.seed = std::uint32_t(30 + i);
            config.mac = QByteArray::fromHex("240ac40000") + char(i);
            config.chip_timings = true;
            config.timings.read_bytes_per_second = config.flash_size / 4.0;
            sims.push_back(start_sim(config));
        }
        QTemporaryDir root;
        const auto process = start_cli(QStringList{"backup"} + port_args(sims) +
                                       QStringList{"--output", root.path()});
        QVERIFY(process->waitForStarted());
        QByteArray err;
        for (const auto& sim : sims) {
            QVERIFY2(
                wait_for_text(*process, err, QString("[%1] Reading flash: ").arg(sim->port_path())),
                err.constData());
        }
        QCOMPARE(::kill(pid_t(process->processId()), SIGINT), 0);
        QVERIFY(process->waitForFinished(120000));
        err += process->readAllStandardError();
        const QString out = QString::fromUtf8(process->readAllStandardOutput());
        QVERIFY2(process->exitCode() == 130, err.constData());
        QVERIFY(QString::fromUtf8(err).contains(
            "Ctrl-C: stopping the backup after the current step..."));
        for (const auto& sim : sims) {
            QVERIFY2(QString::fromUtf8(err).contains(
                         QString("[%1] Backup failed: The backup was stopped on request.")
                             .arg(sim->port_path())),
                     err.constData());
            QCOMPARE(row_of(out, sim->port_path()).value(2), "stopped");
        }
        // Each device's set stays as it was left: a partial image, no information file.
        const QStringList sets = QDir(root.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(sets.size(), 2);
        for (const QString& name : sets) {
            QVERIFY(!QDir(root.filePath(name)).exists("backup_info.txt"));
        }
    }

    // Ctrl-C while one restore writes and the other has not begun changing its flash: each
    // takes it as it would alone. The one not begun stops with its flash unchanged; the one
    // writing only hears what stopping would mean for it, goes on and completes.
    void ctrl_c_during_a_restore_stops_each_as_alone() {
        SimConfig writing;
        writing.flash_size = FLASH;
        writing.seed = 61;
        writing.mac = QByteArray::fromHex("240ac4000001");
        SimConfig starting = writing;
        starting.seed = 62;
        starting.mac = QByteArray::fromHex("240ac4000002");
        QTemporaryDir root;
        for (const SimConfig& config : {writing, starting}) {
            const auto source = start_sim(config);
            const CliRun backup =
                run({"backup", "--port", source->port_path(), "--output", root.path()});
            QVERIFY2(backup.exit_code == 0, qPrintable(backup.err));
        }
        // Seconds in its erase and writes; seconds in its stub upload at the line's rate and in
        // the wait for a greeting that does not come.
        writing.erase_time_per_sector = std::chrono::microseconds(5'000'000 / (FLASH / 4096));
        starting.line_rate = true;
        starting.faults.refuse_stub = true;
        Sims sims;
        sims.push_back(start_sim(writing));
        sims.push_back(start_sim(starting));
        const QByteArray image = sims[0]->flash();
        sims[0]->set_flash(pattern(FLASH, 63));
        sims[1]->set_flash(pattern(FLASH, 64));
        const QByteArray unchanged = sims[1]->flash();

        const auto process = start_cli(QStringList{"restore"} + port_args(sims) +
                                       QStringList{"--latest", "--yes", "--output", root.path()});
        QVERIFY(process->waitForStarted());
        QByteArray err;
        QVERIFY2(wait_for_text(*process, err,
                               QString("[%1] Writing firmware...").arg(sims[0]->port_path())),
                 err.constData());
        QVERIFY2(
            wait_for_text(*process, err,
                          QString("[%1] Uploading flash writer stub...").arg(sims[1]->port_path())),
            err.constData());
        QCOMPARE(::kill(pid_t(process->processId()), SIGINT), 0);
        QVERIFY(process->waitForFinished(120000));
        err += process->readAllStandardError();
        const QString text = QString::fromUtf8(err);
        const QString out = QString::fromUtf8(process->readAllStandardOutput());
        QVERIFY2(process->exitCode() == 130, err.constData());
        QVERIFY2(text.contains(QString("The restores of %1 are erasing and writing the flash: "
                                       "they go on.")
                                   .arg(sims[0]->port_path())),
                 err.constData());
        QVERIFY(text.contains(QString("[%1] Restore complete!").arg(sims[0]->port_path())));
        QVERIFY(text.contains(QString("[%1] Restore failed: The restore was stopped on request.")
                                  .arg(sims[1]->port_path())));
        QCOMPARE(row_of(out, sims[0]->port_path()).value(2), "ok");
        QCOMPARE(row_of(out, sims[1]->port_path()).value(2), "stopped");
        QVERIFY(sims[0]->flash() == image);
        QVERIFY(sims[1]->flash() == unchanged);
    }
};

} // namespace

QTEST_GUILESS_MAIN(TestCliFleet)
#include "test_cli_fleet.moc"
