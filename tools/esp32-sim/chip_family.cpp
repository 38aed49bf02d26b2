#include "chip_family.h"

namespace orvanta::sim {

namespace {
constexpr std::uint32_t RWDT_KEY = 0x50D83AA1;
constexpr std::uint32_t RTC_SWD_KEY = 0x8F1D312A;

constexpr FamilyTraits TRAITS[] = {
    {SimFamily::Esp32,
     "ESP32",
     0x00F01D83,
     0,
     0,
     false,
     0,
     0x3FF40014,
     0x3FF42000,
     true,
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     false,
     false,
     0,
     0,
     0},
    {SimFamily::Esp32S2, "ESP32-S2", 0x000007C6, 2,          12, true, 0x3F41A044, 0x3F400014,
     0x3F402000,         false,      0,          0,          0,  0,    0,          0,
     0x3F408128,         true,       false,      0x3FFFFD14, 2,  0},
    {SimFamily::Esp32S3,
     "ESP32-S3",
     0x00000009,
     9,
     20,
     true,
     0x60007044,
     0x60000014,
     0x60002000,
     false,
     0x60008098,
     0x600080B0,
     0x600080B4,
     0x600080B8,
     RTC_SWD_KEY,
     1u << 31,
     0x6000812C,
     true,
     true,
     0x3FCEF14C,
     3,
     4},
    // The eco3 ROM's word; the older C3 ROMs have others.
    {SimFamily::Esp32C3,
     "ESP32-C3",
     0x1B31506F,
     5,
     20,
     true,
     0x60008844,
     0x60000014,
     0x60002000,
     false,
     0x60008090,
     0x600080A8,
     0x600080AC,
     0x600080B0,
     RTC_SWD_KEY,
     1u << 31,
     0,
     false,
     true,
     0x3FCDF07C,
     0,
     3},
    // LP_WDT on the C6; its super watchdog takes the RTC watchdog's key.
    {SimFamily::Esp32C6,
     "ESP32-C6",
     0x2CE0806F,
     13,
     20,
     true,
     0x600B0844,
     0x60000014,
     0x60003000,
     false,
     0x600B1C00,
     0x600B1C18,
     0x600B1C1C,
     0x600B1C20,
     RWDT_KEY,
     1u << 18,
     0,
     false,
     true,
     0x4087F580,
     0,
     3},
};
} // namespace

const FamilyTraits& traits(SimFamily family) {
    for (const auto& t : TRAITS) {
        if (t.family == family) {
            return t;
        }
    }
    return TRAITS[0];
}

} // namespace orvanta::sim
