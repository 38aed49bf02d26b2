#pragma once
// What the flash reader and writers need of the connection when the line fails them: the chip
// brought back in step, or the line taken one rate lower. The connecting layer provides it (it
// owns the resets, the stub and the rate ladder), so the flash code never reaches up into it.
// Used from the connection's thread.

#include <QString>

namespace orvanta {

// What to do when the chip stopped answering in the middle of the work: appended to the error
// text of every such end. A board that reset itself (a brown-out, a watchdog) may have started
// its firmware, which the next connection cannot reach without the boot button.
inline QString stopped_answering_advice() {
    return QStringLiteral("if it stops again, hold the board's BOOT button down while the "
                          "operation starts again");
}

class Recovery {
public:
    virtual ~Recovery() = default;
    // SYNC up to `tries` times; true when the chip answered.
    virtual bool resync(int tries) = 0;
    // The line one rung lower than now, proved before use; a chip lost there is given the stub
    // again. False when there is no lower rate. Throws when the chip cannot be reached again.
    virtual bool step_down() = 0;
};

} // namespace orvanta
