// The serial client against the simulated chip on a pseudo-terminal, through QSerialPort.

#include "bootloader/bootloader_session.h"
#include "bootloader/link/serial_port.h"
#include "bootloader/session/serial_session.h"

#include "esp32_sim.h"
#include "fail_on_exception.h"
#include "short_waits.h"
#include "sim_device.h"
#include "test_files.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <functional>
#include <map>

using namespace orvanta;
using orvanta::testing::code_like;
using orvanta::testing::md5;
using orvanta::testing::noise;
using orvanta::testing::short_waits;
using orvanta::testing::start_sim;

Q_DECLARE_METATYPE(orvanta::ErrorKind)

namespace {

constexpr std::uint32_t MiB = 1024 * 1024;
using Requests = QList<QPair<quint32, quint32>>;

sim::SimConfig seeded(std::uint32_t flash_size = 4 * MiB) {
    sim::SimConfig c;
    c.flash_size = flash_size;
    c.seed = 1234;
    return c;
}

// One byte of the reply stream lost ("drop") or damaged ("flip") at wire position `at`.
sim::SimFaults byte_fault(const QString& kind, qint64 at) {
    sim::SimFaults f;
    (kind == "drop" ? f.drop_byte_at : f.flip_byte_at) = at;
    return f;
}

// Waits for the chip are cut (short_waits.h): many of these tests silence it.
std::unique_ptr<BootloaderSession> open(const sim::Esp32Simulator& s, int baud = 115200,
                                        const LinkPolicy& policy = {}) {
    return SerialSession::connect(short_waits(make_serial_link(s.port_path())), 3, baud, policy);
}

std::unique_ptr<BootloaderSession> open_stub(const sim::Esp32Simulator& s) {
    auto rom = open(s);
    return rom->start_stub();
}

// Reads [offset, offset + length) in the core's 4096-byte requests.
QByteArray sweep(BootloaderSession& session, std::uint32_t offset, std::uint32_t length) {
    QByteArray out;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min<std::uint32_t>(4096, length - done);
        const QByteArray part = session.read_region(offset + done, n);
        if (part.size() != qsizetype(n))
            throw BootloaderError(QStringLiteral("short read"));
        out.append(part);
        done += n;
    }
    return out;
}

void write_blocks(BootloaderSession& session, const QByteArray& image, std::uint32_t offset = 0) {
    session.begin_write(offset, std::uint32_t(image.size()));
    for (qsizetype at = 0; at < image.size(); at += 4096)
        session.write_block(image.mid(at, 4096), std::uint32_t(at / 4096));
    session.end_write();
}

// A restore as the core makes it: through the stub with a known flash size, a write of only the
// changed regions; otherwise (or without `only_changed`) erase_all, then the plain write.
void restore(BootloaderSession& session, const QByteArray& image, std::uint32_t offset = 0,
             bool only_changed = true) {
    if (only_changed && session.capabilities().changed_regions) {
        session.write_image(offset, image, {});
        return;
    }
    session.erase_all();
    write_blocks(session, image, offset);
}

// What an operation threw: its text and its kind (nothing when it did not throw).
struct Failure {
    QString text;
    std::optional<ErrorKind> kind;
    std::optional<std::uint32_t> offset;
};

Failure failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const BootloaderError& e) {
        return {e.text(), e.kind(), e.offset()};
    }
    return {};
}

QString error_of(const std::function<void()>& f) {
    return failure_of(f).text;
}

// What a restore of `image` (erase_all, then the write from 0) leaves on a flash of `size`.
QByteArray restored(const QByteArray& image, qsizetype size) {
    QByteArray out(size, char(0xFF));
    out.replace(0, image.size(), image);
    return out;
}

// The real serial link, for wrappers that change one behaviour of it.
class ForwardingLink : public SerialLink {
public:
    explicit ForwardingLink(std::unique_ptr<SerialLink> link) : link_(std::move(link)) {}
    bool set_dtr(bool asserted) override { return link_->set_dtr(asserted); }
    bool set_rts(bool asserted) override { return link_->set_rts(asserted); }
    bool set_dtr_rts(bool dtr, bool rts) override { return link_->set_dtr_rts(dtr, rts); }
    void pause(std::chrono::milliseconds duration) override { link_->pause(duration); }
    void open(int baud) override { link_->open(baud); }
    void close() noexcept override { link_->close(); }
    bool is_open() const override { return link_->is_open(); }
    QString port_name() const override { return link_->port_name(); }
    void set_baud(int baud) override { link_->set_baud(baud); }
    int baud() const override { return link_->baud(); }
    void write(const QByteArray& bytes) override { link_->write(bytes); }
    bool read_some(QByteArray& into, Clock::time_point deadline) override {
        return link_->read_some(into, deadline);
    }
    std::optional<UsbId> usb_id() const override { return link_->usb_id(); }
    bool present() const override { return link_->present(); }

protected:
    std::unique_ptr<SerialLink> link_;
};

// The real serial link, except that the driver refuses one rate from its `from`-th request on.
class RefusingLink final : public ForwardingLink {
public:
    RefusingLink(const QString& port, int refused, int from)
        : ForwardingLink(make_serial_link(port)), refused_(refused), from_(from) {}
    void set_baud(int baud) override {
        if (baud == refused_ && ++asked_ >= from_)
            throw BootloaderError(ErrorKind::PortUnavailable,
                                  QStringLiteral("Serial port %1 does not accept %2 baud")
                                      .arg(port_name())
                                      .arg(baud));
        ForwardingLink::set_baud(baud);
    }

private:
    int refused_;
    int from_;
    int asked_ = 0;
};

// The real link of a native port whose system is slow to notice the chip's reset: right after
// the port was closed it is still listed, and it goes away only between that look and the
// open, so that the open finds it missing.
class StaleListingLink final : public ForwardingLink {
public:
    // `found_missing` counts the opens that found the port gone.
    StaleListingLink(std::unique_ptr<SerialLink> link, int& found_missing)
        : ForwardingLink(std::move(link)), found_missing_(found_missing) {}
    void close() noexcept override {
        stale_ = is_open();
        ForwardingLink::close();
    }
    bool present() const override { return stale_ || ForwardingLink::present(); }
    void open(int baud) override {
        if (stale_) {
            stale_ = false;
            ++found_missing_;
            // Until the port is really gone (the simulator drops it once the close reaches it).
            for (int i = 0; i < 200 && ForwardingLink::present(); ++i)
                pause(std::chrono::milliseconds(5));
        }
        ForwardingLink::open(baud);
    }

private:
    bool stale_ = false;
    int& found_missing_;
};

// A policy whose rate report lines land in `lines`.
LinkPolicy reporting_to(QStringList& lines) {
    LinkPolicy policy;
    policy.report = [&lines](const QString& line) {
        lines.append(line);
    };
    return policy;
}

} // namespace

class TestSessionSim : public QObject {
    Q_OBJECT
private slots:
    void chip_facts_data();
    void chip_facts();
    void each_family_end_to_end_data();
    void each_family_end_to_end();
    void native_port_found_missing_after_a_reset_is_waited_for();
    void native_port_known_from_the_rom_alone_data();
    void native_port_known_from_the_rom_alone();
    void stub_session_replaces_rom_session();
    void stub_full_sweep_matches_flash();
    void stub_reads_any_range_data();
    void stub_reads_any_range();
    void rom_reads_beyond_two_megabytes();
    void flash_md5_both_personalities();
    void stub_writes_data();
    void stub_writes();
    void blank_blocks_after_erase_do_not_cross_the_line_data();
    void blank_blocks_after_erase_do_not_cross_the_line();
    void rom_writes();
    void rom_erases_whole_chip();
    void rom_read_damaged_on_the_line_is_read_again();
    void rom_write_reply_lost_resumes_at_the_block();
    void stub_upload_that_loses_a_byte_is_made_again();
    void unknown_capacity_code_takes_the_sfdp_density();
    void flash_reset_comes_before_the_identification();
    void write_sequence_is_checked();
    void requests_past_the_address_space_are_refused();

    void damaged_register_replies_do_not_change_facts_data();
    void damaged_register_replies_do_not_change_facts();
    void damaged_sync_replies_leave_the_stub_running_data();
    void damaged_sync_replies_leave_the_stub_running();
    void syncs_ignored_at_first();
    void no_sync_reply_names_what_was_seen();
    void refused_stub_leaves_rom_usable();
    void read_faults_are_retried_data();
    void read_faults_are_retried();
    void corrupt_read_data_names_the_offset();
    void line_lost_while_reading_data();
    void line_lost_while_reading();
    void rate_ladder_data();
    void rate_ladder();
    void driver_refused_rate_data();
    void driver_refused_rate();
    void failing_transfer_steps_down_and_resumes();
    void failing_restore_steps_down_and_resumes();
    void erased_regions_are_proved_not_read_data();
    void erased_regions_are_proved_not_read();
    void erased_ends_of_regions_are_proved_not_read();
    void whole_flash_digest_after_verified_reads();
    void failed_erase_and_write_are_reported();
    void failed_write_is_taken_again_data();
    void failed_write_is_taken_again();
    void flash_changed_says_whether_the_flash_may_differ_data();
    void flash_changed_says_whether_the_flash_may_differ();
    void flash_changed_survives_the_stub_start();
    void refused_begin_leaves_the_flash_unchanged_data();
    void refused_begin_leaves_the_flash_unchanged();
    void restore_changes_only_what_differs_data();
    void restore_changes_only_what_differs();
    void restore_survives_line_faults_data();
    void restore_survives_line_faults();
    void stop_inside_a_run_leaves_the_rest_as_it_was_data();
    void stop_inside_a_run_leaves_the_rest_as_it_was();

    void close_closes_the_shared_port_once();
    void works_on_a_worker_thread();
    void port_errors_are_actionable();
};

void TestSessionSim::chip_facts_data() {
    QTest::addColumn<bool>("stub");
    QTest::addColumn<int>("crystal");
    QTest::addColumn<quint32>("word5");
    QTest::addColumn<QString>("description");
    QTest::newRow("ROM, 40 MHz") << false << 40 << 0x00100000u << "ESP32-D0WD-V3 (revision v3.0)";
    QTest::newRow("ROM, 26 MHz, v3.1")
        << false << 26 << 0x01100000u << "ESP32-D0WD-V3 (revision v3.1)";
    QTest::newRow("stub") << true << 40 << 0x00100000u << "ESP32-D0WD-V3 (revision v3.0)";
}

void TestSessionSim::chip_facts() try {
    QFETCH(bool, stub);
    QFETCH(int, crystal);
    QFETCH(quint32, word5);
    QFETCH(QString, description);
    sim::SimConfig config;
    config.crystal_mhz = crystal;
    config.efuse_word5 = word5;
    config.mac = QByteArray::fromHex("246f287ad884");
    config.jedec_id = 0x001640EF;
    const auto s = start_sim(config);
    auto session = open(*s);
    if (stub)
        session = session->start_stub();
    session->resync();
    QCOMPARE(session->describe_chip(), description);
    QCOMPARE(session->read_factory_mac(), QByteArray::fromHex("246f287ad884"));
    QCOMPARE(session->read_jedec_id(), 0x001640EFu);
    QVERIFY(session->has_crystal_mhz());
    QCOMPARE(session->crystal_mhz(), crystal);
    session->close();
}
FAIL_ON_EXCEPTION

// Every family, over a bridge and over its own USB ports: facts, a whole-flash backup and a
// restore, byte for byte. Over USB-Serial/JTAG the simulated RTC watchdog cuts a loader that
// was not quieted; over USB-OTG blocks beyond 2 KiB are refused; a native port drops and comes
// back whenever the chip resets (here also in the middle, where a refused rate makes the client
// start again from a fresh port).
void TestSessionSim::each_family_end_to_end_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("link");
    QTest::addColumn<bool>("refuse_fast_rate");
    QTest::addColumn<int>("drop_delay_ms");
    using L = sim::SimLink;
    QTest::newRow("ESP32, bridge")
        << "ESP32-D0WD-V3 (revision v3.0)" << int(L::Bridge) << false << 0;
    QTest::newRow("S2, bridge") << "ESP32-S2FH4 (revision v1.0)" << int(L::Bridge) << false << 0;
    QTest::newRow("S2, USB-OTG") << "ESP32-S2 (revision v0.0)" << int(L::UsbOtg) << false << 0;
    QTest::newRow("S3, bridge") << "ESP32-S3 (QFN56) (revision v0.2)" << int(L::Bridge) << false
                                << 0;
    QTest::newRow("S3, USB-Serial/JTAG")
        << "ESP32-S3 (QFN56) (revision v0.2)" << int(L::UsbSerialJtag) << false << 0;
    QTest::newRow("S3, USB-OTG") << "ESP32-S3-PICO-1 (LGA56) (revision v0.2)" << int(L::UsbOtg)
                                 << false << 0;
    QTest::newRow("C3, bridge") << "ESP32-C3 (QFN32) (revision v0.4)" << int(L::Bridge) << false
                                << 0;
    QTest::newRow("C3, USB-Serial/JTAG")
        << "ESP32-C3 (QFN32) (revision v0.4)" << int(L::UsbSerialJtag) << false << 0;
    QTest::newRow("C3, USB-Serial/JTAG, port re-created mid-way")
        << "ESP8685 (QFN28) (revision v0.3)" << int(L::UsbSerialJtag) << true << 0;
    // The port is still listed for a while after the chip's reset, as on a loaded machine whose
    // system notices the disconnect late: the client opens the old node, which then goes away
    // with its handle, and has to wait for the new one.
    QTest::newRow("C3, USB-Serial/JTAG, port re-created mid-way and late")
        << "ESP32-C3 (QFN32) (revision v0.4)" << int(L::UsbSerialJtag) << true << 400;
    QTest::newRow("C6, bridge") << "ESP32-C6 (QFN40) (revision v0.1)" << int(L::Bridge) << false
                                << 0;
    QTest::newRow("C6, USB-Serial/JTAG")
        << "ESP32-C6FH4 (QFN32) (revision v0.2)" << int(L::UsbSerialJtag) << false << 0;
}

void TestSessionSim::each_family_end_to_end() try {
    QFETCH(QString, description);
    QFETCH(int, link);
    QFETCH(bool, refuse_fast_rate);
    QFETCH(int, drop_delay_ms);
    constexpr std::uint32_t size = 256 * 1024;
    sim::SimConfig c = seeded(size);
    QVERIFY(sim::set_chip_description(c, description));
    c.mac = QByteArray::fromHex("6055f97e7bc0");
    c.link = sim::SimLink(link);
    c.port_gap = std::chrono::milliseconds(200);
    c.port_drop_delay = std::chrono::milliseconds(drop_delay_ms);
    if (c.link == sim::SimLink::UsbSerialJtag)
        c.watchdog_after_commands = 20;
    // The top rung of the ladder (where a USB-Serial/JTAG port starts) is one the chip does
    // not take: it is reset, which re-creates its native port, and given the stub again.
    if (refuse_fast_rate)
        c.faults.refuse_baud = LinkPolicy::bridge_rate(UsbId{0x303A, 0x1001});
    const auto s = start_sim(c);
    const QByteArray original = s->flash();
    std::optional<UsbId> id;
    if (c.link == sim::SimLink::UsbSerialJtag)
        id = UsbId{0x303A, 0x1001};
    if (c.link == sim::SimLink::UsbOtg)
        id = UsbId{0x303A, 0x0002};

    auto rom = SerialSession::connect(make_serial_link(s->port_path(), id), 3, 115200);
    QCOMPARE(rom->describe_chip(), description);
    QCOMPARE(rom->read_factory_mac(), QByteArray::fromHex("6055f97e7bc0"));
    QCOMPARE(rom->flash_size(), std::optional<std::uint32_t>(size));
    QVERIFY(rom->has_crystal_mhz());
    QCOMPARE(rom->crystal_mhz(), 40);
    auto stub = rom->start_stub();
    QCOMPARE(s->stats().port_drops, refuse_fast_rate ? 1 : 0);
    QVERIFY(sweep(*stub, 0, size) == original);

    // Half firmware-like (written compressed), half noise (written raw).
    QByteArray image = noise(size, 77);
    image.replace(0, size / 2, code_like(size / 2, 77));
    restore(*stub, image);
    QCOMPARE(stub->flash_md5(0, size), md5(image));
    QVERIFY(s->flash() == image);
    stub->hard_reset();
    stub->close();
    const int resets = refuse_fast_rate ? 2 : 1;
    QTRY_COMPARE(s->stats().resets, resets);
    QCOMPARE(s->stats().watchdog_resets, 0);
    // The chip starts its firmware after the closing reset.
    QCOMPARE(s->stats().forced_download_resets, 0);
    if (c.link != sim::SimLink::Bridge)
        QTRY_COMPARE(s->stats().port_drops, resets);
}
FAIL_ON_EXCEPTION

// A rung that fails on a USB-Serial/JTAG link is recovered by a reset, which re-creates the
// chip's port. Where the system still lists the old port right after the reset, the reopen finds
// it missing ("... was not found") and waits for the new one.
void TestSessionSim::native_port_found_missing_after_a_reset_is_waited_for() try {
    sim::SimConfig c = seeded(256 * 1024);
    QVERIFY(sim::set_chip_description(c, "ESP32-C3 (QFN32) (revision v0.4)"));
    c.link = sim::SimLink::UsbSerialJtag;
    c.port_gap = std::chrono::milliseconds(200);
    c.faults.refuse_baud = LinkPolicy::bridge_rate(UsbId{0x303A, 0x1001}); // its top rung
    const auto s = start_sim(c);
    int found_missing = 0;
    auto link = std::make_unique<StaleListingLink>(
        make_serial_link(s->port_path(), UsbId{0x303A, 0x1001}), found_missing);
    auto stub = SerialSession::connect(std::move(link), 3, 115200)->start_stub();
    QCOMPARE(found_missing, 1);
    QCOMPARE(s->stats().port_drops, 1);
    QCOMPARE(stub->read_region(0x1000, 4096), s->flash().mid(0x1000, 4096));
}
FAIL_ON_EXCEPTION

// Where the system gives no USB id (here a pseudo-terminal), the ROM's record of the port it
// serves tells the client: the watchdog is quieted over USB-Serial/JTAG, and blocks are 2 KiB
// over USB-OTG (the simulator refuses larger ones), through a whole backup.
void TestSessionSim::native_port_known_from_the_rom_alone_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("link");
    QTest::newRow("C3, USB-Serial/JTAG")
        << "ESP32-C3 (QFN32) (revision v0.4)" << int(sim::SimLink::UsbSerialJtag);
    QTest::newRow("S3, USB-Serial/JTAG")
        << "ESP32-S3 (QFN56) (revision v0.2)" << int(sim::SimLink::UsbSerialJtag);
    QTest::newRow("S3, USB-OTG") << "ESP32-S3 (QFN56) (revision v0.2)" << int(sim::SimLink::UsbOtg);
    QTest::newRow("S2, USB-OTG") << "ESP32-S2 (revision v0.0)" << int(sim::SimLink::UsbOtg);
}

void TestSessionSim::native_port_known_from_the_rom_alone() try {
    QFETCH(QString, description);
    QFETCH(int, link);
    sim::SimConfig c = seeded(256 * 1024);
    QVERIFY(sim::set_chip_description(c, description));
    c.link = sim::SimLink(link);
    c.watchdog_after_commands = 20;
    const auto s = start_sim(c);
    auto stub = open(*s)->start_stub();
    QVERIFY(sweep(*stub, 0, 256 * 1024) == s->flash());
    const QByteArray image = noise(64 * 1024, 3);
    write_blocks(*stub, image);
    QCOMPARE(stub->flash_md5(0, 64 * 1024), md5(image));
    QCOMPARE(s->stats().watchdog_resets, 0);
    stub->hard_reset();
    stub->close();
    QTRY_COMPARE(s->stats().resets, 1);
    QCOMPARE(s->stats().forced_download_resets, 0);
}
FAIL_ON_EXCEPTION

void TestSessionSim::stub_session_replaces_rom_session() try {
    const auto s = start_sim();
    auto rom = open(*s);
    QVERIFY(rom->is_open());
    auto stub = rom->start_stub();
    QVERIFY(s->stats().stub_running);
    QVERIFY(stub->is_open());
    QVERIFY(!rom->is_open());
    QVERIFY(error_of([&] { rom->read_factory_mac(); }).contains("replaced"));
    // A pseudo-terminal names no bridge: the stub's line starts the ladder at 2000000, which
    // holds, and the host followed.
    QCOMPARE(s->stats().baud, 2000000u);
    QCOMPARE(dynamic_cast<SerialSession&>(*stub).baud(), 2000000);
    // Starting it again hands over the running stub instead of uploading another.
    auto again = stub->start_stub();
    QCOMPARE(s->stats().stub_starts, 1);
    QCOMPARE(again->read_factory_mac(), QByteArray::fromHex("240ac4123456"));
}
FAIL_ON_EXCEPTION

void TestSessionSim::stub_full_sweep_matches_flash() try {
    const auto s = start_sim(seeded());
    auto stub = open_stub(*s);
    const QByteArray got = sweep(*stub, 0, 4 * MiB);
    QCOMPARE(got.size(), qsizetype(4 * MiB));
    QVERIFY(got == s->flash());
}
FAIL_ON_EXCEPTION

void TestSessionSim::stub_reads_any_range_data() {
    QTest::addColumn<Requests>("requests");
    using R = Requests;
    QTest::newRow("unaligned, odd length") << R{{1, 4095}, {4096 + 7, 3}};
    QTest::newRow("backwards") << R{{0x20000, 4096}, {0x10000, 4096}, {0x1F000, 8192}};
    QTest::newRow("tail of the flash, past any window") << R{{4 * MiB - 5000, 5000}};
    QTest::newRow("one call larger than a window") << R{{0x1234, 300 * 1024}};
    QTest::newRow("sequential with a gap") << R{{0, 4096}, {4096, 4096}, {0x80000, 100}};
    QTest::newRow("zero length") << R{{0x100, 0}};
}

void TestSessionSim::stub_reads_any_range() try {
    QFETCH(Requests, requests);
    const auto s = start_sim(seeded());
    const QByteArray flash = s->flash();
    auto stub = open_stub(*s);
    for (const auto& [offset, length] : requests)
        QCOMPARE(stub->read_region(offset, length), flash.mid(offset, length));
}
FAIL_ON_EXCEPTION

void TestSessionSim::rom_reads_beyond_two_megabytes() try {
    const auto s = start_sim(seeded());
    const QByteArray flash = s->flash();
    auto rom = open(*s);
    QCOMPARE(rom->read_region(0x3FF000 + 3, 4093), flash.mid(0x3FF000 + 3, 4093));
    QCOMPARE(sweep(*rom, 0x1000, 8192), flash.mid(0x1000, 8192));
}
FAIL_ON_EXCEPTION

void TestSessionSim::flash_md5_both_personalities() try {
    const auto s = start_sim(seeded());
    const QByteArray flash = s->flash();
    auto rom = open(*s);
    QCOMPARE(rom->flash_md5(0x1000, 0x3000), md5(flash.mid(0x1000, 0x3000)));
    auto stub = rom->start_stub();
    QCOMPARE(stub->flash_md5(0, 4 * MiB), md5(flash));
}
FAIL_ON_EXCEPTION

void TestSessionSim::stub_writes_data() {
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<quint32>("offset");
    QByteArray mixed = noise(40 * 1024, 7);
    // blank 4 KiB blocks: alone, in a run, at the very end
    mixed.replace(4096, 4096, QByteArray(4096, '\xFF'));
    mixed.replace(16384, 12288, QByteArray(12288, '\xFF'));
    mixed.append(QByteArray(8192, '\xFF'));
    QTest::newRow("erased, blank blocks inside and at the end") << true << mixed << 0u;
    QTest::newRow("erased, one byte past a block") << true << noise(4097, 8) << 0u;
    QTest::newRow("erased, all blank") << true << QByteArray(20000, '\xFF') << 0u;
    QTest::newRow("no erase, over old content, at an offset")
        << false << noise(70000, 9) << 0x30000u;
    QTest::newRow("no erase, blank blocks are still written") << false << mixed << 0x1000u;
}

void TestSessionSim::stub_writes() try {
    QFETCH(bool, erase);
    QFETCH(QByteArray, image);
    QFETCH(quint32, offset);
    const auto s = start_sim(seeded());
    QByteArray expected = erase ? QByteArray(4 * MiB, '\xFF') : s->flash();
    // Flash is erased in 4 KiB sectors: the rest of the last sector ends up blank.
    const qsizetype end = offset + image.size();
    expected.replace(end, (4096 - end % 4096) % 4096,
                     QByteArray((4096 - end % 4096) % 4096, '\xFF'));
    expected.replace(offset, image.size(), image);
    auto stub = open_stub(*s);
    if (erase)
        restore(*stub, image, offset);
    else
        write_blocks(*stub, image, offset);
    QCOMPARE(stub->flash_md5(offset, std::uint32_t(image.size())), md5(image));
    QVERIFY(s->flash() == expected);
}
FAIL_ON_EXCEPTION

void TestSessionSim::blank_blocks_after_erase_do_not_cross_the_line_data() {
    QTest::addColumn<bool>("legacy");
    QTest::newRow("new stub") << false;
    QTest::newRow("legacy stub") << true;
}

void TestSessionSim::blank_blocks_after_erase_do_not_cross_the_line() try {
    QFETCH(bool, legacy);
    // A typical restore: firmware at the start, a blank gap, more data, the rest erased.
    sim::SimConfig c = seeded();
    c.legacy_stub = legacy;
    const auto s = start_sim(c);
    QByteArray image = noise(96 * 1024, 3);
    image.append(QByteArray(8192, '\xFF'));
    image.append(noise(4096 * 3, 4));
    image.append(QByteArray(4 * MiB - image.size(), '\xFF'));
    auto stub = open_stub(*s);
    const auto before = s->stats().bytes_from_host;
    restore(*stub, image);
    const auto sent = s->stats().bytes_from_host - before;
    QVERIFY2(sent < 200 * 1024, qPrintable(QString::number(sent)));
    QVERIFY(s->flash() == image);
}
FAIL_ON_EXCEPTION

void TestSessionSim::rom_writes() try {
    const auto s = start_sim(seeded());
    // Beyond 2 MB and ending in a partial ROM block.
    const QByteArray image = noise(3 * 4096 + 100, 5);
    QByteArray expected = s->flash();
    expected.replace(0x200000, 4 * 4096, QByteArray(4 * 4096, '\xFF'));
    expected.replace(0x200000, image.size(), image);
    auto rom = open(*s);
    write_blocks(*rom, image, 0x200000);
    QCOMPARE(rom->flash_md5(0x200000, std::uint32_t(image.size())), md5(image));
    QVERIFY(s->flash() == expected);
}
FAIL_ON_EXCEPTION

// The ROM has no ERASE_FLASH, but erases the range FLASH_BEGIN names: the whole flash, here,
// and a write after it lands on blank flash.
void TestSessionSim::rom_erases_whole_chip() try {
    const auto s = start_sim(seeded());
    auto rom = open(*s);
    QVERIFY(!rom->capabilities().whole_chip_erase);
    rom->erase_all();
    QVERIFY(s->flash() == QByteArray(s->flash().size(), '\xFF'));
    const QByteArray image = noise(2 * 4096 + 10, 4);
    write_blocks(*rom, image, 0);
    QByteArray expected(s->flash().size(), '\xFF');
    expected.replace(0, image.size(), image);
    QVERIFY(s->flash() == expected);
    QCOMPARE(rom->flash_md5(0, std::uint32_t(image.size())), md5(image));
}
FAIL_ON_EXCEPTION

// Collects the wire trace's lines while it lives.
class TraceCapture {
public:
    explicit TraceCapture(QStringList& lines) {
        target_ = &lines;
        QLoggingCategory::setFilterRules(QStringLiteral("orvanta.wire.debug=true"));
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& message) {
                if (context.category && QByteArray(context.category) == "orvanta.wire")
                    target_->append(message);
            });
    }
    ~TraceCapture() {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QStringLiteral("orvanta.wire.debug=false"));
    }

private:
    static inline QStringList* target_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

// ROM reads carry no digest: a byte flipped on the line inside one READ_FLASH_SLOW reply is
// caught by the chip's MD5 of its region, which is read again.
void TestSessionSim::rom_read_damaged_on_the_line_is_read_again() try {
    sim::SimConfig config = seeded(1 * MiB);
    config.seed.reset();
    config.flash_content = QByteArray(8192, 'A'); // nothing to escape: byte positions are plain
    const auto s = start_sim(config);
    auto rom = open(*s);
    // The region's digest (1 + 8 + 32 + 4 + 1 bytes), one 64-byte read (1 + 8 + 64 + 4 + 1),
    // then a data byte of the second read.
    sim::SimFaults flip;
    flip.flip_byte_at = 46 + 78 + 9 + 10;
    s->set_faults(flip);
    QCOMPARE(rom->read_region(0, 4096), s->flash().left(4096));
    QVERIFY(s->stats().bytes_to_host > *flip.flip_byte_at);
}
FAIL_ON_EXCEPTION

// The ROM writes a block before it answers and at its own write pointer: when the reply of
// the second 1 KiB block loses a byte, the write begins again at the start of that 4 KiB block
// (a new FLASH_BEGIN), so nothing lands twice or shifted.
void TestSessionSim::rom_write_reply_lost_resumes_at_the_block() try {
    const auto s = start_sim(seeded(1 * MiB));
    auto rom = open(*s);
    const QByteArray image = noise(3 * 4096, 6);
    // FLASH_BEGIN's reply and the first FLASH_DATA reply (1 + 8 + 4 + 1 bytes each), then the
    // status of the second.
    sim::SimFaults drop;
    drop.drop_byte_at = 14 + 14 + 9;
    s->set_faults(drop);
    write_blocks(*rom, image, 0x10000);
    QVERIFY(s->flash().mid(0x10000, image.size()) == image);
    QCOMPARE(rom->flash_md5(0x10000, std::uint32_t(image.size())), md5(image));
}
FAIL_ON_EXCEPTION

// A byte lost in the upload's replies costs one more upload, not the stub.
void TestSessionSim::stub_upload_that_loses_a_byte_is_made_again() try {
    const auto s = start_sim(seeded(1 * MiB));
    auto rom = open(*s);
    sim::SimFaults drop;
    drop.drop_byte_at = 9; // the status of MEM_BEGIN's reply
    s->set_faults(drop);
    auto stub = rom->start_stub();
    QVERIFY(stub->capabilities().stub);
    QVERIFY(s->stats().stub_running);
    QCOMPARE(stub->read_region(0, 4096), s->flash().left(4096));
}
FAIL_ON_EXCEPTION

// A capacity code no table knows: the flash's SFDP table gives the size.
void TestSessionSim::unknown_capacity_code_takes_the_sfdp_density() try {
    sim::SimConfig config = seeded(2 * MiB);
    config.jedec_id = 0x0140EF; // capacity code 0x01
    const auto s = start_sim(config);
    auto rom = open(*s);
    QCOMPARE(rom->read_jedec_id(), 0x0140EFu);
    QCOMPARE(rom->flash_size(), std::optional<std::uint32_t>(2 * MiB));
}
FAIL_ON_EXCEPTION

// The wire trace shows the flash's reset-enable and reset written to USER2 in front of the
// identification (0x9F).
void TestSessionSim::flash_reset_comes_before_the_identification() try {
    const auto s = start_sim(seeded(1 * MiB));
    QStringList lines;
    {
        TraceCapture trace(lines);
        auto rom = open(*s);
    }
    const QString all = lines.join('\n');
    // WRITE_REG bodies: address, then the value in little-endian order, then the mask.
    const qsizetype enable = all.indexOf("66 00 00 70 ff ff ff ff");
    const qsizetype reset = all.indexOf("99 00 00 70 ff ff ff ff");
    const qsizetype rdid = all.indexOf("9f 00 00 70 ff ff ff ff");
    QVERIFY2(enable >= 0 && reset > enable && rdid > reset, qPrintable(all.left(2000)));
}
FAIL_ON_EXCEPTION

void TestSessionSim::write_sequence_is_checked() try {
    const auto s = start_sim();
    auto stub = open_stub(*s);
    QVERIFY(!error_of([&] { stub->write_block(QByteArray(4096, 'a'), 0); }).isEmpty());
    stub->begin_write(0, 3 * 4096);
    stub->write_block(QByteArray(4096, 'a'), 0);
    QVERIFY(error_of([&] { stub->write_block(QByteArray(4096, 'b'), 2); }).contains("block 1"));
    QVERIFY(!error_of([&] { stub->write_block(QByteArray(100, 'b'), 1); }).isEmpty());
    QVERIFY(error_of([&] { stub->end_write(); }).contains("4096 of 12288"));
}
FAIL_ON_EXCEPTION

void TestSessionSim::requests_past_the_address_space_are_refused() try {
    const auto s = start_sim();
    auto stub = open_stub(*s);
    // offset + length wraps to 0 in 32 bits: must fail, never return an empty read.
    QVERIFY(!error_of([&] { stub->read_region(0xFFFFF000u, 0x1000); }).isEmpty());
    QVERIFY(!error_of([&] { stub->begin_write(0xFFFFF000u, 0x1000); }).isEmpty());
    QCOMPARE(stub->read_region(0, 16), QByteArray(16, '\xFF'));
}
FAIL_ON_EXCEPTION

void TestSessionSim::damaged_register_replies_do_not_change_facts_data() {
    QTest::addColumn<bool>("stub");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("at");
    // The first reply after arming is READ_REG of the MAC's low word: C0 01 0A 04 00, the value
    // from byte 5, then the trailer (ROM 14 bytes on the wire, stub 12).
    QTest::newRow("ROM, value byte lost") << false << "drop" << qint64(6);
    QTest::newRow("ROM, value byte flipped") << false << "flip" << qint64(7);
    QTest::newRow("ROM, high word flipped") << false << "flip" << qint64(14 + 5);
    QTest::newRow("stub, value byte lost") << true << "drop" << qint64(5);
    QTest::newRow("stub, value byte flipped") << true << "flip" << qint64(8);
}

void TestSessionSim::damaged_register_replies_do_not_change_facts() try {
    QFETCH(bool, stub);
    QFETCH(QString, fault);
    QFETCH(qint64, at);
    const auto s = start_sim();
    auto session = open(*s);
    if (stub)
        session = session->start_stub();
    const sim::SimFaults f = byte_fault(fault, at);
    s->set_faults(f);
    QCOMPARE(session->read_factory_mac(), QByteArray::fromHex("240ac4123456"));
    s->set_faults(f);
    QCOMPARE(session->describe_chip(), QStringLiteral("ESP32-D0WD-V3 (revision v3.0)"));
    s->set_faults(f);
    QCOMPARE(session->read_jedec_id() >> 16, 0x16u);
}
FAIL_ON_EXCEPTION

void TestSessionSim::damaged_sync_replies_leave_the_stub_running_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("at");
    // The first bytes after arming are the stub's SYNC replies to the resync, 12 bytes each on
    // the wire: C0 01 08 02 00, the value from byte 5, the 2-byte status at 9 and 10, C0.
    QTest::newRow("status byte of the first reply lost") << "drop" << qint64(10);
    QTest::newRow("value byte of the first reply lost") << "drop" << qint64(6);
    QTest::newRow("status byte of a later reply lost") << "drop" << qint64(12 + 9);
    QTest::newRow("value byte of the first reply flipped") << "flip" << qint64(5);
}

// A resync brings the line back in step and nothing else: the shape of one damaged SYNC reply
// does not make the session take a running stub for the ROM.
void TestSessionSim::damaged_sync_replies_leave_the_stub_running() try {
    QFETCH(QString, fault);
    QFETCH(qint64, at);
    sim::SimConfig c = seeded(256 * 1024);
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    s->set_faults(byte_fault(fault, at));
    stub->resync();
    s->set_faults({});
    QVERIFY(stub->capabilities().stub);
    QCOMPARE(stub->flash_md5(0, 0x10000), md5(s->flash().left(0x10000)));
    QCOMPARE(stub->read_region(0x1000, 0x1000), s->flash().mid(0x1000, 0x1000));
}
FAIL_ON_EXCEPTION

void TestSessionSim::syncs_ignored_at_first() try {
    sim::SimConfig c;
    c.faults.ignore_syncs = 3;
    const auto s = start_sim(c);
    auto rom = open(*s);
    QCOMPARE(rom->describe_chip(), QStringLiteral("ESP32-D0WD-V3 (revision v3.0)"));
    QVERIFY(s->stats().syncs >= 4);
}
FAIL_ON_EXCEPTION

void TestSessionSim::no_sync_reply_names_what_was_seen() try {
    sim::SimConfig c;
    c.faults.ignore_syncs = 1000;
    c.boot_banner = true;
    const auto s = start_sim(c);
    const QString e = error_of([&] { open_session(s->port_path(), 1, 115200); });
    QVERIFY2(e.contains(s->port_path()), qPrintable(e));
    // The banner said "waiting for download", so the chip is there but does not answer.
    QVERIFY2(e.contains("download mode") && e.contains("boot:0x3"), qPrintable(e));

    sim::SimConfig quiet;
    quiet.faults.ignore_syncs = 1000;
    const auto q = start_sim(quiet);
    const QString none = error_of([&] { open_session(q->port_path(), 1, 115200); });
    QVERIFY2(none.startsWith("No reply from the chip") && none.contains("BOOT"), qPrintable(none));
}
FAIL_ON_EXCEPTION

void TestSessionSim::refused_stub_leaves_rom_usable() try {
    sim::SimConfig c = seeded();
    c.faults.refuse_stub = true;
    const auto s = start_sim(c);
    const QByteArray flash = s->flash();
    auto rom = open(*s);
    const QString e = error_of([&] { rom->start_stub(); });
    QVERIFY2(e.contains("stub could not be started"), qPrintable(e));
    QVERIFY(rom->is_open());
    QCOMPARE(rom->read_region(0x100, 200), flash.mid(0x100, 200));
}
FAIL_ON_EXCEPTION

void TestSessionSim::read_faults_are_retried_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("at");
    // Positions count bytes to the host after arming: the READ_FLASH reply is 12 bytes, then
    // the first data frame.
    QTest::newRow("byte dropped in the first frame") << "drop" << qint64(500);
    QTest::newRow("byte dropped deep in the window") << "drop" << qint64(20000);
    QTest::newRow("byte flipped") << "flip" << qint64(3000);
    QTest::newRow("frame delimiter dropped") << "drop" << qint64(12);
}

void TestSessionSim::read_faults_are_retried() try {
    QFETCH(QString, fault);
    QFETCH(qint64, at);
    const auto s = start_sim(seeded());
    const QByteArray flash = s->flash();
    auto stub = open_stub(*s);
    const sim::SimFaults f = byte_fault(fault, at);
    s->set_faults(f);
    QVERIFY(sweep(*stub, 0, 256 * 1024) == flash.left(256 * 1024));
}
FAIL_ON_EXCEPTION

void TestSessionSim::corrupt_read_data_names_the_offset() try {
    const auto s = start_sim(seeded());
    auto stub = open_stub(*s);
    const QByteArray flash = s->flash();
    // (a read far away, so that no verified read-ahead covers the damaged spot)
    QCOMPARE(stub->read_region(0x300000, 4096), flash.mid(0x300000, 4096));
    sim::SimFaults f;
    f.corrupt_read_offset = 0x9010;
    s->set_faults(f);
    const Failure damaged = failure_of([&] { sweep(*stub, 0x1000, 0x10000); });
    const QString& e = damaged.text;
    QVERIFY2(e.contains("0x00009000") && e.contains("MD5"), qPrintable(e));
    // Given up after every attempt and rate: the text says what to do about the line.
    QVERIFY2(e.contains("check the USB cable") && e.contains("lower baud rate"), qPrintable(e));
    QCOMPARE(damaged.kind, ErrorKind::DamagedReply);
    QCOMPARE(damaged.offset, std::optional<std::uint32_t>(0x9000));
    // Reads away from the damaged spot still work.
    QCOMPARE(stub->read_region(0x20000, 4096), flash.mid(0x20000, 4096));
}
FAIL_ON_EXCEPTION

void TestSessionSim::line_lost_while_reading_data() {
    QTest::addColumn<bool>("hang_up");
    QTest::addColumn<QStringList>("error_names");
    QTest::addColumn<ErrorKind>("kind");
    // The board goes quiet: the error names the port that stopped answering.
    QTest::newRow("silence") << false << QStringList{"stopped answering", "<port>"}
                             << ErrorKind::LinkLost;
    // The adapter is gone: the error says to check the plug.
    QTest::newRow("hang-up") << true << QStringList{"stopped working", "plug"}
                             << ErrorKind::PortUnavailable;
}

void TestSessionSim::line_lost_while_reading() try {
    QFETCH(bool, hang_up);
    QFETCH(QStringList, error_names);
    QFETCH(ErrorKind, kind);
    const auto s = start_sim(seeded());
    auto stub = open_stub(*s);
    sim::SimFaults f;
    (hang_up ? f.hangup_after : f.silent_after) = 6000;
    s->set_faults(f);
    const Failure lost = failure_of([&] { stub->read_region(0, 4096); });
    const QString& e = lost.text;
    QCOMPARE(lost.kind, kind);
    for (const QString& name : error_names) {
        const QString expected = name == "<port>" ? s->port_path() : name;
        QVERIFY2(e.contains(expected), qPrintable(e));
    }
}
FAIL_ON_EXCEPTION

void TestSessionSim::rate_ladder_data() {
    QTest::addColumn<QString>("bridge");
    QTest::addColumn<QString>("usb_id");
    QTest::addColumn<int>("garbled"); // a rate the chip's side turns to noise
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("line");
    QTest::newRow("no bridge id, any rate carried")
        << ""
        << "" << 0 << 2000000 << "Line rate: 2000000 baud";
    QTest::newRow("CP2102 behind the shared CP210x id")
        << "cp2102"
        << "10C4:EA60" << 0 << 921600
        << "Line rate: 921600 baud (2000000 and 1500000 baud did not hold)";
    // Its datasheet names 4 Mbaud, the top rung of its ladder.
    QTest::newRow("CH9102 known by its id")
        << "ch9102"
        << "1A86:55D4" << 0 << 4000000 << "Line rate: 4000000 baud";
    QTest::newRow("CH340 starts at its own rate")
        << "cp2102n"
        << "1A86:7523" << 0 << 2000000 << "Line rate: 2000000 baud";
    QTest::newRow("FT232R, top rung") << "ft232r"
                                      << "0403:6001" << 0 << 3000000 << "Line rate: 3000000 baud";
    QTest::newRow("a link that carries 460800 but not 921600")
        << "slow-link"
        << "" << 0 << 460800
        << "Line rate: 460800 baud (2000000 and 1500000 and 921600 baud did not hold)";
    QTest::newRow("a rung the chip garbles")
        << ""
        << "" << 2000000 << 1500000 << "Line rate: 1500000 baud (2000000 baud did not hold)";
}

void TestSessionSim::rate_ladder() try {
    QFETCH(QString, bridge);
    QFETCH(QString, usb_id);
    QFETCH(int, garbled);
    QFETCH(int, rate);
    QFETCH(QString, line);
    sim::SimConfig c = seeded(256 * 1024);
    if (!bridge.isEmpty())
        c.use_bridge(*sim::bridge_profile(bridge));
    if (garbled)
        c.faults.refuse_baud = std::uint32_t(garbled);
    const auto s = start_sim(c);
    const QByteArray flash = s->flash();
    QStringList lines;
    LinkPolicy policy = reporting_to(lines);
    if (!usb_id.isEmpty())
        policy.bridge = UsbId{quint16(usb_id.left(4).toUInt(nullptr, 16)),
                              quint16(usb_id.mid(5).toUInt(nullptr, 16))};
    auto stub = open_session_with(s->port_path(), 3, 115200, policy)->start_stub();
    QCOMPARE(lines, QStringList{line});
    // The chip and the host end at the one rate that was proved.
    QCOMPARE(dynamic_cast<SerialSession&>(*stub).baud(), rate);
    QCOMPARE(s->stats().baud, std::uint32_t(rate));
    QCOMPARE(s->stats().host_baud, std::uint32_t(rate));
    QVERIFY(s->stats().stub_running);
    QCOMPARE(stub->read_region(0x4000, 8192), flash.mid(0x4000, 8192));
}
FAIL_ON_EXCEPTION

void TestSessionSim::driver_refused_rate_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("stub_starts");
    // Asked before the chip is told, the driver's refusal costs nothing.
    QTest::newRow("refused when asked first") << 1 << 1;
    // Refused only once the chip has switched: a reset and a new stub bring both back.
    QTest::newRow("refused after the chip switched") << 2 << 2;
}

void TestSessionSim::driver_refused_rate() try {
    QFETCH(int, from);
    QFETCH(int, stub_starts);
    const auto s = start_sim(seeded(256 * 1024));
    const QByteArray flash = s->flash();
    QStringList lines;
    auto link = std::make_unique<RefusingLink>(s->port_path(), 2000000, from);
    auto stub =
        SerialSession::connect(std::move(link), 3, 115200, reporting_to(lines))->start_stub();
    QCOMPARE(lines,
             QStringList{"Line rate: 1500000 baud (the serial driver refused 2000000 baud)"});
    QCOMPARE(dynamic_cast<SerialSession&>(*stub).baud(), 1500000);
    QCOMPARE(s->stats().baud, 1500000u);
    QCOMPARE(s->stats().stub_starts, stub_starts);
    QCOMPARE(stub->read_region(0x4000, 8192), flash.mid(0x4000, 8192));
}
FAIL_ON_EXCEPTION

void TestSessionSim::failing_transfer_steps_down_and_resumes() try {
    // Once the stub runs at 2000000, every 3000th byte above 1500000 is damaged: no read gets
    // through at that rate any more.
    const auto s = start_sim(seeded(1 * MiB));
    const QByteArray flash = s->flash();
    QStringList lines;
    auto stub = open_session_with(s->port_path(), 3, 115200, reporting_to(lines))->start_stub();
    QCOMPARE(lines, QStringList{"Line rate: 2000000 baud"});
    QVERIFY(sweep(*stub, 0, 256 * 1024) == flash.left(256 * 1024));
    sim::SimFaults noise;
    noise.noisy_above = 1500000;
    noise.noise_period = 3000;
    s->set_faults(noise);
    QVERIFY(sweep(*stub, 256 * 1024, 768 * 1024) == flash.mid(256 * 1024));
    QCOMPARE(lines, (QStringList{"Line rate: 2000000 baud", "Line rate: 1500000 baud"}));
    QCOMPARE(s->stats().baud, 1500000u);
}
FAIL_ON_EXCEPTION

void TestSessionSim::failing_restore_steps_down_and_resumes() try {
    // At 2000000 every 20th byte to the host is damaged, so no region's replies get through:
    // the restore steps down and goes on from the region that kept failing.
    const auto s = start_sim(seeded(512 * 1024));
    QStringList lines;
    auto stub = open_session_with(s->port_path(), 3, 115200, reporting_to(lines))->start_stub();
    QCOMPARE(lines, QStringList{"Line rate: 2000000 baud"});
    QByteArray image = code_like(512 * 1024, 4);
    image.replace(256 * 1024, 64 * 1024, QByteArray(64 * 1024, char(0xFF)));
    sim::SimFaults noise;
    noise.noisy_above = 1500000;
    noise.noise_period = 20;
    s->set_faults(noise);
    restore(*stub, image);
    QCOMPARE(stub->flash_md5(0, 512 * 1024), md5(image));
    QVERIFY(s->flash() == image);
    QCOMPARE(lines, (QStringList{"Line rate: 2000000 baud", "Line rate: 1500000 baud"}));
    QCOMPARE(s->stats().baud, 1500000u);
}
FAIL_ON_EXCEPTION

void TestSessionSim::erased_regions_are_proved_not_read_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("at");
    QTest::addColumn<int>("regions_read");
    // Four regions hold data (0 and 1, 3 for its one byte, 7); a digest the line damaged
    // proves nothing, so its region is read as well.
    QTest::newRow("clean") << "" << qint64(0) << 4;
    // Positions count bytes to the host after arming, which is right before the sweep: the
    // region digests come first.
    QTest::newRow("digest reply byte dropped") << "drop" << qint64(20) << 6;
    QTest::newRow("digest reply byte flipped") << "flip" << qint64(40) << 6;
    QTest::newRow("byte flipped in a later digest") << "flip" << qint64(300) << 6;
}

void TestSessionSim::erased_regions_are_proved_not_read() try {
    QFETCH(QString, fault);
    QFETCH(qint64, at);
    QFETCH(int, regions_read);
    // 512 KiB: data at the start, one region erased but for its very last byte, data near the
    // end, the rest erased.
    const std::uint32_t size = 512 * 1024;
    QByteArray image(size, char(0xFF));
    image.replace(0, 0x12345, noise(0x12345, 3));
    image[0x3FFFF] = char(0xFE);
    image.replace(0x70000, 0x2000, noise(0x2000, 4));
    sim::SimConfig c;
    c.flash_size = size;
    c.flash_content = image;
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    if (!fault.isEmpty())
        s->set_faults(byte_fault(fault, at));
    const qint64 before = s->stats().bytes_to_host;
    QVERIFY(sweep(*stub, 0, size) == image);
    // At most those regions crossed the line (with their framing); the others were proved
    // erased by the chip.
    QVERIFY2(s->stats().bytes_to_host - before < qint64(regions_read) * 0x10000 + 0x4000,
             qPrintable(QString::number(s->stats().bytes_to_host - before)));
}
FAIL_ON_EXCEPTION

// A region with data whose first sector is erased (as the ESP32's is, before its bootloader),
// or one before an erased region or at the flash's end, is read only from its first and up to
// its last sector with data; a region full of data is read whole.
void TestSessionSim::erased_ends_of_regions_are_proved_not_read() try {
    const std::uint32_t size = 256 * 1024;
    QByteArray image(size, char(0xFF));
    image.replace(0x1000, 0x4321, noise(0x4321, 11));
    image.replace(0x10000, 0x10000, noise(0x10000, 12));
    image.replace(0x30000, 0x8000, noise(0x8000, 13));
    sim::SimConfig c;
    c.flash_size = size;
    c.flash_content = image;
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    const qint64 before = s->stats().bytes_to_host;
    QVERIFY(sweep(*stub, 0, size) == image);
    QCOMPARE(stub->flash_md5(0, size), md5(image));
    // The sectors with data (5 + 16 + 8), with their framing and the digests: less than one
    // more sector.
    QVERIFY2(s->stats().bytes_to_host - before < 29 * 0x1000 + 0xC00,
             qPrintable(QString::number(s->stats().bytes_to_host - before)));
}
FAIL_ON_EXCEPTION

void TestSessionSim::whole_flash_digest_after_verified_reads() try {
    const std::uint32_t size = 256 * 1024;
    QByteArray image(size, char(0xFF));
    image.replace(0, 0x9000, noise(0x9000, 5));
    sim::SimConfig c;
    c.flash_size = size;
    c.flash_content = image;
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    QVERIFY(sweep(*stub, 0, size) == image);
    const int commands = s->stats().commands;
    // Every byte was proved by the chip's own digests: the whole-flash MD5 needs no new one.
    QCOMPARE(stub->flash_md5(0, size), md5(image));
    QCOMPARE(s->stats().commands, commands);
    // A write changes the flash: the chip is asked again, and answers for the new content.
    const QByteArray block = noise(4096, 6);
    write_blocks(*stub, block, 0x20000);
    image.replace(0x20000, 4096, block);
    QCOMPARE(stub->flash_md5(0, size), md5(image));
    QVERIFY(s->stats().commands > commands);
}
FAIL_ON_EXCEPTION

void TestSessionSim::failed_erase_and_write_are_reported() try {
    sim::SimConfig c = seeded(256 * 1024);
    c.faults.fail_erase = true;
    c.faults.fail_write_sector = 0x3000;
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    // The whole-chip erase is refused before erase_all returns.
    const Failure erase = failure_of([&] { stub->erase_all(); });
    QVERIFY2(erase.text.contains("Erasing the flash"), qPrintable(erase.text));
    QCOMPARE(erase.kind, ErrorKind::Refused);
    // A region to be left blank is erased by itself.
    const Failure region = failure_of([&] { restore(*stub, QByteArray(64 * 1024, char(0xFF))); });
    QVERIFY2(region.text.contains("Erasing the flash") && region.text.contains("at 0x00000000"),
             qPrintable(region.text));
    QCOMPARE(region.kind, ErrorKind::Refused);
    const QString e = error_of([&] { write_blocks(*stub, noise(64 * 1024, 1)); });
    QVERIFY2(e.contains("Writing flash at 0x0000") || e.contains("Finishing the flash write"),
             qPrintable(e));
}
FAIL_ON_EXCEPTION

// A write the chip reports as failed in the flash (the stub with the command after the block,
// the ROM with the block's reply) is taken again with its region, within the attempts a line
// fault gets: once, the restore ends complete and proved; every time, it ends saying so.
void TestSessionSim::failed_write_is_taken_again_data() {
    QTest::addColumn<QString>("writer");
    QTest::addColumn<int>("times");
    for (const char* writer : {"stub", "legacy stub", "stub, whole-chip erase", "ROM"}) {
        QTest::addRow("%s, fails once", writer) << QString::fromLatin1(writer) << 1;
        QTest::addRow("%s, fails every time", writer) << QString::fromLatin1(writer) << 0;
    }
}

void TestSessionSim::failed_write_is_taken_again() try {
    QFETCH(QString, writer);
    QFETCH(int, times);
    constexpr qsizetype size = 256 * 1024;
    sim::SimConfig c;
    c.flash_size = std::uint32_t(size);
    c.flash_content = noise(size, 11);
    c.legacy_stub = writer == "legacy stub";
    c.faults.fail_write_sector = 0x21000;
    c.faults.fail_write_times = times;
    const auto s = start_sim(c);
    LinkPolicy policy;
    policy.report = {};
    // Without it, the stub erases the whole chip and writes every block that is not blank.
    policy.skip_unchanged = writer != "stub, whole-chip erase";
    auto session = open(*s, 115200, policy);
    if (writer != "ROM")
        session = session->start_stub();
    QByteArray image = code_like(size, 12);
    image.replace(0x30000, 0x10000, QByteArray(0x10000, char(0xFF)));

    const Failure failure = failure_of([&] { restore(*session, image, 0, policy.skip_unchanged); });
    QVERIFY(session->flash_changed());
    if (times == 1) {
        QCOMPARE(failure.text, QString());
        QCOMPARE(s->stats().failed_writes, 1);
        QCOMPARE(session->flash_md5(0, std::uint32_t(size)), md5(image));
        QVERIFY(s->flash() == image);
        return;
    }
    QVERIFY2(failure.text.contains(QRegularExpression("^Writing flash at 0x0002[01]000 failed 3 "
                                                      "times: Writing flash at 0x0002[01]000 "
                                                      "failed: .*error 0x(C4|08)")),
             qPrintable(failure.text));
    QVERIFY2(failure.text.contains("run the restore again"), qPrintable(failure.text));
    QCOMPARE(failure.kind, ErrorKind::Refused);
    QCOMPARE(s->stats().failed_writes, 3);
}
FAIL_ON_EXCEPTION

// Whether the session may have changed the flash, against what the simulated chip's flash went
// through. A command that erases or writes counts from the moment it goes out, answered or not:
// the ROM erases a FLASH_BEGIN's range at once, the stub this program carries starts erasing on
// its FLASH_BEGIN and writes each block after answering it. Nothing of that sent: the flash is
// as it was.
void TestSessionSim::flash_changed_says_whether_the_flash_may_differ_data() {
    QTest::addColumn<bool>("stub");
    QTest::addColumn<bool>("same_image");
    QTest::addColumn<QString>("silent_from"); // "", "start", "begin reply", "block reply"
    QTest::addColumn<bool>("changed");
    // Whether the simulated chip erased anything. Its stub erases only ahead of data blocks:
    // where a begin went out unanswered, the session cannot know that, and says "changed".
    QTest::addColumn<bool>("erased");
    QTest::newRow("stub, the image the flash holds") << true << true << "" << false << false;
    QTest::newRow("stub, another image") << true << false << "" << true << true;
    QTest::newRow("stub, silent from the restore's start")
        << true << false << "start" << false << false;
    QTest::newRow("stub, the first stream's begin unanswered")
        << true << false << "begin reply" << true << false;
    QTest::newRow("stub, the first data block unanswered")
        << true << false << "block reply" << true << true;
    QTest::newRow("ROM, silent from the restore's start: its erase went out")
        << false << false << "start" << true << true;
}

void TestSessionSim::flash_changed_says_whether_the_flash_may_differ() try {
    QFETCH(bool, stub);
    QFETCH(bool, same_image);
    QFETCH(QString, silent_from);
    QFETCH(bool, changed);
    QFETCH(bool, erased);
    constexpr qsizetype size = 256 * 1024;
    const QByteArray image = restored(code_like(150 * 1024, 21), size);
    sim::SimConfig c;
    c.flash_size = std::uint32_t(size);
    c.flash_content = same_image ? image : noise(size, 22);
    const auto s = start_sim(c);
    auto session = open(*s);
    if (stub)
        session = session->start_stub();
    QVERIFY(!session->flash_changed());

    // The restore's first replies: the digests of the regions' first sectors, then the reply
    // to its stream's begin (10 bytes), each in its SLIP frame.
    const auto framed = [](const QByteArray& payload) {
        return 2 + payload.size() + payload.count(char(0xC0)) + payload.count(char(0xDB));
    };
    // The run of changed regions grows over every region that differs and is to hold data
    // before its stream begins: here the first three.
    qsizetype digest_replies = 0;
    for (qsizetype at = 0; at < size && image.mid(at, 0x10000).count(char(0xFF)) < 0x10000;
         at += 0x10000)
        digest_replies += framed(QByteArray::fromHex("01131200"
                                                     "00000000") +
                                 md5(c.flash_content.mid(at, 4096)) + QByteArray(2, '\0'));
    const std::map<QString, qsizetype> silence{
        {"start", 0}, {"begin reply", digest_replies}, {"block reply", digest_replies + 12}};
    const sim::SimStats before = s->stats();
    // The ROM's restore erases the whole flash first.
    if (!stub)
        session->erase_all();
    if (!silent_from.isEmpty()) {
        sim::SimFaults f;
        f.silent_after = silence.at(silent_from);
        s->set_faults(f);
    }
    const Failure failure = failure_of([&] {
        if (stub)
            restore(*session, image.left(150 * 1024));
        else
            write_blocks(*session, image.left(150 * 1024));
    });
    QCOMPARE(failure.text.isEmpty(), silent_from.isEmpty());
    QCOMPARE(session->flash_changed(), changed);
    const sim::SimStats after = s->stats();
    QCOMPARE(after.sectors_erased > before.sectors_erased, erased);
    if (!changed) {
        // False is a promise: nothing was erased or programmed.
        QCOMPARE(after.bytes_programmed, before.bytes_programmed);
        QVERIFY(s->flash() == c.flash_content);
    }
}
FAIL_ON_EXCEPTION

// A write whose begin the chip refuses unread (a request it could not take) leaves the flash as
// it was, and the session says so: through the ROM the restore's erase is that begin, through
// the stub the first changed region's stream.
void TestSessionSim::refused_begin_leaves_the_flash_unchanged_data() {
    QTest::addColumn<bool>("stub");
    QTest::newRow("ROM, the erase's begin") << false;
    QTest::newRow("stub, the first stream's begin") << true;
}

void TestSessionSim::refused_begin_leaves_the_flash_unchanged() try {
    QFETCH(bool, stub);
    constexpr qsizetype size = 256 * 1024;
    sim::SimConfig c;
    c.flash_size = std::uint32_t(size);
    c.flash_content = noise(size, 24);
    const auto s = start_sim(c);
    auto session = open(*s);
    if (stub)
        session = session->start_stub();
    sim::SimFaults f;
    f.refuse_flash_begin = true;
    s->set_faults(f);
    const sim::SimStats before = s->stats();
    const Failure failure = failure_of([&] { restore(*session, code_like(size / 2, 25)); });
    QVERIFY(failure.text.contains("failed"));
    QVERIFY(!session->flash_changed());
    QCOMPARE(s->stats().sectors_erased, before.sectors_erased);
    QCOMPARE(s->stats().bytes_programmed, before.bytes_programmed);
    QVERIFY(s->flash() == c.flash_content);
}
FAIL_ON_EXCEPTION

// The stub's session shares the connection, and what the ROM's session did to the flash with it.
void TestSessionSim::flash_changed_survives_the_stub_start() try {
    const auto s = start_sim(seeded(256 * 1024));
    auto untouched = open(*s)->start_stub();
    QVERIFY(!untouched->flash_changed());
    untouched->close();
    auto rom = open(*s);
    write_blocks(*rom, noise(4096, 23), 0x8000);
    QVERIFY(rom->flash_changed());
    auto stub = rom->start_stub();
    QVERIFY(stub->flash_changed());
}
FAIL_ON_EXCEPTION

// A restore compares the chip's digest of each 64 KiB region with what it is to hold: only the
// regions that differ are erased and written, compressed where that is smaller, and the flash
// ends as a whole-chip erase and the write would leave it, proved without a digest of it all.
void TestSessionSim::restore_changes_only_what_differs_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<int>("changed_regions");
    constexpr qsizetype size = 1 * MiB;
    QByteArray firmware = restored(code_like(600 * 1024, 1), size);
    firmware.replace(0x9000, 0x1000, noise(0x1000, 2)); // no gain from compressing it
    QByteArray updated = firmware;
    updated.replace(0x30000 + 77, 0x14000, code_like(0x14000, 3)); // two regions
    QByteArray with_data_after = firmware;
    with_data_after.replace(0xE0000, 0x300, noise(0x300, 4));
    QTest::newRow("the same image: nothing changes") << firmware << firmware << false << 0;
    QTest::newRow("after a failed update") << updated << firmware << false << 2;
    QTest::newRow("after a failed update, legacy stub") << updated << firmware << true << 2;
    QTest::newRow("onto erased flash") << QByteArray(size, char(0xFF)) << firmware << false << 10;
    QTest::newRow("onto other data") << noise(size, 5) << firmware << false << 16;
    QTest::newRow("an image shorter than the flash, data after it")
        << with_data_after << firmware.left(0x20000 + 100) << false << 9;
    QTest::newRow("an empty image") << firmware << QByteArray() << false << 10;
}

void TestSessionSim::restore_changes_only_what_differs() try {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, image);
    QFETCH(bool, legacy);
    QFETCH(int, changed_regions);
    sim::SimConfig c;
    c.flash_size = std::uint32_t(before.size());
    c.flash_content = before;
    c.legacy_stub = legacy;
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    const sim::SimStats start = s->stats();
    restore(*stub, image);
    QCOMPARE(stub->flash_md5(0, std::uint32_t(image.size())), md5(image));
    const sim::SimStats end = s->stats();
    QVERIFY(s->flash() == restored(image, before.size()));

    // Only the changed regions were erased, but for those the new stub found blank already;
    // only the data in them was programmed.
    const QByteArray target = restored(image, before.size());
    qint64 found_blank = 0;
    for (qsizetype at = 0; at < target.size() && !legacy; at += 0x10000) {
        const QByteArray was = before.mid(at, 0x10000);
        found_blank += target.mid(at, 0x10000) != was && was.count(char(0xFF)) == was.size();
    }
    QCOMPARE(end.sectors_erased - start.sectors_erased,
             (qint64(changed_regions) - found_blank) * 16);
    qint64 programmed = 0;
    for (qsizetype at = 0; at < target.size(); at += 0x10000) {
        const QByteArray region = target.mid(at, 0x10000);
        if (region != before.mid(at, 0x10000) && region.count(char(0xFF)) != region.size())
            programmed += region.size();
    }
    QCOMPARE(end.bytes_programmed - start.bytes_programmed, programmed);
    // Compressed, the changed data took less than its size on the line.
    QVERIFY2(end.bytes_from_host - start.bytes_from_host < programmed * 3 / 4 + 4096,
             qPrintable(QString::number(end.bytes_from_host - start.bytes_from_host)));
}
FAIL_ON_EXCEPTION

// A run of changed regions goes as one stream; a stop at a region boundary inside it leaves
// the image on the chip up to there and the rest of the flash as it was, the next region not
// even erased, whichever stub writes it. The progress steps up to the stop are the core's.
void TestSessionSim::stop_inside_a_run_leaves_the_rest_as_it_was_data() {
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<quint32>("stop_at");
    QTest::newRow("after the first region") << false << quint32(0x10000);
    QTest::newRow("after the third region") << false << quint32(0x30000);
    QTest::newRow("after the second region, legacy stub") << true << quint32(0x20000);
}

void TestSessionSim::stop_inside_a_run_leaves_the_rest_as_it_was() try {
    QFETCH(bool, legacy);
    QFETCH(quint32, stop_at);
    constexpr qsizetype size = 512 * 1024;
    sim::SimConfig c;
    c.flash_size = std::uint32_t(size);
    c.flash_content = noise(size, 31);
    c.legacy_stub = legacy;
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    const QByteArray image = restored(code_like(300 * 1024, 32), size);
    std::vector<std::uint32_t> steps;
    const Failure stopped = failure_of([&] {
        stub->write_image(0, image, [&](std::uint32_t done) {
            steps.push_back(done);
            if (done == stop_at)
                throw BootloaderError(ErrorKind::Cancelled, QStringLiteral("stopped"));
        });
    });
    QCOMPARE(stopped.kind, ErrorKind::Cancelled);
    QCOMPARE(qsizetype(steps.size()), qsizetype(stop_at / 4096));
    for (std::size_t i = 0; i < steps.size(); ++i)
        QCOMPARE(steps[i], std::uint32_t((i + 1) * 4096));
    stub->close();
    const QByteArray flash = s->flash();
    QVERIFY(flash.left(stop_at) == image.left(stop_at));
    QVERIFY(flash.mid(stop_at) == c.flash_content.mid(stop_at));
}
FAIL_ON_EXCEPTION

// A lost or damaged byte anywhere in a restore's digests, erases and compressed blocks costs a
// region written again, never a wrong byte in the flash.
void TestSessionSim::restore_survives_line_faults_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("at");
    // The restore below gets about 400 bytes from the chip: its digests, the replies to the
    // streams and the erase, the last stream's end and the proofs. Byte 40 opens a block's reply:
    // without it the reply is only known lost when the block's timeout ends.
    for (const char* fault : {"drop", "flip"})
        for (const int at : {5, 45, 90, 150, 190, 240, 300, 350, 390})
            QTest::addRow("%s at %d", fault, at) << QString::fromLatin1(fault) << at;
    QTest::addRow("drop at 40") << QStringLiteral("drop") << 40;
}

void TestSessionSim::restore_survives_line_faults() try {
    QFETCH(QString, fault);
    QFETCH(int, at);
    constexpr qsizetype size = 512 * 1024;
    QByteArray before = restored(code_like(300 * 1024, 6), size);
    const QByteArray image = restored(code_like(300 * 1024, 7).left(200 * 1024), size);
    before.replace(0x60000, 0x100, noise(0x100, 8)); // a region that only needs its erase
    sim::SimConfig c;
    c.flash_size = std::uint32_t(size);
    c.flash_content = before;
    const auto s = start_sim(c);
    auto stub = open_stub(*s);
    s->set_faults(byte_fault(fault, at));
    const qint64 armed = s->stats().bytes_to_host;
    restore(*stub, image.left(256 * 1024));
    QCOMPARE(stub->flash_md5(0, 256 * 1024), md5(image.left(256 * 1024)));
    QVERIFY(s->flash() == image);
    // The fault did land inside the restore.
    QVERIFY2(s->stats().bytes_to_host - armed > at,
             qPrintable(QString::number(s->stats().bytes_to_host - armed)));
}
FAIL_ON_EXCEPTION

void TestSessionSim::close_closes_the_shared_port_once() try {
    const auto s = start_sim();
    auto rom = open(*s);
    auto stub = rom->start_stub();
    const int resets = s->stats().resets;
    stub->close();
    QVERIFY(!stub->is_open());
    QVERIFY(!rom->is_open());
    rom->close();
    stub->close();
    QTRY_COMPARE(s->stats().host_connected, false);
    QTRY_COMPARE(s->stats().resets, resets + 1);
    // The port is free again for the next session.
    auto next = open(*s);
    QVERIFY(next->is_open());
}
FAIL_ON_EXCEPTION

void TestSessionSim::works_on_a_worker_thread() try {
    // The core runs sessions on worker threads; the port must live there without warnings.
    QTest::failOnWarning(QRegularExpression(".*"));
    const auto s = start_sim(seeded());
    const QByteArray expected = s->flash().left(64 * 1024);
    QByteArray got;
    QString error;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
            auto stub = open(*s)->start_stub();
            got = sweep(*stub, 0, 64 * 1024);
            stub->close();
        } catch (const BootloaderError& e) {
            error = e.text();
        }
    }));
    worker->start();
    QVERIFY(worker->wait(60000));
    QCOMPARE(error, QString());
    QVERIFY(got == expected);
}
FAIL_ON_EXCEPTION

void TestSessionSim::port_errors_are_actionable() try {
    const Failure missing =
        failure_of([] { open_session("/dev/orvanta-no-such-port", 1, 115200); });
    QVERIFY(missing.text.contains("was not found"));
    QCOMPARE(missing.kind, ErrorKind::PortUnavailable);
    const auto s = start_sim();
    auto first = open(*s);
    const Failure in_use = failure_of([&] { open(*s); });
    const QString& busy = in_use.text;
    QVERIFY2(busy.contains("busy") && busy.contains("close other programs"), qPrintable(busy));
    QCOMPARE(in_use.kind, ErrorKind::PortUnavailable);
}
FAIL_ON_EXCEPTION

QTEST_GUILESS_MAIN(TestSessionSim)
#include "test_session_sim.moc"
