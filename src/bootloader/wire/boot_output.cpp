#include "bootloader/wire/boot_output.h"

#include <QRegularExpression>
#include <QStringList>

namespace orvanta {

namespace {

// What a UART at the wrong rate makes of text is mostly bytes outside the printable range; real
// text is nearly all printable.
constexpr double READABLE_SHARE = 0.85;

bool printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || c == '\r' || c == '\n' || c == '\t' || c == '\x1b';
}

// The text with terminal colour codes (ESP-IDF colours its log) and unprintable bytes removed.
QString text_of(const QByteArray& bytes) {
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*m"));
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes)
        if (printable(c))
            text.append(QLatin1Char(c));
    return text.remove(colour);
}

QString excerpt_of(const QString& text) {
    QString flat = text;
    flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return flat.simplified().right(100);
}

// "esp32c3" -> "ESP32-C3"; "esp32" -> "ESP32".
QString family_name(const QString& rom_target) {
    const QString lower = rom_target.toLower();
    if (!lower.startsWith(QLatin1String("esp32")) || lower.size() == 5)
        return lower.toUpper();
    return QStringLiteral("ESP32-") + lower.mid(5).toUpper();
}

QString quoted_line(const QString& line) {
    const QString trimmed = line.trimmed();
    return QStringLiteral("\"%1\"").arg(
        trimmed.size() > 60 ? trimmed.left(57) + QLatin1String("...") : trimmed);
}

} // namespace

BootOutput decode_boot_output(const QByteArray& bytes, qint64 received) {
    BootOutput out;
    out.bytes = received < 0 ? bytes.size() : received;
    if (out.bytes == 0 && bytes.isEmpty())
        return out;
    const QString text = text_of(bytes);
    out.excerpt = excerpt_of(text);

    // "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)", the later ROMs
    // "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)"; the boot mode may hold parentheses
    // of its own: "DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2)".
    static const QRegularExpression banner(QStringLiteral(
        "rst:(0x[0-9a-fA-F]+)(?:\\s*\\(([A-Za-z0-9_]+)\\))?\\s*,\\s*boot:(0x[0-9a-fA-F]+)"
        "(?:\\s*\\(([A-Za-z0-9_]+(?:\\([^)\\r\\n]*\\))?)\\))?"));
    static const QRegularExpression rom_name(QStringLiteral("ESP-ROM:(esp32[a-z0-9]*)"));
    static const QRegularExpression classic_rom(QStringLiteral("ets [A-Z][a-z]{2} +\\d+ \\d{4}"));
    qsizetype last_at = -1;
    qsizetype last_end = -1;
    for (auto it = banner.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        ++out.boots;
        last_at = m.capturedStart();
        last_end = m.capturedEnd();
        out.reset_code = m.captured(1);
        out.reset_reason = m.captured(2);
        out.boot_code = m.captured(3);
        out.boot_mode = m.captured(4);
        if (out.reset_reason.contains(QLatin1String("BROWN")))
            out.brownout = true;
    }
    if (out.boots > 0) {
        // The ROM names itself on the line before the banner.
        const QString before = text.left(last_at);
        QRegularExpressionMatch named;
        for (auto it = rom_name.globalMatch(before); it.hasNext();)
            named = it.next();
        const qsizetype classic_at = before.lastIndexOf(classic_rom);
        if (named.hasMatch() && named.capturedStart() > classic_at)
            out.family = family_name(named.captured(1));
        else if (classic_at >= 0)
            out.family = QStringLiteral("ESP32");
    }

    if (text.contains(QLatin1String("Brownout detector was triggered")))
        out.brownout = true;
    if (text.contains(QLatin1String("Guru Meditation Error")) ||
        text.contains(QLatin1String("abort() was called")))
        out.crashed = true;
    // ESP-IDF: "I (312) cpu_start: ..."; Arduino's own: "[   312][E][file.cpp:12] ...".
    static const QRegularExpression idf_log(
        QStringLiteral("(?:^|\\n)([IWE] \\(\\d+\\) [^\\r\\n]+)"));
    static const QRegularExpression arduino_log(
        QStringLiteral("(\\[\\s*\\d+\\]\\[[IWEDV]\\]\\[[^\\]\\r\\n]*\\] [^\\r\\n]+)"));
    const auto idf = idf_log.match(text);
    const auto arduino = arduino_log.match(text);
    if (idf.hasMatch() && (!arduino.hasMatch() || idf.capturedStart() <= arduino.capturedStart()))
        out.log_line = idf.captured(1).trimmed();
    else if (arduino.hasMatch())
        out.log_line = arduino.captured(1).trimmed();

    if (out.boots > 0) {
        const QString after = text.mid(last_end);
        const bool download_mode = (out.boot_mode.contains(QLatin1String("DOWNLOAD")) &&
                                    !out.boot_mode.startsWith(QLatin1String("SPI_DOWNLOAD"))) ||
                                   after.contains(QLatin1String("waiting for download"));
        if (download_mode)
            out.heard = BootOutput::Heard::DownloadMode;
        else if (out.boot_mode.isEmpty() || out.boot_mode == QLatin1String("SPI_FAST_FLASH_BOOT"))
            out.heard = BootOutput::Heard::FirmwareStarted;
        else
            out.heard = BootOutput::Heard::OtherBootMode;
        return out;
    }
    qsizetype readable = 0;
    for (const char c : bytes)
        if (printable(c))
            ++readable;
    const bool mostly_text =
        !bytes.isEmpty() && double(readable) >= READABLE_SHARE * double(bytes.size());
    if (!out.log_line.isEmpty() || out.brownout || out.crashed ||
        (mostly_text && !out.excerpt.isEmpty()))
        out.heard = BootOutput::Heard::FirmwareText;
    else
        out.heard = BootOutput::Heard::Unreadable;
    return out;
}

QString boot_strap_pin(const QString& family) {
    if (family == QLatin1String("ESP32") || family == QLatin1String("ESP32-S2") ||
        family == QLatin1String("ESP32-S3"))
        return QStringLiteral("GPIO0");
    if (family == QLatin1String("ESP32-C3") || family == QLatin1String("ESP32-C6"))
        return QStringLiteral("GPIO9");
    return QStringLiteral("GPIO0; GPIO9 on the ESP32-C3 and -C6");
}

QString firmware_state_text(const BootOutput& heard) {
    const bool firmware = heard.heard == BootOutput::Heard::FirmwareStarted ||
                          heard.heard == BootOutput::Heard::FirmwareText || heard.brownout;
    if (!firmware)
        return {};
    if (heard.brownout)
        return QStringLiteral(
                   "Its supply sags: the brown-out detector reset the chip (\"Brownout detector "
                   "was triggered\"%1). Use a short data cable straight into the computer or a "
                   "powered hub, or a stronger supply; a board that browns out may also fail to "
                   "stay in the download mode.")
            .arg(heard.boots >= 2 ? QStringLiteral(", %1 boots seen").arg(heard.boots) : QString());
    if (heard.boot_loop())
        return QStringLiteral("Its firmware resets in a loop (%1 boots seen, the last after "
                              "rst:%2%3)%4: it starts, fails and starts again, but the ROM loader "
                              "can still be reached with BOOT held.")
            .arg(heard.boots)
            .arg(heard.reset_code,
                 heard.reset_reason.isEmpty() ? QString()
                                              : QStringLiteral(" %1").arg(heard.reset_reason),
                 heard.crashed ? QStringLiteral(" and it crashes (Guru Meditation Error)")
                               : QString());
    if (heard.crashed)
        return QStringLiteral("Its firmware crashed (Guru Meditation Error) and will restart.");
    if (!heard.log_line.isEmpty())
        return QStringLiteral("Its firmware runs (it logs %1).").arg(quoted_line(heard.log_line));
    return QStringLiteral("Its firmware runs.");
}

QString boot_output_diagnosis(const BootOutput& heard, const QString& port, const QString& tries) {
    const QString pin = boot_strap_pin(heard.family);
    const QString hold =
        QStringLiteral("hold the BOOT button while connecting (or hold BOOT, press and release "
                       "EN/RESET, then release BOOT) and try again");
    const QString state = firmware_state_text(heard);
    const QString banner_facts =
        QStringLiteral("boot:%1%2, after rst:%3%4")
            .arg(heard.boot_code,
                 heard.boot_mode.isEmpty() ? QString() : QStringLiteral(" ") + heard.boot_mode,
                 heard.reset_code,
                 heard.reset_reason.isEmpty() ? QString()
                                              : QStringLiteral(" ") + heard.reset_reason);
    QString text;
    switch (heard.heard) {
    case BootOutput::Heard::Nothing:
        text = QStringLiteral(
                   "No reply from the chip on %1 after %2: check the USB cable (a data cable, not "
                   "a charge-only one) and that the board is powered; if it has no auto-reset, "
                   "hold the BOOT button while connecting. Nothing at all came from the port: "
                   "it may also be another device's port, or a USB bridge whose chip has no "
                   "power (the bridge is there, the chip behind it is silent).")
                   .arg(port, tries);
        break;
    case BootOutput::Heard::FirmwareStarted:
        text = QStringLiteral(
                   "The chip on %1 started its firmware instead of the download mode (%2): BOOT "
                   "(%3) was not held low when it came out of reset, so the board's auto-reset "
                   "circuit did not do it (or the board has none). To reach the download mode, "
                   "%4.")
                   .arg(port, banner_facts, pin, hold);
        break;
    case BootOutput::Heard::DownloadMode:
        text = QStringLiteral("The chip on %1 is waiting in download mode (%2) but does not "
                              "answer: the adapter's transmit line may not reach the chip, or "
                              "another program is sending to the port.")
                   .arg(port, banner_facts);
        break;
    case BootOutput::Heard::OtherBootMode:
        text = QStringLiteral("The chip on %1 came out of reset in a boot mode that is neither "
                              "the download mode nor the flash (%2): its strapping pins are "
                              "wired wrong for BOOT (%3) held low; check what drives them (the "
                              "chip's datasheet, \"Strapping Pins\"), then %4.")
                   .arg(port, banner_facts, pin, hold);
        break;
    case BootOutput::Heard::FirmwareText:
        text = QStringLiteral("The chip on %1 runs its firmware (no ROM banner and no loader "
                              "reply after %2; seen: \"%3\"): it was not reset into the download "
                              "mode. BOOT (%4) must be held low while the chip comes out of "
                              "reset, which the board's auto-reset circuit did not do (or the "
                              "board has none); %5.")
                   .arg(port, tries, heard.excerpt, pin, hold);
        break;
    case BootOutput::Heard::Unreadable:
        text = QStringLiteral("Only unreadable data came from %1 after %2 (%3 bytes, no loader "
                              "reply; seen: \"%4\"): a wrong baud rate, a noisy line or a "
                              "running firmware; try 115200 baud, another cable, or hold BOOT "
                              "while connecting.")
                   .arg(port, tries)
                   .arg(heard.bytes)
                   .arg(heard.excerpt);
        break;
    }
    if (!state.isEmpty() && heard.heard != BootOutput::Heard::Unreadable)
        text += QLatin1Char(' ') + state;
    return text;
}

} // namespace orvanta
