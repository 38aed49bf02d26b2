// The bytes each command factory puts on the line, and what it expects back and waits for.

#include "bootloader/wire/commands.h"

#include <QTest>

using namespace orvanta;
using namespace orvanta::commands;

Q_DECLARE_METATYPE(orvanta::commands::Command)
Q_DECLARE_METATYPE(std::optional<std::uint32_t>)

namespace {
constexpr std::uint32_t MiB = 1024 * 1024;
} // namespace

class TestCommands : public QObject {
    Q_OBJECT
private slots:
    void packets_data();
    void packets();
    void scaled_timeouts_data();
    void scaled_timeouts();
};

void TestCommands::packets_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<QByteArray>("packet"); // hex; spaces for reading only
    QTest::addColumn<int>("reply_body");
    QTest::addColumn<bool>("repeatable");
    QTest::addColumn<qint64>("timeout_ms");

    const QByteArray sync_body = "07071220" + QByteArray(32, 'x').replace("x", "55");
    QTest::newRow("sync") << commands::sync() << "00 08 2400 00000000" + sync_body << 0 << false
                          << qint64(100);
    QTest::newRow("read_reg") << read_reg(0x3FF5A00C) << QByteArray("00 0a 0400 00000000 0ca0f53f")
                              << 0 << true << qint64(3000);
    QTest::newRow("read_reg_probe")
        << read_reg_probe(0x3FF5A00C) << QByteArray("00 0a 0400 00000000 0ca0f53f") << 0 << true
        << qint64(250);
    QTest::newRow("write_reg") << write_reg(0x60000078, 0x12345678)
                               << QByteArray(
                                      "00 09 1000 00000000 78000060 78563412 ffffffff 00000000")
                               << 0 << true << qint64(3000);
    QTest::newRow("write_reg masked")
        << write_reg(0x6000812C, 0, 1)
        << QByteArray("00 09 1000 00000000 2c810060 00000000 01000000 00000000") << 0 << true
        << qint64(3000);
    QTest::newRow("spi_attach rom")
        << spi_attach(0, Loader::Rom) << QByteArray("00 0d 0800 00000000 00000000 00000000") << 0
        << true << qint64(3000);
    QTest::newRow("spi_attach stub")
        << spi_attach(0, Loader::Stub) << QByteArray("00 0d 0400 00000000 00000000") << 0 << true
        << qint64(3000);
    QTest::newRow("spi_set_params 4 MiB")
        << spi_set_params(4 * MiB)
        << QByteArray("00 0b 1800 00000000 00000000 00004000 00000100 00100000 00010000 ffff0000")
        << 0 << true << qint64(3000);
    QTest::newRow("get_security_info")
        << get_security_info() << QByteArray("00 14 0000 00000000") << 20 << false << qint64(3000);
    QTest::newRow("get_security_info S2")
        << get_security_info(12) << QByteArray("00 14 0000 00000000") << 12 << false
        << qint64(3000);
    QTest::newRow("mem_begin") << mem_begin(0x40080000, 0x1000, 1, MEM_BLOCK)
                               << QByteArray(
                                      "00 05 1000 00000000 00100000 01000000 00180000 00000840")
                               << 0 << false << qint64(3000);
    // 0xEF ^ 0x01 ^ 0x02 ^ 0x03 = 0xEF
    QTest::newRow("mem_data") << mem_data(QByteArray("\x01\x02\x03", 3), 0)
                              << QByteArray("00 07 1300 ef000000 03000000 00000000 00000000 "
                                            "00000000 010203")
                              << 0 << false << qint64(3000);
    QTest::newRow("mem_end") << mem_end(0x4009F000)
                             << QByteArray("00 06 0800 00000000 00000000 00f00940") << 0 << false
                             << qint64(3000);
    QTest::newRow("change_baudrate")
        << change_baudrate(921600, 115200) << QByteArray("00 0f 0800 00000000 00100e00 00c20100")
        << 0 << false << qint64(3000);
    QTest::newRow("read_flash_slow")
        << read_flash_slow(0x1000, 64) << QByteArray("00 0e 0800 00000000 00100000 40000000") << 64
        << false << qint64(3000);
    QTest::newRow("read_flash") << read_flash(0, 0x10000, 0x1000, 64)
                                << QByteArray(
                                       "00 d2 1000 00000000 00000000 00000100 00100000 40000000")
                                << 0 << false << qint64(3000);
    // 8 s per 10^6 bytes: 4 MiB is 33.55 s.
    QTest::newRow("spi_flash_md5 stub")
        << spi_flash_md5(0, 4 * MiB, Loader::Stub)
        << QByteArray("00 13 1000 00000000 00000000 00004000 00000000 00000000") << 16 << true
        << qint64(33554);
    QTest::newRow("spi_flash_md5 rom, floor")
        << spi_flash_md5(0x1000, 0x1000, Loader::Rom)
        << QByteArray("00 13 1000 00000000 00100000 00100000 00000000 00000000") << 32 << true
        << qint64(3000);
    QTest::newRow("erase_flash 4 MiB") << erase_flash(4 * MiB) << QByteArray("00 d0 0000 00000000")
                                       << 0 << false << qint64(120000);
    QTest::newRow("erase_flash 16 MiB")
        << erase_flash(16 * MiB) << QByteArray("00 d0 0000 00000000") << 0 << false
        << qint64(200000);
    QTest::newRow("erase_flash 32 MiB")
        << erase_flash(32 * MiB) << QByteArray("00 d0 0000 00000000") << 0 << false
        << qint64(400000);
    QTest::newRow("erase_flash, size unknown")
        << erase_flash(std::nullopt) << QByteArray("00 d0 0000 00000000") << 0 << false
        << qint64(200000);
    QTest::newRow("erase_flash 1 MiB, floor")
        << erase_flash(1 * MiB) << QByteArray("00 d0 0000 00000000") << 0 << false
        << qint64(120000);
    QTest::newRow("erase_flash_probe")
        << erase_flash_probe() << QByteArray("00 d0 0000 00000000") << 0 << false << qint64(3000);
    QTest::newRow("flash_begin stub")
        << flash_begin(0x10000, 0x2000, STUB_WRITE_BLOCK, Loader::Stub)
        << QByteArray("00 02 1000 00000000 00200000 01000000 00400000 00000100") << 0 << false
        << qint64(3000);
    // The ROM erases the range before it answers: 40 s per 10^6 bytes.
    QTest::newRow("flash_begin rom, 4 MiB")
        << flash_begin(0, 4 * MiB, ROM_WRITE_BLOCK, Loader::Rom)
        << QByteArray("00 02 1000 00000000 00004000 00100000 00040000 00000000") << 0 << false
        << qint64(167772);
    // The ROM's whole-chip erase: FLASH_BEGIN over the flash, never waited less than a chip
    // erase (1 MiB: 42 s by the per-MB rate, 120 s as a chip erase; 8 MiB: the rate's 335 s,
    // held at MAX_COMMAND).
    QTest::newRow("rom_erase_all 1 MiB")
        << rom_erase_all(1 * MiB)
        << QByteArray("00 02 1000 00000000 00001000 00040000 00040000 00000000") << 0 << false
        << qint64(120000);
    QTest::newRow("rom_erase_all 8 MiB")
        << rom_erase_all(8 * MiB)
        << QByteArray("00 02 1000 00000000 00008000 00200000 00040000 00000000") << 0 << false
        << qint64(MAX_COMMAND.count());
    QTest::newRow("flash_begin rom with encryption word")
        << flash_begin(0x8000, 0x400, ROM_WRITE_BLOCK, Loader::Rom, true)
        << QByteArray("00 02 1400 00000000 00040000 01000000 00040000 00800000 00000000") << 0
        << false << qint64(3000);
    // The stub may erase 128 KiB ahead of the block: (4 + 131072) bytes at 40 s per 10^6.
    QTest::newRow("flash_data stub")
        << flash_data(QByteArray(4, char(0xFF)), 2, Loader::Stub, 0x3000)
        << QByteArray("00 03 1400 ef000000 04000000 02000000 00000000 00000000 ffffffff") << 0
        << false << qint64(5243);
    QTest::newRow("flash_data rom, checksum")
        << flash_data(QByteArray("\x10\x20", 2), 0, Loader::Rom)
        << QByteArray("00 03 1200 df000000 02000000 00000000 00000000 00000000 1020") << 0 << false
        << qint64(3000);
    QTest::newRow("flash_end_stay")
        << flash_end_stay() << QByteArray("00 04 0400 00000000 01000000") << 0 << false
        << qint64(5898);
    QTest::newRow("flash_end_stay, compressed")
        << flash_end_stay(true) << QByteArray("00 12 0400 00000000 01000000") << 0 << false
        << qint64(5898);
    // 64 KiB inflated from 0x4001 compressed bytes: two blocks of the stub's budget.
    QTest::newRow("flash_defl_begin")
        << flash_defl_begin(0x20000, 0x10000, 0x4001, STUB_WRITE_BLOCK)
        << QByteArray("00 10 1000 00000000 00000100 02000000 00400000 00000200") << 0 << false
        << qint64(3000);
    // A compressed block may stand for the whole 64 KiB, and the stub may erase 128 KiB ahead:
    // 196608 bytes at 40 s per 10^6.
    QTest::newRow("flash_defl_data")
        << flash_defl_data(QByteArray(4, char(0xFF)), 1, 0x10000, 0x20000)
        << QByteArray("00 11 1400 ef000000 04000000 01000000 00000000 00000000 ffffffff") << 0
        << false << qint64(7864);
    QTest::newRow("erase_region 64 KiB, floor")
        << erase_region(0x10000, 0x10000) << QByteArray("00 d1 0800 00000000 00000100 00000100")
        << 0 << true << qint64(3000);
    QTest::newRow("erase_region 1 MiB")
        << erase_region(0, 1 * MiB) << QByteArray("00 d1 0800 00000000 00000000 00001000") << 0
        << true << qint64(41943);
}

void TestCommands::packets() {
    QFETCH(Command, command);
    QFETCH(QByteArray, packet);
    QFETCH(int, reply_body);
    QFETCH(bool, repeatable);
    QFETCH(qint64, timeout_ms);
    QCOMPARE(command.packet().toHex(), QByteArray::fromHex(packet).toHex());
    QCOMPARE(command.reply_body, qsizetype(reply_body));
    QCOMPARE(command.repeatable, repeatable);
    QCOMPARE(qint64(command.timeout_value().count()), timeout_ms);
}

void TestCommands::scaled_timeouts_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<std::optional<std::uint32_t>>("offset");
    QTest::addColumn<qint64>("timeout_ms");
    // No single command is waited for longer than MAX_COMMAND.
    QTest::newRow("md5 of 64 MiB, ceiling")
        << spi_flash_md5(0, 64 * MiB, Loader::Stub) << std::optional<std::uint32_t>(0)
        << qint64(MAX_COMMAND.count());
    QTest::newRow("erase_flash 64 MiB, ceiling")
        << erase_flash(64 * MiB) << std::optional<std::uint32_t>()
        << qint64(ERASE_CHIP_MAX.count());
    QTest::newRow("flash_data names its offset")
        << flash_data(QByteArray(16, 'a'), 0, Loader::Rom, 0x20000)
        << std::optional<std::uint32_t>(0x20000) << qint64(DEFAULT.count());
    QTest::newRow("read_flash_slow names its offset")
        << read_flash_slow(0x3FFFC0, 64) << std::optional<std::uint32_t>(0x3FFFC0)
        << qint64(DEFAULT.count());
}

void TestCommands::scaled_timeouts() {
    QFETCH(Command, command);
    QFETCH(std::optional<std::uint32_t>, offset);
    QFETCH(qint64, timeout_ms);
    QCOMPARE(command.offset, offset);
    QCOMPARE(qint64(command.timeout_value().count()), timeout_ms);
}

QTEST_GUILESS_MAIN(TestCommands)
#include "test_commands.moc"
