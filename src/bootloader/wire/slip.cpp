/*
 * Wraps payloads in SLIP frames and recovers frames from a received byte stream. The decoder is a
 * state machine whose state outlives each feed(), so input may be split anywhere, even inside an
 * escape pair. Finished frames queue up for take_frame(), bytes outside frames collect as stray,
 * and broken or oversized frames are counted and skipped.
 */
#include "bootloader/wire/slip.h"

namespace orvanta::slip {

// The payload 01 C0 DB becomes C0 01 DB DC DB DD C0, so END never appears inside a frame.
QByteArray encode(const QByteArray& payload) {
    QByteArray out;
    out.reserve(payload.size() + payload.size() / 32 + 2);
    out.append(END);
    for (const char c : payload) {
        if (c == END) {
            out.append(ESC);
            out.append(ESC_END);
        } else if (c == ESC) {
            out.append(ESC);
            out.append(ESC_ESC);
        } else {
            out.append(c);
        }
    }
    out.append(END);
    return out;
}

Decoder::Decoder(qsizetype max_frame, qsizetype max_stray)
    : max_frame_(max_frame), max_stray_(max_stray) {}

void Decoder::feed(const char* data, qsizetype size) {
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        switch (state_) {
        case State::Outside:
            if (c == END) {
                state_ = State::Inside;
                current_.clear();
            } else {
                stray_.append(c);
            }
            break;
        case State::Inside:
            if (c == END) {
                // An empty frame is the back-to-back "C0 C0" between two frames (or a frame
                // start we mistook for an end): stay inside and start again.
                if (!current_.isEmpty()) {
                    frames_.append(current_);
                    current_.clear();
                    state_ = State::Outside;
                }
            } else if (c == ESC) {
                state_ = State::Escape;
            } else {
                current_.append(c);
            }
            break;
        case State::Escape:
            if (c == ESC_END) {
                current_.append(END);
                state_ = State::Inside;
            } else if (c == ESC_ESC) {
                current_.append(ESC);
                state_ = State::Inside;
            } else {
                // DB followed by anything else cannot come from a valid frame.
                _drop_current();
                // The offending byte may be the END that closes the broken frame. Staying in
                // Discard would then take the next frame's opening END as the close and lose that
                // frame too.
                if (c == END)
                    state_ = State::Outside;
            }
            break;
        case State::Discard:
            if (c == END)
                state_ = State::Outside;
            break;
        }
        // Checked after each byte, so a frame of exactly max_frame_ bytes passes and one more
        // drops it.
        if ((state_ == State::Inside || state_ == State::Escape) && current_.size() > max_frame_)
            _drop_current();
    }
    // Keeps the newest bytes: with a limit of 4 and 6 collected, the oldest 2 go.
    if (stray_.size() > max_stray_)
        stray_.remove(0, stray_.size() - max_stray_);
}

void Decoder::_drop_current() {
    current_.clear();
    ++dropped_;
    state_ = State::Discard;
}

// An empty result means nothing is queued, since feed() does not queue empty frames.
QByteArray Decoder::take_frame() {
    if (frames_.isEmpty())
        return {};
    return frames_.takeFirst();
}

// Abandons the frame in progress: its later bytes count as stray until the next END. Queued frames
// stay.
QByteArray Decoder::take_partial() {
    QByteArray out;
    out.swap(current_);
    state_ = State::Outside;
    return out;
}

QByteArray Decoder::take_stray() {
    QByteArray out;
    out.swap(stray_);
    return out;
}

void Decoder::reset() {
    state_ = State::Outside;
    current_.clear();
    stray_.clear();
    frames_.clear();
    dropped_ = 0;
}

} // namespace orvanta::slip
