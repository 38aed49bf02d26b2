#pragma once
// The command line of orvanta-backup-cli:
//   <command> [--name value | --name=value | --flag | positional]... plus -h/--help, --version
//   and -v/--verbose anywhere.
// What each command takes is read from the command table (command.h).

#include "cli/command.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta::cli {

struct Arguments {
    const Command* command = nullptr; // set unless help or version was asked for first
    CommandArguments given;
    bool help = false;
    bool version = false;
    bool verbose = false;
};

// Parses `args` (without the program's name) into `parsed`; returns the bad usage's text, or
// nothing. --help and --version end the parse where they stand.
std::optional<QString> parse_arguments(const QStringList& args, Arguments& parsed);

} // namespace orvanta::cli
