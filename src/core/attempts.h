#pragma once
// How often the core tries to reach a device before it gives up: each count has this one home.

namespace orvanta::attempts {

// Connection attempts of a device read (the chip's facts for the window and the CLI).
inline constexpr int DEVICE_READ = 3;
// Connection attempts of each rate of a backup's ladder, and of a restore's and a compare's
// connect.
inline constexpr int OPERATION = 5;
// Reads of the flash id when the line lost or damaged the reply.
inline constexpr int FLASH_ID = 3;

} // namespace orvanta::attempts
