/*
 * Entry points for opening a session on a named port; each path ends in SerialSession::connect,
 * which takes ownership of a newly made link.
 */
#include "bootloader/bootloader_session.h"

#include "bootloader/serial_session.h"

namespace orvanta {

std::unique_ptr<BootloaderSession> open_session(const QString& port, int attempts, int baud) {
    return open_session_with(port, attempts, baud, LinkPolicy{});
}

std::unique_ptr<BootloaderSession> open_session_with(const QString& port, int attempts, int baud,
                                                     const LinkPolicy& policy) {
    return SerialSession::connect(make_serial_link(port), attempts, baud, policy);
}

SessionFactory session_factory(LinkPolicy policy) {
    // The closure owns its policy, so it can outlive the caller's and be called repeatedly.
    return [policy = std::move(policy)](const QString& port, int attempts, int baud) {
        return open_session_with(port, attempts, baud, policy);
    };
}

} // namespace orvanta
