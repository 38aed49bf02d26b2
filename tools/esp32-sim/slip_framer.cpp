/*
 * Encodes payloads as SLIP frames and decodes a byte stream back into payloads. The encoder keeps
 * no state, while the reader holds its partial frame and flags between feed() calls, so a frame
 * may arrive split at any byte. Each END resets the per-frame state, which is how reading resumes
 * after a dropped frame.
 */
#include "slip_framer.h"

namespace orvanta::sim {

namespace {
constexpr char END = char(0xC0);
constexpr char ESC = char(0xDB);
constexpr char ESC_END = char(0xDC);
constexpr char ESC_ESC = char(0xDD);
} // namespace

QByteArray slip_frame(const QByteArray& payload) {
    QByteArray wire;
    // Room for two ENDs and one escape per 32 bytes: 64 bytes reserve 68. Heavier escaping just
    // makes append() grow the buffer.
    wire.reserve(payload.size() + payload.size() / 32 + 2);
    wire.append(END);
    for (char c : payload) {
        if (c == END) {
            wire.append(ESC).append(ESC_END);
        } else if (c == ESC) {
            wire.append(ESC).append(ESC_ESC);
        } else {
            wire.append(c);
        }
    }
    wire.append(END);
    return wire;
}

void SlipReader::feed(const char* data, std::size_t size, std::vector<QByteArray>& frames) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        // Tested before the escape state, so an END right after ESC drops that frame yet still
        // starts a new one.
        if (c == END) {
            // An END both closes a frame and may open the next one; empty frames mean nothing.
            if (in_frame_ && !broken_ && !escape_ && !current_.isEmpty()) {
                frames.push_back(current_);
            }
            current_.clear();
            in_frame_ = true;
            escape_ = false;
            broken_ = false;
            continue;
        }
        if (!in_frame_ || broken_) {
            continue;
        }
        if (escape_) {
            escape_ = false;
            if (c == ESC_END) {
                current_.append(END);
            } else if (c == ESC_ESC) {
                current_.append(ESC);
            } else {
                broken_ = true;
                continue;
            }
        } else if (c == ESC) {
            escape_ = true;
            continue;
        } else {
            current_.append(c);
        }
        // Counts decoded bytes, not escapes; exactly max_frame_ bytes still pass.
        if (std::size_t(current_.size()) > max_frame_) {
            broken_ = true;
            current_.clear();
        }
    }
}

// Unlike an END, this leaves in_frame_ false, so bytes are skipped until the next END.
void SlipReader::reset() {
    current_.clear();
    in_frame_ = false;
    escape_ = false;
    broken_ = false;
}

} // namespace orvanta::sim
