#include "cli/arguments.h"

namespace orvanta::cli {

std::optional<QString> parse_arguments(const QStringList& args, Arguments& parsed) {
    CommandArguments& given = parsed.given;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            parsed.help = true;
            return std::nullopt;
        }
        if (arg == QLatin1String("--version")) {
            parsed.version = true;
            return std::nullopt;
        }
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            parsed.verbose = true;
            continue;
        }
        if (!arg.startsWith(QLatin1String("-"))) {
            if (parsed.command && !parsed.command->positional.isEmpty() &&
                !given.values.contains(parsed.command->positional)) {
                given.values.insert(parsed.command->positional, arg);
                continue;
            }
            if (parsed.command) {
                return QStringLiteral("unexpected argument '%1'").arg(arg);
            }
            parsed.command = find_command(arg);
            if (!parsed.command) {
                return QStringLiteral("unknown command '%1'").arg(arg);
            }
            continue;
        }
        if (!parsed.command) {
            return QStringLiteral("the command comes first, before '%1'").arg(arg);
        }
        QString name = arg;
        std::optional<QString> value;
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        if (equals > 0) {
            name = arg.left(equals);
            value = arg.mid(equals + 1);
        }
        const CommandOption* option = parsed.command->option(name);
        if (!option) {
            return QStringLiteral("'%1' does not take the option '%2'")
                .arg(parsed.command->name, name);
        }
        if (option->kind == CommandOption::Kind::Flag) {
            if (value) {
                return QStringLiteral("'%1' takes no value").arg(name);
            }
            given.flags.insert(name);
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                return QStringLiteral("'%1' needs a value").arg(name);
            }
            value = args.at(++i);
        }
        if (value->isEmpty()) {
            return QStringLiteral("'%1' needs a non-empty value").arg(name);
        }
        if (given.values.contains(name)) {
            return QStringLiteral("'%1' is given twice").arg(name);
        }
        given.values.insert(name, *value);
    }
    if (!parsed.command) {
        return QStringLiteral("no command given");
    }
    for (const CommandOption& option : parsed.command->options) {
        if (option.kind != CommandOption::Kind::Required || given.values.contains(option.name)) {
            continue;
        }
        if (option.name == parsed.command->positional) {
            // "--file" -> "'inspect' needs a FILE": the plain argument is how the help names it.
            return QStringLiteral("'%1' needs a %2")
                .arg(parsed.command->name, option.name.mid(2).toUpper());
        }
        return QStringLiteral("'%1' needs '%2'").arg(parsed.command->name, option.name);
    }
    if (parsed.command->check) {
        return parsed.command->check(given);
    }
    return std::nullopt;
}

} // namespace orvanta::cli
