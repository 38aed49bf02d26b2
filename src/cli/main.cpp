// orvanta-backup-cli: the backup tool's core for scripts and headless machines. Results go to
// standard output; progress, diagnostics, warnings and failures to standard error. Exit status:
// 0 success, 1 failure, 2 bad usage, 3 when compare found differences, 128 + the signal's number
// when Ctrl-C (130), SIGHUP (129) or SIGTERM (143) ended the run.

#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/console.h"
#include "cli/fleet_command.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "core/link_store.h"
#include "core/utils.h"
#include "orvanta/version.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QStringList>

#include <cstdio>
#include <stdexcept>
#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

using namespace orvanta;
using namespace orvanta::cli;

namespace {

int usage_error(const QString& text) {
    err(QStringLiteral("orvanta-backup-cli: ") + text);
    err(QStringLiteral("Run 'orvanta-backup-cli --help' for usage."));
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (cli::is_fleet_run(args)) {
        return cli::run_fleet(args);
    }

    Arguments parsed;
    if (const auto error = parse_arguments(args, parsed)) {
        return usage_error(*error);
    }
    if (parsed.help) {
        std::fputs(usage_text().toUtf8().constData(), stdout);
        return EXIT_OK;
    }
    if (parsed.version) {
        out(QStringLiteral("orvanta-backup-cli " ORVANTA_VERSION));
        return EXIT_OK;
    }
    if (parsed.verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("orvanta.wire.debug=true"));
        qSetMessagePattern(QStringLiteral("%{time hh:mm:ss.zzz} %{message}"));
    }
    // The trace goes to standard error line by line; a progress line redrawn in place would
    // break it up.
    parsed.given.terminal = !parsed.verbose && isatty(STDERR_FILENO) == 1;
    // The core's diagnostic lines are not results.
    set_console_to_standard_error(true);
    cli::install_interrupt_handler();
    cli::start_json_output(parsed.command->name, parsed.given.flag(QStringLiteral("--json")));
    // Each bridge's proved and failed rates, from the runs before this one.
    LinkStore::install_default();
    try {
        return cli::finish_json_output(parsed.command->run(parsed.given));
    } catch (const std::exception& error) {
        err(QStringLiteral("Error: ") + error_text(error));
        cli::add_json_facts(
            {{QStringLiteral("error"), QStringLiteral("Error: ") + error_text(error)}});
        return cli::finish_json_output(EXIT_FAILED);
    }
}
