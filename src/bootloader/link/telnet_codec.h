#pragma once
// The Telnet framing of an RFC 2217 (Telnet Com Port Control) connection, as a pure codec:
// bytes in, bytes and events out, no I/O. The encoder doubles IAC in serial data and builds
// option negotiations and COM-PORT-OPTION subnegotiations; the decoder takes the stream from
// the server in pieces of any size (a sequence may be split anywhere) and separates the serial
// data from the negotiations and subnegotiations. TelnetOptions answers the server's
// negotiations for the options this client uses (BINARY, SGA, COM-PORT-OPTION) and refuses the
// rest, without answering an answer, so the two sides never loop.

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvanta::telnet {

// Telnet commands (RFC 854) and the options used here (RFC 856 BINARY, RFC 858 SGA, RFC 2217).
constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;

constexpr std::uint8_t OPTION_BINARY = 0;
constexpr std::uint8_t OPTION_SGA = 3;
constexpr std::uint8_t OPTION_COM_PORT = 44;

// COM-PORT-OPTION commands from the client; the server's answers and notifications carry the
// same code plus SERVER_OFFSET.
enum class ComCommand : std::uint8_t {
    Signature = 0,
    SetBaudrate = 1,
    SetDatasize = 2,
    SetParity = 3,
    SetStopsize = 4,
    SetControl = 5,
    NotifyLinestate = 6,
    NotifyModemstate = 7,
    FlowcontrolSuspend = 8,
    FlowcontrolResume = 9,
    SetLinestateMask = 10,
    SetModemstateMask = 11,
    PurgeData = 12,
};
constexpr std::uint8_t SERVER_OFFSET = 100;

// SET-CONTROL values.
namespace control {
constexpr std::uint8_t NO_FLOW_CONTROL = 1;
constexpr std::uint8_t DTR_ON = 8;
constexpr std::uint8_t DTR_OFF = 9;
constexpr std::uint8_t RTS_ON = 11;
constexpr std::uint8_t RTS_OFF = 12;
} // namespace control

constexpr std::uint8_t DATASIZE_8 = 8;
constexpr std::uint8_t PARITY_NONE = 1;
constexpr std::uint8_t STOPSIZE_1 = 1;
// PURGE-DATA: the access server's receive buffer, its transmit buffer, or both.
constexpr std::uint8_t PURGE_BOTH = 3;

// Serial data with every IAC doubled.
QByteArray escape(const QByteArray& data);
// IAC `verb` `option`, with verb one of WILL, WONT, DO, DONT.
QByteArray negotiation(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION `command` `value` IAC SE, IACs in the value doubled.
QByteArray com_port(ComCommand command, const QByteArray& value);
QByteArray set_baudrate(std::uint32_t baud);
QByteArray com_port_byte(ComCommand command, std::uint8_t value);

// What the decoder found besides serial data, in the order it arrived.
struct Event {
    enum class Type {
        Negotiation,    // IAC WILL/WONT/DO/DONT option
        ComPort,        // a COM-PORT-OPTION subnegotiation from the server
        Subnegotiation, // another option's subnegotiation (ignored by the client)
    };
    Type type = Type::Negotiation;
    std::uint8_t verb = 0;    // Negotiation
    std::uint8_t option = 0;  // Negotiation, Subnegotiation
    std::uint8_t command = 0; // ComPort: the code as sent (server codes are 100 and up)
    QByteArray value;         // ComPort: the parameter, IACs undoubled

    // The 4-byte big-endian value of a SET-BAUDRATE answer, when it has one.
    std::optional<std::uint32_t> value_u32() const;
};

class Decoder {
public:
    // Takes the next bytes from the server: serial data is appended to `data`, the rest to
    // `events`. A sequence split across calls is completed by the next call.
    void feed(const QByteArray& wire, QByteArray& data, std::vector<Event>& events);

private:
    enum class State { Data, Iac, Verb, Sub, SubIac };
    void _end_subnegotiation(std::vector<Event>& events);

    State _state = State::Data;
    std::uint8_t _verb = 0;
    QByteArray _sub;
    bool _sub_overflow = false;
};

// Which of this client's options are on, on each side, and what to answer the server.
class TelnetOptions {
public:
    // The requests a client sends when it connects: WILL COM-PORT-OPTION, BINARY both ways,
    // SGA both ways.
    QByteArray initial_requests();
    // The answer to a negotiation from the server (empty when none is due).
    QByteArray answer(std::uint8_t verb, std::uint8_t option);

    // The server agreed to take COM-PORT-OPTION commands (it sent DO).
    bool com_port_accepted() const { return _local[OPTION_COM_PORT].enabled; }
    // The server refused them (DONT in answer to our WILL).
    bool com_port_refused() const { return _com_port_refused; }
    bool binary_both_ways() const {
        return _local[OPTION_BINARY].enabled && _remote[OPTION_BINARY].enabled;
    }

private:
    struct Side {
        bool enabled = false;
        bool requested = false;
    };
    static bool _wanted(std::uint8_t option);

    Side _local[256]{};  // options this client performs (WILL/WONT from us)
    Side _remote[256]{}; // options the server performs (DO/DONT from us)
    bool _com_port_refused = false;
};

} // namespace orvanta::telnet
