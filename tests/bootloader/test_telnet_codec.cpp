// The Telnet / RFC 2217 framing alone: IAC doubled and undoubled, sequences split anywhere,
// the COM port commands' bytes, and the option answers that never loop.

#include "bootloader/link/telnet_codec.h"

#include <QtTest>

using namespace orvanta;
using namespace orvanta::telnet;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (const int v : values)
        out.append(char(v));
    return out;
}

struct Decoded {
    QByteArray data;
    std::vector<Event> events;
};

// `wire` fed whole, or one byte at a time.
Decoded decode(const QByteArray& wire, bool byte_at_a_time) {
    Decoder decoder;
    Decoded out;
    if (!byte_at_a_time) {
        decoder.feed(wire, out.data, out.events);
        return out;
    }
    for (const char c : wire)
        decoder.feed(QByteArray(1, c), out.data, out.events);
    return out;
}

void split_rows() {
    QTest::addColumn<bool>("byte_at_a_time");
    QTest::newRow("whole") << false;
    QTest::newRow("one byte at a time") << true;
}

} // namespace

class TestTelnetCodec : public QObject {
    Q_OBJECT

private slots:
    void escaping_doubles_every_iac() {
        QCOMPARE(escape(bytes({1, 255, 2, 255, 255})), bytes({1, 255, 255, 2, 255, 255, 255, 255}));
        QCOMPARE(escape(bytes({0xC0, 0x00, 0xDB})), bytes({0xC0, 0x00, 0xDB}));
    }

    void com_port_commands() {
        QCOMPARE(set_baudrate(115200), bytes({255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240}));
        QCOMPARE(com_port_byte(ComCommand::SetControl, control::DTR_ON),
                 bytes({255, 250, 44, 5, 8, 255, 240}));
        QCOMPARE(com_port_byte(ComCommand::PurgeData, PURGE_BOTH),
                 bytes({255, 250, 44, 12, 3, 255, 240}));
        // A value byte of 255 is doubled inside the subnegotiation too.
        QCOMPARE(set_baudrate(0x0000FFFF),
                 bytes({255, 250, 44, 1, 0, 0, 255, 255, 255, 255, 255, 240}));
    }

    void decoding_separates_data_from_telnet_data() { split_rows(); }
    void decoding_separates_data_from_telnet() {
        QFETCH(bool, byte_at_a_time);
        // Data with a doubled IAC, a negotiation, a baud answer whose value holds a doubled
        // IAC, a NOP, more data, a modem state notification, data.
        const QByteArray wire =
            bytes({0x10, 255, 255, 0x20}) + bytes({255, DO, OPTION_COM_PORT}) +
            bytes({255, 250, 44, 101, 0x00, 0x00, 255, 255, 255, 255, 255, 240}) +
            bytes({255, 241}) + bytes({0x30}) + bytes({255, 250, 44, 107, 0x30, 255, 240}) +
            bytes({255, 255});
        const Decoded out = decode(wire, byte_at_a_time);
        QCOMPARE(out.data, bytes({0x10, 255, 0x20, 0x30, 255}));
        QCOMPARE(out.events.size(), std::size_t(3));
        QCOMPARE(out.events[0].type, Event::Type::Negotiation);
        QCOMPARE(out.events[0].verb, DO);
        QCOMPARE(out.events[0].option, OPTION_COM_PORT);
        QCOMPARE(out.events[1].type, Event::Type::ComPort);
        QCOMPARE(out.events[1].command, std::uint8_t(101));
        QCOMPARE(out.events[1].value_u32(), std::optional<std::uint32_t>(0x0000FFFF));
        QCOMPARE(out.events[2].command, std::uint8_t(107));
        QCOMPARE(out.events[2].value, bytes({0x30}));
    }

    void what_is_escaped_decodes_to_itself_data() { split_rows(); }
    void what_is_escaped_decodes_to_itself() {
        QFETCH(bool, byte_at_a_time);
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i)).append(char(255));
        const Decoded out = decode(escape(all), byte_at_a_time);
        QCOMPARE(out.data, all);
        QVERIFY(out.events.empty());
    }

    void other_subnegotiations_and_broken_ones() {
        // Another option's subnegotiation is reported apart; an IAC followed by a command
        // inside one ends it, and the command counts.
        const QByteArray wire = bytes({255, 250, 24, 1, 255, 240, 0x41}) +
                                bytes({255, 250, 44, 105, 255, WILL, OPTION_SGA, 0x42});
        const Decoded out = decode(wire, true);
        QCOMPARE(out.data, bytes({0x41, 0x42}));
        QCOMPARE(out.events.size(), std::size_t(2));
        QCOMPARE(out.events[0].type, Event::Type::Subnegotiation);
        QCOMPARE(out.events[0].option, std::uint8_t(24));
        QCOMPARE(out.events[1].type, Event::Type::Negotiation);
        QCOMPARE(out.events[1].verb, WILL);
    }

    void options_are_answered_once() {
        TelnetOptions options;
        QCOMPARE(options.initial_requests(),
                 bytes({255, WILL, 44, 255, WILL, 0, 255, WILL, 3, 255, DO, 0, 255, DO, 3}));
        // Answers to our requests get no answer back.
        QCOMPARE(options.answer(DO, OPTION_COM_PORT), QByteArray());
        QVERIFY(options.com_port_accepted());
        QCOMPARE(options.answer(DO, OPTION_BINARY), QByteArray());
        QCOMPARE(options.answer(WILL, OPTION_BINARY), QByteArray());
        QVERIFY(options.binary_both_ways());
        // Repeated, still nothing.
        QCOMPARE(options.answer(DO, OPTION_COM_PORT), QByteArray());
        // Unwanted options are refused; a refusal of what is off needs no answer.
        QCOMPARE(options.answer(WILL, 1), bytes({255, DONT, 1}));
        QCOMPARE(options.answer(DO, 24), bytes({255, WONT, 24}));
        QCOMPARE(options.answer(DONT, 1), QByteArray());
        // The server may not perform COM-PORT-OPTION: that is the client's.
        QCOMPARE(options.answer(WILL, OPTION_COM_PORT), bytes({255, DONT, 44}));
        // Switching off what is on is acknowledged once.
        QCOMPARE(options.answer(WONT, OPTION_BINARY), bytes({255, DONT, 0}));
        QCOMPARE(options.answer(WONT, OPTION_BINARY), QByteArray());
        QVERIFY(!options.binary_both_ways());
    }

    void refused_com_port_is_seen() {
        TelnetOptions options;
        options.initial_requests();
        QCOMPARE(options.answer(DONT, OPTION_COM_PORT), QByteArray());
        QVERIFY(options.com_port_refused());
        QVERIFY(!options.com_port_accepted());
    }
};

QTEST_APPLESS_MAIN(TestTelnetCodec)
#include "test_telnet_codec.moc"
