#include "bootloader/link/telnet_codec.h"

namespace orvanta::telnet {

namespace {

// A subnegotiation longer than this is not one this client reads; it is dropped whole instead
// of growing without bound.
constexpr qsizetype MAX_SUBNEGOTIATION = 512;

char byte(std::uint8_t value) {
    return char(value);
}

} // namespace

QByteArray escape(const QByteArray& data) {
    if (!data.contains(byte(IAC)))
        return data;
    QByteArray out;
    out.reserve(data.size() + data.size() / 8 + 1);
    for (const char c : data) {
        out.append(c);
        if (std::uint8_t(c) == IAC)
            out.append(c);
    }
    return out;
}

QByteArray negotiation(std::uint8_t verb, std::uint8_t option) {
    QByteArray out;
    out.append(byte(IAC)).append(byte(verb)).append(byte(option));
    return out;
}

QByteArray com_port(ComCommand command, const QByteArray& value) {
    QByteArray out;
    out.append(byte(IAC)).append(byte(SB)).append(byte(OPTION_COM_PORT));
    out.append(byte(std::uint8_t(command)));
    out.append(escape(value));
    out.append(byte(IAC)).append(byte(SE));
    return out;
}

QByteArray set_baudrate(std::uint32_t baud) {
    QByteArray value;
    value.append(byte(std::uint8_t(baud >> 24)))
        .append(byte(std::uint8_t(baud >> 16)))
        .append(byte(std::uint8_t(baud >> 8)))
        .append(byte(std::uint8_t(baud)));
    return com_port(ComCommand::SetBaudrate, value);
}

QByteArray com_port_byte(ComCommand command, std::uint8_t value) {
    return com_port(command, QByteArray(1, byte(value)));
}

std::optional<std::uint32_t> Event::value_u32() const {
    if (value.size() != 4)
        return std::nullopt;
    std::uint32_t out = 0;
    for (const char c : value)
        out = (out << 8) | std::uint8_t(c);
    return out;
}

void Decoder::feed(const QByteArray& wire, QByteArray& data, std::vector<Event>& events) {
    for (const char c : wire) {
        const auto b = std::uint8_t(c);
        switch (_state) {
        case State::Data:
            if (b == IAC)
                _state = State::Iac;
            else
                data.append(c);
            break;
        case State::Iac:
            if (b == IAC) {
                data.append(c);
                _state = State::Data;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                _verb = b;
                _state = State::Verb;
            } else if (b == SB) {
                _sub.clear();
                _sub_overflow = false;
                _state = State::Sub;
            } else {
                // NOP, GA, a stray SE and the other one-byte commands carry nothing here.
                _state = State::Data;
            }
            break;
        case State::Verb: {
            Event event;
            event.type = Event::Type::Negotiation;
            event.verb = _verb;
            event.option = b;
            events.push_back(std::move(event));
            _state = State::Data;
            break;
        }
        case State::Sub:
            if (b == IAC) {
                _state = State::SubIac;
            } else if (_sub.size() < MAX_SUBNEGOTIATION) {
                _sub.append(c);
            } else {
                _sub_overflow = true;
            }
            break;
        case State::SubIac:
            if (b == IAC) {
                if (_sub.size() < MAX_SUBNEGOTIATION)
                    _sub.append(c);
                else
                    _sub_overflow = true;
                _state = State::Sub;
            } else if (b == SE) {
                _end_subnegotiation(events);
                _state = State::Data;
            } else {
                // IAC and anything else inside a subnegotiation breaks RFC 855; the server's
                // stream is taken up again from the command that follows.
                _sub.clear();
                _state = State::Iac;
                const char again[1] = {c};
                feed(QByteArray(again, 1), data, events);
            }
            break;
        }
    }
}

void Decoder::_end_subnegotiation(std::vector<Event>& events) {
    if (_sub.isEmpty() || _sub_overflow) {
        _sub.clear();
        return;
    }
    Event event;
    event.option = std::uint8_t(_sub.at(0));
    if (event.option == OPTION_COM_PORT && _sub.size() >= 2) {
        event.type = Event::Type::ComPort;
        event.command = std::uint8_t(_sub.at(1));
        event.value = _sub.mid(2);
    } else {
        event.type = Event::Type::Subnegotiation;
    }
    events.push_back(std::move(event));
    _sub.clear();
}

bool TelnetOptions::_wanted(std::uint8_t option) {
    return option == OPTION_BINARY || option == OPTION_SGA || option == OPTION_COM_PORT;
}

QByteArray TelnetOptions::initial_requests() {
    QByteArray out;
    for (const std::uint8_t option : {OPTION_COM_PORT, OPTION_BINARY, OPTION_SGA}) {
        _local[option].requested = true;
        out += negotiation(WILL, option);
    }
    for (const std::uint8_t option : {OPTION_BINARY, OPTION_SGA}) {
        _remote[option].requested = true;
        out += negotiation(DO, option);
    }
    return out;
}

QByteArray TelnetOptions::answer(std::uint8_t verb, std::uint8_t option) {
    // The server performing an option is asked for with DO and the client performing one with
    // WILL; the COM-PORT-OPTION is the client's (the server sends DO).
    const bool about_us = verb == DO || verb == DONT;
    const bool on = verb == WILL || verb == DO;
    Side& side = about_us ? _local[option] : _remote[option];
    const bool wanted = _wanted(option) && !(option == OPTION_COM_PORT && !about_us);
    const std::uint8_t agree = about_us ? WILL : DO;
    const std::uint8_t refuse = about_us ? WONT : DONT;

    const bool was_requested = side.requested;
    side.requested = false;
    if (on) {
        if (side.enabled)
            return {};
        if (!wanted)
            return negotiation(refuse, option);
        side.enabled = true;
        // An answer to our own request is not answered again.
        return was_requested ? QByteArray() : negotiation(agree, option);
    }
    if (about_us && option == OPTION_COM_PORT)
        _com_port_refused = true;
    if (!side.enabled)
        return {};
    side.enabled = false;
    return negotiation(refuse, option);
}

} // namespace orvanta::telnet
