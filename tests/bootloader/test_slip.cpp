#include "bootloader/loader/loader_connection.h"
#include "bootloader/wire/slip.h"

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
    void partial_frame_is_handed_over_on_request();
    void reply_whose_end_was_damaged_comes_at_once();
};

namespace {
// A port that delivers what it was given, then reports every deadline passed at once.
class ScriptedLink final : public SerialLink {
public:
    explicit ScriptedLink(QByteArray incoming) : incoming_(std::move(incoming)) {}
    bool set_dtr(bool) override { return false; }
    bool set_rts(bool) override { return false; }
    bool set_dtr_rts(bool, bool) override { return false; }
    void pause(std::chrono::milliseconds) override {}
    void open(int) override {}
    void close() noexcept override {}
    bool is_open() const override { return true; }
    QString port_name() const override { return QStringLiteral("/dev/ttyTEST"); }
    void set_baud(int) override {}
    int baud() const override { return 115200; }
    void write(const QByteArray&) override { sent_ = true; }
    bool read_some(QByteArray& into, Clock::time_point) override {
        if (!sent_ || incoming_.isEmpty())
            return false;
        into.append(incoming_);
        incoming_.clear();
        return true;
    }

private:
    QByteArray incoming_;
    bool sent_ = false;
};
} // namespace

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

void TestSlip::partial_frame_is_handed_over_on_request() {
    slip::Decoder d;
    d.feed(QByteArray::fromHex("c00102db"));
    QCOMPARE(d.partial_size(), 2);
    QCOMPARE(d.take_partial(), QByteArray::fromHex("0102"));
    QCOMPARE(d.partial_size(), 0);
    // Up to the next delimiter the bytes are stray; the delimiter opens the next frame.
    d.feed(QByteArray::fromHex("03c004c0"));
    QCOMPARE(d.take_stray(), QByteArray::fromHex("03"));
    QCOMPARE(d.take_frame(), QByteArray::fromHex("04"));
}

// A reply whose closing delimiter was damaged on the line: the chip sends nothing more until it
// is answered, so waiting for the delimiter would only wait out the command's timeout. Past the
// longest reply the command can have, it is handed over as the malformed reply it is.
void TestSlip::reply_whose_end_was_damaged_comes_at_once() {
    // A stub's READ_REG reply (8-byte header, 2-byte status) with its end turned into 0x3F.
    const QByteArray reply = QByteArray::fromHex("c0010a0200785634120000") + '\x3F';
    {
        LoaderConnection conn(std::make_unique<ScriptedLink>(reply));
        const auto response = conn.command(protocol::Op::READ_REG, protocol::words({0x3FF5A00C}),
                                           std::chrono::milliseconds(3000), 0, 10);
        QCOMPARE(response.op, std::uint8_t(protocol::Op::READ_REG));
        QCOMPARE(response.data, QByteArray::fromHex("0000") + '\x3F');
    }
    {
        // Without a bound the connection can only wait for the end, which never comes.
        LoaderConnection conn(std::make_unique<ScriptedLink>(reply));
        QVERIFY_THROWS_EXCEPTION(BootloaderError,
                                 conn.command(protocol::Op::READ_REG, protocol::words({0x3FF5A00C}),
                                              std::chrono::milliseconds(3000)));
    }
}

QTEST_GUILESS_MAIN(TestSlip)
#include "test_slip.moc"
