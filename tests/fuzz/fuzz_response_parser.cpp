// The response parser on arbitrary frames, as the SLIP decoder hands them over: parse_response,
// the status trailer at every body length the client asks for, its text and the digest forms.
// Beyond not crashing: a status is Ok only with its whole body in front of the trailer.

#include "bootloader/wire/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray frame(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto response = orvanta::protocol::parse_response(frame);
    if (!response) {
        return 0;
    }
    if (frame.size() < 8 || frame[0] != '\x01') {
        std::abort();
    }
    // The body lengths the client uses: none, MD5 (stub 16, ROM 32), ROM reads (64),
    // security info (12, 20).
    for (const qsizetype body_length : {0, 12, 16, 20, 32, 64}) {
        const auto status = orvanta::protocol::parse_status(*response, body_length);
        if (status.ok() &&
            (status.body.size() != body_length || response->data.size() < body_length + 2)) {
            std::abort();
        }
        const QString text = orvanta::protocol::status_text(status);
        if (text.isEmpty()) {
            std::abort();
        }
        (void)status.rom_unsupported();
        (void)status.stub_unsupported();
        const auto md5 = orvanta::protocol::md5_from_body(status.body);
        if (md5 && md5->size() != 16) {
            std::abort();
        }
    }
    (void)orvanta::protocol::op_name(orvanta::protocol::Op(response->op));
    return 0;
}
