#pragma once
// The command-line tool run as a child process, as a user runs it from a shell, with its home
// and state folders inside a test's own temporary folder.

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace orvanta::testing {

// One finished run: its exit code (-1 when it did not start or did not exit normally) and all
// it wrote to each output.
struct CliRun {
    int exit_code = -1;
    QString out;
    QString err;

    // Standard output parsed as one JSON object on one line; empty when it is not exactly that.
    QJsonObject json() const;
};

// This process's environment with HOME at `home` (the default backup root stays inside the
// test) and XDG_STATE_HOME below it (so do the remembered links).
QProcessEnvironment cli_environment(const QString& home);

// Runs `program` with `args` in cli_environment(home), writes `input` to it, closes its input
// unless `close_input` is false, and waits up to two minutes for it to end.
CliRun run_cli(const QString& program, const QString& home, const QStringList& args,
               const QByteArray& input = {}, bool close_input = true);

// Reads `process`'s standard error into `err` until it holds `text` (true) or the process has
// ended without it (false). The two-minute bound only keeps a broken run from hanging a test.
bool wait_for_text(QProcess& process, QByteArray& err, const QString& text);

} // namespace orvanta::testing
