// Pieces that need no window: the session probes, the exact console reports, and the tool that
// opens the backup folder (started without a shell).

#include "gui/main_window.h"
#include "gui/prompts.h"
#include "gui/startup.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;

Q_DECLARE_METATYPE(orvanta::InterruptPolicy::Verdict)

namespace {

const QString RULE = QString(60, QLatin1Char('='));

// A stand-in for osascript: a shell script with the given body.
QString write_script(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void a_ctrl_c_during_a_restore_needs_a_second_one_data() {
        using Verdict = InterruptPolicy::Verdict;
        QTest::addColumn<QList<bool>>("restoring");
        QTest::addColumn<QList<int>>("at_ms");
        QTest::addColumn<QList<Verdict>>("verdicts");
        QTest::newRow("idle: the first ends the program")
            << QList<bool>{false} << QList<int>{0} << QList<Verdict>{Verdict::Quit};
        QTest::newRow("restore: the first only warns")
            << QList<bool>{true} << QList<int>{0} << QList<Verdict>{Verdict::Warn};
        QTest::newRow("restore: a second within 5 s ends it")
            << QList<bool>{true, true} << QList<int>{0, 4999}
            << QList<Verdict>{Verdict::Warn, Verdict::Quit};
        QTest::newRow("restore: exactly 5 s later still counts")
            << QList<bool>{true, true} << QList<int>{0, 5000}
            << QList<Verdict>{Verdict::Warn, Verdict::Quit};
        QTest::newRow("restore: a late second one warns again")
            << QList<bool>{true, true, true} << QList<int>{0, 5001, 6000}
            << QList<Verdict>{Verdict::Warn, Verdict::Warn, Verdict::Quit};
        QTest::newRow("a warning from an earlier restore does not count")
            << QList<bool>{true, false, true} << QList<int>{0, 1000, 2000}
            << QList<Verdict>{Verdict::Warn, Verdict::Quit, Verdict::Warn};
    }
    void a_ctrl_c_during_a_restore_needs_a_second_one() {
        QFETCH(QList<bool>, restoring);
        QFETCH(QList<int>, at_ms);
        QFETCH(QList<InterruptPolicy::Verdict>, verdicts);
        InterruptPolicy policy;
        const auto start = InterruptPolicy::Clock::time_point{} + std::chrono::hours(1);
        for (qsizetype i = 0; i < restoring.size(); ++i)
            QCOMPARE(policy.on_interrupt(restoring[i], start + std::chrono::milliseconds(at_ms[i])),
                     verdicts[i]);
    }

    void the_ctrl_c_warning() {
        QCOMPARE(restore_interrupt_warning(),
                 QStringLiteral("\nA restore is writing the device's flash. Closing now leaves "
                                "the device without working firmware.\nPress Ctrl-C again within "
                                "5 seconds to quit anyway.\n"));
    }

    void macos_probe_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("expected");
        QTest::newRow("exits 0") << QByteArray("exit 0") << true;
        QTest::newRow("exits 1: no session") << QByteArray("exit 1") << false;
        QTest::newRow("exits 255") << QByteArray("exit 255") << false;
        QTest::newRow("crashes") << QByteArray("kill -SEGV $$") << false;
        QTest::newRow("hangs past the limit") << QByteArray("exec sleep 30") << true;
        QTest::newRow("talks, then exits 0")
            << QByteArray("echo true; echo oops >&2; exit 0") << true;
    }
    void macos_probe() {
        QFETCH(QByteArray, body);
        QFETCH(bool, expected);
        QTemporaryDir dir;
        const QString tool = write_script(dir, QStringLiteral("osascript"), body);
        QCOMPARE(probe_macos_session(tool, std::chrono::milliseconds(300)), expected);
    }

    void macos_probe_passes_its_script_as_two_arguments() {
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("args"));
        const QString tool = write_script(dir, QStringLiteral("osascript"),
                                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                              record.toUtf8() + "'; done");
        QVERIFY(probe_macos_session(tool));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()),
                 QStringLiteral("-e\ntell application \"System Events\" to return true\n"));
    }

    void macos_probe_without_the_tool_passes() {
        QVERIFY(probe_macos_session(QStringLiteral("/nonexistent/osascript")));
    }

    void linux_looks_only_at_display() {
        const QByteArray saved = qgetenv("DISPLAY");
        const bool had = qEnvironmentVariableIsSet("DISPLAY");
        qunsetenv("DISPLAY");
        qputenv("WAYLAND_DISPLAY", "wayland-0");
        QVERIFY(!check_display_environment_for(DesktopPlatform::Linux));
        qputenv("DISPLAY", "");
        QVERIFY(check_display_environment_for(DesktopPlatform::Linux));
        qputenv("DISPLAY", ":97");
        QVERIFY(check_display_environment_for(DesktopPlatform::Linux));
        qunsetenv("DISPLAY");
        QVERIFY(check_display_environment_for(DesktopPlatform::Other));
        qunsetenv("WAYLAND_DISPLAY");
        if (had)
            qputenv("DISPLAY", saved);
    }

    void no_display_report_data() {
        QTest::addColumn<DesktopPlatform>("platform");
        QTest::addColumn<QString>("hints");
        QTest::newRow("linux") << DesktopPlatform::Linux
                               << QStringLiteral("On Linux:\n"
                                                 "  - Set DISPLAY environment variable\n"
                                                 "  - Run from a desktop session (not SSH)\n");
        QTest::newRow("macos") << DesktopPlatform::MacOS
                               << QStringLiteral("On macOS:\n"
                                                 "  - Run from the desktop, not SSH\n"
                                                 "  - Ensure you're logged in to a GUI session\n");
        QTest::newRow("other") << DesktopPlatform::Other << QString();
    }
    void no_display_report() {
        QFETCH(DesktopPlatform, platform);
        QFETCH(QString, hints);
        QCOMPARE(orvanta::no_display_report(platform),
                 RULE + "\nERROR: No graphical environment detected\n" + RULE +
                     "\n\nThis application requires a graphical desktop environment.\n\n" + hints +
                     "\n");
    }

    void fatal_report_blocks() {
        QCOMPARE(fatal_error_head(QStringLiteral("line one\nline two")),
                 RULE + "\nFATAL ERROR\n" + RULE + "\n\nline one\nline two\n\n");
        const QStringList tail = fatal_error_tail().split(QLatin1Char('\n'));
        // empty, rule, TROUBLESHOOTING, rule, empty, heading, three hints, two empty lines.
        QCOMPARE(tail.size(), 12);
        QCOMPARE(tail.mid(0, 5), (QStringList{"", RULE, "TROUBLESHOOTING", RULE, ""}));
        QVERIFY(!tail[5].isEmpty());
        QCOMPARE(tail[6], QStringLiteral("  1. Ensure you're running from the desktop (not SSH)"));
        QVERIFY(tail[7].startsWith(QStringLiteral("  2. ")));
        QCOMPARE(tail[8], QStringLiteral("  3. Check system logs for detailed errors"));
        QCOMPARE(tail.mid(9), (QStringList{"", "", ""}));
    }

    void window_init_error_names_qt() {
        QCOMPARE(window_init_error_text(QStringLiteral("could not connect to display :97")),
                 QStringLiteral("Failed to initialize Qt window: could not connect to display :97\n"
                                "This usually means:\n"
                                "  - No graphical environment available\n"
                                "  - Running via SSH without X11 forwarding\n"
                                "  - Display permissions issue\n"
                                "Please run from desktop environment."));
    }

    void without_a_widget_application_the_window_cannot_be_created() {
        // This test runs on a QCoreApplication: no root window can exist.
        try {
            MainWindow window;
            QFAIL("the window was created");
        } catch (const WindowInitError& error) {
            QVERIFY(QString::fromUtf8(error.what())
                        .startsWith(QStringLiteral("Failed to initialize Qt window: ")));
            QVERIFY(QString::fromUtf8(error.what())
                        .endsWith(QStringLiteral("\nPlease run from desktop environment.")));
        }
    }

    void the_folder_tool_gets_the_path_as_its_one_argument() {
        QTemporaryDir dir;
        const QString record_file = dir.filePath(QStringLiteral("args"));
        const QString tool = dir.filePath(QStringLiteral("fake-xdg-open"));
        QFile script(tool);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record_file.toUtf8() +
                     "'\nexit 3\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString folder = QStringLiteral("/tmp/my backups/it's \"here\"; $(touch x) *");
        run_folder_tool(tool, folder); // its exit status is ignored
        QFile recorded(record_file);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(recorded.readAll()), "1|" + folder + "|");
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 run_folder_tool(QStringLiteral("/nonexistent/xdg-open"), folder));
    }

    void file_filters_offer_every_file_under_all_files() {
        QCOMPARE(qt_file_filter({{QStringLiteral("Firmware Binary"), QStringLiteral("*.bin")},
                                 {QStringLiteral("All Files"), QStringLiteral("*.*")}}),
                 QStringLiteral("Firmware Binary (*.bin);;All Files (*)"));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
