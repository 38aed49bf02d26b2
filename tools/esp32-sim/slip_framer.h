#pragma once
// SLIP framing as the ESP32 ROM loader does it on its UART: END (C0) opens and closes a frame,
// DB DC stands for C0 and DB DD for DB inside it. Pure byte-in/byte-out, no I/O.

#include <QByteArray>

#include <cstddef>
#include <vector>

namespace orvanta::sim {

// The wire form of one frame: C0, the escaped payload, C0.
QByteArray slip_frame(const QByteArray& payload);

// Collects frames from a byte stream. Bytes outside a frame are ignored (a ROM banner, line
// noise); a frame with a bad escape or longer than `max_frame` is dropped whole.
class SlipReader {
public:
    explicit SlipReader(std::size_t max_frame) : max_frame_(max_frame) {}
    // Feeds bytes; complete non-empty frames are appended to `frames`.
    void feed(const char* data, std::size_t size, std::vector<QByteArray>& frames);
    void reset();

private:
    std::size_t max_frame_;
    QByteArray current_;
    bool in_frame_ = false;
    bool escape_ = false;
    bool broken_ = false;
};

} // namespace orvanta::sim
