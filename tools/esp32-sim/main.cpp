// esp32-sim: a simulated ESP32 in UART download mode on a pseudo-terminal. Prints the port's
// path as its first line, then serves until SIGTERM, SIGINT or SIGHUP.

#include "esp32_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <pthread.h>

using namespace orvanta::sim;

namespace {

[[noreturn]] void usage_error(const QString& text) {
    std::fprintf(stderr, "esp32-sim: %s\n", qPrintable(text));
    std::exit(2);
}

std::uint64_t parse_number(const QString& option, const QString& text) {
    QString t = text.trimmed();
    std::uint64_t scale = 1;
    if (t.endsWith('K', Qt::CaseInsensitive) || t.endsWith("KiB", Qt::CaseInsensitive)) {
        scale = 1024;
    } else if (t.endsWith('M', Qt::CaseInsensitive) || t.endsWith("MiB", Qt::CaseInsensitive)) {
        scale = 1024 * 1024;
    }
    if (scale != 1) {
        while (!t.isEmpty() && t.back().isLetter()) {
            t.chop(1);
        }
    }
    bool ok = false;
    const std::uint64_t v = t.toULongLong(&ok, 0); // 0x… for hex
    if (!ok) {
        usage_error(QString("--%1: \"%2\" is not a number").arg(option, text));
    }
    return v * scale;
}

} // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait below; block them before any thread exists.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("esp32-sim");
    QCommandLineParser p;
    p.setApplicationDescription(
        "A simulated ESP32 in UART download mode on a pseudo-terminal. The first line printed is "
        "the port to open. Closing the port resets the board. Stops on SIGTERM or Ctrl-C.");
    p.addHelpOption();
    struct Opt {
        const char* name;
        const char* value;
        const char* help;
    };
    const Opt opts[] = {
        {"flash-size", "bytes", "Flash size (4M by default; K and M suffixes, 0x for hex)."},
        {"flash-file", "file", "Initial flash content, copied to offset 0."},
        {"seed", "n", "Fill the flash with seeded noise (before --flash-file)."},
        {"save", "file", "Write the flash content to this file when the program ends."},
        {"mac", "aa:bb:cc:dd:ee:ff", "Factory MAC address (24:0a:c4:12:34:56)."},
        {"jedec-id", "hex", "SPI flash RDID word (a Winbond id that fits the size)."},
        {"crystal", "MHz", "Crystal frequency (40)."},
        {"chip", "text", "Chip description (\"ESP32-D0WD-V3 (revision v3.0)\")."},
        {"turnaround-us", "us", "Reply turnaround with --line-rate (1000)."},
        {"erase-us-per-sector", "us", "Time an erase takes per 4 KiB sector (0)."},
        {"symlink", "path", "Make a stable symlink to the port."},
        {"ignore-syncs", "n", "Fault: the first N SYNC requests get no reply."},
        {"drop-byte-at", "n", "Fault: this byte of the stream to the host is lost."},
        {"flip-byte-at", "n", "Fault: this byte of the stream to the host is inverted."},
        {"corrupt-read-offset", "offset", "Fault: read data covering this offset is corrupted."},
        {"silent-after", "n", "Fault: nothing more is sent after N bytes."},
        {"hangup-after", "n", "Fault: the line hangs up after N bytes."},
        {"refuse-baud", "rate", "Fault: switching to this rate leaves a garbled line."},
        {"fail-write-sector", "offset", "Fault: writes touching this sector fail."},
    };
    for (const Opt& o : opts) {
        p.addOption(QCommandLineOption(o.name, o.help, o.value));
    }
    p.addOption(QCommandLineOption("line-rate", "Each byte costs 10/baud seconds, as on a UART."));
    p.addOption(QCommandLineOption("legacy-stub", "Answer as the legacy flasher stub does."));
    p.addOption(QCommandLineOption("boot-banner", "Print the ROM banner when the port is opened."));
    p.addOption(QCommandLineOption("refuse-stub", "Fault: an uploaded stub never greets."));
    p.addOption(QCommandLineOption("fail-erase", "Fault: the whole-chip erase fails."));
    p.addOption(QCommandLineOption("verbose", "Print statistics to stderr when the program ends."));
    p.process(app);
    if (!p.positionalArguments().isEmpty()) {
        usage_error("unexpected argument " + p.positionalArguments().first());
    }

    SimConfig config;
    auto number = [&](const char* name) {
        return parse_number(name, p.value(name));
    };
    if (p.isSet("flash-size")) {
        const std::uint64_t size = number("flash-size");
        if (size == 0 || size > 256u * 1024 * 1024) {
            usage_error("--flash-size must be between 1 byte and 256 MiB");
        }
        config.flash_size = std::uint32_t(size);
    }
    if (p.isSet("flash-file")) {
        QFile f(p.value("flash-file"));
        if (!f.open(QIODevice::ReadOnly)) {
            usage_error(QString("cannot read %1: %2").arg(f.fileName(), f.errorString()));
        }
        if (f.size() > qint64(config.flash_size)) {
            usage_error(QString("%1 is larger than the flash (%2 bytes)")
                            .arg(f.fileName())
                            .arg(config.flash_size));
        }
        config.flash_content = f.readAll();
    }
    if (p.isSet("seed")) {
        config.seed = std::uint32_t(number("seed"));
    }
    if (p.isSet("mac")) {
        const QByteArray mac =
            QByteArray::fromHex(p.value("mac").remove(':').remove('-').toLatin1());
        if (mac.size() != 6) {
            usage_error("--mac needs six bytes, like 24:0a:c4:12:34:56");
        }
        config.mac = mac;
    }
    if (p.isSet("jedec-id")) {
        bool ok = false;
        config.jedec_id = p.value("jedec-id").toUInt(&ok, 16);
        if (!ok) {
            usage_error("--jedec-id takes a hexadecimal word, like 1640ef");
        }
    }
    if (p.isSet("crystal")) {
        config.crystal_mhz = int(number("crystal"));
    }
    if (p.isSet("chip") && !set_chip_description(config, p.value("chip"))) {
        usage_error("no ESP32 describes itself as \"" + p.value("chip") + "\"");
    }
    config.line_rate = p.isSet("line-rate");
    config.legacy_stub = p.isSet("legacy-stub");
    config.boot_banner = p.isSet("boot-banner");
    if (p.isSet("turnaround-us")) {
        config.turnaround = std::chrono::microseconds(number("turnaround-us"));
    }
    if (p.isSet("erase-us-per-sector")) {
        config.erase_time_per_sector = std::chrono::microseconds(number("erase-us-per-sector"));
    }
    config.symlink_path = p.value("symlink");

    SimFaults& f = config.faults;
    if (p.isSet("ignore-syncs")) {
        f.ignore_syncs = int(number("ignore-syncs"));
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
        f.corrupt_read_offset = std::uint32_t(number("corrupt-read-offset"));
    }
    if (p.isSet("silent-after")) {
        f.silent_after = std::int64_t(number("silent-after"));
    }
    if (p.isSet("hangup-after")) {
        f.hangup_after = std::int64_t(number("hangup-after"));
    }
    if (p.isSet("refuse-baud")) {
        f.refuse_baud = std::uint32_t(number("refuse-baud"));
    }
    if (p.isSet("fail-write-sector")) {
        f.fail_write_sector = std::uint32_t(number("fail-write-sector"));
    }

    Esp32Simulator sim(config);
    try {
        sim.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "esp32-sim: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", qPrintable(sim.port_path()));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    sim.stop();

    int status = 0;
    if (p.isSet("save")) {
        QSaveFile out(p.value("save"));
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(sim.flash()) != qint64(config.flash_size) || !out.commit()) {
            std::fprintf(stderr, "esp32-sim: cannot save the flash to %s: %s\n",
                         qPrintable(p.value("save")), qPrintable(out.errorString()));
            status = 1;
        }
    }
    if (p.isSet("verbose")) {
        const SimStats s = sim.stats();
        std::fprintf(stderr,
                     "esp32-sim: %d resets, %d syncs, %d stub starts, %d commands, %lld bytes "
                     "out, %lld bytes in, %.3f s on the wire out, %.3f s in, cpu %.3f s\n",
                     s.resets, s.syncs, s.stub_starts, s.commands, (long long)s.bytes_to_host,
                     (long long)s.bytes_from_host, s.wire_seconds_to_host, s.wire_seconds_from_host,
                     double(s.cpu_time.count()) / 1e6);
    }
    return status;
}
