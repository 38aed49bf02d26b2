// The SLIP decoder on arbitrary line bytes. Beyond not crashing: every frame respects the size
// bound; the result does not depend on how the bytes were split between feed() calls; every
// decoded frame survives encode and decode unchanged.

#include "bootloader/wire/slip.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome {
    QList<QByteArray> frames;
    QByteArray stray;
    int dropped = 0;
    bool inside = false;
};

// Feeds `bytes` in pieces whose sizes come from `splits` (cycled), then drains the decoder.
Outcome decode(const QByteArray& bytes, const QByteArray& splits, qsizetype max_frame,
               qsizetype max_stray) {
    orvanta::slip::Decoder decoder(max_frame, max_stray);
    qsizetype at = 0;
    qsizetype k = 0;
    while (at < bytes.size()) {
        qsizetype n = splits.isEmpty() ? bytes.size()
                                       : qsizetype(std::uint8_t(splits[k++ % splits.size()])) + 1;
        n = std::min(n, bytes.size() - at);
        decoder.feed(bytes.constData() + at, n);
        at += n;
    }
    Outcome out;
    while (decoder.has_frame()) {
        out.frames.append(decoder.take_frame());
    }
    out.stray = decoder.take_stray();
    out.dropped = decoder.dropped_frames();
    out.inside = decoder.inside_frame();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // First byte: the frame bound (small ones reach the drop path); second: how many of the
    // following bytes choose the split sizes.
    const qsizetype max_frame = qsizetype(data[0]) * 8 + 1;
    const qsizetype max_stray = 64;
    const std::size_t split_count = std::min<std::size_t>(data[1] % 16, size - 2);
    const QByteArray splits(reinterpret_cast<const char*>(data + 2), qsizetype(split_count));
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2 + split_count),
                           qsizetype(size - 2 - split_count));

    const Outcome whole = decode(bytes, {}, max_frame, max_stray);
    const Outcome pieces = decode(bytes, splits, max_frame, max_stray);
    if (whole.frames != pieces.frames || whole.dropped != pieces.dropped ||
        whole.inside != pieces.inside || whole.stray != pieces.stray) {
        std::abort();
    }
    if (whole.stray.size() > max_stray) {
        std::abort();
    }
    for (const QByteArray& frame : whole.frames) {
        if (frame.isEmpty() || frame.size() > max_frame) {
            std::abort();
        }
        const Outcome again = decode(orvanta::slip::encode(frame), {}, max_frame, max_stray);
        if (again.frames.size() != 1 || again.frames.first() != frame || again.dropped != 0 ||
            !again.stray.isEmpty()) {
            std::abort();
        }
    }
    return 0;
}
