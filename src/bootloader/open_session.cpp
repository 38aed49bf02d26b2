#include "bootloader/bootloader_session.h"

#include "bootloader/serial_session.h"

namespace orvanta {

std::unique_ptr<BootloaderSession> open_session(const QString& port, int attempts, int baud) {
    return SerialSession::connect(make_serial_link(port), attempts, baud);
}

} // namespace orvanta
