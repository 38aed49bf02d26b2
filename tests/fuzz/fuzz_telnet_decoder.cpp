// The Telnet decoder of remote ports on arbitrary bytes from a server. Beyond not crashing:
// the result does not depend on how the bytes were split between feed() calls, and serial
// data escaped for the wire decodes to itself with no events.

#include "bootloader/link/telnet_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using orvanta::telnet::Decoder;
using orvanta::telnet::Event;

struct Outcome {
    QByteArray data;
    std::vector<Event> events;
};

Outcome decode(const QByteArray& bytes, qsizetype piece) {
    Decoder decoder;
    Outcome out;
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        decoder.feed(bytes.mid(at, piece), out.data, out.events);
    return out;
}

bool same(const Event& a, const Event& b) {
    return a.type == b.type && a.verb == b.verb && a.option == b.option && a.command == b.command &&
           a.value == b.value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const qsizetype piece = qsizetype(data[0] % 17) + 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));

    const Outcome whole = decode(bytes, qMax<qsizetype>(1, bytes.size()));
    const Outcome split = decode(bytes, piece);
    if (whole.data != split.data || whole.events.size() != split.events.size())
        std::abort();
    for (std::size_t i = 0; i < whole.events.size(); ++i)
        if (!same(whole.events[i], split.events[i]))
            std::abort();

    const Outcome escaped = decode(orvanta::telnet::escape(bytes), piece);
    if (escaped.data != bytes || !escaped.events.empty())
        std::abort();
    return 0;
}
