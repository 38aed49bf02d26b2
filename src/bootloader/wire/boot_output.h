#pragma once
// What a chip printed on its serial port while no loader answered, and what it means for the
// user: the ROM's reset and boot-mode banner (rst:0x1 (POWERON_RESET),boot:0x13
// (SPI_FAST_FLASH_BOOT) on the ESP32, "ESP-ROM:esp32c3-..." ahead of it on the later chips), an
// ESP-IDF or Arduino firmware's log (I (312) ..., Guru Meditation, the brown-out detector), or
// bytes no text can be made of. Pure: bytes in, a diagnosis out.

#include <QByteArray>
#include <QString>

namespace orvanta {

struct BootOutput {
    enum class Heard {
        Nothing,         // not one byte
        Unreadable,      // bytes, but no text: a rate that does not match, or noise
        DownloadMode,    // the ROM's banner with a download boot mode: the loader waits
        FirmwareStarted, // the ROM's banner with the flash boot mode: the firmware started
        OtherBootMode,   // the ROM's banner with a boot mode that is neither
        FirmwareText,    // no banner, but a firmware's log or other readable text
    };
    Heard heard = Heard::Nothing;
    qint64 bytes = 0; // bytes received (may exceed what was kept)
    // Of the last ROM banner: the family it names ("ESP32", "ESP32-C3"; empty when it does not
    // say), the reset cause and the boot mode with the ROM's own names.
    QString family;
    QString reset_code;    // "0x1"
    QString reset_reason;  // "POWERON_RESET"
    QString boot_code;     // "0x13"
    QString boot_mode;     // "SPI_FAST_FLASH_BOOT"
    int boots = 0;         // ROM banners seen: each is a reset of the chip
    bool brownout = false; // the brown-out detector fired, or reset the chip
    bool crashed = false;  // a panic: Guru Meditation, abort(), a CPU exception
    QString log_line;      // the first firmware log line, for the text
    QString excerpt;       // the readable end of what came

    // The firmware resets again and again: two or more boots, each into the firmware.
    bool boot_loop() const { return boots >= 2 && heard == Heard::FirmwareStarted; }
};

// Decodes `bytes`, the last of what came; `received` is how many bytes came in all (-1: as
// many as `bytes` holds).
BootOutput decode_boot_output(const QByteArray& bytes, qint64 received = -1);

// The pin that selects the download mode at reset: GPIO0 on the ESP32, S2 and S3, GPIO9 on the
// C3 and C6; both named when `family` is not known.
QString boot_strap_pin(const QString& family);

// One paragraph for a user whose chip on `port` did not answer after `tries` ("5 attempts"):
// what came, what it means and what to do.
QString boot_output_diagnosis(const BootOutput& heard, const QString& port, const QString& tries);

// The sentence on the firmware alone ("Its firmware runs.", "... resets in a loop ...", "Its
// supply sags: ..."); empty when no firmware was heard.
QString firmware_state_text(const BootOutput& heard);

} // namespace orvanta
