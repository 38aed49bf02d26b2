#include "bootloader/link/rfc2217_link.h"

#include "bootloader/link/telnet_codec.h"
#include "bootloader/wire/errors.h"

#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <array>
#include <vector>

namespace orvanta {

using namespace std::chrono_literals;
using telnet::ComCommand;

namespace {

constexpr auto CONNECT_TIMEOUT = 8s;
// How long the server has to take up COM-PORT-OPTION after the connection stands.
constexpr auto NEGOTIATE_TIMEOUT = 5s;
// How long the server has to confirm a command, on top of the measured round trip.
constexpr auto ANSWER_TIMEOUT = 3s;
constexpr auto WRITE_TIMEOUT = 10s;
// A server that drives the modem lines confirms a change at once; one that cannot (ser2net on
// a pseudo-terminal) sends nothing. This long, plus the round trip, tells them apart.
constexpr auto LINE_ANSWER_TIMEOUT = 250ms;

const QString SCHEME = QStringLiteral("rfc2217");

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

long long whole_seconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

class Rfc2217Link final : public SerialLink {
public:
    explicit Rfc2217Link(const QString& url) : _url(url) {
        const QUrl parsed(url, QUrl::StrictMode);
        if (parsed.isValid() && parsed.scheme() == SCHEME && !parsed.host().isEmpty() &&
            parsed.port() > 0 && parsed.path().isEmpty() && !parsed.hasQuery() &&
            parsed.userInfo().isEmpty()) {
            _host = parsed.host();
            _port = quint16(parsed.port());
        }
    }
    ~Rfc2217Link() override { close(); }

    void open(int baud) override {
        close();
        if (_host.isEmpty())
            throw BootloaderError(ErrorKind::PortUnavailable,
                                  QStringLiteral("Remote serial port %1 is not a valid address: "
                                                 "give it as rfc2217://HOST:PORT (for example "
                                                 "rfc2217://bench-3:4000)")
                                      .arg(_url));
        _socket = std::make_unique<QTcpSocket>();
        _options = telnet::TelnetOptions{};
        _decoder = telnet::Decoder{};
        _data.clear();
        _answers = {};
        _suspended = false;
        _round_trip = Clock::duration::zero();
        try {
            _connect();
            _negotiate();
            _configure(baud);
        } catch (...) {
            close();
            throw;
        }
    }

    void close() noexcept override {
        if (!_socket)
            return;
        _socket->abort();
        _socket.reset();
    }

    bool is_open() const override {
        return _socket && _socket->state() == QAbstractSocket::ConnectedState;
    }
    QString port_name() const override { return _url; }

    void set_baud(int baud) override {
        _require_open();
        const QByteArray answer =
            _command(telnet::set_baudrate(std::uint32_t(baud)), ComCommand::SetBaudrate,
                     QStringLiteral("setting the rate"));
        telnet::Event event;
        event.value = answer;
        const auto taken = event.value_u32();
        if (!taken || *taken != std::uint32_t(baud))
            throw BootloaderError(
                ErrorKind::PortUnavailable,
                QStringLiteral("Remote serial port %1 does not accept %2 baud (its server set %3)")
                    .arg(_url)
                    .arg(baud)
                    .arg(taken ? QString::number(*taken) : QStringLiteral("nothing")));
        _baud = baud;
    }
    int baud() const override { return _baud; }

    void write(const QByteArray& bytes) override {
        _require_open();
        const auto deadline = Clock::now() + WRITE_TIMEOUT + _round_trip;
        // The server asked us to hold our data while its port's buffer is full.
        while (_suspended) {
            if (Clock::now() >= deadline)
                _throw_write_timeout();
            _pump(deadline, QStringLiteral("writing"));
        }
        const QByteArray wire = telnet::escape(bytes);
        if (_socket->write(wire) != wire.size())
            _throw_lost(QStringLiteral("writing"));
        while (_socket->bytesToWrite() > 0) {
            if (_socket->waitForBytesWritten(std::max(1, remaining_ms(deadline))))
                continue;
            if (_socket->state() != QAbstractSocket::ConnectedState)
                _throw_lost(QStringLiteral("writing"));
            if (Clock::now() >= deadline)
                _throw_write_timeout();
        }
    }

    bool read_some(QByteArray& into, Clock::time_point deadline) override {
        _require_open();
        // The network's round trip comes on top of every wait for the chip.
        deadline += _round_trip;
        for (;;) {
            _take_arrived();
            if (!_data.isEmpty()) {
                into.append(_data);
                _data.clear();
                return true;
            }
            if (!_pump(deadline, QStringLiteral("reading")) && Clock::now() >= deadline)
                return false;
        }
    }

    bool set_dtr(bool asserted) override {
        return _set_control(asserted ? telnet::control::DTR_ON : telnet::control::DTR_OFF);
    }
    bool set_rts(bool asserted) override {
        return _set_control(asserted ? telnet::control::RTS_ON : telnet::control::RTS_OFF);
    }
    bool set_dtr_rts(bool dtr, bool rts) override {
        // RFC 2217 sets one line per command; each waits for its confirmation.
        return set_dtr(dtr) && set_rts(rts);
    }
    void pause(std::chrono::milliseconds duration) override {
        QThread::msleep(static_cast<unsigned long>(duration.count()));
    }

private:
    static constexpr std::size_t COMMANDS = 13;

    void _connect() {
        _socket->connectToHost(_host, _port);
        if (_socket->waitForConnected(int(std::chrono::milliseconds(CONNECT_TIMEOUT).count()))) {
            _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            return;
        }
        const auto error = _socket->error();
        const QString where = QStringLiteral("%1 port %2").arg(_host).arg(_port);
        QString text;
        switch (error) {
        case QAbstractSocket::HostNotFoundError:
            text = QStringLiteral("Remote serial port %1: the name %2 does not resolve; check the "
                                  "host name, or give its IP address")
                       .arg(_url, _host);
            break;
        case QAbstractSocket::ConnectionRefusedError:
            text = QStringLiteral("Remote serial port %1: nothing listens on %2; check that the "
                                  "RFC 2217 server (ser2net) runs there and serves that port")
                       .arg(_url, where);
            break;
        case QAbstractSocket::SocketTimeoutError:
            text = QStringLiteral("Remote serial port %1: %2 did not answer within %3 s; check "
                                  "the address and that no firewall drops the connection")
                       .arg(_url, where)
                       .arg(whole_seconds(CONNECT_TIMEOUT));
            break;
        default:
            text = QStringLiteral("Remote serial port %1: could not connect to %2: %3")
                       .arg(_url, where, _socket->errorString());
            break;
        }
        throw BootloaderError(ErrorKind::PortUnavailable, text);
    }

    void _negotiate() {
        _send(_options.initial_requests(), QStringLiteral("negotiating"));
        const auto deadline = Clock::now() + NEGOTIATE_TIMEOUT;
        while (!_options.com_port_accepted()) {
            if (_options.com_port_refused())
                throw BootloaderError(
                    ErrorKind::PortUnavailable,
                    QStringLiteral("Remote serial port %1 refuses the RFC 2217 COM port control: "
                                   "serve the port with an RFC 2217 accepter (ser2net: "
                                   "telnet(rfc2217),tcp,...)")
                        .arg(_url));
            if (Clock::now() >= deadline)
                throw BootloaderError(
                    ErrorKind::PortUnavailable,
                    QStringLiteral("Remote serial port %1 does not speak RFC 2217 (no COM port "
                                   "control within %2 s): check the address, and serve the port "
                                   "with an RFC 2217 accepter (ser2net: telnet(rfc2217),tcp,...)")
                        .arg(_url)
                        .arg(whole_seconds(NEGOTIATE_TIMEOUT)));
            if (!_pump_or_closed(deadline))
                throw BootloaderError(
                    ErrorKind::PortUnavailable,
                    QStringLiteral("Remote serial port %1 closed the connection before it took up "
                                   "RFC 2217: check the address, that the server there is an RFC "
                                   "2217 server (ser2net: telnet(rfc2217),tcp,...) and that it "
                                   "accepts connections from this machine")
                        .arg(_url));
        }
    }

    // _pump, but false when the server closed the connection.
    bool _pump_or_closed(Clock::time_point deadline) {
        try {
            _pump(deadline, QStringLiteral("negotiating"));
            return true;
        } catch (const BootloaderError&) {
            if (is_open())
                throw;
            return false;
        }
    }

    void _configure(int baud) {
        // The first confirmation also measures the round trip that every later wait allows.
        const auto sent = Clock::now();
        _baud = baud;
        const QByteArray rate = _command(telnet::set_baudrate(std::uint32_t(baud)),
                                         ComCommand::SetBaudrate, QStringLiteral("connecting"));
        _round_trip = Clock::now() - sent;
        telnet::Event event;
        event.value = rate;
        if (event.value_u32() != std::uint32_t(baud))
            throw BootloaderError(ErrorKind::PortUnavailable,
                                  QStringLiteral("Remote serial port %1 does not accept %2 baud")
                                      .arg(_url)
                                      .arg(baud));
        const QString doing = QStringLiteral("connecting");
        _command(telnet::com_port_byte(ComCommand::SetDatasize, telnet::DATASIZE_8),
                 ComCommand::SetDatasize, doing);
        _command(telnet::com_port_byte(ComCommand::SetParity, telnet::PARITY_NONE),
                 ComCommand::SetParity, doing);
        _command(telnet::com_port_byte(ComCommand::SetStopsize, telnet::STOPSIZE_1),
                 ComCommand::SetStopsize, doing);
        _command(telnet::com_port_byte(ComCommand::SetControl, telnet::control::NO_FLOW_CONTROL),
                 ComCommand::SetControl, doing);
        // Whatever the server's port held from before this connection is not the chip's answer.
        _command(telnet::com_port_byte(ComCommand::PurgeData, telnet::PURGE_BOTH),
                 ComCommand::PurgeData, doing);
        _data.clear();
    }

    bool _set_control(std::uint8_t value) {
        if (!is_open() || _lines_unconfirmed)
            return false;
        try {
            _command(telnet::com_port_byte(ComCommand::SetControl, value), ComCommand::SetControl,
                     QStringLiteral("setting the modem lines"), LINE_ANSWER_TIMEOUT);
            return true;
        } catch (const BootloaderError&) {
            // No confirmation: the server does not drive this port's lines, and is not asked
            // again (the same server serves the port after a reopen). A lost connection is
            // not that, and goes up.
            if (!is_open())
                throw;
            _lines_unconfirmed = true;
            return false;
        }
    }

    // Sends `wire` and waits for the server's answer to `command`; returns its value.
    QByteArray _command(const QByteArray& wire, ComCommand command, const QString& doing,
                        Clock::duration timeout = ANSWER_TIMEOUT) {
        auto& answer = _answers[std::size_t(command)];
        answer.reset();
        _send(wire, doing);
        timeout += 3 * _round_trip;
        const auto deadline = Clock::now() + timeout;
        while (!answer) {
            if (Clock::now() >= deadline)
                throw BootloaderError(
                    ErrorKind::PortUnavailable,
                    QStringLiteral("Remote serial port %1 did not confirm a COM port command "
                                   "within %2 s while %3: check the server and the network")
                        .arg(_url)
                        .arg(std::max(1LL, whole_seconds(timeout)))
                        .arg(doing));
            _pump(deadline, doing);
        }
        return *answer;
    }

    void _send(const QByteArray& wire, const QString& doing) {
        if (_socket->write(wire) != wire.size())
            _throw_lost(doing);
        _socket->flush();
    }

    // Waits for bytes from the server until `deadline` and decodes them; false when none came.
    // A closed connection throws.
    bool _pump(Clock::time_point deadline, const QString& doing) {
        if (_socket->bytesAvailable() == 0 && !_socket->waitForReadyRead(remaining_ms(deadline))) {
            if (_socket->state() != QAbstractSocket::ConnectedState)
                _throw_lost(doing);
            return false;
        }
        _take_arrived();
        return true;
    }

    // Decodes what the socket holds: serial data into _data, the server's negotiations
    // answered, its COM port answers and notifications recorded.
    void _take_arrived() {
        if (!_socket || _socket->bytesAvailable() == 0)
            return;
        std::vector<telnet::Event> events;
        _decoder.feed(_socket->readAll(), _data, events);
        for (const telnet::Event& event : events) {
            switch (event.type) {
            case telnet::Event::Type::Negotiation: {
                const QByteArray reply = _options.answer(event.verb, event.option);
                if (!reply.isEmpty())
                    _socket->write(reply);
                break;
            }
            case telnet::Event::Type::ComPort:
                _server_said(event);
                break;
            case telnet::Event::Type::Subnegotiation:
                break;
            }
        }
    }

    void _server_said(const telnet::Event& event) {
        if (event.command < telnet::SERVER_OFFSET)
            return;
        const std::size_t command = event.command - telnet::SERVER_OFFSET;
        if (command >= COMMANDS)
            return;
        switch (ComCommand(command)) {
        case ComCommand::FlowcontrolSuspend:
            _suspended = true;
            break;
        case ComCommand::FlowcontrolResume:
            _suspended = false;
            break;
        case ComCommand::NotifyLinestate:
        case ComCommand::NotifyModemstate:
            // The line and modem state notifications: nothing in them changes what the chip
            // said (a pseudo-terminal or a bridge without CD and RI reports little anyway).
            break;
        default:
            _answers[command] = event.value;
            break;
        }
    }

    void _require_open() {
        if (!_socket)
            throw BootloaderError(
                ErrorKind::PortUnavailable,
                QStringLiteral("Remote serial port %1 is not connected").arg(_url));
        // The server may have gone while nothing was read.
        if (!is_open())
            _throw_lost(QStringLiteral("idle"));
    }

    [[noreturn]] void _throw_lost(const QString& doing) {
        throw BootloaderError(ErrorKind::PortUnavailable,
                              QStringLiteral("Remote serial port %1 closed the connection while "
                                             "%2: check that its server (ser2net) still runs and "
                                             "that the network holds, then retry")
                                  .arg(_url, doing));
    }

    [[noreturn]] void _throw_write_timeout() {
        throw BootloaderError(ErrorKind::PortUnavailable,
                              QStringLiteral("Remote serial port %1 did not take our data within "
                                             "%2 s: check the server and the network")
                                  .arg(_url)
                                  .arg(whole_seconds(WRITE_TIMEOUT)));
    }

    QString _url;
    QString _host;
    quint16 _port = 0;
    int _baud = 115200;
    std::unique_ptr<QTcpSocket> _socket;
    telnet::TelnetOptions _options;
    telnet::Decoder _decoder;
    QByteArray _data;
    std::array<std::optional<QByteArray>, COMMANDS> _answers{};
    bool _suspended = false;
    bool _lines_unconfirmed = false;
    Clock::duration _round_trip = Clock::duration::zero();
};

} // namespace

bool is_remote_port(const QString& port_name) {
    return port_name.startsWith(SCHEME + QStringLiteral("://"), Qt::CaseInsensitive);
}

std::unique_ptr<SerialLink> make_rfc2217_link(const QString& url) {
    return std::make_unique<Rfc2217Link>(url);
}

} // namespace orvanta
