#include "bootloader/chip/chips.h"

#include <bit>
#include <cmath>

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

// Word 3: minor [18:21], major [22:23], package [24:26]; word 4: the embedded flash [0:2],
// which tells the two parts of package 1 apart (1: 4 MB, 2: 8 MB).
QString describe_c6(const DescriptionWords& w) {
    const unsigned package = (w[0] >> 24) & 0x7;
    const unsigned flash = w[1] & 0x7;
    QString name = QStringLiteral("unknown ESP32-C6");
    if (package == 0)
        name = QStringLiteral("ESP32-C6 (QFN40)");
    else if (package == 1 && flash == 1)
        name = QStringLiteral("ESP32-C6FH4 (QFN32)");
    else if (package == 1 && flash == 2)
        name = QStringLiteral("ESP32-C6FH8 (QFN32)");
    return with_revision(name, (w[0] >> 22) & 0x3, (w[0] >> 18) & 0xF);
}

// The ESP32 keeps FLASH_CRYPT_CNT in bits 20-26 of eFuse word 0 and ABS_DONE_0/1 (secure boot
// v1/v2) in bits 4 and 5 of word 6; the later families SPI_BOOT_CRYPT_CNT in bits 18-20 of
// BLOCK0's second word and SECURE_BOOT_EN in bit 20 of its third.
constexpr SecurityEfuses ESP32_SECURITY{0x3FF5A000, 20, 0x7F, 0x3FF5A018, (1u << 4) | (1u << 5)};
constexpr SecurityEfuses security_efuses_at(std::uint32_t block0) {
    return {block0 + 4, 18, 0x7, block0 + 8, 1u << 20};
}

constexpr OtgWatchdogReset NO_OTG_RESET{0, 0, 0, 0};
constexpr RomClock ROM_CLOCK_ON_CRYSTAL{0, 0};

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
     .buf_no_usb_serial_jtag = 0,
     .security_efuses = ESP32_SECURITY,
     .otg_reset = NO_OTG_RESET,
     .stub_refused_with_secure_boot = false,
     .secure_boot_stub_hook = 0,
     .rom_clock = RomClock{0x3FF5F06C, ESP32_EFUSE_WORD_BASE + 16},
     .stub_keeps_rom_rate = false},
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
     .buf_no_usb_serial_jtag = 0,
     .security_efuses = security_efuses_at(0x3F41A030),
     .otg_reset = OtgWatchdogReset{0x3F404038, 0x3F408094, 0x3F408098, 0x3F4080AC},
     .stub_refused_with_secure_boot = false,
     .secure_boot_stub_hook = 0,
     .rom_clock = ROM_CLOCK_ON_CRYSTAL,
     .stub_keeps_rom_rate = false},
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
     .buf_no_usb_serial_jtag = 4,
     .security_efuses = security_efuses_at(0x60007030),
     .otg_reset = OtgWatchdogReset{0x60004038, 0x60008098, 0x6000809C, 0x600080B0},
     .stub_refused_with_secure_boot = false,
     .secure_boot_stub_hook = 0x3FCEF688,
     .rom_clock = ROM_CLOCK_ON_CRYSTAL,
     .stub_keeps_rom_rate = true},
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
     .buf_no_usb_serial_jtag = 3,
     .security_efuses = security_efuses_at(0x60008830),
     .otg_reset = NO_OTG_RESET,
     .stub_refused_with_secure_boot = true,
     .secure_boot_stub_hook = 0,
     .rom_clock = ROM_CLOCK_ON_CRYSTAL,
     .stub_keeps_rom_rate = true},
    {.family = Family::Esp32C6,
     .name = "ESP32-C6",
     .stub_name = "esp32c6",
     .magic = {0x2CE0806F, 0, 0, 0},
     .chip_id = 13,
     .mac_reg = C6_BLOCK1,
     .description_regs = {C6_BLOCK1 + 12, C6_BLOCK1 + 16, 0},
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
     .buf_no_usb_serial_jtag = 3,
     .security_efuses = security_efuses_at(0x600B0830),
     .otg_reset = NO_OTG_RESET,
     .stub_refused_with_secure_boot = false,
     .secure_boot_stub_hook = 0,
     .rom_clock = ROM_CLOCK_ON_CRYSTAL,
     .stub_keeps_rom_rate = true},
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

Security security_from_info(std::uint32_t flags, std::uint8_t crypt_cnt) {
    Security s;
    s.flash_encryption = std::popcount(unsigned(crypt_cnt)) % 2 == 1;
    s.secure_boot = (flags & security_info::SECURE_BOOT) != 0;
    s.secure_download = (flags & security_info::SECURE_DOWNLOAD) != 0;
    return s;
}

Security security_from_efuses(const SecurityEfuses& efuses, std::uint32_t crypt_word,
                              std::uint32_t secure_boot_word) {
    Security s;
    const std::uint32_t count = (crypt_word >> efuses.crypt_cnt_shift) & efuses.crypt_cnt_mask;
    s.flash_encryption = std::popcount(count) % 2 == 1;
    s.secure_boot = (secure_boot_word & efuses.secure_boot_mask) != 0;
    return s;
}

std::optional<std::uint32_t> loader_reach(Family family, bool stub) {
    if (stub && family == Family::Esp32S3)
        return std::nullopt;
    return ADDRESS_24_BIT_REACH;
}

bool is_started_xmc(std::uint32_t jedec_id) {
    if ((jedec_id & 0xFF) != XMC_MANUFACTURER)
        return false;
    const std::uint32_t type = (jedec_id >> 8) & 0xFF;
    const std::uint32_t capacity = (jedec_id >> 16) & 0xFF;
    switch (type) {
    case 0x40:
        return capacity >= 0x13 && capacity <= 0x20;
    case 0x41:
        return capacity >= 0x17 && capacity <= 0x20;
    case 0x50:
        return capacity >= 0x15 && capacity <= 0x16;
    default:
        return false;
    }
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

std::uint32_t rom_baud_word(int baud, std::uint32_t calibration, std::uint32_t ck8m) {
    const double cali = double((calibration >> 7) & 0x1FFFFFF);
    const double nominal = double(ck8m & 0xFF);
    const double rom_hz = cali * 15625.0 * nominal / 40.0;
    // An estimate near neither crystal (registers that read as zero) leaves the rate as asked.
    if (rom_hz < 20e6 || rom_hz > 60e6)
        return std::uint32_t(baud);
    const double crystal_hz = rom_hz > 33e6 ? 40e6 : 26e6;
    return std::uint32_t(std::floor(double(baud) * rom_hz / crystal_hz));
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
