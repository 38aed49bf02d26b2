#pragma once
// What earlier sessions proved and saw fail on each bridge (LinkMemory, BridgeRates, bridge_key):
// the interface the caller implements to keep it between sessions and hands in with the link
// policy.

#include "bootloader/link/link_memory.h"
