#include "cli_process.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QProcess>

#include <chrono>

namespace orvanta::testing {

namespace {

constexpr std::chrono::milliseconds RUN_TIMEOUT{120000};

} // namespace

QJsonObject CliRun::json() const {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(out.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject() || out.count('\n') != 1) {
        return {};
    }
    return document.object();
}

QProcessEnvironment cli_environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_STATE_HOME", home + "/state");
    return env;
}

CliRun run_cli(const QString& program, const QString& home, const QStringList& args,
               const QByteArray& input, bool close_input) {
    QProcess process;
    process.setProcessEnvironment(cli_environment(home));
    process.start(program, args);
    if (!process.waitForStarted()) {
        return {};
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    if (close_input) {
        process.closeWriteChannel();
    }
    process.waitForFinished(int(RUN_TIMEOUT.count()));
    return CliRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                  QString::fromUtf8(process.readAllStandardOutput()),
                  QString::fromUtf8(process.readAllStandardError())};
}

bool wait_for_text(QProcess& process, QByteArray& err, const QString& text) {
    const QDeadlineTimer bound(120000);
    while (!QString::fromUtf8(err).contains(text)) {
        if (bound.hasExpired()) {
            return false;
        }
        if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning) {
            err += process.readAllStandardError();
            return QString::fromUtf8(err).contains(text);
        }
        err += process.readAllStandardError();
    }
    return true;
}

} // namespace orvanta::testing
