#pragma once
// The ports an ESP32 is reached through: the client's table of USB bridges and chip ports by USB
// id (usb_ports::TABLE, usb_ports::find, usb_id_text) and the system's port list
// (system_ports(), under the one lock every look-up of the system's ports takes), and the
// remote ports named rfc2217://HOST:PORT (is_remote_port).

#include "bootloader/chip/usb_ports.h"
#include "bootloader/link/rfc2217_link.h"
#include "bootloader/link/system_ports.h"
