// esp32-sim: a simulated ESP32 in UART download mode on a pseudo-terminal. Prints the port's
// path as its first line, then serves until SIGTERM, SIGINT or SIGHUP.

#include "esp32_sim.h"
#include "sim_options.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <pthread.h>

using namespace orvanta::sim;

int main(int argc, char** argv) {
    // The stop signals are taken by sigwait below; block them before any thread exists.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("esp32-sim");
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A simulated ESP32 in UART download mode on a pseudo-terminal. The first line printed is "
        "the port to open. Closing the port resets the board. Stops on SIGTERM or Ctrl-C.");
    parser.addHelpOption();
    add_sim_options(parser);
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "esp32-sim: unexpected argument %s\n",
                     qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    SimProgramOptions options;
    try {
        options = read_sim_options(parser);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "esp32-sim: %s\n", e.what());
        return 2;
    }

    Esp32Simulator sim(options.config);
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
    if (!options.save_path.isEmpty()) {
        const QByteArray flash = sim.flash();
        QSaveFile out(options.save_path);
        if (!out.open(QIODevice::WriteOnly) || out.write(flash) != flash.size() || !out.commit()) {
            std::fprintf(stderr, "esp32-sim: cannot save the flash to %s: %s\n",
                         qPrintable(options.save_path), qPrintable(out.errorString()));
            status = 1;
        }
    }
    if (options.verbose) {
        const SimStats s = sim.stats();
        std::fprintf(stderr,
                     "esp32-sim: %d resets, %d syncs, %d stub starts, %d commands; %lld bytes "
                     "out (%.3f s on the wire), %lld bytes in (%.3f s); simulator CPU %.3f s\n",
                     s.resets, s.syncs, s.stub_starts, s.commands, (long long)s.bytes_to_host,
                     s.wire_seconds_to_host, (long long)s.bytes_from_host, s.wire_seconds_from_host,
                     double(s.cpu_time.count()) / 1e6);
    }
    return status;
}
