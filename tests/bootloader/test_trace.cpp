// The wire trace's lines: what a support request shows of each request, reply and frame.

#include "bootloader/loader/trace.h"
#include "bootloader/wire/protocol.h"

#include <QTest>

using namespace orvanta;
using namespace std::chrono_literals;
using protocol::Op;

namespace {
// A reply frame: direction 1, opcode, data size, value, data.
QByteArray reply(Op op, std::uint32_t value, const QByteArray& data) {
    QByteArray frame;
    frame.append('\x01');
    frame.append(char(op));
    frame.append(char(data.size() & 0xFF));
    frame.append(char(data.size() >> 8));
    frame.append(protocol::words({value}));
    return frame + data;
}
} // namespace

class TestTrace : public QObject {
    Q_OBJECT
private slots:
    void requests_data() {
        QTest::addColumn<int>("op");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<quint32>("checksum");
        QTest::addColumn<QString>("line");
        QTest::newRow("READ_REG") << int(Op::READ_REG) << protocol::words({0x40001000}) << 0u
                                  << "> READ_REG len=4 data=00 10 00 40";
        QTest::newRow("SYNC, longer than shown")
            << int(Op::SYNC) << protocol::sync_body() << 0u
            << "> SYNC len=36 data=07 07 12 20 55 55 55 55 55 55 55 55 55 55 55 55 ... (+20 bytes)";
        QTest::newRow("no body") << int(Op::ERASE_FLASH) << QByteArray() << 0u
                                 << "> ERASE_FLASH len=0 data=(none)";
        QTest::newRow("flash data: header apart, data abbreviated")
            << int(Op::FLASH_DATA) << protocol::data_body(QByteArray(4096, '\xAB'), 7) << 0xEFu
            << "> FLASH_DATA len=4112 seq=7 checksum=0xef data=ab ab ab ab ab ab ab ab ab ab ab "
               "ab ab ab ab ab ... (+4080 bytes)";
        QTest::newRow("unknown opcode")
            << 0x42 << QByteArray("\x01", 1) << 0u << "> command 0x42 len=1 data=01";
    }
    void requests() {
        QFETCH(int, op);
        QFETCH(QByteArray, body);
        QFETCH(quint32, checksum);
        QFETCH(QString, line);
        QCOMPARE(trace::request_line(Op(op), body, checksum), line);
    }

    void received_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("line");
        QTest::newRow("ROM success")
            << reply(Op::READ_REG, 0x00F01D83, QByteArray(4, '\0'))
            << "< READ_REG len=4 value=0x00f01d83 status=success data=00 00 00 00 +3 ms";
        QTest::newRow("ROM refusal")
            << reply(Op::READ_FLASH, 0, QByteArray::fromHex("01050000"))
            << "< READ_FLASH len=4 value=0x00000000 status=ROM error 0x05 (invalid message format "
               "or command not supported) data=01 05 00 00 +3 ms";
        QTest::newRow("stub success")
            << reply(Op::SYNC, 0, QByteArray(2, '\0'))
            << "< SYNC len=2 value=0x00000000 status=success data=00 00 +3 ms";
        QTest::newRow("stub failure") << reply(Op::FLASH_DATA, 0, QByteArray::fromHex("c100"))
                                      << "< FLASH_DATA len=2 value=0x00000000 status=stub error "
                                         "0xC1 (bad data checksum) data=c1 00 +3 ms";
        QTest::newRow("ROM MD5: the trailer behind 32 digits")
            << reply(Op::SPI_FLASH_MD5, 0, QByteArray(32, 'a') + QByteArray(4, '\0'))
            << "< SPI_FLASH_MD5 len=36 value=0x00000000 status=success data=61 61 61 61 61 61 61 "
               "61 61 61 61 61 61 61 61 61 ... (+20 bytes) +3 ms";
        QTest::newRow("flash data abbreviated")
            << QByteArray(4096, '\xFF')
            << "< frame len=4096 data=ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ... (+4080 "
               "bytes) +3 ms";
        QTest::newRow("stub greeting")
            << QByteArray("OHAI") << "< frame len=4 data=4f 48 41 49 +3 ms";
    }
    void received() {
        QFETCH(QByteArray, frame);
        QFETCH(QString, line);
        QCOMPARE(trace::frame_in_line(frame, 3ms), line);
    }

    void acknowledgements() {
        QCOMPARE(trace::frame_out_line(protocol::words({0x1000})),
                 QStringLiteral("> frame len=4 data=00 10 00 00"));
    }

    void the_category_is_off_by_default() { QVERIFY(!lc_wire().isDebugEnabled()); }
};

QTEST_GUILESS_MAIN(TestTrace)
#include "test_trace.moc"
