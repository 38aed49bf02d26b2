// orvanta-backup-cli as a process: usage errors, exit codes, a backup then a restore through it
// against the in-process simulator, which of its lines go to standard output, and signals
// (Ctrl-C, SIGTERM, SIGHUP) and device faults at each phase of both.

#include "cli_process.h"
#include "core_test_helpers.h"
#include "esp32_sim.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;

namespace {

using Run = CliRun;

class TestCli : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    Run run(const QStringList& args, const QByteArray& input = {}, bool close_input = true) {
        return run_cli(ORVANTA_CLI, home_.path(), args, input, close_input);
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

    // Starts the CLI with `args`; standard error is the channel read. With `output`, both of
    // the CLI's outputs go into that pipe's writing end instead.
    std::unique_ptr<QProcess> start_cli(const QStringList& args, int output = -1) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(cli_environment(home_.path()));
        process->setReadChannel(QProcess::StandardError);
        if (output >= 0) {
            process->setChildProcessModifier([output] {
                ::dup2(output, STDOUT_FILENO);
                ::dup2(output, STDERR_FILENO);
            });
        }
        process->start(ORVANTA_CLI, args);
        return process;
    }

    // A pipe for both outputs of the CLI whose reading end the test can close, as a terminal
    // goes away with SIGHUP (QProcess keeps its own pipes open until the process ends). Both
    // ends close on exec: the CLI holds only the copies it writes to.
    struct OutputPipe {
        int read = -1;
        int write = -1;
        OutputPipe() {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) == 0) {
                read = fds[0];
                write = fds[1];
            }
        }
        ~OutputPipe() {
            close_read();
            close_write();
        }
        OutputPipe(const OutputPipe&) = delete;
        OutputPipe& operator=(const OutputPipe&) = delete;
        void close_read() {
            if (read >= 0)
                ::close(std::exchange(read, -1));
        }
        void close_write() {
            if (write >= 0)
                ::close(std::exchange(write, -1));
        }
        // Reads into `err` until it holds `text` (true) or the writers are gone without it.
        bool wait_for_text(QByteArray& err, const QString& text) {
            const QDeadlineTimer bound(120000);
            while (!QString::fromUtf8(err).contains(text) && !bound.hasExpired()) {
                pollfd ready{read, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t got = ::read(read, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                err.append(buffer, got);
            }
            return QString::fromUtf8(err).contains(text);
        }
    };

    // Makes the device slow at `pace`, so that a signal or a fault sent once the phase's
    // progress text has shown lands in that phase: each slow phase lasts seconds.
    static void apply_pace(SimConfig& config, const QString& pace) {
        const auto sectors = std::int64_t(config.flash_size / 4096);
        if (pace == "line rate") {
            config.line_rate = true;
        } else if (pace == "slow erase") {
            // The whole flash's erase takes 5 s, its 64 KiB regions one after the other.
            config.erase_time_per_sector = std::chrono::microseconds(5'000'000 / sectors);
        } else if (pace == "slow read") {
            // The reader reads ahead in windows of up to 256 KiB: a flash of four or more
            // windows keeps the backup reading for seconds after its first report.
            config.chip_timings = true;
            config.timings.read_bytes_per_second = config.flash_size / 4.0;
        } else if (pace == "slow checksum") {
            // Without the stub the chip computes the image's digest itself.
            config.faults.refuse_stub = true;
            config.chip_timings = true;
            // Two seconds: within the client's timeout for the digest.
            config.timings.md5_bytes_per_second = config.flash_size / 2.0;
        } else if (pace == "stub refused") {
            // The client waits for the stub's greeting before it goes on without it.
            config.faults.refuse_stub = true;
        }
    }

    // How many 64 KiB regions from the start of `flash` hold `image`, when every region holds
    // either `image` or `before` and none of the image's follows one of the old ones; else -1.
    static int leading_image_regions(const QByteArray& flash, const QByteArray& image,
                                     const QByteArray& before) {
        constexpr int REGION = 64 * 1024;
        int leading = 0;
        bool old_seen = false;
        for (int offset = 0; offset < flash.size(); offset += REGION) {
            const QByteArray region = flash.mid(offset, REGION);
            if (region == image.mid(offset, REGION) && !old_seen) {
                ++leading;
            } else if (region == before.mid(offset, REGION)) {
                old_seen = true;
            } else {
                return -1;
            }
        }
        return leading;
    }

    // The arguments of the command line the CLI printed after `intro`, or nothing.
    static QStringList printed_command(const QString& err, const QString& intro) {
        const QStringList lines = err.split('\n');
        const qsizetype at = lines.indexOf(intro);
        if (at < 0 || at + 1 >= lines.size()) {
            return {};
        }
        QStringList words = lines.at(at + 1).split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty() || words.takeFirst() != "orvanta-backup-cli") {
            return {};
        }
        return words;
    }

    // The one backup set in `root`, its partial image and the texts that name it; checks
    // that the set is no backup (no information file) and that the image is the flash's start.
    static void check_partial_set(const QString& root, const QByteArray& flash, const QString& err,
                                  bool texts) {
        const QStringList sets = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(sets.size(), 1);
        const QDir set(QDir(root).filePath(sets.first()));
        QVERIFY(!set.exists("backup_info.txt"));
        const QByteArray partial = read_all(set.filePath("firmware_full.bin"));
        QVERIFY(partial.size() < flash.size());
        QVERIFY(partial == flash.left(partial.size()));
        if (texts) {
            const QString left = QString("Left on disk: the folder %1, with a firmware_full.bin "
                                         "holding %2 of the flash's %3 bytes and no "
                                         "backup_info.txt, so it is not a usable backup.")
                                     .arg(QDir::toNativeSeparators(set.absolutePath()))
                                     .arg(partial.size())
                                     .arg(flash.size());
            QVERIFY2(err.contains(left), qPrintable(err));
            QVERIFY(err.contains("The device's flash was not changed"));
        }
    }

private slots:
    void usage_errors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown command") << QStringList{"flash"};
        QTest::newRow("unknown command after a global option")
            << QStringList{"-v", "flash", "--file", "x"};
        QTest::newRow("a command's name is matched exactly")
            << QStringList{"Verify", "--file", "x"};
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
        // What a script or a service manager needs: every exit status and the signals.
        for (const char* status :
             {"  0    success", "  1    failure", "  2    bad usage", "  130  stopped by Ctrl-C",
              "  129  stopped by SIGHUP", "  143  stopped by SIGTERM"}) {
            QVERIFY2(result.out.contains(status), status);
        }
        QVERIFY(result.out.contains("SIGTERM and SIGHUP"));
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
        // The core's diagnostic line is no result: it goes to standard error.
        QVERIFY(result.err.contains("Failed to read chip info: "));
        QCOMPARE(result.out, QString());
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
        // The set's folder given for its image: the text names the image to give instead.
        QTest::newRow("the set's folder")
            << "set folder"
            << "is a folder, not a backup image. Give the image inside it: --file {image}";
        QTest::newRow("a folder without an image")
            << "root folder"
            << "is a folder, not a backup image, and it holds no firmware_full.bin. Give the "
               "firmware_full.bin inside a backup set's folder";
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
        } else if (case_ == "set folder") {
            text.replace("{image}", image);
            image = QFileInfo(image).path();
        } else if (case_ == "root folder") {
            image = root.path();
        } else {
            image += ".gone";
        }
        const QByteArray before = target->flash();
        const Run result =
            run({"restore", "--port", target->port_path(), "--file", image, "--yes"});
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.err.contains(text), qPrintable(result.err));
        QCOMPARE(result.out, QString());
        QVERIFY(target->flash() == before);
    }

    void verify_failures_data() {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<QString>("text"); // on standard error; {dir} is the set's folder
        QTest::newRow("changed image")
            << "changed"
            << "does not match the MD5 Checksum 900150983cd24fb0d6963f7d28e17f72 of its "
               "backup_info.txt: the image was changed or damaged after the backup. Do not "
               "restore it";
        QTest::newRow("no information file")
            << "no info"
            << "Verification failed: there is no information file next to {dir}/firmware_full.bin "
               "({dir}/backup_info.txt is missing), so there is no recorded MD5 checksum to check "
               "the image against. Give the firmware_full.bin that sits in its backup set's "
               "folder beside its backup_info.txt.";
        QTest::newRow("information file without a checksum")
            << "no md5"
            << "Verification failed: {dir}/backup_info.txt records no MD5 Checksum, so the image "
               "cannot be checked.";
        QTest::newRow("no image")
            << "missing"
            << "Verification failed: the backup file {dir}/firmware_full.binx "
               "does not exist.";
        QTest::newRow("the set's folder")
            << "folder"
            << "Verification failed: {dir} is a folder, not a backup image. Give the image inside "
               "it: --file {dir}/firmware_full.bin";
    }
    void verify_failures() {
        QFETCH(QString, case_);
        QFETCH(QString, text);
        QTemporaryDir dir;
        text.replace("{dir}", QDir::toNativeSeparators(dir.path()));
        const QString image = dir.filePath("firmware_full.bin");
        write_all(image, "abc");
        if (case_ == "no md5") {
            write_all(dir.filePath("backup_info.txt"), "MAC Address: 24:0a:c4:12:34:56\n");
        } else if (case_ != "no info") {
            write_all(dir.filePath("backup_info.txt"),
                      "MD5 Checksum: 900150983cd24fb0d6963f7d28e17f72\n");
        }
        if (case_ == "changed") {
            write_all(image, "abd");
        }
        const QString file =
            case_ == "missing" ? image + "x" : (case_ == "folder" ? dir.path() : image);
        const Run result = run({"verify", "--file", file});
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.err.contains(text), qPrintable(result.err));
        QCOMPARE(result.out, QString());
        if (case_ == "changed") {
            write_all(image, "abc");
            QCOMPARE(run({"verify", "--file", image}).exit_code, 0);
        }
    }

    // Each row sends its signal to the CLI once after each of `press_after` has shown on
    // standard error. `terminal_gone`: the reader of both outputs goes away with the signal, as
    // a closed terminal does. `device`: what the flash holds afterwards (unchanged, restored,
    // or the first regions of the image and the old content after them).
    void interrupted_runs_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("pace"); // what makes the device slow enough to signal in time
        QTest::addColumn<int>("flash_kib");
        QTest::addColumn<int>("signal_number");
        QTest::addColumn<QStringList>("press_after");
        QTest::addColumn<bool>("terminal_gone");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QString>("device");
        const QString stopped_backup = "Backup failed: The backup was stopped on request.";
        const QString stopped_restore = "Restore failed: The restore was stopped on request.";
        const QString unchanged =
            "The device's flash was not changed: its firmware starts again when the device is "
            "reset or replugged.";
        const QString repair = "Run the same restore again to repair it:";

        QTest::newRow("backup while reading")
            << "backup"
            << "line rate" << 1024 << SIGINT << QStringList{"Reading flash: "} << false << 130
            << QStringList{"Ctrl-C: stopping the backup after the current step...", stopped_backup}
            << QStringList{} << "unchanged";
        QTest::newRow("backup while reading, SIGTERM")
            << "backup"
            << "slow read" << 1024 << SIGTERM << QStringList{"Reading flash: "} << false << 143
            << QStringList{"SIGTERM: stopping the backup after the current step...", stopped_backup}
            << QStringList{} << "unchanged";
        // The reader is gone too: every write fails, and the backup stops all the same.
        QTest::newRow("backup while reading, SIGHUP, terminal gone")
            << "backup"
            << "slow read" << 1024 << SIGHUP << QStringList{"Reading flash: "} << true << 129
            << QStringList{} << QStringList{} << "unchanged";
        // The flash has been read; the backup finishes instead of saying it stops.
        QTest::newRow("backup while checking, Ctrl-C")
            << "backup"
            << "slow checksum" << 256 << SIGINT << QStringList{"Calculating checksum..."} << false
            << 0
            << QStringList{"Ctrl-C: the whole flash has been read and the backup is checking it; "
                           "it finishes in a moment and is not stopped.",
                           "Backup complete!"}
            << QStringList{"stopping the backup", "Backup failed"} << "unchanged";
        QTest::newRow("restore at its confirmation")
            << "restore, asking"
            << "" << 1024 << SIGINT << QStringList{"Type 'yes' to continue"} << false << 130
            << QStringList{"Interrupted; nothing was changed."} << QStringList{} << "unchanged";
        QTest::newRow("restore before the erase")
            << "restore"
            << "line rate" << 1024 << SIGINT << QStringList{"Uploading flash writer stub..."}
            << false << 130
            << QStringList{"Ctrl-C: stopping the restore before the flash is erased...",
                           stopped_restore, unchanged}
            << QStringList{repair} << "unchanged";
        QTest::newRow("restore before the erase, SIGTERM")
            << "restore"
            << "stub refused" << 256 << SIGTERM << QStringList{"Uploading flash writer stub..."}
            << false << 143
            << QStringList{"SIGTERM: stopping the restore before the flash is erased...",
                           stopped_restore, unchanged}
            << QStringList{repair} << "unchanged";
        QTest::newRow("restore before the erase, SIGHUP")
            << "restore"
            << "stub refused" << 256 << SIGHUP << QStringList{"Uploading flash writer stub..."}
            << false << 129
            << QStringList{"SIGHUP: stopping the restore before the flash is erased...",
                           stopped_restore, unchanged}
            << QStringList{repair} << "unchanged";
        QTest::newRow("restore while erasing, Ctrl-C once")
            << "restore"
            << "slow erase" << 1024 << SIGINT << QStringList{"Erasing flash..."} << false << 0
            << QStringList{"Stopping now leaves the device without working firmware",
                           "Press Ctrl-C again within 5 seconds to stop anyway; otherwise the "
                           "restore goes on.",
                           "Restore complete!"}
            << QStringList{} << "restored";
        // The stub erases each region that differs as it writes it: a tenth of the writes in,
        // the first regions are erased and written.
        QTest::newRow("restore while erasing, Ctrl-C twice")
            << "restore"
            << "slow erase" << 1024 << SIGINT
            << QStringList{"Writing: 104.0 KB / 1.0 MB", "Press Ctrl-C again within 5 seconds"}
            << false << 130
            << QStringList{"Ctrl-C again: stopping the restore after the current step.",
                           stopped_restore, repair}
            << QStringList{} << "first regions";
        // Nobody may be there to confirm: the region being written is finished, then it stops.
        QTest::newRow("restore during writes, SIGTERM")
            << "restore"
            << "slow erase" << 256 << SIGTERM << QStringList{"Writing: "} << false << 143
            << QStringList{"SIGTERM: stopping the restore once the 64 KiB region being written "
                           "is finished.",
                           stopped_restore, repair}
            << QStringList{"Press Ctrl-C again"} << "first regions";
        QTest::newRow("restore during writes, SIGHUP, terminal gone")
            << "restore"
            << "slow erase" << 256 << SIGHUP << QStringList{"Writing: "} << true << 129
            << QStringList{} << QStringList{} << "first regions";
    }
    void interrupted_runs() {
        QFETCH(QString, command);
        QFETCH(QString, pace);
        QFETCH(int, flash_kib);
        QFETCH(int, signal_number);
        QFETCH(QStringList, press_after);
        QFETCH(bool, terminal_gone);
        QFETCH(int, exit_code);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, absent);
        QFETCH(QString, device);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer holds a signal back while the program waits in a read of standard
        // input, so the Ctrl-C at the question lands only when the read returns. The row runs
        // in the plain and the AddressSanitizer builds.
        if (QByteArray(QTest::currentDataTag()) == "restore at its confirmation")
            QSKIP("a signal during a blocking read is deferred under ThreadSanitizer");
#endif
        SimConfig config;
        config.flash_size = std::uint32_t(flash_kib) * 1024;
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
        apply_pace(config, pace);
        config.symlink_path = orvanta::testing::private_port_path();
        Esp32Simulator sim(config);
        sim.start();
        QStringList args{"backup", "--port", sim.port_path(), "--output", root.path()};
        if (command.startsWith("restore")) {
            sim.set_flash(pattern(int(config.flash_size), 6));
            args = QStringList{"restore", "--port", sim.port_path(), "--file", image};
            if (command == "restore") {
                args << "--yes";
            }
        }
        const QByteArray before = sim.flash();

        OutputPipe terminal;
        const auto process = start_cli(args, terminal_gone ? terminal.write : -1);
        QVERIFY(process->waitForStarted());
        terminal.close_write();
        QByteArray err;
        for (const QString& text : press_after) {
            QVERIFY2(terminal_gone ? terminal.wait_for_text(err, text)
                                   : wait_for_text(*process, err, text),
                     err.constData());
            if (terminal_gone && &text == &press_after.last()) {
                // From here on every write of the CLI fails (EPIPE, and SIGPIPE unless ignored).
                terminal.close_read();
            }
            QCOMPARE(::kill(static_cast<pid_t>(process->processId()), signal_number), 0);
        }
        QVERIFY(process->waitForFinished(120000));
        if (!terminal_gone) {
            err += process->readAllStandardError();
        }
        // Neither a write to the vanished reader nor SIGPIPE ends the CLI early.
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QVERIFY2(process->exitCode() == exit_code, err.constData());
        const QString out = QString::fromUtf8(process->readAllStandardOutput());
        if (!terminal_gone) {
            for (const QString& text : texts) {
                QVERIFY2(QString::fromUtf8(err).contains(text), qPrintable(text));
            }
            for (const QString& text : absent) {
                QVERIFY2(!QString::fromUtf8(err).contains(text), qPrintable(text));
            }
            // Standard output carries results only: none when the run was stopped.
            if (exit_code != 0) {
                QCOMPARE(out, QString());
            }
        }

        if (command == "backup" && exit_code == 0) {
            QVERIFY(out.startsWith("Backup file: "));
            const auto match =
                QRegularExpression("^Backup file: (.*)$", QRegularExpression::MultilineOption)
                    .match(out);
            QVERIFY(read_all(match.captured(1)) == sim.flash());
            QVERIFY(
                QFileInfo::exists(QFileInfo(match.captured(1)).dir().filePath("backup_info.txt")));
        } else if (command == "backup") {
            // The set stays as it was left, and the failure text names it.
            check_partial_set(root.path(), sim.flash(), QString::fromUtf8(err), !terminal_gone);
        }
        if (device == "unchanged") {
            QVERIFY(sim.flash() == before);
        } else if (device == "restored") {
            QVERIFY(sim.flash() == read_all(image));
        } else {
            // The region being written was finished: each region holds the image or the old
            // content, the image's first and the old after them, as the text says.
            const QByteArray written = read_all(image);
            const int regions = int(config.flash_size / (64 * 1024));
            const int leading = leading_image_regions(sim.flash(), written, before);
            QVERIFY2(leading >= 1 && leading < regions, qPrintable(QString::number(leading)));
            QStringList repair_args = args;
            if (!terminal_gone) {
                QVERIFY2(QString::fromUtf8(err).contains(
                             QString("The device's flash now holds the first %1 bytes of the "
                                     "image (%2 of its %3 64 KB regions) and, after them, what "
                                     "it held before the restore")
                                 .arg(leading * 64 * 1024)
                                 .arg(leading)
                                 .arg(regions)),
                         err.constData());
                // The command printed is exactly the one that repairs the device.
                repair_args = printed_command(QString::fromUtf8(err),
                                              "Run the same restore again to repair it:");
                QCOMPARE(repair_args, (QStringList{"restore", "--port", sim.port_path(), "--file",
                                                   QFileInfo(image).absoluteFilePath()}));
            }
            const Run again = run(repair_args, "yes\n");
            QVERIFY2(again.exit_code == 0, qPrintable(again.err));
            QVERIFY(sim.flash() == written);
        }
    }

    // A fault arrives once the phase's progress text has shown: the chip stops answering, or
    // the line goes dead as when the cable is pulled. The failure says what was left on disk
    // and on the device; a restore that reached its writes prints the command that repairs it.
    // A restore is at its second region once 80 KB have been reported: the first was written
    // when its last block came.
    void faults_at_a_phase_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("pace");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("flash_changed");
        const QString retry = "To write the image to the device, run the same restore again once "
                              "the device answers:";
        QTest::newRow("backup while reading, chip goes silent")
            << "backup"
            << "slow read"
            << "Reading flash: "
            << "silent" << QStringList{"Backup failed: "} << false;
        QTest::newRow("backup while reading, cable pulled")
            << "backup"
            << "slow read"
            << "Reading flash: "
            << "hang-up" << QStringList{"Backup failed: "} << false;
        QTest::newRow("restore before the erase, chip goes silent")
            << "restore"
            << "stub refused"
            << "Uploading flash writer stub..."
            << "silent" << QStringList{"Restore failed: ", "The device's flash was not changed"}
            << false;
        QTest::newRow("restore during writes, chip goes silent")
            << "restore"
            << "slow erase"
            << "Writing: 80.0 KB / 256.0 KB"
            << "silent" << QStringList{"Restore failed: ", "holds no working firmware", retry}
            << true;
        QTest::newRow("restore during writes, cable pulled")
            << "restore"
            << "slow erase"
            << "Writing: 80.0 KB / 256.0 KB"
            << "hang-up" << QStringList{"Restore failed: ", "holds no working firmware", retry}
            << true;
    }
    void faults_at_a_phase() {
        QFETCH(QString, command);
        QFETCH(QString, pace);
        QFETCH(QString, after);
        QFETCH(QString, fault);
        QFETCH(QStringList, texts);
        QFETCH(bool, flash_changed);
        SimConfig config;
        // A backup needs four read-ahead windows to be still reading after its first report.
        config.flash_size = (command == "backup" ? 1024 : 256) * 1024;
        config.seed = 8;
        QTemporaryDir root;
        QString image;
        if (command == "restore") {
            config.symlink_path = orvanta::testing::private_port_path();
            Esp32Simulator source(config);
            source.start();
            image = backup(source, root.path());
            QVERIFY(!image.isEmpty());
        }
        apply_pace(config, pace);
        config.symlink_path = orvanta::testing::private_port_path();
        Esp32Simulator sim(config);
        sim.start();
        QStringList args{"backup", "--port", sim.port_path(), "--output", root.path()};
        if (command == "restore") {
            sim.set_flash(pattern(int(config.flash_size), 6));
            args = QStringList{"restore", "--port", sim.port_path(), "--file", image, "--yes"};
        }
        const QByteArray before = sim.flash();

        const auto process = start_cli(args);
        QVERIFY(process->waitForStarted());
        QByteArray err;
        QVERIFY2(wait_for_text(*process, err, after), err.constData());
        orvanta::sim::SimFaults faults = config.faults;
        if (fault == "silent") {
            faults.silent_after = 0;
        } else {
            faults.hangup_after = 0;
        }
        sim.set_faults(faults);
        QVERIFY(process->waitForFinished(120000));
        err += process->readAllStandardError();
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QVERIFY2(process->exitCode() == 1, err.constData());
        QCOMPARE(QString::fromUtf8(process->readAllStandardOutput()), QString());
        // What the text says of the device is what the device holds.
        if (QString::fromUtf8(err).contains("The device's flash was not changed")) {
            QVERIFY2(sim.flash() == before, "the failure says the flash was not changed");
        }
        for (const QString& text : texts) {
            QVERIFY2(QString::fromUtf8(err).contains(text), qPrintable(text + "\n" + err));
        }
        if (command == "backup") {
            check_partial_set(root.path(), sim.flash(), QString::fromUtf8(err), true);
        }
        if (!flash_changed) {
            QVERIFY(sim.flash() == before);

            QVERIFY(!QString::fromUtf8(err).contains("The device's flash was erased"));
        } else if (fault == "silent") {
            // Once the chip answers again, the command printed repairs the device.
            sim.set_faults(orvanta::sim::SimFaults{});
            const QStringList repair = printed_command(
                QString::fromUtf8(err), "To write the image to the device, run the same restore "
                                        "again once the device answers:");
            QCOMPARE(repair, (QStringList{"restore", "--port", sim.port_path(), "--file",
                                          QFileInfo(image).absoluteFilePath()}));
            const Run again = run(repair, "yes\n");
            QVERIFY2(again.exit_code == 0, qPrintable(again.err));
            QVERIFY(sim.flash() == read_all(image));
        }
    }

    // A specific reason (Secure Download Mode here) is not followed by the generic advice
    // about ports and cables, which it contradicts; a port that is not there still gets it.
    void a_specific_reason_has_no_generic_tail() {
        SimConfig config;
        config.flash_size = 256 * 1024;
        config.family = orvanta::sim::SimFamily::Esp32S3;
        config.secure_download = true;
        config.symlink_path = orvanta::testing::private_port_path();
        Esp32Simulator sim(config);
        sim.start();
        const Run refused = run({"info", "--port", sim.port_path()});
        QCOMPARE(refused.exit_code, 1);
        QVERIFY2(refused.err.contains("Secure Download Mode"), qPrintable(refused.err));
        QVERIFY2(refused.err.contains("Failed to read device info on " + sim.port_path() + ".\n"),
                 qPrintable(refused.err));
        QVERIFY2(!refused.err.contains("check the port, the cable"), qPrintable(refused.err));

        QTemporaryDir dir;
        const Run missing = run({"info", "--port", dir.filePath("no-such-port")});
        QCOMPARE(missing.exit_code, 1);
        QVERIFY2(missing.err.contains("check the port, the cable"), qPrintable(missing.err));
    }

    // Standard output carries each command's results and nothing else; progress, diagnostics
    // (the core's console lines among them) and failures go to standard error.
    void results_on_standard_output_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("result_lines"); // every line of standard output matches
        QTest::addColumn<QStringList>("diagnostics");
        QTest::newRow("ports") << "ports" << 0 << "^.+ - .* \\[.*\\]$" << QStringList{};
        QTest::newRow("info") << "info" << 0
                              << "^(Port|Chip type|MAC address|Flash size|Crystal|Security): +\\S"
                              << QStringList{"Reading device info on "};
        QTest::newRow("info on a missing port")
            << "info, missing port" << 1 << "^$"
            << QStringList{"Failed to read chip info: ", "Failed to read device info on "};
        QTest::newRow("backup") << "backup" << 0 << "^(Backup file|Info file|Size|MD5): +\\S"
                                << QStringList{"Reading device info on ", "Backup complete!"};
        QTest::newRow("restore")
            << "restore" << 0
            << "^Restore complete: firmware_full.bin written to .+; the device restarts into "
               "it\\.$"
            << QStringList{"Reading device info on ", "Writing: ", "Restore complete!"};
        QTest::newRow("verify") << "verify" << 0
                                << QString::fromUtf8("^(\u2713 .+ matches its MD5 Checksum "
                                                     "[0-9a-f]{32}|MAC Address: .+)$")
                                << QStringList{};
        QTest::newRow("verify of a changed image")
            << "verify, changed" << 1 << "^$" << QStringList{QString::fromUtf8("\u2717 ")};
    }
    void results_on_standard_output() {
        QFETCH(QString, command);
        QFETCH(int, exit_code);
        QFETCH(QString, result_lines);
        QFETCH(QStringList, diagnostics);
        SimConfig config;
        config.flash_size = 256 * 1024;
        config.seed = 2;
        config.symlink_path = orvanta::testing::private_port_path();
        Esp32Simulator sim(config);
        sim.start();
        QTemporaryDir root;
        QStringList args{command.section(',', 0, 0), "--port", sim.port_path()};
        if (command == "info, missing port") {
            args = QStringList{"info", "--port", root.filePath("no-such-port")};
        } else if (command == "ports") {
            args = QStringList{"ports"};
        } else if (command == "backup") {
            args << "--output" << root.path();
        } else if (command != "info") {
            const QString image = backup(sim, root.path());
            QVERIFY(!image.isEmpty());
            if (command == "restore") {
                sim.set_flash(pattern(256 * 1024, 1));
                args << "--file" << image << "--yes";
            } else {
                if (command == "verify, changed") {
                    write_all(image, read_all(image).replace(0, 1, "x"));
                }
                args = QStringList{"verify", "--file", image};
            }
        }
        const Run result = run(args);
        QVERIFY2(result.exit_code == exit_code, qPrintable(result.err));
        const QRegularExpression result_line(result_lines);
        for (const QString& line : result.out.split('\n', Qt::SkipEmptyParts)) {
            QVERIFY2(result_line.match(line).hasMatch(), qPrintable(line));
        }
        if (command == "ports" && result.out.isEmpty()) {
            QVERIFY(result.err.contains("No devices found"));
        }
        for (const QString& text : diagnostics) {
            QVERIFY2(result.err.contains(text), qPrintable(text + "\n" + result.err));
            QVERIFY2(!result.out.contains(text), qPrintable(text));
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
