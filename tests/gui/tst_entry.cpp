// The built orvanta-backup at process level: what the console shows and the exit status when
// there is no display, when the display has no server, on a fatal error and on Ctrl-C (Ctrl-C
// during a restore, and SIGTERM and SIGHUP: tst_window_signals).

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

const QString RULE = QString(60, QLatin1Char('='));
const QString PROGRAM = QStringLiteral(ORVANTA_BACKUP_PATH);
const QString DEMO = QStringLiteral(ORVANTA_DEMO_PATH);

struct Outcome {
    QString out;
    QString err;
    int code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
};

// The environment of a child with no graphical session and a private home.
QProcessEnvironment base_environment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    return env;
}

Outcome run(const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(PROGRAM, {});
    Outcome outcome;
    if (!process.waitForStarted() || !process.waitForFinished(60000))
        return outcome;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    outcome.code = process.exitCode();
    outcome.status = process.exitStatus();
    return outcome;
}

QString fatal_tail_start() {
    return "\n" + RULE + "\nTROUBLESHOOTING\n" + RULE + "\n\n";
}

// Whether the process has a handler for `signal` installed (Linux /proc).
bool catches_signal(qint64 pid, int signal) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (quint64(1) << (signal - 1)));
        }
    }
    return false;
}

} // namespace

class TestEntry : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home;

    // Starts `program` offscreen and waits until it has installed its handler of `signal`.
    bool start_waiting_for_ctrl_c(QProcess& process, const QString& program, int signal = SIGINT) {
        QProcessEnvironment env = base_environment(home.path());
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        process.setProcessEnvironment(env);
        process.start(program, {});
        if (!process.waitForStarted())
            return false;
        QDeadlineTimer deadline(60000);
        while (!catches_signal(process.processId(), signal) &&
               process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        return process.state() == QProcess::Running && catches_signal(process.processId(), signal);
    }

private slots:
    void without_display_the_report_and_status_1() {
        const Outcome outcome = run(base_environment(home.path()));
        QCOMPARE(outcome.status, QProcess::NormalExit);
        QCOMPARE(outcome.code, 1);
        QCOMPARE(outcome.out, RULE + "\nERROR: No graphical environment detected\n" + RULE +
                                  "\n\nThis application requires a graphical desktop environment."
                                  "\n\nOn Linux:\n  - Set DISPLAY environment variable\n"
                                  "  - Run from a desktop session (not SSH)\n\n");
        QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("Documents"))));
    }

    void display_without_server_data() {
        QTest::addColumn<QString>("display");
        QTest::newRow("no server on :97") << QStringLiteral(":97");
        QTest::newRow("empty DISPLAY passes the check") << QString();
    }
    void display_without_server() {
        QFETCH(QString, display);
        if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X97")))
            QSKIP("an X server runs on :97 here");
        QProcessEnvironment env = base_environment(home.path());
        env.insert(QStringLiteral("DISPLAY"), display);
        const Outcome outcome = run(env);
        QCOMPARE(outcome.status, QProcess::NormalExit); // no abort, no core dump
        QCOMPARE(outcome.code, 1);
        const QString head = RULE + "\nFATAL ERROR\n" + RULE + "\n\n";
        QVERIFY2(outcome.out.startsWith(head), qPrintable(outcome.out));
        const QStringList lines = outcome.out.split(QLatin1Char('\n'));
        QVERIFY(lines[4].startsWith(QStringLiteral("Failed to initialize Qt window: ")));
        QVERIFY(lines[4].size() > QStringLiteral("Failed to initialize Qt window: ").size());
        QCOMPARE(lines.mid(5, 6),
                 (QStringList{"This usually means:", "  - No graphical environment available",
                              "  - Running via SSH without X11 forwarding",
                              "  - Display permissions issue",
                              "Please run from desktop environment.", ""}));
        QVERIFY(outcome.out.contains(fatal_tail_start()));
        QVERIFY(outcome.out.endsWith(
            QStringLiteral("  3. Check system logs for detailed errors\n\n\n")));
        QVERIFY2(!outcome.err.isEmpty(), "the details go to standard error");
        QVERIFY(!outcome.out.contains(QStringLiteral("Available platform plugins")));
    }

    void an_error_while_building_the_window_is_fatal() {
        // A home that is a file: the backup root cannot be created.
        QFile blocker(home.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QProcessEnvironment env = base_environment(blocker.fileName());
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const Outcome outcome = run(env);
        QCOMPARE(outcome.status, QProcess::NormalExit);
        QCOMPARE(outcome.code, 1);
        QVERIFY2(outcome.out.startsWith(RULE + "\nFATAL ERROR\n" + RULE + "\n\n"),
                 qPrintable(outcome.out));
        QVERIFY(outcome.out.contains(fatal_tail_start()));
        QVERIFY(!outcome.err.isEmpty());
    }

    void ctrl_c_ends_with_the_message_and_status_0_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("first_line");
        QTest::newRow("orvanta-backup") << PROGRAM << QString();
        QTest::newRow("orvanta-backup-demo") << DEMO << QStringLiteral("Simulated ESP32 on /dev/");
    }
    void ctrl_c_ends_with_the_message_and_status_0() {
        QFETCH(QString, program);
        QFETCH(QString, first_line);
        QProcess process;
        QVERIFY(start_waiting_for_ctrl_c(process, program));
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
        QVERIFY2(process.waitForFinished(60000), process.readAllStandardError().constData());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QString out = QString::fromUtf8(process.readAllStandardOutput());
        if (!first_line.isEmpty()) {
            QVERIFY2(out.startsWith(first_line), qPrintable(out));
            out = out.section(QLatin1Char('\n'), 1);
        }
        QCOMPARE(out, QStringLiteral("\nApplication terminated by user.\n"));
    }

    void sigterm_and_sighup_end_the_idle_program_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("orvanta-backup, SIGTERM") << PROGRAM << SIGTERM << "SIGTERM";
        QTest::newRow("orvanta-backup, SIGHUP") << PROGRAM << SIGHUP << "SIGHUP";
        QTest::newRow("orvanta-backup-demo, SIGTERM") << DEMO << SIGTERM << "SIGTERM";
    }
    void sigterm_and_sighup_end_the_idle_program() {
        QFETCH(QString, program);
        QFETCH(int, signal);
        QFETCH(QString, name);
        QProcess process;
        QVERIFY(start_waiting_for_ctrl_c(process, program, signal));
        ::kill(static_cast<pid_t>(process.processId()), signal);
        QVERIFY(process.waitForFinished(60000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 128 + signal);
        QVERIFY2(err.contains(name + " received: no backup or restore is running; the window "
                                     "closes.\n"),
                 qPrintable(err));
        QVERIFY(!QString::fromUtf8(process.readAllStandardOutput())
                     .contains(QStringLiteral("Application terminated by user.")));
    }
};

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
