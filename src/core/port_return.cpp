#include "core/port_return.h"

#include <QDir>
#include <QFileInfo>

#include <thread>

namespace orvanta {

namespace {

constexpr std::chrono::milliseconds PORT_POLL{50};

// Whether `port` is a device path that is missing now (a dangling link counts as missing).
bool path_missing(const QString& port) {
    return QDir::isAbsolutePath(port) && !QFileInfo::exists(port);
}

} // namespace

std::unique_ptr<BootloaderSession> open_when_back(const SessionFactory& factory,
                                                  const QString& port, int attempts, int baud,
                                                  std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        try {
            return factory(port, attempts, baud);
        } catch (const BootloaderError& error) {
            if (error.kind() != ErrorKind::PortUnavailable || !path_missing(port)) {
                throw;
            }
            while (path_missing(port) && Clock::now() < deadline) {
                std::this_thread::sleep_for(PORT_POLL);
            }
            if (path_missing(port)) {
                QString text = error.text();
                if (!text.endsWith(QLatin1Char('.'))) {
                    text += QLatin1Char('.');
                }
                throw BootloaderError(ErrorKind::PortUnavailable,
                                      text + QStringLiteral(" The port did not come back within "
                                                            "%1 s.")
                                                 .arg(wait.count() / 1000));
            }
            // The device node is there a moment before the system lets it be opened.
            std::this_thread::sleep_for(PORT_POLL);
        }
    }
}

} // namespace orvanta
