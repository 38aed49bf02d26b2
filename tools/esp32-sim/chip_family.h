#pragma once
// What tells the simulated chip families apart, one row per family: the word the ROM keeps at
// 0x40001000, the chip id GET_SECURITY_INFO reports, where eFuse, the UART divider, the SPI1
// controller and the RTC watchdogs sit. Taken from Espressif's technical reference manuals and
// eFuse tables.

#include "esp32_sim.h"

#include <cstdint>

namespace orvanta::sim {

struct FamilyTraits {
    SimFamily family;
    const char* name;
    std::uint32_t magic;
    std::uint32_t chip_id;      // GET_SECURITY_INFO's chip id; 0: the ROM lacks the command
    int security_info_bytes;    // the ROM's answer to it: 12 on the ESP32-S2, 20 later
    bool flash_begin_20_bytes;  // the ROM wants the fifth (encryption) word in FLASH_BEGIN
    std::uint32_t efuse_block1; // MAC words at +0 and +4, package and revision at +12..+20
    std::uint32_t uart_clkdiv;
    std::uint32_t spi1;
    bool classic_spi; // the ESP32's SPI1 layout (USER at 0x1C, W0 at 0x80)
    // RTC watchdog and super watchdog; 0 where the family has no USB-Serial/JTAG.
    std::uint32_t rwdt_config0, rwdt_wprotect, swd_conf, swd_wprotect;
    std::uint32_t swd_key, swd_auto_feed;
    std::uint32_t option1; // RTC_CNTL_OPTION1 (bit 0: force download boot); 0 where absent
    bool has_usb_otg;
    bool has_usb_serial_jtag;
    // The ROM's .bss byte naming the port its loader serves, and its values for USB-OTG and
    // USB-Serial/JTAG (UART0 is 0).
    std::uint32_t uartdev_buf_no;
    std::uint8_t buf_no_otg, buf_no_jtag;
    // Where the ROM of revision v1.1 and later keeps that byte (0: where the first one).
    std::uint32_t uartdev_buf_no_from_v1_1 = 0;
    // GPIO_STRAP and the RTC watchdog's CONFIG0 and write protection as the USB-OTG reset into
    // the firmware uses them (0 where the family has no USB-OTG).
    std::uint32_t gpio_strap = 0, otg_wdt_config0 = 0, otg_wdt_wprotect = 0;
    // BLOCK0 of eFuse: the crypt count and secure boot words (at +4 and +8), as on the later
    // families; 0 on the ESP32, whose words sit elsewhere.
    std::uint32_t efuse_block0 = 0;
    // The S3 ROM's flash-read function pointer, the way to the stub with secure boot on.
    std::uint32_t secure_boot_read_hook = 0;
    // The ROM will not run uploaded code while secure boot is on (the C3).
    bool no_uploads_with_secure_boot = false;
};

const FamilyTraits& traits(SimFamily family);

} // namespace orvanta::sim
