#pragma once
// A serial port on another machine, reached over RFC 2217 (Telnet Com Port Control), behind the
// SerialLink interface: the layers above see a port named by its URL. Opening connects over
// TCP, negotiates BINARY, SGA and COM-PORT-OPTION, measures the round trip, sets the rate and
// 8N1 without flow control, and purges the server's buffers; closing drops the connection
// (the server then closes its port, as closing a local one does). Every read's deadline is
// extended by the measured round trip; DTR and RTS go to the server as SET-CONTROL, and each
// change waits for the server's confirmation before the reset sequence times its next step.
// Used blocking on the thread that created it, like the local port. RFC 2217 carries no
// authentication: what is served is open to anyone who reaches the server.

#include "bootloader/link/serial_link.h"

#include <QString>

#include <memory>

namespace orvanta {

// Whether `port_name` names a remote port ("rfc2217://HOST:PORT").
bool is_remote_port(const QString& port_name);

// The link to the remote port `url`. A malformed URL fails at open, with a text that shows the
// form to use.
std::unique_ptr<SerialLink> make_rfc2217_link(const QString& url);

} // namespace orvanta
