// The CLI's progress texts: the bar with its rate and time left, durations, and the line of
// one device among several.

#include "cli/fleet_progress.h"
#include "cli/progress_display.h"

#include <QtTest>

using namespace orvanta::cli;

class TestProgressDisplay : public QObject {
    Q_OBJECT

private slots:
    void bar_line_data() {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("rate"); // 0: not known yet
        QTest::addColumn<QString>("line");
        const QString empty(30, '-');
        QTest::newRow("start, no rate")
            << qint64(0) << qint64(4194304) << 0.0 << "[" + empty + "]   0.0%  0 B / 4.0 MB";
        QTest::newRow("first chunk")
            << qint64(4096) << qint64(4194304) << 0.0 << "[" + empty + "]   0.1%  4.0 KB / 4.0 MB";
        QTest::newRow("a quarter at 100 KiB/s")
            << qint64(1048576) << qint64(4194304) << 102400.0
            << "[" + QString(7, '#') + QString(23, '-') +
                   "]  25.0%  1.0 MB / 4.0 MB  100.0 KB/s  0:31 left";
        QTest::newRow("slow line, over an hour left")
            << qint64(0) << qint64(4194304) << 1000.0
            << "[" + empty + "]   0.0%  0 B / 4.0 MB  1000 B/s  1:09:54 left";
        QTest::newRow("done") << qint64(200000) << qint64(200000) << 50000.0
                              << "[" + QString(30, '#') +
                                     "] 100.0%  195.3 KB / 195.3 KB  48.8 KB/s  0:00 left";
    }
    void bar_line() {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(double, rate);
        QFETCH(QString, line);
        QCOMPARE(orvanta::cli::bar_line(done, total,
                                        rate > 0 ? std::optional<double>(rate) : std::nullopt),
                 line);
    }

    void durations_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0:00";
        QTest::newRow("65") << qint64(65) << "1:05";
        QTest::newRow("720") << qint64(720) << "12:00";
        QTest::newRow("3600") << qint64(3600) << "1:00:00";
        QTest::newRow("negative") << qint64(-5) << "0:00";
    }
    void durations() {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(format_duration(seconds), text);
    }

    // A device's line among several: port, MAC once known, phase, and a transfer's percent,
    // amounts and rate; never as wide as the terminal (a wrapped line breaks the redraw).
    void device_line_data() {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<qint64>("done"); // 0: no transfer under way
        QTest::addColumn<double>("rate"); // 0: not known yet
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("line");
        QTest::newRow("reading the facts")
            << ""
            << "info" << qint64(0) << 0.0 << 80 << "/dev/ttyUSB0  -                  info";
        QTest::newRow("reading at a rate")
            << "24:0a:c4:12:34:56"
            << "reading" << qint64(1048576) << 90316.8 << 80
            << "/dev/ttyUSB0  24:0a:c4:12:34:56  reading    25.0%  1.0 MB / 4.0 MB  88.2 KB/s";
        QTest::newRow("a narrow terminal") << "24:0a:c4:12:34:56"
                                           << "reading" << qint64(1048576) << 90316.8 << 40
                                           << "/dev/ttyUSB0  24:0a:c4:12:34:56  readin";
    }
    void device_line() {
        QFETCH(QString, mac);
        QFETCH(QString, phase);
        QFETCH(qint64, done);
        QFETCH(double, rate);
        QFETCH(int, width);
        QFETCH(QString, line);
        FleetProgress::Line device;
        device.port = "/dev/ttyUSB0";
        device.mac = mac;
        device.phase = phase;
        device.transfer = done > 0;
        device.done = done;
        device.total = 4194304;
        if (rate > 0)
            device.bytes_per_second = rate;
        QCOMPARE(FleetProgress::device_line(device, 12, width), line);
    }
};

QTEST_GUILESS_MAIN(TestProgressDisplay)
#include "test_progress_display.moc"
