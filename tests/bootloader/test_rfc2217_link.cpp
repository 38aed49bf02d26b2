// The RFC 2217 link against a small scripted server on the loopback: a port whose TX is wired
// to its RX (what is written comes back), with modem lines the server either confirms, as a
// server on a real UART does, or leaves unanswered, as ser2net does on a pseudo-terminal.
// The tests through ser2net itself are in tests/core/test_remote_port.cpp.

#include "bootloader/link/rfc2217_link.h"
#include "bootloader/link/serial_port.h"
#include "bootloader/wire/errors.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace orvanta;
using namespace std::chrono_literals;

namespace {

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;

// One connection, served on a thread of its own: the Telnet options agreed, every COM port
// command recorded and confirmed (the line changes only if `confirm_lines`), serial data
// echoed back, IAC doubled on the wire both ways.
class LoopbackServer {
public:
    explicit LoopbackServer(bool confirm_lines) : confirm_lines_(confirm_lines) {
        std::promise<quint16> port;
        auto listening = port.get_future();
        thread_ = std::thread([this, port = std::move(port)]() mutable { _serve(port); });
        port_ = listening.get();
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
    }

    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(port_); }
    // The COM port commands received, as "command value" ("5 9" is DTR off).
    QStringList commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    QByteArray raw_data() {
        std::lock_guard lock(mutex_);
        return raw_data_;
    }

private:
    void _serve(std::promise<quint16>& port) {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port.set_value(server.serverPort());
        while (!stop_ && !server.waitForNewConnection(50)) {
        }
        if (stop_)
            return;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        QByteArray in;
        while (!stop_ && socket->state() == QAbstractSocket::ConnectedState) {
            if (!socket->waitForReadyRead(50) && socket->bytesAvailable() == 0)
                continue;
            in += socket->readAll();
            _parse(in, *socket);
            socket->waitForBytesWritten(1000);
        }
    }

    // Takes whole sequences off the front of `in`; a sequence still incomplete stays.
    void _parse(QByteArray& in, QTcpSocket& socket) {
        qsizetype i = 0;
        QByteArray echo;
        while (i < in.size()) {
            const int b = quint8(in[i]);
            if (b != IAC) {
                _data(char(b), echo);
                ++i;
                continue;
            }
            if (i + 1 >= in.size())
                break;
            const int verb = quint8(in[i + 1]);
            if (verb == IAC) {
                _data(char(IAC), echo);
                i += 2;
            } else if (verb == WILL || verb == DO) {
                if (i + 2 >= in.size())
                    break;
                const char option = in[i + 2];
                socket.write(QByteArray() + char(IAC) + char(verb == WILL ? DO : WILL) + option);
                i += 3;
            } else if (verb == SB) {
                const qsizetype end = in.indexOf(QByteArray() + char(IAC) + char(SE), i);
                if (end < 0)
                    break;
                const QByteArray sub = in.mid(i + 2, end - i - 2); // 44, command, value
                _command(sub, socket);
                i = end + 2;
            } else {
                i += 2;
            }
        }
        in.remove(0, i);
        if (!echo.isEmpty())
            socket.write(echo);
    }

    void _data(char c, QByteArray& echo) {
        {
            std::lock_guard lock(mutex_);
            raw_data_.append(c);
        }
        echo.append(c);
        if (quint8(c) == IAC)
            echo.append(c);
    }

    void _command(const QByteArray& sub, QTcpSocket& socket) {
        const int command = quint8(sub.at(1));
        const QByteArray value = sub.mid(2);
        const int line = value.isEmpty() ? 0 : quint8(value.at(0));
        {
            std::lock_guard lock(mutex_);
            commands_ << QStringLiteral("%1 %2").arg(command).arg(line);
        }
        if (command == 5 && line >= 8 && !confirm_lines_)
            return;
        socket.write(QByteArray() + char(IAC) + char(SB) + char(44) + char(command + 100) + value +
                     char(IAC) + char(SE));
    }

    bool confirm_lines_;
    std::atomic<bool> stop_{false};
    quint16 port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    QStringList commands_;
    QByteArray raw_data_;
};

QByteArray every_byte_twice() {
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i)).append(char(255 - i));
    return all;
}

} // namespace

class TestRfc2217Link : public QObject {
    Q_OBJECT

private slots:
    void is_chosen_by_its_address() {
        QVERIFY(is_remote_port("rfc2217://bench-3:4000"));
        QVERIFY(is_remote_port("RFC2217://bench-3:4000"));
        QVERIFY(!is_remote_port("/dev/ttyUSB0"));
        QCOMPARE(make_serial_link("rfc2217://bench-3:4000")->port_name(), "rfc2217://bench-3:4000");
    }

    void opening_sets_the_port_and_data_crosses_unchanged() {
        LoopbackServer server(true);
        const auto link = make_rfc2217_link(server.url());
        link->open(115200);
        QVERIFY(link->is_open());
        QCOMPARE(link->baud(), 115200);
        // The rate (0x0001C200), 8 data bits, no parity, one stop bit, no flow control, and
        // both buffers purged.
        QCOMPARE(server.commands(), (QStringList{"1 0", "2 8", "3 1", "4 1", "5 1", "12 3"}));

        const QByteArray sent = every_byte_twice();
        link->write(sent);
        QByteArray back;
        const auto deadline = Clock::now() + 5s;
        while (back.size() < sent.size() && link->read_some(back, deadline)) {
        }
        QCOMPARE(back, sent);
        QCOMPARE(server.raw_data(), sent);

        link->set_baud(921600);
        QCOMPARE(link->baud(), 921600);
    }

    // A server that drives the lines confirms each change, and each reaches it in order; one
    // that does not is asked once, and the lines are reported missing from then on.
    void line_changes_wait_for_the_confirmation_data() {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("the server drives the lines") << true;
        QTest::newRow("the server cannot (a pseudo-terminal behind it)") << false;
    }
    void line_changes_wait_for_the_confirmation() {
        QFETCH(bool, confirmed);
        LoopbackServer server(confirmed);
        const auto link = make_rfc2217_link(server.url());
        link->open(115200);
        QCOMPARE(link->set_dtr(false), confirmed);
        QCOMPARE(link->set_dtr_rts(true, false), confirmed);
        const QStringList lines = server.commands().mid(6);
        if (confirmed)
            QCOMPARE(lines, (QStringList{"5 9", "5 8", "5 12"}));
        else
            QCOMPARE(lines, QStringList{"5 9"});
        // The data path is not disturbed either way.
        link->write("ping");
        QByteArray back;
        const auto deadline = Clock::now() + 5s;
        while (back.size() < 4 && link->read_some(back, deadline)) {
        }
        QCOMPARE(back, QByteArray("ping"));
    }
};

QTEST_GUILESS_MAIN(TestRfc2217Link)
#include "test_rfc2217_link.moc"
