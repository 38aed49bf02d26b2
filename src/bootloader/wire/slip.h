#pragma once
// SLIP framing as the ESP serial loaders use it: every frame starts and ends with 0xC0, and
// 0xC0 / 0xDB inside a frame are escaped as DB DC / DB DD. Pure byte-in/byte-out code, no I/O.

#include <QByteArray>
#include <QList>

namespace orvanta::slip {

constexpr char END = '\xC0';
constexpr char ESC = '\xDB';
constexpr char ESC_END = '\xDC';
constexpr char ESC_ESC = '\xDD';

// The wire form of one frame, delimiters included.
QByteArray encode(const QByteArray& payload);

// Incremental decoder. Feed it whatever the port delivered; complete frames queue up in order.
// Bytes seen outside any frame (a boot banner, line noise) are kept, up to a bound, as stray
// bytes. Frames longer than `max_frame` and frames with a bad escape are dropped and counted.
class Decoder {
public:
    explicit Decoder(qsizetype max_frame = 16 * 1024 + 256, qsizetype max_stray = 8 * 1024);

    void feed(const char* data, qsizetype size);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), bytes.size()); }

    bool has_frame() const { return !frames_.isEmpty(); }
    QByteArray take_frame();
    // Bytes seen outside frames since the last call (oldest dropped beyond the bound).
    QByteArray take_stray();
    // Frames dropped for a bad escape or their size since the last reset().
    int dropped_frames() const { return dropped_; }
    // Whether part of a frame has been received but not its closing delimiter.
    bool inside_frame() const { return state_ != State::Outside; }
    // The bytes of that part so far (0 outside a frame).
    qsizetype partial_size() const { return inside_frame() ? current_.size() : 0; }
    // Ends the frame in progress here and returns what it holds, for a caller that knows it has
    // run past any frame that could be meant (its closing delimiter was damaged on the line).
    // The bytes up to the next delimiter then count as stray.
    QByteArray take_partial();
    // Forgets queued frames, the partial frame, the stray bytes and the counter.
    void reset();

private:
    enum class State { Outside, Inside, Escape, Discard };

    void _drop_current();

    qsizetype max_frame_;
    qsizetype max_stray_;
    State state_ = State::Outside;
    QByteArray current_;
    QByteArray stray_;
    QList<QByteArray> frames_;
    int dropped_ = 0;
};

} // namespace orvanta::slip
