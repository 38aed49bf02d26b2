// The serial client against simulated chips set up as real boards can be: flash larger than a
// 24-bit address reaches, security eFuses, the ROM's own USB ports, strapped download mode over
// USB-OTG, XMC flash that did not start, the C6's two package-1 parts. All through QSerialPort
// on the simulator's pseudo-terminal, on small flashes except where the size is the point.

#include "bootloader/bootloader_session.h"
#include "bootloader/link/serial_port.h"
#include "bootloader/session/serial_session.h"

#include "esp32_sim.h"
#include "fail_on_exception.h"
#include "sim_device.h"
#include "test_files.h"

#include <QTest>

#include <functional>

using namespace orvanta;
using orvanta::testing::md5;
using orvanta::testing::noise;
using orvanta::testing::start_sim;

namespace {

constexpr std::uint32_t MiB = 1024 * 1024;

sim::SimConfig chip(const QString& description, std::uint32_t flash_size = 256 * 1024) {
    sim::SimConfig c;
    c.flash_size = flash_size;
    c.seed = 77;
    if (!sim::set_chip_description(c, description))
        throw std::invalid_argument(description.toStdString());
    return c;
}

std::unique_ptr<BootloaderSession> open(const sim::Esp32Simulator& s) {
    return open_session(s.port_path(), 3, 115200);
}

struct Failure {
    QString text;
    std::optional<ErrorKind> kind;
};

Failure failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const BootloaderError& e) {
        return {e.text(), e.kind()};
    }
    return {};
}

void write_image(BootloaderSession& session, const QByteArray& image) {
    session.begin_write(0, std::uint32_t(image.size()));
    for (qsizetype at = 0; at < image.size(); at += 4096)
        session.write_block(image.mid(at, 4096), std::uint32_t(at / 4096));
    session.end_write();
}

} // namespace

class TestChipSetupsSim : public QObject {
    Q_OBJECT
private slots:
    void flash_above_16_mb_never_wraps_data();
    void flash_above_16_mb_never_wraps();
    void security_facts_data();
    void security_facts();
    void id_and_sfdp_that_disagree_give_the_smaller_size();
    void secure_boot_and_the_stub_data();
    void secure_boot_and_the_stub();
    void secure_download_mode_is_named_at_once_data();
    void secure_download_mode_is_named_at_once();
    void port_kind_comes_from_the_chip_data();
    void port_kind_comes_from_the_chip();
    void strapped_otg_chip_restarts_through_the_watchdog_data();
    void strapped_otg_chip_restarts_through_the_watchdog();
    void xmc_flash_is_started_before_its_id_data();
    void xmc_flash_is_started_before_its_id();
    void c6_package_1_parts_data();
    void c6_package_1_parts();
};

// A 32 MiB flash with different data at 0 and at 16 MiB. Every ROM, and every stub but the
// S3's, sends 24-bit addresses: the simulated chip wraps above 16 MiB there, as the real ones
// do, so the session must keep within the first 16 MiB and say why instead of returning the
// start of the flash again.
void TestChipSetupsSim::flash_above_16_mb_never_wraps_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("stub_reaches_all");
    QTest::newRow("ESP32") << "ESP32-D0WD-V3 (revision v3.0)" << false;
    QTest::newRow("ESP32-S2") << "ESP32-S2 (revision v0.0)" << false;
    QTest::newRow("ESP32-C3") << "ESP32-C3 (QFN32) (revision v0.4)" << false;
    QTest::newRow("ESP32-C6") << "ESP32-C6 (QFN40) (revision v0.1)" << false;
    QTest::newRow("ESP32-S3, 4-byte stub") << "ESP32-S3 (QFN56) (revision v0.2)" << true;
}

void TestChipSetupsSim::flash_above_16_mb_never_wraps() try {
    QFETCH(QString, description);
    QFETCH(bool, stub_reaches_all);
    sim::SimConfig c = chip(description, 32 * MiB);
    c.seed.reset();
    QByteArray content(16 * MiB + 4096, char(0xFF));
    content.replace(0, 4096, noise(4096, 1));
    content.replace(16 * MiB, 4096, noise(4096, 2));
    c.flash_content = content;
    const auto s = start_sim(c);
    const QByteArray upper = content.mid(16 * MiB, 4096);

    auto rom = open(*s);
    QCOMPARE(rom->flash_size(), std::optional<std::uint32_t>(16 * MiB));
    QCOMPARE(rom->flash_part_size(), std::optional<std::uint32_t>(32 * MiB));
    const Failure refused = failure_of([&] { rom->read_region(16 * MiB, 4096); });
    QCOMPARE(refused.kind, std::optional(ErrorKind::Unsupported));
    QVERIFY2(refused.text.contains("only the first 16 MB"), qPrintable(refused.text));

    auto stub = rom->start_stub();
    QVERIFY(stub->capabilities().stub);
    QCOMPARE(stub->read_region(16 * MiB - 4096, 4096), content.mid(16 * MiB - 4096, 4096));
    if (stub_reaches_all) {
        QCOMPARE(stub->flash_size(), std::optional<std::uint32_t>(32 * MiB));
        QCOMPARE(stub->flash_part_size(), std::nullopt);
        QCOMPARE(stub->read_region(16 * MiB, 4096), upper);
        QCOMPARE(stub->flash_md5(16 * MiB, 4096), md5(upper));
        return;
    }
    QCOMPARE(stub->flash_size(), std::optional<std::uint32_t>(16 * MiB));
    for (const auto& beyond : std::vector<std::function<void()>>{
             [&] { stub->read_region(16 * MiB, 4096); }, [&] { stub->flash_md5(0, 32 * MiB); },
             [&] {
                 stub->begin_write(16 * MiB - 4096, 8192);
             }}) {
        const Failure f = failure_of(beyond);
        QCOMPARE(f.kind, std::optional(ErrorKind::Unsupported));
        QVERIFY2(f.text.contains("24-bit addresses"), qPrintable(f.text));
    }
    QCOMPARE(s->flash().mid(16 * MiB, 4096), upper);
}
FAIL_ON_EXCEPTION

// The ESP32 tells its security by eFuse words alone; the later ROMs by GET_SECURITY_INFO (the
// S2's short reply too).
void TestChipSetupsSim::security_facts_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("encryption");
    QTest::addColumn<bool>("secure_boot");
    QTest::newRow("ESP32, encrypted") << "ESP32-D0WD-V3 (revision v3.0)" << true << false;
    QTest::newRow("ESP32, secure boot") << "ESP32-D0WD-V3 (revision v3.0)" << false << true;
    QTest::newRow("ESP32, neither") << "ESP32-D0WD-V3 (revision v3.0)" << false << false;
    QTest::newRow("S2, both") << "ESP32-S2 (revision v0.0)" << true << true;
    QTest::newRow("S3, encrypted") << "ESP32-S3 (QFN56) (revision v0.2)" << true << false;
    QTest::newRow("C3, neither") << "ESP32-C3 (QFN32) (revision v0.4)" << false << false;
    QTest::newRow("C6, encrypted") << "ESP32-C6 (QFN40) (revision v0.1)" << true << false;
}

void TestChipSetupsSim::security_facts() try {
    QFETCH(QString, description);
    QFETCH(bool, encryption);
    QFETCH(bool, secure_boot);
    sim::SimConfig c = chip(description);
    c.flash_encryption = encryption;
    c.secure_boot = secure_boot;
    const auto s = start_sim(c);
    auto rom = open(*s);
    const SecurityFacts expected{encryption, secure_boot, false};
    QCOMPARE(rom->security(), std::optional(expected));
}
FAIL_ON_EXCEPTION

// With secure boot the C3's ROM runs no uploaded code: the stub is not tried and the ROM loader
// does the work. The S3's runs it through its flash-read pointer.
void TestChipSetupsSim::secure_boot_and_the_stub_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("stub");
    QTest::newRow("C3: the ROM loader alone") << "ESP32-C3 (QFN32) (revision v0.4)" << false;
    QTest::newRow("S3: the stub through the ROM") << "ESP32-S3 (QFN56) (revision v0.2)" << true;
}

void TestChipSetupsSim::secure_boot_and_the_stub() try {
    QFETCH(QString, description);
    QFETCH(bool, stub);
    sim::SimConfig c = chip(description);
    c.secure_boot = true;
    const auto s = start_sim(c);
    auto rom = open(*s);
    const QByteArray flash = s->flash();
    if (!stub) {
        const Failure f = failure_of([&] { rom->start_stub(); });
        QCOMPARE(f.kind, std::optional(ErrorKind::Unsupported));
        QVERIFY2(f.text.contains("Secure boot is on"), qPrintable(f.text));
        QVERIFY2(f.text.contains("half a minute per MB"), qPrintable(f.text)); // what it costs
        QCOMPARE(s->stats().stub_starts, 0);
        QCOMPARE(rom->read_region(0, 4096), flash.left(4096));
        return;
    }
    auto session = rom->start_stub();
    QVERIFY(session->capabilities().stub);
    QCOMPARE(s->stats().stub_starts, 1);
    QCOMPARE(session->read_region(0, 64 * 1024), flash.left(64 * 1024));
}
FAIL_ON_EXCEPTION

void TestChipSetupsSim::secure_download_mode_is_named_at_once_data() {
    QTest::addColumn<QString>("description");
    QTest::newRow("S2 (short security info)") << "ESP32-S2 (revision v0.0)";
    QTest::newRow("S3") << "ESP32-S3 (QFN56) (revision v0.2)";
    QTest::newRow("C3") << "ESP32-C3 (QFN32) (revision v0.4)";
    QTest::newRow("C6") << "ESP32-C6 (QFN40) (revision v0.1)";
}

void TestChipSetupsSim::secure_download_mode_is_named_at_once() try {
    QFETCH(QString, description);
    sim::SimConfig c = chip(description);
    c.secure_download = true;
    const auto s = start_sim(c);
    const Failure f = failure_of([&] { open(*s); });
    QCOMPARE(f.kind, std::optional(ErrorKind::Unsupported));
    const QString name = description.section(' ', 0, 0);
    QVERIFY2(f.text.contains("The " + name + " on ") && f.text.contains("Secure Download Mode") &&
                 f.text.contains("neither back it up"),
             qPrintable(f.text));
    QCOMPARE(s->stats().stub_starts, 0);
}
FAIL_ON_EXCEPTION

// The USB id the system gives is only a guess: here it names a bridge while the chip's ROM
// serves its own USB port. The chip's record decides, so the RAM upload and the stub's writes
// go in the 2 KiB blocks the ROM's USB-OTG stack takes, and USB-Serial/JTAG gets its watchdogs
// quieted (the simulated watchdog fires after 20 commands otherwise).
void TestChipSetupsSim::port_kind_comes_from_the_chip_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("link");
    QTest::addColumn<QString>("guess");
    QTest::newRow("S3 on its ROM's USB-OTG, guessed a CP2102")
        << "ESP32-S3 (QFN56) (revision v0.2)" << int(sim::SimLink::UsbOtg) << "10C4:EA60";
    QTest::newRow("S2 on its ROM's USB-OTG, guessed a CH340")
        << "ESP32-S2 (revision v0.0)" << int(sim::SimLink::UsbOtg) << "1A86:7523";
    QTest::newRow("C3 v1.1 on USB-Serial/JTAG, guessed a CP2102")
        << "ESP32-C3 (QFN32) (revision v1.1)" << int(sim::SimLink::UsbSerialJtag) << "10C4:EA60";
    QTest::newRow("S3 on USB-Serial/JTAG, guessed its ROM's USB-OTG")
        << "ESP32-S3 (QFN56) (revision v0.2)" << int(sim::SimLink::UsbSerialJtag) << "303A:0009";
    // As the ports enumerate: the id and the chip's record agree.
    QTest::newRow("S3 on its ROM's USB-OTG, as it enumerates")
        << "ESP32-S3 (QFN56) (revision v0.2)" << int(sim::SimLink::UsbOtg) << "";
    QTest::newRow("S2 on its ROM's USB-OTG, as it enumerates")
        << "ESP32-S2 (revision v0.0)" << int(sim::SimLink::UsbOtg) << "";
}

void TestChipSetupsSim::port_kind_comes_from_the_chip() try {
    QFETCH(QString, description);
    QFETCH(int, link);
    QFETCH(QString, guess);
    sim::SimConfig c = chip(description);
    c.link = sim::SimLink(link);
    c.watchdog_after_commands = 20;
    const auto s = start_sim(c);
    UsbId id{quint16(guess.left(4).toUInt(nullptr, 16)), quint16(guess.mid(5).toUInt(nullptr, 16))};
    if (guess.isEmpty()) {
        const auto own = sim::usb_id(c);
        QVERIFY(own.has_value());
        id = UsbId{own->vendor, own->product};
        QCOMPARE(id.product, quint16(c.family == sim::SimFamily::Esp32S3 ? 0x0009 : 0x0002));
    }
    auto rom = SerialSession::connect(make_serial_link(s->port_path(), id), 3, 115200);
    auto stub = rom->start_stub();
    QVERIFY(stub->capabilities().stub);
    const QByteArray image = noise(64 * 1024, 5);
    write_image(*stub, image);
    QCOMPARE(stub->flash_md5(0, 64 * 1024), md5(image));
    QCOMPARE(s->stats().watchdog_resets, 0);
    stub->close();
}
FAIL_ON_EXCEPTION

// A chip in the loader over USB-OTG because its BOOT button was held at reset: a reset
// through the port would find the strap again; the RTC watchdog's system reset starts the
// firmware. Without the strap nothing arms the watchdog.
void TestChipSetupsSim::strapped_otg_chip_restarts_through_the_watchdog_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("strapped");
    QTest::newRow("S3, BOOT held") << "ESP32-S3 (QFN56) (revision v0.2)" << true;
    QTest::newRow("S2, BOOT held") << "ESP32-S2 (revision v0.0)" << true;
    QTest::newRow("S3, not strapped") << "ESP32-S3 (QFN56) (revision v0.2)" << false;
}

void TestChipSetupsSim::strapped_otg_chip_restarts_through_the_watchdog() try {
    QFETCH(QString, description);
    QFETCH(bool, strapped);
    sim::SimConfig c = chip(description);
    c.link = sim::SimLink::UsbOtg;
    c.download_by_strap = strapped;
    const auto s = start_sim(c);
    auto stub = open(*s)->start_stub();
    stub->hard_reset();
    stub->close();
    if (strapped)
        QTRY_COMPARE(s->stats().firmware_starts, 1);
    else
        QCOMPARE(s->stats().firmware_starts, 0);
    QCOMPARE(s->stats().forced_download_resets, 0);
}
FAIL_ON_EXCEPTION

void TestChipSetupsSim::xmc_flash_is_started_before_its_id_data() {
    QTest::addColumn<quint32>("jedec");
    QTest::addColumn<bool>("started");
    QTest::newRow("XMC25QH32C that did not start") << 0x164020u << false;
    QTest::newRow("XMC25QH32C that started") << 0x164020u << true;
    QTest::newRow("Winbond part") << 0x1640EFu << true;
}

void TestChipSetupsSim::xmc_flash_is_started_before_its_id() try {
    QFETCH(quint32, jedec);
    QFETCH(bool, started);
    sim::SimConfig c = chip("ESP32-D0WD-V3 (revision v3.0)", 4 * MiB);
    c.jedec_id = jedec;
    c.xmc_not_started = !started;
    const auto s = start_sim(c);
    auto rom = open(*s);
    QCOMPARE(rom->read_jedec_id(), std::uint32_t(jedec));
    QCOMPARE(rom->flash_size(), std::optional<std::uint32_t>(4 * MiB));
}
FAIL_ON_EXCEPTION

// A part whose id claims more than its SFDP table (a relabelled 2 MB part sold as 4 MB): the
// smaller size, which both prove, is the flash's.
void TestChipSetupsSim::id_and_sfdp_that_disagree_give_the_smaller_size() try {
    sim::SimConfig c = chip("ESP32-D0WD-V3 (revision v3.0)", 2 * MiB);
    c.jedec_id = 0x1640EF; // a 4 MB Winbond id
    const auto s = start_sim(c);
    auto rom = open(*s);
    QCOMPARE(rom->read_jedec_id(), 0x1640EFu);
    QCOMPARE(rom->flash_size(), std::optional<std::uint32_t>(2 * MiB));
}
FAIL_ON_EXCEPTION

void TestChipSetupsSim::c6_package_1_parts_data() {
    QTest::addColumn<QString>("description");
    QTest::newRow("FH4") << "ESP32-C6FH4 (QFN32) (revision v0.2)";
    QTest::newRow("FH8") << "ESP32-C6FH8 (QFN32) (revision v0.2)";
}

void TestChipSetupsSim::c6_package_1_parts() try {
    QFETCH(QString, description);
    const auto s = start_sim(chip(description));
    QCOMPARE(open(*s)->describe_chip(), description);
}
FAIL_ON_EXCEPTION

QTEST_GUILESS_MAIN(TestChipSetupsSim)
#include "test_chip_setups_sim.moc"
