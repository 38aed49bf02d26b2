#include "bootloader/chip/chips.h"

namespace orvanta::chips {

namespace {
// SPI1 register offsets differ between the classic ESP32 and the later families.
constexpr SpiRegisters ESP32_SPI{0x3FF42000, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x80};
constexpr SpiRegisters S2_SPI{0x3F402000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};
constexpr SpiRegisters S3_C3_SPI{0x60002000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};
// On the C6 SPI1 (the flash's user-command controller) sits one block higher.
constexpr SpiRegisters C6_SPI{0x60003000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};

constexpr std::uint32_t WDT_WKEY = 0x50D83AA1;
constexpr Watchdogs NO_WATCHDOGS{0, 0, 0, 0, 0, 0};
// RTC_CNTL at 0x60008000 on the S3 and the C3, at different offsets.
constexpr Watchdogs S3_WATCHDOGS{0x60008098, 0x600080B0, 0x600080B4,
                                 0x600080B8, 0x8F1D312A, 1u << 31};
constexpr Watchdogs C3_WATCHDOGS{0x60008090, 0x600080A8, 0x600080AC,
                                 0x600080B0, 0x8F1D312A, 1u << 31};
// The C6 has an LP_WDT block; its SWD takes the same key as the RTC watchdog.
constexpr Watchdogs C6_WATCHDOGS{0x600B1C00, 0x600B1C18, 0x600B1C1C,
                                 0x600B1C20, WDT_WKEY,   1u << 18};

// eFuse BLOCK1 (MAC_SPI_SYS) starts at base + 0x44 on every later family: words 0 and 1 hold
// the MAC, words 3 to 5 package and wafer revision.
constexpr std::uint32_t S2_BLOCK1 = 0x3F41A044;
constexpr std::uint32_t S3_BLOCK1 = 0x60007044;
constexpr std::uint32_t S3_BLOCK2 = 0x6000705C; // SYS_DATA: word 4 holds the block version
constexpr std::uint32_t C3_BLOCK1 = 0x60008844;
constexpr std::uint32_t C6_BLOCK1 = 0x600B0844;

QString with_revision(const QString& name, unsigned major, unsigned minor) {
    return QStringLiteral("%1 (revision v%2.%3)").arg(name).arg(major).arg(minor);
}

QString describe_esp32_words(const DescriptionWords& w) {
    return describe_esp32(w[0], w[1], w[2]);
}

// Word 3: major [18:19], minor high bit 20, flash [21:24], PSRAM [28:31]; word 4: minor low
// bits [4:6]. The part name comes from the embedded flash and PSRAM.
QString describe_s2(const DescriptionWords& w) {
    const unsigned flash = (w[0] >> 21) & 0xF;
    const unsigned psram = (w[0] >> 28) & 0xF;
    const unsigned major = (w[0] >> 18) & 0x3;
    const unsigned minor = (((w[0] >> 20) & 1) << 3) | ((w[1] >> 4) & 0x7);
    QString name;
    switch (psram * 100 + flash) {
    case 0:
        name = QStringLiteral("ESP32-S2");
        break;
    case 1:
        name = QStringLiteral("ESP32-S2FH2");
        break;
    case 2:
        name = QStringLiteral("ESP32-S2FH4");
        break;
    case 100:
        name = QStringLiteral("ESP32-S2R2");
        break;
    case 102:
        name = QStringLiteral("ESP32-S2FNR2");
        break;
    default:
        name = QStringLiteral("unknown ESP32-S2");
        break;
    }
    return with_revision(name, major, minor);
}

// S3 and C3 share the layout: word 3 minor low bits [18:20] and package [21:23]; word 5 minor
// high bit 23 and major [24:25].
struct S3C3Fields {
    unsigned package, major, minor;
};
S3C3Fields s3_c3_fields(const DescriptionWords& w) {
    return {(w[0] >> 21) & 0x7, (w[1] >> 24) & 0x3,
            (((w[1] >> 23) & 1) << 3) | ((w[0] >> 18) & 0x7)};
}

// On the first S3 chips (v0.0, eFuse block version v1.1) the major field held something else.
QString describe_s3(const DescriptionWords& w) {
    auto f = s3_c3_fields(w);
    const unsigned block_major = w[2] & 0x3;
    const unsigned block_minor = (w[0] >> 24) & 0x7;
    if (f.minor == 0 && block_major == 1 && block_minor == 1)
        f.major = 0;
    const QString name = f.package == 0   ? QStringLiteral("ESP32-S3 (QFN56)")
                         : f.package == 1 ? QStringLiteral("ESP32-S3-PICO-1 (LGA56)")
                                          : QStringLiteral("unknown ESP32-S3");
    return with_revision(name, f.major, f.minor);
}

QString describe_c3(const DescriptionWords& w) {
    const auto f = s3_c3_fields(w);
    QString name;
    switch (f.package) {
    case 0:
        name = QStringLiteral("ESP32-C3 (QFN32)");
        break;
    case 1:
        name = QStringLiteral("ESP8685 (QFN28)");
        break;
    case 2:
        name = QStringLiteral("ESP32-C3 AZ (QFN32)");
        break;
    case 3:
        name = QStringLiteral("ESP8686 (QFN24)");
        break;
    default:
        name = QStringLiteral("unknown ESP32-C3");
        break;
    }
    return with_revision(name, f.major, f.minor);
}

// The C3 ROM of revision v1.1 and later keeps UARTDEV_BUF_NO here.
constexpr std::uint32_t C3_UARTDEV_BUF_NO_FROM_V1_1 = 0x3FCDF078;

// Word 3 alone: minor [18:21], major [22:23], package [24:26].
QString describe_c6(const DescriptionWords& w) {
    const unsigned package = (w[0] >> 24) & 0x7;
    const QString name = package == 0   ? QStringLiteral("ESP32-C6 (QFN40)")
                         : package == 1 ? QStringLiteral("ESP32-C6FH4 (QFN32)")
                                        : QStringLiteral("unknown ESP32-C6");
    return with_revision(name, (w[0] >> 22) & 0x3, (w[0] >> 18) & 0xF);
}

// One row per family. The ROMs of all of them end a reply with a 4-byte status; FLASH_BEGIN
// takes 16 bytes on the ESP32 ROM and 20 (with the encryption word) on the later ones.
constexpr ChipFacts FACTS[] = {
    {.family = Family::Esp32,
     .name = "ESP32",
     .stub_name = "esp32",
     .magic = {0x00F01D83, 0, 0, 0},
     .chip_id = 0,
     .mac_reg = 0x3FF5A004,
     .description_regs = {ESP32_EFUSE_WORD_BASE + 12, ESP32_EFUSE_WORD_BASE + 20,
                          ESP32_APB_CTL_DATE},
     .describe = describe_esp32_words,
     .uart_clkdiv_reg = 0x3FF40014,
     .spi = ESP32_SPI,
     .fixed_crystal_mhz = 0,
     .has_security_info = false,
     .rom_status_bytes = 4,
     .rom_flash_begin_encrypt_word = false,
     .watchdogs = NO_WATCHDOGS,
     .force_download_reg = 0,
     .force_download_mask = 0,
     .uartdev_buf_no = 0,
     .buf_no_usb_otg = 0,
     .buf_no_usb_serial_jtag = 0},
    {.family = Family::Esp32S2,
     .name = "ESP32-S2",
     .stub_name = "esp32s2",
     .magic = {0x000007C6, 0, 0, 0},
     .chip_id = 2,
     .mac_reg = S2_BLOCK1,
     .description_regs = {S2_BLOCK1 + 12, S2_BLOCK1 + 16, 0},
     .describe = describe_s2,
     .uart_clkdiv_reg = 0x3F400014,
     .spi = S2_SPI,
     .fixed_crystal_mhz = 40,
     .has_security_info = true,
     .rom_status_bytes = 4,
     .rom_flash_begin_encrypt_word = true,
     .watchdogs = NO_WATCHDOGS,
     .force_download_reg = 0x3F408128,
     .force_download_mask = 0x1,
     .uartdev_buf_no = 0x3FFFFD14,
     .buf_no_usb_otg = 2,
     .buf_no_usb_serial_jtag = 0},
    {.family = Family::Esp32S3,
     .name = "ESP32-S3",
     .stub_name = "esp32s3",
     .magic = {0x00000009, 0, 0, 0},
     .chip_id = 9,
     .mac_reg = S3_BLOCK1,
     .description_regs = {S3_BLOCK1 + 12, S3_BLOCK1 + 20, S3_BLOCK2 + 16},
     .describe = describe_s3,
     .uart_clkdiv_reg = 0x60000014,
     .spi = S3_C3_SPI,
     .fixed_crystal_mhz = 40,
     .has_security_info = true,
     .rom_status_bytes = 4,
     .rom_flash_begin_encrypt_word = true,
     .watchdogs = S3_WATCHDOGS,
     .force_download_reg = 0x6000812C,
     .force_download_mask = 0x1,
     .uartdev_buf_no = 0x3FCEF14C,
     .buf_no_usb_otg = 3,
     .buf_no_usb_serial_jtag = 4},
    {.family = Family::Esp32C3,
     .name = "ESP32-C3",
     .stub_name = "esp32c3",
     // The C3 has had several ROM revisions, each with its own word.
     .magic = {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F},
     .chip_id = 5,
     .mac_reg = C3_BLOCK1,
     .description_regs = {C3_BLOCK1 + 12, C3_BLOCK1 + 20, 0},
     .describe = describe_c3,
     .uart_clkdiv_reg = 0x60000014,
     .spi = S3_C3_SPI,
     .fixed_crystal_mhz = 40,
     .has_security_info = true,
     .rom_status_bytes = 4,
     .rom_flash_begin_encrypt_word = true,
     .watchdogs = C3_WATCHDOGS,
     .force_download_reg = 0,
     .force_download_mask = 0,
     .uartdev_buf_no = 0x3FCDF07C,
     .buf_no_usb_otg = 0,
     .buf_no_usb_serial_jtag = 3},
    {.family = Family::Esp32C6,
     .name = "ESP32-C6",
     .stub_name = "esp32c6",
     .magic = {0x2CE0806F, 0, 0, 0},
     .chip_id = 13,
     .mac_reg = C6_BLOCK1,
     .description_regs = {C6_BLOCK1 + 12, 0, 0},
     .describe = describe_c6,
     .uart_clkdiv_reg = 0x60000014,
     .spi = C6_SPI,
     .fixed_crystal_mhz = 40,
     .has_security_info = true,
     .rom_status_bytes = 4,
     .rom_flash_begin_encrypt_word = true,
     .watchdogs = C6_WATCHDOGS,
     .force_download_reg = 0,
     .force_download_mask = 0,
     .uartdev_buf_no = 0x4087F580,
     .buf_no_usb_otg = 0,
     .buf_no_usb_serial_jtag = 3},
};
} // namespace

const ChipFacts& facts(Family family) {
    for (const auto& f : FACTS)
        if (f.family == family)
            return f;
    return FACTS[0];
}

std::span<const ChipFacts> all_facts() {
    return FACTS;
}

QString describe(Family family, const DescriptionWords& words) {
    return facts(family).describe(words);
}

std::optional<std::uint32_t>
uartdev_buf_no(Family family,
               const std::function<std::optional<std::uint32_t>(std::uint32_t)>& read_word) {
    const auto& chip = facts(family);
    if (chip.uartdev_buf_no == 0)
        return std::nullopt;
    std::uint32_t address = chip.uartdev_buf_no;
    if (family == Family::Esp32C3) {
        const auto word3 = read_word(chip.description_regs[0]);
        const auto word5 = read_word(chip.description_regs[1]);
        if (!word3 || !word5)
            return std::nullopt;
        const auto f = s3_c3_fields({*word3, *word5, 0});
        if (f.major * 100 + f.minor >= 101)
            address = C3_UARTDEV_BUF_NO_FROM_V1_1;
    }
    return read_word(address);
}

std::optional<Family> family_from_magic(std::uint32_t magic) {
    if (magic == 0)
        return std::nullopt;
    for (const auto& f : FACTS)
        for (const std::uint32_t m : f.magic)
            if (m == magic)
                return f.family;
    return std::nullopt;
}

std::optional<Family> family_from_chip_id(std::uint32_t chip_id) {
    if (chip_id == 0)
        return std::nullopt;
    for (const auto& f : FACTS)
        if (f.chip_id == chip_id)
            return f.family;
    return std::nullopt;
}

QString describe_esp32(std::uint32_t w3, std::uint32_t w5, std::uint32_t apb_ctl_date) {
    const unsigned pkg = ((w3 >> 9) & 7) + (((w3 >> 2) & 1) << 3);
    const unsigned bits =
        (((apb_ctl_date >> 31) & 1) << 2) | (((w5 >> 20) & 1) << 1) | ((w3 >> 15) & 1);
    unsigned major = 0;
    switch (bits) {
    case 1:
        major = 1;
        break;
    case 3:
        major = 2;
        break;
    case 7:
        major = 3;
        break;
    default:
        major = 0;
        break;
    }
    const unsigned minor = (w5 >> 24) & 3;
    const bool single_core = (w3 & 1) != 0;

    QString name;
    switch (pkg) {
    case 0:
        name = single_core ? QStringLiteral("ESP32-S0WDQ6")
                           : (major == 3 ? QStringLiteral("ESP32-D0WDQ6-V3")
                                         : QStringLiteral("ESP32-D0WDQ6"));
        break;
    case 1:
        name = single_core
                   ? QStringLiteral("ESP32-S0WD")
                   : (major == 3 ? QStringLiteral("ESP32-D0WD-V3") : QStringLiteral("ESP32-D0WD"));
        break;
    case 2:
        name = QStringLiteral("ESP32-D2WD");
        break;
    case 4:
        name = QStringLiteral("ESP32-U4WDH");
        break;
    case 5:
        name = major == 3 ? QStringLiteral("ESP32-PICO-V3") : QStringLiteral("ESP32-PICO-D4");
        break;
    case 6:
        name = QStringLiteral("ESP32-PICO-V3-02");
        break;
    case 7:
        name = QStringLiteral("ESP32-D0WDR2-V3");
        break;
    default:
        name = QStringLiteral("Unknown ESP32");
        break;
    }
    return QStringLiteral("%1 (revision v%2.%3)").arg(name).arg(major).arg(minor);
}

QByteArray mac_from_words(std::uint32_t low, std::uint32_t high) {
    QByteArray mac(6, '\0');
    mac[0] = char((high >> 8) & 0xFF);
    mac[1] = char(high & 0xFF);
    mac[2] = char((low >> 24) & 0xFF);
    mac[3] = char((low >> 16) & 0xFF);
    mac[4] = char((low >> 8) & 0xFF);
    mac[5] = char(low & 0xFF);
    return mac;
}

std::uint32_t esp32_spi_attach_config(std::uint32_t w3, std::uint32_t w5) {
    const std::uint32_t clk = w5 & 0x1F;
    const std::uint32_t q = (w5 >> 5) & 0x1F;
    const std::uint32_t d = (w5 >> 10) & 0x1F;
    const std::uint32_t cs = (w5 >> 15) & 0x1F;
    const std::uint32_t hd = (w3 >> 4) & 0x1F;
    if (clk == 0 && q == 0 && d == 0 && cs == 0 && hd == 0)
        return 0;
    return (hd << 24) | (cs << 18) | (d << 12) | (q << 6) | clk;
}

std::optional<std::uint32_t> flash_size_from_jedec(std::uint32_t id) {
    const std::uint32_t manufacturer = id & 0xFF;
    const std::uint32_t capacity = (id >> 16) & 0xFF;
    if ((id & 0xFFFFFF) == 0xFFFFFF || (id & 0xFFFFFF) == 0 || (id & 0xFFFFFF) == 0xFFFF3F)
        return std::nullopt;
    if (manufacturer == 0x1F) {
        const std::uint32_t code = (id >> 8) & 0x1F;
        if (code >= 0x04 && code <= 0x09)
            return std::uint32_t(512 * 1024) << (code - 0x04);
        return std::nullopt;
    }
    std::uint32_t exponent = 0;
    if (capacity >= 0x12 && capacity <= 0x1C)
        exponent = capacity;
    else if (capacity >= 0x32 && capacity <= 0x39)
        exponent = capacity - 0x20;
    else if (capacity == 0x3A || capacity == 0x20)
        exponent = 0x1A;
    else if (capacity == 0x21)
        exponent = 0x1B;
    else if (capacity == 0x22)
        exponent = 0x1C;
    else
        return std::nullopt;
    // 0x1C (256 MB) still fits in 32 bits.
    return std::uint32_t(1) << exponent;
}

int crystal_mhz_from_clkdiv(std::uint32_t clkdiv_reg, int host_baud) {
    const double estimate = double(host_baud) * double(clkdiv_reg & 0xFFFFF) / 1e6;
    if (estimate > 45)
        return 48;
    if (estimate > 33)
        return 40;
    return 26;
}

} // namespace orvanta::chips
