#include "cli/fleet_command.h"

#include <QFileInfo>

// Reading a backup or restore of several devices from the command line.

namespace orvanta::cli {

namespace {

bool is_help_or_version(const QString& arg) {
    return arg == QLatin1String("-h") || arg == QLatin1String("--help") ||
           arg == QLatin1String("--version");
}

// The name two spellings of one device share: the device a link leads to, else the name.
QString port_identity(const QString& port) {
    const QString canonical = QFileInfo(port).canonicalFilePath();
    QString identity = canonical.isEmpty() ? port : canonical;
#ifdef Q_OS_WIN
    identity = identity.toUpper();
#endif
    return identity;
}

} // namespace

bool is_fleet_run(const QStringList& args) {
    if (args.isEmpty() ||
        (args.first() != QLatin1String("backup") && args.first() != QLatin1String("restore"))) {
        return false;
    }
    int ports = 0;
    bool all = false;
    bool latest = false;
    for (const QString& arg : args) {
        if (is_help_or_version(arg)) {
            return false;
        }
        if (arg == QLatin1String("--port") || arg.startsWith(QLatin1String("--port="))) {
            ++ports;
        }
        all = all || arg == QLatin1String("--all");
        latest = latest || arg == QLatin1String("--latest");
    }
    return ports > 1 || all || (latest && args.first() == QLatin1String("restore"));
}

std::optional<QString> parse_fleet_arguments(const QStringList& args, FleetArguments& parsed) {
    parsed.command = args.value(0);
    const bool restore = parsed.command == QLatin1String("restore");
    QStringList allowed{QStringLiteral("--port"), QStringLiteral("--all"),
                        QStringLiteral("--output"), QStringLiteral("--json")};
    if (restore) {
        allowed << QStringLiteral("--latest") << QStringLiteral("--yes")
                << QStringLiteral("--file");
    }
    const QStringList flags{QStringLiteral("--all"), QStringLiteral("--latest"),
                            QStringLiteral("--yes"), QStringLiteral("--json")};
    bool file_given = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QLatin1String("-v") || arg == QLatin1String("--verbose")) {
            parsed.verbose = true;
            continue;
        }
        if (!arg.startsWith(QLatin1String("-"))) {
            return QStringLiteral("unexpected argument '%1'").arg(arg);
        }
        QString name = arg;
        std::optional<QString> value;
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        if (equals > 0) {
            name = arg.left(equals);
            value = arg.mid(equals + 1);
        }
        if (!allowed.contains(name)) {
            return QStringLiteral("'%1' does not take the option '%2'").arg(parsed.command, name);
        }
        if (flags.contains(name)) {
            if (value) {
                return QStringLiteral("'%1' takes no value").arg(name);
            }
            (name == QLatin1String("--all")      ? parsed.all
             : name == QLatin1String("--latest") ? parsed.latest
             : name == QLatin1String("--yes")    ? parsed.yes
                                                 : parsed.json) = true;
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
        if (name == QLatin1String("--port")) {
            for (const QString& earlier : parsed.ports) {
                if (earlier == *value) {
                    return QStringLiteral("the port '%1' is given twice").arg(*value);
                }
                if (port_identity(earlier) == port_identity(*value)) {
                    return QStringLiteral("'%1' and '%2' are the same port").arg(earlier, *value);
                }
            }
            parsed.ports << *value;
        } else if (name == QLatin1String("--file")) {
            file_given = true;
        } else if (parsed.output) {
            return QStringLiteral("'%1' is given twice").arg(name);
        } else {
            parsed.output = *value;
        }
    }
    if (parsed.all && !parsed.ports.isEmpty()) {
        return QStringLiteral("'--all' takes every port that looks like an ESP32: give either "
                              "'--all' or '--port'");
    }
    if (!parsed.all && parsed.ports.isEmpty()) {
        return QStringLiteral("'%1' needs '--port' or '--all'").arg(parsed.command);
    }
    if (restore && file_given) {
        return QStringLiteral("'restore --latest' and a restore of several devices give each "
                              "device the newest complete set of its own MAC: they take no "
                              "'--file'");
    }
    if (restore && !parsed.latest) {
        return QStringLiteral("a restore of several devices needs '--latest': each device gets "
                              "the newest complete backup set of its own MAC in the folder");
    }
    return std::nullopt;
}

} // namespace orvanta::cli
