// A remote port (rfc2217://) through a real RFC 2217 server: ser2net on the loopback, bridged to
// a simulated device's pseudo-terminal, configured by the test. Backup and restore byte-exact,
// faults in the middle of a transfer, and the failures that must name the address.

#include "bootloader/bootloader_session.h"
#include "bootloader/wire/errors.h"
#include "cli_process.h"
#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/remote_ports.h"
#include "core_test_helpers.h"
#include "esp32_sim.h"
#include "short_waits.h"
#include "sim_device.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace orvanta;
using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimFaults;

namespace {

const QString SIM_MAC = "24:0a:c4:12:34:56";

QVariantMap facts(qint64 flash_size) {
    return QVariantMap{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                       {"mac_address", SIM_MAC},
                       {"flash_size", flash_size},
                       {"crystal_freq", 40}};
}

QString ser2net_program() {
    return QStandardPaths::findExecutable(
        "ser2net", QStringList{"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"});
}

// A loopback port nothing listens on now.
quint16 free_port() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

// ser2net serving `pty` as RFC 2217 on a loopback port of its own, until destroyed or stopped.
class Ser2net {
public:
    explicit Ser2net(const QString& pty) {
        port_ = free_port();
        const QString config = dir_.filePath("ser2net.yaml");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(QStringLiteral("%YAML 1.1\n---\n"
                                  "connection: &bench\n"
                                  "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,%1\n"
                                  "  connector: serialdev,%2,115200n81,local\n"
                                  "  options:\n"
                                  "    chardelay: false\n")
                       .arg(port_)
                       .arg(pty)
                       .toUtf8());
        file.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(ser2net_program(), {"-n", "-u", "-c", config, "-P", dir_.filePath("pid")});
        if (!process_.waitForStarted(5000))
            return;
        // Listening once a connection is taken; that connection opens and closes the device,
        // which the simulator sees as a reset, as it sees every connection's end.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(500)) {
                probe.abort();
                ready_ = true;
                break;
            }
            QTest::qWait(50);
        }
    }
    ~Ser2net() { stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool ready() const { return ready_; }
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(port_); }
    QString output() { return QString::fromUtf8(process_.readAll()); }
    // Kills the server: its connections end without a goodbye.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    bool ready_ = false;
};

#define REQUIRE_SER2NET()                                                                          \
    do {                                                                                           \
        if (ser2net_program().isEmpty())                                                           \
            QSKIP("ser2net is not installed (scripts/install-deps.sh --test installs it)");        \
    } while (false)

} // namespace

class TestRemotePort : public QObject {
    Q_OBJECT

private slots:
    void backup_and_restore_are_byte_exact() {
        REQUIRE_SER2NET();
        auto sim = start_sim(256 * 1024, 21);
        Ser2net server(sim->port_path());
        QVERIFY2(server.ready(), qPrintable(server.output()));
        // The probe's reset is over before the client connects.
        QTRY_VERIFY_WITH_TIMEOUT(!sim->stats().host_connected, 30000);

        QTemporaryDir dir;
        BackupManager backups(dir.path());
        const BackupResult backup = backups.backup_flash(server.url(), facts(262144));
        QVERIFY2(backup.success, qPrintable(backup.error_message.value_or("")));
        const QByteArray original = sim->flash();
        QVERIFY(read_all(backup.backup_path) == original);

        // The device changed since: the restore erases and writes all of it back.
        sim->set_flash(pattern(256 * 1024, 99));
        Timeline timeline;
        QVERIFY(backups.restore_flash(server.url(), backup.backup_path, facts(262144),
                                      timeline.progress()));
        QVERIFY(sim->flash() == original);
        QCOMPARE(timeline.events.last(), "262144/262144 Restore complete!");
    }

    // A fault as the flash read begins (on the loopback the whole read would otherwise be in
    // the buffers before the first progress report): the chip stops answering, or the server
    // goes away.
    // The backup fails, says so, and leaves no set that looks whole.
    void faults_in_a_transfer_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("says");
        QTest::newRow("the chip falls silent") << "silent"
                                               << "No reply from the chip on rfc2217://";
        QTest::newRow("the server closes the connection")
            << "server"
            << "Remote serial port rfc2217://127.0.0.1:";
    }
    void faults_in_a_transfer() {
        REQUIRE_SER2NET();
        QFETCH(QString, fault);
        QFETCH(QString, says);
        auto sim = start_sim(256 * 1024, 22);
        Ser2net server(sim->port_path());
        QVERIFY2(server.ready(), qPrintable(server.output()));
        QTRY_VERIFY_WITH_TIMEOUT(!sim->stats().host_connected, 30000);

        QTemporaryDir dir;
        BackupManager backups(dir.path(), short_wait_factory());
        bool struck = false;
        const BackupResult result = backups.backup_flash(
            server.url(), facts(262144), [&](qint64, qint64, const QString& message) {
                // The read's first request follows this report at once.
                if (struck || !message.startsWith("Reading flash memory"))
                    return;
                struck = true;
                if (fault == "silent") {
                    SimFaults silent;
                    silent.silent_after = 0;
                    sim->set_faults(silent);
                } else {
                    server.stop();
                }
            });
        QVERIFY(struck);
        QVERIFY(!result.success);
        const QString error = result.error_message.value_or("");
        QVERIFY2(!error.isEmpty(), "the failure says nothing");
        QVERIFY2(error.contains(says), qPrintable(error));
        for (const QString& set : backup_sets(dir.path()))
            QVERIFY2(!QFile::exists(dir.filePath(set + "/backup_info.txt")), qPrintable(set));
    }

    // Each failure to reach a remote port names its address and what to check, and comes
    // quickly (the test's time limit holds it to well under the connect and negotiation waits).
    void unreachable_ports_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("says");
        QTest::newRow("nothing listens")
            << QStringLiteral("rfc2217://127.0.0.1:%1").arg(free_port()) << "nothing listens on";
        QTest::newRow("the name does not resolve") << "rfc2217://no-such-bench.invalid:4000"
                                                   << "does not resolve";
        QTest::newRow("no port in the address") << "rfc2217://bench-3"
                                                << "rfc2217://HOST:PORT";
        QTest::newRow("a server that does not speak RFC 2217") << "silent server"
                                                               << "does not speak RFC 2217";
    }
    void unreachable_ports() {
        QFETCH(QString, url);
        QFETCH(QString, says);
        // A server that takes the connection and says nothing (the system accepts it while
        // this thread waits).
        QTcpServer silent;
        if (url == "silent server") {
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
            url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(silent.serverPort());
        }
        try {
            open_session(url, 3, 115200);
            QFAIL("the remote port opened");
        } catch (const BootloaderError& error) {
            QCOMPARE(error.kind(), ErrorKind::PortUnavailable);
            QVERIFY2(error.text().contains(url), qPrintable(error.text()));
            QVERIFY2(error.text().contains(says), qPrintable(error.text()));
        }
    }

    // The ports listed in the user's remote-ports file follow the local ones, each once, and
    // the port list keeps them although they name no USB bridge.
    void listed_remote_ports_follow_the_local_ones() {
        QTemporaryDir config;
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        QCOMPARE(remote_ports_path(), config.filePath("orvanta-backup/remote-ports"));
        QVERIFY(QDir().mkpath(config.filePath("orvanta-backup")));
        QVERIFY(write_all(remote_ports_path(), "rfc2217://bench-3:4000\n\n# the lab\n"
                                               "  bench-4:4001  \nrfc2217://bench-3:4000\n"
                                               "telnet://other:23\n"));
        const QList<SerialPort> remote = remote_serial_ports();
        QCOMPARE(remote.size(), 2);
        QCOMPARE(remote[0].device, "rfc2217://bench-3:4000");
        QCOMPARE(remote[0].description, "Remote serial port");
        QCOMPARE(remote[1].device, "rfc2217://bench-4:4001");

        const QList<SerialPort> all = enumerate_serial_ports();
        QVERIFY(all.size() >= 2);
        QCOMPARE(all[all.size() - 2].device, "rfc2217://bench-3:4000");
        QCOMPARE(all.last().device, "rfc2217://bench-4:4001");
        const SerialPort local{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller",
                               "USB VID:PID=10C4:EA60"};
        const DeviceManager devices(open_session,
                                    [&] { return QList<SerialPort>{local} + remote; });
        const QList<SerialPort> listed = devices.detect_ports();
        QCOMPARE(listed.size(), 3);
        QCOMPARE(listed[0].device, local.device);
        QCOMPARE(listed[2].device, "rfc2217://bench-4:4001");
        qputenv("XDG_CONFIG_HOME", saved);
    }

    // The command-line tool takes the address wherever it takes a port, and the rates the
    // remote port carried are remembered under its address.
    void the_cli_takes_the_address() {
        REQUIRE_SER2NET();
        auto sim = start_sim(64 * 1024, 23);
        Ser2net server(sim->port_path());
        QVERIFY2(server.ready(), qPrintable(server.output()));
        QTRY_VERIFY_WITH_TIMEOUT(!sim->stats().host_connected, 30000);
        QTemporaryDir home;
        const CliRun backup = run_cli(ORVANTA_CLI, home.path(),
                                      {"backup", "--port", server.url(), "--output", home.path()});
        QVERIFY2(backup.exit_code == 0, qPrintable(backup.err));
        QVERIFY2(backup.err.contains("Reading device info on " + server.url()),
                 qPrintable(backup.err));
        const QStringList sets = backup_sets(home.path());
        QVERIFY2(sets.filter(QRegularExpression("^24_0a_c4_12_34_56_")).size() == 1,
                 qPrintable(sets.join(' ')));
        const QString links =
            QString::fromUtf8(read_all(home.filePath("state/orvanta-backup/links.txt")));
        QVERIFY2(links.startsWith(server.url() + '\t'), qPrintable(links));

        server.stop();
        const CliRun gone = run_cli(ORVANTA_CLI, home.path(), {"info", "--port", server.url()});
        QCOMPARE(gone.exit_code, 1);
        QVERIFY2(gone.err.contains("nothing listens on 127.0.0.1 port"), qPrintable(gone.err));
        QVERIFY2(gone.err.contains(server.url()), qPrintable(gone.err));
    }
};

QTEST_GUILESS_MAIN(TestRemotePort)
#include "test_remote_port.moc"
