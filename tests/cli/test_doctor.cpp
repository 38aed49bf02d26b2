// doctor and the connection failures of the device commands, as a process against the
// simulator's boards: one in the download mode, one that boots its firmware on every reset, one
// the brown-out detector resets in a loop, a silent one; a port another program holds; and a
// port this user may not open (the CLI run as an unprivileged user).

#include "cli_process.h"
#include "esp32_sim.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <unistd.h>

using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimBoot;
using orvanta::sim::SimConfig;

namespace {

enum class Board { Download, NativeUsb, Firmware, BrownoutLoop, Silent };

std::unique_ptr<Esp32Simulator> start_board(Board board) {
    static QTemporaryDir links;
    SimConfig config;
    config.flash_size = 256 * 1024;
    switch (board) {
    case Board::Download:
        break;
    case Board::NativeUsb:
        // The chip's own USB port, named as Linux names a CDC-ACM device: it goes away with
        // every reset and comes back.
        config.link = orvanta::sim::SimLink::UsbSerialJtag;
        config.symlink_path = links.filePath("ttyACM0");
        break;
    case Board::Firmware:
        config.boot = SimBoot::Firmware;
        break;
    case Board::BrownoutLoop:
        config.boot = SimBoot::BrownoutLoop;
        config.boot_loop_period = std::chrono::milliseconds(200);
        break;
    case Board::Silent:
        config.faults.silent_after = 0;
        break;
    }
    auto sim = std::make_unique<Esp32Simulator>(config);
    sim->start();
    return sim;
}

} // namespace

Q_DECLARE_METATYPE(Board)

class TestDoctor : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    CliRun run(const QStringList& args) { return run_cli(ORVANTA_CLI, home_.path(), args); }

private slots:
    void boards_data();
    void boards();
    void a_port_another_program_holds();
    void a_port_this_user_may_not_open();
    void a_port_that_is_not_there();
};

void TestDoctor::boards_data() {
    QTest::addColumn<Board>("board");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("heard");     // in the listen checks
    QTest::addColumn<QStringList>("diagnosis"); // doctor's, and info's failure text
    QTest::newRow("download mode")
        << Board::Download << 0 << QStringList{"listen: at 115200 baud, without a reset"}
        << QStringList{};
    QTest::newRow("the chip's own USB port")
        << Board::NativeUsb << 0
        << QStringList{"the port went away with the reset, as the chip's own USB port does"}
        << QStringList{};
    QTest::newRow("boots its firmware")
        << Board::Firmware << 1
        << QStringList{"the firmware started (boot:0x13 SPI_FAST_FLASH_BOOT, after rst:0x1 "
                       "POWERON_RESET)",
                       "Its firmware runs (it logs \"I (29) boot: ESP-IDF"}
        << QStringList{"started its firmware instead of the download mode",
                       "boot:0x13 SPI_FAST_FLASH_BOOT",
                       "BOOT (GPIO0) was not held low",
                       "auto-reset circuit did not do it",
                       "hold the BOOT button while connecting",
                       "Its firmware runs"};
    QTest::newRow("brown-out loop")
        << Board::BrownoutLoop << 1
        << QStringList{"after rst:0xc SW_CPU_RESET", "Its supply sags",
                       "\"Brownout detector was triggered\""}
        << QStringList{"started its firmware instead of the download mode", "Its supply sags",
                       "boots seen", "hold the BOOT button while connecting"};
    QTest::newRow("silent") << Board::Silent << 1
                            << QStringList{"without a reset: nothing",
                                           "opening the port again (it has no DTR/RTS lines to "
                                           "reset the chip): nothing"}
                            << QStringList{"No reply from the chip", "data cable", "powered",
                                           "Nothing at all came from the port",
                                           "bridge whose chip has no power"};
}

void TestDoctor::boards() {
    QFETCH(Board, board);
    QFETCH(int, status);
    QFETCH(QStringList, heard);
    QFETCH(QStringList, diagnosis);
    const auto sim = start_board(board);
    const QString port = sim->port_path();

    const CliRun doctor = run({"doctor", "--port", port});
    QCOMPARE(doctor.exit_code, status);
    // Every check, in order, one line each.
    qsizetype at = 0;
    for (const char* check :
         {"port:", "permission:", "holder:", "bridge:", "listen:", "sync:", "chip:", "rate:"}) {
        const qsizetype found = doctor.out.indexOf(QLatin1String(check), at);
        QVERIFY2(found >= at, qPrintable(QStringLiteral("%1 missing or out of order in:\n%2")
                                             .arg(QLatin1String(check), doctor.out)));
        at = found;
    }
    QVERIFY2(doctor.out.contains("[passed]  holder: no other program has"), qPrintable(doctor.out));
    for (const QString& part : heard)
        QVERIFY2(doctor.out.contains(part), qPrintable(doctor.out));
    if (status == 0) {
        QVERIFY2(doctor.out.contains("[passed]  sync: the ROM loader answered at 115200 baud"),
                 qPrintable(doctor.out));
        QVERIFY(doctor.out.contains("[passed]  chip: ESP32-D0WD-V3 (revision v3.0), MAC "
                                    "24:0a:c4:12:34:56"));
        QVERIFY(doctor.out.contains("[passed]  rate: the flasher stub holds "));
        QVERIFY(doctor.out.contains("answers: ESP32-D0WD-V3"));
        return;
    }
    const qsizetype said = doctor.out.indexOf("Diagnosis: ");
    QVERIFY2(said > 0, qPrintable(doctor.out));
    const QString paragraph = doctor.out.mid(said + 11).trimmed();
    QVERIFY2(!paragraph.contains(QLatin1Char('\n')), qPrintable(paragraph));
    for (const QString& part : diagnosis)
        QVERIFY2(paragraph.contains(part), qPrintable(paragraph));

    // The device commands fail with the same paragraph.
    const CliRun info = run({"info", "--port", port});
    QCOMPARE(info.exit_code, 1);
    for (const QString& part : diagnosis)
        QVERIFY2(info.err.contains(part), qPrintable(info.err));

    if (board != Board::Firmware)
        return;
    const QJsonObject json = run({"doctor", "--json", "--port", port}).json();
    QCOMPARE(json.value("command").toString(), QStringLiteral("doctor"));
    QCOMPARE(json.value("answered").toBool(), false);
    QCOMPARE(json.value("exit_status").toInt(), 1);
    QVERIFY(json.value("diagnosis").toString().contains(diagnosis.first()));
    const QJsonArray checks = json.value("checks").toArray();
    QVERIFY(checks.size() >= 8);
    QCOMPARE(checks.first().toObject().value("check").toString(), QStringLiteral("port"));
    QCOMPARE(checks.last().toObject().value("result").toString(), QStringLiteral("skipped"));
}

// A serial monitor holds the port: the busy text names it by PID and name, and doctor's holder
// check does too.
void TestDoctor::a_port_another_program_holds() {
    const auto sim = start_board(Board::Download);
    const QString port = sim->port_path();
    QProcess holder;
    holder.start(ORVANTA_PORT_HOLDER, {port});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
    const QString named = QStringLiteral("PID %1 (port_holder)").arg(holder.processId());

    const CliRun info = run({"info", "--port", port});
    QCOMPARE(info.exit_code, 1);
    QVERIFY2(
        info.err.contains(QStringLiteral("Serial port %1 is busy: %2 holds it").arg(port, named)),
        qPrintable(info.err));
    QVERIFY2(info.err.contains(QStringLiteral("kill %1").arg(holder.processId())),
             qPrintable(info.err));

    const CliRun doctor = run({"doctor", "--port", port});
    QCOMPARE(doctor.exit_code, 1);
    QVERIFY2(doctor.out.contains(
                 QStringLiteral("[failed]  holder: Serial port %1 is busy: %2").arg(port, named)),
             qPrintable(doctor.out));
    QVERIFY2(doctor.out.contains(
                 QStringLiteral("Diagnosis: Serial port %1 is busy: %2").arg(port, named)),
             qPrintable(doctor.out));

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(run({"doctor", "--port", port}).exit_code, 0);
}

// A port with mode 0600 and a user that is neither its owner nor in a group: the text names the
// group and the command that adds the user to it. The CLI runs as "nobody" for that.
void TestDoctor::a_port_this_user_may_not_open() {
    if (::geteuid() != 0)
        QSKIP("needs root to run the CLI as another user");
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        QSKIP("needs setpriv (util-linux) to drop privileges");
    const auto sim = start_board(Board::Download);
    const QString port = sim->port_path();
    QVERIFY(QFile::setPermissions(port, QFile::ReadOwner | QFile::WriteOwner));
    QTemporaryDir home;
    QVERIFY(QFile::setPermissions(home.path(), QFile::Permissions(0x7777)));
    const auto as_nobody = [&](const QStringList& args) {
        return run_cli(
            setpriv, home.path(),
            QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", ORVANTA_CLI} +
                args);
    };
    const QString fix = QStringLiteral("sudo usermod -aG dialout $USER");

    const CliRun info = as_nobody({"info", "--port", port});
    QCOMPARE(info.exit_code, 1);
    QVERIFY2(info.err.contains(QStringLiteral("No permission to open serial port %1").arg(port)),
             qPrintable(info.err));
    QVERIFY2(info.err.contains(fix) && info.err.contains("log out and in"), qPrintable(info.err));

    const CliRun doctor = as_nobody({"doctor", "--port", port});
    QCOMPARE(doctor.exit_code, 1);
    QVERIFY2(doctor.out.contains("[failed]  permission: No permission to open serial port"),
             qPrintable(doctor.out));
    QVERIFY(doctor.out.contains(fix));
    QVERIFY(doctor.out.contains("[skipped] sync: the port may not be opened"));
}

void TestDoctor::a_port_that_is_not_there() {
    const QString port = home_.filePath("no-such-port");
    const CliRun doctor = run({"doctor", "--port", port});
    QCOMPARE(doctor.exit_code, 1);
    QVERIFY2(doctor.out.contains(
                 QStringLiteral("[failed]  port: Serial port %1 was not found").arg(port)),
             qPrintable(doctor.out));
    QVERIFY(doctor.out.contains("[skipped] sync: the port is not there"));
}

QTEST_GUILESS_MAIN(TestDoctor)
#include "test_doctor.moc"
