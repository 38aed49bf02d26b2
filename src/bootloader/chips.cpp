#include "bootloader/chips.h"

namespace orvanta::chips {

namespace {
// SPI1 register offsets differ between the classic ESP32 and the later families.
constexpr SpiRegisters ESP32_SPI{0x3FF42000, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x80};
constexpr SpiRegisters S2_SPI{0x3F402000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};
constexpr SpiRegisters S3_C3_SPI{0x60002000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};

constexpr ChipFacts FACTS[] = {
    {Family::Esp32, "ESP32", "esp32", 0x3FF5A004, 0x3FF40014, ESP32_SPI, 0, false, false},
    {Family::Esp32S2, "ESP32-S2", "esp32s2", 0x3F41A044, 0x3F400014, S2_SPI, 40, true, true},
    {Family::Esp32S3, "ESP32-S3", "esp32s3", 0x60007044, 0x60000014, S3_C3_SPI, 40, true, true},
    {Family::Esp32C3, "ESP32-C3", "esp32c3", 0x60008844, 0x60000014, S3_C3_SPI, 40, true, true},
};
} // namespace

const ChipFacts& facts(Family family) {
    for (const auto& f : FACTS)
        if (f.family == family)
            return f;
    return FACTS[0];
}

std::optional<Family> family_from_magic(std::uint32_t magic) {
    switch (magic) {
    case 0x00F01D83:
        return Family::Esp32;
    case 0x000007C6:
        return Family::Esp32S2;
    case 0x00000009:
        return Family::Esp32S3;
    // The C3 has had several ROM revisions, each with its own word.
    case 0x6921506F:
    case 0x1B31506F:
    case 0x4881606F:
    case 0x4361606F:
        return Family::Esp32C3;
    default:
        return std::nullopt;
    }
}

std::optional<Family> family_from_chip_id(std::uint32_t chip_id) {
    switch (chip_id) {
    case 2:
        return Family::Esp32S2;
    case 5:
        return Family::Esp32C3;
    case 9:
        return Family::Esp32S3;
    default:
        return std::nullopt;
    }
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
