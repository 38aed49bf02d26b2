// The simulated ESP32, spoken to in raw bytes through a QSerialPort on its pseudo-terminal.
// Expected bytes come from the protocol reference, not from the simulator's code.

#include "esp32_sim.h"
#include "raw_port.h"
#include "sim_options.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace orvanta::sim;
using namespace rawwire;

namespace {

constexpr std::uint8_t OP_FLASH_BEGIN = 0x02, OP_FLASH_DATA = 0x03, OP_FLASH_END = 0x04;
constexpr std::uint8_t OP_MEM_BEGIN = 0x05, OP_MEM_END = 0x06, OP_MEM_DATA = 0x07;
constexpr std::uint8_t OP_READ_REG = 0x0A, OP_WRITE_REG = 0x09, OP_SPI_ATTACH = 0x0D;
constexpr std::uint8_t OP_CHANGE_BAUD = 0x0F, OP_DEFL_BEGIN = 0x10, OP_DEFL_DATA = 0x11;
constexpr std::uint8_t OP_DEFL_END = 0x12, OP_MD5 = 0x13;
constexpr std::uint8_t OP_ERASE_FLASH = 0xD0, OP_ERASE_REGION = 0xD1, OP_READ_FLASH = 0xD2;

const QString SYNC_WIRE =
    "C0 00 08 24 00 00 00 00 00 07 07 12 20" + QString(" 55").repeated(32) + " C0";
const QString ROM_SYNC_REPLY = "C0 01 08 04 00 07 07 12 20 00 00 00 00 C0";
const QString STUB_SYNC_REPLY = "C0 01 08 02 00 00 00 00 00 00 00 C0";

QString repeat(const QString& s, int n) {
    QStringList l;
    for (int i = 0; i < n; ++i) {
        l << s;
    }
    return l.join(' ');
}

QByteArray u32s(std::initializer_list<std::uint32_t> words) {
    QByteArray b;
    for (auto w : words) {
        b.append(le32(w));
    }
    return b;
}

// One setting of parsed options, as text, for the option table.
QString setting(const SimProgramOptions& o, const QString& name) {
    const SimConfig& c = o.config;
    const SimFaults& f = c.faults;
    auto opt = [](const auto& v) {
        return v ? QString::number(*v) : QString("unset");
    };
    if (name == "flash_size")
        return QString::number(c.flash_size);
    if (name == "seed")
        return opt(c.seed);
    if (name == "mac")
        return QString(c.mac.toHex());
    if (name == "jedec_id")
        return QString::number(c.jedec_id, 16);
    if (name == "crystal_mhz")
        return QString::number(c.crystal_mhz);
    if (name == "description")
        return chip_description(c);
    if (name == "line_rate")
        return QString::number(c.line_rate);
    if (name == "turnaround")
        return QString::number(c.turnaround.count());
    if (name == "erase_time_per_sector")
        return QString::number(c.erase_time_per_sector.count());
    if (name == "chip_timings")
        return QString::number(c.chip_timings);
    if (name == "bridge_max_baud")
        return QString::number(c.bridge_max_baud);
    if (name == "legacy_stub")
        return QString::number(c.legacy_stub);
    if (name == "unsupported_reply_copies")
        return QString::number(c.unsupported_reply_copies);
    if (name == "boot_banner")
        return QString::number(c.boot_banner);
    if (name == "boot")
        return QString::number(int(c.boot));
    if (name == "symlink_path")
        return c.symlink_path;
    if (name == "link")
        return QString::number(int(c.link));
    if (name == "family")
        return QString::number(int(c.family));
    if (name == "port_gap")
        return QString::number(c.port_gap.count());
    if (name == "port_drop_delay")
        return QString::number(c.port_drop_delay.count());
    if (name == "watchdog_after_commands")
        return opt(c.watchdog_after_commands);
    if (name == "save_path")
        return o.save_path;
    if (name == "boot_messages")
        return QString::number(c.boot_messages);
    if (name == "stub_left_at")
        return opt(c.stub_left_at);
    if (name == "ignore_syncs")
        return QString::number(f.ignore_syncs);
    if (name == "refuse_stub")
        return QString::number(f.refuse_stub);
    if (name == "drop_byte_at")
        return opt(f.drop_byte_at);
    if (name == "flip_byte_at")
        return opt(f.flip_byte_at);
    if (name == "corrupt_read_offset")
        return opt(f.corrupt_read_offset);
    if (name == "silent_after")
        return opt(f.silent_after);
    if (name == "hangup_after")
        return opt(f.hangup_after);
    if (name == "refuse_baud")
        return opt(f.refuse_baud);
    if (name == "fail_erase")
        return QString::number(f.fail_erase);
    if (name == "noisy_above")
        return opt(f.noisy_above);
    if (name == "noise_period")
        return QString::number(f.noise_period);
    if (name == "fail_write_sector")
        return opt(f.fail_write_sector);
    if (name == "fail_write_times")
        return QString::number(f.fail_write_times);
    return "no such setting";
}

// A simulator whose replies are exactly the loader's: no boot message ahead of the first one.
SimConfig byte_exact() {
    SimConfig config;
    config.boot_messages = false;
    return config;
}

QByteArray md5(const QByteArray& d) {
    return QCryptographicHash::hash(d, QCryptographicHash::Md5);
}

// The reply to READ_REG of `address`, or 0xFFFFFFFF on no/odd answer.
std::uint32_t read_reg(RawPort& port, std::uint32_t address,
                       std::chrono::milliseconds timeout = 3000ms) {
    port.send_frame(request(OP_READ_REG, le32(address)));
    const auto f = port.frames(1, timeout);
    return f.size() == 1 && f[0].size() >= 10 ? le32_at(f[0], 4) : 0xFFFFFFFF;
}

// One reply frame to `payload`, whatever it is.
QByteArray ask(RawPort& port, const QByteArray& payload) {
    port.send_frame(payload);
    const auto f = port.frames(1);
    return f.empty() ? QByteArray() : f[0];
}

// Status bytes of a reply: the 4-byte ROM trailer or the 2-byte stub trailer.
QByteArray rom_status(const QByteArray& reply) {
    return reply.right(4);
}
QByteArray stub_status(const QByteArray& reply) {
    return reply.right(2);
}

// Uploads a small "stub" (any bytes will do) and starts it; true when the greeting came.
bool start_stub(RawPort& port, bool expect_greeting = true) {
    const QByteArray code(64, char(0x5A));
    if (rom_status(ask(port, request(OP_MEM_BEGIN, u32s({64, 1, 0x1800, 0x40080000})))) !=
        hex("00 00 00 00")) {
        return false;
    }
    if (rom_status(ask(port, data_request(OP_MEM_DATA, code, 0))) != hex("00 00 00 00")) {
        return false;
    }
    port.send_frame(request(OP_MEM_END, u32s({0, 0x40080010})));
    const auto f = port.frames(expect_greeting ? 2 : 1);
    if (!expect_greeting) {
        return f.size() == 1 && port.frames(1, 500ms).empty();
    }
    return f.size() == 2 && f[1] == "OHAI";
}

} // namespace

class TestEsp32Sim : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Esp32Simulator> sim_;
    RawPort port_;

    void _start(SimConfig config = byte_exact()) {
        sim_ = std::make_unique<Esp32Simulator>(std::move(config));
        sim_->start();
        QVERIFY2(port_.open(sim_->port_path()), qPrintable(port_.port().errorString()));
    }

private slots:
    void cleanup() {
        port_.close();
        sim_.reset();
    }

    // ---- a table of exchanges, bytes as the reference gives them -----------------------------

    void exchanges_data() {
        QTest::addColumn<QString>("personality"); // rom, stub, legacy
        QTest::addColumn<QStringList>("steps");   // "request => expected reply"; ?? = any byte

        const QString ok4 = "?? ?? ?? ?? 00 00 00 00 C0";
        const QString attach =
            "C0 00 0D 08 00 00 00 00 00 00 00 00 00 00 00 00 00 C0 => C0 01 0D 04 00 " + ok4;
        QTest::newRow("SYNC: eight replies, value 0x20120707")
            << "rom" << QStringList{SYNC_WIRE + " => " + repeat(ROM_SYNC_REPLY, 8)};
        QTest::newRow("READ_REG chip magic")
            << "rom"
            << QStringList{"C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0 => C0 01 0A 04 00 83 1D F0 "
                           "00 00 00 00 00 C0"};
        QTest::newRow("READ_REG MAC bytes 2-5 (24:0a:c4:12:34:56)")
            << "rom"
            << QStringList{"C0 00 0A 04 00 00 00 00 00 04 A0 F5 3F C0 => C0 01 0A 04 00 56 34 12 "
                           "C4 00 00 00 00 C0"};
        QTest::newRow("READ_REG MAC bytes 0-1, CRC above")
            << "rom"
            << QStringList{"C0 00 0A 04 00 00 00 00 00 08 A0 F5 3F C0 => C0 01 0A 04 00 0A 24 ?? "
                           "00 00 00 00 00 C0"};
        QTest::newRow("READ_REG UART divider, 40 MHz at 115200")
            << "rom"
            << QStringList{"C0 00 0A 04 00 00 00 00 00 14 00 F4 3F C0 => C0 01 0A 04 00 5B 01 40 "
                           "00 00 00 00 00 C0"};
        QTest::newRow("non-READ_REG replies carry the last value read")
            << "rom"
            << QStringList{"C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0 => C0 01 0A 04 00 83 1D F0 "
                           "00 00 00 00 00 C0",
                           "C0 00 0D 08 00 00 00 00 00 00 00 00 00 00 00 00 00 C0 => C0 01 0D 04 "
                           "00 83 1D F0 00 00 00 00 00 C0"};
        QTest::newRow("SPI_SET_PARAMS 4 MB")
            << "rom"
            << QStringList{"C0 00 0B 18 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00 01 00 00 10 "
                           "00 00 00 01 00 00 FF FF 00 00 C0 => C0 01 0B 04 00 " +
                           ok4};
        QTest::newRow("SPI_ATTACH takes 8 bytes from the ROM") << "rom" << QStringList{attach};
        QTest::newRow("SPI_ATTACH with the stub's 4 bytes is refused by the ROM")
            << "rom"
            << QStringList{"C0 00 0D 04 00 00 00 00 00 00 00 00 00 C0 => C0 01 0D 04 00 ?? ?? ?? "
                           "?? 01 01 00 00 C0"};
        QTest::newRow("FLASH_DATA with a bad checksum: 01 07")
            << "rom"
            << QStringList{attach,
                           "C0 00 02 10 00 00 00 00 00 00 04 00 00 01 00 00 00 00 04 00 00 00 00 "
                           "00 00 C0 => C0 01 02 04 00 " +
                               ok4,
                           "C0 00 03 14 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                           "00 00 00 01 02 03 C0 => C0 01 03 04 00 ?? ?? ?? ?? 01 07 00 00 C0"};
        QTest::newRow("FLASH_DATA with the right checksum")
            << "rom"
            << QStringList{attach,
                           "C0 00 02 10 00 00 00 00 00 00 04 00 00 01 00 00 00 00 04 00 00 00 00 "
                           "00 00 C0 => C0 01 02 04 00 " +
                               ok4,
                           "C0 00 03 14 00 EF 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                           "00 00 00 01 02 03 C0 => C0 01 03 04 00 " +
                               ok4};
        QTest::newRow("FLASH_BEGIN(0,0) + FLASH_END(1): the ROM leaves for the firmware")
            << "rom"
            << QStringList{"C0 00 02 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 00 "
                           "00 00 C0 => C0 01 02 04 00 " +
                               ok4,
                           "C0 00 04 04 00 00 00 00 00 01 00 00 00 C0 => C0 01 04 04 00 " + ok4,
                           "C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0 => "};
        QTest::newRow("stub-only ERASE_FLASH refused by the ROM")
            << "rom"
            << QStringList{
                   "C0 00 D0 00 00 00 00 00 00 C0 => C0 01 D0 04 00 ?? ?? ?? ?? 01 05 00 00 C0"};
        QTest::newRow("stub-only READ_FLASH refused by the ROM")
            << "rom"
            << QStringList{"C0 00 D2 10 00 00 00 00 00 00 00 00 00 00 10 00 00 00 10 00 00 40 00 "
                           "00 00 C0 => C0 01 D2 04 00 ?? ?? ?? ?? 01 05 00 00 C0"};
        QTest::newRow("GET_SECURITY_INFO refused by the ESP32 ROM")
            << "rom"
            << QStringList{
                   "C0 00 14 00 00 00 00 00 00 C0 => C0 01 14 04 00 ?? ?? ?? ?? 01 05 00 00 C0"};
        QTest::newRow("ROM MD5 of an erased sector, lower-case hex text")
            << "rom"
            << QStringList{attach, "C0 00 13 10 00 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 "
                                   "00 00 00 00 C0 => C0 01 13 24 00 ?? ?? ?? ?? "
                                   "36 61 65 35 39 65 36 34 38 35 30 33 37 37 65 65 35 34 37 30 63 "
                                   "38 35 34 37 36 31 35 35 31 65 61 00 00 00 00 C0"};
        QTest::newRow("READ_FLASH_SLOW answers 64 bytes whatever the length")
            << "rom"
            << QStringList{attach, "C0 00 0E 08 00 00 00 00 00 00 00 00 00 10 00 00 00 C0 => C0 01 "
                                   "0E 44 00 ?? ?? ?? ?? " +
                                       repeat("FF", 64) + " 00 00 00 00 C0"};
        QTest::newRow("READ_FLASH_SLOW past 2 MB before SPI_SET_PARAMS: 01 09")
            << "rom"
            << QStringList{attach, "C0 00 0E 08 00 00 00 00 00 00 00 20 00 10 00 00 00 C0 => C0 01 "
                                   "0E 04 00 ?? ?? ?? ?? 01 09 00 00 C0"};
        QTest::newRow("flash read without SPI_ATTACH fails")
            << "rom"
            << QStringList{"C0 00 0E 08 00 00 00 00 00 00 00 00 00 10 00 00 00 C0 => C0 01 0E 04 "
                           "00 ?? ?? ?? ?? 01 06 00 00 C0"};
        QTest::newRow("a header size that disagrees with the frame: 01 05")
            << "rom"
            << QStringList{"C0 00 0A 08 00 00 00 00 00 00 10 00 40 C0 => C0 01 0A 04 00 ?? ?? ?? "
                           "?? 01 05 00 00 C0"};

        QTest::newRow("stub SYNC: eight replies, value 0")
            << "stub" << QStringList{SYNC_WIRE + " => " + repeat(STUB_SYNC_REPLY, 8)};
        QTest::newRow("stub READ_REG, 2-byte trailer")
            << "stub"
            << QStringList{"C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0 => C0 01 0A 02 00 83 1D F0 "
                           "00 00 00 C0"};
        QTest::newRow("stub MD5 of an erased sector, 16 raw bytes")
            << "stub"
            << QStringList{"C0 00 13 10 00 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 "
                           "00 00 C0 => C0 01 13 12 00 00 00 00 00 "
                           "6A E5 9E 64 85 03 77 EE 54 70 C8 54 76 15 51 EA 00 00 C0"};
        QTest::newRow("stub SPI_ATTACH with the ROM's 8 bytes: C0, escaped")
            << "stub"
            << QStringList{"C0 00 0D 08 00 00 00 00 00 00 00 00 00 00 00 00 00 C0 => C0 01 0D 02 "
                           "00 00 00 00 00 DB DC 00 C0"};
        QTest::newRow("new stub: unknown opcode C3")
            << "stub"
            << QStringList{"C0 00 0E 08 00 00 00 00 00 00 00 00 00 10 00 00 00 C0 => C0 01 0E 02 "
                           "00 00 00 00 00 C3 00 C0"};
        QTest::newRow("legacy stub: unknown opcode FF")
            << "legacy"
            << QStringList{"C0 00 0E 08 00 00 00 00 00 00 00 00 00 10 00 00 00 C0 => C0 01 0E 02 "
                           "00 00 00 00 00 FF 00 C0"};
        QTest::newRow("stub GET_SECURITY_INFO on ESP32: FF")
            << "stub"
            << QStringList{"C0 00 14 00 00 00 00 00 00 C0 => C0 01 14 02 00 00 00 00 00 FF 00 C0"};
        QTest::newRow("ERASE_REGION not sector-aligned: new stub C0")
            << "stub"
            << QStringList{"C0 00 D1 08 00 00 00 00 00 00 08 00 00 00 10 00 00 C0 => C0 01 D1 02 "
                           "00 00 00 00 00 DB DC 00 C0"};
        QTest::newRow("ERASE_REGION not sector-aligned: legacy 32")
            << "legacy"
            << QStringList{"C0 00 D1 08 00 00 00 00 00 00 08 00 00 00 10 00 00 C0 => C0 01 D1 02 "
                           "00 00 00 00 00 32 00 C0"};
        QTest::newRow("legacy stub: FLASH_BEGIN(0,0) + FLASH_END(0) reboots into the ROM")
            << "legacy"
            << QStringList{"C0 00 02 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00 00 "
                           "00 00 C0 => C0 01 02 02 00 00 00 00 00 00 00 C0",
                           "C0 00 04 04 00 00 00 00 00 00 00 00 00 C0 => C0 01 04 02 00 00 00 00 "
                           "00 00 00 C0",
                           "C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0 => C0 01 0A 04 00 83 1D F0 "
                           "00 00 00 00 00 C0"};
        QTest::newRow("new stub: FLASH_END(0) does not reboot")
            << "stub"
            << QStringList{"C0 00 02 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00 00 "
                           "00 00 C0 => C0 01 02 02 00 00 00 00 00 00 00 C0",
                           "C0 00 04 04 00 00 00 00 00 00 00 00 00 C0 => C0 01 04 02 00 00 00 00 "
                           "00 00 00 C0",
                           "C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0 => C0 01 0A 02 00 83 1D F0 "
                           "00 00 00 C0"};
        QTest::newRow("stub FLASH_DATA without FLASH_BEGIN: C6")
            << "stub"
            << QStringList{"C0 00 03 14 00 EF 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                           "00 00 00 01 02 03 C0 => C0 01 03 02 00 00 00 00 00 C6 00 C0"};
        QTest::newRow("stub FLASH_DATA with a bad checksum: C1")
            << "stub"
            << QStringList{"C0 00 02 10 00 00 00 00 00 04 00 00 00 01 00 00 00 00 40 00 00 00 00 "
                           "00 00 C0 => C0 01 02 02 00 00 00 00 00 00 00 C0",
                           "C0 00 03 14 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                           "00 00 00 01 02 03 C0 => C0 01 03 02 00 00 00 00 00 C1 00 C0"};
    }

    void exchanges() {
        QFETCH(QString, personality);
        QFETCH(QStringList, steps);
        SimConfig config = byte_exact();
        config.legacy_stub = personality == "legacy";
        _start(config);
        if (personality != "rom") {
            QVERIFY(start_stub(port_));
        }
        for (const QString& step : steps) {
            const QStringList parts = step.split(" => ");
            QCOMPARE(parts.size(), 2);
            port_.send(hex(parts[0]));
            const QByteArray got = port_.read(hex(parts[1]).size());
            QVERIFY2(matches(got, parts[1]),
                     qPrintable(QString("sent %1\n got %2\nwant %3")
                                    .arg(parts[0], QString(got.toHex(' ').toUpper()), parts[1])));
        }
    }

    void unsupported_command_answered_in_copies() {
        SimConfig config = byte_exact();
        config.unsupported_reply_copies = 3;
        _start(config);
        port_.send(hex("C0 00 14 00 00 00 00 00 00 C0")); // GET_SECURITY_INFO
        const QString one = "C0 01 14 04 00 ?? ?? ?? ?? 01 05 00 00 C0";
        QVERIFY(matches(port_.read(3 * 14), repeat(one, 3)));
        QCOMPARE(read_reg(port_, 0x40001000), 0x00F01D83u); // supported commands: one reply
        QVERIFY(port_.drain(100ms).isEmpty());
    }

    void stub_greets_right_behind_the_mem_end_reply() {
        _start();
        const QByteArray code = hex("01 02 03 04");
        QVERIFY(matches(ask(port_, request(OP_MEM_BEGIN, u32s({4, 1, 0x1800, 0x3FFDED6C}))),
                        "01 05 04 00 ?? ?? ?? ?? 00 00 00 00"));
        QVERIFY(matches(ask(port_, data_request(OP_MEM_DATA, code, 0)),
                        "01 07 04 00 ?? ?? ?? ?? 00 00 00 00"));
        port_.send(hex("C0 00 06 08 00 00 00 00 00 00 00 00 00 6C ED FD 3F C0"));
        QVERIFY(
            matches(port_.read(20), "C0 01 06 04 00 ?? ?? ?? ?? 00 00 00 00 C0 C0 4F 48 41 49 C0"));
        QVERIFY(sim_->stats().stub_running);
        QCOMPARE(sim_->stats().stub_starts, 1);
    }

    // The shipped stub's start-up on the ESP32 and ESP32-S2 sets UART0's divider from the ROM's
    // UartDev.baud_rate, the rate the ROM auto-bauded to: a stub uploaded after the ROM was moved
    // to 921600 greets at 115200. The later families' stub keeps the divider the ROM left.
    void stub_start_up_sets_the_divider_data() {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<std::uint32_t>("greets_at");
        QTest::newRow("ESP32") << "ESP32-D0WD-V3 (revision v3.0)" << 115200u;
        QTest::newRow("ESP32-S2") << "ESP32-S2 (revision v0.0)" << 115200u;
        QTest::newRow("ESP32-S3") << "ESP32-S3 (QFN56) (revision v0.2)" << 921600u;
        QTest::newRow("ESP32-C3") << "ESP32-C3 (QFN32) (revision v0.4)" << 921600u;
        QTest::newRow("ESP32-C6") << "ESP32-C6FH8 (QFN32)" << 921600u;
    }
    void stub_start_up_sets_the_divider() {
        QFETCH(QString, chip);
        QFETCH(std::uint32_t, greets_at);
        SimConfig config = byte_exact();
        QVERIFY(set_chip_description(config, chip));
        _start(config);
        QVERIFY(!ask(port_, request(OP_CHANGE_BAUD, u32s({921600, 0}))).isEmpty());
        QVERIFY(port_.set_baud(921600));
        QCOMPARE(sim_->stats().baud, 921600u);
        const QByteArray code(64, char(0x5A));
        QVERIFY(!ask(port_, request(OP_MEM_BEGIN, u32s({64, 1, 0x1800, 0x40080000}))).isEmpty());
        QVERIFY(!ask(port_, data_request(OP_MEM_DATA, code, 0)).isEmpty());
        port_.send_frame(request(OP_MEM_END, u32s({0, 0x40080010})));
        const auto frames = port_.frames(2, 1000ms);
        QVERIFY(!frames.empty()); // the ROM's reply, at the rate the ROM was moved to
        QCOMPARE(frames.size() == 2 && frames[1] == "OHAI", greets_at == 921600u);
        QVERIFY(sim_->stats().stub_running);
        QCOMPARE(sim_->stats().baud, greets_at);
        QVERIFY(port_.set_baud(greets_at));
        QVERIFY(read_reg(port_, 0x40001000) != 0xFFFFFFFFu);
    }

    void mem_end_outside_the_upload_starts_nothing() {
        _start();
        QVERIFY(matches(ask(port_, request(OP_MEM_BEGIN, u32s({4, 1, 0x1800, 0x40080000}))),
                        "01 05 04 00 ?? ?? ?? ?? 00 00 00 00"));
        ask(port_, data_request(OP_MEM_DATA, hex("01 02 03 04"), 0));
        port_.send_frame(request(OP_MEM_END, u32s({0, 0x400A902C})));
        QCOMPARE(port_.frames(2, 500ms).size(), std::size_t(1)); // the reply, no greeting
        QVERIFY(!sim_->stats().stub_running);
        QCOMPARE(read_reg(port_, 0x40001000, 400ms), 0xFFFFFFFFu); // the chip went off into nowhere
    }

    // ---- streaming reads -----------------------------------------------------------------------

    void stub_read_flash_data() {
        QTest::addColumn<std::uint32_t>("offset");
        QTest::addColumn<std::uint32_t>("length");
        QTest::addColumn<std::uint32_t>("packet");
        QTest::newRow("8 KiB in two 4 KiB frames") << 0x1000u << 8192u << 4096u;
        QTest::newRow("length not a multiple of the packet") << 0x3F0000u << 5000u << 4096u;
        QTest::newRow("small packets") << 0x10u << 200u << 64u;
    }

    void stub_read_flash() {
        QFETCH(std::uint32_t, offset);
        QFETCH(std::uint32_t, length);
        QFETCH(std::uint32_t, packet);
        SimConfig config = byte_exact();
        config.seed = 7; // noise: C0 and DB bytes in the data get escaped
        _start(config);
        QVERIFY(start_stub(port_));
        const QByteArray want = sim_->flash().mid(int(offset), int(length));
        QVERIFY(want.contains(char(0xC0)) || length < 1000);

        port_.send_frame(request(OP_READ_FLASH, u32s({offset, length, packet, 64})));
        auto f = port_.frames(2);
        QCOMPARE(f.size(), std::size_t(2));
        QVERIFY(matches(f[0], "01 D2 02 00 00 00 00 00 00 00"));
        QByteArray got = f[1];
        while (std::uint32_t(got.size()) < length) {
            QCOMPARE(std::uint32_t(f.back().size()), packet);
            // Lock-step: nothing more until this frame is acknowledged.
            QVERIFY(port_.frames(1, 150ms).empty());
            port_.send_frame(le32(std::uint32_t(got.size())));
            f = port_.frames(1);
            QCOMPARE(f.size(), std::size_t(1));
            got.append(f[0]);
        }
        QCOMPARE(got.size(), want.size());
        QVERIFY(got == want);
        port_.send_frame(le32(length));
        f = port_.frames(1);
        QCOMPARE(f.size(), std::size_t(1));
        QCOMPARE(f[0], md5(want));                          // the final digest
        QCOMPARE(read_reg(port_, 0x40001000), 0x00F01D83u); // back to commands
    }

    void stub_read_ends_early_on_a_malformed_ack() {
        SimConfig config = byte_exact();
        config.seed = 3;
        _start(config);
        QVERIFY(start_stub(port_));
        port_.send_frame(request(OP_READ_FLASH, u32s({0, 16384, 4096, 1})));
        auto f = port_.frames(2);
        QCOMPARE(f.size(), std::size_t(2));
        port_.send_frame(hex("00 10 00")); // 3 bytes: not an acknowledgement
        f = port_.frames(1);
        QCOMPARE(f.size(), std::size_t(1));
        QCOMPARE(f[0], md5(sim_->flash().left(4096))); // digest of what was sent
    }

    // ---- writes --------------------------------------------------------------------------------

    void rom_write_erases_touched_sectors_only() {
        SimConfig config = byte_exact();
        config.seed = 11;
        _start(config);
        const QByteArray before = sim_->flash();
        QVERIFY(matches(ask(port_, request(OP_SPI_ATTACH, u32s({0, 0}))),
                        "01 0D 04 00 ?? ?? ?? ?? 00 00 00 00"));
        // 1.5 KiB at 0x1800 in two 1 KiB blocks: sector 0x1000 is erased, 0x0 and 0x2000 not.
        QVERIFY(rom_status(ask(port_, request(OP_FLASH_BEGIN, u32s({0x600, 2, 0x400, 0x1800})))) ==
                hex("00 00 00 00"));
        const QByteArray image = QByteArray(0x400, char(0x12)) + QByteArray(0x200, char(0x34));
        QVERIFY(rom_status(ask(port_, data_request(OP_FLASH_DATA, image.left(0x400), 0))) ==
                hex("00 00 00 00"));
        QByteArray last = image.mid(0x400) + QByteArray(0x200, char(0xFF)); // padded
        QVERIFY(rom_status(ask(port_, data_request(OP_FLASH_DATA, last, 1))) == hex("00 00 00 00"));
        const QByteArray after = sim_->flash();
        QVERIFY(after.left(0x1000) == before.left(0x1000));
        QVERIFY(after.mid(0x1000, 0x800) == QByteArray(0x800, char(0xFF)));
        QVERIFY(after.mid(0x1800, 0x600) == image);
        QVERIFY(after.mid(0x1E00, 0x200) == QByteArray(0x200, char(0xFF)));
        QVERIFY(after.mid(0x2000) == before.mid(0x2000));
        // MD5 through the ROM agrees.
        const QByteArray reply = ask(port_, request(OP_MD5, u32s({0x1800, 0x600, 0, 0})));
        QCOMPARE(reply.mid(8, 32), md5(image).toHex());
    }

    void rom_refuses_blocks_above_1k() {
        _start();
        ask(port_, request(OP_SPI_ATTACH, u32s({0, 0})));
        ask(port_, request(OP_FLASH_BEGIN, u32s({0x800, 1, 0x800, 0})));
        QCOMPARE(rom_status(ask(port_, data_request(OP_FLASH_DATA, QByteArray(0x800, 'x'), 0))),
                 hex("01 05 00 00"));
    }

    void compressed_write_data() {
        QTest::addColumn<QString>("personality");
        QTest::addColumn<int>("block");
        QTest::newRow("ROM, 1 KiB blocks") << "rom" << 0x400;
        QTest::newRow("stub, 16 KiB blocks") << "stub" << 0x4000;
    }

    void compressed_write() {
        QFETCH(QString, personality);
        QFETCH(int, block);
        _start();
        const bool rom = personality == "rom";
        if (rom) {
            ask(port_, request(OP_SPI_ATTACH, u32s({0, 0})));
        } else {
            QVERIFY(start_stub(port_));
        }
        QByteArray image;
        for (int i = 0; i < 100000; ++i) {
            image.append(char((i * 7) ^ (i >> 5)));
        }
        const QByteArray z = qCompress(image, 9).mid(4); // drop Qt's length prefix: a zlib stream
        const std::uint32_t blocks = std::uint32_t((z.size() + block - 1) / block);
        const std::uint32_t announced = rom ? std::uint32_t((image.size() + 0x3FF) / 0x400 * 0x400)
                                            : std::uint32_t(image.size());
        const QByteArray ok = rom ? hex("00 00 00 00") : hex("00 00");
        auto status = [&](const QByteArray& r) {
            return rom ? rom_status(r) : stub_status(r);
        };
        QCOMPARE(status(ask(port_, request(OP_DEFL_BEGIN, u32s({announced, blocks,
                                                                std::uint32_t(block), 0x10000})))),
                 ok);
        for (std::uint32_t s = 0; s < blocks; ++s) {
            QCOMPARE(
                status(ask(port_, data_request(OP_DEFL_DATA, z.mid(int(s) * block, block), s))),
                ok);
        }
        if (!rom) {
            QCOMPARE(status(ask(port_, request(OP_DEFL_END, le32(1)))), ok);
        }
        QVERIFY(sim_->flash().mid(0x10000, image.size()) == image);
    }

    void stub_write_then_end_reports_status() {
        _start();
        QVERIFY(start_stub(port_));
        const QByteArray image(0x5000, char(0x42)); // one full and one short block
        QCOMPARE(
            stub_status(ask(port_, request(OP_FLASH_BEGIN, u32s({0x5000, 2, 0x4000, 0x8000})))),
            hex("00 00"));
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, image.left(0x4000), 0))),
                 hex("00 00"));
        // FLASH_END before the last block: data still expected.
        QCOMPARE(stub_status(ask(port_, request(OP_FLASH_END, le32(1)))), hex("C0 00"));
        QCOMPARE(
            stub_status(ask(port_, request(OP_FLASH_BEGIN, u32s({0x5000, 2, 0x4000, 0x8000})))),
            hex("00 00"));
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, image.left(0x4000), 0))),
                 hex("00 00"));
        const QByteArray last = image.mid(0x4000) + QByteArray(0x3000, char(0xFF));
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, last, 1))), hex("00 00"));
        QCOMPARE(stub_status(ask(port_, request(OP_FLASH_END, le32(1)))), hex("00 00"));
        QVERIFY(sim_->flash().mid(0x8000, 0x5000) == image);
        QVERIFY(sim_->flash().mid(0xD000, 0x1000) == QByteArray(0x1000, char(0xFF)));
        const QByteArray reply = ask(port_, request(OP_MD5, u32s({0x8000, 0x5000, 0, 0})));
        QCOMPARE(reply.mid(8, 16), md5(image));
    }

    // Ahead of a write the stub erases up to and including the sector the data ends in: a 64 KiB
    // block where the erase is block-aligned and a whole block of the announced range remains,
    // a sector otherwise. The new stub leaves a unit that is blank already; the legacy one does
    // not.
    void stub_erases_ahead_of_writes_data() {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<bool>("blank_before");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("announced");
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("erased_to"); // the flash is 0xFF from the data's end to here
        QTest::addColumn<int>("sectors");
        QTest::newRow("a block where a block remains")
            << false << false << 0x10000 << 0x14000 << 0x4000 << 0x20000 << 16;
        QTest::newRow("sectors where less than a block remains")
            << false << false << 0x10000 << 0x8000 << 0x4000 << 0x14000 << 4;
        QTest::newRow("sectors up to the next block")
            << false << false << 0x11000 << 0x20000 << 0x4000 << 0x15000 << 4;
        QTest::newRow("the sector the write ends in")
            << false << false << 0x11000 << 0x1800 << 0x1800 << 0x13000 << 2;
        QTest::newRow("new stub: a blank block is left alone")
            << false << true << 0x10000 << 0x14000 << 0x4000 << 0x20000 << 0;
        QTest::newRow("legacy stub: a blank block is erased")
            << true << true << 0x10000 << 0x14000 << 0x4000 << 0x20000 << 16;
    }

    void stub_erases_ahead_of_writes() {
        QFETCH(bool, legacy);
        QFETCH(bool, blank_before);
        QFETCH(int, offset);
        QFETCH(int, announced);
        QFETCH(int, written);
        QFETCH(int, erased_to);
        QFETCH(int, sectors);
        SimConfig config;
        config.seed = 9;
        config.legacy_stub = legacy;
        _start(config);
        if (blank_before) {
            QByteArray flash = sim_->flash();
            flash.replace(0x10000, 0x10000, QByteArray(0x10000, char(0xFF)));
            sim_->set_flash(flash);
        }
        QVERIFY(start_stub(port_));
        const QByteArray before = sim_->flash();
        const std::int64_t erased_before = sim_->stats().sectors_erased;
        const std::uint32_t blocks = std::uint32_t((announced + 0x3FFF) / 0x4000);
        QCOMPARE(
            stub_status(ask(port_, request(OP_FLASH_BEGIN, u32s({std::uint32_t(announced), blocks,
                                                                 0x4000, std::uint32_t(offset)})))),
            hex("00 00"));
        const QByteArray data(written, char(0x42));
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, data, 0))), hex("00 00"));
        // The next command waits for the erase and the write.
        QCOMPARE(read_reg(port_, 0x40001000), 0x00F01D83u);
        const QByteArray after = sim_->flash();
        QVERIFY(after.mid(offset, written) == data);
        const int end = offset + written;
        QVERIFY(after.mid(end, erased_to - end) == QByteArray(erased_to - end, char(0xFF)));
        QVERIFY(after.left(offset) == before.left(offset));
        QVERIFY(after.mid(erased_to) == before.mid(erased_to));
        QCOMPARE(sim_->stats().sectors_erased - erased_before, std::int64_t(sectors));
    }

    void stub_erase_commands() {
        SimConfig config = byte_exact();
        config.seed = 5;
        _start(config);
        QVERIFY(start_stub(port_));
        const QByteArray before = sim_->flash();
        QCOMPARE(stub_status(ask(port_, request(OP_ERASE_REGION, u32s({0x3000, 0x2000})))),
                 hex("00 00"));
        QByteArray f = sim_->flash();
        QVERIFY(f.mid(0x3000, 0x2000) == QByteArray(0x2000, char(0xFF)));
        QVERIFY(f.left(0x3000) == before.left(0x3000) && f.mid(0x5000) == before.mid(0x5000));
        port_.send_frame(request(OP_ERASE_FLASH, {}));
        QCOMPARE(stub_status(port_.frames(1, 10s).at(0)), hex("00 00"));
        QVERIFY(sim_->flash() == QByteArray(4 * 1024 * 1024, char(0xFF)));
    }

    void legacy_stub_sends_the_header_before_a_long_erase() {
        SimConfig config = byte_exact();
        config.legacy_stub = true;
        config.erase_time_per_sector = std::chrono::microseconds(1000); // 4 MiB: about a second
        _start(config);
        QVERIFY(start_stub(port_));
        port_.send_frame(request(OP_ERASE_FLASH, {}));
        // The header comes at once; the status and the closing END only after the erase.
        const QByteArray head = port_.read(9, 3000ms, 100ms);
        QVERIFY2(matches(head, "C0 01 D0 02 00 00 00 00 00"), head.toHex(' ').constData());
        QVERIFY(matches(port_.read(3, 5000ms), "00 00 C0"));
    }

    // ---- registers -----------------------------------------------------------------------------

    void spi_commands_through_registers_data() {
        QTest::addColumn<std::uint32_t>("flash_size");
        QTest::addColumn<std::uint32_t>("jedec");
        QTest::addColumn<std::uint32_t>("user");
        QTest::addColumn<std::uint32_t>("user1");
        QTest::addColumn<std::uint32_t>("user2");
        QTest::addColumn<std::uint32_t>("addr");
        QTest::addColumn<std::uint32_t>("miso_dlen");
        QTest::addColumn<std::uint32_t>("expected");
        const std::uint32_t mib = 1024 * 1024;
        // RDID as the reference's sequence (7.5) does it: COMMAND | MISO, 24 bits in.
        QTest::newRow("RDID, 4 MiB, default Winbond id")
            << 4 * mib << 0u << 0x90000000u << 0u << 0x7000009Fu << 0u << 23u << 0x001640EFu;
        QTest::newRow("RDID, 16 MiB, default Winbond id")
            << 16 * mib << 0u << 0x90000000u << 0u << 0x7000009Fu << 0u << 23u << 0x001840EFu;
        QTest::newRow("RDID, configured GigaDevice id")
            << 4 * mib << 0x001640C8u << 0x90000000u << 0u << 0x7000009Fu << 0u << 23u
            << 0x001640C8u;
        // SFDP: 24-bit address (left-aligned on the ESP32), 8 dummy cycles, 32 bits in.
        QTest::newRow("SFDP signature") << 4 * mib << 0u << 0xF0000000u << 0x5C000007u
                                        << 0x7000005Au << 0u << 31u << 0x50444653u;
        QTest::newRow("RDSR: status 0")
            << 4 * mib << 0u << 0x90000000u << 0u << 0x70000005u << 0u << 7u << 0u;
    }

    void spi_commands_through_registers() {
        QFETCH(std::uint32_t, flash_size);
        QFETCH(std::uint32_t, jedec);
        QFETCH(std::uint32_t, user);
        QFETCH(std::uint32_t, user1);
        QFETCH(std::uint32_t, user2);
        QFETCH(std::uint32_t, addr);
        QFETCH(std::uint32_t, miso_dlen);
        QFETCH(std::uint32_t, expected);
        SimConfig config = byte_exact();
        config.flash_size = flash_size;
        config.jedec_id = jedec;
        _start(config);
        auto write = [&](std::uint32_t a, std::uint32_t v) {
            return rom_status(ask(port_, request(OP_WRITE_REG, u32s({a, v, 0xFFFFFFFF, 0})))) ==
                   hex("00 00 00 00");
        };
        QVERIFY(write(0x3FF4202C, miso_dlen));
        QVERIFY(write(0x3FF4201C, user));
        QVERIFY(write(0x3FF42020, user1));
        QVERIFY(write(0x3FF42024, user2));
        QVERIFY(write(0x3FF42004, addr));
        QVERIFY(write(0x3FF42080, 0));
        QVERIFY(write(0x3FF42000, 0x00040000));              // CMD.USR: run it
        QCOMPARE(read_reg(port_, 0x3FF42000) & 0x40000, 0u); // done at once
        QCOMPARE(read_reg(port_, 0x3FF42080), expected);
    }

    void uart_divider_follows_crystal_and_baud_data() {
        QTest::addColumn<int>("crystal");
        QTest::addColumn<qint32>("baud");
        QTest::addColumn<std::uint32_t>("divider");
        // The reference's examples (7.4): integer part in bits 19:0, sixteenths above.
        QTest::newRow("40 MHz at 115200") << 40 << 115200 << 0x0040015Bu;
        QTest::newRow("26 MHz at 115200") << 26 << 115200 << 0x00B000E1u;
        QTest::newRow("40 MHz, ROM locked to 230400") << 40 << 230400 << 0x00A000ADu;
    }

    void uart_divider_follows_crystal_and_baud() {
        QFETCH(int, crystal);
        QFETCH(qint32, baud);
        QFETCH(std::uint32_t, divider);
        SimConfig config = byte_exact();
        config.crystal_mhz = crystal;
        _start(config);
        QVERIFY(port_.set_baud(baud));
        QCOMPARE(read_reg(port_, 0x3FF40014), divider);
    }

    void chip_description_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("possible");
        QTest::newRow("default") << "ESP32-D0WD-V3 (revision v3.0)" << true;
        QTest::newRow("v3.1") << "ESP32-D0WD-V3 (revision v3.1)" << true;
        QTest::newRow("PICO-D4 v1.0") << "ESP32-PICO-D4 (revision v1.0)" << true;
        QTest::newRow("single core") << "ESP32-S0WD (revision v1.0)" << true;
        QTest::newRow("V3 name with a v1 revision") << "ESP32-D0WD-V3 (revision v1.0)" << false;
        QTest::newRow("a part no family has") << "ESP32-C3 (QFN99) (revision v0.4)" << false;
        QTest::newRow("revision past the field") << "ESP32-S3 (QFN56) (revision v4.0)" << false;
    }

    // Each family answers with its own registers: detection word, eFuse BLOCK1 (MAC and the
    // package and revision words), GET_SECURITY_INFO and the ROM's FLASH_BEGIN length.
    void family_personality_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<quint32>("magic");
        QTest::addColumn<quint32>("mac_reg");
        QTest::addColumn<int>("security_body"); // -1: the ROM does not know the command
        QTest::addColumn<quint32>("chip_id");
        QTest::addColumn<bool>("flash_begin_16");
        QTest::newRow("ESP32") << "ESP32-D0WD-V3 (revision v3.0)" << 0x00F01D83u << 0x3FF5A004u
                               << -1 << 0u << true;
        QTest::newRow("ESP32-S2") << "ESP32-S2FH4 (revision v1.0)" << 0x000007C6u << 0x3F41A044u
                                  << 12 << 0u << false;
        QTest::newRow("ESP32-S3") << "ESP32-S3 (QFN56) (revision v0.2)" << 0x00000009u
                                  << 0x60007044u << 20 << 9u << false;
        QTest::newRow("ESP32-C3") << "ESP32-C3 (QFN32) (revision v0.4)" << 0x1B31506Fu
                                  << 0x60008844u << 20 << 5u << false;
        QTest::newRow("ESP32-C6") << "ESP32-C6FH4 (QFN32) (revision v0.2)" << 0x2CE0806Fu
                                  << 0x600B0844u << 20 << 13u << false;
    }

    void family_personality() {
        QFETCH(QString, description);
        QFETCH(quint32, magic);
        QFETCH(quint32, mac_reg);
        QFETCH(int, security_body);
        QFETCH(quint32, chip_id);
        QFETCH(bool, flash_begin_16);
        SimConfig config = byte_exact();
        config.mac = QByteArray::fromHex("6055f97e7bc0");
        QVERIFY(set_chip_description(config, description));
        QCOMPARE(orvanta::sim::chip_description(config), description);
        _start(config);
        QCOMPARE(read_reg(port_, 0x40001000), magic);
        if (security_body < 0) {
            QCOMPARE(read_reg(port_, mac_reg), 0x7E7BC0u | 0xF9000000u); // ESP32: bytes 2-5
        } else {
            QCOMPARE(read_reg(port_, mac_reg), 0xF97E7BC0u);
            QCOMPARE(read_reg(port_, mac_reg + 4), 0x00006055u);
            QCOMPARE(read_reg(port_, mac_reg + 12), config.block1_word3);
            QCOMPARE(read_reg(port_, mac_reg + 20), config.block1_word5);
        }
        const QByteArray info = ask(port_, request(0x14, {}));
        if (security_body < 0) {
            QCOMPARE(rom_status(info).left(1), hex("01"));
        } else {
            QCOMPARE(info.size(), 8 + security_body + 4);
            QCOMPARE(rom_status(info), hex("00 00 00 00"));
            if (security_body >= 20)
                QCOMPARE(le32_at(info, 8 + 12), chip_id);
        }
        ask(port_, request(OP_SPI_ATTACH, u32s({0, 0})));
        const QByteArray begin16 = ask(port_, request(OP_FLASH_BEGIN, u32s({0x1000, 1, 0x400, 0})));
        QCOMPARE(rom_status(begin16).left(1), flash_begin_16 ? hex("00") : hex("01"));
        const QByteArray begin20 =
            ask(port_, request(OP_FLASH_BEGIN, u32s({0x1000, 1, 0x400, 0, 0})));
        QCOMPARE(rom_status(begin20).left(1), hex("00"));
    }

    // The chip's own USB port goes away when the chip resets (here: the host closes it) and
    // comes back under the same name.
    void native_port_comes_back() {
        QTemporaryDir dir;
        SimConfig config = byte_exact();
        QVERIFY(set_chip_description(config, "ESP32-C3 (QFN32) (revision v0.4)"));
        config.link = SimLink::UsbSerialJtag;
        config.symlink_path = dir.filePath("ttyACM0");
        _start(config);
        QCOMPARE(read_reg(port_, 0x40001000), 0x1B31506Fu);
        port_.close();
        QTRY_COMPARE(sim_->stats().port_drops, 1);
        QTRY_VERIFY(sim_->stats().port_present);
        QVERIFY(QFileInfo::exists(sim_->port_path()));
        QVERIFY2(port_.open(sim_->port_path()), qPrintable(port_.port().errorString()));
        QCOMPARE(read_reg(port_, 0x40001000), 0x1B31506Fu);
        QCOMPARE(sim_->stats().resets, 1);
    }

    // A system that notices the reset late still lists the old port for a while: it opens,
    // but nothing answers on it, and it goes away with the handle open on it.
    void native_port_dropped_late() {
        QTemporaryDir dir;
        SimConfig config = byte_exact();
        QVERIFY(set_chip_description(config, "ESP32-C3 (QFN32) (revision v0.4)"));
        config.link = SimLink::UsbSerialJtag;
        config.symlink_path = dir.filePath("ttyACM0");
        config.port_gap = 100ms;
        config.port_drop_delay = 1000ms;
        _start(config);
        QCOMPARE(read_reg(port_, 0x40001000), 0x1B31506Fu);
        port_.close();
        QVERIFY2(port_.open(sim_->port_path()), qPrintable(port_.port().errorString()));
        QCOMPARE(read_reg(port_, 0x40001000, 200ms), 0xFFFFFFFFu);
        QTRY_COMPARE(sim_->stats().port_drops, 1);
        // The handle died with the old port.
        QVERIFY(!port_.port().waitForReadyRead(200) && port_.error() != QSerialPort::TimeoutError);
        port_.close();
        QTRY_VERIFY(sim_->stats().port_present);
        QVERIFY2(port_.open(sim_->port_path()), qPrintable(port_.port().errorString()));
        QCOMPARE(read_reg(port_, 0x40001000), 0x1B31506Fu);
    }

    void native_link_needs_a_stable_name() {
        SimConfig config = byte_exact();
        config.link = SimLink::UsbOtg;
        Esp32Simulator sim(config);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, sim.start());
    }

    // Over USB-Serial/JTAG the RTC watchdog resets the chip in the loader unless the host
    // turns it off and lets the super watchdog feed itself, each behind its write key.
    void watchdog_over_usb_serial_jtag_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("quieted");
        QTest::addColumn<quint32>("config0");
        QTest::addColumn<quint32>("wprotect");
        QTest::addColumn<quint32>("swd_conf");
        QTest::addColumn<quint32>("swd_wprotect");
        QTest::addColumn<quint32>("swd_key");
        QTest::addColumn<quint32>("auto_feed");
        QTest::newRow("S3 left running")
            << "ESP32-S3 (QFN56) (revision v0.2)" << false << 0x60008098u << 0x600080B0u
            << 0x600080B4u << 0x600080B8u << 0x8F1D312Au << 0x80000000u;
        QTest::newRow("S3 quieted")
            << "ESP32-S3 (QFN56) (revision v0.2)" << true << 0x60008098u << 0x600080B0u
            << 0x600080B4u << 0x600080B8u << 0x8F1D312Au << 0x80000000u;
        QTest::newRow("C3 quieted")
            << "ESP32-C3 (QFN32) (revision v0.4)" << true << 0x60008090u << 0x600080A8u
            << 0x600080ACu << 0x600080B0u << 0x8F1D312Au << 0x80000000u;
        QTest::newRow("C6 quieted")
            << "ESP32-C6 (QFN40) (revision v0.1)" << true << 0x600B1C00u << 0x600B1C18u
            << 0x600B1C1Cu << 0x600B1C20u << 0x50D83AA1u << 0x00040000u;
    }

    void watchdog_over_usb_serial_jtag() {
        QFETCH(QString, description);
        QFETCH(bool, quieted);
        QFETCH(quint32, config0);
        QFETCH(quint32, wprotect);
        QFETCH(quint32, swd_conf);
        QFETCH(quint32, swd_wprotect);
        QFETCH(quint32, swd_key);
        QFETCH(quint32, auto_feed);
        QTemporaryDir dir;
        SimConfig config = byte_exact();
        QVERIFY(set_chip_description(config, description));
        config.link = SimLink::UsbSerialJtag;
        config.symlink_path = dir.filePath("ttyACM0");
        config.watchdog_after_commands = 12;
        _start(config);
        auto write = [&](std::uint32_t a, std::uint32_t v, std::uint32_t mask = 0xFFFFFFFF) {
            return rom_status(ask(port_, request(OP_WRITE_REG, u32s({a, v, mask, 0}))));
        };
        if (quieted) {
            // Without the key the configuration keeps its value.
            QCOMPARE(write(config0, 0), hex("00 00 00 00"));
            QVERIFY(read_reg(port_, config0) & 0x80000000u);
            write(wprotect, 0x50D83AA1);
            write(config0, 0);
            write(wprotect, 0);
            write(swd_wprotect, swd_key);
            write(swd_conf, auto_feed, auto_feed);
            write(swd_wprotect, 0);
            QCOMPARE(read_reg(port_, config0), 0u);
            QCOMPARE(read_reg(port_, swd_conf) & auto_feed, auto_feed);
        }
        for (int i = 0; i < 12; ++i)
            read_reg(port_, 0x40001000, 500ms);
        const std::uint32_t last = read_reg(port_, 0x40001000, 500ms);
        QCOMPARE(last == 0xFFFFFFFFu, !quieted);
        QCOMPARE(sim_->stats().watchdog_resets, quieted ? 0 : 1);
        if (!quieted)
            QTRY_COMPARE(sim_->stats().port_drops, 1);
    }

    // The ROM's USB-OTG stack takes MEM_DATA blocks of 2 KiB at most, and download mode over it
    // forces itself on the next reset until RTC_CNTL_OPTION1 bit 0 is cleared.
    void usb_otg_limits_and_force_download_data() {
        QTest::addColumn<bool>("clear");
        QTest::newRow("bit left set") << false;
        QTest::newRow("bit cleared") << true;
    }

    void usb_otg_limits_and_force_download() {
        QFETCH(bool, clear);
        QTemporaryDir dir;
        SimConfig config = byte_exact();
        QVERIFY(set_chip_description(config, "ESP32-S3 (QFN56) (revision v0.2)"));
        config.link = SimLink::UsbOtg;
        config.symlink_path = dir.filePath("ttyACM0");
        _start(config);
        QCOMPARE(
            rom_status(ask(port_, request(OP_MEM_BEGIN, u32s({0x1000, 2, 0x800, 0x40380000})))),
            hex("00 00 00 00"));
        QCOMPARE(
            rom_status(ask(port_, data_request(OP_MEM_DATA, QByteArray(0x801, 'a'), 0))).left(1),
            hex("01"));
        QCOMPARE(rom_status(ask(port_, data_request(OP_MEM_DATA, QByteArray(0x800, 'a'), 0))),
                 hex("00 00 00 00"));
        QCOMPARE(read_reg(port_, 0x6000812C) & 1u, 1u);
        if (clear)
            ask(port_, request(OP_WRITE_REG, u32s({0x6000812C, 0, 1, 0})));
        port_.close();
        QTRY_COMPARE(sim_->stats().resets, 1);
        QCOMPARE(sim_->stats().forced_download_resets, clear ? 0 : 1);
    }

    void chip_description() {
        QFETCH(QString, description);
        QFETCH(bool, possible);
        SimConfig config = byte_exact();
        QCOMPARE(orvanta::sim::chip_description(config), QString("ESP32-D0WD-V3 (revision v3.0)"));
        QCOMPARE(set_chip_description(config, description), possible);
        if (!possible) {
            return;
        }
        QCOMPARE(orvanta::sim::chip_description(config), description);
        _start(config);
        // The words a client decodes are the ones on the wire.
        QCOMPARE(read_reg(port_, 0x3FF5A00C), config.efuse_word3);
        QCOMPARE(read_reg(port_, 0x3FF5A014), config.efuse_word5);
        QCOMPARE(read_reg(port_, 0x3FF6607C), config.apb_ctl_date);
    }

    // ---- baud, reset ---------------------------------------------------------------------------

    // Every ROM, and every stub but the S3's, sends the flash 24-bit addresses: on a 32 MiB
    // flash the chip's own digest of the block at 16 MiB is that of the block at 0, as on the
    // real chips, so only the client can keep a backup from repeating its lower half.
    void flash_above_16_mb_wraps_where_addresses_are_24_bits_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("stub");
        QTest::addColumn<bool>("wraps");
        QTest::newRow("ESP32 stub") << "ESP32-D0WD-V3 (revision v3.0)" << true << true;
        QTest::newRow("C3 ROM") << "ESP32-C3 (QFN32) (revision v0.4)" << false << true;
        QTest::newRow("S3 ROM") << "ESP32-S3 (QFN56) (revision v0.2)" << false << true;
        QTest::newRow("S3 stub, 4-byte addresses")
            << "ESP32-S3 (QFN56) (revision v0.2)" << true << false;
    }
    void flash_above_16_mb_wraps_where_addresses_are_24_bits() {
        QFETCH(QString, description);
        QFETCH(bool, stub);
        QFETCH(bool, wraps);
        constexpr std::uint32_t MIB16 = 16 * 1024 * 1024;
        SimConfig config;
        QVERIFY(set_chip_description(config, description));
        config.flash_size = 2 * MIB16;
        QByteArray content(MIB16 + 4096, char(0xFF));
        content.replace(0, 4, "low!");
        content.replace(MIB16, 4, "high");
        config.flash_content = content;
        _start(config);
        if (stub) {
            QVERIFY(start_stub(port_));
        } else {
            QVERIFY(ask(port_, request(OP_SPI_ATTACH, u32s({0, 0}))).size() > 0);
        }
        ask(port_, request(0x0B, u32s({0, 2 * MIB16, 0x10000, 0x1000, 0x100, 0xFFFF})));
        const QByteArray reply = ask(port_, request(OP_MD5, u32s({MIB16, 4096, 0, 0})));
        const QByteArray block = content.mid(wraps ? 0 : int(MIB16), 4096);
        const QByteArray want = stub ? md5(block) : md5(block).toHex();
        QVERIFY2(reply.mid(8, want.size()) == want, qPrintable(reply.toHex()));
    }

    void baud_change_data() {
        QTest::addColumn<QString>("personality");
        QTest::addColumn<bool>("host_follows");
        QTest::newRow("ROM, host follows") << "rom" << true;
        QTest::newRow("ROM, host stays at 115200") << "rom" << false;
        QTest::newRow("stub, host follows") << "stub" << true;
        QTest::newRow("stub, host stays at 115200") << "stub" << false;
    }

    void baud_change() {
        QFETCH(QString, personality);
        QFETCH(bool, host_follows);
        _start();
        const bool rom = personality == "rom";
        if (!rom) {
            QVERIFY(start_stub(port_));
        }
        const QByteArray reply =
            ask(port_, request(OP_CHANGE_BAUD, u32s({921600, rom ? 0u : 115200u})));
        QVERIFY(matches(reply, rom ? "01 0F 04 00 ?? ?? ?? ?? 00 00 00 00"
                                   : "01 0F 02 00 00 00 00 00 00 00"));
        QCOMPARE(sim_->stats().baud, 921600u);
        if (host_follows) {
            QVERIFY(port_.set_baud(921600));
            QCOMPARE(read_reg(port_, 0x40001000), 0x00F01D83u);
            if (rom) { // the divider follows the rate: 40 MHz / 921600 = 43 + 6/16
                QCOMPARE(read_reg(port_, 0x3FF40014), (6u << 20) | 43u);
            }
        } else {
            QCOMPARE(read_reg(port_, 0x40001000, 400ms), 0xFFFFFFFFu); // a garbled line
        }
    }

    void bridge_garbles_above_its_rate_data() {
        QTest::addColumn<QString>("bridge");
        QTest::addColumn<qint32>("baud");
        QTest::addColumn<bool>("carried");
        QTest::newRow("CP2102 at 921600") << "cp2102" << 921600 << true;
        QTest::newRow("CP2102 at 1500000") << "cp2102" << 1500000 << false;
        QTest::newRow("CH340 at 2000000") << "ch340" << 2000000 << true;
        QTest::newRow("CH340 at 3000000") << "ch340" << 3000000 << false;
    }

    void bridge_garbles_above_its_rate() {
        QFETCH(QString, bridge);
        QFETCH(qint32, baud);
        QFETCH(bool, carried);
        SimConfig config = byte_exact();
        config.use_bridge(*bridge_profile(bridge));
        _start(config);
        QVERIFY(start_stub(port_));
        ask(port_, request(OP_CHANGE_BAUD, u32s({std::uint32_t(baud), 115200})));
        QVERIFY(port_.set_baud(baud));
        QCOMPARE(read_reg(port_, 0x40001000, 400ms), carried ? 0x00F01D83u : 0xFFFFFFFFu);
    }

    void chip_timings_keep_the_flash_semantics() {
        // With real timings the stub erases a whole 64 KiB block ahead of its first write
        // there, but never past the announced range.
        SimConfig config = byte_exact();
        config.seed = 9;
        config.chip_timings = true;
        _start(config);
        QVERIFY(start_stub(port_));
        const QByteArray before = sim_->flash();
        const QByteArray data(0x1000, char(0x5A));
        QCOMPARE(
            stub_status(ask(port_, request(OP_FLASH_BEGIN, u32s({0x11000, 17, 0x1000, 0x20000})))),
            hex("00 00"));
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, data, 0))), hex("00 00"));
        const QByteArray f = sim_->flash();
        QVERIFY(f.mid(0x20000, 0x1000) == data);
        QVERIFY(f.mid(0x21000, 0xF000) == QByteArray(0xF000, char(0xFF)));
        QVERIFY(f.left(0x20000) == before.left(0x20000) && f.mid(0x30000) == before.mid(0x30000));
    }

    void rom_locks_to_the_rate_of_its_first_frame() {
        _start();
        QVERIFY(port_.set_baud(230400));
        port_.send(hex(SYNC_WIRE));
        QVERIFY(matches(port_.read(8 * 14), repeat(ROM_SYNC_REPLY, 8)));
        QCOMPARE(sim_->stats().baud, 230400u);
    }

    void boot_banner_on_open_then_sync() {
        SimConfig config = byte_exact();
        config.boot_banner = true;
        _start(config);
        const QByteArray banner = port_.read(1, 2000ms, 100ms);
        QVERIFY(banner.contains("waiting for download"));
        QVERIFY(banner.contains("boot:0x3 (DOWNLOAD_BOOT"));
        port_.send(hex(SYNC_WIRE));
        QVERIFY(matches(port_.read(8 * 14), repeat(ROM_SYNC_REPLY, 8)));
    }

    // A board whose BOOT pin stayed high starts its firmware on every reset: the flash boot's
    // banner and the firmware's log, and no answer to SYNC; the brown-out board resets again and
    // again while the port is open.
    void firmware_boards_data() {
        QTest::addColumn<int>("boot");
        QTest::addColumn<int>("banners");
        QTest::newRow("firmware") << int(SimBoot::Firmware) << 1;
        QTest::newRow("brown-out loop") << int(SimBoot::BrownoutLoop) << 3;
    }
    void firmware_boards() {
        QFETCH(int, boot);
        QFETCH(int, banners);
        SimConfig config = byte_exact();
        config.boot = SimBoot(boot);
        config.boot_loop_period = 100ms;
        _start(config);
        QByteArray heard;
        for (int session = 0; session < 2; ++session) {
            if (session > 0) {
                port_.close();
                QVERIFY(port_.open(sim_->port_path()));
            }
            port_.send(hex(SYNC_WIRE));
            heard.clear();
            const auto deadline = std::chrono::steady_clock::now() + 3s;
            while ((heard.count("rst:0x") < banners || !heard.contains("Pro cpu start")) &&
                   std::chrono::steady_clock::now() < deadline)
                heard += port_.read(1, 500ms, 30ms);
            QVERIFY2(heard.startsWith("ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),"
                                      "boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"),
                     heard.constData());
            QVERIFY(heard.contains("I (312) cpu_start: Pro cpu up."));
            QCOMPARE(int(heard.count("rst:0x")) >= banners, true);
            QCOMPARE(heard.contains("Brownout detector was triggered"), banners > 1);
            QVERIFY(!heard.contains(char(0xC0)));
        }
        if (banners > 1)
            QVERIFY(heard.contains("rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)"));
    }

    // The ROM's boot message comes after the power-on and after each reset the board's wiring
    // makes, just ahead of the first answer; a board without reset wiring never prints one.
    void boot_message_after_each_reset_data() {
        QTest::addColumn<bool>("wiring");
        QTest::newRow("reset wiring") << true;
        QTest::newRow("no reset wiring") << false;
    }
    void boot_message_after_each_reset() {
        QFETCH(bool, wiring);
        SimConfig config;
        config.reset_wiring = wiring;
        _start(config);
        for (int session = 0; session < 2; ++session) {
            if (session > 0) {
                port_.close();
                QVERIFY(port_.open(sim_->port_path()));
            }
            QVERIFY(port_.drain(100ms).isEmpty()); // printed, but read only with the answer
            port_.send(hex(SYNC_WIRE));
            const QByteArray got = port_.read(8 * 14 + 200, 500ms, 100ms);
            QCOMPARE(got.startsWith("ets Jun  8 2016"), wiring);
            QCOMPARE(got.contains("rst:0x1 (POWERON_RESET)"), wiring);
            QVERIFY(got.endsWith(hex(repeat(ROM_SYNC_REPLY, 8))));
        }
        QCOMPARE(sim_->stats().boot_messages, wiring ? 2 : 0);
    }

    // A chip a killed run left in the stub at a raised rate, behind a bridge whose driver
    // clamps a rate above its highest (CP2102) or that garbles it (CH340).
    void stub_left_at_a_rate_behind_a_bridge_data() {
        QTest::addColumn<QString>("bridge");
        QTest::addColumn<int>("chip");
        QTest::addColumn<int>("host");
        QTest::addColumn<bool>("answers");
        QTest::newRow("host at the chip's rate") << "" << 2000000 << 2000000 << true;
        QTest::newRow("CP2102 clamps 2000000 to its 1000000")
            << "cp2102" << 1000000 << 2000000 << true;
        QTest::newRow("CP2102 cannot carry 2000000") << "cp2102" << 2000000 << 2000000 << false;
        QTest::newRow("CH340 garbles 3000000") << "ch340" << 2000000 << 3000000 << false;
    }
    void stub_left_at_a_rate_behind_a_bridge() {
        QFETCH(QString, bridge);
        QFETCH(int, chip);
        QFETCH(int, host);
        QFETCH(bool, answers);
        SimConfig config = byte_exact();
        config.reset_wiring = false;
        config.stub_left_at = std::uint32_t(chip);
        if (!bridge.isEmpty())
            config.use_bridge(*bridge_profile(bridge));
        _start(config);
        QVERIFY(sim_->stats().stub_running);
        QCOMPARE(sim_->stats().stub_starts, 0);
        QVERIFY(port_.set_baud(host));
        port_.send(hex(SYNC_WIRE));
        const QByteArray got = port_.read(8 * 14, 500ms);
        QCOMPARE(matches(got, repeat(STUB_SYNC_REPLY, 8)), answers);
    }

    void closing_the_port_resets_the_board() {
        _start();
        QVERIFY(start_stub(port_));
        ask(port_, request(OP_CHANGE_BAUD, u32s({460800, 115200})));
        QVERIFY(port_.set_baud(460800));
        QVERIFY(sim_->stats().stub_running);
        const int resets = sim_->stats().resets;
        port_.close();
        QTRY_COMPARE(sim_->stats().resets, resets + 1);
        QVERIFY(port_.open(sim_->port_path(), 115200));
        const QByteArray reply = ask(port_, request(OP_READ_REG, le32(0x40001000)));
        QVERIFY(matches(reply, "01 0A 04 00 83 1D F0 00 00 00 00 00")); // ROM trailer again
        const SimStats s = sim_->stats();
        QVERIFY(!s.stub_running);
        QCOMPARE(s.baud, 115200u);
        QVERIFY(s.host_connected);
    }

    void quick_reopen_keeps_the_first_request_data() {
        QTest::addColumn<bool>("line_rate");
        QTest::newRow("line rate off") << false;
        QTest::newRow("line rate on") << true;
    }

    void quick_reopen_keeps_the_first_request() {
        QFETCH(bool, line_rate);
        SimConfig config = byte_exact();
        config.line_rate = line_rate;
        _start(config);
        const int resets = sim_->stats().resets;
        for (int i = 0; i < 20; ++i) {
            // Close, reopen and ask at once: the reset must not eat the new session's bytes.
            port_.close();
            QVERIFY(port_.open(sim_->port_path()));
            if (i % 2 == 0) {
                port_.send(hex(SYNC_WIRE));
                QVERIFY2(matches(port_.read(8 * 14), repeat(ROM_SYNC_REPLY, 8)),
                         qPrintable(QString::number(i)));
            } else {
                QCOMPARE(read_reg(port_, 0x40001000), 0x00F01D83u);
            }
        }
        QTRY_COMPARE(sim_->stats().resets, resets + 20);
    }

    void line_rate_counts_the_wire() {
        SimConfig config = byte_exact();
        config.line_rate = true;
        config.seed = 1;
        _start(config);
        QVERIFY(start_stub(port_));
        ask(port_, request(OP_CHANGE_BAUD, u32s({921600, 115200})));
        QVERIFY(port_.set_baud(921600));
        const SimStats before = sim_->stats();
        port_.send_frame(request(OP_READ_FLASH, u32s({0, 8192, 4096, 1})));
        auto f = port_.frames(2);
        QCOMPARE(f.size(), std::size_t(2));
        port_.send_frame(le32(4096));
        f = port_.frames(1);
        port_.send_frame(le32(8192));
        f = port_.frames(1);
        QCOMPARE(f.at(0), md5(sim_->flash().left(8192)));
        const SimStats after = sim_->stats();
        const auto bytes = after.bytes_to_host - before.bytes_to_host;
        QVERIFY(bytes > 8192 + 12 + 18);
        QCOMPARE(after.wire_seconds_to_host - before.wire_seconds_to_host,
                 double(bytes) * 10 / 921600);
    }

    void line_rate_write_through_the_read_ahead_buffer() {
        SimConfig config = byte_exact();
        config.line_rate = true;
        _start(config);
        port_.send(hex(SYNC_WIRE)); // at 115200: paced too
        QVERIFY(matches(port_.read(8 * 14), repeat(ROM_SYNC_REPLY, 8)));
        QVERIFY(start_stub(port_));
        ask(port_, request(OP_CHANGE_BAUD, u32s({921600, 115200})));
        QVERIFY(port_.set_baud(921600));
        QByteArray block(0x4000, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i) {
            block[i] = char(i * 31 + (i >> 8)); // C0 and DB included: escaped on the wire
        }
        QCOMPARE(stub_status(ask(port_, request(OP_FLASH_BEGIN, u32s({0x8000, 2, 0x4000, 0})))),
                 hex("00 00"));
        const SimStats before = sim_->stats();
        // Two blocks back to back, more than the pty and the simulator's buffer hold together.
        port_.send(slip(data_request(OP_FLASH_DATA, block, 0)) +
                   slip(data_request(OP_FLASH_DATA, block, 1)));
        const auto replies = port_.frames(2, 5000ms);
        QCOMPARE(replies.size(), std::size_t(2));
        QCOMPARE(stub_status(replies[0]), hex("00 00"));
        QCOMPARE(stub_status(replies[1]), hex("00 00"));
        QCOMPARE(stub_status(ask(port_, request(OP_FLASH_END, le32(1)))), hex("00 00"));
        QVERIFY(sim_->flash().left(0x8000) == block + block);
        const SimStats after = sim_->stats();
        const auto bytes = after.bytes_from_host - before.bytes_from_host;
        QVERIFY(bytes > 2 * (0x4000 + 24));
        QCOMPARE(after.wire_seconds_from_host - before.wire_seconds_from_host,
                 double(bytes) * 10 / 921600);
    }

    // ---- faults --------------------------------------------------------------------------------

    void fault_ignore_syncs() {
        _start();
        SimFaults f;
        f.ignore_syncs = 2;
        sim_->set_faults(f);
        for (int i = 0; i < 2; ++i) {
            port_.send(hex(SYNC_WIRE));
            QVERIFY(port_.drain(200ms).isEmpty());
        }
        port_.send(hex(SYNC_WIRE));
        QVERIFY(matches(port_.read(8 * 14), repeat(ROM_SYNC_REPLY, 8)));
        QCOMPARE(sim_->stats().syncs, 3);
    }

    void fault_refuse_stub() {
        _start();
        SimFaults f;
        f.refuse_stub = true;
        sim_->set_faults(f);
        QVERIFY(start_stub(port_, false));
        QVERIFY(!sim_->stats().stub_running);
        // The ROM still answers, with its own trailer.
        QVERIFY(matches(ask(port_, request(OP_READ_REG, le32(0x40001000))),
                        "01 0A 04 00 83 1D F0 00 00 00 00 00"));
    }

    void fault_on_the_byte_stream_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected"); // the READ_REG magic reply as it arrives
        QTest::newRow("drop byte 5") << "drop"
                                     << "C0 01 0A 04 00 1D F0 00 00 00 00 00 C0";
        QTest::newRow("flip byte 5") << "flip"
                                     << "C0 01 0A 04 00 7C 1D F0 00 00 00 00 00 C0";
        QTest::newRow("silent after 5") << "silent"
                                        << "C0 01 0A 04 00";
    }

    void fault_on_the_byte_stream() {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        _start();
        QCOMPARE(read_reg(port_, 0x40001000), 0x00F01D83u); // clean before arming
        SimFaults f;
        (fault == "drop" ? f.drop_byte_at : fault == "flip" ? f.flip_byte_at : f.silent_after) = 5;
        sim_->set_faults(f);
        port_.send(hex("C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0"));
        const QByteArray got = port_.read(14, 500ms);
        QVERIFY2(matches(got, expected), got.toHex(' ').constData());
        // One-shot faults touch one byte; silence lasts.
        const std::uint32_t next = read_reg(port_, 0x40001000, 400ms);
        QCOMPARE(next, fault == "silent" ? 0xFFFFFFFFu : 0x00F01D83u);
    }

    void fault_hangup() {
        _start();
        SimFaults f;
        f.hangup_after = 20;
        sim_->set_faults(f);
        port_.send(hex(SYNC_WIRE));
        const QByteArray got = port_.read(8 * 14, 1000ms);
        QCOMPARE(got.size(), 20);
        QVERIFY(!port_.port().waitForReadyRead(500));
        QCOMPARE(port_.error(), QSerialPort::ReadError);
    }

    void fault_corrupt_read_offset() {
        SimConfig config = byte_exact();
        config.seed = 9;
        _start(config);
        QVERIFY(start_stub(port_));
        SimFaults f;
        f.corrupt_read_offset = 0x1234;
        sim_->set_faults(f);
        const QByteArray truth = sim_->flash().mid(0x1000, 0x1000);
        port_.send_frame(request(OP_READ_FLASH, u32s({0x1000, 0x1000, 0x1000, 1})));
        auto frames = port_.frames(2);
        QCOMPARE(frames.size(), std::size_t(2));
        const QByteArray data = frames[1];
        QCOMPARE(data.size(), truth.size());
        for (int i = 0; i < data.size(); ++i) {
            QCOMPARE(data[i] != truth[i], i == 0x234);
        }
        port_.send_frame(le32(0x1000));
        frames = port_.frames(1);
        QCOMPARE(frames.at(0), md5(truth)); // the digest stays true
        // The ROM-style MD5 of the same range is true as well: the flash is fine.
        QCOMPARE(ask(port_, request(OP_MD5, u32s({0x1000, 0x1000, 0, 0}))).mid(8, 16), md5(truth));
    }

    void fault_refuse_baud() {
        _start();
        SimFaults f;
        f.refuse_baud = 460800;
        sim_->set_faults(f);
        ask(port_, request(OP_CHANGE_BAUD, u32s({460800, 0})));
        QVERIFY(port_.set_baud(460800));
        QCOMPARE(read_reg(port_, 0x40001000, 400ms), 0xFFFFFFFFu);
        // A reset brings the line back; another rate works.
        port_.close();
        QVERIFY(port_.open(sim_->port_path(), 115200));
        ask(port_, request(OP_CHANGE_BAUD, u32s({230400, 0})));
        QVERIFY(port_.set_baud(230400));
        QCOMPARE(read_reg(port_, 0x40001000), 0x00F01D83u);
    }

    void fault_fail_erase() {
        SimConfig config = byte_exact();
        config.seed = 2;
        _start(config);
        QVERIFY(start_stub(port_));
        const QByteArray before = sim_->flash();
        SimFaults f;
        f.fail_erase = true;
        sim_->set_faults(f);
        QCOMPARE(stub_status(ask(port_, request(OP_ERASE_FLASH, {}))), hex("C4 00"));
        QVERIFY(sim_->flash() == before);
    }

    void fault_fail_write_sector_data() {
        QTest::addColumn<QString>("personality");
        QTest::newRow("ROM: the block's reply") << "rom";
        QTest::newRow("new stub: the next command's reply") << "stub";
        QTest::newRow("legacy stub: later blocks, then FLASH_END") << "legacy";
    }

    void fault_fail_write_sector() {
        QFETCH(QString, personality);
        SimConfig config = byte_exact();
        config.legacy_stub = personality == "legacy";
        config.faults.fail_write_sector = 0x2000;
        _start(config);
        const QByteArray block(0x400, char(0x00));
        if (personality == "rom") {
            ask(port_, request(OP_SPI_ATTACH, u32s({0, 0})));
            ask(port_, request(OP_FLASH_BEGIN, u32s({0x3000, 12, 0x400, 0x1000})));
            QCOMPARE(rom_status(ask(port_, data_request(OP_FLASH_DATA, block, 0))),
                     hex("00 00 00 00"));
            for (std::uint32_t s = 1; s < 4; ++s) {
                ask(port_, data_request(OP_FLASH_DATA, block, s));
            }
            // Block 4 is the first one in sector 0x2000.
            QCOMPARE(rom_status(ask(port_, data_request(OP_FLASH_DATA, block, 4))),
                     hex("01 08 00 00"));
            QCOMPARE(sim_->stats().failed_writes, 1);
            return;
        }
        QVERIFY(start_stub(port_));
        const QByteArray big(0x1000, char(0x00));
        QCOMPARE(
            stub_status(ask(port_, request(OP_FLASH_BEGIN, u32s({0x3000, 3, 0x1000, 0x1000})))),
            hex("00 00"));
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, big, 0))), hex("00 00"));
        // The failing block is acknowledged first: the write happens after the reply.
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, big, 1))), hex("00 00"));
        QCOMPARE(stub_status(ask(port_, data_request(OP_FLASH_DATA, big, 2))), hex("C4 00"));
        if (personality == "legacy") {
            QCOMPARE(stub_status(ask(port_, request(OP_FLASH_END, le32(1)))), hex("C8 00"));
        } else { // the new stub reported it once; the write session is still open and short
            QCOMPARE(stub_status(ask(port_, request(OP_FLASH_END, le32(1)))), hex("C0 00"));
        }
        QVERIFY(sim_->flash().mid(0x2000, 0x1000) != big);
    }

    // A transient fault fails only the first writes of its sector: the same write taken
    // again lands.
    void fault_fail_write_sector_times() {
        SimConfig config = byte_exact();
        config.faults.fail_write_sector = 0x2000;
        config.faults.fail_write_times = 1;
        _start(config);
        const QByteArray block(0x400, char(0x00));
        ask(port_, request(OP_SPI_ATTACH, u32s({0, 0})));
        for (const char* status : {"01 08 00 00", "00 00 00 00"}) {
            ask(port_, request(OP_FLASH_BEGIN, u32s({0x400, 1, 0x400, 0x2000})));
            QCOMPARE(rom_status(ask(port_, data_request(OP_FLASH_DATA, block, 0))), hex(status));
        }
        QCOMPARE(sim_->stats().failed_writes, 1);
        QVERIFY(sim_->flash().mid(0x2000, 0x400) == block);
    }

    // ---- the program ---------------------------------------------------------------------------

    void program_prints_its_port_and_saves_the_flash() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray content(0x3000, char(0));
        for (int i = 0; i < content.size(); ++i) {
            content[i] = char(i * 13);
        }
        QFile in(dir.filePath("in.bin"));
        QVERIFY(in.open(QIODevice::WriteOnly));
        in.write(content);
        in.close();
        const QString link = dir.filePath("esp32");
        QProcess proc;
        proc.start(ESP32_SIM_PROGRAM,
                   {"--flash-size", "64K", "--flash-file", in.fileName(), "--save",
                    dir.filePath("out.bin"), "--symlink", link, "--ignore-syncs", "1", "--mac",
                    "24:6f:28:7a:d8:84", "--no-boot-messages"});
        QVERIFY(proc.waitForReadyRead(5000));
        const QString path = QString::fromLocal8Bit(proc.readLine()).trimmed();
        QCOMPARE(path, link);
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFileInfo(link).symLinkTarget().startsWith("/dev/pts/"));

        QVERIFY(port_.open(path));
        port_.send(hex(SYNC_WIRE));
        QVERIFY(port_.drain(200ms).isEmpty()); // --ignore-syncs 1
        port_.send(hex(SYNC_WIRE));
        QCOMPARE(port_.read(8 * 14).size(), 8 * 14);
        QCOMPARE(read_reg(port_, 0x3FF5A004), 0x287AD884u); // the reference's MAC example
        QCOMPARE(read_reg(port_, 0x3FF5A008) & 0xFFFF, 0x246Fu);
        QVERIFY(start_stub(port_));
        const QByteArray block(0x1000, char(0x77));
        ask(port_, request(OP_FLASH_BEGIN, u32s({0x1000, 1, 0x1000, 0x8000})));
        ask(port_, data_request(OP_FLASH_DATA, block, 0));
        QCOMPARE(stub_status(ask(port_, request(OP_FLASH_END, le32(1)))), hex("00 00"));
        port_.close();

        ::kill(pid_t(proc.processId()), SIGTERM);
        QVERIFY(proc.waitForFinished(5000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 0);
        QFile out(dir.filePath("out.bin"));
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray saved = out.readAll();
        QCOMPARE(saved.size(), 0x10000);
        QVERIFY(saved.left(0x3000) == content);
        QVERIFY(saved.mid(0x8000, 0x1000) == block);
        QVERIFY(saved.mid(0x3000, 0x5000) == QByteArray(0x5000, char(0xFF)));
        QVERIFY(!QFileInfo::exists(link)); // the symlink goes with the program
    }

    void command_line_options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value"); // "error" when the options are refused
        QTest::newRow("defaults: no faults") << QStringList{} << "drop_byte_at"
                                             << "unset";
        QTest::newRow("flash size, M suffix") << QStringList{"--flash-size", "16M"} << "flash_size"
                                              << "16777216";
        QTest::newRow("flash size, hex") << QStringList{"--flash-size", "0x200000"} << "flash_size"
                                         << "2097152";
        QTest::newRow("flash size 0") << QStringList{"--flash-size", "0"} << "flash_size"
                                      << "error";
        QTest::newRow("seed") << QStringList{"--seed", "42"} << "seed"
                              << "42";
        QTest::newRow("mac") << QStringList{"--mac", "24:6F:28:7a:d8:84"} << "mac"
                             << "246f287ad884";
        QTest::newRow("mac too short") << QStringList{"--mac", "24:6f:28"} << "mac"
                                       << "error";
        QTest::newRow("jedec id") << QStringList{"--jedec-id", "1640c8"} << "jedec_id"
                                  << "1640c8";
        QTest::newRow("crystal") << QStringList{"--crystal", "26"} << "crystal_mhz"
                                 << "26";
        QTest::newRow("chip") << QStringList{"--chip", "ESP32-PICO-D4 (revision v1.0)"}
                              << "description"
                              << "ESP32-PICO-D4 (revision v1.0)";
        QTest::newRow("chip unknown") << QStringList{"--chip", "ESP8266EX"} << "description"
                                      << "error";
        QTest::newRow("chip of another family")
            << QStringList{"--chip", "ESP32-C6FH4 (QFN32) (revision v0.2)"} << "family"
            << "4";
        QTest::newRow("link usb-serial-jtag") << QStringList{"--link", "usb-serial-jtag"} << "link"
                                              << "1";
        QTest::newRow("link usb-otg") << QStringList{"--link", "usb-otg"} << "link"
                                      << "2";
        QTest::newRow("link unknown") << QStringList{"--link", "wifi"} << "link"
                                      << "error";
        QTest::newRow("port gap") << QStringList{"--port-gap-ms", "50"} << "port_gap"
                                  << "50";
        QTest::newRow("port drop delay")
            << QStringList{"--port-drop-delay-ms", "400"} << "port_drop_delay"
            << "400";
        QTest::newRow("watchdog after")
            << QStringList{"--watchdog-after", "20"} << "watchdog_after_commands"
            << "20";
        QTest::newRow("line rate") << QStringList{"--line-rate"} << "line_rate"
                                   << "1";
        QTest::newRow("turnaround") << QStringList{"--turnaround-us", "16000"} << "turnaround"
                                    << "16000";
        QTest::newRow("erase time")
            << QStringList{"--erase-us-per-sector", "500"} << "erase_time_per_sector"
            << "500";
        QTest::newRow("chip timings") << QStringList{"--chip-timings"} << "chip_timings"
                                      << "1";
        QTest::newRow("bridge rate") << QStringList{"--bridge", "CH340"} << "bridge_max_baud"
                                     << "2000000";
        QTest::newRow("bridge latency") << QStringList{"--bridge", "ft232r"} << "turnaround"
                                        << "16000";
        QTest::newRow("bridge latency, turnaround given")
            << QStringList{"--turnaround-us", "3000", "--bridge", "ft232r"} << "turnaround"
            << "3000";
        QTest::newRow("bridge unknown") << QStringList{"--bridge", "pl2303"} << "bridge_max_baud"
                                        << "error";
        QTest::newRow("legacy stub") << QStringList{"--legacy-stub"} << "legacy_stub"
                                     << "1";
        QTest::newRow("boot banner") << QStringList{"--boot-banner"} << "boot_banner"
                                     << "1";
        QTest::newRow("boot firmware") << QStringList{"--boot", "firmware"} << "boot"
                                       << "1";
        QTest::newRow("boot brown-out loop") << QStringList{"--boot", "brownout-loop"} << "boot"
                                             << "2";
        QTest::newRow("boot unknown") << QStringList{"--boot", "flash"} << "boot"
                                      << "error";
        QTest::newRow("boot messages") << QStringList{} << "boot_messages"
                                       << "1";
        QTest::newRow("no boot messages") << QStringList{"--no-boot-messages"} << "boot_messages"
                                          << "0";
        QTest::newRow("stub left at") << QStringList{"--stub-left-at", "2000000"} << "stub_left_at"
                                      << "2000000";
        QTest::newRow("unsupported copies")
            << QStringList{"--unsupported-copies", "8"} << "unsupported_reply_copies"
            << "8";
        QTest::newRow("unsupported copies, too many")
            << QStringList{"--unsupported-copies", "9"} << "unsupported_reply_copies"
            << "error";
        QTest::newRow("symlink") << QStringList{"--symlink", "/tmp/esp"} << "symlink_path"
                                 << "/tmp/esp";
        QTest::newRow("save") << QStringList{"--save", "out.bin"} << "save_path"
                              << "out.bin";
        QTest::newRow("missing flash file")
            << QStringList{"--flash-file", "/nonexistent/x.bin"} << "flash_size"
            << "error";
        QTest::newRow("ignore syncs") << QStringList{"--ignore-syncs", "3"} << "ignore_syncs"
                                      << "3";
        QTest::newRow("refuse stub") << QStringList{"--refuse-stub"} << "refuse_stub"
                                     << "1";
        QTest::newRow("drop byte") << QStringList{"--drop-byte-at", "1000"} << "drop_byte_at"
                                   << "1000";
        QTest::newRow("drop byte, not a number")
            << QStringList{"--drop-byte-at", "x"} << "drop_byte_at"
            << "error";
        QTest::newRow("flip byte") << QStringList{"--flip-byte-at", "7"} << "flip_byte_at"
                                   << "7";
        QTest::newRow("corrupt read")
            << QStringList{"--corrupt-read-offset", "0x1234"} << "corrupt_read_offset"
            << "4660";
        QTest::newRow("silent") << QStringList{"--silent-after", "500"} << "silent_after"
                                << "500";
        QTest::newRow("hang-up") << QStringList{"--hangup-after", "600"} << "hangup_after"
                                 << "600";
        QTest::newRow("refuse baud") << QStringList{"--refuse-baud", "921600"} << "refuse_baud"
                                     << "921600";
        QTest::newRow("noisy above") << QStringList{"--noisy-above", "1500000"} << "noisy_above"
                                     << "1500000";
        QTest::newRow("noise period") << QStringList{"--noise-period", "3000"} << "noise_period"
                                      << "3000";
        QTest::newRow("noise period zero") << QStringList{"--noise-period", "0"} << "noise_period"
                                           << "error";
        QTest::newRow("fail erase") << QStringList{"--fail-erase"} << "fail_erase"
                                    << "1";
        QTest::newRow("fail write sector")
            << QStringList{"--fail-write-sector", "0x10000"} << "fail_write_sector"
            << "65536";
        QTest::newRow("fail write times")
            << QStringList{"--fail-write-sector", "0", "--fail-write-times", "2"}
            << "fail_write_times"
            << "2";
    }

    void command_line_options() {
        QFETCH(QStringList, args);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QCommandLineParser parser;
        add_sim_options(parser);
        QVERIFY(parser.parse(QStringList{"esp32-sim"} + args));
        try {
            const SimProgramOptions o = read_sim_options(parser);
            QCOMPARE(setting(o, name), value);
        } catch (const std::invalid_argument& e) {
            QVERIFY2(value == "error", e.what());
        }
    }

    void program_rejects_bad_options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("bad value") << QStringList{"--mac", "24:6f"};
        QTest::newRow("unknown option") << QStringList{"--frobnicate"};
    }

    void program_rejects_bad_options() {
        QFETCH(QStringList, args);
        QProcess proc;
        proc.start(ESP32_SIM_PROGRAM, args);
        QVERIFY(proc.waitForFinished(5000));
        QVERIFY(proc.exitCode() != 0);
        QVERIFY(proc.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestEsp32Sim)
#include "test_esp32_sim.moc"
