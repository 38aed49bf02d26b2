#pragma once
// The esp32-sim program's command line: every simulator setting and fault as an option.
// Kept out of main() so the mapping from option to setting can be tested.

#include "esp32_sim.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace orvanta::sim {

struct SimProgramOptions {
    SimConfig config;
    QString save_path; // empty: do not save the flash on exit
    bool verbose = false;
};

void add_sim_options(QCommandLineParser& parser);
// Reads the options of a parser that has parsed the command line. Throws std::invalid_argument
// with a text for the user on a bad value or an unreadable flash file.
SimProgramOptions read_sim_options(const QCommandLineParser& parser);

} // namespace orvanta::sim
