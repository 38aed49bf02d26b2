#include "bootloader/slip.h"

#include <QTest>

using namespace orvanta;

class TestSlip : public QObject {
    Q_OBJECT
private slots:
    void encode_data();
    void encode();
    void decode_data();
    void decode();
    void decode_byte_at_a_time();
    void bad_escape_drops_only_that_frame();
    void oversize_frame_is_dropped();
    void stray_text_is_kept_and_bounded();
};

void TestSlip::encode_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("reference example")
        << QByteArray::fromHex("01c0db02") << QByteArray::fromHex("c001dbdcdbdd02c0");
    QTest::newRow("empty") << QByteArray() << QByteArray::fromHex("c0c0");
    QTest::newRow("escape bytes only")
        << QByteArray::fromHex("dbc0") << QByteArray::fromHex("c0dbdddbdcc0");
    QTest::newRow("ack of 0xC0 bytes")
        << QByteArray::fromHex("c0000000") << QByteArray::fromHex("c0dbdc000000c0");
    QTest::newRow("escape look-alikes stay")
        << QByteArray::fromHex("dcdd") << QByteArray::fromHex("c0dcddc0");
}

void TestSlip::encode() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);
    QCOMPARE(slip::encode(payload), wire);
}

void TestSlip::decode_data() {
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QByteArray>("stray");
    QTest::newRow("one frame") << QByteArray::fromHex("c001dbdcdbdd02c0")
                               << QList<QByteArray>{QByteArray::fromHex("01c0db02")}
                               << QByteArray();
    QTest::newRow("back to back") << QByteArray::fromHex("c00102c0c00304c0")
                                  << QList<QByteArray>{QByteArray::fromHex("0102"),
                                                       QByteArray::fromHex("0304")}
                                  << QByteArray();
    QTest::newRow("boot banner before a frame")
        << QByteArray("waiting for download\r\n") + QByteArray::fromHex("c00108c0")
        << QList<QByteArray>{QByteArray::fromHex("0108")} << QByteArray("waiting for download\r\n");
    QTest::newRow("empty frames are skipped")
        << QByteArray::fromHex("c0c0c0aac0") << QList<QByteArray>{QByteArray::fromHex("aa")}
        << QByteArray();
    QTest::newRow("started mid-frame: tail is stray, next frame intact")
        << QByteArray::fromHex("3132c0c0aabbc0") << QList<QByteArray>{QByteArray::fromHex("aabb")}
        << QByteArray("12");
}

void TestSlip::decode() {
    QFETCH(QByteArray, wire);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QByteArray, stray);
    slip::Decoder d;
    d.feed(wire);
    QList<QByteArray> got;
    while (d.has_frame())
        got.append(d.take_frame());
    QCOMPARE(got, frames);
    QCOMPARE(d.take_stray(), stray);
    QVERIFY(!d.inside_frame());
}

void TestSlip::decode_byte_at_a_time() {
    // Every byte value, twice, split at every position the port could split it.
    QByteArray payload;
    for (int i = 0; i < 512; ++i)
        payload.append(char(i & 0xFF));
    const QByteArray wire = slip::encode(payload) + slip::encode(QByteArray::fromHex("c0"));
    slip::Decoder d;
    QList<QByteArray> got;
    for (const char c : wire) {
        d.feed(&c, 1);
        while (d.has_frame())
            got.append(d.take_frame());
    }
    QCOMPARE(got, (QList<QByteArray>{payload, QByteArray::fromHex("c0")}));
    QCOMPARE(d.dropped_frames(), 0);
}

void TestSlip::bad_escape_drops_only_that_frame() {
    slip::Decoder d;
    d.feed(QByteArray::fromHex("c001db0102c0c00a0bc0"));
    QVERIFY(d.has_frame());
    QCOMPARE(d.take_frame(), QByteArray::fromHex("0a0b"));
    QVERIFY(!d.has_frame());
    QCOMPARE(d.dropped_frames(), 1);
}

void TestSlip::oversize_frame_is_dropped() {
    slip::Decoder d(8);
    d.feed(QByteArray::fromHex("c0000102030405060708c0c0aac0"));
    QCOMPARE(d.take_frame(), QByteArray::fromHex("aa"));
    QVERIFY(!d.has_frame());
    QCOMPARE(d.dropped_frames(), 1);
}

void TestSlip::stray_text_is_kept_and_bounded() {
    slip::Decoder d(64, 10);
    d.feed(QByteArray("0123456789abcdef"));
    QCOMPARE(d.take_stray(), QByteArray("6789abcdef"));
    QCOMPARE(d.take_stray(), QByteArray());
}

QTEST_GUILESS_MAIN(TestSlip)
#include "test_slip.moc"
