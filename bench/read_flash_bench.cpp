// Reads a whole simulated flash through the bootloader client the way a backup does (4096-byte
// requests in sequence) with the simulator's line-rate emulation on, and prints how close the
// transfer came to the serial line's limit. Measures; asserts nothing.

#include "bootloader/bootloader_session.h"
#include "bootloader/session/serial_session.h"

#include "esp32_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>

#include <cstdio>

using namespace orvanta;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription("4 MiB flash read through the simulated chip at line rate");
    p.addHelpOption();
    p.addOption({"size-mib", "Flash size in MiB (default 4).", "n", "4"});
    p.addOption(
        {"turnaround-ms", "Reply turnaround of the simulated bridge (default 1).", "ms", "1"});
    p.addOption({"connect-baud", "Rate to connect at (default 115200).", "baud", "115200"});
    p.addOption({"keep-baud", "Refuse the raise to 921600, so the read runs at the connect rate."});
    p.process(app);

    const std::uint32_t size = p.value("size-mib").toUInt() * 1024 * 1024;
    sim::SimConfig config;
    config.flash_size = size;
    config.seed = 42;
    config.line_rate = true;
    config.turnaround =
        std::chrono::microseconds(qint64(p.value("turnaround-ms").toDouble() * 1000));
    if (p.isSet("keep-baud"))
        config.faults.refuse_baud = 921600;
    sim::Esp32Simulator simulator(config);
    simulator.start();
    const QByteArray expected_md5 =
        QCryptographicHash::hash(simulator.flash(), QCryptographicHash::Md5);

    try {
        QElapsedTimer connect_timer;
        connect_timer.start();
        auto session = open_session(simulator.port_path(), 3, p.value("connect-baud").toInt());
        session = session->start_stub();
        const int baud = dynamic_cast<SerialSession&>(*session).baud();
        const double connect_s = double(connect_timer.nsecsElapsed()) / 1e9;

        const auto before = simulator.stats();
        QCryptographicHash md5(QCryptographicHash::Md5);
        QElapsedTimer timer;
        timer.start();
        for (std::uint32_t done = 0; done < size;) {
            const std::uint32_t n = std::min<std::uint32_t>(4096, size - done);
            md5.addData(session->read_region(done, n));
            done += n;
        }
        const double wall = double(timer.nsecsElapsed()) / 1e9;
        const auto after = simulator.stats();
        session->close();

        const double limit = double(size) * 10.0 / baud;
        const double wire = after.wire_seconds_to_host - before.wire_seconds_to_host;
        std::printf("flash read: %u bytes in 4096-byte requests\n", size);
        std::printf("  connect + stub start : %.2f s\n", connect_s);
        std::printf("  line rate            : %d baud, turnaround %.1f ms\n", baud,
                    p.value("turnaround-ms").toDouble());
        std::printf("  wall time            : %.2f s\n", wall);
        std::printf("  line-rate limit      : %.2f s (flash bytes x 10 / baud)\n", limit);
        std::printf("  efficiency           : %.3f\n", limit / wall);
        std::printf("  wire time to host    : %.2f s (%lld bytes incl. framing)\n", wire,
                    static_cast<long long>(after.bytes_to_host - before.bytes_to_host));
        std::printf("  reply bursts         : %d\n", after.replies - before.replies);
        std::printf("  data verified        : %s\n",
                    md5.result() == expected_md5 ? "yes (MD5 equal)" : "NO - MD5 differs");
        return md5.result() == expected_md5 ? 0 : 1;
    } catch (const BootloaderError& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
