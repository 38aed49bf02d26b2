// orvanta-backup-cli as a process: usage errors, exit codes, a backup then a restore through it
// against the in-process simulator, and Ctrl-C during both.

#include "core_test_helpers.h"
#include "esp32_sim.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;

namespace {

struct Run {
    int exit_code = -1;
    QString out;
    QString err;
};

class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    Run run(const QStringList& args, const QByteArray& input = {}, bool close_input = true) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path()); // the default backup root stays inside the test
        process.setProcessEnvironment(env);
        process.start(ORVANTA_CLI, args);
        if (!process.waitForStarted()) {
            return {};
        }
        if (!input.isEmpty()) {
            process.write(input);
        }
        if (close_input) {
            process.closeWriteChannel();
        }
        process.waitForFinished(120000);
        return Run{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
    }

    static std::unique_ptr<Esp32Simulator> start_sim(QByteArray mac = {}) {
        SimConfig config;
        config.flash_size = 1024 * 1024; // its JEDEC id says 1 MiB, so the CLI reads 1 MiB
        config.seed = 5;
        if (!mac.isEmpty()) {
            config.mac = mac;
        }
        config.symlink_path = orvanta::testing::private_port_path();
        auto sim = std::make_unique<Esp32Simulator>(config);
        sim->start();
        return sim;
    }

    // Backs the simulator up through the CLI into `root`; the image path, or empty.
    QString backup(Esp32Simulator& sim, const QString& root) {
        const Run result = run({"backup", "--port", sim.port_path(), "--output", root});
        if (result.exit_code != 0) {
            qWarning("%s", qPrintable(result.err));
            return {};
        }
        const auto match =
            QRegularExpression("^Backup file: (.*)$", QRegularExpression::MultilineOption)
                .match(result.out);
        return match.hasMatch() ? match.captured(1) : QString();
    }

    // Starts the CLI with `args`; standard error is the channel read.
    std::unique_ptr<QProcess> start_cli(const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        process->setProcessEnvironment(env);
        process->setReadChannel(QProcess::StandardError);
        process->start(ORVANTA_CLI, args);
        return process;
    }

    // Reads standard error into `err` until it holds `text` (true) or the CLI has ended
    // without it (false). The bound only keeps a broken run from hanging the test.
    static bool wait_for_text(QProcess& process, QByteArray& err, const QString& text) {
        const QDeadlineTimer bound(120000);
        while (!QString::fromUtf8(err).contains(text)) {
            if (bound.hasExpired()) {
                return false;
            }
            if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning) {
                err += process.readAllStandardError();
                return QString::fromUtf8(err).contains(text);
            }
            err += process.readAllStandardError();
        }
        return true;
    }

private slots:
    void usage_errors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"flash"};
        QTest::newRow("info without a port") << QStringList{"info"};
        QTest::newRow("port without a value") << QStringList{"info", "--port"};
        QTest::newRow("empty port") << QStringList{"info", "--port="};
        QTest::newRow("unknown option") << QStringList{"info", "--port", "p", "--baud", "9600"};
        QTest::newRow("option of another command") << QStringList{"backup", "--port", "p", "--yes"};
        QTest::newRow("restore without a file") << QStringList{"restore", "--port", "p"};
        QTest::newRow("verify without a file") << QStringList{"verify"};
        QTest::newRow("two commands") << QStringList{"ports", "info"};
        QTest::newRow("option before the command") << QStringList{"--port", "p", "info"};
        QTest::newRow("port given twice") << QStringList{"info", "--port", "a", "--port=b"};
    }
    void usage_errors() {
        QFETCH(QStringList, args);
        const Run result = run(args);
        QCOMPARE(result.exit_code, 2);
        QVERIFY(result.err.contains("--help"));
        QCOMPARE(result.out, QString());
    }

    void help() {
        const Run result = run({"--help"});
        QCOMPARE(result.exit_code, 0);
        QVERIFY(result.out.startsWith("Usage: orvanta-backup-cli"));
        for (const char* command : {"ports", "info", "backup", "restore", "verify"}) {
            QVERIFY(result.out.contains(QString("  ") + command));
        }
        QCOMPARE(run({"restore", "-h"}).exit_code, 0);
    }

    void version_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("alone") << QStringList{"--version"};
        QTest::newRow("after a command") << QStringList{"backup", "--version"};
    }
    void version() {
        QFETCH(QStringList, args);
        const Run result = run(args);
        QCOMPARE(result.exit_code, 0);
        QCOMPARE(result.out, QStringLiteral("orvanta-backup-cli " ORVANTA_PROJECT_VERSION "\n"));
    }

    void ports_lists_without_failing() { QCOMPARE(run({"ports"}).exit_code, 0); }

    void info_on_the_simulator() {
        auto sim = start_sim();
        const Run result = run({"info", "--port", sim->port_path()});
        QCOMPARE(result.exit_code, 0);
        QVERIFY(result.out.contains("MAC address: 24:0a:c4:12:34:56"));
        QVERIFY(result.out.contains("Chip type:   ESP32-D0WD-V3 (revision v3.0)"));
        QVERIFY(result.out.contains("Flash size:  1MB (1048576 bytes)"));
    }
    void verbose_traces_the_line_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("info") << "info"
                              << QStringList{"> SYNC len=36 data=07 07 12 20",
                                             "< SYNC len=4 value=", "> READ_REG len=4 data=",
                                             "status=success"};
        // The stub's greeting, the flash stream and its acknowledgements, data abbreviated.
        QTest::newRow("backup") << "backup"
                                << QStringList{"< frame len=4 data=4f 48 41 49",
                                               "> READ_FLASH len=16 data=",
                                               "< frame len=4096 data=", "... (+4080 bytes)",
                                               "> frame len=4 data=00 10 00 00"};
    }
    void verbose_traces_the_line() {
        QFETCH(QString, command);
        QFETCH(QStringList, expected);
        auto sim = start_sim();
        QTemporaryDir root;
        QStringList args{command, "--port", sim->port_path(), "--verbose"};
        if (command == "backup")
            args << "--output" << root.path();
        const Run result = run(args);
        QCOMPARE(result.exit_code, 0);
        for (const QString& text : expected)
            QVERIFY2(result.err.contains(text), qPrintable(text));
        // Every trace line has a time of day, and flash data never floods the log.
        const QRegularExpression trace_line("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} [<>] ");
        for (const QString& line : result.err.split('\n')) {
            if (line.contains(" > ") || line.contains(" < ")) {
                QVERIFY2(trace_line.match(line).hasMatch(), qPrintable(line));
                QVERIFY2(line.size() < 200, qPrintable(line));
            }
        }
        QVERIFY(!result.out.contains("> "));
    }
    void without_verbose_nothing_is_traced() {
        auto sim = start_sim();
        const Run result = run({"info", "--port", sim->port_path()});
        QCOMPARE(result.exit_code, 0);
        QVERIFY2(!result.err.contains("> SYNC"), qPrintable(result.err));
    }

    void info_on_a_missing_port() {
        const Run result = run({"info", "--port", home_.filePath("no-such-port")});
        QCOMPARE(result.exit_code, 1);
        QVERIFY(result.out.contains("Failed to read chip info: "));
    }

    // Every chip family, over a bridge and over the chip's own USB port (which drops and comes
    // back with each reset, here at the end of every run): facts, and images byte for byte.
    void each_family_info_backup_restore_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("link");
        using L = orvanta::sim::SimLink;
        QTest::newRow("ESP32") << "ESP32-D0WD-V3 (revision v3.0)" << int(L::Bridge);
        QTest::newRow("ESP32-S2") << "ESP32-S2FH4 (revision v1.0)" << int(L::Bridge);
        QTest::newRow("ESP32-S2, USB-OTG") << "ESP32-S2 (revision v0.0)" << int(L::UsbOtg);
        QTest::newRow("ESP32-S3") << "ESP32-S3 (QFN56) (revision v0.2)" << int(L::Bridge);
        QTest::newRow("ESP32-S3, USB-Serial/JTAG")
            << "ESP32-S3 (QFN56) (revision v0.2)" << int(L::UsbSerialJtag);
        QTest::newRow("ESP32-C3") << "ESP32-C3 (QFN32) (revision v0.4)" << int(L::Bridge);
        QTest::newRow("ESP32-C3, USB-Serial/JTAG")
            << "ESP32-C3 (QFN32) (revision v0.4)" << int(L::UsbSerialJtag);
        QTest::newRow("ESP32-C6") << "ESP32-C6 (QFN40) (revision v0.1)" << int(L::Bridge);
        QTest::newRow("ESP32-C6, USB-Serial/JTAG")
            << "ESP32-C6FH4 (QFN32) (revision v0.2)" << int(L::UsbSerialJtag);
    }

    void each_family_info_backup_restore() {
        QFETCH(QString, description);
        QFETCH(int, link);
        QTemporaryDir dir;
        SimConfig config;
        config.flash_size = 256 * 1024;
        config.seed = 9;
        config.mac = QByteArray::fromHex("6055f97e7bc0");
        QVERIFY(orvanta::sim::set_chip_description(config, description));
        config.link = orvanta::sim::SimLink(link);
        config.symlink_path = dir.filePath("ttyACM0");
        Esp32Simulator sim(config);
        sim.start();

        const Run info = run({"info", "--port", sim.port_path()});
        QVERIFY2(info.exit_code == 0, qPrintable(info.err));
        QVERIFY2(info.out.contains("Chip type:   " + description), qPrintable(info.out));
        QVERIFY(info.out.contains("MAC address: 60:55:f9:7e:7b:c0"));

        QTemporaryDir root;
        const QString image = backup(sim, root.path());
        QVERIFY(!image.isEmpty());
        const QByteArray original = sim.flash();
        QVERIFY(read_all(image) == original);

        sim.set_flash(pattern(256 * 1024, 4));
        const Run restore = run({"restore", "--port", sim.port_path(), "--file", image, "--yes"});
        QVERIFY2(restore.exit_code == 0, qPrintable(restore.err));
        QVERIFY(sim.flash() == original);
        if (config.link != orvanta::sim::SimLink::Bridge)
            QTRY_VERIFY(sim.stats().port_drops >= 3);
    }

    void backup_then_restore() {
        auto sim = start_sim();
        QTemporaryDir root;
        const QString image = backup(*sim, root.path());
        QVERIFY(!image.isEmpty());
        QVERIFY(read_all(image) == sim->flash());
        QCOMPARE(QFileInfo(image).fileName(), "firmware_full.bin");
        QVERIFY(QFile::exists(QFileInfo(image).dir().filePath("backup_info.txt")));
        QCOMPARE(run({"verify", "--file", image}).exit_code, 0);

        const QByteArray original = sim->flash();
        sim->set_flash(pattern(1024 * 1024, 3));
        const Run restore = run({"restore", "--port", sim->port_path(), "--file", image, "--yes"});
        QVERIFY2(restore.exit_code == 0, qPrintable(restore.err));
        QVERIFY(restore.err.contains("Restore complete!"));
        QVERIFY(sim->flash() == original);
    }

    // Without --yes the CLI asks; only "yes" goes on.
    void restore_asks_first_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("exit_code");
        QTest::newRow("no") << QByteArray("no\n") << 1;
        QTest::newRow("end of input") << QByteArray() << 1;
        QTest::newRow("y is not yes") << QByteArray("y\n") << 1;
        QTest::newRow("yes") << QByteArray("yes\n") << 0;
    }
    void restore_asks_first() {
        QFETCH(QByteArray, answer);
        QFETCH(int, exit_code);
        auto sim = start_sim();
        QTemporaryDir root;
        const QString image = backup(*sim, root.path());
        QVERIFY(!image.isEmpty());
        const QByteArray changed = pattern(1024 * 1024, 4);
        sim->set_flash(changed);
        const Run result = run({"restore", "--port", sim->port_path(), "--file", image}, answer);
        QCOMPARE(result.exit_code, exit_code);
        QVERIFY(result.err.contains("Type 'yes' to continue"));
        QVERIFY(sim->flash() == (exit_code == 0 ? read_all(image) : changed));
    }

    void restore_refusals_data() {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("text");
        QTest::newRow("other device") << "mac"
                                      << "MAC address mismatch!";
        QTest::newRow("image changed") << "md5"
                                       << "Restore failed: The image's MD5 ";
        QTest::newRow("no such file") << "missing"
                                      << "Restore failed: ";
        QTest::newRow("image cut short") << "short"
                                         << "Restore failed: The image's size of 1048575 bytes "
                                            "differs from the Backup Size 1048576 bytes";
    }
    void restore_refusals() {
        QFETCH(QString, case_);
        QFETCH(QString, text);
        auto sim = start_sim();
        QTemporaryDir root;
        QString image = backup(*sim, root.path());
        QVERIFY(!image.isEmpty());
        std::unique_ptr<Esp32Simulator> target = std::move(sim);
        if (case_ == "mac") {
            target = start_sim(QByteArray::fromHex("240ac4999999"));
        } else if (case_ == "md5") {
            QByteArray bytes = read_all(image);
            bytes[100] = char(~bytes[100]);
            write_all(image, bytes);
        } else if (case_ == "short") {
            write_all(image, read_all(image).chopped(1));
        } else {
            image += ".gone";
        }
        const QByteArray before = target->flash();
        const Run result =
            run({"restore", "--port", target->port_path(), "--file", image, "--yes"});
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.err.contains(text), qPrintable(result.err));
        QVERIFY(target->flash() == before);
    }

    void verify_failures_data() {
        QTest::addColumn<QString>("case_");
        QTest::newRow("changed image") << "changed";
        QTest::newRow("no information file") << "no info";
        QTest::newRow("no image") << "missing";
    }
    void verify_failures() {
        QFETCH(QString, case_);
        QTemporaryDir dir;
        const QString image = dir.filePath("firmware_full.bin");
        write_all(image, "abc");
        if (case_ != "no info") {
            write_all(dir.filePath("backup_info.txt"),
                      "MD5 Checksum: 900150983cd24fb0d6963f7d28e17f72\n");
        }
        if (case_ == "changed") {
            write_all(image, "abd");
        }
        QCOMPARE(run({"verify", "--file", case_ == "missing" ? image + "x" : image}).exit_code, 1);
        if (case_ == "changed") {
            write_all(image, "abc");
            QCOMPARE(run({"verify", "--file", image}).exit_code, 0);
        }
    }

    // Each row presses Ctrl-C once after each of `press_after` has shown on standard error.
    void interrupted_runs_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("pace"); // what makes the device slow enough to press in time
        QTest::addColumn<QStringList>("press_after");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("backup while reading")
            << "backup"
            << "line rate" << QStringList{"Reading flash: "} << 130
            << QStringList{"Ctrl-C: stopping the backup after the current step...",
                           "Backup failed: Interrupted by Ctrl-C",
                           "Backup stopped. Left on disk: ",
                           "firmware_full.bin holds only the first ",
                           "there is no backup_info.txt: it is not a backup that can be restored",
                           "The device's flash was not changed."};
        QTest::newRow("restore at its confirmation")
            << "restore, asking"
            << "" << QStringList{"Type 'yes' to continue"} << 130
            << QStringList{"Interrupted; nothing was changed."};
        QTest::newRow("restore while erasing, Ctrl-C once")
            << "restore"
            << "slow erase" << QStringList{"Erasing flash..."} << 0
            << QStringList{"Stopping now leaves the device without working firmware",
                           "Press Ctrl-C again within 5 seconds to stop anyway; otherwise the "
                           "restore goes on.",
                           "Restore complete!"};
        // The stub erases each region that differs as it writes it: a tenth of the writes in,
        // the first regions are erased and written.
        QTest::newRow("restore while erasing, Ctrl-C twice")
            << "restore"
            << "slow erase"
            << QStringList{"Writing: 104.0 KB / 1.0 MB", "Press Ctrl-C again within 5 seconds"}
            << 130
            << QStringList{"Ctrl-C again: stopping the restore after the current step.",
                           "Restore failed: Interrupted by Ctrl-C",
                           "Restore stopped after the erase had begun: the device's flash is "
                           "partly erased or written and holds no working firmware",
                           "Run the same restore again to repair it:"};
        QTest::newRow("restore before the erase")
            << "restore"
            << "line rate" << QStringList{"Uploading flash writer stub..."} << 130
            << QStringList{"Ctrl-C: stopping the restore before the flash is erased...",
                           "Restore failed: Interrupted by Ctrl-C",
                           "Restore stopped before the flash was erased: the device's flash was "
                           "not changed."};
    }
    void interrupted_runs() {
        QFETCH(QString, command);
        QFETCH(QString, pace);
        QFETCH(QStringList, press_after);
        QFETCH(int, exit_code);
        QFETCH(QStringList, texts);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer holds a signal back while the program waits in a read of standard
        // input, so the Ctrl-C at the question lands only when the read returns. The row runs
        // in the plain and the AddressSanitizer builds.
        if (QByteArray(QTest::currentDataTag()) == "restore at its confirmation")
            QSKIP("a signal during a blocking read is deferred under ThreadSanitizer");
#endif
        SimConfig config;
        config.flash_size = 1024 * 1024;
        config.seed = 8;
        QTemporaryDir root;
        QString image;
        if (command.startsWith("restore")) {
            // The backup set comes from the same device at full speed.
            config.symlink_path = orvanta::testing::private_port_path();
            Esp32Simulator source(config);
            source.start();
            image = backup(source, root.path());
            QVERIFY(!image.isEmpty());
        }
        // At the line's own pace a backup or a stub upload lasts long enough for Ctrl-C to land
        // in it; a slow erase holds the restore in its erase.
        config.line_rate = pace == "line rate";
        if (pace == "slow erase") {
            config.erase_time_per_sector = std::chrono::milliseconds(20); // 5 s for 1 MiB
        }
        config.symlink_path = orvanta::testing::private_port_path();
        Esp32Simulator sim(config);
        sim.start();
        QStringList args{"backup", "--port", sim.port_path(), "--output", root.path()};
        if (command.startsWith("restore")) {
            sim.set_flash(pattern(1024 * 1024, 6));
            args = QStringList{"restore", "--port", sim.port_path(), "--file", image};
            if (command == "restore") {
                args << "--yes";
            }
        }
        const QByteArray before = sim.flash();

        const auto process = start_cli(args);
        QVERIFY(process->waitForStarted());
        QByteArray err;
        for (const QString& text : press_after) {
            QVERIFY2(wait_for_text(*process, err, text), err.constData());
            QCOMPARE(::kill(static_cast<pid_t>(process->processId()), SIGINT), 0);
        }
        QVERIFY(process->waitForFinished(120000));
        err += process->readAllStandardError();
        const QString out = QString::fromUtf8(process->readAllStandardOutput());
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QVERIFY2(process->exitCode() == exit_code, err.constData());
        for (const QString& text : texts) {
            QVERIFY2(QString::fromUtf8(err).contains(text), qPrintable(text));
        }

        if (command == "backup") {
            // The set stays as it was left: the image read so far and no information file.
            const QStringList sets = QDir(root.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            QCOMPARE(sets.size(), 1);
            const QDir set(root.filePath(sets.first()));
            QVERIFY(!set.exists("backup_info.txt"));
            const QByteArray partial = read_all(set.filePath("firmware_full.bin"));
            QVERIFY(partial.size() < 1024 * 1024);
            QVERIFY(partial == sim.flash().left(partial.size()));
            QVERIFY(QString::fromUtf8(err).contains(
                QString("holds only the first %1 of 1048576 bytes").arg(partial.size())));
            QVERIFY(sim.flash() == before);
            QCOMPARE(out, QString());
        } else if (exit_code == 0) {
            QVERIFY(sim.flash() == read_all(image));
        } else if (command == "restore" && pace == "slow erase") {
            QVERIFY(sim.flash() != before);
            QVERIFY(sim.flash() != read_all(image));
            // As the text says, the same restore again repairs the device.
            const Run again = run(args);
            QVERIFY2(again.exit_code == 0, qPrintable(again.err));
            QVERIFY(sim.flash() == read_all(image));
        } else {
            QVERIFY(sim.flash() == before);
        }
    }

    // A digest recorded in upper case (written elsewhere, or edited) describes the same image.
    void verify_passes_data() {
        QTest::addColumn<bool>("upper_case");
        QTest::newRow("lower-case MD5") << false;
        QTest::newRow("upper-case MD5") << true;
    }
    void verify_passes() {
        QFETCH(bool, upper_case);
        QTemporaryDir dir;
        const QString image = dir.filePath("firmware_full.bin");
        write_all(image, "abc");
        const QString digest =
            upper_case ? "900150983CD24FB0D6963F7D28E17F72" : "900150983cd24fb0d6963f7d28e17f72";
        write_all(dir.filePath("backup_info.txt"), ("MD5 Checksum: " + digest + "\n").toUtf8());
        const Run result = run({"verify", "--file", image});
        QCOMPARE(result.exit_code, 0);
        QVERIFY(result.out.contains(
            QString::fromUtf8("\u2713 %1 matches its MD5 Checksum %2").arg(image, digest)));
    }

    void backup_failure_exits_1() {
        auto sim = start_sim();
        QTemporaryDir root;
        QFile blocker(root.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const Run result =
            run({"backup", "--port", sim->port_path(), "--output", root.filePath("file")});
        QCOMPARE(result.exit_code, 1);
        QVERIFY(result.err.contains("Backup failed: "));
    }
};

} // namespace

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
