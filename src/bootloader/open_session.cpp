#include "bootloader/bootloader_session.h"

namespace orvanta {

// Placeholder until the serial client lands.
std::unique_ptr<BootloaderSession> open_session(const QString& port, int, int) {
    throw BootloaderError(QStringLiteral("No bootloader client for %1 yet").arg(port));
}

} // namespace orvanta
