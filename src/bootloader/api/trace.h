#pragma once
// The wire trace: the logging category "orvanta.wire" (lc_wire) every exchange with the chip is
// written to at debug level, for the front-ends to switch on and a support log to collect.

#include "bootloader/loader/trace.h"
