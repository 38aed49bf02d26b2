#pragma once
// Per-family facts of the ESP32 chips the client knows: how to recognise them, where their
// eFuse, UART and SPI flash controller registers are, and how to decode what they hold.
// Pure functions and constant tables.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace orvanta::chips {

enum class Family { Esp32, Esp32S2, Esp32S3, Esp32C3, Esp32C6 };

// The word every ROM keeps at this address tells the families apart.
constexpr std::uint32_t CHIP_DETECT_MAGIC_REG = 0x40001000;

struct SpiRegisters {
    std::uint32_t base;
    std::uint32_t usr;
    std::uint32_t usr1;
    std::uint32_t usr2;
    std::uint32_t mosi_dlen;
    std::uint32_t miso_dlen;
    std::uint32_t w0;
};

// The SPI controller's user-command layout, the same on every family: register offsets from
// SpiRegisters::base and the bits a user command is made of.
namespace spi_user {
constexpr std::uint32_t CMD = 0x00;           // SPI_CMD
constexpr std::uint32_t ADDR = 0x04;          // SPI_ADDR
constexpr std::uint32_t CMD_START = 1u << 18; // in CMD: starts the user command, clears when done
// In USR: the phases the command has.
constexpr std::uint32_t USR_COMMAND = 1u << 31;
constexpr std::uint32_t USR_ADDR = 1u << 30;
constexpr std::uint32_t USR_DUMMY = 1u << 29;
constexpr std::uint32_t USR_MISO = 1u << 28;
// In USR1: the address length (24 bits, as length - 1 from bit 26) and the dummy cycles - 1.
constexpr std::uint32_t USR1_ADDR_24_BITS = 23u << 26;
constexpr std::uint32_t USR1_DUMMY_MASK = 0xFF;
// In USR2: the opcode length (8 bits, as length - 1 from bit 28), the opcode in the low bits.
constexpr std::uint32_t USR2_OPCODE_8_BITS = 7u << 28;
} // namespace spi_user

// The classic ESP32 takes a user command's address left-aligned in SPI_ADDR, later chips as
// it is.
inline bool spi_address_left_aligned(Family family) {
    return family == Family::Esp32;
}

// The RTC watchdog and the super watchdog (SWD), which keep running while the ROM loader
// serves USB-Serial/JTAG and would reset the chip in the middle of a long read. Zero on
// families without that peripheral.
struct Watchdogs {
    std::uint32_t rwdt_config0;
    std::uint32_t rwdt_wprotect;
    std::uint32_t swd_conf;
    std::uint32_t swd_wprotect;
    std::uint32_t swd_wkey;
    std::uint32_t swd_auto_feed; // the auto-feed bit in swd_conf
};

// The RTC watchdog's write-protect key, the same on every family that has the watchdog.
constexpr std::uint32_t RWDT_WKEY = 0x50D83AA1;

// GET_SECURITY_INFO's reply data: 20 bytes (the ESP32-S2's ROM sends 12), the flags word first
// and the chip id at CHIP_ID_AT.
namespace security_info {
constexpr qsizetype LENGTH = 20;
constexpr qsizetype SHORT_LENGTH = 12;
constexpr qsizetype FLAGS_AT = 0;
constexpr qsizetype CHIP_ID_AT = 12;
// In the flags: Secure Download Mode, where flash reads and writes are refused.
constexpr std::uint32_t SECURE_DOWNLOAD = 1u << 2;
constexpr std::uint32_t SECURE_BOOT = 1u << 0;
// The byte after the flags: SPI_BOOT_CRYPT_CNT, whose odd bit counts mean flash encryption on.
constexpr qsizetype CRYPT_CNT_AT = 4;
} // namespace security_info

// Where a family keeps the eFuse fields the security facts come from when GET_SECURITY_INFO
// does not tell: the flash-encryption count (encryption on when an odd number of its bits are
// set) and the secure-boot bits.
struct SecurityEfuses {
    std::uint32_t crypt_cnt_reg;
    unsigned crypt_cnt_shift;
    std::uint32_t crypt_cnt_mask; // after the shift
    std::uint32_t secure_boot_reg;
    std::uint32_t secure_boot_mask;
};

// What the chip's eFuses say about its security features.
struct Security {
    bool flash_encryption = false;
    bool secure_boot = false;
    bool secure_download = false;
};
// From GET_SECURITY_INFO's flags word and crypt-count byte.
Security security_from_info(std::uint32_t flags, std::uint8_t crypt_cnt);
// From the words at `SecurityEfuses::crypt_cnt_reg` and `secure_boot_reg`.
Security security_from_efuses(const SecurityEfuses& efuses, std::uint32_t crypt_word,
                              std::uint32_t secure_boot_word);

// The loaders of most families send the flash a 24-bit address, so what lies above 16 MiB is
// out of their reach: an address there wraps to the start of the flash. The ESP32-S3's stub
// sends 4-byte addresses. Nothing where the loader reaches every address.
constexpr std::uint32_t ADDRESS_24_BIT_REACH = 16u * 1024 * 1024;
std::optional<std::uint32_t> loader_reach(Family family, bool stub);

// The reset over USB-OTG into the firmware when the chip came into the loader by its strapping
// pin (a board whose BOOT button was held): the RTC watchdog's system reset reads the straps
// again, where a reset through the port would start the loader again. Zero where the family has
// no USB-OTG.
struct OtgWatchdogReset {
    std::uint32_t gpio_strap; // bit 3 clear: GPIO0 was low at boot (download by strapping)
    std::uint32_t rwdt_config0;
    std::uint32_t rwdt_config1;
    std::uint32_t rwdt_wprotect;
};
constexpr std::uint32_t GPIO_STRAP_SPI_BOOT = 1u << 3;
// CONFIG0 for a system reset at the first stage's end, CONFIG1 that stage's length.
constexpr std::uint32_t RWDT_SYSTEM_RESET_CONFIG0 = (1u << 31) | (5u << 28) | (1u << 8) | 2u;
constexpr std::uint32_t RWDT_SYSTEM_RESET_TIMEOUT = 2000;

// Where the ROM's loader takes its UART clock from an estimate of its own: the classic ESP32's
// ROM counts on its 8 MHz oscillator, whose calibration (RTC_CNTL's RTCCALICFG1) and nominal
// frequency (an eFuse byte) say how far that estimate is off. Zero where the ROM sets rates on
// its crystal.
struct RomClock {
    std::uint32_t calibration_reg;
    std::uint32_t ck8m_reg;
};

// XMC flash parts that did not start up answer RDID wrongly; these are the ids of ones that did
// (manufacturer 0x20 with a known type and capacity).
constexpr std::uint32_t XMC_MANUFACTURER = 0x20;
bool is_started_xmc(std::uint32_t jedec_id);

// The words of eFuse (and the date register on the ESP32) a description is decoded from.
using DescriptionWords = std::array<std::uint32_t, 3>;

struct ChipFacts {
    Family family;
    const char* name;      // "ESP32", "ESP32-S3", ...
    const char* stub_name; // the stub image's name, "esp32", "esp32s3", ...
    // Words the ROM keeps at CHIP_DETECT_MAGIC_REG (0 ends the list).
    std::array<std::uint32_t, 4> magic;
    // The chip id of GET_SECURITY_INFO; 0 where the ROM does not report one.
    std::uint32_t chip_id;
    std::uint32_t mac_reg; // the MAC's low word; the high word follows at +4
    // Registers read for the description (0: unused) and how they decode.
    DescriptionWords description_regs;
    QString (*describe)(const DescriptionWords& words);
    std::uint32_t uart_clkdiv_reg;
    SpiRegisters spi;
    int fixed_crystal_mhz;             // 0 where the crystal is estimated from the UART divider
    bool has_security_info;            // GET_SECURITY_INFO exists in the ROM
    int rom_status_bytes;              // the ROM's status trailer after a reply's data
    bool rom_flash_begin_encrypt_word; // the ROM's FLASH_BEGIN takes the fifth (encrypt) word
    Watchdogs watchdogs;
    // RTC_CNTL_OPTION1's force-download bit: set, the next reset starts the loader again.
    std::uint32_t force_download_reg;
    std::uint32_t force_download_mask;
    // The ROM's variable naming the port its loader serves (0: none), and its values for the
    // USB-OTG and USB-Serial/JTAG ports (0: the family has no such port).
    std::uint32_t uartdev_buf_no;
    std::uint8_t buf_no_usb_otg;
    std::uint8_t buf_no_usb_serial_jtag;
    SecurityEfuses security_efuses;
    OtgWatchdogReset otg_reset;
    // The ROM will not run the flasher stub while secure boot is on (the ESP32-C3's).
    bool stub_refused_with_secure_boot;
    // The ROM will not start the stub by MEM_END while secure boot is on, but runs it through
    // this function pointer of its own, which READ_FLASH_SLOW calls (the ESP32-S3's); 0: none.
    std::uint32_t secure_boot_stub_hook;
    RomClock rom_clock;
    // The shipped stub keeps UART0's divider as the ROM left it when it starts (the ESP32-S3's,
    // C3's and C6's). The ESP32's and ESP32-S2's set it at start-up from the ROM's
    // UartDev.baud_rate, the rate the ROM auto-bauded to, so a stub carried at a raised rate
    // there greets at the connect rate, where it is met.
    bool stub_keeps_rom_rate;
};

const ChipFacts& facts(Family family);
// Every family the client knows, in Family order.
std::span<const ChipFacts> all_facts();
// "ESP32-S3 (QFN56) (revision v0.2)" from the words read at `facts(family).description_regs`.
QString describe(Family family, const DescriptionWords& words);
// Where this chip's ROM keeps UARTDEV_BUF_NO, as `facts(family).uartdev_buf_no` except where
// it moved between revisions: from v1.1 on the C3's ROM keeps it 4 bytes lower. `read_word`
// reads the register at an address; nothing when it or the address cannot be read.
std::optional<std::uint32_t>
uartdev_buf_no(Family family,
               const std::function<std::optional<std::uint32_t>(std::uint32_t)>& read_word);
std::optional<Family> family_from_magic(std::uint32_t magic);
// The chip id of GET_SECURITY_INFO; 0 (the ESP32's) is not reported there and is refused.
std::optional<Family> family_from_chip_id(std::uint32_t chip_id);

// ESP32 eFuse block 0 words and the date register the description is made of.
constexpr std::uint32_t ESP32_EFUSE_WORD_BASE = 0x3FF5A000;
constexpr std::uint32_t ESP32_APB_CTL_DATE = 0x3FF6607C;

// "ESP32-D0WD-V3 (revision v3.0)" from eFuse words 3 and 5 and APB_CTL_DATE.
QString describe_esp32(std::uint32_t word3, std::uint32_t word5, std::uint32_t apb_ctl_date);

// Six MAC bytes from the two eFuse words: the high word's low 16 bits are bytes 0-1.
QByteArray mac_from_words(std::uint32_t low_word, std::uint32_t high_word);

// The SPI_ATTACH pin configuration of an ESP32 whose flash sits on custom pads (eFuse words 3
// and 5); 0 for the default pins.
std::uint32_t esp32_spi_attach_config(std::uint32_t word3, std::uint32_t word5);

// Flash size in bytes from the RDID word's capacity byte (Adesto parts have their own code);
// nothing for an unknown code or a flash that does not answer.
std::optional<std::uint32_t> flash_size_from_jedec(std::uint32_t jedec_id);

// The word a ROM's CHANGE_BAUDRATE is to be given for the line to run at `baud`, from the two
// words of RomClock: the ROM derives its divider from its clock estimate, so it is asked for the
// rate that estimate turns into `baud`.
std::uint32_t rom_baud_word(int baud, std::uint32_t calibration, std::uint32_t ck8m);

// The crystal behind a ROM that auto-bauded to `host_baud`: divider x baud, normalised to 26,
// 40 or 48 MHz.
int crystal_mhz_from_clkdiv(std::uint32_t clkdiv_reg, int host_baud);

} // namespace orvanta::chips
