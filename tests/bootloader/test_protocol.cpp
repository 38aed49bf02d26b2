#include "bootloader/wire/protocol.h"
#include "bootloader/wire/slip.h"

#include <QTest>

using namespace orvanta;
using protocol::Op;

class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void request_wire_forms_data();
    void request_wire_forms();
    void checksum_data();
    void checksum();
    void status_data();
    void status();
    void non_responses_are_refused();
    void md5_body_data();
    void md5_body();
};

void TestProtocol::request_wire_forms_data() {
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("SYNC") << slip::encode(protocol::request(Op::SYNC, protocol::sync_body()))
                          << QByteArray::fromHex("c0000824000000000007071220") +
                                 QByteArray(32, '\x55') + QByteArray::fromHex("c0");
    QTest::newRow("READ_REG magic")
        << slip::encode(protocol::request(Op::READ_REG, protocol::words({0x40001000})))
        << QByteArray::fromHex("c0000a04000000000000100040c0");
    QTest::newRow("SPI_SET_PARAMS 4 MB")
        << slip::encode(protocol::request(
               Op::SPI_SET_PARAMS, protocol::words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF})))
        << QByteArray::fromHex("c0000b1800"
                               "00000000"
                               "00000000"
                               "00004000"
                               "00000100"
                               "00100000"
                               "00010000"
                               "ffff0000"
                               "c0");
    QTest::newRow("READ_FLASH whole 4 MB")
        << slip::encode(
               protocol::request(Op::READ_FLASH, protocol::words({0, 0x400000, 0x1000, 64})))
        << QByteArray::fromHex("c000d210000000000000000000000040000010000040000000c0");
    QTest::newRow("MEM_END ESP32 stub entry")
        << slip::encode(protocol::request(Op::MEM_END, protocol::words({0, 0x400A902C})))
        << QByteArray::fromHex("c00006080000000000000000002c900a40c0");
}

void TestProtocol::request_wire_forms() {
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, expected);
    QCOMPARE(wire.toHex(' '), expected.toHex(' '));
}

void TestProtocol::checksum_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("sum");
    QTest::newRow("00..04") << QByteArray::fromHex("0001020304") << 0xEB;
    QTest::newRow("OHAI") << QByteArray("OHAI") << 0xE0;
    QTest::newRow("1 KiB erased") << QByteArray(1024, '\xFF') << 0xEF;
    QTest::newRow("empty") << QByteArray() << 0xEF;
}

void TestProtocol::checksum() {
    QFETCH(QByteArray, data);
    QFETCH(int, sum);
    QCOMPARE(int(protocol::checksum(data)), sum);
}

void TestProtocol::status_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("body_length");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("body");
    using K = protocol::Status::Kind;
    QTest::newRow("ROM READ_REG ok") << QByteArray::fromHex("010a0400831df00000000000") << 0
                                     << int(K::Ok) << "success" << QByteArray();
    QTest::newRow("stub READ_REG ok") << QByteArray::fromHex("010a0200831df0000000") << 0
                                      << int(K::Ok) << "success" << QByteArray();
    QTest::newRow("ROM bad checksum (value junk)")
        << QByteArray::fromHex("010304000712200701070000") << 0 << int(K::Failed)
        << "ROM error 0x07 (checksum error)" << QByteArray();
    QTest::newRow("ROM unsupported")
        << QByteArray::fromHex("011404000000000001050000") << 20 << int(K::Failed)
        << "ROM error 0x05 (invalid message format or command not "
           "supported)"
        << QByteArray();
    QTest::newRow("stub unknown command (new)")
        << QByteArray::fromHex("01d0020000000000c300") << 0 << int(K::Failed)
        << "stub error 0xC3 (invalid command)" << QByteArray();
    QTest::newRow("stub MD5 body") << QByteArray::fromHex("0113120000000000") +
                                          QByteArray(16, '\xAB') + QByteArray::fromHex("0000")
                                   << 16 << int(K::Ok) << "success" << QByteArray(16, '\xAB');
    QTest::newRow("status byte zero but body missing")
        << QByteArray::fromHex("01130200000000000000") << 16 << int(K::TooShort)
        << "malformed reply" << QByteArray();
}

void TestProtocol::status() {
    QFETCH(QByteArray, frame);
    QFETCH(int, body_length);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QByteArray, body);
    const auto r = protocol::parse_response(frame);
    QVERIFY(r);
    const auto s = protocol::parse_status(*r, body_length);
    QCOMPARE(int(s.kind), kind);
    QCOMPARE(protocol::status_text(s), text);
    QCOMPARE(s.body, body);
}

void TestProtocol::non_responses_are_refused() {
    QVERIFY(!protocol::parse_response(QByteArray("OHAI")));
    QVERIFY(!protocol::parse_response(QByteArray::fromHex("000a040000000000")));
    QVERIFY(!protocol::parse_response(QByteArray::fromHex("010a0400000000")));
    const auto r = protocol::parse_response(QByteArray::fromHex("010a0400831df000aabbccdd"));
    QVERIFY(r);
    QCOMPARE(r->value, 0x00F01D83u);
    QCOMPARE(r->op, std::uint8_t(0x0A));
}

void TestProtocol::md5_body_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("md5");
    const QByteArray erased = QByteArray::fromHex("6ae59e64850377ee5470c854761551ea");
    QTest::newRow("ROM hex text") << QByteArray("6ae59e64850377ee5470c854761551ea") << erased;
    QTest::newRow("stub raw") << erased << erased;
    QTest::newRow("not hex") << QByteArray("6ae59e64850377ee5470c854761551eZ") << QByteArray();
    QTest::newRow("wrong size") << QByteArray(15, 'a') << QByteArray();
}

void TestProtocol::md5_body() {
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, md5);
    const auto got = protocol::md5_from_body(body);
    QCOMPARE(got.value_or(QByteArray()), md5);
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "test_protocol.moc"
