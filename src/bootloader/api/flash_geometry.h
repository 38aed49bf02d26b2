#pragma once
// The flash geometry the core counts in (sector, 64 KiB region, page, the size assumed when the
// flash does not tell): the client's own values, so that both sides count alike.

#include "bootloader/chip/flash_geometry.h"
