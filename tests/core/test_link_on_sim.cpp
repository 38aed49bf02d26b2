// The link that never strands a board, through the real serial path on the simulator: a board
// without reset wiring, a chip a killed run left in the stub at a raised rate, a slow turnaround,
// a byte lost anywhere in the device read and the connection, and the rates remembered per
// bridge in the state folder (a temporary one here).

#include "bootloader/link/link_memory.h"
#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/link_store.h"
#include "core_test_helpers.h"
#include "esp32_sim.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace orvanta;
using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;

namespace {

constexpr std::uint32_t KiB = 1024;
constexpr UsbId CP210X{0x10C4, 0xEA60};
constexpr UsbId CH340{0x1A86, 0x7523};
// The simulated chip's MAC as the memory names it, and another chip's.
const QString THIS_CHIP = "240AC4123456";
const QString OTHER_CHIP = "AABBCCDDEEFF";

// What the memory holds of `bridge` before a run: `rate` proved or failed by `chip`, a failure
// `connections` connections old and lost there when `lost`.
void remember_before(const UsbId& bridge, int rate, bool proved, const QString& chip,
                     int connections = 0, bool lost = false) {
    BridgeRates rates;
    if (proved) {
        rates.held(rate, chip);
    } else {
        rates.did_not_hold(rate, chip, lost);
        rates.failures[rate].connections = connections;
    }
    LinkStore(LinkStore::default_path()).remember(bridge_key(bridge, {}, {}), rates);
}

BridgeRates remembered(const UsbId& bridge) {
    return LinkStore(LinkStore::default_path()).recall(bridge_key(bridge, {}, {}));
}

SimConfig small_device(std::uint32_t flash_size) {
    SimConfig config;
    config.flash_size = flash_size;
    config.seed = 31;
    config.symlink_path = private_port_path();
    return config;
}

QVariantMap facts(qint64 flash_size, const QString& chip = "ESP32-D0WD-V3 (revision v3.0)") {
    return QVariantMap{{"chip_type", chip},
                       {"mac_address", "24:0a:c4:12:34:56"},
                       {"flash_size", flash_size},
                       {"crystal_freq", 40}};
}

// A policy whose rate lines land in `lines`; made after the memory is installed, so it has it.
LinkPolicy reporting_to(QStringList& lines, std::optional<UsbId> bridge = std::nullopt) {
    LinkPolicy policy;
    policy.bridge = bridge;
    policy.report = [&lines](const QString& line) {
        lines << line;
    };
    return policy;
}

struct Backups {
    QTemporaryDir dir;
    BackupManager manager;
    explicit Backups(const LinkPolicy& policy)
        : manager(dir.path(), session_factory(policy), policy) {
        manager.set_pause_function([](std::chrono::milliseconds) {});
    }
};

} // namespace

Q_DECLARE_METATYPE(orvanta::UsbId)

class TestLinkOnSim : public QObject {
    Q_OBJECT

    QTemporaryDir state_;

private slots:
    void initTestCase() { qputenv("XDG_STATE_HOME", state_.path().toUtf8()); }
    void init() {
        QFile::remove(LinkStore::default_path());
        set_default_link_memory(nullptr);
    }
    void cleanup() { set_default_link_memory(nullptr); }

    // TX and RX only, BOOT held, behind a bridge that carries 921600 and silently clamps
    // anything faster: nothing above the rate every such bridge carries is tried, so no run
    // strands the chip, and the runs after the first find it in the stub and still climb.
    void no_reset_wiring_backs_up_at_921600_again_and_again() {
        SimConfig config = small_device(256 * KiB);
        config.reset_wiring = false;
        config.use_bridge(*sim::bridge_profile("cp2102"));
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        Backups backups(reporting_to(lines, CP210X));
        for (int run = 1; run <= 3; ++run) {
            const BackupResult result =
                backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
            QVERIFY2(result.success, qPrintable(QStringLiteral("backup %1: %2")
                                                    .arg(run)
                                                    .arg(result.error_message.value_or(""))));
            QVERIFY(read_all(result.backup_path) == sim.flash());
            QCOMPARE(lines.size(), run);
            QCOMPARE(lines.last(), "Line rate: 921600 baud");
            QTRY_VERIFY_WITH_TIMEOUT(!sim.stats().host_connected, 10000);
            QCOMPARE(sim.stats().baud, 115200u); // left where the next run looks first
        }
        QCOMPARE(sim.stats().resets, 0);
        QCOMPARE(sim.stats().boot_messages, 0);
    }

    // A run killed at 2 Mbaud left the stub there on a board that no close resets: the next
    // device read finds it at that rate and brings it back, and the backup after it works.
    void chip_left_in_the_stub_at_a_raised_rate_is_found() {
        SimConfig config = small_device(256 * KiB);
        config.reset_wiring = false;
        config.stub_left_at = 2000000;
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        const LinkPolicy policy = reporting_to(lines);
        DeviceManager devices(session_factory(policy));
        const auto info = devices.get_chip_info(sim.port_path());
        QVERIFY(info.has_value());
        QCOMPARE(info->mac_address, "24:0a:c4:12:34:56");
        QCOMPARE(info->flash_size, qint64(256 * KiB));
        QTRY_VERIFY_WITH_TIMEOUT(!sim.stats().host_connected, 10000);
        QCOMPARE(sim.stats().baud, 115200u);

        Backups backups(policy);
        const BackupResult result =
            backups.manager.backup_flash(sim.port_path(), devices.get_device_summary());
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QVERIFY(read_all(result.backup_path) == sim.flash());
        QCOMPARE(sim.stats().stub_starts, 0); // the stub it was left in did all of it
    }

    // The same when the stub answers the connect rate's frames with what the host hears as
    // unreadable bytes instead of silence: the rates it may be at are looked at all the same.
    void a_stub_left_behind_is_found_through_unreadable_bytes_data() {
        QTest::addColumn<std::uint32_t>("left_at");
        QTest::newRow("921600") << 921600u;
        QTest::newRow("2 Mbaud") << 2000000u;
    }
    void a_stub_left_behind_is_found_through_unreadable_bytes() {
        QFETCH(std::uint32_t, left_at);
        SimConfig config = small_device(256 * KiB);
        config.reset_wiring = false;
        config.stub_left_at = left_at;
        config.stub_answers_noise = true;
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        Backups backups(reporting_to(lines));
        const BackupResult result = backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QVERIFY(read_all(result.backup_path) == sim.flash());
        QCOMPARE(sim.stats().stub_starts, 0);
    }

    // FTDI's 16 ms latency timer on a line that carries 460800: every rung above it fails and
    // costs a reset and a new stub, and the climb still goes on down to the one that holds.
    void slow_turnaround_ends_at_the_rate_the_line_carries() {
        SimConfig config = small_device(256 * KiB);
        config.use_bridge(*sim::bridge_profile("slow-link"));
        config.turnaround = sim::bridge_profile("ft232r")->turnaround;
        config.line_rate = true;
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        auto stub =
            open_session_with(sim.port_path(), 3, 115200, reporting_to(lines))->start_stub();
        QCOMPARE(lines,
                 QStringList{
                     "Line rate: 460800 baud (2000000 and 1500000 and 921600 baud did not hold)"});
        QCOMPARE(sim.stats().baud, 460800u);
        QCOMPARE(stub->read_region(0x1000, 4096), sim.flash().mid(0x1000, 4096));
    }

    // One byte lost anywhere in the device read or the backup's connection: either the step
    // fails and says so, or the whole flash is in the image. Never a size the line made up.
    void a_lost_byte_never_makes_a_short_image_data() {
        QTest::addColumn<int>("position");
        // Wire bytes to the host from the device read's first SYNC reply: a clean device read
        // sends about 1460 (the flash id near 1150), the backup's connection follows and its
        // proof of the first rung ends near 20000.
        for (const int position :
             {12, 300, 600, 900, 1050, 1150, 1250, 1350, 1420, 1700, 2500, 4000, 12000})
            QTest::addRow("byte %d", position) << position;
    }
    void a_lost_byte_never_makes_a_short_image() {
        QFETCH(int, position);
        SimConfig config = small_device(1024 * KiB);
        config.faults.drop_byte_at = position;
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        const LinkPolicy policy = reporting_to(lines);
        DeviceManager devices(session_factory(policy));
        const auto info = devices.get_chip_info(sim.port_path());
        if (!info)
            return; // the device read failed and said so: nothing is backed up from it
        QCOMPARE(info->flash_size, qint64(1024 * KiB));
        Backups backups(policy);
        Timeline timeline;
        const BackupResult result = backups.manager.backup_flash(
            sim.port_path(), devices.get_device_summary(), timeline.progress());
        // A reply lost while the stub starts or proves a rung is taken again or fails the rung;
        // it never sends the backup to the ROM's slow reads.
        QVERIFY2(!timeline.events.join('\n').contains("direct mode"),
                 qPrintable(timeline.events.join('\n')));
        if (!result.success)
            return;
        QCOMPARE(result.file_size, qint64(1024 * KiB));
        QVERIFY(read_all(result.backup_path) == sim.flash());
    }

    // A reply lost while a rung is proved (the rate change's, the register probe's, the
    // READ_FLASH status or data): the rung is proved again or fails, and the stub goes on.
    void a_lost_reply_in_a_proof_fails_the_rung_not_the_stub_data() {
        QTest::addColumn<int>("position"); // wire bytes from the climb's first request on
        for (const int position : {4, 14, 22, 28, 34, 40, 60, 300, 2000})
            QTest::addRow("byte %d", position) << position;
    }
    void a_lost_reply_in_a_proof_fails_the_rung_not_the_stub() {
        QFETCH(int, position);
        SimConfig config = small_device(256 * KiB);
        config.reset_wiring = false; // the stub stays for the second session, at 115200
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        LinkPolicy policy = reporting_to(lines);
        policy.transfer_rates = {921600};
        open_session_with(sim.port_path(), 3, 115200, policy)->start_stub()->close();
        QTRY_VERIFY_WITH_TIMEOUT(!sim.stats().host_connected, 10000);
        auto rom = open_session_with(sim.port_path(), 3, 115200, policy);
        sim::SimFaults faults;
        faults.drop_byte_at = position;
        sim.set_faults(faults);
        const auto stub = rom->start_stub(); // found running: it climbs again
        QVERIFY(sim.stats().stub_running);
        QCOMPARE(sim.stats().stub_starts, 1);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.last().startsWith("Line rate: "), qPrintable(lines.last()));
        QCOMPARE(stub->read_region(0x2000, 8192), sim.flash().mid(0x2000, 8192));
    }

    // The first run on a CP2102 pays for the rungs its bridge does not carry (from the top: its
    // id is the CP2102N's too); the rates are remembered beside the support log, and the next
    // run starts at the proved one.
    void second_operation_spends_no_failed_rung() {
        LinkStore::install_default();
        SimConfig config = small_device(256 * KiB);
        config.use_bridge(*sim::bridge_profile("cp2102"));
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        Backups backups(reporting_to(lines, CP210X));
        for (int run = 1; run <= 2; ++run) {
            const BackupResult result =
                backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
            QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
            QVERIFY(read_all(result.backup_path) == sim.flash());
        }
        QCOMPARE(lines, (QStringList{"Line rate: 921600 baud (3000000 and 2000000 and 1500000 "
                                     "baud did not hold)",
                                     "Line rate: 921600 baud"}));
        QCOMPARE(QFileInfo(LinkStore::default_path()).absolutePath(),
                 state_.filePath("orvanta-backup"));
        QVERIFY(QFile::exists(LinkStore::default_path()));
    }

    // With a rung remembered as proved and a reset seen to work, the ROM of a family whose stub
    // keeps the UART's divider (S3, C3, C6) is moved there once the chip is identified, and
    // carries the stub image at that rung: the stub starts there and keeps it. The ESP32's and
    // ESP32-S2's stub set the divider from the ROM's auto-baud rate when they start, so theirs
    // is carried there, greets at the connect rate and is met there, and the climb takes it to
    // the remembered rung. The classic ESP32's ROM is asked for the rate its clock estimate
    // turns into the rung; one whose oscillator drifted so far that it garbles there is reset,
    // and takes the stub at the connect rate instead. A ROM that will not run the stub does the
    // backup itself. Where the remembered rung no longer holds at all, the climb goes on below it.
    void stub_carried_at_the_remembered_rate_data() {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<std::uint32_t>("calibration");
        QTest::addColumn<double>("drift");
        QTest::addColumn<bool>("refuse_stub");
        QTest::addColumn<std::uint32_t>("garbled_rate");
        QTest::addColumn<int>("starts");        // the stub's starts
        QTest::addColumn<double>("start_baud"); // the rate it last started at
        QTest::addColumn<QString>("line");
        const QString at_2m = "Line rate: 2000000 baud";
        const QString esp32 = "ESP32-D0WD-V3 (revision v3.0)";
        QTest::newRow("ROM clock on the crystal")
            << esp32 << 0u << 0.0 << false << 0u << 1 << 115200.0 << at_2m;
        QTest::newRow("ROM clock estimate 4 % fast")
            << esp32 << 1331u << 0.0 << false << 0u << 1 << 115200.0 << at_2m;
        QTest::newRow("ROM oscillator drifted 5 %")
            << esp32 << 0u << 0.05 << false << 0u << 1 << 115200.0 << at_2m;
        QTest::newRow("stub refused") << esp32 << 0u << 0.0 << true << 0u << 0 << 0.0 << QString();
        // The stub taken to the rung is lost there, and started again to go on below it.
        QTest::newRow("remembered rung no longer holds")
            << esp32 << 0u << 0.0 << false << 2000000u << 2 << 115200.0
            << QString("Line rate: 1500000 baud (2000000 baud did not hold)");
        QTest::newRow("ESP32-S2: started at the connect rate")
            << "ESP32-S2 (revision v0.0)" << 0u << 0.0 << false << 0u << 1 << 115200.0 << at_2m;
        QTest::newRow("ESP32-S3: carried")
            << "ESP32-S3 (QFN56) (revision v0.2)" << 0u << 0.0 << false << 0u << 1 << 2e6 << at_2m;
        QTest::newRow("ESP32-C3: carried")
            << "ESP32-C3 (QFN32) (revision v0.4)" << 0u << 0.0 << false << 0u << 1 << 2e6 << at_2m;
        QTest::newRow("ESP32-C6: carried")
            << "ESP32-C6FH8 (QFN32)" << 0u << 0.0 << false << 0u << 1 << 2e6 << at_2m;
    }
    void stub_carried_at_the_remembered_rate() {
        QFETCH(QString, chip);
        QFETCH(std::uint32_t, calibration);
        QFETCH(double, drift);
        QFETCH(bool, refuse_stub);
        QFETCH(std::uint32_t, garbled_rate);
        QFETCH(int, starts);
        QFETCH(double, start_baud);
        QFETCH(QString, line);
        SimConfig config = small_device(256 * KiB);
        QVERIFY(sim::set_chip_description(config, chip));
        config.use_bridge(*sim::bridge_profile("ch340"));
        config.rom_calibration = calibration;
        config.rom_clock_drift = drift;
        config.faults.refuse_stub = refuse_stub;
        if (garbled_rate != 0)
            config.faults.refuse_baud = garbled_rate;
        Esp32Simulator sim(config);
        sim.start();
        BridgeRates proved;
        proved.held(2000000);
        LinkStore(LinkStore::default_path())
            .remember(bridge_key(std::nullopt, {}, sim.port_path()), proved);
        LinkStore::install_default();
        QStringList lines;
        Backups backups(reporting_to(lines));
        const BackupResult result =
            backups.manager.backup_flash(sim.port_path(), facts(256 * KiB, chip));
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QVERIFY(read_all(result.backup_path) == sim.flash());
        QCOMPARE(sim.stats().stub_starts, starts);
        if (starts == 0)
            return;
        QCOMPARE(lines, QStringList{line});
        const double started = sim.stats().stub_start_baud;
        QVERIFY2(std::abs(started - start_baud) < start_baud * 0.01,
                 qPrintable(QString::number(started)));
    }

    // A board without reset wiring behind a bridge (every CH340 shares one key) whose memory
    // holds a rung another board proved there: it is not tried, so the board is not stranded.
    void another_board_is_not_stranded_by_a_remembered_rung() {
        remember_before(CH340, 2000000, true, OTHER_CHIP);
        LinkStore::install_default();
        SimConfig config = small_device(256 * KiB);
        config.reset_wiring = false;
        config.use_bridge(*sim::bridge_profile("cp2102")); // the line carries 921600 at most
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        Backups backups(reporting_to(lines, CH340));
        for (int run = 1; run <= 2; ++run) {
            const BackupResult result =
                backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
            QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
            QCOMPARE(lines.last(), "Line rate: 921600 baud");
            QTRY_VERIFY_WITH_TIMEOUT(!sim.stats().host_connected, 10000);
        }
        QVERIFY(remembered(CH340).proved_with(921600, THIS_CHIP));
    }

    // A board without reset wiring whose line lost a rung it proved, or that a 460800 bridge
    // loses at the safe rate: the first run loses it and says to reset or replug it, the loss
    // is remembered, and after the power cycle every run works at the rate the line carries.
    void a_rung_that_lost_a_board_loses_it_once_data() {
        QTest::addColumn<QString>("bridge");
        QTest::addColumn<int>("proved"); // proved by this chip before; 0: nothing
        QTest::addColumn<int>("lost_at");
        QTest::addColumn<QString>("line");
        QTest::newRow("line lost a proved rung")
            << "cp2102" << 2000000 << 2000000 << "Line rate: 921600 baud";
        QTest::newRow("460800 bridge, the safe rate")
            << "slow-link" << 0 << 921600 << "Line rate: 460800 baud";
    }
    void a_rung_that_lost_a_board_loses_it_once() {
        QFETCH(QString, bridge);
        QFETCH(int, proved);
        QFETCH(int, lost_at);
        QFETCH(QString, line);
        if (proved != 0)
            remember_before(CH340, proved, true, THIS_CHIP);
        LinkStore::install_default();
        SimConfig config = small_device(256 * KiB);
        config.reset_wiring = false;
        config.use_bridge(*sim::bridge_profile(bridge));
        QStringList lines;
        Backups backups(reporting_to(lines, CH340));
        {
            Esp32Simulator sim(config);
            sim.start();
            const BackupResult lost =
                backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
            QVERIFY(!lost.success);
            QVERIFY2(lost.error_message.value_or("").contains("press the board's reset button"),
                     qPrintable(lost.error_message.value_or("")));
            const BridgeRates after = remembered(CH340);
            QVERIFY(after.has_failed(lost_at));
            QVERIFY(after.failures.at(lost_at).lost);
        }
        Esp32Simulator sim(config); // the power cycle
        sim.start();
        for (int run = 2; run <= 3; ++run) {
            const BackupResult result =
                backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
            QVERIFY2(
                result.success,
                qPrintable(
                    QStringLiteral("run %1: %2").arg(run).arg(result.error_message.value_or(""))));
            QVERIFY(read_all(result.backup_path) == sim.flash());
            QCOMPARE(lines.last(), line);
            QTRY_VERIFY_WITH_TIMEOUT(!sim.stats().host_connected, 10000);
        }
    }

    // A failed rung is tried again where a reset works on the tenth connection after the
    // failure, and at once when another chip is behind the bridge; a board without reset wiring
    // never tries the rung that lost it again.
    void a_failed_rung_is_tried_again_data() {
        QTest::addColumn<bool>("reset_wiring");
        QTest::addColumn<QString>("bridge");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<int>("connections"); // since the failure, before this one
        QTest::addColumn<bool>("lost");
        QTest::addColumn<QString>("line");
        QTest::newRow("tenth connection")
            << true << "ch340" << 2000000 << THIS_CHIP << 9 << false << "Line rate: 2000000 baud";
        QTest::newRow("ninth connection")
            << true << "ch340" << 2000000 << THIS_CHIP << 8 << false << "Line rate: 1500000 baud";
        QTest::newRow("another chip")
            << true << "ch340" << 2000000 << OTHER_CHIP << 0 << false << "Line rate: 2000000 baud";
        QTest::newRow("no reset wiring, lost there")
            << false << "ch340" << 921600 << THIS_CHIP << 50 << true << "Line rate: 460800 baud";
    }
    void a_failed_rung_is_tried_again() {
        QFETCH(bool, reset_wiring);
        QFETCH(QString, bridge);
        QFETCH(int, rate);
        QFETCH(QString, chip);
        QFETCH(int, connections);
        QFETCH(bool, lost);
        QFETCH(QString, line);
        remember_before(CH340, rate, false, chip, connections, lost);
        LinkStore::install_default();
        SimConfig config = small_device(256 * KiB);
        config.reset_wiring = reset_wiring;
        config.use_bridge(*sim::bridge_profile(bridge));
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        Backups backups(reporting_to(lines, CH340));
        const BackupResult result = backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QCOMPARE(lines, QStringList{line});
    }

    // The rungs above 3 Mbaud, for the bridges whose datasheets name them, each proved like
    // every rung: the FTDI hi-speed parts and the CH343 climb from 5 Mbaud, the CH9102 from 4.
    void rungs_above_3_mbaud_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<UsbId>("bridge");
        QTest::addColumn<QString>("line");
        QTest::newRow("FT2232H") << "ft2232h" << UsbId{0x0403, 0x6010} << "Line rate: 5000000 baud";
        QTest::newRow("CH9102") << "ch9102" << UsbId{0x1A86, 0x55D4} << "Line rate: 4000000 baud";
        QTest::newRow("FT2232H on a line that carries 3 Mbaud")
            << "ft232r" << UsbId{0x0403, 0x6010}
            << "Line rate: 3000000 baud (5000000 and 4000000 baud did not hold)";
    }
    void rungs_above_3_mbaud() {
        QFETCH(QString, profile);
        QFETCH(UsbId, bridge);
        QFETCH(QString, line);
        SimConfig config = small_device(256 * KiB);
        config.use_bridge(*sim::bridge_profile(profile));
        Esp32Simulator sim(config);
        sim.start();
        QStringList lines;
        Backups backups(reporting_to(lines, bridge));
        const BackupResult result = backups.manager.backup_flash(sim.port_path(), facts(256 * KiB));
        QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
        QVERIFY(read_all(result.backup_path) == sim.flash());
        QCOMPARE(lines, QStringList{line});
    }

    // What a store keeps per bridge, and that a file it cannot make sense of counts as empty.
    void link_store_keeps_rates_per_bridge() {
        QTemporaryDir dir;
        const QString path = dir.filePath("links.txt");
        const QString a = bridge_key(CP210X, "0001", "/dev/ttyUSB0");
        const QString b = bridge_key(UsbId{0x1A86, 0x7523}, "", "/dev/ttyUSB1");
        QCOMPARE(a, "10C4:EA60 0001");
        QCOMPARE(b, "1A86:7523");
        QCOMPARE(bridge_key(std::nullopt, "", "/dev/pts/4"), "/dev/pts/4");
        {
            LinkStore store(path);
            BridgeRates rates;
            rates.held(921600);
            rates.did_not_hold(2000000);
            store.remember(a, rates);
            BridgeRates other;
            other.held(2000000);
            store.remember(b, other);
        }
        LinkStore store(path);
        QCOMPARE(store.recall(a).proved, std::vector<int>{921600});
        QCOMPARE(store.recall(a).failed, std::vector<int>{2000000});
        QCOMPARE(store.recall(b).proved, std::vector<int>{2000000});
        QVERIFY(store.recall("FFFF:FFFF").empty());
        store.remember(a, {});
        QVERIFY(store.recall(a).empty());
        QCOMPARE(store.recall(b).proved, std::vector<int>{2000000});

        QFile garbage(path);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not\ta line we wrote\nx\n\t\t\n");
        garbage.close();
        QVERIFY(store.recall(b).empty());
        // Set aside for a look, and the store starts afresh beside it.
        QVERIFY(QFile::exists(path + ".unreadable"));
        store.remember(b, other_rates());
        QCOMPARE(store.recall(b).proved, std::vector<int>{2000000});
    }

    // The chips and the failures' ages are kept with the rates, and an older file's plain
    // rates are read as before.
    void link_store_keeps_chips_and_failures() {
        QTemporaryDir dir;
        const QString path = dir.filePath("links.txt");
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("1A86:7523\t921600\t2000000\n");
        }
        LinkStore store(path);
        BridgeRates rates = store.recall("1A86:7523");
        QCOMPARE(rates.proved, std::vector<int>{921600});
        QCOMPARE(rates.failed, std::vector<int>{2000000});
        rates.held(921600, THIS_CHIP);
        rates.did_not_hold(2000000, OTHER_CHIP, true);
        rates.connected();
        store.remember("1A86:7523", rates);
        const BridgeRates back = LinkStore(path).recall("1A86:7523");
        QVERIFY(back == rates);
        QVERIFY(back.proved_with(921600, THIS_CHIP));
        QCOMPARE(back.failures.at(2000000).connections, 1);
        QVERIFY(back.failures.at(2000000).lost);
    }

    // The state folder and the memory are the user's alone whatever the umask, and a folder
    // an earlier version made with the default modes is made private.
    void link_store_is_private() {
        QTemporaryDir dir;
        const QString folder = dir.filePath("orvanta-backup");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
        const mode_t before = ::umask(0);
        LinkStore(folder + "/links.txt").remember("1A86:7523", other_rates());
        ::umask(before);
        QCOMPARE(QFile::permissions(folder), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                 QFileDevice::WriteUser | QFileDevice::ExeUser);
        QCOMPARE(QFile::permissions(folder + "/links.txt"),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                     QFileDevice::WriteUser);
    }

    // Two processes changing the memory at once (the window and the CLI) keep each other's
    // bridges: every change is made whole under the lock.
    void two_processes_update_the_memory_at_once() {
        QTemporaryDir dir;
        const QString path = dir.filePath("links.txt");
        QProcess a;
        QProcess b;
        a.start(QCoreApplication::applicationFilePath(), {"--remember", path, "A", "40"});
        b.start(QCoreApplication::applicationFilePath(), {"--remember", path, "B", "40"});
        QVERIFY(a.waitForFinished(60000));
        QVERIFY(b.waitForFinished(60000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        LinkStore store(path);
        for (const QString prefix : {"A", "B"})
            for (int i = 0; i < 40; ++i)
                QVERIFY2(!store.recall(prefix + QString::number(i)).empty(),
                         qPrintable(prefix + QString::number(i)));
        QVERIFY(!QFile::exists(path + ".unreadable"));
    }

private:
    static BridgeRates other_rates() {
        BridgeRates rates;
        rates.held(2000000);
        return rates;
    }
};

// With "--remember <file> <prefix> <n>", the program is one of the processes of
// two_processes_update_the_memory_at_once: it remembers n bridges named <prefix>0 and up.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == "--remember") {
        LinkStore store(args[2]);
        for (int i = 0; i < args[4].toInt(); ++i) {
            BridgeRates rates;
            rates.held(921600 + i);
            store.remember(args[3] + QString::number(i), rates);
        }
        return 0;
    }
    TestLinkOnSim test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_link_on_sim.moc"
