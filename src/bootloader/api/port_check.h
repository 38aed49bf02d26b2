#pragma once
// What a user's "why does the device not answer" needs besides a session: the port's facts
// before it is opened (there, may be opened, who holds it, the bridge) and what it carries before
// and after each reset, decoded (look_at_port, listen_to_port, BootOutput), with the busy text.

#include "bootloader/link/port_check.h"
