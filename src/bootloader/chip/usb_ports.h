#pragma once
// The USB ports an ESP32 is reached through, by USB id: the USB-UART bridges on boards and the
// chips' own ports. One table for the reset (which kind of port), the link policy (the highest
// rate a bridge is made for) and the core's port list (which ports are likely an ESP32).

#include <QString>

#include <cstdint>
#include <optional>

namespace orvanta {

// What kind of port leads to the chip: a USB-UART bridge (or no USB at all), the chip's own
// USB-Serial/JTAG peripheral, or the ROM's USB-OTG CDC stack (ESP32-S2 and ESP32-S3).
enum class PortKind { Bridge, UsbSerialJtag, UsbOtg };

struct UsbPort {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    const char* name = "";
    // The highest rung of the rate ladder the port is made for; 0 where the id does not tell
    // (CP210x parts of different speeds share 10C4:EA60).
    int highest_rate = 0;
    PortKind kind = PortKind::Bridge;
};

// "VVVV:PPPP" in upper-case hexadecimal, as the port lists and udev write a USB id.
inline QString usb_id_text(std::uint16_t vendor, std::uint16_t product) {
    return QStringLiteral("%1:%2")
        .arg(vendor, 4, 16, QLatin1Char('0'))
        .arg(product, 4, 16, QLatin1Char('0'))
        .toUpper();
}

namespace usb_ports {

// On Espressif's own USB ports no UART is in the way and the rate is nominal. Above 3 Mbaud
// only the bridges whose datasheets name such rates: the FTDI hi-speed parts (FT2232H, FT4232H,
// FT232H: 12 Mbaud), the CH343 (6 Mbaud) and the CH9102 (4 Mbaud); every family's UART reaches
// 5 Mbaud (80 MHz / 16) and the stub's CHANGE_BAUDRATE sets any divider.
inline constexpr UsbPort TABLE[] = {
    {0x10C4, 0xEA60, "CP2102(N)/CP2104", 0, PortKind::Bridge},
    {0x10C4, 0xEA70, "CP2105", 0, PortKind::Bridge},
    {0x1A86, 0x7523, "CH340", 2000000, PortKind::Bridge},
    {0x1A86, 0x7522, "CH340K", 2000000, PortKind::Bridge},
    {0x1A86, 0x5523, "CH341", 2000000, PortKind::Bridge},
    {0x1A86, 0x55D3, "CH343", 5000000, PortKind::Bridge},
    {0x1A86, 0x55D4, "CH9102", 4000000, PortKind::Bridge},
    {0x0403, 0x6001, "FT232R", 3000000, PortKind::Bridge},
    {0x0403, 0x6010, "FT2232H", 5000000, PortKind::Bridge},
    {0x0403, 0x6011, "FT4232H", 5000000, PortKind::Bridge},
    {0x0403, 0x6014, "FT232H", 5000000, PortKind::Bridge},
    {0x0403, 0x6015, "FT-X series", 3000000, PortKind::Bridge},
    {0x303A, 0x1001, "USB-Serial/JTAG", 3000000, PortKind::UsbSerialJtag},
    {0x303A, 0x0002, "USB-OTG CDC (ESP32-S2 ROM)", 3000000, PortKind::UsbOtg},
    {0x303A, 0x0009, "USB-OTG CDC (ESP32-S3 ROM)", 3000000, PortKind::UsbOtg},
};

inline const UsbPort* find(std::uint16_t vendor, std::uint16_t product) {
    for (const UsbPort& port : TABLE)
        if (port.vendor == vendor && port.product == product)
            return &port;
    return nullptr;
}

// The makers of the USB-UART bridges and ports above, by vendor id, for a product id the table
// does not hold; nothing for another maker.
inline const char* vendor_name(std::uint16_t vendor) {
    switch (vendor) {
    case 0x10C4:
        return "Silicon Labs CP210x";
    case 0x1A86:
        return "WCH CH34x";
    case 0x0403:
        return "FTDI";
    case 0x303A:
        return "Espressif";
    default:
        return nullptr;
    }
}

// The ROM's USB-OTG stack buffers 2 KiB: RAM uploads and the stub's flash writes go in blocks
// of at most this size there.
inline constexpr std::uint32_t USB_OTG_BLOCK = 0x800;

// The largest block a port of `kind` takes; nothing where the block size is the loader's own.
inline std::optional<std::uint32_t> block_limit(PortKind kind) {
    if (kind == PortKind::UsbOtg)
        return USB_OTG_BLOCK;
    return std::nullopt;
}

} // namespace usb_ports
} // namespace orvanta
