#pragma once
// What the flash reader and writers need of the connection when the line fails them: the chip
// brought back in step, or the line taken one rate lower. The connecting layer provides it (it
// owns the resets, the stub and the rate ladder), so the flash code never reaches up into it.
// Used from the connection's thread.

#include <QString>

namespace orvanta {

// What to do once a step the line kept failing was given up (after its attempts and after the
// rates below): appended to the error text of every such end.
inline QString line_gave_up_advice() {
    return QStringLiteral("the line kept losing or damaging data: check the USB cable and port "
                          "(a short data cable straight into the computer, no hub), then try "
                          "again at a lower baud rate");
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
