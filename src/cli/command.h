#pragma once
// One command of orvanta-backup-cli, as the command table (command_table.cpp) lists it: its
// name, the options it takes, its lines of --help and what runs it. The parser, --help and the
// dispatch in main.cpp all read the table; a command is added by a row there and its own file.

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

namespace orvanta::cli {

// What a command's run is given once its arguments have been parsed.
struct CommandArguments {
    QMap<QString, QString> values; // "--port" -> "/dev/ttyUSB0": the options given with a value
    QSet<QString> flags;           // "--yes", "--json": the options given without one
    // Progress may be drawn as a bar: standard error is a terminal and no trace is written.
    bool terminal = false;

    // The option's value; empty when it was not given (a required option always is).
    QString value(const QString& option) const { return values.value(option); }
    // The option's value, or nothing when it was not given.
    std::optional<QString> optional_value(const QString& option) const;
    bool flag(const QString& option) const { return flags.contains(option); }
};

struct CommandOption {
    enum class Kind {
        Value,    // --name VALUE or --name=VALUE, optional
        Required, // --name VALUE or --name=VALUE; the command cannot run without it
        Flag,     // --name, without a value
    };
    QString name; // "--port"
    Kind kind = Kind::Value;
};

struct Command {
    QString name;                 // "restore"
    QList<CommandOption> options; // every option it takes; required ones are checked in order
    // The option a plain argument after the command gives ("--file" for `inspect FILE`), or
    // empty when the command takes none.
    QString positional;
    // Its lines of the Commands section of --help, each ending in a line break.
    const char* usage = "";
    // Runs the command; returns the exit status. Only called with every required option given
    // and `check` passed.
    int (*run)(const CommandArguments& arguments) = nullptr;
    // What the options given must meet beyond the required ones (one of two, say): the bad
    // usage's text, or nothing. Null when there is nothing more to check.
    std::optional<QString> (*check)(const CommandArguments& arguments) = nullptr;

    // The option named `name` among options, or nullptr.
    const CommandOption* option(const QString& name) const;
};

// Every command, in the order --help lists them.
const QList<Command>& command_table();
// The command named exactly `name`, or nullptr.
const Command* find_command(const QString& name);
// The whole --help text.
QString usage_text();

} // namespace orvanta::cli
