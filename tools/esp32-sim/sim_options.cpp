#include "sim_options.h"

#include <QFile>

#include <stdexcept>

namespace orvanta::sim {

namespace {

[[noreturn]] void bad(const QString& text) {
    throw std::invalid_argument(text.toStdString());
}

std::uint64_t parse_number(const QString& option, const QString& text) {
    QString t = text.trimmed();
    std::uint64_t scale = 1;
    for (const auto& [suffix, factor] : {std::pair{"KiB", 1024ull},
                                         {"MiB", 1024ull * 1024},
                                         {"K", 1024ull},
                                         {"M", 1024ull * 1024}}) {
        if (t.endsWith(suffix, Qt::CaseInsensitive)) {
            t.chop(int(qstrlen(suffix)));
            scale = factor;
            break;
        }
    }
    bool ok = false;
    const std::uint64_t v = t.toULongLong(&ok, 0); // 0x… for hex
    if (!ok || v > (std::uint64_t(1) << 40) / scale) {
        bad(QString("--%1: \"%2\" is not a number").arg(option, text));
    }
    return v * scale;
}

struct Opt {
    const char* name;
    const char* value; // nullptr: a switch
    const char* help;
};

const Opt OPTIONS[] = {
    {"flash-size", "bytes", "Flash size (4M by default; K and M suffixes, 0x for hex)."},
    {"flash-file", "file", "Initial flash content, copied to offset 0."},
    {"seed", "n", "Fill the flash with seeded noise (under --flash-file)."},
    {"save", "file", "Write the flash content to this file when the program ends."},
    {"mac", "aa:bb:cc:dd:ee:ff", "Factory MAC address (24:0a:c4:12:34:56)."},
    {"jedec-id", "hex", "SPI flash RDID word (default: a Winbond id that fits the size)."},
    {"crystal", "MHz", "Crystal frequency (40)."},
    {"chip", "text",
     "Chip description, which picks the family too (\"ESP32-D0WD-V3 (revision v3.0)\", "
     "\"ESP32-S3 (QFN56) (revision v0.2)\")."},
    {"link", "kind",
     "bridge (default), usb-serial-jtag or usb-otg: the chip's own USB port drops on a reset "
     "and comes back (needs --symlink)."},
    {"port-gap-ms", "ms", "How long a native port stays away after a reset (300)."},
    {"port-drop-delay-ms", "ms",
     "How long a native port is still listed after a reset before it goes away (0); the chip "
     "answers nothing meanwhile."},
    {"watchdog-after", "n",
     "Over usb-serial-jtag: the RTC watchdog resets a loader that has not quieted it after N "
     "commands."},
    {"line-rate", nullptr, "Each byte costs 10/baud seconds, as on a UART."},
    {"turnaround-us", "us", "Reply turnaround with --line-rate (1000)."},
    {"erase-us-per-sector", "us", "Time an erase takes per 4 KiB sector (0)."},
    {"chip-timings", nullptr,
     "Erases, programming, reads and MD5 take a common 4 MB part's typical times."},
    {"bridge", "name",
     "USB bridge profile: cp2102, cp2102n, ch340, ch9102, ft232r, ft232h, ft2232h, slow-link "
     "(highest "
     "rate it carries and its latency; sets the turnaround)."},
    {"legacy-stub", nullptr, "Answer as the legacy flasher stub does (unknown opcode FF)."},
    {"boot-banner", nullptr, "Print the ROM's banner when the port is opened."},
    {"boot", "mode",
     "What a reset starts: download (the ROM loader), firmware (BOOT stayed high: the flash "
     "boot's banner and an ESP-IDF log, no loader) or brownout-loop (the same, reset by the "
     "brown-out detector again and again)."},
    {"no-reset-wiring", nullptr, "A board without auto-reset: closing the port resets nothing."},
    {"flash-encryption", nullptr, "eFuse: flash encryption is on."},
    {"secure-boot", nullptr, "eFuse: secure boot is on."},
    {"secure-download", nullptr,
     "eFuse (later families): Secure Download Mode; the ROM refuses reads and uploads."},
    {"download-by-strap", nullptr,
     "The chip came into the loader by its BOOT strap (over usb-otg only the RTC watchdog's "
     "reset starts the firmware)."},
    {"xmc-not-started", nullptr,
     "An XMC flash that did not start: RDID answers zeros until its start-up sequence."},
    {"no-boot-messages", nullptr,
     "The ROM prints no boot message after the power-on and after each reset."},
    {"stub-left-at", "rate",
     "Start in the flasher stub at this rate, as a killed run left a board without reset "
     "wiring."},
    {"unsupported-copies", "n", "Copies (1-8) of the ROM's reply to an unsupported command (1)."},
    {"symlink", "path", "Make a stable symlink to the port (replaces only a symlink)."},
    {"verbose", nullptr, "Print statistics to stderr when the program ends."},
    {"ignore-syncs", "n", "Fault: the first N SYNC requests get no reply."},
    {"refuse-stub", nullptr, "Fault: an uploaded stub never greets; the ROM keeps answering."},
    {"drop-byte-at", "n", "Fault: this byte of the stream to the host is lost."},
    {"flip-byte-at", "n", "Fault: this byte of the stream to the host is inverted."},
    {"corrupt-read-offset", "offset", "Fault: read data covering this offset is corrupted."},
    {"silent-after", "n", "Fault: nothing more is sent after N bytes."},
    {"hangup-after", "n", "Fault: the line hangs up after N bytes."},
    {"refuse-baud", "rate", "Fault: switching to this rate leaves a garbled line."},
    {"noisy-above", "rate", "Fault: above this rate, every Nth byte to the host is inverted."},
    {"noise-period", "n", "The N of --noisy-above (100000)."},
    {"fail-erase", nullptr, "Fault: the stub's erases fail (chip, region, ahead of writes)."},
    {"fail-write-sector", "offset", "Fault: writes touching this sector fail."},
    {"fail-write-times", "n",
     "With --fail-write-sector: only the first N writes touching it fail (a transient fault)."},
};

} // namespace

void add_sim_options(QCommandLineParser& parser) {
    for (const Opt& o : OPTIONS) {
        parser.addOption(o.value ? QCommandLineOption(o.name, o.help, o.value)
                                 : QCommandLineOption(o.name, o.help));
    }
}

SimProgramOptions read_sim_options(const QCommandLineParser& p) {
    SimProgramOptions out;
    SimConfig& c = out.config;
    auto number = [&](const char* name) {
        return parse_number(name, p.value(name));
    };
    auto number32 = [&](const char* name) {
        const std::uint64_t v = number(name);
        if (v > 0xFFFFFFFFull) {
            bad(QString("--%1: %2 is too large").arg(name).arg(v));
        }
        return std::uint32_t(v);
    };
    if (p.isSet("flash-size")) {
        const std::uint64_t size = number("flash-size");
        if (size == 0 || size > 256u * 1024 * 1024) {
            bad("--flash-size must be between 1 byte and 256 MiB");
        }
        c.flash_size = std::uint32_t(size);
    }
    if (p.isSet("flash-file")) {
        QFile f(p.value("flash-file"));
        if (!f.open(QIODevice::ReadOnly)) {
            bad(QString("cannot read %1: %2").arg(f.fileName(), f.errorString()));
        }
        if (f.size() > qint64(c.flash_size)) {
            bad(QString("%1 is larger than the flash (%2 bytes); give --flash-size")
                    .arg(f.fileName())
                    .arg(c.flash_size));
        }
        c.flash_content = f.readAll();
    }
    if (p.isSet("seed")) {
        c.seed = number32("seed");
    }
    if (p.isSet("mac")) {
        QString text = p.value("mac");
        const QByteArray mac = QByteArray::fromHex(text.remove(':').remove('-').toLatin1());
        if (mac.size() != 6 || mac.toHex() != text.toLower().toLatin1()) {
            bad("--mac needs six bytes, like 24:0a:c4:12:34:56");
        }
        c.mac = mac;
    }
    if (p.isSet("jedec-id")) {
        bool ok = false;
        c.jedec_id = p.value("jedec-id").toUInt(&ok, 16);
        if (!ok || c.jedec_id == 0) {
            bad("--jedec-id takes a non-zero hexadecimal word, like 1640ef");
        }
    }
    if (p.isSet("crystal")) {
        c.crystal_mhz = int(number32("crystal"));
        if (c.crystal_mhz == 0 || c.crystal_mhz > 100) {
            bad("--crystal takes MHz, like 40 or 26");
        }
    }
    if (p.isSet("chip") && !set_chip_description(c, p.value("chip"))) {
        bad("no chip describes itself as \"" + p.value("chip") + "\"");
    }
    c.line_rate = p.isSet("line-rate");
    c.legacy_stub = p.isSet("legacy-stub");
    c.boot_banner = p.isSet("boot-banner");
    if (p.isSet("boot")) {
        const QString boot = p.value("boot");
        if (boot == "download") {
            c.boot = SimBoot::Download;
        } else if (boot == "firmware") {
            c.boot = SimBoot::Firmware;
        } else if (boot == "brownout-loop") {
            c.boot = SimBoot::BrownoutLoop;
        } else {
            bad("--boot: \"" + boot + "\" is not download, firmware or brownout-loop");
        }
    }
    if (p.isSet("link")) {
        const QString link = p.value("link");
        if (link == "bridge") {
            c.link = SimLink::Bridge;
        } else if (link == "usb-serial-jtag") {
            c.link = SimLink::UsbSerialJtag;
        } else if (link == "usb-otg") {
            c.link = SimLink::UsbOtg;
        } else {
            bad("--link: \"" + link + "\" is not bridge, usb-serial-jtag or usb-otg");
        }
    }
    if (p.isSet("port-gap-ms")) {
        c.port_gap = std::chrono::milliseconds(parse_number("port-gap-ms", p.value("port-gap-ms")));
    }
    if (p.isSet("port-drop-delay-ms")) {
        c.port_drop_delay = std::chrono::milliseconds(
            parse_number("port-drop-delay-ms", p.value("port-drop-delay-ms")));
    }
    if (p.isSet("watchdog-after")) {
        c.watchdog_after_commands = int(parse_number("watchdog-after", p.value("watchdog-after")));
    }
    c.reset_wiring = !p.isSet("no-reset-wiring");
    c.flash_encryption = p.isSet("flash-encryption");
    c.secure_boot = p.isSet("secure-boot");
    c.secure_download = p.isSet("secure-download");
    c.download_by_strap = p.isSet("download-by-strap");
    c.xmc_not_started = p.isSet("xmc-not-started");
    c.boot_messages = !p.isSet("no-boot-messages");
    if (p.isSet("stub-left-at")) {
        c.stub_left_at = number32("stub-left-at");
    }
    if (p.isSet("unsupported-copies")) {
        c.unsupported_reply_copies = int(number32("unsupported-copies"));
        if (c.unsupported_reply_copies < 1 || c.unsupported_reply_copies > 8) {
            bad("--unsupported-copies takes 1 to 8");
        }
    }
    if (p.isSet("turnaround-us")) {
        c.turnaround = std::chrono::microseconds(number32("turnaround-us"));
    }
    if (p.isSet("erase-us-per-sector")) {
        c.erase_time_per_sector = std::chrono::microseconds(number32("erase-us-per-sector"));
    }
    c.chip_timings = p.isSet("chip-timings");
    if (p.isSet("bridge")) {
        const auto profile = bridge_profile(p.value("bridge"));
        if (!profile) {
            bad("--bridge: no profile \"" + p.value("bridge") + "\"");
        }
        c.use_bridge(*profile);
        if (p.isSet("turnaround-us")) {
            c.turnaround = std::chrono::microseconds(number32("turnaround-us"));
        }
    }
    c.symlink_path = p.value("symlink");
    out.save_path = p.value("save");
    out.verbose = p.isSet("verbose");

    SimFaults& f = c.faults;
    if (p.isSet("ignore-syncs")) {
        f.ignore_syncs = int(std::min<std::uint32_t>(number32("ignore-syncs"), 1'000'000));
    }
    f.refuse_stub = p.isSet("refuse-stub");
    f.fail_erase = p.isSet("fail-erase");
    if (p.isSet("drop-byte-at")) {
        f.drop_byte_at = std::int64_t(number("drop-byte-at"));
    }
    if (p.isSet("flip-byte-at")) {
        f.flip_byte_at = std::int64_t(number("flip-byte-at"));
    }
    if (p.isSet("corrupt-read-offset")) {
        f.corrupt_read_offset = number32("corrupt-read-offset");
    }
    if (p.isSet("silent-after")) {
        f.silent_after = std::int64_t(number("silent-after"));
    }
    if (p.isSet("hangup-after")) {
        f.hangup_after = std::int64_t(number("hangup-after"));
    }
    if (p.isSet("refuse-baud")) {
        f.refuse_baud = number32("refuse-baud");
    }
    if (p.isSet("noisy-above")) {
        f.noisy_above = number32("noisy-above");
    }
    if (p.isSet("noise-period")) {
        f.noise_period = std::int64_t(number("noise-period"));
        if (f.noise_period == 0) {
            bad("--noise-period must be at least 1");
        }
    }
    if (p.isSet("fail-write-sector")) {
        f.fail_write_sector = number32("fail-write-sector");
    }
    if (p.isSet("fail-write-times")) {
        f.fail_write_times = int(number32("fail-write-times"));
    }
    return out;
}

} // namespace orvanta::sim
